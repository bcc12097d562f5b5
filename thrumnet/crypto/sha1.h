// SHA-1 digest (FIPS 180-1) over a caller-owned context. A copy of a running
// context can be finished for an intermediate digest while the original goes on.
#pragma once
#include <cstdint>

struct Sha1Context {
  uint32_t blockCount;  // bytes already transformed
  uint32_t pending;  // bytes waiting in block, 0 to 63
  uint32_t chain[5];
  uint8_t block[64];
};

void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const void* data, uint32_t length);
// Writes the first min(outputLength, 20) digest bytes. Init again before reuse.
void Sha1Final(Sha1Context* context, void* output, uint32_t outputLength);
