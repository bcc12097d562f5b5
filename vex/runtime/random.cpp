/*
 * Draws pseudo-random numbers from one global state of 624 words, rebuilt in place when its words
 * run out and seeded with a default if the first draw comes before any Seed.
 */
#include "vex/runtime/random.h"

namespace {

constexpr int kWords = 624;
constexpr int kShift = 397;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;
constexpr uint32_t kDefaultSeed = 4357;

uint32_t gState[kWords];
int gNext = 0;
int32_t gLeft = -1;  // below -1 after a draw means never seeded

uint32_t Temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

uint32_t Twist(uint32_t upper, uint32_t lower, uint32_t far) {
  const uint32_t y = (upper & kUpper) | (lower & kLower);
  return far ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}

uint32_t Regenerate() {
  if (gLeft < -1) {
    VexRandom::Seed(kDefaultSeed);
  }
  int k = 0;
  for (; k < kWords - kShift; ++k) {
    gState[k] = Twist(gState[k], gState[k + 1], gState[k + kShift]);
  }
  // From k = 227 on, the far word wraps round to index 0, which the first loop has already
  // renewed.
  for (; k < kWords - 1; ++k) {
    gState[k] = Twist(gState[k], gState[k + 1], gState[k + kShift - kWords]);
  }
  gState[kWords - 1] = Twist(gState[kWords - 1], gState[0], gState[kShift - 1]);
  gLeft = kWords - 1;
  gNext = 1;
  return Temper(gState[0]);
}

}  // namespace

namespace VexRandom {

void Seed(uint32_t seed) {
  // An odd first word and an odd multiplier keep every word odd, so none is zero. Seeds 4 and 5
  // give the same sequence.
  gState[0] = seed | 1u;
  for (int i = 1; i < kWords; ++i) {
    gState[i] = gState[i - 1] * 69069u;
  }
  // The next draw takes this to -1, which regenerates without reseeding.
  gLeft = 0;
}

uint32_t Next() {
  if (--gLeft < 0) {
    return Regenerate();
  }
  return Temper(gState[gNext++]);
}

float NextUnit() { return static_cast<float>(Next()) * (1.0f / 4294967296.0f); }

uint32_t NextBelow(uint32_t n) {
  // Drawn before the zero test, so the sequence advances for n == 0 too.
  const uint32_t value = Next();
  return n == 0 ? 0 : value % n;
}

}  // namespace VexRandom
