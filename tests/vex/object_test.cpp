/*
 * Pins down the lifetime rules of script objects. A new value normally starts with no references
 * and sits on the delayed-release list; a flush destroys it if its count is still 0 and otherwise
 * just takes it off. The tests follow that path and its exceptions: saturated counts, a full list,
 * a running collector, recycled value cells and prototypes that skip the list. Objects that
 * counting will not free are released by hand at the end, so that the fixture's leak checks pass.
 */
#include "fake_host.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/function.h"
#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"

namespace {

using ObjectModelTest = VexRuntimeTest;

TEST_F(ObjectModelTest, ConstructionSetsTheStandardHeader) {
  PlainObject* object = PlainObject::Create();
  EXPECT_EQ(object->Type(), VexValueType::Object);
  EXPECT_EQ(object->header >> 25, 27u);
  EXPECT_EQ(object->RefCount(), 0u);
  EXPECT_TRUE(object->IsDefined());
  EXPECT_TRUE(object->Has(VexHeader::kDelayReleasable));
  EXPECT_TRUE(object->Has(VexHeader::kQueued));
  // The newest entry is just below top.
  EXPECT_EQ(gVexDelayedRelease->items[gVexDelayedRelease->top - 1], object);
  EXPECT_EQ(object->members.capacity, 8);
  EXPECT_EQ(object->flags, 0u);
  Flush();
}

TEST_F(ObjectModelTest, UnreferencedValueDiesAtTheFlushReferencedOneSurvives) {
  const int32_t live = gVexObjectPool->liveCount;
  PlainObject* dropped = PlainObject::Create();
  PlainObject* kept = PlainObject::Create();
  kept->AddRef();
  (void)dropped;
  Flush();
  // Only kept remains; the flush cleared its queued flag without destroying it.
  EXPECT_EQ(gVexObjectPool->liveCount, live + 1);
  EXPECT_FALSE(kept->Has(VexHeader::kQueued));
  kept->Release();  // back to 0: queued again, destroyed by the next flush
  EXPECT_TRUE(kept->Has(VexHeader::kQueued));
  EXPECT_EQ(gVexObjectPool->liveCount, live + 1);
  Flush();
  EXPECT_EQ(gVexObjectPool->liveCount, live);
}

TEST_F(ObjectModelTest, ReleaseToZeroWhileStillQueuedIsNotPushedTwice) {
  PlainObject* object = PlainObject::Create();
  const int32_t top = gVexDelayedRelease->top;
  object->AddRef();
  object->Release();
  // The queued flag is still set from construction, so the release to 0 adds no second entry. Two
  // entries would make the flush destroy the object twice.
  EXPECT_EQ(gVexDelayedRelease->top, top);
  const int32_t live = gVexObjectPool->liveCount;
  Flush();
  EXPECT_EQ(gVexObjectPool->liveCount, live - 1);  // destroyed exactly once
}

TEST_F(ObjectModelTest, CountsSaturateAndASaturatedObjectIsNeverFreedByCounting) {
  PlainObject* object = PlainObject::Create();
  // One more than the maximum of 4095: the count stops there and the saturated flag records that
  // the true number is lost.
  for (int i = 0; i < 4096; ++i) {
    object->AddRef();
  }
  EXPECT_EQ(object->RefCount(), 4095u);
  EXPECT_TRUE(object->Has(VexHeader::kSaturated));
  // 4095 releases would take an ordinary count to 0; a saturated one is set back to its maximum.
  for (int i = 0; i < 4095; ++i) {
    object->Release();
  }
  EXPECT_EQ(object->RefCount(), 4095u);  // set back instead of dying
  Flush();
  EXPECT_EQ(gVexObjectPool->FirstLive(), object);
  // Does the collector's two steps in order: members give up their references first, then the
  // memory is returned.
  object->ops->releaseReferences(object);
  object->ops->free(object);  // only the collector frees it
}

TEST_F(ObjectModelTest, ReleaseAtZeroSaturatesInsteadOfWrapping) {
  PlainObject* extra = PlainObject::Create();
  extra->AddRef();
  // Takes the object off the list, so the next release has to queue it anew.
  Flush();
  extra->Release();  // 1 -> 0: queued for the next flush
  extra->Release();  // a release too many
  EXPECT_TRUE(extra->Has(VexHeader::kSaturated));
  EXPECT_EQ(extra->RefCount(), 4095u);
  // The object is queued, but its count is no longer 0, so the flush leaves it alive.
  Flush();
  EXPECT_EQ(gVexObjectPool->FirstLive(), extra);
  extra->ops->releaseReferences(extra);
  extra->ops->free(extra);
}

TEST_F(ObjectModelTest, FullListDestroysAtOnce) {
  std::vector<IntegerValue*> filler;
  // Each new Integer takes one entry until there is no room.
  while (!gVexDelayedRelease->IsFull()) {
    filler.push_back(MakeIntegerValue(1));
  }
  IntegerValue* overflow = MakeIntegerValue(2);
  EXPECT_FALSE(overflow->Has(VexHeader::kQueued));  // not queued: the list is full
  PlainObject* object = PlainObject::Create();
  EXPECT_FALSE(object->Has(VexHeader::kQueued));
  object->AddRef();
  const int32_t live = gVexObjectPool->liveCount;
  // With the list full there is nowhere to wait, so the release to 0 destroys the object before
  // any flush.
  object->Release();
  EXPECT_EQ(gVexObjectPool->liveCount, live - 1);
  Flush();
  // The flush above never saw this value, as it was not on the list. Going to 1 and back to 0 puts
  // it there.
  overflow->AddRef();
  overflow->Release();  // with room again it is queued and recycled by the flush
  Flush();
  // The filler values and overflow are all parked; the list may hold cells from earlier use as
  // well, hence the lower bound.
  EXPECT_GE(VexFreeListLength(VexValueType::Integer), static_cast<int>(filler.size()) + 1);
}

TEST_F(ObjectModelTest, CollectableObjectsAreLeftToTheCollectorWhileItRuns) {
  PlainObject* object = PlainObject::Create();
  object->AddRef();
  // Clears the queued flag from construction, so that a flag seen after the release could only
  // come from the release.
  Flush();
  // While this is set, a collectable object whose count reaches 0 is neither queued nor destroyed.
  gVexCollecting = 1;
  object->Release();
  gVexCollecting = 0;
  EXPECT_FALSE(object->Has(VexHeader::kQueued));
  EXPECT_EQ(gVexObjectPool->FirstLive(), object);
  object->ops->releaseReferences(object);
  object->ops->free(object);
}

TEST_F(ObjectModelTest, ValueCellsAreRecycledThroughTheirFreeLists) {
  const int32_t live = gVexStringPool->liveCount;
  NumberValue* number = MakeNumberValue(2.5f);
  IntegerValue* integer = MakeIntegerValue(-7);
  BooleanValue* boolean = MakeBooleanValue(true);
  EXPECT_EQ(number->value, 2.5f);
  EXPECT_EQ(integer->value, -7);
  EXPECT_EQ(boolean->value, 1);
  Flush();
  // The three cells wait in their free lists and so still count as live in the pool.
  EXPECT_EQ(gVexStringPool->liveCount, live + 3);  // parked, not returned
  EXPECT_EQ(VexFreeListLength(VexValueType::Number), 1);
  NumberValue* again = MakeNumberValue(4.0f);
  // The same cell comes back with a new value and is queued like a fresh one.
  EXPECT_EQ(again, number);
  EXPECT_EQ(again->value, 4.0f);
  EXPECT_TRUE(again->Has(VexHeader::kQueued));
  EXPECT_EQ(VexFreeListLength(VexValueType::Number), 0);
  Flush();
  // Emptying the free lists is what returns the cells to the pool.
  NumberValue::FreeList::Destroy();
  IntegerValue::FreeList::Destroy();
  BooleanValue::FreeList::Destroy();
  EXPECT_EQ(gVexStringPool->liveCount, live);
}

TEST_F(ObjectModelTest, UndefinedSingletonKeepsItsCount) {
  EXPECT_FALSE(gVexUndefined->IsDefined());
  EXPECT_EQ(gVexUndefined->Type(), VexValueType::Undefined);
  // The shared value's count is saturated, so unbalanced calls in either direction leave it at
  // 4095.
  for (int i = 0; i < 10; ++i) {
    gVexUndefined->Release();
  }
  gVexUndefined->AddRef();
  EXPECT_EQ(gVexUndefined->RefCount(), 4095u);
  Flush();
}

TEST_F(ObjectModelTest, IsObjectTypeTable) {
  StringValue* text = MakeStringValue("x");
  NumberValue* number = MakeNumberValue(1.0f);
  PlainObject* object = PlainObject::Create();
  // Serves only for its type, so it is built without code, constants or target.
  ClipEventFunction* clip = ClipEventFunction::Create(nullptr, 0, {0, nullptr}, "", nullptr, nullptr);
  EXPECT_TRUE(VexObjectKind::IsObjectType(text));
  EXPECT_TRUE(VexObjectKind::IsObjectType(object));
  EXPECT_FALSE(VexObjectKind::IsObjectType(number));
  EXPECT_FALSE(VexObjectKind::IsObjectType(gVexUndefined));
  EXPECT_FALSE(VexObjectKind::IsObjectType(clip));
  Flush();
}

TEST_F(ObjectModelTest, PrototypeObjectsAreNeitherQueuedNorDelayReleasable) {
  PrototypeObject* prototype = PrototypeObject::Create();
  EXPECT_FALSE(prototype->Has(VexHeader::kQueued));
  EXPECT_FALSE(prototype->Has(VexHeader::kDelayReleasable));
  prototype->AddRef();
  const int32_t live = gVexObjectPool->liveCount;
  // Not being delay-releasable, it dies within this call, so callers must not touch a prototype
  // after giving up the last reference.
  prototype->Release();  // destroyed at once
  EXPECT_EQ(gVexObjectPool->liveCount, live - 1);
}

}  // namespace
