// The runtime's one pseudo-random generator: MT19937 with the 1998 seeding
// by the multiplier 69069 and the standard tempering.
#pragma once

#include <cstdint>

namespace VexRandom {
void Seed(uint32_t seed);
uint32_t Next();
// Math.random: the output times 2^-32 in single precision.
float NextUnit();
// The random-number opcode: the output modulo n, both unsigned; 0 for 0.
uint32_t NextBelow(uint32_t n);
}  // namespace VexRandom
