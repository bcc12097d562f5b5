// Shared by the heap's allocator and its check and dump.
#pragma once

#include <cstdint>

#include "tusk/mem.h"

inline constexpr int32_t MEM_HEADER_SIZE = 16;
inline constexpr int32_t MEM_MIN_DATA = 8;
inline constexpr uint16_t MEM_DUMP_CRC_START = 0xFBEA;

MemHeap* memHeapAt(int id);  // null for an id without a heap or out of range

inline uintptr_t memAddress(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

inline int32_t memSpanOf(const MemBlockHeader* block) {
  return static_cast<int32_t>(memAddress(block->next) - memAddress(block));
}

inline uint8_t* memDataOf(MemBlockHeader* block) {
  return reinterpret_cast<uint8_t*>(block) + MEM_HEADER_SIZE;
}

inline bool memIsUsed(const MemBlockHeader* block) {
  return (block->flags & (MEM_ON_FREE_LIST | MEM_IS_SENTINEL)) == 0;
}

// The next block in address order, or null at the high sentinel and wherever the link leaves
// the heap or fails to ascend (a damaged heap is walked no further).
MemBlockHeader* memNextInOrder(const MemHeap* heap, const MemBlockHeader* block);

// True when the pointer is a header inside the heap's range, or the free ring's head.
bool memIsHeapNode(const MemHeap* heap, const void* node);

bool memPassesTagTest(const MemHeap* heap, const MemBlockHeader* block);

// Holds a heap's mutex for a scope, when the heap has one.
class MemHeapLock {
 public:
  explicit MemHeapLock(MemHeap* heap) : heap_(heap) {
    if (heap_->locked) MUTEX_lock(&heap_->mutex.mutex);
  }
  ~MemHeapLock() {
    if (heap_->locked) MUTEX_unlock(&heap_->mutex.mutex);
  }
  MemHeapLock(const MemHeapLock&) = delete;
  MemHeapLock& operator=(const MemHeapLock&) = delete;

 private:
  MemHeap* heap_;
};
