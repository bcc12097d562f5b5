/*
 * Tests the hash table that stores script members: lookup without regard to case, slot reuse,
 * growth, reference counts and the event mask kept beside the slots. Names are found by probing a
 * limited window that starts from a home slot derived from the hash, so several tests search for
 * names sharing a home slot to fill that window on purpose. The fixture provides one table of 8
 * slots, and tests that need another capacity make and destroy their own. Values must be released
 * before a table is destroyed.
 */
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "vex/runtime/member_table.h"
#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"

namespace {

class MemberTableTest : public VexRuntimeTest {
 protected:
  void SetUp() override {
    VexRuntimeTest::SetUp();
    table.Init(requested);
  }
  void TearDown() override {
    // Runs before the base tear-down, whose leak checks would otherwise count the values and keys
    // still held by the table.
    table.ReleaseValues();
    VexMemberTable::Destroy(&table, false);
    VexRuntimeTest::TearDown();
  }
  IntegerValue* Value(int v) { return MakeIntegerValue(v); }
  // Returns -1 for a missing member, so tests do not store -1. The cast needs the stored value to
  // be an Integer.
  int ValueOf(const char* name) {
    VexObject* value = table.Get(VexString(name));
    return value != nullptr ? static_cast<IntegerValue*>(value)->value : -1;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // Walks in slot order, not in order of insertion, so only single-name results are compared
    // directly.
    for (VexMemberSlot* slot = table.First(); slot != nullptr; slot = table.Next(slot)) {
      names.emplace_back(slot->key->text);
    }
    return names;
  }
  // Names whose home slot in a table of the given capacity is home.
  static std::vector<std::string> NamesWithHome(int32_t capacity, int32_t home, int count) {
    std::vector<std::string> names;
    for (int i = 0; static_cast<int>(names.size()) < count; ++i) {
      const std::string name = "n" + std::to_string(i);
      // The mask works as a remainder because the capacity is a power of two: with 8 slots,
      // capacity - 1 is 7 and the low three bits pick the home slot.
      if ((VexHashText(name.c_str(), name.size()) & (capacity - 1)) == home) {
        names.push_back(name);
      }
    }
    return names;
  }

