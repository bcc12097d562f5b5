/*
 * Generates an RC4 key stream and XORs it over a buffer in place, so applying it again from an
 * equal state restores the data. Setup comes first; applying and skipping then advance the same
 * state, and both ends must consume equal counts to stay in step.
 */
#include "thrumnet/crypto/rc4.h"

#include <utility>

void Rc4Setup(Rc4State* state, const uint8_t* key, int32_t keyLength, int32_t passes) {
  for (int32_t i = 0; i < 256; ++i) {
    state->permutation[i] = static_cast<uint8_t>(i);
  }
  state->x = 0;
  state->y = 0;
  if (keyLength < 1) {
    return;
  }
  if (passes < 1) {
    passes = 1;
  }
  // Not reset between passes, so each further pass goes on mixing from where the last one stopped.
  uint8_t j = 0;
  for (int32_t pass = 0; pass < passes; ++pass) {
    for (int32_t i = 0; i < 256; ++i) {
      j = static_cast<uint8_t>(j + state->permutation[i] + key[i % keyLength]);
      std::swap(state->permutation[i], state->permutation[j]);
    }
  }
}

static uint8_t NextKeyByte(Rc4State* state) {
  uint8_t* s = state->permutation;
  state->x = static_cast<uint8_t>(state->x + 1);
  const uint8_t a = s[state->x];
  state->y = static_cast<uint8_t>(state->y + a);
  const uint8_t b = s[state->y];
  s[state->x] = b;
  s[state->y] = a;
  return s[static_cast<uint8_t>(a + b)];
}

void Rc4Apply(Rc4State* state, uint8_t* buffer, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    buffer[i] ^= NextKeyByte(state);
  }
}

void Rc4Skip(Rc4State* state, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    NextKeyByte(state);
  }
}
