/*
 * Checks the engine's fixed name list and the intern table that shares one string value per exact
 * text. Interned values carry two counts: the table holds a single ordinary reference, while a
 * separate count tracks how often the text was interned. Each Intern therefore needs one matching
 * Release, except for values marked permanent.
 */
#include <string>

#include "fake_host.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/names.h"
#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"

namespace {

using NamesTest = VexRuntimeTest;

TEST_F(NamesTest, TableHoldsTheNamesByIndex) {
  struct Case {
    int index;
    const char* name;
  } cases[] = {{0, "__proto__"}, {87, "length"}, {120, "prototype"}, {160, "super"},
               {164, "this"},    {168, "true"},  {52, "false"},     {177, "yMin"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(VexNames::Get(c.index).Text(), c.name);
  }
  // Sorted without regard to case, as the indexes of the table promise.
  for (int i = 1; i < VexNames::kCount; ++i) {
    // Strictly less, so two names differing only in case would fail too.
    EXPECT_LT(strcasecmp(VexNames::Get(i - 1).Text(), VexNames::Get(i).Text()), 0) << i;
  }
}

TEST_F(NamesTest, InterningSharesOneValuePerExactText) {
  StringValue* first = VexInternTable::Intern("abc");
  StringValue* second = VexInternTable::Intern("abc");
  EXPECT_EQ(first, second);
  // Two Intern calls raise the table count to 2, and the ordinary count stays at 1.
  EXPECT_EQ(first->TableRefs(), 2u);
  EXPECT_EQ(first->RefCount(), 1u);  // the table's one reference
  EXPECT_NE(first->text.Data()->hash, 0);
  StringValue* upper = VexInternTable::Intern("Abc");
  EXPECT_NE(upper, first);  // exact comparison, same bucket
  Flush();
  VexInternTable::Release(first);
  EXPECT_EQ(first->TableRefs(), 1u);
  // The second release brings the table count to 0, which unlinks the value and drops the table's
  // reference.
  VexInternTable::Release(first);
  Flush();
  // Unlinked and recycled: interning again makes a new value.
  StringValue* again = VexInternTable::Intern("abc");
  EXPECT_EQ(again->TableRefs(), 1u);
  // The recycled cell was taken back out of the free list for the new value.
  EXPECT_EQ(StringValue::FreeList::Length(), 0);
  VexInternTable::Release(again);
  VexInternTable::Release(upper);
  Flush();
}

TEST_F(NamesTest, PermanentValuesAreNeverUnlinked) {
  StringValue* value = VexInternTable::Intern("forever");
  value->SetTableRefs(VexHeader::kPermanentTableRefs);
  VexInternTable::Release(value);
  // Neither release lowers the permanent count, and the value stays findable.
  VexInternTable::Release(value);
  EXPECT_EQ(value->TableRefs(), VexHeader::kPermanentTableRefs);
  EXPECT_EQ(VexInternTable::Intern("forever"), value);
  Flush();
}

TEST_F(NamesTest, DestroyEmptiesTheTableAndTheNames) {
  VexInternTable::Intern("one");
  VexInternTable::Intern("two");
  Flush();
  VexInternTable::Destroy();
  EXPECT_EQ(VexInternTable::BucketCount(), 0);
  for (int i = 0; i < VexNames::kCount; ++i) {
    EXPECT_TRUE(VexNames::Get(i).IsEmptyRecord());
  }
  // Both interned values are parked for reuse once the table lets go of them.
  EXPECT_EQ(StringValue::FreeList::Length(), 2);
  VexNames::Build(16);  // the fixture's tear-down destroys them again
}

}  // namespace
