/*
 * Manages up to 64 heaps, each laid out inside one memory range: a low sentinel holding the heap
 * record, the blocks, and a high sentinel. All blocks of a heap are linked in address order, and
 * the free ones also form a ring through the record's head node. An allocation takes a block off
 * the ring, cuts the used part out and returns any large remainder; a release merges the block
 * with free neighbours and puts the result back. gHeaps maps ids to records, so MEM_createHeap
 * must run before an id can be used. Both the block list and the ring change only under the heap's
 * lock once the heap is registered.
 */
#include "tusk/mem.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/memmap.h"
#include "tusk/mem_internal.h"

namespace {

// Space in front of the first block: the low sentinel, its 80-byte record and 48 bytes more.
constexpr uintptr_t kFirstBlockLead = 144;
// Space behind the high sentinel's header.
constexpr uintptr_t kHighSentinelRoom = 48;
// A remainder is split off only when it exceeds the default alignment by more than this. With
// alignment 16 that means at least 64 bytes, so even after rounding up the rest's start, 48 or
// more remain for the 24 bytes of a MemFreeBlock.
constexpr int32_t kSplitMargin = 47;
constexpr uint16_t kHighSentinelFlags = 0x8100;
// Headers are read as 32-bit words, so no header may sit off a word boundary.
constexpr uint32_t kHeaderAlignment = 4;

// Indexed by heap id; null marks an id without a heap.
MemHeap* gHeaps[MEM_HEAP_COUNT];
MemHook gBeforeAlloc;
MemHook gAfterAlloc;
MemHook gBeforeFree;
MemHook gAfterFree;

// The masks work for powers of two only, which MEM_createHeap and MEM_allocFromHeap enforce.
// alignUp(150, 16) is 160.
uintptr_t alignUp(uintptr_t value, uintptr_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uintptr_t alignDown(uintptr_t value, uintptr_t alignment) { return value & ~(alignment - 1); }
bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

MemBlockHeader* headerAt(uintptr_t address) { return reinterpret_cast<MemBlockHeader*>(address); }
MemFreeBlock* asFree(MemBlockHeader* block) { return reinterpret_cast<MemFreeBlock*>(block); }
MemBlockHeader* headerOf(const void* data) { return headerAt(memAddress(data) - MEM_HEADER_SIZE); }

// Sentinels carry a different tag, so merging stops at both ends of the heap without a separate
// test.
bool isFree(const MemBlockHeader* block) {
  return block->tag == MEM_TAG_FREE && (block->flags & MEM_ON_FREE_LIST) != 0;
}

// Where the heap's first block starts: nothing below it is ever handed out.
uintptr_t firstBlockAddress(uintptr_t base, int32_t reserve, uint32_t secondAlignment) {
  // It is the data, not the header, that lands on the alignment. Base 4096, reserve 0 and
  // alignment 128 give 4240, rounded up to 4352, so the header sits at 4336.
  return alignUp(base + kFirstBlockLead + uintptr_t(reserve), secondAlignment) - MEM_HEADER_SIZE;
}

uint32_t askedAlignment(const MemHeap* heap, int32_t alignment, uint32_t flags) {
  if (alignment) return uint32_t(alignment);
  return (flags & MEM_SECOND_ALIGNMENT) ? heap->secondAlignment : heap->defaultAlignment;
}

// Must stay in step with the need worked out in MEM_allocFromHeap: endOfPrevious relies on it to
// find where a used block's bytes stop.
int32_t neededBytes(const MemHeap* heap, int32_t length) {
  return std::max(MEM_MIN_DATA, length + heap->reserve);
}

// --- The free ring, in ascending address order through the head node. -------------------

void takeOffRing(MemFreeBlock* block) {
  // The head node is part of the ring, so both neighbours exist even for the only free block.
  block->previousFree->nextFree = block->nextFree;
  block->nextFree->previousFree = block->previousFree;
  // From here until it is retagged the block fails isFree, so it counts as neither free nor used.
  block->header.tag = MEM_TAG_UNLINKED;
  block->header.flags &= ~MEM_ON_FREE_LIST;
}

// The search for the place runs from the nearer end of the ring.
void enterRing(MemHeap* heap, MemBlockHeader* header) {
  MemFreeBlock* block = asFree(header);
  // For a free block size means the whole span, header included. Callers link next and previous
  // before calling; the size they leave is overwritten here.
  header->size = memSpanOf(header);
  header->tag = MEM_TAG_FREE;
  header->flags |= MEM_ON_FREE_LIST;
  MemFreeBlock* head = &heap->freeHead;
  MemFreeBlock* lowest = head->nextFree;
  MemFreeBlock* highest = head->previousFree;
  MemFreeBlock* below = head;
  if (lowest != head) {
    // Halving the difference instead of the sum avoids overflow for high addresses.
    const uintptr_t midpoint = memAddress(lowest) + (memAddress(highest) - memAddress(lowest)) / 2;
    if (memAddress(block) > midpoint) {
      below = highest;
      while (below != head && memAddress(below) > memAddress(block)) below = below->previousFree;
    } else {
      MemFreeBlock* above = lowest;
      while (above != head && memAddress(above) < memAddress(block)) above = above->nextFree;
      below = above->previousFree;
    }
  }
  // below is the head when the ring is empty or the block is the lowest, and the same four writes
  // serve both cases. below->nextFree has to be overwritten last, since the two lines before still
  // read it.
  block->previousFree = below;
  block->nextFree = below->nextFree;
  below->nextFree->previousFree = block;
  below->nextFree = block;
}

// First fit takes the first block of span >= total; largest fit the largest whose span - 16
// reaches total (16 bytes more), the first met of equals.
MemFreeBlock* findFreeBlock(MemHeap* heap, int32_t total, uint32_t flags) {
  MemFreeBlock* head = &heap->freeHead;
  const bool downwards = (flags & MEM_TOP_DOWN) != 0;
  // Starting from the head, this yields the highest free block first when going down and the
  // lowest first when going up.
  auto step = [downwards](MemFreeBlock* block) { return downwards ? block->previousFree : block->nextFree; };
  if ((flags & MEM_LARGEST_FIT) == 0) {
    for (MemFreeBlock* block = step(head); block != head; block = step(block)) {
      if (block->header.size >= total) return block;
    }
    return nullptr;
  }
  // One less than total, so that the strict comparison accepts an exact match. For a total of 100
  // a span of 116 qualifies and 115 does not; after a hit only a strictly larger block replaces
  // it.
  int32_t threshold = total - 1;
  MemFreeBlock* best = nullptr;
  for (MemFreeBlock* block = step(head); block != head; block = step(block)) {
    if (block->header.size - MEM_HEADER_SIZE > threshold) {
      threshold = block->header.size - MEM_HEADER_SIZE;
      best = block;
    }
  }
  return best;
}

// --- Allocation. --------------------------------------------------------------------------

struct Placement {
  uint32_t alignment;  // at least the header's own alignment
  // Distance into the data of the byte that has to be aligned.
  int32_t offset;
  // Data bytes with the heap's reserve, raised to the minimum.
  int32_t need;
  // need plus the header and the worst-case alignment loss, so a span this large fits wherever it
  // starts.
  int32_t total;
};

// Cuts the used block out of the chosen free block; returns its header.
MemBlockHeader* placeBlock(MemHeap* heap, MemFreeBlock* chosen, const Placement& place, uint32_t flags) {
  MemBlockHeader* free = &chosen->header;
  // Read everything from the old header first: the new header may overlap it when the data starts
  // only a few bytes higher. The block must already be off the ring, because its ring links can be
  // overwritten too.
  const uintptr_t start = memAddress(free);
  const int32_t span = free->size;
  MemBlockHeader* oldNext = free->next;
  MemBlockHeader* oldPrevious = free->previous;
  const bool topDown = (flags & MEM_TOP_DOWN) != 0;
  // Aligns data + offset, then steps back by offset. Upwards from start 1000 with offset 4 and
  // alignment 16, 1020 rounds to 1024 and the data starts at 1020. Downwards with span 200, need
  // 40 and offset 0, 1160 rounds down to 1152. The slack counted in total keeps the header from
  // falling below start.
  const uintptr_t data =
      topDown ? alignDown(start + span - place.need + place.offset, place.alignment) - place.offset
              : alignUp(start + MEM_HEADER_SIZE + place.offset, place.alignment) - place.offset;
  MemBlockHeader* used = headerAt(data - MEM_HEADER_SIZE);
  const bool split = span - place.total > int32_t(heap->defaultAlignment) + kSplitMargin;

  if (split && topDown) {
    // The lower part stays free, directly below the new block.
    free->tag = MEM_TAG_FREE;
    free->flags = 0;
    // The lower part keeps its header and its previous link, so only the links above it change.
    free->next = used;
    used->previous = free;
    used->next = oldNext;
    oldNext->previous = used;
    enterRing(heap, free);
  } else if (split) {
    // Starts at the default alignment behind the needed bytes, the same address endOfPrevious
    // works out later: data at 1020 with need 40 puts the rest at 1072 for alignment 16.
    MemBlockHeader* rest = headerAt(alignUp(data + place.need, heap->defaultAlignment));
    rest->flags = 0;
    rest->previous = used;
    rest->next = oldNext;
    oldNext->previous = rest;
    oldPrevious->next = used;
    used->previous = oldPrevious;
    used->next = rest;
    enterRing(heap, rest);
  } else {
    // The slack below the new header joins the previous block's span.
    used->next = oldNext;
    used->previous = oldPrevious;
    oldPrevious->next = used;
    oldNext->previous = used;
  }
  return used;
}

// --- Release. -----------------------------------------------------------------------------

// The upper block becomes part of the lower one; its header is no longer a block.
void absorb(MemBlockHeader* lower, MemBlockHeader* upper) {
  lower->next = upper->next;
  upper->next->previous = lower;
  // Clearing the tag makes MEM_free refuse a stale pointer to the vanished block.
  upper->tag = 0;
}

MemBlockHeader* moveHeaderDown(MemBlockHeader* block, uintptr_t to) {
  // The move can be shorter than a header, so old and new may overlap. The copy preserves the
  // contents, and the old tag has to be cleared before the new header is written or it would
  // damage that header.
  MemBlockHeader copy = *block;
  block->tag = 0;
  MemBlockHeader* moved = headerAt(to);
  std::memcpy(static_cast<void*>(moved), &copy, sizeof copy);
  moved->previous->next = moved;
  moved->next->previous = moved;
  return moved;
}

// The lowest address at which a free block behind this one may start.
uintptr_t endOfPrevious(const MemHeap* heap, const MemBlockHeader* previous) {
  // The low sentinel's data is followed by fixed room and the reserve, so the heap's first-block
  // formula applies instead of a block size.
  if (previous == heap->firstBlock) {
    return firstBlockAddress(memAddress(previous), heap->reserve, heap->secondAlignment);
  }
  // Here previous is a used block, whose size is the requested length without the reserve.
  const uintptr_t end = memAddress(previous) + MEM_HEADER_SIZE + uintptr_t(neededBytes(heap, previous->size));
  return alignUp(end, heap->defaultAlignment);
}

// Frees a used block under the heap's lock; returns the header of the free block it ends in.
MemBlockHeader* releaseBlock(MemHeap* heap, MemBlockHeader* block) {
  void* data = memDataOf(block);
  // Captured before merging, which may discard this header; the hook after the release gets the
  // same record.
  MemHookInfo info{nullptr, block, memSpanOf(block), 0, 0, block->flags, data, block->size};
  if (gBeforeFree) gBeforeFree(&info);

  MemBlockHeader* merged = block;
  // Neighbouring free blocks are joined at each release, so looking one block to either side is
  // enough.
  if (isFree(merged->previous)) {
    MemBlockHeader* previous = merged->previous;
    takeOffRing(asFree(previous));
    absorb(previous, merged);
    merged = previous;
  }
  if (isFree(merged->next)) {
    MemBlockHeader* next = merged->next;
    takeOffRing(asFree(next));
    absorb(merged, next);
  }
  // Alignment slack left behind the previous block returns to the free space.
  MemBlockHeader* previous = merged->previous;
  if (memIsUsed(previous) || previous == heap->firstBlock) {
    // If the previous block's header is at 1008 and it needs 40 bytes, its end is 1064, rounded to
    // 1072 for alignment 16. A freed header at 1100 then moves down to 1072 and regains 28 bytes.
    const uintptr_t end = endOfPrevious(heap, previous);
    if (memAddress(merged) > end) merged = moveHeaderDown(merged, end);
  }
  enterRing(heap, merged);

  if (gAfterFree) {
    // Without a hook before the release, the hook after it learns only the data address.
    if (!gBeforeFree) info = MemHookInfo{nullptr, nullptr, 0, 0, 0, 0, data, 0};
    gAfterFree(&info);
  }
  return merged;
}

}  // namespace

// --- Shared with the check and the dump. ---------------------------------------------------

MemHeap* memHeapAt(int id) { return (id >= 0 && id < MEM_HEAP_COUNT) ? gHeaps[id] : nullptr; }

// Tests only that the address could be a node, by range and word alignment; it does not look at
// the tag.
bool memIsHeapNode(const MemHeap* heap, const void* node) {
  if (node == &heap->freeHead) return true;
  const uintptr_t at = memAddress(node);
  return at >= memAddress(heap->firstBlock) && at <= memAddress(heap->lastBlock) && at % kHeaderAlignment == 0;
}

// Returns null at the high sentinel and also for a damaged link. Demanding rising addresses
// ensures that a walk ends even if the links form a loop. The ring head is excluded because it
// lies inside the low sentinel's data and is no block.
MemBlockHeader* memNextInOrder(const MemHeap* heap, const MemBlockHeader* block) {
  MemBlockHeader* next = block->next;
  if (!next || memAddress(next) <= memAddress(block) || !memIsHeapNode(heap, next) || next == &heap->freeHead.header) {
    return nullptr;
  }
  return next;
}

// --- Allocation and release. ---------------------------------------------------------------

void* MEM_allocFromHeap(const char* name, int32_t length, int32_t alignment, int32_t offset, uint32_t flags) {
  if (length < 0 || offset < 0 || length < offset || alignment < 0) return nullptr;
  if (alignment != 0 && !isPowerOfTwo(uint32_t(alignment))) return nullptr;
  MemHeap* heap = memHeapAt(int(flags & MEM_HEAP_ID_MASK));
  if (!heap) return nullptr;
  const uint32_t asked = askedAlignment(heap, alignment, flags);
  // An offset that would put the data, and with it the header, off a word boundary is refused.
  if (uint32_t(offset) % std::min(asked, kHeaderAlignment) != 0) return nullptr;

  MemHookInfo info{name, nullptr, 0, alignment, offset, flags, nullptr, length};
  // Runs before the lock is taken and before it is known whether space exists; requests refused
  // above reach no hook. Changes a hook makes to info do not affect the allocation, which uses the
  // parameters.
  if (gBeforeAlloc) gBeforeAlloc(&info);

  Placement place{};
  place.alignment = std::max(asked, kHeaderAlignment);
  // When 1 or 2 was asked for, word-aligned data already satisfies it: with alignment 2 and offset
  // 2, data on a multiple of 4 leaves data + 2 even. Keeping the offset would push the header off
  // its word boundary.
  place.offset = asked >= kHeaderAlignment ? offset : 0;
  // 64-bit sums, so that a length near INT32_MAX fails the range test below instead of wrapping. A
  // need of 100 at alignment 16 makes a total of 100 + 15 + 16 = 131.
  const int64_t need = std::max<int64_t>(MEM_MIN_DATA, int64_t(length) + heap->reserve);
  const int64_t total = need + (place.alignment - 1) + MEM_HEADER_SIZE;
  MemBlockHeader* block = nullptr;
  int32_t span = 0;
  if (total <= INT32_MAX) {
    place.need = int32_t(need);
    place.total = int32_t(total);
    MemHeapLock lock(heap);
    if (MemFreeBlock* chosen = findFreeBlock(heap, place.total, flags)) {
      takeOffRing(chosen);
      block = placeBlock(heap, chosen, place, flags);
      block->tag = MEM_TAG_USED;
      // Keeps the low 16 bits, heap id included; MEM_free finds the heap from them.
      block->flags = static_cast<uint16_t>(flags);
      // The length as requested, not the space taken; the span comes from the block's position in
      // the list.
      block->size = length;
      span = memSpanOf(block);
    }
  }

  // Also called when no block was found, with null header and data and a span of 0.
  if (gAfterAlloc) {
    info.header = block;
    info.span = span;
    info.data = block ? memDataOf(block) : nullptr;
    info.length = length;
    gAfterAlloc(&info);
  }
  return block ? memDataOf(block) : nullptr;
}

void* MEM_allocAligned(const char* name, int32_t length, int32_t alignment, int32_t offset, uint32_t flags) {
  return MEM_allocFromHeap(name, length, alignment, offset, flags);
}

void* MEM_alloc(const char* name, int32_t length, uint32_t flags) {
  return MEM_allocFromHeap(name, length, 0, 0, flags);
}

// Flags of 0 select heap 0, its default alignment and first fit from the lowest address.
void* MEM_allocSimple(int32_t length) { return MEM_allocFromHeap(nullptr, length, 0, 0, 0); }

int MEM_free(void* data) {
  if (!data) return 1;
  MemBlockHeader* block = headerOf(data);
  // The heap id has to be read before locking, as it tells which lock to take; the tag is tested
  // under the lock.
  MemHeap* heap = memHeapAt(block->flags & MEM_HEAP_ID_MASK);
  if (!heap) return 0;
  MemHeapLock lock(heap);
  // A block freed twice, or never handed out, no longer carries the used tag.
  if (block->tag != MEM_TAG_USED) return 0;
  releaseBlock(heap, block);
  return 1;
}

int MEM_freeAllBlocks(int id) {
  MemHeap* heap = memHeapAt(id);
  if (!heap) return 0;
  MemHeapLock lock(heap);
  for (MemBlockHeader* block = heap->firstBlock; block; block = memNextInOrder(heap, block)) {
    if (!memIsUsed(block)) continue;
    // A used block with a foreign tag or heap id ends the pass with 0; blocks released before it
    // stay released.
    if (block->tag != MEM_TAG_USED || memHeapAt(block->flags & MEM_HEAP_ID_MASK) != heap) return 0;
    // Continue from the merged block, since the header just freed may have been absorbed or moved.
    block = releaseBlock(heap, block);
  }
  return 1;
}

// --- Heaps. ---------------------------------------------------------------------------------

int32_t MEM_createHeap(int id, const char* name, void* base, int32_t size, uint32_t defaultAlignment,
                       uint32_t secondAlignment, int32_t reserve, int endMarkerOption, int secondOption,
                       int withLock) {
  const uintptr_t start = memAddress(base);
  if (!base || start % kHeaderAlignment != 0 || size <= 0 || reserve < 0) return 0;
  if (!isPowerOfTwo(defaultAlignment) || !isPowerOfTwo(secondAlignment)) return 0;
  defaultAlignment = std::max(defaultAlignment, kHeaderAlignment);
  secondAlignment = std::max(secondAlignment, kHeaderAlignment);
  const uintptr_t first = firstBlockAddress(start, reserve, secondAlignment);
  // Signed 64-bit, so a range too small for the tail goes negative and fails the next test. Base
  // 4096, size 4096 and reserve 0 put the high sentinel at 8144; with second alignment 128 the
  // first block is at 4336 and its span is 3808.
  const int64_t high = alignDown(start + uintptr_t(size), kHeaderAlignment) - int64_t(kHighSentinelRoom) - reserve;
  if (high - int64_t(first) < int64_t(sizeof(MemFreeBlock))) return 0;

  const uint32_t heapFlags = (uint32_t(id) & MEM_HEAP_ID_MASK) | (endMarkerOption ? MEM_END_MARKER : 0) |
                             (secondOption ? MEM_SECOND_OPTION : 0);
  MemBlockHeader* low = headerAt(start);
  MemBlockHeader* freeBlock = headerAt(first);
  MemBlockHeader* top = headerAt(uintptr_t(high));
  auto* heap = reinterpret_cast<MemHeap*>(memDataOf(low));

  *low = MemBlockHeader{MEM_TAG_SENTINEL, uint16_t(heapFlags | MEM_IS_SENTINEL), int32_t(sizeof(MemHeap)),
                        freeBlock, nullptr};
  // Leaves locked and backingBlock at zero, which holds for a heap made without a lock or over a
  // caller's own range.
  std::memset(static_cast<void*>(heap), 0, sizeof *heap);
  std::strncpy(heap->name, name ? name : "", sizeof heap->name);
  heap->firstBlock = low;
  heap->lastBlock = top;
  heap->freeHead.header = MemBlockHeader{MEM_TAG_SENTINEL, 0, INT32_MAX, nullptr, nullptr};
  // A head pointing to itself is the empty ring. Searches stop at it before comparing sizes, so
  // its INT32_MAX is never taken for a fit.
  heap->freeHead.nextFree = heap->freeHead.previousFree = &heap->freeHead;
  heap->defaultAlignment = defaultAlignment;
  heap->secondAlignment = secondAlignment;
  heap->reserve = reserve;
  heap->flags = heapFlags;

  *freeBlock = MemBlockHeader{0, uint16_t(heapFlags), 0, top, low};
  *top = MemBlockHeader{MEM_TAG_SENTINEL, uint16_t(heapFlags | kHighSentinelFlags), 0, nullptr,
                        freeBlock};
  // Needs the ring head and the block's links to be in place; it supplies the tag and size left at
  // 0 above.
  enterRing(heap, freeBlock);
  if (withLock) {
    MUTEX_create(&heap->mutex.mutex);
    heap->locked = 1;
  }
  // Registered last, so the id does not resolve to this heap until its record is complete.
  gHeaps[heapFlags & MEM_HEAP_ID_MASK] = heap;
  return memSpanOf(freeBlock);
}

// Gives up the record only; the memory range remains the caller's to release. The mutex lives
// inside the record, so it is destroyed before the record is wiped.
int MEM_destroyHeap(int id) {
  MemHeap* heap = memHeapAt(id);
  if (!heap) return 0;
  if (heap->locked) MUTEX_destroy(&heap->mutex.mutex);
  std::memset(static_cast<void*>(heap), 0, sizeof *heap);
  gHeaps[id] = nullptr;
  return 1;
}

int MEM_heapExists(int id) { return memHeapAt(id) ? 1 : 0; }

int MEM_initRamHeap(int32_t size) {
  SYS_addExitHook(MEM_releaseAllHeaps);
  void* block = size > 0 ? PlatformUserAlloc(uint32_t(size)) : nullptr;
  if (!block) return 0;
  if (!MEM_createHeap(MEM_DEFAULT_HEAP, "RAM", block, size, 16, 128, 0, 0, 0, 1)) {
    // No heap record refers to the memory yet, so it has to be returned here.
    PlatformUserFree(block);
    return 0;
  }
  // Set after MEM_createHeap, which clears the record; MEM_releaseAllHeaps uses it to return the
  // memory.
  gHeaps[MEM_DEFAULT_HEAP]->backingBlock = block;
  return 0;
}

void MEM_releaseAllHeaps() {
  // A record registered under two ids is torn down once.
  for (int id = 0; id < MEM_HEAP_COUNT; ++id) {
    for (int other = id + 1; other < MEM_HEAP_COUNT; ++other) {
      if (gHeaps[other] && gHeaps[other] == gHeaps[id]) gHeaps[other] = nullptr;
    }
  }
  // Downwards, so heap 0 goes last: a heap whose range was allocated from it still has valid
  // memory when its record is wiped.
  for (int id = MEM_HEAP_COUNT - 1; id >= 0; --id) {
    MemHeap* heap = gHeaps[id];
    if (!heap) continue;
    // Read first, because MEM_destroyHeap zeroes the record.
    void* backing = heap->backingBlock;
    MEM_destroyHeap(id);
    PlatformUserFree(backing);
  }
}

int MEM_findFreeHeapId() {
  // Ids 0 and 1 are not offered. The id is not reserved either, so a second call before
  // MEM_createHeap gives the same one.
  for (int id = 2; id < MEM_HEAP_COUNT; ++id) {
    if (!gHeaps[id]) return id;
  }
  return MEM_NO_HEAP_ID;
}

// --- Queries. -------------------------------------------------------------------------------

int32_t MEM_getFreeBytes(int id) {
  MemHeap* heap = memHeapAt(id);
  if (!heap) return 0;
  MemHeapLock lock(heap);
  int32_t bytes = 0;
  for (MemFreeBlock* block = heap->freeHead.nextFree; block != &heap->freeHead; block = block->nextFree) {
    // Leaves out each block's header. The sum covers all free blocks, so one allocation of that
    // size may still fail.
    bytes += block->header.size - MEM_HEADER_SIZE;
  }
  return bytes;
}

int32_t MEM_getBlockSize(const void* data) { return headerOf(data)->size; }

const char* MEM_getBlockName(const void*) { return nullptr; }

const char* MEM_getBlockTag(const void* data) {
  const MemBlockHeader* block = headerOf(data);
  if ((block->flags & MEM_HAS_TEXT) == 0) return nullptr;
  const char* text;
  // The text pointer lies 4 bytes behind the requested length: for 30 bytes, at data + 34. That
  // address may be unaligned, hence the memcpy.
  std::memcpy(&text, static_cast<const uint8_t*>(data) + block->size + 4, sizeof text);
  return text;
}

int32_t MEM_getHeapReserve(uint32_t flags) {
  // Masks like an allocation does, so the same flags can be passed to learn the reserve that will
  // be added.
  MemHeap* heap = memHeapAt(int(flags & MEM_HEAP_ID_MASK));
  return heap ? heap->reserve : 0;
}

void MEM_setHooks(MemHook beforeAlloc, MemHook afterAlloc, MemHook beforeFree, MemHook afterFree) {
  // Replaces all four hooks at once; a null switches that hook off.
  gBeforeAlloc = beforeAlloc;
  gAfterAlloc = afterAlloc;
  gBeforeFree = beforeFree;
  gAfterFree = afterFree;
}
