/*
 * Checks that the emulated memory regions sit at fixed addresses and can be written, and that the
 * user heap hands out aligned, separate blocks from within its region. A random mix of allocations
 * and frees is followed by one request for the whole region, which succeeds only if freed
 * neighbours merge again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/memmap.h"

namespace {

TEST(MemoryMap, RegionsSitAtTheirFixedAddresses) {
  MemoryRegion user = PlatformUserMemory();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user.base), PLATFORM_USER_MEMORY_BASE);
  EXPECT_EQ(user.size, PLATFORM_USER_MEMORY_SIZE);
  MemoryRegion video = PlatformVideoMemory();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(video.base), PLATFORM_VIDEO_MEMORY_BASE);
  EXPECT_EQ(video.size, 2u << 20);
  // Everything the graphics engine reads lies below 28 bits.
  EXPECT_LT(PLATFORM_USER_MEMORY_BASE + PLATFORM_USER_MEMORY_SIZE, 0x10000000u);
  // Writes the whole of video memory and the last 16 bytes of user memory, so a region mapped too
  // short would fault here.
  std::memset(video.base, 0x5A, video.size);
  std::memset(user.base + user.size - 16, 0xA5, 16);
  EXPECT_EQ(video.base[video.size - 1], 0x5A);
}

bool inUserMemory(const void* block, uint32_t size) {
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  // The end is exclusive: a block may finish exactly at the region's end.
  return at >= PLATFORM_USER_MEMORY_BASE && at + size <= PLATFORM_USER_MEMORY_BASE + PLATFORM_USER_MEMORY_SIZE;
}

TEST(MemoryMap, UserHeapGivesAlignedBlocksInsideUserMemory) {
  void* big = PlatformUserAlloc(0x1200000);  // the core heap's size
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(inUserMemory(big, 0x1200000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 16, 0u);
  // The big block is still held, so a request for the full region cannot fit and must return null.
  EXPECT_EQ(PlatformUserAlloc(PLATFORM_USER_MEMORY_SIZE), nullptr);
  PlatformUserFree(big);
  PlatformUserFree(nullptr);
}

TEST(MemoryMap, UserHeapReusesFreedSpaceUnderMixedUse) {
  // The fixed seed makes each run repeat the same sequence.
  std::mt19937 random(1234);
  std::vector<std::pair<uint8_t*, uint32_t>> live;
  for (int step = 0; step < 2000; ++step) {
    // Allocates about two times in three, so the set of live blocks keeps growing while holes open
    // up among them.
    if (live.empty() || random() % 3 != 0) {
      uint32_t size = 1 + random() % 5000;
      auto* block = static_cast<uint8_t*>(PlatformUserAlloc(size));
      ASSERT_NE(block, nullptr);
      ASSERT_TRUE(inUserMemory(block, size));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
      std::memset(block, uint8_t(step), size);
      live.emplace_back(block, size);
    } else {
      size_t pick = random() % live.size();
      auto [block, size] = live[pick];
      // Each block was filled with a single value, so a byte that differs from the first means
      // another block wrote into it.
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], block[0]) << "overlapping blocks";
      PlatformUserFree(block);
      live.erase(live.begin() + pick);
    }
  }
  for (auto [block, size] : live) PlatformUserFree(block);
  // Everything coalesced again: the whole region is one block.
  void* all = PlatformUserAlloc(PLATFORM_USER_MEMORY_SIZE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(all), PLATFORM_USER_MEMORY_BASE);
  PlatformUserFree(all);
}

}  // namespace
