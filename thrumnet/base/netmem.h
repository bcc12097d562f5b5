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
