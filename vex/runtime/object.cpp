/*
 * Implements the lifetime of script values: counting references in the header word, putting off
 * destruction, and recycling number, integer and boolean cells. A new value starts with count zero
 * and normally goes on the delayed-release list, so whoever wants to keep it must add a reference
 * before the next Flush. Flush destroys the entries still at zero and takes the others off the
 * list. Destruction runs through the class's operation table, which for the small cells means a
 * free list that the Make functions draw from first.
 */
#include "vex/runtime/object.h"

#include "vex/runtime/pool.h"

VexDelayedReleaseList* gVexDelayedRelease = nullptr;
uint8_t gVexCollecting = 0;

namespace VexRoot {

// The count has 12 bits. Going from 4094 to 4095 is still exact; one more reference leaves 4095 in
// place and sets kSaturated, because the true number is no longer known.
void AddRef(VexObject* self) {
  const uint32_t count = self->RefCount() + 1;
  if (count <= VexHeader::kMaxCount) {
    self->SetRefCount(count);
  } else {
    self->Set(VexHeader::kSaturated);
    self->SetRefCount(VexHeader::kMaxCount);
  }
}

void Release(VexObject* self) {
  const uint32_t count = self->RefCount();
  if (count == 0) {
    // A release too many: never wrap, never free.
    self->Set(VexHeader::kSaturated);
    self->SetRefCount(VexHeader::kMaxCount);
    return;
  }
  self->SetRefCount(count - 1);
  if (count - 1 != 0) {
    return;
  }
  // During a collection a collectable object stays at count zero, neither queued nor destroyed
  // here. This test comes before the saturation test, so it holds for saturated objects too.
  if (gVexCollecting && self->IsCollectable()) {
    return;
  }
  // A saturated count may have lost references, so reaching zero proves nothing; the count goes
  // back to 4095 and the object stays alive.
  if (self->Has(VexHeader::kSaturated)) {
    self->SetRefCount(VexHeader::kMaxCount);
    return;
  }
  if (self->Has(VexHeader::kDelayReleasable)) {
    // The entry already on the list will see the zero count at the next Flush; a second entry
    // would have the object destroyed twice.
    if (self->Has(VexHeader::kQueued)) {
      return;
    }
    VexDelayedReleaseList* list = gVexDelayedRelease;
    if (list != nullptr && !list->IsFull()) {
      self->Set(VexHeader::kQueued);
      list->items[list->top++] = self;
      return;
    }
  }
  // Reached when the object may not be delayed, or when the list is missing or full, so the caller
  // must not touch the object after its last Release.
  self->Destroy();
}

// References are dropped while the object's memory is still valid; deleteObject comes last because
// each step reads the operation table through the object.
void Destroy(VexObject* self) {
  self->ops->preDestroy(self);
  self->ops->releaseReferences(self);
  self->ops->deleteObject(self, kVexDeleteFreeMemory);
}

VexMemberTable* NoMemberTable(VexObject*) { return nullptr; }
int No(VexObject*) { return 0; }
int Yes(VexObject*) { return 1; }
void SetProtoFlagNothing(VexObject*, int) {}
VexObject* NoBuiltinMember(VexObject*, VexObject*, const VexString&) { return nullptr; }
int NoBuiltinStore(VexObject*, VexObject*, const VexString&, VexObject*) { return 0; }
void Free(VexObject* self) { self->ops->deleteObject(self, kVexDeleteFreeMemory); }
void Nothing(VexObject*) {}

// The block size comes from the type in the header, so the header must still be intact here.
void DeleteCell(VexObject* self, uint32_t flags) {
  if (flags & kVexDeleteFreeMemory) {
    VexStringFree(self, VexObjectSize(self));
  }
}

}  // namespace VexRoot

void VexQueueForRelease(VexObject* object) {
  VexDelayedReleaseList* list = gVexDelayedRelease;
  if (list != nullptr && !list->IsFull()) {
    object->Set(VexHeader::kQueued);
    list->items[list->top++] = object;
  } else {
    // With no entry on the list the bit must be off, or a later Release to zero would wait for a
    // Flush that never sees the object.
    object->Clear(VexHeader::kQueued);
  }
}

