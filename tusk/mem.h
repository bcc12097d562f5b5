// Heaps of named blocks: up to 64 heaps, each carved out of one caller-given range whose
// blocks carry a 16-byte header, so that a range can be walked, verified and dumped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tusk/thread.h"

inline constexpr int MEM_HEAP_COUNT = 64;
inline constexpr int MEM_NO_HEAP_ID = 64;  // MEM_findFreeHeapId when every id is taken
inline constexpr int MEM_DEFAULT_HEAP = 0;
inline constexpr int32_t MEM_RAM_HEAP_SIZE = 0x1200000;

// Header tags ("SB", "FB", "MB", "OB" in memory).
inline constexpr uint16_t MEM_TAG_SENTINEL = 0x4253;
inline constexpr uint16_t MEM_TAG_FREE = 0x4246;
inline constexpr uint16_t MEM_TAG_USED = 0x424D;
inline constexpr uint16_t MEM_TAG_UNLINKED = 0x424F;

// Allocation flags; header flags share the low 16 bits.
inline constexpr uint32_t MEM_HEAP_ID_MASK = 0x003F;
inline constexpr uint32_t MEM_TOP_DOWN = 0x0100;
inline constexpr uint32_t MEM_LARGEST_FIT = 0x0200;
inline constexpr uint32_t MEM_SECOND_ALIGNMENT = 0x0400;
inline constexpr uint32_t MEM_HAS_TEXT = 0x0800;
inline constexpr uint32_t MEM_SECOND_OPTION = 0x1000;
inline constexpr uint32_t MEM_END_MARKER = 0x2000;
inline constexpr uint32_t MEM_ON_FREE_LIST = 0x4000;
inline constexpr uint32_t MEM_IS_SENTINEL = 0x8000;

inline constexpr char MEM_END_MARKER_TEXT[4] = {'B', 'E', 'N', 'D'};

struct MemBlockHeader {
  uint16_t tag;
  uint16_t flags;
  int32_t size;  // used: requested length; free: span; low sentinel 80; high sentinel 0
  MemBlockHeader* next;
  MemBlockHeader* previous;
};
static_assert(sizeof(MemBlockHeader) == 16);
static_assert(offsetof(MemBlockHeader, tag) == 0 && offsetof(MemBlockHeader, flags) == 2 &&
              offsetof(MemBlockHeader, size) == 4 && offsetof(MemBlockHeader, next) == 8 &&
              offsetof(MemBlockHeader, previous) == 12);

// A free block: the header and the links of the address-ordered free ring.
struct MemFreeBlock {
  MemBlockHeader header;
  MemFreeBlock* nextFree;
  MemFreeBlock* previousFree;
};
static_assert(sizeof(MemFreeBlock) == 24);
static_assert(offsetof(MemFreeBlock, nextFree) == 16 && offsetof(MemFreeBlock, previousFree) == 20);

// The heap's mutex slot is 16 bytes whatever the size of the host's TuskMutex.
struct MemMutexSlot {
  TuskMutex mutex;
  uint8_t spare[16 - sizeof(TuskMutex)];
};
static_assert(sizeof(MemMutexSlot) == 16);

// The heap record: the data of the heap's low sentinel.
struct MemHeap {
  char name[8];  // no terminator when 8 long
  MemBlockHeader* firstBlock;
  MemBlockHeader* lastBlock;
  MemFreeBlock freeHead;  // sentinel-tagged ring head, size INT32_MAX
  uint32_t defaultAlignment;
  uint32_t secondAlignment;
  int32_t reserve;
  uint32_t flags;
  uint8_t locked;
  MemMutexSlot mutex;
  void* backingBlock;  // the C-library block under a heap of MEM_initRamHeap
};
static_assert(sizeof(MemHeap) == 80);
static_assert(offsetof(MemHeap, firstBlock) == 8 && offsetof(MemHeap, lastBlock) == 12 &&
              offsetof(MemHeap, freeHead) == 16 && offsetof(MemHeap, defaultAlignment) == 40 &&
              offsetof(MemHeap, secondAlignment) == 44 && offsetof(MemHeap, reserve) == 48 &&
              offsetof(MemHeap, flags) == 52 && offsetof(MemHeap, locked) == 56 &&
              offsetof(MemHeap, mutex) == 60 && offsetof(MemHeap, backingBlock) == 76);

// What the hooks see of an allocation or release.
struct MemHookInfo {
  const char* name;
  MemBlockHeader* header;  // null when none
  int32_t span;
  int32_t alignment;
  int32_t offset;
  uint32_t flags;
  void* data;  // null when none
  int32_t length;
};
static_assert(sizeof(MemHookInfo) == 32);
static_assert(offsetof(MemHookInfo, header) == 4 && offsetof(MemHookInfo, span) == 8 &&
              offsetof(MemHookInfo, alignment) == 12 && offsetof(MemHookInfo, offset) == 16 &&
              offsetof(MemHookInfo, flags) == 20 && offsetof(MemHookInfo, data) == 24 &&
              offsetof(MemHookInfo, length) == 28);

using MemHook = void (*)(MemHookInfo* info);

// Alignment 0: the heap's default (its second with MEM_SECOND_ALIGNMENT); otherwise a power
// of two that data + offset lands on. The low 6 bits of the flags pick the heap.
void* MEM_allocFromHeap(const char* name, int32_t length, int32_t alignment, int32_t offset, uint32_t flags);
void* MEM_allocAligned(const char* name, int32_t length, int32_t alignment, int32_t offset, uint32_t flags);
void* MEM_alloc(const char* name, int32_t length, uint32_t flags);
void* MEM_allocSimple(int32_t length);
// 1 when freed (null included); 0 when the block names no heap or is not a live block.
int MEM_free(void* data);

// Returns the span of the heap's first free block, or 0 when the range cannot hold a heap.
int32_t MEM_createHeap(int id, const char* name, void* base, int32_t size, uint32_t defaultAlignment,
                       uint32_t secondAlignment, int32_t reserve, int endMarkerOption, int secondOption,
                       int withLock);
int MEM_destroyHeap(int id);
int MEM_heapExists(int id);
int MEM_initRamHeap(int32_t size);
int MEM_findFreeHeapId();
int MEM_freeAllBlocks(int id);
int32_t MEM_getFreeBytes(int id);
int32_t MEM_getBlockSize(const void* data);
const char* MEM_getBlockName(const void* data);
const char* MEM_getBlockTag(const void* data);
int32_t MEM_getHeapReserve(uint32_t flags);
void MEM_setHooks(MemHook beforeAlloc, MemHook afterAlloc, MemHook beforeFree, MemHook afterFree);
void MEM_releaseAllHeaps();

int MEM_checkHeap(int id);
void MEM_checkAllHeaps();
void MEM_dumpHeap(int id);
void MEM_dumpDefaultHeap();
void MEM_dumpPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
