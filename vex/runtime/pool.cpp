/*
 * Serves two block pools from host memory: a small request pops the free list for its size or,
 * when that is empty, is carved from a chunk, while a larger one gets a host block of its own,
 * kept on a linked list. Freed small blocks go back on their list, and their chunks return to the
 * host when the pool is destroyed. The object pool also uses the first word of a block as a mark,
 * so a walk can step through the chunks and tell live objects from free ones. VexCreatePools must
 * run before either global pool is used.
 */
#include "vex/runtime/pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vex/runtime/host.h"
#include "vex/runtime/object.h"

VexPool* gVexObjectPool = nullptr;
VexPool* gVexStringPool = nullptr;

namespace {

// A chunk gives 12 bytes to its header and leaves 3 more unused, so a chunk of 4096 bytes offers
// 4081.
constexpr uint32_t kChunkOverhead = 15;
constexpr uint32_t kStringPoolLargest = 256;

uint8_t* CarvedStart(const VexPoolChunk* chunk) {
  return reinterpret_cast<uint8_t*>(const_cast<VexPoolChunk*>(chunk) + 1);
}

// Both the address of the next block to carve and the limit of a walk: with 4081 usable and 4049
// remaining, 32 bytes are carved.
uint8_t* CarvedEnd(const VexPoolChunk* chunk) {
  return CarvedStart(chunk) + (chunk->usable - chunk->remaining);
}

VexPoolChunk* NewChunk(uint32_t size) {
  auto* chunk = static_cast<VexPoolChunk*>(VexHostAlloc(size));
  chunk->next = nullptr;
  chunk->usable = size - kChunkOverhead;
  chunk->remaining = chunk->usable;
  return chunk;
}

uint32_t FirstWord(const void* block) { return *static_cast<const uint32_t*>(block); }

}  // namespace

void* VexHostAlloc(uint32_t size) {
  void* block = gVexAuxCallbacks.alloc ? gVexAuxCallbacks.alloc(size) : nullptr;
  if (block == nullptr) {
    // Nothing sane can go on without memory: stop with a message instead of
    // writing through a null block.
    if (gVexAuxCallbacks.print) {
      gVexAuxCallbacks.print("VexPool: host allocation of %u bytes failed\n", size);
    }
    std::abort();
  }
  return block;
}

// Callers pass the size they asked for, since a sized callback is preferred when the host gives
// both. With neither callback set, nothing is freed.
void VexHostFree(void* block, uint32_t size) {
  if (gVexAuxCallbacks.freeSized) {
    gVexAuxCallbacks.freeSized(block, size);
  } else if (gVexAuxCallbacks.free) {
    gVexAuxCallbacks.free(block);
  }
}

void VexPool::Create(VexPool* pool, uint32_t firstChunk, uint32_t growthChunk,
                     uint32_t largestSmallBlock, VexFreeLayout layout) {
  std::memset(pool, 0, sizeof(*pool));
  pool->largestSmallBlock = RoundSize(largestSmallBlock);
  pool->growthChunkSize = growthChunk;
  pool->freeLayout = layout;
  // Heads are indexed by size / 4 from 0 up to and including the largest size: with 4-byte
  // pointers, 256 gives 65 heads in 260 bytes.
  const uint32_t headsBytes = pool->largestSmallBlock + 4;
  pool->freeHeads = static_cast<void**>(VexHostAlloc(headsBytes));
  std::memset(pool->freeHeads, 0, headsBytes);
  pool->chunks = NewChunk(firstChunk);
}

void VexPool::Destroy(VexPool* pool, bool freeRecord) {
  VexHostFree(pool->freeHeads, pool->largestSmallBlock + 4);
  for (VexPoolChunk* chunk = pool->chunks; chunk != nullptr;) {
    // The link lies inside the chunk, so it is read before the chunk is freed.
    VexPoolChunk* older = chunk->next;
    VexHostFree(chunk, chunk->usable + kChunkOverhead);
    chunk = older;
  }
  for (VexLargeBlock* large = pool->largeBlocks; large != nullptr;) {
    VexLargeBlock* older = large->older;
    VexHostFree(large, large->hostSize);
    large = older;
  }
  if (freeRecord) {
    VexHostFree(pool, sizeof(VexPool));
  } else {
    std::memset(pool, 0, sizeof(*pool));
  }
}

void* VexPool::PopFree(uint32_t rounded) {
  void*& head = freeHeads[rounded / 4];
  void* block = head;
  if (block == nullptr) {
    return nullptr;
  }
  // The place of the link must agree with PushFree for both layouts.
  const uint32_t linkWord = freeLayout == VexFreeLayout::LinkFirst ? 0 : 1;
  head = static_cast<void**>(block)[linkWord];
  --freeCount;
  return block;
}

void VexPool::PushFree(void* block, uint32_t rounded) {
  void** words = static_cast<void**>(block);
  void*& head = freeHeads[rounded / 4];
  if (freeLayout == VexFreeLayout::LinkFirst) {
    words[0] = head;
  } else {
    // This layout needs blocks of at least two words. The size in word 0 is a multiple of 4, so
    // its bit 0 is clear and LiveFrom takes the block for free.
    words[1] = head;
    *static_cast<uint32_t*>(block) = rounded;
  }
  head = block;
  ++freeCount;
}