void VexConstruct(VexObject* object, VexValueType type, const VexObjectOps* ops,
                  VexQueuing queuing) {
  // Only the type bits are replaced here, so kAllocated keeps whatever value the block came with;
  // a block of raw memory needs its header zeroed first, as TakeCell does.
  object->header = (object->header & ~VexHeader::kTypeMask) |
                   (static_cast<uint32_t>(type) << VexHeader::kTypeShift);
  object->ops = ops;
  object->SetRefCount(0);
  object->SetTableRefs(0);
  object->Clear(VexHeader::kMark);
  object->Set(VexHeader::kDefined | VexHeader::kDelayReleasable);
  if (queuing == VexQueuing::Queued) {
    VexQueueForRelease(object);
  } else {
    object->Clear(VexHeader::kQueued);
  }
  if (queuing == VexQueuing::NotDelayReleasable) {
    object->Clear(VexHeader::kDelayReleasable);
  }
  object->Clear(VexHeader::kSaturated);
}

VexDelayedReleaseList* VexDelayedReleaseList::Create(int32_t capacity) {
  auto* list = static_cast<VexDelayedReleaseList*>(VexStringAlloc(sizeof(VexDelayedReleaseList)));
  list->capacity = capacity;
  list->top = 0;
  list->items = static_cast<VexObject**>(VexStringAlloc(capacity * sizeof(VexObject*)));
  return list;
}

// Frees the list's storage only. Objects still listed are not destroyed, so Flush has to run first
// if they should be.
void VexDelayedReleaseList::Destroy(VexDelayedReleaseList* list, bool freeRecord) {
  VexStringFree(list->items, list->capacity * sizeof(VexObject*));
  list->items = nullptr;
  list->top = 0;
  if (freeRecord) {
    VexStringFree(list, sizeof(VexDelayedReleaseList));
  }
}

void VexDelayedReleaseList::Flush() {
  while (top > 0) {
    // The entry is popped before the object is destroyed, since destroying it can release others
    // and push them onto this same list; the loop then handles those as well.
    VexObject* object = items[--top];
    if (object->RefCount() != 0) {
      // Someone holds the object, so it leaves the list, and a later Release to zero can queue it
      // again.
      object->Clear(VexHeader::kQueued);
    } else {
      object->Destroy();
    }
  }
}

// Value cells: destroying one parks it on its class's free list.
namespace {

template <typename Cell>
Cell*& FreeHead();

NumberValue* gNumberFreeList = nullptr;
IntegerValue* gIntegerFreeList = nullptr;
BooleanValue* gBooleanFreeList = nullptr;

template <>
NumberValue*& FreeHead<NumberValue>() { return gNumberFreeList; }
template <>
IntegerValue*& FreeHead<IntegerValue>() { return gIntegerFreeList; }
template <>
BooleanValue*& FreeHead<BooleanValue>() { return gBooleanFreeList; }

// The link overwrites the value, as both share a union, but the header and operation table stay in
// place for TakeCell to reuse.
template <typename Cell>
void RecycleCell(VexObject* self) {
  Cell* cell = static_cast<Cell*>(self);
  cell->nextFree = FreeHead<Cell>();
  FreeHead<Cell>() = cell;
}

// Entries go by position and must follow the slot order of VexObjectOps. The destroy and free
// slots both recycle, so a cell's memory is given back only through the last slot.
template <typename Cell>
constexpr VexObjectOps kCellOps = {
    nullptr,
    VexRoot::AddRef,
    VexRoot::Release,
    RecycleCell<Cell>,
    VexRoot::NoMemberTable,
    VexRoot::No,
    VexRoot::No,
    VexRoot::SetProtoFlagNothing,
    VexRoot::NoBuiltinMember,
    VexRoot::NoBuiltinStore,
    RecycleCell<Cell>,
    VexRoot::Nothing,
    VexRoot::Nothing,
    VexRoot::No,
    VexRoot::Nothing,
    VexRoot::DeleteCell,
};

template <typename Cell>
Cell* TakeCell(VexValueType type) {
  Cell*& head = FreeHead<Cell>();
  // A recycled cell keeps its type, flags and operations and was parked by Release or Flush at
  // count zero, so it only needs queuing again. The caller must overwrite the value, which still
  // holds the old link.
  if (Cell* cell = head) {
    head = cell->nextFree;
    VexQueueForRelease(cell);
    return cell;
  }
  Cell* cell = static_cast<Cell*>(VexStringAlloc(sizeof(Cell)));
  cell->header = 0;
  VexConstruct(cell, type, &kCellOps<Cell>);
  return cell;
}

template <typename Cell>
void DestroyFreeList() {
  Cell*& head = FreeHead<Cell>();
  while (Cell* cell = head) {
    // The head moves on before the cell is deleted, because the link lies in the memory being
    // freed. Cells in use are not on this list and are left alone.
    head = cell->nextFree;
    cell->ops->releaseReferences(cell);
    cell->ops->deleteObject(cell, kVexDeleteFreeMemory);
  }
}

template <typename Cell>
int FreeListLength() {
  int length = 0;
  for (Cell* cell = FreeHead<Cell>(); cell != nullptr; cell = cell->nextFree) {
    ++length;
  }
  return length;
}

}  // namespace