  int32_t requested = 8;
  VexMemberTable table;
};

TEST_F(MemberTableTest, CapacityIsRaisedToAPowerOfTwoAndSlotsComeLate) {
  VexMemberTable other;
  // 11 is raised to 16, while 1 is already a power of two and stays.
  other.Init(11);
  EXPECT_EQ(other.capacity, 16);
  EXPECT_EQ(other.slots, nullptr);
  // Initialising again loses nothing, as no slots were allocated yet.
  other.Init(1);
  EXPECT_EQ(other.capacity, 1);
  table.Set(VexString("a"), Value(1));
  EXPECT_NE(table.slots, nullptr);
}

TEST_F(MemberTableTest, NamesDifferingInCaseAreOneMember) {
  table.Set(VexString("score"), Value(1));
  // Replaces the value but not the key, so enumeration still shows the first spelling.
  table.Set(VexString("SCORE"), Value(2));
  EXPECT_EQ(ValueOf("Score"), 2);
  EXPECT_EQ(Names(), std::vector<std::string>{"score"});  // keeps its first form
}

TEST_F(MemberTableTest, SettingNullDeletesAndEnumerationSkipsIt) {
  table.Set(VexString("a"), Value(1));
  table.Set(VexString("b"), Value(2));
  // Setting null is a delete: the name no longer resolves and the walk passes over its slot.
  table.Set(VexString("a"), nullptr);
  EXPECT_EQ(table.Get(VexString("a")), nullptr);
  EXPECT_EQ(Names(), std::vector<std::string>{"b"});
  table.Delete(VexString("b"));
  EXPECT_EQ(table.First(), nullptr);
  table.Set(VexString(""), Value(3));  // the empty name is never stored
  EXPECT_EQ(table.First(), nullptr);
}

TEST_F(MemberTableTest, ProtoAndPrototypeLiveInTheirFields) {
  PlainObject* parent = PlainObject::Create();
  // Both names are recognised in any case and go to dedicated fields, so they take no slot and
  // enumeration does not show them.
  table.Set(VexString("__PROTO__"), parent);
  table.Set(VexString("prototype"), Value(5));
  EXPECT_EQ(table.proto, parent);
  EXPECT_EQ(table.Get(VexString("__proto__")), parent);
  EXPECT_EQ(ValueOf("Prototype"), 5);
  EXPECT_EQ(table.First(), nullptr);
  // The field holds a counted reference, just as a slot would.
  EXPECT_EQ(parent->RefCount(), 1u);
  table.Delete(VexString("__proto__"));
  EXPECT_EQ(table.proto, nullptr);
  table.Set(VexString("prototype"), nullptr);
  EXPECT_EQ(table.prototype, nullptr);
  Flush();
}

TEST_F(MemberTableTest, ValuesAndKeysAreCounted) {
  PlainObject* object = PlainObject::Create();
  VexString name("member");
  table.Set(name, object);
  EXPECT_EQ(object->RefCount(), 1u);
  // One reference belongs to the local name and one to the key in the slot; deleting the member
  // brings it back to 1.
  EXPECT_EQ(name.Data()->refCount, 2);
  // Overwriting releases the object from 1 to 0, which queues it; it is destroyed at the flush,
  // not here.
  table.Set(name, Value(1));
  Flush();  // the object lost its only reference
  EXPECT_EQ(gVexObjectPool->FirstLive(), nullptr);
  table.Delete(name);
  EXPECT_EQ(name.Data()->refCount, 1);
}

TEST_F(MemberTableTest, DeletedSlotIsReusedOnlyWhenTheWindowHasNoFreshSlot) {
  // Capacity 8: the window is the whole table.
  const std::vector<std::string> names = NamesWithHome(8, 3, 9);
  table.Set(VexString(names[0].c_str()), Value(0));
  table.Set(VexString(names[1].c_str()), Value(1));
  // The pointer can be compared later because the table does not grow in this test; a rehash would
  // move the slots.
  VexMemberSlot* second = table.FindSlot(VexString(names[1].c_str()));
  table.Delete(VexString(names[1].c_str()));
  table.Set(VexString(names[2].c_str()), Value(2));
  EXPECT_NE(table.FindSlot(VexString(names[2].c_str())), second);  // a fresh slot
  // Names 0 and 2 and the deleted slot take three of the 8 slots, and these five take the rest.
  for (int i = 3; i < 8; ++i) {
    table.Set(VexString(names[i].c_str()), Value(i));
  }
  // Every slot is used once now; the next name takes the deleted one.
  table.Set(VexString(names[8].c_str()), Value(8));
  EXPECT_EQ(table.FindSlot(VexString(names[8].c_str())), second);
  // Reusing the deleted slot is what avoids a doubling here.
  EXPECT_EQ(table.capacity, 8);
  for (int i = 2; i <= 8; ++i) {
    EXPECT_EQ(ValueOf(names[i].c_str()), i);
  }
}

// A window covers 17 slots, so an eighteenth name with the same home finds no place and forces the
// table from 32 to 64.
TEST_F(MemberTableTest, SeventeenNamesFillingAWindowMakeTheEighteenthDoubleTheTable) {
  VexMemberTable big;
  big.Init(32);
  // Home 20 of 32 becomes 20 or 52 of 64, depending on one more bit of the hash, so the doubling
  // can separate these names.
  const std::vector<std::string> names = NamesWithHome(32, 20, 18);
  for (int i = 0; i < 17; ++i) {
    big.Set(VexString(names[i].c_str()), Value(i));
  }
  EXPECT_EQ(big.capacity, 32);
  big.Set(VexString(names[17].c_str()), Value(17));
  EXPECT_EQ(big.capacity, 64);
  // Growth places the entries anew, so every earlier name is looked up again with its value.
  for (int i = 0; i < 18; ++i) {
    VexObject* value = big.Get(VexString(names[i].c_str()));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<IntegerValue*>(value)->value, i);
  }
  big.ReleaseValues();
  VexMemberTable::Destroy(&big, false);
}

