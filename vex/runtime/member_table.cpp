/*
 * Stores an object's members by name in a hash table that ignores case. A name's hash picks a home
 * slot, and the name normally lives within a window of up to 17 slots around it; when the window
 * is full the table doubles once or the name goes to any free slot, after which lookups may scan
 * everything. Removed names leave a marker so that probing carries on past them. The names
 * __proto__ and prototype live in fields of their own, outside the slots. The table holds a
 * reference on each stored value and key.
 */
#include "vex/runtime/member_table.h"

#include <cstring>

#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"

namespace {

// SpecialName compares these before it looks at any text, so they must agree with the string hash;
// otherwise the two names would be stored as ordinary members.
constexpr uint16_t kProtoHash = 27581;      // "__proto__"
constexpr uint16_t kPrototypeHash = 1689;   // "prototype"
constexpr int32_t kWindowReach = 8;
// Eight slots on either side of home, plus home itself.
constexpr int32_t kWindowSlots = 17;
// Past this capacity every 16-bit hash has a home of its own: doubling no
// longer spreads anything.
constexpr int32_t kSpreadLimit = 65536;

struct Window {
  int32_t low;
  int32_t high;
};

// The window slides inward at the ends to keep its width. At capacity 64, home 30 gives 22 to 38,
// home 3 gives 0 to 16, and home 60 gives 47 to 63. A table of 16 slots or fewer is one whole
// window.
Window WindowOf(int32_t home, int32_t capacity) {
  if (home < kWindowReach) {
    return {0, capacity - 1 < kWindowSlots - 1 ? capacity - 1 : kWindowSlots - 1};
  }
  if (home + kWindowReach <= capacity - 1) {
    return {home - kWindowReach, home + kWindowReach};
  }
  const int32_t low = capacity - kWindowSlots;
  return {low > 0 ? low : 0, capacity - 1};
}

// The shared empty record as key marks a removed entry, which is why an empty name can't be
// stored.
bool IsDeleted(const VexMemberSlot& slot) { return slot.key == &VexEmptyStringData; }

VexMemberSlot* NewSlots(int32_t capacity) {
  const uint32_t bytes = capacity * sizeof(VexMemberSlot);
  auto* slots = static_cast<VexMemberSlot*>(VexStringAlloc(bytes));
  // Zeroed slots have a null key, meaning never used; probing stops at such a slot.
  std::memset(slots, 0, bytes);
  return slots;
}

// Placement of a key known to be absent: home, then the first never-used
// slot forward and backward, then a deleted slot seen on the way.
int32_t PlaceInWindow(VexMemberSlot* slots, int32_t capacity, uint16_t hash) {
  // The mask works because Init and Grow keep the capacity a power of two: hash 1000 at capacity
  // 64 gives home 40.
  const int32_t home = hash & (capacity - 1);
  const Window window = WindowOf(home, capacity);
  if (slots[home].key == nullptr) {
    return home;
  }
  // A deleted slot is only remembered here and used when the window has no never-used slot; -1
  // means neither was found.
  int32_t candidate = IsDeleted(slots[home]) ? home : -1;
  for (int32_t i = home + 1; i <= window.high; ++i) {
    if (slots[i].key == nullptr) {
      return i;
    }
    if (candidate < 0 && IsDeleted(slots[i])) {
      candidate = i;
    }
  }
  for (int32_t i = home - 1; i >= window.low; --i) {
    if (slots[i].key == nullptr) {
      return i;
    }
    if (candidate < 0 && IsDeleted(slots[i])) {
      candidate = i;
    }
  }
  return candidate;
}

int32_t PlaceAnywhere(const VexMemberSlot* slots, int32_t capacity) {
  for (int32_t i = 0; i < capacity; ++i) {
    if (!VexMemberTable::IsLive(slots[i])) {
      return i;
    }
  }
  return -1;
}

// Stores a key and value whose references the caller hands over.
void StoreAt(VexMemberSlot& slot, VexStringData* key, VexObject* value) {
  // The marker holds a reference on the empty record, which must be given back before the key is
  // overwritten.
  if (IsDeleted(slot)) {
    VexString::ReleaseSharedRecord(slot.key);
  }
  slot.key = key;
  slot.value = value;
}

void ReleaseValue(VexObject*& field) {
  VexObject* old = field;
  field = nullptr;
  if (old != nullptr) {
    old->Release();
  }
}

struct EventName {
  const char* name;
  uint32_t bit;
};

constexpr EventName kEventNames[] = {
    {"onLoad", 0x1},           {"onEnterFrame", 0x2},       {"onUnload", 0x4},
    {"onMouseMove", 0x8},      {"onMouseDown", 0x10},       {"onMouseUp", 0x20},
    {"onKeyDown", 0x40},       {"onKeyUp", 0x80},           {"onData", 0x100},
    {"onPress", 0x400},        {"onRelease", 0x800},        {"onReleaseOutside", 0x1000},
    {"onRollOver", 0x2000},    {"onRollOut", 0x4000},       {"onDragOver", 0x8000},
    {"onDragOut", 0x10000},    {"onMouseWheel", 0x80000},
};

}  // namespace

