/*
 * Drives a heap allocator that works inside a range handed to it, both through its calls and by
 * reading block headers, free ring and heap record straight from that range. A typical test builds
 * a heap with makeHeap, allocates and frees in it, then compares MEM_checkHeap, the free bytes and
 * the number of free blocks with the fresh state. HoleTest adds a heap with a single known hole,
 * and HookTest adds recorders that copy hook data into globals. The RamHeap tests go without the
 * fixture and use the default heap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mem_test_support.h"
#include "platform/memmap.h"
#include "tusk/mem.h"

namespace {

// Traced from the 128-byte aligned base: 144 + 8 = 152 rounds up to 192, so the first header is at
// 176 and its data at 192. The top sentinel is at 4096 - 48 - 8 = 4040. That leaves a span of 3864
// bytes, of which 3848 count as free because the 16-byte header is left out.
TEST_F(HeapTest, FreshHeapHasSentinelsAroundOneFreeBlock) {
  const int32_t reserve = 8;
  const int32_t size = 4096;
  const int32_t span = makeHeap(size, 16, 64, reserve);
  const uintptr_t base = addressOf(range_);
  // Taking 16 off after rounding puts the data, not the header, on the 64-byte boundary.
  const uintptr_t first = alignUp(base + 144 + reserve, 64) - 16;
  const uintptr_t high = base + size - 48 - reserve;
  EXPECT_EQ(span, int32_t(high - first));

  auto* low = reinterpret_cast<MemBlockHeader*>(range_);
  EXPECT_EQ(low->tag, MEM_TAG_SENTINEL);
  EXPECT_EQ(low->flags, MEM_IS_SENTINEL | kId);
  EXPECT_EQ(low->size, 80);
  EXPECT_EQ(low->previous, nullptr);
  EXPECT_EQ(addressOf(low->next), first);

  EXPECT_EQ(std::string(heap_->name, 4), "test");
  EXPECT_EQ(heap_->firstBlock, low);
  EXPECT_EQ(addressOf(heap_->lastBlock), high);
  EXPECT_EQ(heap_->freeHead.header.tag, MEM_TAG_SENTINEL);
  EXPECT_EQ(heap_->freeHead.header.size, INT32_MAX);
  EXPECT_EQ(heap_->reserve, reserve);
  EXPECT_EQ(heap_->locked, 1);

  auto* block = reinterpret_cast<MemFreeBlock*>(first);
  EXPECT_EQ(block->header.tag, MEM_TAG_FREE);
  EXPECT_EQ(block->header.flags, MEM_ON_FREE_LIST | kId);
  EXPECT_EQ(block->header.size, span);
  // The ring is closed: with one free block the head links to the block and the block links back
  // to the head, so a walk ends at the head and not at null.
  EXPECT_EQ(block->nextFree, &heap_->freeHead);
  EXPECT_EQ(heap_->freeHead.nextFree, block);

  const MemBlockHeader* top = heap_->lastBlock;
  EXPECT_EQ(top->tag, MEM_TAG_SENTINEL);
  EXPECT_EQ(top->flags, 0x8100 | kId);
  EXPECT_EQ(top->size, 0);
  EXPECT_EQ(top->next, nullptr);
  EXPECT_EQ(top->previous, &block->header);

  EXPECT_EQ(MEM_getFreeBytes(kId), span - 16);
  // The id is picked out of the flags, so an extra option such as MEM_TOP_DOWN must not change the
  // answer.
  EXPECT_EQ(MEM_getHeapReserve(kFlags | MEM_TOP_DOWN), reserve);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

TEST_F(HeapTest, MarkerOptionsGoIntoTheHeapFlags) {
  // The last argument turns on end markers for the heap, and the low sentinel carries the flag
  // too. The check passes with no marker written, as the heap holds no used block yet.
  makeHeap(4096, 16, 128, 0, 1);
  EXPECT_EQ(heap_->flags, MEM_END_MARKER | kId);
  EXPECT_EQ(heap_->firstBlock->flags, MEM_END_MARKER | MEM_IS_SENTINEL | kId);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

// For 200 bytes at alignment 128 the first header would be at 256 - 16 = 240, above the top
// sentinel at 200 - 48 = 152, so no heap can be laid out and the id stays unused. The second call
// passes 24, which is not a power of two.
TEST_F(HeapTest, RangeTooSmallForItsSentinelsMakesNoHeap) {
  range_ = static_cast<uint8_t*>(std::aligned_alloc(128, 256));
  EXPECT_EQ(MEM_createHeap(kId, "tiny", range_, 200, 16, 128, 0, 0, 0, 0), 0);
  EXPECT_EQ(MEM_alloc("x", 0, kFlags), nullptr);
  EXPECT_EQ(MEM_createHeap(kId, "odd", range_, 256, 16, 24, 0, 0, 0, 0), 0);
}

// A length of zero is a valid request. It yields a real block whose recorded size stays 0 while
// its span still covers the 16-byte header and 8 bytes of data.
TEST_F(HeapTest, ZeroLengthBlockHasEightDataBytes) {
  makeHeap(4096);
  void* data = MEM_alloc("x", 0, kFlags);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(MEM_getBlockSize(data), 0);
  EXPECT_GE(spanOf(headerOf(data)), 16 + 8);
  EXPECT_EQ(headerOf(data)->tag, MEM_TAG_USED);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

// One request and the alignment it must end up with. Alignment 0 means the heap's default of 16,
// or its second alignment of 128 under MEM_SECOND_ALIGNMENT; 1 and 2 are raised to 4.
struct AlignmentCase {
  int32_t length;
  int32_t alignment;
  int32_t offset;
  uint32_t options;
  uint32_t expectedAlignment;  // data + offset is a multiple of this
};

TEST_F(HeapTest, DataLandsOnTheAskedAlignment) {
  makeHeap(64 * 1024, 16, 128);
  const AlignmentCase cases[] = {
      {10, 0, 0, 0, 16},
      {10, 0, 0, MEM_SECOND_ALIGNMENT, 128},
      {10, 0, 0, MEM_SECOND_ALIGNMENT | MEM_TOP_DOWN, 128},
      {100, 64, 16, 0, 64},
      {100, 64, 16, MEM_TOP_DOWN, 64},
      {100, 4096, 0, 0, 4096},
      {100, 4096, 32, MEM_TOP_DOWN | MEM_LARGEST_FIT, 4096},
      {7, 4, 0, MEM_TOP_DOWN, 4},
      {7, 1, 0, MEM_TOP_DOWN, 4},
      {7, 2, 0, 0, 4},
  };
  std::vector<void*> blocks;
  for (const AlignmentCase& test : cases) {
    void* data = MEM_allocAligned("a", test.length, test.alignment, test.offset, kFlags | test.options);
    ASSERT_NE(data, nullptr);
    // The alignment holds for data + offset, not for data: with alignment 64 and offset 16 the
    // data itself sits 48 bytes past a multiple of 64.
    EXPECT_EQ((addressOf(data) + test.offset) % test.expectedAlignment, 0u)
        << test.alignment << " " << test.offset << " " << test.options;
    EXPECT_EQ(MEM_getBlockSize(data), test.length);
    // The block keeps the request's flags, heap id included, so the options can be read back from
    // its header.
    EXPECT_EQ(headerOf(data)->flags, uint16_t(kFlags | test.options));
    ASSERT_EQ(MEM_checkHeap(kId), 1);
    blocks.push_back(data);
  }
  // Freeing in order of allocation mixes bottom-up, top-down and over-aligned blocks. One free
  // block of the first span at the end shows that their alignment slack came back too.
  for (void* data : blocks) EXPECT_EQ(MEM_free(data), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), firstSpan_ - 16);
  EXPECT_EQ(countFreeBlocks(heap_), 1);
}

int gHookCalls = 0;
// Installed for all four hooks at once, so a call of whichever kind raises the count.
void countCall(MemHookInfo*) { ++gHookCalls; }

TEST_F(HeapTest, BadArgumentsYieldNullBeforeAnyHook) {
  makeHeap(4096);
  MEM_setHooks(countCall, countCall, countCall, countCall);
  gHookCalls = 0;
  struct BadCase {
    int32_t length, alignment, offset;
    uint32_t flags;
  };
  // Offset 2 with alignment 16 would put the data 14 bytes past a multiple of 16, off a word
  // boundary. INT_MIN has a single bit set, so a bare power-of-two bit test would let it through;
  // it has to be refused for its sign.
  const BadCase cases[] = {
      {-1, 0, 0, kFlags},     // negative length
      {16, 3, 0, kFlags},     // not a power of two
      {16, 0, -4, kFlags},    // negative offset
      {16, 16, 20, kFlags},   // offset beyond the length
      {16, 0, 0, 9},          // heap id without a heap
      {16, 16, 2, kFlags},    // data off a word boundary
      {16, INT_MIN, 0, kFlags},
  };
  for (const BadCase& test : cases) {
    EXPECT_EQ(MEM_allocFromHeap("bad", test.length, test.alignment, test.offset, test.flags), nullptr)
        << test.length << " " << test.alignment << " " << test.offset;
  }
  EXPECT_EQ(gHookCalls, 0);
  EXPECT_EQ(MEM_getFreeBytes(kId), firstSpan_ - 16);
}

// A heap whose only free block is the hole left by a freed block between two used ones.
class HoleTest : public HeapTest {
 protected:
  // Fills a fresh heap and frees one block in its middle, so a later request can succeed only in
  // that hole. The spacer keeps the hole from touching the tail. Results go into members because
  // the ASSERT macros need a function that returns void.
  void makeHole(int32_t holeLength) {
    makeHeap(8192);
    // A used block below the hole: its slack, not the low sentinel's, is what a free gives back.
    MEM_alloc("head", 40, kFlags);
    void* hole = MEM_alloc("hole", holeLength, kFlags);
    spacer_ = MEM_alloc("spacer", 32, kFlags);
    // Take the rest whole: largest fit of a length that leaves too little to split.
    const int32_t rest = MEM_getFreeBytes(kId) + 16;
    // This length makes a total of rest - 20. Largest fit wants 16 bytes more, which is rest - 4
    // and still fits, and the 20 bytes left over are too few for a free block of their own.
    tail_ = MEM_alloc("tail", rest - 31 - 20, kFlags | MEM_LARGEST_FIT);
    ASSERT_NE(tail_, nullptr);
    ASSERT_EQ(MEM_getFreeBytes(kId), 0);
    // Header and span must be read while the block is live. Both neighbours are in use, so the
    // free merges with nothing and the hole keeps this span.
    holeHeader_ = headerOf(hole);
    holeSpan_ = spanOf(holeHeader_);
    ASSERT_EQ(MEM_free(hole), 1);
    ASSERT_EQ(countFreeBlocks(heap_), 1);
    ASSERT_EQ(MEM_getFreeBytes(kId), holeSpan_ - 16);
  }
  // With the default alignment of 16: total = length + 15 + 16.
  static int32_t lengthForTotal(int32_t total) { return total - 31; }

  // The used block directly above the hole, which a top-down block must have as its next.
  void* spacer_ = nullptr;
  void* tail_ = nullptr;
  // Start and full span of the hole, header included. Both are set by makeHole and mean nothing
  // before it has run.
  MemBlockHeader* holeHeader_ = nullptr;
  int32_t holeSpan_ = 0;
};

// The exact length is holeSpan_ - 31, whose total equals the span. One byte more fails under first
// fit, so the limit is tight, while largest fit already refuses the exact length because it wants
// 16 bytes to spare.
TEST_F(HoleTest, ExactFitIsTakenByFirstFitButNotByLargestFit) {
  makeHole(256);
  const int32_t exact = lengthForTotal(holeSpan_);
  EXPECT_EQ(MEM_alloc("x", exact, kFlags | MEM_LARGEST_FIT), nullptr);
  EXPECT_EQ(MEM_alloc("x", exact + 1, kFlags), nullptr);
  void* firstFit = MEM_alloc("x", exact, kFlags);
  EXPECT_EQ(headerOf(firstFit), holeHeader_);
  EXPECT_EQ(MEM_free(firstFit), 1);
  // Largest fit needs 16 bytes more than the total.
  void* largest = MEM_alloc("x", lengthForTotal(holeSpan_ - 16), kFlags | MEM_LARGEST_FIT);
  EXPECT_EQ(headerOf(largest), holeHeader_);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

TEST_F(HoleTest, TopDownSplitsOnlyWhenTheRestExceedsAlignmentPlus47) {
  makeHole(512);
  // Rest of 64 bytes (> 16 + 47): the lower part stays free under the new block.
  void* split = MEM_alloc("x", lengthForTotal(holeSpan_ - 64), kFlags | MEM_TOP_DOWN);
  ASSERT_NE(split, nullptr);
  // The new block ends against the spacer, and the free rest begins at the hole's old header
  // address.
  EXPECT_EQ(headerOf(split)->next, headerOf(spacer_));
  EXPECT_EQ(headerOf(split)->previous, holeHeader_);
  EXPECT_EQ(holeHeader_->tag, MEM_TAG_FREE);
  EXPECT_EQ(countFreeBlocks(heap_), 1);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(MEM_free(split), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), holeSpan_ - 16);

  // Rest of 63: the whole hole is used.
  void* whole = MEM_alloc("x", lengthForTotal(holeSpan_ - 63), kFlags | MEM_TOP_DOWN);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(countFreeBlocks(heap_), 0);
  // Only the upper neighbour is compared. Top-down placement may move the header up inside the
  // hole and leave the slack to the block below.
  EXPECT_EQ(headerOf(whole)->next, headerOf(spacer_));
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(MEM_free(whole), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), holeSpan_ - 16);
  EXPECT_EQ(countFreeBlocks(heap_), 1);
}

TEST_F(HeapTest, TopDownTakesTheHighestFreeBlockAndPlacesAtItsTop) {
  makeHeap(16384);
  void* low = MEM_alloc("low", 64, kFlags);
  void* high = MEM_alloc("high", 64, kFlags | MEM_TOP_DOWN);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(headerOf(low)->previous, heap_->firstBlock);
  EXPECT_EQ(headerOf(high)->next, heap_->lastBlock);
  // The two bounds leave a gap of less than 16 bytes. The data's end and the top sentinel at base
  // + 16336 are both multiples of 16, so the gap is in fact zero.
  EXPECT_LE(addressOf(high) + 64, addressOf(heap_->lastBlock));
  EXPECT_GT(addressOf(high) + 64 + 16, addressOf(heap_->lastBlock));
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

TEST_F(HeapTest, LargestFitPrefersTheBiggerHoleOverTheFirst) {
  makeHeap(16384);
  void* small = MEM_alloc("small", 100, kFlags);
  MEM_alloc("spacer", 16, kFlags);
  void* big = MEM_alloc("big", 400, kFlags);
  MEM_alloc("spacer", 16, kFlags);
  // The total is free - 40 + 31 = free - 9, while the span is free + 16. The 25 bytes left over
  // are too few to split off, so the tail takes them and only the two holes can serve later
  // requests.
  MEM_alloc("tail", MEM_getFreeBytes(kId) - 40, kFlags);
  ASSERT_EQ(MEM_getFreeBytes(kId), 0);
  MemBlockHeader* smallHeader = headerOf(small);
  MemBlockHeader* bigHeader = headerOf(big);
  MEM_free(small);
  MEM_free(big);
  // 50 bytes need a total of 81, which fits both holes, so the search order alone decides which
  // one is used.
  void* firstFit = MEM_alloc("x", 50, kFlags);
  EXPECT_EQ(headerOf(firstFit), smallHeader);
  // Given back so that the largest-fit search meets the same two holes.
  MEM_free(firstFit);
  void* largest = MEM_alloc("x", 50, kFlags | MEM_LARGEST_FIT);
  EXPECT_EQ(headerOf(largest), bigHeader);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

TEST_F(HeapTest, ThreeBlocksFreedInAnyOrderLeaveOneFreeBlock) {
  makeHeap(8192);
  const int32_t initial = MEM_getFreeBytes(kId);
  // next_permutation visits all six orders only when it starts from the sorted one. Each round
  // ends with the heap back in its initial state, so the rounds do not affect each other.
  std::vector<int> order = {0, 1, 2};
  do {
    void* blocks[3] = {MEM_alloc("a", 40, kFlags), MEM_alloc("b", 1, kFlags), MEM_alloc("c", 300, kFlags)};
    for (int index : order) {
      ASSERT_EQ(MEM_free(blocks[index]), 1);
      ASSERT_EQ(MEM_checkHeap(kId), 1);
    }
    EXPECT_EQ(countFreeBlocks(heap_), 1);
    EXPECT_EQ(MEM_getFreeBytes(kId), initial);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HeapTest, AlignmentSlackReturnsWhenTheBlockIsFreed) {
  makeHeap(64 * 1024);
  const int32_t initial = MEM_getFreeBytes(kId);
  void* anchor = MEM_alloc("anchor", 20, kFlags);
  // Taken before the over-aligned block exists, as the baseline for the anchor's growth and
  // shrinking.
  const int32_t anchorSpan = spanOf(headerOf(anchor));
  // The slack below an over-aligned block joins the used block below it...
  void* aligned = MEM_allocAligned("aligned", 10, 2048, 0, kFlags);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(headerOf(aligned)->previous, headerOf(anchor));
  EXPECT_GT(spanOf(headerOf(anchor)), anchorSpan);
  // ...and comes back when the block is freed.
  EXPECT_EQ(MEM_free(aligned), 1);
  EXPECT_EQ(spanOf(headerOf(anchor)), anchorSpan);
  // Just the anchor's own span is missing from the free bytes, so both the aligned block and the
  // slack below it have returned.
  EXPECT_EQ(MEM_getFreeBytes(kId), initial - anchorSpan);
  EXPECT_EQ(MEM_free(anchor), 1);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), initial);

  // The same for an over-aligned first block, whose slack lies behind the low sentinel.
  void* first = MEM_allocAligned("first", 10, 4096, 0, kFlags);
  ASSERT_NE(first, nullptr);
  // With no used block below, the low sentinel is the neighbour that holds the slack until the
  // free.
  EXPECT_EQ(headerOf(first)->previous, heap_->firstBlock);
  EXPECT_EQ(MEM_free(first), 1);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(countFreeBlocks(heap_), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), initial);
}

// Mixed allocations and frees from a fixed seed; the heap is checked after every step and
// every live block keeps its own contents.
TEST_F(HeapTest, SeededStressKeepsTheHeapSound) {
  makeHeap(256 * 1024);
  const int32_t initial = MEM_getFreeBytes(kId);
  // The standard fixes the output of mt19937, so a fixed seed gives the same draws on each run and
  // a failing step can be reached again.
  std::mt19937 random(20240611);
  const int32_t alignments[] = {0, 4, 8, 16, 64, 256, 1024};
  const uint32_t options[] = {0, MEM_TOP_DOWN, MEM_LARGEST_FIT, MEM_TOP_DOWN | MEM_LARGEST_FIT,
                              MEM_SECOND_ALIGNMENT};
  // What the test expects of a live block: its requested length and the byte it was filled with.
  struct Live {
    int32_t length;
    uint8_t fill;
  };
  std::map<void*, Live> live;
  int failures = 0;
  for (int step = 0; step < 3000; ++step) {
    // An empty map forces an allocation, which also keeps the modulo by live.size() below from
    // dividing by zero.
    const bool allocate = live.empty() || random() % 100 < 55;
    if (allocate) {
      const int32_t length = (random() % 8 == 0) ? int32_t(random() % 20000) : int32_t(random() % 300);
      const int32_t alignment = alignments[random() % std::size(alignments)];
      // Offsets are multiples of 4 no larger than the alignment or the length, so the request
      // stays valid. Alignment 16 with length 10 gives 10 / 4 + 1 = 3 choices: 0, 4 and 8.
      const int32_t offset = alignment >= 4 ? int32_t(random() % (std::min(alignment, length) / 4 + 1)) * 4 : 0;
      const uint32_t flags = kFlags | options[random() % std::size(options)];
      void* data = MEM_allocAligned("stress", length, alignment, offset, flags);
      if (!data) {
        ++failures;
      } else {
        if (alignment) {
          ASSERT_EQ((addressOf(data) + offset) % uint32_t(alignment), 0u);
        }
        ASSERT_EQ(MEM_getBlockSize(data), length);
        // The low byte of the step number, so blocks made at nearby steps hold different values
        // and a write into a neighbour shows up.
        const auto fill = uint8_t(step);
        std::memset(data, fill, size_t(length));
        live[data] = Live{length, fill};
      }
    } else {
      auto victim = live.begin();
      std::advance(victim, random() % live.size());
      const auto* bytes = static_cast<const uint8_t*>(victim->first);
      // Contents are compared just before the free, so damage done at an earlier step surfaces
      // here.
      for (int32_t index = 0; index < victim->second.length; ++index) {
        ASSERT_EQ(bytes[index], victim->second.fill) << "block overwritten at step " << step;
      }
      ASSERT_EQ(MEM_free(victim->first), 1);
      live.erase(victim);
    }
    ASSERT_EQ(MEM_checkHeap(kId), 1) << "step " << step;
  }
  // Proves that the out-of-memory path was run. Without failures the 55 to 45 split would leave
  // about 300 blocks averaging some 1380 bytes, about 414,000 bytes, more than the 262,144 of the
  // range.
  EXPECT_GT(failures, 0) << "the stress never filled the heap";
  for (auto& [data, block] : live) ASSERT_EQ(MEM_free(data), 1);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(countFreeBlocks(heap_), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), initial);
}

TEST_F(HeapTest, ThreadsShareALockedHeap) {
  makeHeap(512 * 1024);
  const int32_t initial = MEM_getFreeBytes(kId);
  // The lambda captures nothing, so the heap is the only thing the threads share. A worker holds
  // at most 20 blocks, frees the newest first, and releases what remains before it ends; a null
  // result is skipped.
  auto worker = [](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<void*> mine;
    for (int step = 0; step < 2000; ++step) {
      if (mine.size() < 20 && random() % 2) {
        if (void* data = MEM_alloc("thread", int32_t(random() % 500), kFlags | (random() % 2 ? MEM_TOP_DOWN : 0))) {
          mine.push_back(data);
        }
      } else if (!mine.empty()) {
        MEM_free(mine.back());
        mine.pop_back();
      }
    }
    for (void* data : mine) MEM_free(data);
  };
  std::thread first(worker, 1u), second(worker, 2u), third(worker, 3u);
  first.join();
  second.join();
  third.join();
  // Read only after all three joins, when no thread can still be changing the heap.
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), initial);
}

// --- Hooks. -----------------------------------------------------------------------------------

std::vector<MemHookInfo> gBeforeAllocs, gAfterAllocs, gBeforeFrees, gAfterFrees;
// Hooks are plain functions without a context argument, so the recorders write to globals. They
// copy the record, which lets a test inspect it after the call has returned.
void recordBeforeAlloc(MemHookInfo* info) { gBeforeAllocs.push_back(*info); }
void recordAfterAlloc(MemHookInfo* info) { gAfterAllocs.push_back(*info); }
void recordBeforeFree(MemHookInfo* info) { gBeforeFrees.push_back(*info); }
void recordAfterFree(MemHookInfo* info) { gAfterFrees.push_back(*info); }

class HookTest : public HeapTest {
 protected:
  // The globals outlive a test, so records of the previous one are dropped first. Removing the
  // hooks is left to the inherited TearDown.
  void SetUp() override {
    gBeforeAllocs.clear();
    gAfterAllocs.clear();
    gBeforeFrees.clear();
    gAfterFrees.clear();
    MEM_setHooks(recordBeforeAlloc, recordAfterAlloc, recordBeforeFree, recordAfterFree);
  }
};

TEST_F(HookTest, AllocationHooksSeeTheRequestAndItsBlock) {
  makeHeap(8192);
  const char* name = "named";
  void* data = MEM_allocAligned(name, 33, 64, 16, kFlags | MEM_TOP_DOWN);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(gBeforeAllocs.size(), 1u);
  const MemHookInfo& before = gBeforeAllocs[0];
  // Compares pointers: the hook receives the caller's own name pointer, not a copy of the text.
  EXPECT_EQ(before.name, name);
  EXPECT_EQ(before.header, nullptr);
  EXPECT_EQ(before.span, 0);
  EXPECT_EQ(before.alignment, 64);
  EXPECT_EQ(before.offset, 16);
  EXPECT_EQ(before.flags, kFlags | MEM_TOP_DOWN);
  EXPECT_EQ(before.data, nullptr);
  EXPECT_EQ(before.length, 33);
  ASSERT_EQ(gAfterAllocs.size(), 1u);
  const MemHookInfo& after = gAfterAllocs[0];
  EXPECT_EQ(after.name, name);
  // The fields that were null or zero in the before hook are now filled in from the block that was
  // found.
  EXPECT_EQ(after.header, headerOf(data));
  EXPECT_EQ(after.span, spanOf(headerOf(data)));
  EXPECT_EQ(after.data, data);
  EXPECT_EQ(after.length, 33);
  EXPECT_TRUE(gBeforeFrees.empty());
}

// An exhausted heap answers null quietly; the after-alloc hook still sees the attempt.
TEST_F(HookTest, OutOfMemoryReachesTheAfterAllocHookWithNoBlock) {
  makeHeap(8192);
  EXPECT_EQ(MEM_alloc("huge", 8192, kFlags), nullptr);
  // INT32_MAX plus the 31 bytes of header and alignment room does not fit in an int32_t. The
  // request must still end in null and not wrap to a small size that fits.
  EXPECT_EQ(MEM_alloc("largest", INT32_MAX, kFlags | MEM_LARGEST_FIT), nullptr);
  ASSERT_EQ(gAfterAllocs.size(), 2u);
  for (const MemHookInfo& after : gAfterAllocs) {
    EXPECT_EQ(after.header, nullptr);
    EXPECT_EQ(after.span, 0);
    EXPECT_EQ(after.data, nullptr);
  }
  EXPECT_EQ(gAfterAllocs[0].name, std::string_view("huge"));
  EXPECT_EQ(gAfterAllocs[0].length, 8192);
  EXPECT_EQ(gAfterAllocs[1].length, INT32_MAX);
  EXPECT_EQ(MEM_getFreeBytes(kId), firstSpan_ - 16);
}

TEST_F(HookTest, FreeHooksSeeTheBlockAsItWas) {
  makeHeap(8192);
  void* data = MEM_alloc("x", 21, kFlags);
  MemBlockHeader* header = headerOf(data);
  // Header and span are saved while the block is live, because the free may merge it into its
  // neighbour.
  const int32_t span = spanOf(header);
  ASSERT_EQ(MEM_free(data), 1);
  ASSERT_EQ(gBeforeFrees.size(), 1u);
  const MemHookInfo& before = gBeforeFrees[0];
  EXPECT_EQ(before.name, nullptr);
  EXPECT_EQ(before.header, header);
  EXPECT_EQ(before.span, span);
  EXPECT_EQ(before.alignment, 0);
  EXPECT_EQ(before.offset, 0);
  EXPECT_EQ(before.flags, kFlags);
  EXPECT_EQ(before.data, data);
  EXPECT_EQ(before.length, 21);
  ASSERT_EQ(gAfterFrees.size(), 1u);
  // With both hooks set, the after hook gets the same record as the before hook, describing the
  // block as it was before the merge.
  EXPECT_EQ(std::memcmp(&gAfterFrees[0], &before, sizeof before), 0);

  // Without a before hook the after hook gets zeros and the data address.
  MEM_setHooks(nullptr, nullptr, nullptr, recordAfterFree);
  data = MEM_alloc("y", 5, kFlags);
  ASSERT_EQ(MEM_free(data), 1);
  ASSERT_EQ(gAfterFrees.size(), 2u);
  const MemHookInfo expected{nullptr, nullptr, 0, 0, 0, 0, data, 0};
  EXPECT_EQ(std::memcmp(&gAfterFrees[1], &expected, sizeof expected), 0);
}

// --- Free, check and the heap table. ---------------------------------------------------------

TEST_F(HeapTest, FreeAcceptsNullAndRefusesBlocksThatAreNotLive) {
  makeHeap(8192);
  EXPECT_EQ(MEM_free(nullptr), 1);
  void* data = MEM_alloc("x", 40, kFlags);
  ASSERT_EQ(MEM_free(data), 1);
  EXPECT_EQ(MEM_free(data), 0);  // freed twice
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  // A block absorbed into a neighbour is no longer live either.
  void* lower = MEM_alloc("lower", 40, kFlags);
  void* upper = MEM_alloc("upper", 40, kFlags);
  // Lower turns free first and upper then merges into it, so upper's old header no longer starts a
  // block when it is freed again.
  ASSERT_EQ(MEM_free(lower), 1);
  ASSERT_EQ(MEM_free(upper), 1);
  EXPECT_EQ(MEM_free(upper), 0);
  EXPECT_EQ(MEM_getFreeBytes(kId), firstSpan_ - 16);
}

TEST_F(HeapTest, FreeOfABlockWhoseHeapIsGoneReturnsZero) {
  makeHeap(8192);
  void* data = MEM_alloc("x", 40, kFlags);
  ASSERT_EQ(MEM_destroyHeap(kId), 1);
  EXPECT_EQ(MEM_free(data), 0);
  EXPECT_EQ(MEM_destroyHeap(kId), 0);
  const uint8_t zeros[sizeof(MemHeap)] = {};
  // The range still belongs to the fixture, so the record can be read after the heap is gone.
  // Destroying a heap clears the record to zeros but does not release the range.
  EXPECT_EQ(std::memcmp(heap_, zeros, sizeof zeros), 0);
}

// Each damage is undone before the next one, so a failed check can be traced to a single field and
// TearDown meets an intact heap.
TEST_F(HeapTest, CheckFindsAnOverwrittenHeader) {
  makeHeap(8192);
  void* data = MEM_alloc("x", 40, kFlags);
  MEM_alloc("y", 40, kFlags);
  MemBlockHeader* header = headerOf(data);
  header->tag = 0x4141;
  EXPECT_EQ(MEM_checkHeap(kId), 0);
  header->tag = MEM_TAG_USED;
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  // A broken back link of a used block.
  MemBlockHeader* previous = header->previous;
  header->previous = header;
  EXPECT_EQ(MEM_checkHeap(kId), 0);
  header->previous = previous;
  // A free block with a broken ring link.
  auto* free = reinterpret_cast<MemFreeBlock*>(heap_->freeHead.nextFree);
  // This is the only free block, so the saved link points back to the ring's head.
  MemFreeBlock* nextFree = free->nextFree;
  free->nextFree = nullptr;
  EXPECT_EQ(MEM_checkHeap(kId), 0);
  free->nextFree = nextFree;
  EXPECT_EQ(MEM_checkHeap(kId), 1);
}

TEST_F(HeapTest, CheckReadsTheEndMarkerOfBlocksThatAskForIt) {
  makeHeap(8192, 16, 128, 4);
  auto* data = static_cast<char*>(MEM_alloc("marked", 30, kFlags | MEM_END_MARKER));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(MEM_checkHeap(kId), 0);  // the caller has not written "BEND" yet
  // The marker goes directly behind the 30 requested bytes, at an address that need not be word
  // aligned, hence the memcpy.
  std::memcpy(data + 30, "BEND", 4);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  data[30 + 3] = 'X';  // an overrun past the requested length
  EXPECT_EQ(MEM_checkHeap(kId), 0);
}

TEST_F(HeapTest, FreeAllBlocksEmptiesTheHeap) {
  makeHeap(16384);
  for (int index = 0; index < 20; ++index) {
    // Every third block, 7 of the 20, is placed from the top, so used blocks lie at both ends with
    // the free space between them.
    ASSERT_NE(MEM_alloc("x", 10 * index + 1, kFlags | (index % 3 ? 0 : MEM_TOP_DOWN)), nullptr);
  }
  EXPECT_EQ(MEM_freeAllBlocks(kId), 1);
  EXPECT_EQ(MEM_checkHeap(kId), 1);
  EXPECT_EQ(countFreeBlocks(heap_), 1);
  EXPECT_EQ(MEM_getFreeBytes(kId), firstSpan_ - 16);
  // Id 6 has no heap, and that is reported as 0.
  EXPECT_EQ(MEM_freeAllBlocks(kId + 1), 0);
}

TEST_F(HeapTest, BlockTagIsTheTextPointerBehindTheLength) {
  makeHeap(8192, 16, 128, 8);
  static const char* kText = "label";
  auto* tagged = static_cast<uint8_t*>(MEM_alloc("x", 13, kFlags | MEM_HAS_TEXT));
  // The pointer lies 4 bytes behind the length, past the place where the marker test writes its
  // four characters. Offset 17 is unaligned, so it is copied bytewise.
  std::memcpy(tagged + 13 + 4, &kText, sizeof kText);
  void* plain = MEM_alloc("y", 13, kFlags);
  EXPECT_EQ(MEM_getBlockTag(tagged), kText);
  EXPECT_EQ(MEM_getBlockTag(plain), nullptr);
  EXPECT_EQ(MEM_getBlockName(tagged), nullptr);
}

TEST_F(HeapTest, FreeHeapIdsStartAtTwoAndRunOutAt64) {
  makeHeap(4096, 16, 128, 0, 0, 0);
  // Id 5 is already taken by the fixture; the search still returns the lowest unused id.
  EXPECT_EQ(MEM_findFreeHeapId(), 2);
  // One record under every id from 2 to 63; the release tears it down once.
  for (int id = 2; id < MEM_HEAP_COUNT; ++id) {
    ASSERT_GT(MEM_createHeap(id, "many", range_, 4096, 16, 128, 0, 0, 0, 0), 0);
  }
  EXPECT_EQ(MEM_findFreeHeapId(), MEM_NO_HEAP_ID);
  // Afterwards id 2 is free again and id 63 has no heap. The fixture's later destroy of id 5 then
  // merely returns 0.
  MEM_releaseAllHeaps();
  EXPECT_EQ(MEM_findFreeHeapId(), 2);
  EXPECT_EQ(MEM_alloc("x", 1, 63), nullptr);
}

// --- The default heap "RAM". -----------------------------------------------------------------

TEST(RamHeap, TakesItsRangeFromUserMemoryBelowTheGraphicsLimit) {
  EXPECT_EQ(MEM_initRamHeap(MEM_RAM_HEAP_SIZE), 0);
  void* data = MEM_allocSimple(100);
  ASSERT_NE(data, nullptr);
  EXPECT_LT(addressOf(data), 0x10000000u);
  EXPECT_EQ(addressOf(data) % 16, 0u);
  // No heap id in the flags selects the default heap, whose second alignment is 128.
  void* wide = MEM_alloc("wide", 1, MEM_SECOND_ALIGNMENT);
  EXPECT_EQ(addressOf(wide) % 128, 0u);
  const MemoryRegion user = PlatformUserMemory();
  EXPECT_GE(data, static_cast<void*>(user.base));
  EXPECT_LT(data, static_cast<void*>(user.base + user.size));
  EXPECT_EQ(MEM_free(data), 1);
  EXPECT_EQ(MEM_free(wide), 1);
  EXPECT_EQ(MEM_checkHeap(MEM_DEFAULT_HEAP), 1);
  MEM_checkAllHeaps();
  MEM_releaseAllHeaps();
  EXPECT_EQ(MEM_allocSimple(100), nullptr);
  // The backing block went back: the whole heap fits again.
  EXPECT_EQ(MEM_initRamHeap(MEM_RAM_HEAP_SIZE), 0);
  // Had the first range not been given back, this second heap of full size could not serve a
  // request.
  EXPECT_NE(MEM_allocSimple(100), nullptr);
  MEM_releaseAllHeaps();
}

TEST(RamHeap, WithoutUserMemoryThereIsNoDefaultHeap) {
  // The return value is 0 here as well as on success, so the missing heap shows only in the null
  // allocation and the zero free bytes.
  EXPECT_EQ(MEM_initRamHeap(PLATFORM_USER_MEMORY_SIZE + 1), 0);
  EXPECT_EQ(MEM_alloc("x", 0, 0), nullptr);
  EXPECT_EQ(MEM_getFreeBytes(MEM_DEFAULT_HEAP), 0);
}

}  // namespace
