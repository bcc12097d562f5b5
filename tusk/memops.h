// Byte-range copy, move and fill tuned to 32-bit memory.
#pragma once

#include <cstdint>

// Forward copy; the destination must not overlap the source from above. A count of 0 or less
// copies nothing.
void MEM_copy(void* destination, const void* source, int32_t count);
// Copy that allows any overlap.
void MEM_move(void* destination, const void* source, int32_t count);
// Fills with the pattern's bytes; the four bytes of the pattern are meant to be equal
// (0xCBCBCBCB for the byte 0xCB).
void MEM_fill(void* destination, uint32_t pattern, int32_t count);
void MEM_zero(void* destination, int32_t count);
// Fast copy of an even count between 4-byte aligned addresses (display lists, vertices).
void MEM_copyPrefetch(void* destination, const void* source, int32_t count);
