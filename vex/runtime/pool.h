// The runtime's two block pools over the host's allocation callbacks. Small
// blocks come from per-size free lists and chunks carved front to back;
// larger ones go straight to the host.
#pragma once

#include <cstddef>
#include <cstdint>

struct VexPoolChunk {
  VexPoolChunk* next;  // next older chunk
  uint32_t usable;     // chunk size less 15
  uint32_t remaining;  // bytes of the usable area not yet carved
};
static_assert(sizeof(VexPoolChunk) == 12);

// Header in front of a large block. The size word lets the pool give the
// host back every block with the size it was asked for.
struct VexLargeBlock {
  VexLargeBlock* older;
  VexLargeBlock* newer;
  uint32_t hostSize;
};

enum class VexFreeLayout : uint32_t {
  LinkFirst = 0,          // string/value pool: link in the first word
  SizeFirstLinkSecond = 1 // object pool: size in the first word, link in the second
};

struct VexPool {
  void** freeHeads;  // one head per size class, index size / 4
  VexPoolChunk* chunks;
  uint32_t growthChunkSize;
  uint32_t largestSmallBlock;
  VexFreeLayout freeLayout;
  VexLargeBlock* largeBlocks;  // newest first
  int32_t liveCount;
  int32_t freeCount;

  static void Create(VexPool* pool, uint32_t firstChunk, uint32_t growthChunk,
                     uint32_t largestSmallBlock, VexFreeLayout layout);
  static void Destroy(VexPool* pool, bool freeRecord);
  static uint32_t RoundSize(uint32_t size) { return (size + 3u) & ~3u; }

  void* Alloc(uint32_t size);
  // 1 when the block went onto a free list, 0 when it went back to the host.
  int Free(void* block, uint32_t size);
  void* AllocObject(uint32_t size);
  void FreeObject(void* block, uint32_t size);

  // Walk of the collectable-object pool: newest chunk first, then the large
  // blocks from the newest. The current block may be freed before NextLive.
  void* FirstLive() const;
  void* NextLive(const void* block) const;
  void* FirstLarge() const;
  static void* NextLarge(const void* block);

 private:
  void* PopFree(uint32_t rounded);
  void PushFree(void* block, uint32_t rounded);
  void* Carve(uint32_t rounded);
  void* LiveFrom(const VexPoolChunk* chunk, const uint8_t* from) const;
  const VexPoolChunk* ChunkHolding(const void* block) const;
};

extern VexPool* gVexObjectPool;  // collectable objects
extern VexPool* gVexStringPool;  // strings, value cells, tables, stacks

void* VexHostAlloc(uint32_t size);
void VexHostFree(void* block, uint32_t size);

// Builds both pools (object pool first chunk, its growth chunk, string pool
// first chunk, its growth chunk) and tears them down again.
void VexCreatePools(uint32_t objectFirst, uint32_t objectGrowth, uint32_t stringFirst,
                    uint32_t stringGrowth);
void VexDestroyPools();

inline void* VexStringAlloc(uint32_t size) { return gVexStringPool->Alloc(size); }
inline void VexStringFree(void* block, uint32_t size) { gVexStringPool->Free(block, size); }
