/*
 * Checks the application's allocation functions against the heap by watching the heap's hooks. The
 * fixture sets up the heap for a test and records what the alloc and free hooks report; the tests
 * compare names, flags, sizes and fill bytes with those records. Several tests also compare the
 * free byte count with the one taken at set-up, so a leaked block shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/allocators.h"
#include "tusk/mem.h"

namespace {

struct Seen {
  std::string name;
  uint32_t flags;
  int32_t length;
};
std::vector<Seen> gAllocs;
std::vector<std::vector<uint8_t>> gFreedContents;
int gFrees = 0;

// The name is copied into a string, and a null name becomes an empty one, so tests can compare it
// after the call.
void onAlloc(MemHookInfo* info) { gAllocs.push_back(Seen{info->name ? info->name : "", info->flags, info->length}); }

// Runs inside MEM_free before the block is released: what the block holds at that moment.
void onFree(MemHookInfo* info) {
  ++gFrees;
  auto* bytes = static_cast<uint8_t*>(info->data);
  gFreedContents.emplace_back(bytes, bytes + info->length);
}

class Allocators : public ::testing::Test {
 protected:
  void SetUp() override {
    gAllocs.clear();
    gFreedContents.clear();
    gFrees = 0;
    MEM_initRamHeap(MEM_RAM_HEAP_SIZE);
    // Taken before the test allocates; this is the baseline for the leak checks.
    initialFree_ = MEM_getFreeBytes(MEM_DEFAULT_HEAP);
    MEM_setHooks(onAlloc, nullptr, onFree, nullptr);
  }
  void TearDown() override {
    // The hooks come off before the heaps go, so the release cannot report into the test's
    // records.
    MEM_setHooks(nullptr, nullptr, nullptr, nullptr);
    MEM_releaseAllHeaps();
  }
  int32_t initialFree_ = 0;
};

bool allBytesAre(const void* data, size_t size, uint8_t value) {
  auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t index = 0; index < size; ++index) {
    if (bytes[index] != value) return false;
  }
  return true;
}

// The constructor writes set and leaves unset alone, so the bytes the storage held before stay
// visible there.
struct Partly {
  Partly() : set(7) {}
  int set;
  int unset[5];
};

TEST_F(Allocators, NewObjectStartsAsFillBytesWhereTheConstructorWritesNothing) {
  void* storage = AppNewObject(sizeof(Partly));
  ASSERT_NE(storage, nullptr);
  // AppNewObject returns raw storage, hence the placement new here and the explicit destructor
  // call before AppDeleteObject.
  auto* object = new (storage) Partly;
  EXPECT_EQ(object->set, 7);
  EXPECT_TRUE(allBytesAre(object->unset, sizeof object->unset, 0xCB));
  ASSERT_EQ(gAllocs.size(), 1u);
  EXPECT_EQ(gAllocs[0].name, "object");
  EXPECT_EQ(gAllocs[0].flags, 0u);
  EXPECT_EQ(MEM_getBlockSize(storage), int32_t(sizeof(Partly)));
  object->~Partly();
  AppDeleteObject(storage);
  EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), initialFree_);
}

TEST_F(Allocators, DeleteFillsTheRecordedSizeBeforeFreeing) {
  // Zero and sizes that are no multiple of 4 are included, so a fill that works in whole words or
  // on a rounded size would show.
  for (size_t size : {size_t(0), size_t(1), size_t(3), size_t(64), size_t(1001)}) {
    gFreedContents.clear();
    auto* object = static_cast<uint8_t*>(AppNewObject(size));
    ASSERT_NE(object, nullptr) << size;
    EXPECT_TRUE(allBytesAre(object, size, 0xCB)) << size;
    // Overwrites the fill from the allocation, so the 0xCB bytes seen by the free hook must have
    // been written by the delete.
    std::memset(object, 0x11, size);
    AppDeleteObject(object);
    ASSERT_EQ(gFreedContents.size(), 1u);
    EXPECT_EQ(gFreedContents[0].size(), size);
    EXPECT_TRUE(allBytesAre(gFreedContents[0].data(), size, 0xCB)) << size;
  }
  EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), initialFree_);
  EXPECT_EQ(MEM_checkHeap(MEM_DEFAULT_HEAP), 1);
}

TEST_F(Allocators, DeleteOfNullTouchesNoHeap) {
  AppDeleteObject(nullptr);
  EXPECT_EQ(gFrees, 0);
  MEM_releaseAllHeaps();
  AppDeleteObject(nullptr);  // not even a heap to look at
  EXPECT_EQ(gFrees, 0);
}

TEST_F(Allocators, ExhaustedHeapGivesNull) {
  EXPECT_EQ(AppNewObject(size_t(MEM_RAM_HEAP_SIZE)), nullptr);
  // One more than an int32_t holds: 2147483648 would turn negative if it were simply narrowed to
  // the heap's length type.
  EXPECT_EQ(AppNewObject(size_t(INT32_MAX) + 1), nullptr);
  EXPECT_EQ(NetMemAlloc(MEM_RAM_HEAP_SIZE, NetCode("dsoc"), 0), nullptr);
  EXPECT_EQ(AppAlloc(-1, "negative"), nullptr);
  // Refused requests must leave the heap as it was.
  EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), initialFree_);
  EXPECT_EQ(MEM_checkHeap(MEM_DEFAULT_HEAP), 1);
}

TEST_F(Allocators, NetworkBlocksAreNamedAllocWhateverTheirTag) {
  void* sockets = NetMemAlloc(100, NetCode("dsoc"), 0);
  void* lobby = NetMemAlloc(100, NetCode("lapi"), 3);
  ASSERT_NE(sockets, nullptr);
  ASSERT_NE(lobby, nullptr);
  EXPECT_NE(sockets, lobby);
  ASSERT_EQ(gAllocs.size(), 2u);
  for (const Seen& seen : gAllocs) {
    EXPECT_EQ(seen.name, "Alloc");
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(seen.length, 100);
  }
  // The tag on release is ignored too (NetCode("llst") frees what NetCode("lasc") allocated).
  NetMemFree(sockets, NetCode("llst"), 0);
  NetMemFree(lobby, NetCode("lapi"), 3);
  // Releasing null must not reach the free hook, so three release calls count as two frees.
  NetMemFree(nullptr, NetCode("dsoc"), 0);
  EXPECT_EQ(gFrees, 2);
  EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), initialFree_);
}

TEST_F(Allocators, LibraryPairsPassNameAndFlagsThrough) {
  void* plain = AppAlloc(40, "kipbroker");
  void* font = AppAllocAligned(40, "kipfontfile", MEM_SECOND_ALIGNMENT);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 16, 0u);
  // The flag asks for the stricter alignment: 128 bytes here against 16 for the plain block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(font) % 128, 0u);
  ASSERT_EQ(gAllocs.size(), 2u);
  EXPECT_EQ(gAllocs[0].name, "kipbroker");
  EXPECT_EQ(gAllocs[0].flags, 0u);
  EXPECT_EQ(gAllocs[1].name, "kipfontfile");
  EXPECT_EQ(gAllocs[1].flags, MEM_SECOND_ALIGNMENT);
  AppFree(plain);
  AppFree(font);
  AppFree(nullptr);
  EXPECT_EQ(gFrees, 2);
  EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), initialFree_);
}

TEST_F(Allocators, SizedFreeReleasesTheWholeBlockWhateverTheSize) {
  // The block has 40 bytes; claims of zero, too few, the right number and far too many must all
  // give the same free count.
  for (int32_t claimed : {0, 10, 40, 100000}) {
    void* block = AppAlloc(40, "sized");
    ASSERT_NE(block, nullptr);
    AppFreeSized(block, claimed);
    EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), initialFree_) << claimed;
  }
  EXPECT_EQ(MEM_checkHeap(MEM_DEFAULT_HEAP), 1);
}

}  // namespace
