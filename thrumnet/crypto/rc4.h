// RC4 stream cipher over a caller-owned state; the key schedule may run several
// passes (the random generator keys with three) and the keystream can be skipped.
#pragma once
#include <cstdint>

struct Rc4State {
  uint8_t permutation[256];
  uint8_t x;
  uint8_t y;
};

// passes of 0 or less count as 1; a key length below 1 leaves the identity permutation.
void Rc4Setup(Rc4State* state, const uint8_t* key, int32_t keyLength, int32_t passes);
// XORs the next length keystream bytes into buffer (encrypts and decrypts alike).
void Rc4Apply(Rc4State* state, uint8_t* buffer, int32_t length);
// Advances the keystream by count bytes.
void Rc4Skip(Rc4State* state, int32_t count);
