/*
 * Builds script function objects and carries out the start and end of their calls. Each kind
 * supplies a handler table; the tables share the base part and the lazy activation, and differ in
 * where name, code, pool and parameters come from. A call goes enter, arguments, body, leave:
 * entering stashes the caller's gVexCurrentActivation and clears it, the first local stored makes
 * a new one, and leaving releases that and puts the caller's back. A function made inside a
 * running one captures the current activation as its scope, so those locals outlive the call.
 */
#include "vex/runtime/function.h"

#include "vex/runtime/pool.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

VexFunctionHost gVexFunctionHost = {nullptr, nullptr, nullptr, nullptr};
ActivationObject* gVexCurrentActivation = nullptr;
VexObject* gVexGlobalObject = nullptr;

namespace {

const char kPrototypeName[] = "prototype";
const char kProtoName[] = "__proto__";

ScriptFunction* AsFunction(VexObject* self) { return static_cast<ScriptFunction*>(self); }

// The field is cleared before the release, so code run by Release can't reach the old object
// through it.
void ReleaseField(VexObject*& field) {
  VexObject* old = field;
  field = nullptr;
  if (old != nullptr) {
    old->Release();
  }
}

void BindTarget(ScriptFunction* function, VexObject* target) {
  function->definingTarget = target;
  if (target != nullptr) {
    target->AddRef();
  }
  // The level is looked up from the target, not passed in. It gets a reference and a hold, both
  // given back in FunctionReleaseReferences; without levelOf it stays null and neither is taken.
  function->level = gVexFunctionHost.levelOf ? gVexFunctionHost.levelOf(target) : nullptr;
  if (function->level != nullptr) {
    function->level->AddRef();
    if (gVexFunctionHost.raiseHold) {
      gVexFunctionHost.raiseHold(function->level);
    }
  }
}

void FunctionReleaseReferences(VexObject* self) {
  ScriptFunction* function = AsFunction(self);
  VexObject* scope = function->capturedScope;
  function->capturedScope = nullptr;
  ReleaseField(scope);
  ReleaseField(function->definingTarget);
  if (VexObject* level = function->level) {
    function->level = nullptr;
    level->Release();
    if (gVexFunctionHost.dropHold) {
      gVexFunctionHost.dropHold(level);
    }
  }
  function->members.ReleaseValues();
}

// Visits the same references that FunctionReleaseReferences drops. A reference field added to
// ScriptFunction belongs in both, or the marking pass would miss a live object.
void FunctionMarkChildren(VexObject* self) {
  ScriptFunction* function = AsFunction(self);
  function->members.Mark();
  VexMarkObject(function->capturedScope);
  VexMarkObject(function->definingTarget);
  VexMarkObject(function->level);
}

constexpr VexObjectOps kFunctionBase = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    VexRoot::Destroy,
    ScriptObject::GetMembers,
    VexRoot::Yes,
    PlainObject::GetProtoFlag,
    PlainObject::SetProtoFlag,
    PlainObject::BuiltinMember,
    VexRoot::NoBuiltinStore,
    VexRoot::Free,
    VexRoot::Nothing,
    FunctionReleaseReferences,
    VexRoot::Yes,
    FunctionMarkChildren,
    ScriptObject::DeleteScriptObject,
};

// An activation already present is left alone, so the locals of one call share it, and a call
// without named locals or inner functions may never make one.
void EnsureCurrent(ScriptFunction* self) {
  if (gVexCurrentActivation == nullptr) {
    VexCreateActivation(self);
  }
}

void EnterBase(ScriptFunction*, VexActivationSave* save, VexObject*) {
  save->activation = gVexCurrentActivation;
  // Without this reset EnsureCurrent would find the caller's activation and the callee's locals
  // would land in it.
  gVexCurrentActivation = nullptr;
}