// Searches from the newest chunk for one with enough room, so the tail of an older chunk can still
// serve a smaller request later.
void* VexPool::Carve(uint32_t rounded) {
  for (VexPoolChunk* chunk = chunks; chunk != nullptr; chunk = chunk->next) {
    if (chunk->remaining >= rounded) {
      void* block = CarvedEnd(chunk);
      chunk->remaining -= rounded;
      return block;
    }
  }
  uint32_t size = growthChunkSize;
  // A request that does not fit the usual growth gets a chunk cut to its size: 300 bytes with a
  // growth of 256 makes a chunk of 315.
  if (size < rounded + kChunkOverhead) {
    size = rounded + kChunkOverhead;
  }
  VexPoolChunk* chunk = NewChunk(size);
  chunk->next = chunks;
  chunks = chunk;
  void* block = CarvedStart(chunk);
  chunk->remaining -= rounded;
  return block;
}

void* VexPool::Alloc(uint32_t size) {
  const uint32_t rounded = RoundSize(size);
  ++liveCount;
  // With a limit of 256, a request for 254 rounds to 256 and stays small, while 257 rounds to 260
  // and goes to the host.
  if (rounded > largestSmallBlock) {
    const uint32_t hostSize = size + sizeof(VexLargeBlock);
    auto* large = static_cast<VexLargeBlock*>(VexHostAlloc(hostSize));
    large->hostSize = hostSize;
    large->newer = nullptr;
    large->older = largeBlocks;
    if (largeBlocks != nullptr) {
      largeBlocks->newer = large;
    }
    largeBlocks = large;
    return large + 1;
  }
  if (void* block = PopFree(rounded)) {
    return block;
  }
  return Carve(rounded);
}

// The size must round to the same value as at allocation, because it alone picks the small or
// large path and the free list.
int VexPool::Free(void* block, uint32_t size) {
  const uint32_t rounded = RoundSize(size);
  --liveCount;
  if (rounded <= largestSmallBlock) {
    PushFree(block, rounded);
    return 1;
  }
  VexLargeBlock* large = static_cast<VexLargeBlock*>(block) - 1;
  if (large->newer != nullptr) {
    large->newer->older = large->older;
  } else {
    largeBlocks = large->older;
  }
  if (large->older != nullptr) {
    large->older->newer = large->newer;
  }
  VexHostFree(large, large->hostSize);
  return 0;
}

// Bit 0 of the first word marks the block as live for LiveFrom and has to stay set until the
// object is freed. The rest of the block is not cleared.
void* VexPool::AllocObject(uint32_t size) {
  void* block = Alloc(size);
  *static_cast<uint32_t*>(block) |= 1u;
  return block;
}

void VexPool::FreeObject(void* block, uint32_t size) {
  // A small block's first word now holds its size, whose bit 0 is clear.
  Free(block, size);
}

// The start address applies to the first chunk alone; older chunks are walked from their
// beginning. Free blocks are skipped by the size in their first word, so this works only with the
// SizeFirstLinkSecond layout.
void* VexPool::LiveFrom(const VexPoolChunk* chunk, const uint8_t* from) const {
  for (; chunk != nullptr; chunk = chunk->next) {
    const uint8_t* end = CarvedEnd(chunk);
    const uint8_t* p = from != nullptr ? from : CarvedStart(chunk);
    from = nullptr;
    while (p < end) {
      const uint32_t word = FirstWord(p);
      if (word & 1u) {
        return const_cast<uint8_t*>(p);
      }
      p += word;
    }
  }
  return FirstLarge();
}

void* VexPool::FirstLive() const {
  return LiveFrom(chunks, nullptr);
}

const VexPoolChunk* VexPool::ChunkHolding(const void* block) const {
  const auto* p = static_cast<const uint8_t*>(block);
  for (const VexPoolChunk* chunk = chunks; chunk != nullptr; chunk = chunk->next) {
    if (p >= CarvedStart(chunk) && p < CarvedEnd(chunk)) {
      return chunk;
    }
  }
  return nullptr;
}

void* VexPool::NextLive(const void* block) const {
  const VexPoolChunk* chunk = ChunkHolding(block);
  if (chunk == nullptr) {
    return NextLarge(block);
  }
  const uint32_t word = FirstWord(block);
  // A freed small block holds its size in word 0, so the walk can go on from it; a live one is
  // asked for its object size.
  const uint32_t step = (word & 1u) ? VexObjectSize(static_cast<const VexObject*>(block)) : word;
  return LiveFrom(chunk, static_cast<const uint8_t*>(block) + step);
}

void* VexPool::FirstLarge() const {
  return largeBlocks != nullptr ? static_cast<void*>(largeBlocks + 1) : nullptr;
}

void* VexPool::NextLarge(const void* block) {
  const VexLargeBlock* large = static_cast<const VexLargeBlock*>(block) - 1;
  return large->older != nullptr ? static_cast<void*>(large->older + 1) : nullptr;
}

void VexCreatePools(uint32_t objectFirst, uint32_t objectGrowth, uint32_t stringFirst,
                    uint32_t stringGrowth) {
  // Runs first because its result sets the largest small block of the object pool.
  const uint32_t largestObject = VexSetupSizeClasses();
  gVexStringPool = static_cast<VexPool*>(VexHostAlloc(sizeof(VexPool)));
  VexPool::Create(gVexStringPool, stringFirst, stringGrowth, kStringPoolLargest,
                  VexFreeLayout::LinkFirst);
  gVexObjectPool = static_cast<VexPool*>(VexHostAlloc(sizeof(VexPool)));
  VexPool::Create(gVexObjectPool, objectFirst, objectGrowth, largestObject,
                  VexFreeLayout::SizeFirstLinkSecond);
}

void VexDestroyPools() {
  VexPool::Destroy(gVexStringPool, true);
  gVexStringPool = nullptr;
  VexPool::Destroy(gVexObjectPool, true);
  gVexObjectPool = nullptr;
}