void NumberValue::FreeList::Destroy() { DestroyFreeList<NumberValue>(); }
void IntegerValue::FreeList::Destroy() { DestroyFreeList<IntegerValue>(); }
void BooleanValue::FreeList::Destroy() { DestroyFreeList<BooleanValue>(); }

NumberValue* MakeNumberValue(float value) {
  NumberValue* cell = TakeCell<NumberValue>(VexValueType::Number);
  cell->value = value;
  return cell;
}

IntegerValue* MakeIntegerValue(int32_t value) {
  IntegerValue* cell = TakeCell<IntegerValue>(VexValueType::Integer);
  cell->value = value;
  return cell;
}

BooleanValue* MakeBooleanValue(bool value) {
  BooleanValue* cell = TakeCell<BooleanValue>(VexValueType::Boolean);
  // The value fills one byte of the union, so the whole word is cleared first to leave no remains
  // of a free-list link in the other three.
  cell->nextFree = nullptr;
  cell->value = value ? 1 : 0;
  return cell;
}

int VexFreeListLength(VexValueType cellType) {
  switch (cellType) {
    case VexValueType::Number: return FreeListLength<NumberValue>();
    case VexValueType::Integer: return FreeListLength<IntegerValue>();
    case VexValueType::Boolean: return FreeListLength<BooleanValue>();
    default: return 0;
  }
}

namespace VexObjectKind {

// Listed one by one because the types are not contiguous; ClipEventFunction, for one, is left out
// here although IsScriptFunction accepts it.
bool IsObjectType(const VexObject* value) {
  switch (value->Type()) {
    case VexValueType::String:
    case VexValueType::Native:
    case VexValueType::Sound:
    case VexValueType::Array:
    case VexValueType::Color:
    case VexValueType::Object:
    case VexValueType::Date:
    case VexValueType::MovieClipObject:
    case VexValueType::XML:
    case VexValueType::LoadVars:
    case VexValueType::TextFormat:
    case VexValueType::Error:
    case VexValueType::StringObject:
    case VexValueType::ActionFunction:
    case VexValueType::ActionFunction2:
      return true;
    default:
      return false;
  }
}

// Relies on the numeric order of VexValueType, as does IsScriptFunction: a type inserted within a
// range is accepted without any change here.
bool IsDisplayInstance(const VexObject* value) {
  const auto type = static_cast<int>(value->Type());
  return type >= static_cast<int>(VexValueType::Shape) &&
         type <= static_cast<int>(VexValueType::EmptyLevel);
}

bool IsScriptFunction(const VexObject* value) {
  const auto type = static_cast<int>(value->Type());
  return type >= static_cast<int>(VexValueType::ActionFunction) &&
         type <= static_cast<int>(VexValueType::ClipEventFunction);
}

}  // namespace VexObjectKind
