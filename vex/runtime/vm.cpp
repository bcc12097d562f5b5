/*
 * Sets up and tears down the interpreter's stacks and register file, and counts references as
 * values enter and leave them. Calls nest by sliding a window along one register array: a push
 * starts the new window just past the caller's used registers, and the matching pop needs the
 * start that push returned. The undefined singleton must exist before Create, since it fills the
 * registers.
 */
#include "vex/runtime/vm.h"

#include <cstring>

#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/undefined.h"

VexVM gVexVM;

namespace {

void CreateStack(VexObjectStack& stack, int32_t capacity) {
  stack.top = 0;
  stack.capacity = capacity;
  stack.items = static_cast<VexObject**>(VexStringAlloc(capacity * sizeof(VexObject*)));
}

void DestroyStack(VexObjectStack& stack) {
  if (stack.items != nullptr) {
    // The pool is given the byte size again, so capacity must stay intact until after this call.
    VexStringFree(stack.items, stack.capacity * sizeof(VexObject*));
  }
  stack.items = nullptr;
  stack.top = 0;
  stack.capacity = 0;
}

void Replace(VexObject*& slot, VexObject* value) {
  // Taking the new reference first keeps a value alive when it is stored over itself; the slot is
  // updated before the old value's Release can run.
  value->AddRef();
  VexObject* old = slot;
  slot = value;
  old->Release();
}

}  // namespace

void VexRegisterFile::Create(const VexInitParams& params) {
  count = params.registerCount;
  registers = new VexObject*[count];
  for (int32_t i = 0; i < count; ++i) {
    registers[i] = gVexUndefined;
  }
  windowStart = 0;
  used = 0;
}

void VexRegisterFile::Destroy() {
  delete[] registers;
  registers = nullptr;
  count = 0;
  windowStart = 0;
  used = 0;
}

int32_t VexRegisterFile::PushWindow() {
  const int32_t saved = windowStart;
  windowStart += used;
  used = 0;
  return saved;
}

void VexRegisterFile::PopWindow(int32_t savedStart) {
  for (int32_t i = 0; i < used && windowStart + i < count; ++i) {
    Replace(registers[windowStart + i], gVexUndefined);
  }
  // The caller's used count is recovered from the distance between windows: with start 0 and 3
  // used, the push moves the start to 3, and the pop gives 3 - 0 = 3.
  used = windowStart - savedStart;
  windowStart = savedStart;
}

VexObject* VexRegisterFile::Get(int32_t n) const {
  const int32_t at = windowStart + n;
  // The result is borrowed: no reference is added, and an out-of-range register reads as
  // undefined.
  return (n >= 0 && at < count) ? registers[at] : gVexUndefined;
}

bool VexRegisterFile::Store(int32_t n, VexObject* value) {
  const int32_t at = windowStart + n;
  if (n < 0 || at >= count) {
    return false;
  }
  // Tracks the highest register written, so storing to register 4 first makes used 5 and PopWindow
  // resets all five.
  if (n + 1 > used) {
    used = n + 1;
  }
  Replace(registers[at], value);
  return true;
}

void VexVM::Create(VexVM* vm, const VexInitParams& params) {
  CreateStack(vm->values, params.valueStackCapacity);
  CreateStack(vm->receivers, params.auxStackCapacity);
  CreateStack(vm->spare, params.auxStackCapacity);
  CreateStack(vm->thisStack, params.auxStackCapacity);
  vm->currentFunction = nullptr;
  vm->constantPoolCount = 0;
  vm->constantPoolEntries = nullptr;
  vm->currentInputWord = 0;
  vm->pendingException = nullptr;
  vm->mark = 0;
  vm->shuttingDown = 0;
  vm->registerFile.Create(params);
}

void VexVM::Destroy(VexVM* vm) {
  DestroyStack(vm->values);
  DestroyStack(vm->receivers);
  DestroyStack(vm->spare);
  DestroyStack(vm->thisStack);
  vm->registerFile.Destroy();
}

int32_t VexVM::PushRegisterFrame(VexVM* vm) { return vm->registerFile.PushWindow(); }

void VexVM::PopRegisterFrame(VexVM* vm, int32_t savedStart) {
  // An exception that nobody caught ends with the run that opened the frame.
  if (VexObject* exception = vm->pendingException) {
    vm->pendingException = nullptr;
    exception->Release();
  }
  vm->registerFile.PopWindow(savedStart);
}

bool VexVM::Push(VexObject* value) {
  if (values.top >= values.capacity) {
    return false;
  }
  values.items[values.top++] = value;
  value->AddRef();
  return true;
}

void VexVM::Pop() {
  if (values.top > 0) {
    VexObject* value = values.items[--values.top];
    value->Release();
  }
}
