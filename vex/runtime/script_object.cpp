/*
 * Builds the member-holding objects on blocks of the object pool and gives each kind its table of
 * operations. A Create call takes a block, lets the construct step set the operations and the
 * member table, then fills the fields its kind adds. The release entries drop the references an
 * object holds, the mark entries visit those same references, and the delete entries destroy the
 * table and can hand the block back. Script objects embed their member table, while extension
 * objects point to one allocated from the string pool.
 */
#include "vex/runtime/script_object.h"

#include <cstring>

#include "vex/runtime/pool.h"

VexObject* gVexRegisterClassNative = nullptr;
VexObject* gVexObjectPrototype = nullptr;

// ScriptObject

VexMemberTable* ScriptObject::GetMembers(VexObject* self) {
  return &static_cast<ScriptObject*>(self)->members;
}

void ScriptObject::ReleaseMembers(VexObject* self) {
  static_cast<ScriptObject*>(self)->members.ReleaseValues();
}

void ScriptObject::MarkMembers(VexObject* self) { static_cast<ScriptObject*>(self)->members.Mark(); }

// The block goes back to the pool only when the flag asks for it. The table is part of the object,
// hence false here. The size is taken from the object before FreeObject overwrites its first words
// with free-list data.
void ScriptObject::DeleteScriptObject(VexObject* self, uint32_t flags) {
  VexMemberTable::Destroy(&static_cast<ScriptObject*>(self)->members, false);
  if (flags & kVexDeleteFreeMemory) {
    gVexObjectPool->FreeObject(self, VexObjectSize(self));
  }
}

// Entries are positional and must follow the field order of VexObjectOps. This table answers no to
// the prototype flag and has no built-in members; the other kinds replace the entries they need.
const VexObjectOps ScriptObject::kOps = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    VexRoot::Destroy,
    ScriptObject::GetMembers,
    VexRoot::Yes,
    VexRoot::No,
    VexRoot::SetProtoFlagNothing,
    VexRoot::NoBuiltinMember,
    VexRoot::NoBuiltinStore,
    VexRoot::Free,
    VexRoot::Nothing,
    ScriptObject::ReleaseMembers,
    VexRoot::Yes,
    ScriptObject::MarkMembers,
    ScriptObject::DeleteScriptObject,
};

// Pool blocks arrive uncleared, so a kind that adds fields must set them itself after this call.
void ScriptObject::ConstructScriptObject(VexValueType type, const VexObjectOps* ops,
                                         int32_t capacity, VexQueuing queuing) {
  VexConstruct(this, type, ops, queuing);
  members.Init(capacity);
}

// PlainObject

int PlainObject::GetProtoFlag(VexObject* self) {
  return (static_cast<PlainObject*>(self)->flags & VexObjectFlags::kProtoAssigned) ? 1 : 0;
}

// Touches bit 8 alone, leaving the interface count and the method-call mark: 0x203 becomes 0x303
// when set and 0x203 again when cleared.
void PlainObject::SetProtoFlag(VexObject* self, int flag) {
  uint32_t& flags = static_cast<PlainObject*>(self)->flags;
  flags = flag ? (flags | VexObjectFlags::kProtoAssigned) : (flags & ~VexObjectFlags::kProtoAssigned);
}

// The result carries no added reference. Null means another name, or that the native has not been
// made yet.
VexObject* PlainObject::BuiltinMember(VexObject*, VexObject*, const VexString& name) {
  if (std::strcmp(name.Text(), "registerClass") == 0) {
    return gVexRegisterClassNative;
  }
  return nullptr;
}

const VexObjectOps PlainObject::kOps = {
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
    ScriptObject::ReleaseMembers,
    VexRoot::Yes,
    ScriptObject::MarkMembers,
    ScriptObject::DeleteScriptObject,
};

void PlainObject::ConstructPlainObject(VexValueType type, const VexObjectOps* ops,
                                       int32_t capacity, VexQueuing queuing) {
  ConstructScriptObject(type, ops, capacity, queuing);
  flags = 0;
}

PlainObject* PlainObject::Create() {
  auto* object = static_cast<PlainObject*>(gVexObjectPool->AllocObject(sizeof(PlainObject)));
  object->ConstructPlainObject(VexValueType::Object, &kOps, 8);
  return object;
}

// PrototypeObject

namespace {

constexpr char kConstructorName[] = "__constructor__";

// Returns the link without adding a reference; null means either another name or an empty link.
VexObject* PrototypeGetBuiltin(VexObject* self, VexObject*, const VexString& name) {
  if (std::strcmp(name.Text(), kConstructorName) == 0) {
    return static_cast<PrototypeObject*>(self)->constructorLink;
  }
  return nullptr;
}

// Returns 1 when the name is the one handled here and 0 for any other, in which case nothing is
// stored. A null value empties the link.
int PrototypeSetBuiltin(VexObject* self, VexObject*, const VexString& name, VexObject* value) {
  if (std::strcmp(name.Text(), kConstructorName) != 0) {
    return 0;
  }
  VexObject*& link = static_cast<PrototypeObject*>(self)->constructorLink;
  // The new value is retained before the old one is released. Storing the object that is already
  // linked would otherwise lower its count first, possibly to zero.
  if (value != nullptr) {
    value->AddRef();
  }
  VexObject* old = link;
  link = value;
  if (old != nullptr) {
    old->Release();
  }
  return 1;
}

// The link is emptied before its release, so code that runs during the release finds null and
// cannot drop the same reference twice.
void PrototypeReleaseReferences(VexObject* self) {
  auto* prototype = static_cast<PrototypeObject*>(self);
  VexObject* link = prototype->constructorLink;
  prototype->constructorLink = nullptr;
  if (link != nullptr) {
    link->Release();
  }
  prototype->members.ReleaseValues();
}

// Has to visit each reference that PrototypeReleaseReferences drops, so a new reference field
// belongs in both.
void PrototypeMarkChildren(VexObject* self) {
  auto* prototype = static_cast<PrototypeObject*>(self);
  prototype->members.Mark();
  VexMarkObject(prototype->constructorLink);
}

}  // namespace

