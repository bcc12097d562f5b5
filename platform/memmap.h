// The module's fixed memory map, below the 28-bit limit of the graphics engine and clear of
// the executable at 0x10000000: user memory (home of the module's C-library heap) and the
// video memory.
#pragma once

#include <cstdint>

inline constexpr uintptr_t PLATFORM_USER_MEMORY_BASE = 0x08800000;
inline constexpr uint32_t PLATFORM_USER_MEMORY_SIZE = 24u << 20;
inline constexpr uintptr_t PLATFORM_VIDEO_MEMORY_BASE = 0x04000000;
inline constexpr uint32_t PLATFORM_VIDEO_MEMORY_SIZE = 2u << 20;

struct MemoryRegion {
  uint8_t* base;
  uint32_t size;
};

// Map the region on first use; a region that cannot be mapped at its address stops the program.
MemoryRegion PlatformUserMemory();
MemoryRegion PlatformVideoMemory();

// The module's C-library heap, inside user memory: 16-byte aligned blocks, null when it is full.
void* PlatformUserAlloc(uint32_t size);
void PlatformUserFree(void* block);  // null is accepted
