// The network library's allocation contract: every module allocates through
// these hooks, which the application supplies.
#pragma once
#include <cstdint>

// Four ASCII characters, most significant first ('auth' == 0x61757468).
using NetFourCC = uint32_t;
// The NetFourCC naming the module that makes an allocation ('dsoc', 'pssl', ...).
using NetMemTag = NetFourCC;

void* NetMemAlloc(int32_t size, NetMemTag tag, int32_t memGroup);
void NetMemFree(void* pointer, NetMemTag tag, int32_t memGroup);

// Spells a NetFourCC from the first four characters of a text.
constexpr NetFourCC NetCode(const char* text) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// Memory groups: passed through to the allocator untouched. A module reads the current group
// once at creation and pushes it around the creation of inner modules.
inline constexpr int32_t NET_MEMGROUP_DEFAULT = int32_t(NetCode("dflt"));
inline constexpr int NET_MEMGROUP_DEPTH = 16;

void NetMemGroupPush(int32_t memGroup);  // ignored on a full stack
void NetMemGroupPop();                    // the default group is never popped
int32_t NetMemGroupCurrent();