void LeaveBase(ScriptFunction* self, VexActivationSave* save) {
  if (ActivationObject* activation = gVexCurrentActivation) {
    // The grown capacity becomes the next starting size: if a call took the table from 4 to 8, the
    // next VexCreateActivation asks for 8. A call that made no activation keeps the earlier hint.
    self->activationSizeHint = static_cast<uint16_t>(activation->members.capacity);
    activation->Release();
  }
  // The caller's reference moved into the save record on entry and moves back here, so no count
  // changes.
  gVexCurrentActivation = save->activation;
}

void SetLocal(ScriptFunction* self, const char* name, VexObject* value) {
  EnsureCurrent(self);
  // A null value makes Set delete the name instead of storing it.
  gVexCurrentActivation->members.Set(VexString(name), value);
}

// ActionFunction

const FunctionRecord* Record(ScriptFunction* self) {
  return static_cast<ActionFunction*>(self)->definition;
}

ScriptFunction* Af1Instantiate(ScriptFunction* self, VexObject* target) {
  return ScriptFunction::CopyForTarget(self, target);
}
const char* Af1Name(ScriptFunction* self) { return Record(self)->name; }
int32_t Af1ParamCount(ScriptFunction* self) { return Record(self)->paramCount; }
const uint8_t* Af1Code(ScriptFunction* self, void*) {
  // The body starts right behind the fixed record, 24 bytes in.
  return reinterpret_cast<const uint8_t*>(Record(self)) + sizeof(FunctionRecord);
}
int32_t Af1CodeLength(ScriptFunction* self) { return Record(self)->bodySize; }
void Af1Pool(ScriptFunction* self, VexConstantPool* out) {
  *out = {Record(self)->poolCount, Record(self)->poolEntries};
}
void Af1SetArgument(ScriptFunction* self, VexObject* value, int32_t index) {
  // The index is not checked here; it must be below paramCount.
  SetLocal(self, Record(self)->paramNames[index], value);
}

// ActionFunction2

const FunctionRecord2* Record2(ScriptFunction* self) {
  return static_cast<ActionFunction2*>(self)->definition;
}

const char* Af2Name(ScriptFunction* self) { return Record2(self)->name; }
int32_t Af2ParamCount(ScriptFunction* self) { return Record2(self)->paramCount; }
const uint8_t* Af2Code(ScriptFunction* self, void*) {
  return reinterpret_cast<const uint8_t*>(Record2(self)) + sizeof(FunctionRecord2);
}
int32_t Af2CodeLength(ScriptFunction* self) { return Record2(self)->bodySize; }
void Af2Pool(ScriptFunction* self, VexConstantPool* out) {
  *out = {Record2(self)->poolCount, Record2(self)->poolEntries};
}
void Af2SetArgument(ScriptFunction* self, VexObject* value, int32_t index) {
  const FunctionParam2& param = Record2(self)->params[index];
  // A parameter with registerNumber 3 goes to register 3 and needs no activation; one with 0
  // becomes a named local. Af2Enter must have run first, since it pushes the register window and
  // sets the caller's activation aside.
  if (param.registerNumber != 0) {
    gVexVM.StoreRegister(param.registerNumber, value);
  } else {
    SetLocal(self, param.name, value);
  }
}

VexObject* Resolve(VexObject* scope, const char* name) {
  if (scope == nullptr || gVexFunctionHost.resolveIdentifier == nullptr) {
    return nullptr;
  }
  return gVexFunctionHost.resolveIdentifier(scope, VexString(name), nullptr);
}

VexObject* OrUndefined(VexObject* value) { return value != nullptr ? value : gVexUndefined; }

