// Name-to-value map of every script object: open addressing keyed by names
// compared without regard to case, probing a window of 17 slots around the
// home slot, with deletion markers and doubling growth. "__proto__" and
// "prototype" live in fields of their own.
#pragma once

#include <cstdint>

#include "vex/runtime/string.h"

struct VexObject;

struct VexMemberSlot {
  VexStringData* key;  // null: never used; the empty record: deleted
  VexObject* value;
};
static_assert(sizeof(VexMemberSlot) == 8);

struct VexMemberTable {
  int32_t capacity;
  VexMemberSlot* slots;  // null until the first member is stored
  VexObject* proto;
  VexObject* prototype;
  uint32_t eventMask;
  // Slots stored outside their window because growing could not spread
  // names that share one 16-bit hash; lookups then probe the whole table.
  int32_t overflowCount;

  void Init(int32_t requestedCapacity);
  VexObject* Get(const VexString& name) const;
  void Set(const VexString& name, VexObject* value);
  void SetIfAbsent(const VexString& name, VexObject* value);
  void Delete(const VexString& name);
  VexMemberSlot* First() const;
  VexMemberSlot* Next(const VexMemberSlot* slot) const;
  void ReleaseValues();
  void Mark() const;
  void Clear();
  static void Destroy(VexMemberTable* table, bool freeRecord);
  VexMemberSlot* FindSlot(const VexString& name) const;
  void Grow();
  // Marks or clears the movie-clip event bit of the name, except on a
  // defined display instance.
  void UpdateEventMask(VexObject* object, const VexString& name, bool removing);

  static bool IsLive(const VexMemberSlot& slot) {
    return slot.key != nullptr && slot.key != &VexEmptyStringData;
  }

 private:
  enum class Special { None, Proto, Prototype };
  static Special SpecialName(const VexString& name);
  VexObject*& Field(Special which) { return which == Special::Proto ? proto : prototype; }
  void Insert(const VexString& name, VexObject* value);
  // Stores into the window; false when the window holds no free slot.
  bool InsertInWindow(VexStringData* key, VexObject* value);
  bool InsertAnywhere(VexStringData* key, VexObject* value);
  bool WindowSharesOneHash(uint16_t hash) const;
};
static_assert(sizeof(VexMemberTable) == 24);

// The collector's marking of one object and what it holds.
void VexMarkObject(VexObject* object);
uint32_t VexEventBitForName(const char* name);
