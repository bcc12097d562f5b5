// A heap over a test-owned range, destroyed after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "tusk/mem.h"

inline uintptr_t addressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Valid only for a pointer the allocator returned, since the 16-byte header sits directly below
// the data.
inline MemBlockHeader* headerOf(void* data) {
  return reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(data) - 16);
}

// Counts header, data and slack up to the next header. The top sentinel has no next, so it has no
// span.
inline int32_t spanOf(const MemBlockHeader* block) {
  return int32_t(addressOf(block->next) - addressOf(block));
}

// The alignment must be a power of two: 152 at 64 gives 215 with the low six bits cleared, 192.
inline uintptr_t alignUp(uintptr_t value, uintptr_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

inline int countFreeBlocks(const MemHeap* heap) {
  int count = 0;
  for (const MemFreeBlock* block = heap->freeHead.nextFree; block != &heap->freeHead; block = block->nextFree) {
    ++count;
  }
  return count;
}

class HeapTest : public ::testing::Test {
 protected:
  static constexpr int kId = 5;
  static constexpr uint32_t kFlags = kId;

  // Hooks go first so that the teardown is not recorded, and the heap is destroyed before the
  // range that holds its record is freed.
  void TearDown() override {
    MEM_setHooks(nullptr, nullptr, nullptr, nullptr);
    MEM_destroyHeap(kId);
    std::free(range_);
  }

  // A heap of the given size at a 128-byte aligned base; returns its first free span.
  int32_t makeHeap(int32_t size, uint32_t defaultAlignment = 16, uint32_t secondAlignment = 128,
                   int32_t reserve = 0, int endMarker = 0, int withLock = 1) {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding.
    range_ = static_cast<uint8_t*>(std::aligned_alloc(128, size_t(alignUp(size, 128))));
    firstSpan_ = MEM_createHeap(kId, "test", range_, size, defaultAlignment, secondAlignment, reserve, endMarker, 0,
                                withLock);
    heap_ = reinterpret_cast<MemHeap*>(range_ + 16);
    return firstSpan_;
  }

  uint8_t* range_ = nullptr;
  MemHeap* heap_ = nullptr;
  int32_t firstSpan_ = 0;
};