void Af2Enter(ScriptFunction* self, VexActivationSave* save, VexObject* thisObject) {
  EnterBase(self, save, thisObject);
  save->windowStart = VexVM::PushRegisterFrame(&gVexVM);
  const uint16_t flags = Record2(self)->preloadFlags;
  VexObject* target = self->definingTarget;
  // Registers are handed out in the order of the tests below. With kThis and kRoot set, this lands
  // in 1 and _root in 2; adding kSuper puts super in 2 and moves _root to 3. Reordering the tests
  // would give the body the wrong values.
  int32_t next = 1;
  // A lookup that yields null still uses up its register, holding undefined, so the later ones
  // keep their numbers.
  auto preload = [&next](VexObject* value) { gVexVM.StoreRegister(next++, OrUndefined(value)); };
  if (flags & VexPreload::kThis) {
    preload(Resolve(target, "this"));
  }
  if (flags & VexPreload::kArguments) {
    preload(gVexUndefined);
  }
  if (flags & VexPreload::kSuper) {
    VexObject* super = Resolve(thisObject, "super");
    // The this object is asked first, and the defining target only when that gives null or an
    // undefined value.
    if (super == nullptr || !super->IsDefined()) {
      super = Resolve(target, "super");
    }
    preload(super);
  }
  if (flags & VexPreload::kRoot) {
    preload(Resolve(target, "_root"));
  }
  if (flags & VexPreload::kParent) {
    preload(Resolve(target, "_parent"));
  }
  if (flags & VexPreload::kGlobal) {
    preload(gVexGlobalObject);
  }
}

void Af2Leave(ScriptFunction* self, VexActivationSave* save) {
  LeaveBase(self, save);
  // The window start saved by Af2Enter is what ties this pop to its push, so the same save record
  // must reach both.
  gVexVM.registerFile.PopWindow(save->windowStart);
}

// ClipEventFunction

ClipEventFunction* Clip(ScriptFunction* self) { return static_cast<ClipEventFunction*>(self); }
// Clip event functions are not copied for another target, so callers of Instantiate must expect
// null.
ScriptFunction* ClipInstantiate(ScriptFunction*, VexObject*) { return nullptr; }
const char* ClipName(ScriptFunction* self) { return Clip(self)->name; }
int32_t ClipParamCount(ScriptFunction*) { return 0; }
const uint8_t* ClipCode(ScriptFunction* self, void*) { return Clip(self)->code; }
int32_t ClipCodeLength(ScriptFunction* self) { return Clip(self)->codeLength; }
void ClipPool(ScriptFunction* self, VexConstantPool* out) { *out = Clip(self)->pool; }
void ClipSetArgument(ScriptFunction*, VexObject*, int32_t) {}

template <typename T>
T* NewFunctionBlock() {
  // No constructor runs on the block. Create fills the fields of its own kind and
  // ConstructFunction the shared ones.
  return static_cast<T*>(gVexObjectPool->AllocObject(sizeof(T)));
}

}  // namespace

const ScriptFunctionOps ActionFunction::kOps = {
    kFunctionBase, Af1Instantiate, Af1Name,         Af1ParamCount,   Af1Code,
    Af1CodeLength, Af1Pool,        EnterBase,      Af1SetArgument, LeaveBase,
    EnsureCurrent,
};

// Af1Instantiate serves this kind too, because CopyForTarget works from the object's size and
// copies the definition pointer as plain bytes.
const ScriptFunctionOps ActionFunction2::kOps = {
    kFunctionBase, Af1Instantiate, Af2Name,  Af2ParamCount,  Af2Code,
    Af2CodeLength, Af2Pool,        Af2Enter, Af2SetArgument, Af2Leave,
    EnsureCurrent,
};

const ScriptFunctionOps ClipEventFunction::kOps = {
    kFunctionBase,  ClipInstantiate, ClipName,        ClipParamCount,  ClipCode,
    ClipCodeLength, ClipPool,        EnterBase,      ClipSetArgument, LeaveBase,
    EnsureCurrent,
};

ActivationObject* VexCreateActivation(ScriptFunction* function) {
  // A hint of 0, as in a new function or a fresh copy, falls back to 4.
  const int32_t capacity = function->activationSizeHint != 0 ? function->activationSizeHint : 4;
  ActivationObject* activation = ActivationObject::Create(capacity, function->capturedScope);
  // The old value is overwritten without a release, so this must be called with no current
  // activation, as EnsureCurrent does. The added reference belongs to the global and is dropped by
  // LeaveBase; the returned pointer carries none of its own.
  gVexCurrentActivation = activation;
  activation->AddRef();
  return activation;
}

