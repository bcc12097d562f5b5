/*
 * Reserves the two fixed memory regions and runs a small allocator inside user memory. The first
 * allocation creates the heap, which maps user memory and starts with a single free range covering
 * it. Bookkeeping lives in ordered maps outside the region, keyed by offset and guarded by the
 * heap's own lock.
 */
#include "platform/memmap.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

namespace {

constexpr uint32_t kUserAlign = 16;

MemoryRegion mapFixed(uintptr_t base, uint32_t size, const char* what) {
  void* wanted = reinterpret_cast<void*>(base);
  // The no-replace flag makes mmap fail instead of overwriting an existing mapping. Comparing
  // addresses also catches a kernel that ignores the flag and maps elsewhere.
  void* got = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != wanted) {
    std::fprintf(stderr, "FATAL: cannot map the %s at 0x%08X (%u bytes)\n", what, unsigned(base), unsigned(size));
    std::abort();
  }
  return MemoryRegion{static_cast<uint8_t*>(got), size};
}

// First fit over the free ranges of user memory, by offset; blocks remember their size.
struct UserHeap {
  std::mutex lock;
  std::map<uint32_t, uint32_t> freeRanges;  // offset -> size
  std::map<uint32_t, uint32_t> blocks;      // offset -> size
  uint8_t* base = nullptr;

  UserHeap() {
    MemoryRegion region = PlatformUserMemory();
    base = region.base;
    freeRanges[0] = region.size;
  }

  void* take(uint32_t size) {
    // Rounds up to 16: 20 becomes 32, and 0 becomes 16 below. A size of 0xFFFFFFF8 wraps to 0, is
    // raised to 16 and is then refused for being less than requested.
    uint32_t rounded = (size + kUserAlign - 1) & ~(kUserAlign - 1);
    if (rounded == 0) rounded = kUserAlign;
    if (rounded < size) return nullptr;
    std::lock_guard guard(lock);
    for (auto range = freeRanges.begin(); range != freeRanges.end(); ++range) {
      if (range->second < rounded) continue;
      uint32_t offset = range->first;
      uint32_t left = range->second - rounded;
      freeRanges.erase(range);
      if (left) freeRanges[offset + rounded] = left;
      blocks[offset] = rounded;
      return base + offset;
    }
    return nullptr;
  }

  void give(void* block) {
    std::lock_guard guard(lock);
    auto found = blocks.find(uint32_t(static_cast<uint8_t*>(block) - base));
    // A block already freed has left the map as well, so freeing it again stops here unless its
    // offset was handed out anew.
    if (found == blocks.end()) {
      std::fprintf(stderr, "FATAL: freeing %p, not a user-memory block\n", block);
      std::abort();
    }
    uint32_t offset = found->first;
    uint32_t size = found->second;
    blocks.erase(found);
    // Free ranges never touch one another, so one merge on either side is enough. Freeing 16 bytes
    // at 32 between free ranges {0, 32} and {48, 64} first joins the upper one to make 80, then
    // the lower one to leave {0, 112}.
    auto next = freeRanges.lower_bound(offset);
    if (next != freeRanges.end() && offset + size == next->first) {
      size += next->second;
      next = freeRanges.erase(next);
    }
    if (next != freeRanges.begin()) {
      auto previous = std::prev(next);
      if (previous->first + previous->second == offset) {
        previous->second += size;
        return;
      }
    }
    freeRanges[offset] = size;
  }
};

UserHeap& userHeap() {
  static auto* heap = new UserHeap;  // never destroyed: threads may free during exit
  return *heap;
}

}  // namespace

MemoryRegion PlatformUserMemory() {
  static const MemoryRegion region = mapFixed(PLATFORM_USER_MEMORY_BASE, PLATFORM_USER_MEMORY_SIZE, "user memory");
  return region;
}

MemoryRegion PlatformVideoMemory() {
  static const MemoryRegion region = mapFixed(PLATFORM_VIDEO_MEMORY_BASE, PLATFORM_VIDEO_MEMORY_SIZE, "video memory");
  return region;
}

void* PlatformUserAlloc(uint32_t size) { return userHeap().take(size); }

void PlatformUserFree(void* block) {
  if (block) userHeap().give(block);
}