void VexMarkObject(VexObject* object) {
  if (object != nullptr && !object->Has(VexHeader::kMark)) {
    // The mark is set before the children are visited, so a cycle of references ends here instead
    // of recursing forever.
    object->Set(VexHeader::kMark);
    object->ops->markChildren(object);
  }
}

uint32_t VexEventBitForName(const char* name) {
  for (const EventName& entry : kEventNames) {
    // Case must match exactly, unlike in member lookup; a name outside the list gives 0.
    if (std::strcmp(entry.name, name) == 0) {
      return entry.bit;
    }
  }
  return 0;
}

void VexMemberTable::Init(int32_t requestedCapacity) {
  // Rounds up to a power of two: 5 becomes 8, and 0 becomes 1. The slots themselves are allocated
  // by the first Set that needs them.
  int32_t capacity = 1;
  while (capacity < requestedCapacity) {
    capacity <<= 1;
  }
  this->capacity = capacity;
  slots = nullptr;
  proto = nullptr;
  prototype = nullptr;
  eventMask = 0;
  overflowCount = 0;
}

VexMemberTable::Special VexMemberTable::SpecialName(const VexString& name) {
  static constexpr char kProto[] = "__proto__";
  static constexpr char kPrototype[] = "prototype";
  const uint16_t hash = name.Hash();
  if (hash != kProtoHash && hash != kPrototypeHash) {
    return Special::None;
  }
  // Both special names have nine characters, so one length test serves for both.
  if (name.Length() != 9) {
    return Special::None;
  }
  const char* expected = hash == kProtoHash ? kProto : kPrototype;
  for (int i = 0; i < 9; ++i) {
    char c = name.Text()[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    if (c != expected[i]) {
      return Special::None;
    }
  }
  return hash == kProtoHash ? Special::Proto : Special::Prototype;
}

VexMemberSlot* VexMemberTable::FindSlot(const VexString& name) const {
  if (slots == nullptr || name.IsEmptyRecord()) {
    return nullptr;
  }
  VexStringData* key = const_cast<VexStringData*>(name.Data());
  const int32_t home = name.Hash() & (capacity - 1);
  const Window window = WindowOf(home, capacity);
  auto matches = [key](const VexMemberSlot& slot) {
    return IsLive(slot) && VexString::RecordsEqualNoCase(slot.key, key);
  };
  // Searches in the same order as PlaceInWindow: home, forward, backward. Placement takes the
  // first never-used slot, so meeting one proves the name isn't further on in the window, and the
  // backward pass is skipped too. This needs a hash that ignores case, or two spellings would have
  // different homes.
  if (slots[home].key != nullptr) {
    if (matches(slots[home])) {
      return &slots[home];
    }
    bool open = false;
    for (int32_t i = home + 1; i <= window.high && !open; ++i) {
      if (slots[i].key == nullptr) {
        open = true;
      } else if (matches(slots[i])) {
        return &slots[i];
      }
    }
    for (int32_t i = home - 1; i >= window.low && !open; --i) {
      if (slots[i].key == nullptr) {
        open = true;
      } else if (matches(slots[i])) {
        return &slots[i];
      }
    }
  }
  // Names put down by InsertAnywhere may lie outside their window, so only a full scan can rule
  // them out. Delete doesn't lower the count; Grow counts afresh.
  if (overflowCount > 0) {
    for (int32_t i = 0; i < capacity; ++i) {
      if (matches(slots[i])) {
        return &slots[i];
      }
    }
  }
  return nullptr;
}

VexObject* VexMemberTable::Get(const VexString& name) const {
  if (VexMemberSlot* slot = FindSlot(name)) {
    // The pointer is borrowed: no reference is added for the caller.
    return slot->value;
  }
  switch (SpecialName(name)) {
    case Special::Proto: return proto;
    case Special::Prototype: return prototype;
    case Special::None: return nullptr;
  }
  return nullptr;
}

void VexMemberTable::Set(const VexString& name, VexObject* value) {
  if (value == nullptr) {
    Delete(name);
    return;
  }
  if (name.IsEmptyRecord()) {
    return;
  }
  const Special special = SpecialName(name);
  if (special != Special::None) {
    // The new value is referenced before the old one is released, so setting the same object again
    // can't destroy it.
    value->AddRef();
    VexObject*& field = Field(special);
    VexObject* old = field;
    field = value;
    if (old != nullptr) {
      old->Release();
    }
    return;
  }
  if (slots == nullptr) {
    slots = NewSlots(capacity);
  }
  Insert(name, value);
}

void VexMemberTable::SetIfAbsent(const VexString& name, VexObject* value) {
  if (Get(name) == nullptr) {
    Set(name, value);
  }
}

// Live names with equal hashes share a home at any capacity, so doubling would not separate them.
// True here tells Insert not to grow for their sake.
bool VexMemberTable::WindowSharesOneHash(uint16_t hash) const {
  const Window window = WindowOf(hash & (capacity - 1), capacity);
  for (int32_t i = window.low; i <= window.high; ++i) {
    if (IsLive(slots[i]) && VexString::RecordHash(slots[i].key) != hash) {
      return false;
    }
  }
  return true;
}

bool VexMemberTable::InsertInWindow(VexStringData* key, VexObject* value) {
  const int32_t at = PlaceInWindow(slots, capacity, VexString::RecordHash(key));
  // On failure nothing is stored and the references stay with the caller.
  if (at < 0) {
    return false;
  }
  StoreAt(slots[at], key, value);
  return true;
}

bool VexMemberTable::InsertAnywhere(VexStringData* key, VexObject* value) {
  const int32_t at = PlaceAnywhere(slots, capacity);
  if (at < 0) {
    return false;
  }
  StoreAt(slots[at], key, value);
  ++overflowCount;
  return true;
}

void VexMemberTable::Insert(const VexString& name, VexObject* value) {
  if (VexMemberSlot* found = FindSlot(name)) {
    value->AddRef();
    ReleaseValue(found->value);
    found->value = value;
    return;
  }
  VexStringData* key = name.ShareRecord();
  value->AddRef();
  // One doubling per insert at most: when that leaves the window full, or
  // when it cannot help (one shared hash), the name goes anywhere free.
  bool grown = false;
  for (;;) {
    if (InsertInWindow(key, value)) {
      return;
    }
    // A full window with mixed hashes is worth one doubling, below the spread limit. Otherwise any
    // free slot will do, and Grow runs only if the whole table is full, as when a table of
    // capacity 1 takes its second name.
    const bool growingHelps =
        !grown && capacity < kSpreadLimit && !WindowSharesOneHash(name.Hash());
    if (!growingHelps && InsertAnywhere(key, value)) {
      return;
    }
    Grow();
    grown = true;
  }
}

void VexMemberTable::Delete(const VexString& name) {
  if (name.IsEmptyRecord()) {
    return;
  }
  if (VexMemberSlot* slot = FindSlot(name)) {
    VexStringData* oldKey = slot->key;
    // The key becomes the deleted marker, not null, because a null key would end the probe early
    // and hide names placed beyond it.
    slot->key = VexString().ShareRecord();
    VexString::ReleaseSharedRecord(oldKey);
    ReleaseValue(slot->value);
    return;
  }
  switch (SpecialName(name)) {
    case Special::Proto: ReleaseValue(proto); break;
    case Special::Prototype: ReleaseValue(prototype); break;
    case Special::None: break;
  }
}

void VexMemberTable::Grow() {
  const int32_t oldCapacity = capacity;
  VexMemberSlot* oldSlots = slots;
  // Homes are worked out again under the wider mask: hash 1000 moves from 40 at capacity 64 to 104
  // at 128. Deleted markers are dropped on the way.
  capacity = oldCapacity * 2;
  slots = NewSlots(capacity);
  overflowCount = 0;
  // The references move from the old array to the new one.
  for (int32_t i = 0; i < oldCapacity; ++i) {
    VexMemberSlot& slot = oldSlots[i];
    if (IsLive(slot)) {
      if (!InsertInWindow(slot.key, slot.value)) {
        // This can't fail, since the old table's names fill at most half of the new one.
        InsertAnywhere(slot.key, slot.value);
      }
    } else if (IsDeleted(slot)) {
      VexString::ReleaseSharedRecord(slot.key);
    }
  }
  VexStringFree(oldSlots, oldCapacity * sizeof(VexMemberSlot));
}

VexMemberSlot* VexMemberTable::First() const {
  if (slots == nullptr) {
    return nullptr;
  }
  for (int32_t i = 0; i < capacity; ++i) {
    if (IsLive(slots[i])) {
      return &slots[i];
    }
  }
  return nullptr;
}

// The slot must belong to the present array; an insert that grows the table leaves it dangling.
// The walk follows slot order, not insertion order, and leaves out the two special fields.
VexMemberSlot* VexMemberTable::Next(const VexMemberSlot* slot) const {
  for (int32_t i = static_cast<int32_t>(slot - slots) + 1; i < capacity; ++i) {
    if (IsLive(slots[i])) {
      return &slots[i];
    }
  }
  return nullptr;
}

// Drops the values but keeps keys and array, which Clear or Destroy gives back later.
void VexMemberTable::ReleaseValues() {
  ReleaseValue(prototype);
  ReleaseValue(proto);
  if (slots != nullptr) {
    for (int32_t i = 0; i < capacity; ++i) {
      ReleaseValue(slots[i].value);
    }
  }
  eventMask = 0;
}

void VexMemberTable::Mark() const {
  VexMarkObject(prototype);
  VexMarkObject(proto);
  if (slots != nullptr) {
    for (int32_t i = 0; i < capacity; ++i) {
      if (IsLive(slots[i])) {
        VexMarkObject(slots[i].value);
      }
    }
  }
}

void VexMemberTable::Clear() {
  ReleaseValues();
  if (slots != nullptr) {
    for (int32_t i = 0; i < capacity; ++i) {
      if (slots[i].key != nullptr) {
        VexString::ReleaseSharedRecord(slots[i].key);
      }
    }
    VexStringFree(slots, capacity * sizeof(VexMemberSlot));
    // With slots null and the capacity kept, a later Set can allocate again and reuse the table.
    slots = nullptr;
  }
  overflowCount = 0;
}

// Frees keys and storage but releases no values, so ReleaseValues has to come first if their
// references are to be dropped.
void VexMemberTable::Destroy(VexMemberTable* table, bool freeRecord) {
  if (table->slots != nullptr) {
    for (int32_t i = 0; i < table->capacity; ++i) {
      if (table->slots[i].key != nullptr) {
        VexString::ReleaseSharedRecord(table->slots[i].key);
      }
    }
    VexStringFree(table->slots, table->capacity * sizeof(VexMemberSlot));
    table->slots = nullptr;
  }
  if (freeRecord) {
    VexStringFree(table, sizeof(VexMemberTable));
  }
}

void VexMemberTable::UpdateEventMask(VexObject* object, const VexString& name, bool removing) {
  // Display instances are left out, so their mask is not changed here.
  if (object->IsDefined() && VexObjectKind::IsDisplayInstance(object)) {
    return;
  }
  const uint32_t bit = VexEventBitForName(name.Text());
  if (bit == 0) {
    return;
  }
  if (removing) {
    eventMask &= ~bit;
  } else {
    eventMask |= bit;
  }
}