void ScriptFunction::ConstructFunction(VexValueType type, const ScriptFunctionOps* functionOps,
                                       ScriptFunction* enclosing, VexObject* target,
                                       bool makePrototype) {
  const bool neverQueued =
      type == VexValueType::ActionFunction || type == VexValueType::ActionFunction2;
  // base is the first member of ScriptFunctionOps, which is what lets Ops() cast the stored
  // pointer back to the full table.
  ConstructPlainObject(type, &functionOps->base, 8,
                       neverQueued ? VexQueuing::NotQueued : VexQueuing::Queued);
  activationSizeHint = 0;
  capturedScope = nullptr;
  if (enclosing != nullptr) {
    // The scope is taken from the global, not from enclosing itself, so enclosing must be the
    // function now running. Ensuring the activation first makes the pointer below non-null even if
    // no local was stored yet.
    enclosing->EnsureActivation();
    capturedScope = gVexCurrentActivation;
    capturedScope->AddRef();
  }
  BindTarget(this, target);
  if (makePrototype) {
    PrototypeObject* prototype = PrototypeObject::Create();
    // Set routes this name to the member table's own prototype field, the one CopyForTarget reads
    // directly.
    members.Set(VexString(kPrototypeName), prototype);
    if (gVexObjectPrototype != nullptr) {
      prototype->members.Set(VexString(kProtoName), gVexObjectPrototype);
    }
  }
}

ScriptFunction* ScriptFunction::CopyForTarget(ScriptFunction* source, VexObject* target) {
  const uint32_t size = VexObjectSize(source);
  auto* copy = static_cast<ScriptFunction*>(gVexObjectPool->AllocObject(size));
  copy->ConstructPlainObject(source->Type(), source->ops, 8, VexQueuing::NotQueued);
  copy->activationSizeHint = 0;
  // The copy keeps the source's scope, not the activation current at the time of copying, so it
  // sees the same outer variables wherever it is made.
  copy->capturedScope = source->capturedScope;
  if (copy->capturedScope != nullptr) {
    copy->capturedScope->AddRef();
  }
  // The class's own words after the function part (its definition).
  const auto* from = reinterpret_cast<const uint8_t*>(source) + sizeof(ScriptFunction);
  auto* to = reinterpret_cast<uint8_t*>(copy) + sizeof(ScriptFunction);
  // These bytes are copied without touching any reference count, so a kind that uses this path
  // must not keep counted references in its own fields.
  for (uint32_t i = 0; i < size - sizeof(ScriptFunction); ++i) {
    to[i] = from[i];
  }
  BindTarget(copy, target);
  // Prototype and __proto__ are shared with the source, not cloned; its other members are not
  // carried over.
  if (source->members.prototype != nullptr) {
    copy->members.Set(VexString(kPrototypeName), source->members.prototype);
  }
  if (source->members.proto != nullptr) {
    copy->members.Set(VexString(kProtoName), source->members.proto);
  }
  return copy;
}

ActionFunction* ActionFunction::Create(ScriptFunction* enclosing, const FunctionRecord* definition,
                                       VexObject* target) {
  auto* function = NewFunctionBlock<ActionFunction>();
  function->definition = definition;
  function->ConstructFunction(VexValueType::ActionFunction, &kOps, enclosing, target, true);
  return function;
}

ActionFunction2* ActionFunction2::Create(ScriptFunction* enclosing,
                                         const FunctionRecord2* definition, VexObject* target) {
  auto* function = NewFunctionBlock<ActionFunction2>();
  function->definition = definition;
  function->ConstructFunction(VexValueType::ActionFunction2, &kOps, enclosing, target, true);
  return function;
}

ClipEventFunction* ClipEventFunction::Create(const uint8_t* code, int32_t codeLength,
                                             VexConstantPool pool, const char* name,
                                             VexObject* target, ScriptFunction* enclosing) {
  auto* function = NewFunctionBlock<ClipEventFunction>();
  function->code = code;
  function->codeLength = codeLength;
  function->pool = pool;
  function->name = name;
  // The last argument is false, so clip event functions get no prototype object.
  function->ConstructFunction(VexValueType::ClipEventFunction, &kOps, enclosing, target, false);
  return function;
}
