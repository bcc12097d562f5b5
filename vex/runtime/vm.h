// The interpreter context: the value stack with its block mark, the
// receiver, spare and this stacks, the pending exception and the register
// file of defineFunction2 calls.
#pragma once

#include <cstdint>

#include "vex/runtime/host.h"

struct VexObject;
struct ScriptFunction;

struct VexObjectStack {
  int32_t top;
  int32_t capacity;
  VexObject** items;
};
static_assert(sizeof(VexObjectStack) == 12);

// Registers of the running call are entries windowStart + n. Its array is
// the runtime's one array from the general heap.
struct VexRegisterFile {
  VexObject** registers;
  int32_t count;
  int32_t windowStart;
  int32_t used;

  void Create(const VexInitParams& params);
  void Destroy();
  int32_t PushWindow();
  void PopWindow(int32_t savedStart);
  VexObject* Get(int32_t n) const;
  // False when the register lies past the end of the file.
  bool Store(int32_t n, VexObject* value);
};

struct VexVM {
  VexObjectStack values;
  VexObjectStack receivers;
  VexObjectStack spare;
  VexObjectStack thisStack;
  ScriptFunction* currentFunction;
  int32_t constantPoolCount;
  VexObject** constantPoolEntries;
  uint32_t currentInputWord;
  VexObject* pendingException;
  int32_t mark;
  uint8_t shuttingDown;
  VexRegisterFile registerFile;

  static void Create(VexVM* vm, const VexInitParams& params);
  static void Destroy(VexVM* vm);
  static int32_t PushRegisterFrame(VexVM* vm);
  static void PopRegisterFrame(VexVM* vm, int32_t savedStart);

  // A push takes a reference, a pop gives it back. A full stack drops the
  // value instead of writing past its end.
  bool Push(VexObject* value);
  void Pop();
  VexObject* Top() const { return values.items[values.top - 1]; }
  // Argument i of a native call, counting from 1 at the top of the stack.
  VexObject* Argument(int32_t i) const { return values.items[values.top - i]; }
  void StoreRegister(int32_t n, VexObject* value) { registerFile.Store(n, value); }
};

extern VexVM gVexVM;
