#include <set>

#include "fake_host.h"
#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/script_object.h"

namespace {

// A pool of its own over the fake host, apart from the runtime's two.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }
  void TearDown() override {
    EXPECT_TRUE(host.liveBlocks.empty());
    EXPECT_EQ(host.wrongSizeFrees, 0);
    host.Uninstall();
  }
  FakeHost host;
};

TEST_F(PoolTest, FreedBlockIsHandedOutAgainNewestFirst) {
  VexPool pool;
  VexPool::Create(&pool, 1024, 1024, 256, VexFreeLayout::LinkFirst);
  void* a = pool.Alloc(24);
  void* b = pool.Alloc(24);
  EXPECT_EQ(pool.Free(a, 24), 1);
  EXPECT_EQ(pool.Free(b, 22), 1);  // rounded to the same size class
  EXPECT_EQ(pool.freeCount, 2);
  EXPECT_EQ(pool.Alloc(24), b);
  EXPECT_EQ(pool.Alloc(21), a);
  EXPECT_EQ(pool.liveCount, 2);
  VexPool::Destroy(&pool, false);
}

TEST_F(PoolTest, LargeBlocksGoToTheHostAndComeBackWithTheirSize) {
  VexPool pool;
  VexPool::Create(&pool, 1024, 1024, 256, VexFreeLayout::LinkFirst);
  const int before = host.allocations;
  void* small = pool.Alloc(256);
  EXPECT_EQ(host.allocations, before);  // carved from the first chunk
  void* large = pool.Alloc(257);
  EXPECT_EQ(host.allocations, before + 1);
  EXPECT_EQ(host.liveBlocks.count(static_cast<char*>(large) - sizeof(VexLargeBlock)), 1u);
  EXPECT_EQ(pool.FirstLarge(), large);
  EXPECT_EQ(pool.Free(large, 257), 0);
  EXPECT_EQ(pool.FirstLarge(), nullptr);
  EXPECT_EQ(pool.Free(small, 256), 1);
  void* kept = pool.Alloc(1000);  // still held when the pool goes
  (void)kept;
  VexPool::Destroy(&pool, false);
}

TEST_F(PoolTest, GrowthChunkServesWhenTheFirstIsFullOlderChunksStillUsed) {
  VexPool pool;
  VexPool::Create(&pool, 15 + 64, 15 + 128, 64, VexFreeLayout::LinkFirst);
  pool.Alloc(48);
  const int before = host.allocations;
  pool.Alloc(32);  // 16 bytes left in the first chunk: a growth chunk comes
  EXPECT_EQ(host.allocations, before + 1);
  EXPECT_EQ(pool.chunks->usable, 128u);
  pool.Alloc(64);
  pool.Alloc(32);                    // the growth chunk is full now
  void* fromFirst = pool.Alloc(16);  // the older chunk still has room
  EXPECT_EQ(host.allocations, before + 1);
  const auto* first = pool.chunks->next;
  EXPECT_GE(static_cast<char*>(fromFirst), reinterpret_cast<const char*>(first + 1));
  EXPECT_LT(static_cast<char*>(fromFirst), reinterpret_cast<const char*>(first + 1) + 64);
  VexPool::Destroy(&pool, false);
}

TEST_F(PoolTest, HostThatCannotAllocateStopsWithAMessage) {
  EXPECT_DEATH(
      {
        host.failAfter = 0;
        VexPool pool;
        VexPool::Create(&pool, 1024, 1024, 256, VexFreeLayout::LinkFirst);
      },
      "host allocation of 260 bytes failed");
}

TEST_F(PoolTest, UnsizedHostFreeStillGetsEveryBlockBack) {
  host.Install(false);
  VexPool pool;
  VexPool::Create(&pool, 512, 512, 64, VexFreeLayout::LinkFirst);
  pool.Free(pool.Alloc(300), 300);
  pool.Alloc(100);
  VexPool::Destroy(&pool, false);
}

// The walk of the collectable-object pool, with the runtime's pools.
using ObjectPoolWalkTest = VexRuntimeTest;

TEST_F(ObjectPoolWalkTest, VisitsEveryLiveObjectOnceEvenWhenTheCurrentOneIsFreed) {
  std::vector<VexObject*> made;
  for (int i = 0; i < 300; ++i) {  // several chunks of 16 KiB
    VexObject* object = (i % 3 == 0) ? static_cast<VexObject*>(ActivationObject::Create(4, nullptr))
                                     : static_cast<VexObject*>(PlainObject::Create());
    object->AddRef();
    made.push_back(object);
  }
  Flush();
  EXPECT_GT(host.allocations, 4);
  for (size_t i = 0; i < made.size(); i += 4) {  // free some to leave holes
    made[i]->Release();
    made[i] = nullptr;
  }
  Flush();
  std::set<VexObject*> expected;
  for (VexObject* object : made) {
    if (object != nullptr) {
      expected.insert(object);
    }
  }
  std::set<VexObject*> seen;
  int visits = 0;
  for (void* block = gVexObjectPool->FirstLive(); block != nullptr;) {
    auto* object = static_cast<VexObject*>(block);
    seen.insert(object);
    ++visits;
    // Free the object under the walk, as the sweep does.
    object->ops->releaseReferences(object);
    object->ops->free(object);
    block = gVexObjectPool->NextLive(block);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(visits, static_cast<int>(expected.size()));
  EXPECT_EQ(gVexObjectPool->FirstLive(), nullptr);
}

TEST_F(ObjectPoolWalkTest, AllocatedBitMarksLiveObjectBlocks) {
  PlainObject* object = PlainObject::Create();
  EXPECT_TRUE(object->Has(VexHeader::kAllocated));
  EXPECT_EQ(gVexObjectPool->FirstLive(), object);
  Flush();  // never referenced: destroyed by the flush
  EXPECT_EQ(gVexObjectPool->FirstLive(), nullptr);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(object) & 1u, 0u);
}

}  // namespace