const VexObjectOps PrototypeObject::kOps = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    VexRoot::Destroy,
    ScriptObject::GetMembers,
    VexRoot::Yes,
    VexRoot::No,
    VexRoot::SetProtoFlagNothing,
    PrototypeGetBuiltin,
    PrototypeSetBuiltin,
    VexRoot::Free,
    VexRoot::Nothing,
    PrototypeReleaseReferences,
    VexRoot::Yes,
    PrototypeMarkChildren,
    ScriptObject::DeleteScriptObject,
};

PrototypeObject* PrototypeObject::Create() {
  auto* object =
      static_cast<PrototypeObject*>(gVexObjectPool->AllocObject(sizeof(PrototypeObject)));
  object->ConstructScriptObject(VexValueType::Prototype, &kOps, 8, VexQueuing::NotDelayReleasable);
  // Must be null before the first store, because PrototypeSetBuiltin releases whatever the link
  // held.
  object->constructorLink = nullptr;
  return object;
}

// ActivationObject

namespace {

void ActivationReleaseReferences(VexObject* self) {
  auto* activation = static_cast<ActivationObject*>(self);
  if (activation->enclosing != nullptr) {
    activation->enclosing->Release();
  }
  activation->members.ReleaseValues();
}

void ActivationMarkChildren(VexObject* self) {
  auto* activation = static_cast<ActivationObject*>(self);
  VexMarkObject(activation->enclosing);
  activation->members.Mark();
}

}  // namespace

const VexObjectOps ActivationObject::kOps = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    VexRoot::Destroy,
    ScriptObject::GetMembers,
    VexRoot::Yes,
    VexRoot::No,
    VexRoot::SetProtoFlagNothing,
    VexRoot::NoBuiltinMember,
    VexRoot::NoBuiltinStore,
    VexRoot::Free,
    VexRoot::Nothing,
    ActivationReleaseReferences,
    VexRoot::Yes,
    ActivationMarkChildren,
    ScriptObject::DeleteScriptObject,
};

// The new activation takes a counted reference to the enclosing one, so an outer scope stays
// referenced while an inner one needs it. Null makes an outermost activation.
ActivationObject* ActivationObject::Create(int32_t capacity, ActivationObject* enclosing) {
  auto* object =
      static_cast<ActivationObject*>(gVexObjectPool->AllocObject(sizeof(ActivationObject)));
  object->ConstructScriptObject(VexValueType::Activation, &kOps, capacity);
  object->enclosing = enclosing;
  if (enclosing != nullptr) {
    enclosing->AddRef();
  }
  return object;
}

// ExtensionObject

VexMemberTable* ExtensionObject::GetTable(VexObject* self) {
  return static_cast<ExtensionObject*>(self)->table;
}

VexObject* ExtensionObject::GetOwnMember(VexObject* self, VexObject*, const VexString& name) {
  return static_cast<ExtensionObject*>(self)->table->Get(name);
}

// Returns 1 whatever SetIfAbsent did with the value, so the result does not tell a caller whether
// it was stored.
int ExtensionObject::StoreIfAbsent(VexObject* self, VexObject*, const VexString& name,
                                   VexObject* value) {
  static_cast<ExtensionObject*>(self)->table->SetIfAbsent(name, value);
  return 1;
}

void ExtensionObject::ReleaseTableValues(VexObject* self) {
  static_cast<ExtensionObject*>(self)->table->ReleaseValues();
}

void ExtensionObject::MarkTable(VexObject* self) { static_cast<ExtensionObject*>(self)->table->Mark(); }

// The table has its own block, hence true here where the embedded tables pass false. byteSize
// picks the free list, so it must equal the size the block was allocated with.
void ExtensionObject::DeleteExtension(VexObject* self, uint32_t flags) {
  auto* extension = static_cast<ExtensionObject*>(self);
  VexMemberTable::Destroy(extension->table, true);
  extension->table = nullptr;
  if (flags & kVexDeleteFreeMemory) {
    gVexObjectPool->FreeObject(self, extension->byteSize);
  }
}

// The operations are stored as a pointer to their base part and cast back by Ops(), which holds
// only while base is the first field of ExtensionObjectOps.
void ExtensionObject::ConstructExtension(ExtensionObject* self, const ExtensionObjectOps* ops,
                                         int32_t capacity, uint32_t byteSize) {
  VexConstruct(self, VexValueType::Extension, &ops->base);
  self->table = static_cast<VexMemberTable*>(VexStringAlloc(sizeof(VexMemberTable)));
  self->table->Init(capacity);
  self->byteSize = byteSize;
}

// byteSize covers the whole derived object and must be at least sizeof(ExtensionObject). Fields
// beyond that part are left uninitialised for the derived class to set, and registerNatives is not
// called here.
ExtensionObject* ExtensionObject::Create(const ExtensionObjectOps* ops, int32_t capacity,
                                         uint32_t byteSize) {
  auto* object = static_cast<ExtensionObject*>(gVexObjectPool->AllocObject(byteSize));
  ConstructExtension(object, ops, capacity, byteSize);
  return object;
}

// Writes to the table through Set, bypassing the StoreIfAbsent operation. The temporary name lives
// until the call ends.
void ExtensionObject::SetMemberByText(const char* name, VexObject* value) {
  table->Set(VexString(name), value);
}
