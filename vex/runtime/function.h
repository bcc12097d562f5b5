// Script functions (defineFunction, defineFunction2, clip events), their
// activations and the records of their definitions in loaded blocks.
#pragma once

#include <cstdint>

#include "vex/runtime/script_object.h"

// Definition records inside a relocated action block; the body follows.
struct FunctionRecord {
  const char* name;
  int32_t paramCount;
  const char* const* paramNames;
  int32_t bodySize;
  int32_t poolCount;         // run-time word: the constant pool in force
  VexObject** poolEntries;   // when the definition last ran
};
static_assert(sizeof(FunctionRecord) == 24);

struct FunctionParam2 {
  int32_t registerNumber;  // 0: a local variable by name
  const char* name;
};
static_assert(sizeof(FunctionParam2) == 8);

// Register preloading, one register from 1 upwards per flag set.
namespace VexPreload {
inline constexpr uint16_t kThis = 1u << 0;
inline constexpr uint16_t kArguments = 1u << 2;
inline constexpr uint16_t kSuper = 1u << 4;
inline constexpr uint16_t kRoot = 1u << 6;
inline constexpr uint16_t kParent = 1u << 7;
inline constexpr uint16_t kGlobal = 1u << 8;
}  // namespace VexPreload

struct FunctionRecord2 {
  const char* name;
  int32_t paramCount;
  uint16_t carried;
  uint16_t preloadFlags;
  const FunctionParam2* params;
  int32_t bodySize;
  int32_t poolCount;
  VexObject** poolEntries;
};
static_assert(sizeof(FunctionRecord2) == 28);

struct VexConstantPool {
  int32_t count;
  VexObject** entries;
};

// Word 0 the caller's activation, word 1 its register window start.
struct VexActivationSave {
  ActivationObject* activation;
  int32_t windowStart;
};

// What script functions need of the movie player and the interpreter,
// installed by them: the level that holds a target's code, its function
// hold count, and identifier resolution for register preloading.
struct VexFunctionHost {
  VexObject* (*levelOf)(VexObject* target);
  void (*raiseHold)(VexObject* level);
  void (*dropHold)(VexObject* level);
  VexObject* (*resolveIdentifier)(VexObject* scope, const VexString& name, VexObject* target);
};
extern VexFunctionHost gVexFunctionHost;

// The activation of the running call, holding one reference; null when none
// was needed.
extern ActivationObject* gVexCurrentActivation;
// The global object, made with the globals; preloaded by PreloadGlobal.
extern VexObject* gVexGlobalObject;

struct ScriptFunction;
struct ScriptFunctionOps {
  VexObjectOps base;
  ScriptFunction* (*instantiate)(ScriptFunction* self, VexObject* target);          // 16
  const char* (*getName)(ScriptFunction* self);                                     // 17
  int32_t (*getParamCount)(ScriptFunction* self);                                   // 18
  const uint8_t* (*getCode)(ScriptFunction* self, void* levelState);                // 19
  int32_t (*getCodeLength)(ScriptFunction* self);                                   // 20
  void (*getConstantPool)(ScriptFunction* self, VexConstantPool* out);              // 21
  void (*enterActivation)(ScriptFunction* self, VexActivationSave* save, VexObject* thisObject);  // 22
  void (*setArgument)(ScriptFunction* self, VexObject* value, int32_t index);       // 23
  void (*leaveActivation)(ScriptFunction* self, VexActivationSave* save);           // 24
  void (*ensureActivation)(ScriptFunction* self);                                   // 25
};
static_assert(sizeof(ScriptFunctionOps) == 26 * 4);

struct ScriptFunction : PlainObject {
  VexObject* definingTarget;
  VexObject* level;
  ActivationObject* capturedScope;
  uint16_t activationSizeHint;

  const ScriptFunctionOps* Ops() const { return reinterpret_cast<const ScriptFunctionOps*>(ops); }
  ScriptFunction* Instantiate(VexObject* target) { return Ops()->instantiate(this, target); }
  const char* GetName() { return Ops()->getName(this); }
  int32_t GetParamCount() { return Ops()->getParamCount(this); }
  const uint8_t* GetCode() { return Ops()->getCode(this, nullptr); }
  int32_t GetCodeLength() { return Ops()->getCodeLength(this); }
  void GetConstantPool(VexConstantPool* out) { Ops()->getConstantPool(this, out); }
  void EnterActivation(VexActivationSave* save, VexObject* thisObject) {
    Ops()->enterActivation(this, save, thisObject);
  }
  void SetArgument(VexObject* value, int32_t index) { Ops()->setArgument(this, value, index); }
  void LeaveActivation(VexActivationSave* save) { Ops()->leaveActivation(this, save); }
  void EnsureActivation() { Ops()->ensureActivation(this); }

  void ConstructFunction(VexValueType type, const ScriptFunctionOps* ops,
                         ScriptFunction* enclosing, VexObject* target, bool makePrototype);
  static ScriptFunction* CopyForTarget(ScriptFunction* source, VexObject* target);
};

struct ActionFunction : ScriptFunction {
  const FunctionRecord* definition;
  static const ScriptFunctionOps kOps;
  static ActionFunction* Create(ScriptFunction* enclosing, const FunctionRecord* definition,
                                VexObject* target);
};

struct ActionFunction2 : ScriptFunction {
  const FunctionRecord2* definition;
  static const ScriptFunctionOps kOps;
  static ActionFunction2* Create(ScriptFunction* enclosing, const FunctionRecord2* definition,
                                 VexObject* target);
};

struct ClipEventFunction : ScriptFunction {
  const uint8_t* code;
  int32_t codeLength;
  const char* name;
  VexConstantPool pool;
  static const ScriptFunctionOps kOps;
  static ClipEventFunction* Create(const uint8_t* code, int32_t codeLength, VexConstantPool pool,
                                   const char* name, VexObject* target,
                                   ScriptFunction* enclosing);
};

// Makes the current activation for a function: its remembered capacity (4
// when none), linked to its captured scope.
ActivationObject* VexCreateActivation(ScriptFunction* function);
