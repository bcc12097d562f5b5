/*
 * Copies, moves and fills byte ranges, using 32-bit accesses where the addresses allow and smaller
 * ones at the edges. MEM_move picks the direction and hands every case that can run forward to
 * MEM_copy, which shares copyWords with MEM_copyPrefetch. MEM_zero is a fill with a zero pattern.
 * The functions keep no state, and a count of 0 or less leaves memory untouched.
 */
#include "tusk/memops.h"

#include <cstring>

namespace {

// Word and halfword accesses go through memcpy so the compiler emits single aligned
// loads and stores without aliasing assumptions.
uint32_t load32(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

void store32(uint8_t* at, uint32_t word) { std::memcpy(at, &word, 4); }

void store16(uint8_t* at, uint16_t half) { std::memcpy(at, &half, 2); }

void copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 2); }

// The alignment must be a power of two, as its low bits serve as the mask.
bool isAligned(const void* address, uintptr_t alignment) {
  return (reinterpret_cast<uintptr_t>(address) & (alignment - 1)) == 0;
}

// Four words read before four written, so a destination below the source may overlap.
void copyWords(uint8_t* to, const uint8_t* from, int32_t words) {
  for (; words >= 4; words -= 4, to += 16, from += 16) {
    uint32_t w0 = load32(from), w1 = load32(from + 4), w2 = load32(from + 8), w3 = load32(from + 12);
    store32(to, w0);
    store32(to + 4, w1);
    store32(to + 8, w2);
    store32(to + 12, w3);
  }
  for (; words > 0; --words, to += 4, from += 4) store32(to, load32(from));
}

}  // namespace

void MEM_copy(void* destination, const void* source, int32_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  auto* from = static_cast<const uint8_t*>(source);
  // Aligns the source first; the word copy then runs only if the destination is aligned too. From
  // 0x1003 to 0x2003 with count 40, one byte is copied, then 32 as words, then 7 as bytes. If the
  // addresses differ in their low two bits, everything goes by bytes.
  while (count > 0 && !isAligned(from, 4)) {
    *to++ = *from++;
    --count;
  }
  if (count >= 16 && isAligned(to, 4)) {
    int32_t groups = count / 16;
    copyWords(to, from, groups * 4);
    to += groups * 16;
    from += groups * 16;
    count -= groups * 16;
  }
  while (count-- > 0) *to++ = *from++;
}

void MEM_move(void* destination, const void* source, int32_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  auto* from = static_cast<const uint8_t*>(source);
  // A destination starting inside the source is copied from the last byte down, or source bytes
  // would be overwritten before they are read.
  if (count > 0 && from < to && to < from + count) {
    while (count-- > 0) to[count] = from[count];
    return;
  }
  MEM_copy(destination, source, count);
}

void MEM_fill(void* destination, uint32_t pattern, int32_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto byte = static_cast<uint8_t>(pattern);
  const auto half = static_cast<uint16_t>(pattern);
  if (count <= 0) return;
  // Steps up to 8-byte alignment. From an address ending in 1 with count 100, the stores take 1,
  // 2, 4, 64, 16, 12 and 1 bytes.
  if (!isAligned(to, 2)) {
    *to++ = byte;
    --count;
  }
  if (!isAligned(to, 4) && count >= 2) {
    store16(to, half);
    to += 2;
    count -= 2;
  }
  if (!isAligned(to, 8) && count >= 4) {
    store32(to, pattern);
    to += 4;
    count -= 4;
  }
  for (; count >= 64; count -= 64, to += 64) {
    for (int word = 0; word < 16; ++word) store32(to + 4 * word, pattern);
  }
  for (; count >= 16; count -= 16, to += 16) {
    for (int word = 0; word < 4; ++word) store32(to + 4 * word, pattern);
  }
  for (; count >= 4; count -= 4, to += 4) store32(to, pattern);
  if (count >= 2) {
    store16(to, half);
    to += 2;
    count -= 2;
  }
  if (count == 1) *to = byte;
}

void MEM_zero(void* destination, int32_t count) { MEM_fill(destination, 0, count); }

void MEM_copyPrefetch(void* destination, const void* source, int32_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  auto* from = static_cast<const uint8_t*>(source);
  __builtin_prefetch(from);
  if (count <= 0) return;
  // Count 118 splits into one 64-byte block, then 32 and 16 by its bits, leaving 6 bytes for the
  // halfword loop.
  if (count > 8) {
    const int32_t blocks = count / 64;
    copyWords(to, from, blocks * 16);
    int32_t done = blocks * 64;
    if (count & 32) {
      copyWords(to + done, from + done, 8);
      done += 32;
    }
    if (count & 16) {
      copyWords(to + done, from + done, 4);
      done += 16;
    }
    to += done;
    from += done;
    count &= 15;
  }
  for (; count >= 2; count -= 2, to += 2, from += 2) copy16(to, from);
  // Callers pass even counts; an odd one still gets its last byte.
  if (count == 1) *to = *from;
}