// Names that share one 16-bit hash cannot be spread by doubling: the table
// places them anywhere instead of growing for ever.
TEST_F(MemberTableTest, ManyNamesWithOneHashDoNotGrowTheTableForEver) {
  std::vector<std::string> names;
  // The full 16-bit hash is matched, not just the home slot, so these names share a home at any
  // capacity.
  const uint16_t target = VexHashText("seed", 4);
  for (int i = 0; names.size() < 24; ++i) {
    const std::string name = "k" + std::to_string(i);
    if (VexHashText(name.c_str(), name.size()) == target) {
      names.push_back(name);
    }
    // Ends the search with a failure instead of looping on if too few matching names turn up. With
    // evenly spread hashes, one in 65536 fits, so 24 names take about 1.6 million tries.
    ASSERT_LT(i, 200000000);
  }
  VexMemberTable same;
  same.Init(32);
  for (size_t i = 0; i < names.size(); ++i) {
    same.Set(VexString(names[i].c_str()), Value(static_cast<int>(i)));
  }
  // One doubling from 32 is allowed; after that the names must be placed outside their window.
  EXPECT_LE(same.capacity, 64);
  for (size_t i = 0; i < names.size(); ++i) {
    VexObject* value = same.Get(VexString(names[i].c_str()));
    ASSERT_NE(value, nullptr) << names[i];
    EXPECT_EQ(static_cast<IntegerValue*>(value)->value, static_cast<int>(i));
  }
  same.Delete(VexString(names[20].c_str()));
  EXPECT_EQ(same.Get(VexString(names[20].c_str())), nullptr);
  int enumerated = 0;
  for (VexMemberSlot* slot = same.First(); slot != nullptr; slot = same.Next(slot)) {
    ++enumerated;
  }
  // 24 names were stored and one deleted, so the walk must meet 23.
  EXPECT_EQ(enumerated, 23);
  same.ReleaseValues();
  VexMemberTable::Destroy(&same, false);
}

TEST_F(MemberTableTest, CapacityOneHoldsOneSlotAsItsWindow) {
  VexMemberTable one;
  one.Init(1);
  one.Set(VexString("x"), Value(1));
  // The only slot is taken by x, so y doubles the table to 2.
  one.Set(VexString("y"), Value(2));
  EXPECT_EQ(one.capacity, 2);
  EXPECT_NE(one.Get(VexString("x")), nullptr);
  EXPECT_NE(one.Get(VexString("y")), nullptr);
  one.ReleaseValues();
  VexMemberTable::Destroy(&one, false);
}

TEST_F(MemberTableTest, EventMaskFollowsHandlerMembersExceptOnDisplayInstances) {
  PlainObject* object = PlainObject::Create();
  object->AddRef();
  object->members.Set(VexString("onPress"), Value(1));
  // The last argument tells whether the member was deleted: false sets the handler's bit, true
  // clears it. The stored member is not consulted, as the next call shows for a name that was
  // never set.
  object->members.UpdateEventMask(object, VexString("onPress"), false);
  EXPECT_EQ(object->members.eventMask, 0x400u);
  object->members.UpdateEventMask(object, VexString("onMouseWheel"), false);
  // The bits combine: 0x400 for onPress and 0x80000 for onMouseWheel give 0x80400. Clearing
  // onPress then leaves 0x80000.
  EXPECT_EQ(object->members.eventMask, 0x80400u);
  object->members.UpdateEventMask(object, VexString("onPress"), true);
  EXPECT_EQ(object->members.eventMask, 0x80000u);
  // This handler has no bit in the mask, so nothing changes.
  object->members.UpdateEventMask(object, VexString("onSetFocus"), false);
  EXPECT_EQ(object->members.eventMask, 0x80000u);
  // A sprite's header type: the mask stays as it is.
  const uint32_t header = object->header;
  // Replaces only the type bits and keeps the reference count and flags, so the object passes for
  // a sprite during one call.
  object->header = (header & ~VexHeader::kTypeMask) |
                   (static_cast<uint32_t>(VexValueType::Sprite) << VexHeader::kTypeShift);
  object->members.UpdateEventMask(object, VexString("onLoad"), false);
  EXPECT_EQ(object->members.eventMask, 0x80000u);
  // Restored before the release, which must see the object's real type.
  object->header = header;
  object->Release();
  Flush();
}

TEST_F(MemberTableTest, ClearDropsEverythingAndReleaseValuesKeepsKeys) {
  table.Set(VexString("a"), Value(1));
  table.Set(VexString("prototype"), Value(2));
  // Set by hand, so that ReleaseValues has something to reset.
  table.eventMask = 0x2;
  table.ReleaseValues();
  EXPECT_EQ(table.Get(VexString("a")), nullptr);
  EXPECT_NE(table.First(), nullptr);  // the key is still there
  EXPECT_EQ(table.prototype, nullptr);
  EXPECT_EQ(table.eventMask, 0u);
  // Clear gives up the slot array as well, and the fixture's tear-down then runs on a table
  // without slots.
  table.Clear();
  EXPECT_EQ(table.slots, nullptr);
}

}  // namespace
