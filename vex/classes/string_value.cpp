/*
 * Makes and recycles the cells that hold script strings, and defines the String object that wraps
 * one. Cells are taken from a linked free list, or from the string pool when the list is empty. A
 * cell is handed out without a reference and queued for release, so whoever keeps it must
 * reference it before the next flush. Released cells go back to the list with their text still
 * constructed. A String object holds one counted reference to its cell and asks that cell for
 * members before its own plain ones.
 */
#include "vex/classes/string_value.h"

#include <new>

#include "vex/classes/string_class.h"
#include "vex/runtime/pool.h"

namespace {

StringValue* gStringFreeList = nullptr;
// A recycled cell keeps a small record for its next text.
constexpr uint32_t kKeptCapacity = 33;

void RecycleString(VexObject* self) {
  auto* cell = static_cast<StringValue*>(self);
  cell->nextFree = gStringFreeList;
  gStringFreeList = cell;
  // An idle cell would otherwise hold on to a large record. A capacity of 33 is kept for reuse,
  // while 34 is dropped for the empty text.
  if (cell->text.Capacity() > kKeptCapacity) {
    cell->text = VexString();
  }
}

void DeleteString(VexObject* self, uint32_t flags) {
  auto* cell = static_cast<StringValue*>(self);
  // The text was built with placement new, so its destructor has to be called by hand before the
  // memory goes back.
  cell->text.~VexString();
  if (flags & kVexDeleteFreeMemory) {
    VexStringFree(cell, sizeof(StringValue));
  }
}

}  // namespace

// RecycleString fills the two slots where StringObject's table has Destroy and Free, so a released
// cell joins the free list. DeleteString is what gives memory back to the pool.
const VexObjectOps StringValue::kOps = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    RecycleString,
    VexRoot::NoMemberTable,
    VexRoot::No,
    VexRoot::No,
    VexRoot::SetProtoFlagNothing,
    StringClass::GetBuiltinMember,
    VexRoot::NoBuiltinStore,
    RecycleString,
    VexRoot::Nothing,
    VexRoot::Nothing,
    VexRoot::No,
    VexRoot::Nothing,
    DeleteString,
};

void StringValue::FreeList::Destroy() {
  while (StringValue* cell = gStringFreeList) {
    // The link lives inside the cell, so the head must move on before the cell is deleted.
    gStringFreeList = cell->nextFree;
    cell->ops->releaseReferences(cell);
    cell->ops->deleteObject(cell, kVexDeleteFreeMemory);
  }
}

int StringValue::FreeList::Length() {
  int length = 0;
  for (StringValue* cell = gStringFreeList; cell != nullptr; cell = cell->nextFree) {
    ++length;
  }
  return length;
}

StringValue* TakeStringValueCell() {
  if (StringValue* cell = gStringFreeList) {
    gStringFreeList = cell->nextFree;
    // A recycled cell is not constructed again, so it has to be queued for release here.
    VexQueueForRelease(cell);
    // Recycling leaves the old text in place; without this step the new value would start out with
    // it.
    if (!cell->text.IsEmptyRecord()) {
      cell->text.Truncate(0);
    }
    cell->nextFree = nullptr;
    return cell;
  }
  auto* cell = static_cast<StringValue*>(VexStringAlloc(sizeof(StringValue)));
  cell->header = 0;
  VexConstruct(cell, VexValueType::String, &StringValue::kOps);
  new (&cell->text) VexString();
  cell->nextFree = nullptr;
  return cell;
}

StringValue* MakeStringValue(const char* text) {
  StringValue* cell = TakeStringValueCell();
  if (!cell->text.Assign(text)) {
    return nullptr;  // too long: the queued cell goes back at the next flush
  }
  return cell;
}

// The leading :: is needed, since the plain name would find this same function and recurse without
// end.
StringValue* VexRuntime::MakeStringValue(const char* text) { return ::MakeStringValue(text); }

StringValue* MakeStringValueFrom(const VexString& text) {
  StringValue* cell = TakeStringValueCell();
  cell->text = text;
  return cell;
}

namespace {

VexObject* StringObjectGetBuiltin(VexObject* self, VexObject*, const VexString& name) {
  StringValue* wrapped = static_cast<StringObject*>(self)->wrapped;
  if (wrapped != nullptr) {
    // The String object is passed as the receiver, and only a null answer moves on to the plain
    // object lookup, so String members hide plain ones of the same name.
    if (VexObject* member = wrapped->ops->getBuiltinMember(wrapped, self, name)) {
      return member;
    }
  }
  return PlainObject::BuiltinMember(self, self, name);
}

void StringObjectReleaseReferences(VexObject* self) {
  auto* object = static_cast<StringObject*>(self);
  if (StringValue* wrapped = object->wrapped) {
    // The field is cleared before the release, so a repeated call finds null and the reference is
    // dropped only once.
    object->wrapped = nullptr;
    wrapped->Release();
  }
  object->members.ReleaseValues();
}

void StringObjectMarkChildren(VexObject* self) {
  auto* object = static_cast<StringObject*>(self);
  object->members.Mark();
  VexMarkObject(object->wrapped);
}

}  // namespace

const VexObjectOps StringObject::kOps = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    VexRoot::Destroy,
    ScriptObject::GetMembers,
    VexRoot::Yes,
    PlainObject::GetProtoFlag,
    PlainObject::SetProtoFlag,
    StringObjectGetBuiltin,
    VexRoot::NoBuiltinStore,
    VexRoot::Free,
    VexRoot::Nothing,
    StringObjectReleaseReferences,
    VexRoot::Yes,
    StringObjectMarkChildren,
    ScriptObject::DeleteScriptObject,
};

StringObject* StringObject::Create(StringValue* value) {
  auto* object = static_cast<StringObject*>(gVexObjectPool->AllocObject(sizeof(StringObject)));
  object->ConstructPlainObject(VexValueType::StringObject, &kOps, 8);
  object->wrapped = value;
  // Pairs with the release in StringObjectReleaseReferences. Without it a freshly made value,
  // which has no reference of its own, would go back at the next flush while still wrapped.
  value->AddRef();
  return object;
}

// The result points into the cell and is not a copy, so it must not be used after the cell is
// released.
const VexString* VexStringOf(const VexObject* value) {
  if (value->Is(VexValueType::String)) {
    return &static_cast<const StringValue*>(value)->text;
  }
  if (value->Is(VexValueType::StringObject)) {
    const StringValue* wrapped = static_cast<const StringObject*>(value)->wrapped;
    return wrapped != nullptr ? &wrapped->text : nullptr;
  }
  return nullptr;
}
