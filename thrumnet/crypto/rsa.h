// RSA public-key operation on small big numbers of 16-bit digits, and the
// PKCS #1 v1.5 type-2 encryption block. Everything lives on the caller's stack.
#pragma once
#include <cstdint>

inline constexpr int32_t RSA_MAX_MODULUS = 132;
inline constexpr int32_t RSA_MAX_EXPONENT = 140;
// Digits of the arithmetic's working numbers (4096 bits).
inline constexpr int32_t BIGNUM_MAX_DIGITS = 256;

struct RsaContext {
  uint8_t block[1024];  // the message before RsaEncrypt, the result after it
  int32_t modulusLength;
  uint8_t modulus[RSA_MAX_MODULUS];
  int32_t exponentLength;
  uint8_t exponent[RSA_MAX_EXPONENT];
};

// Returns 0, or -1 (both lengths left 0) when a length is outside the record's limits.
int32_t RsaSetKey(RsaContext* context, const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                  int32_t exponentLength);
// Copies a raw message of modulus length (a signature to open) into the block.
void RsaSetMessage(RsaContext* context, const uint8_t* message, int32_t length);
// Builds 00 02 <non-zero random filler> 00 <message> of modulus length in the block.
// The filler comes from the system's random source. Returns 0, or -1 when the
// modulus leaves fewer than eight filler bytes (the block is not touched) or the
// random source fails.
int32_t RsaPadPkcs1(RsaContext* context, const uint8_t* message, int32_t messageLength);
// block = block ^ exponent mod modulus, written as exactly modulus-length bytes.
void RsaEncrypt(RsaContext* context);
// output = base ^ exponent mod modulus; base and output have the modulus's length.
// Only the low 32 bits of the exponent count. Returns 0, or -1 for a modulus
// length outside 1 to 2 x BIGNUM_MAX_DIGITS.
int32_t RsaExpMod(uint8_t* output, const uint8_t* base, const uint8_t* modulus, int32_t modulusLength,
                  const uint8_t* exponent, int32_t exponentLength);

// Big numbers: digit 0 is the most significant; counts are at most BIGNUM_MAX_DIGITS.
// output = x * y mod modulus for y below the modulus; output may alias x or y.
void BigNumModMul(uint16_t* output, int32_t digitCount, const uint16_t* x, const uint16_t* y,
                  const uint16_t* modulus);
// Returns the carry out of the top digit.
int32_t BigNumAdd(uint16_t* output, int32_t digitCount, const uint16_t* a, const uint16_t* b);
// Returns 1 when a borrow left the top digit.
int32_t BigNumSub(uint16_t* output, int32_t digitCount, const uint16_t* a, const uint16_t* b);
// Bit 0 is the least significant bit of the last digit.
int32_t BigNumTestBit(const uint16_t* number, int32_t digitCount, int32_t bit);
// digitCount -1 or the natural count (byteLength + 1) / 2 or more (leading zero
// digits first); returns the natural count.
int32_t BigNumFromBytes(uint16_t* digits, int32_t digitCount, const uint8_t* bytes, int32_t byteLength);
// Writes the least significant byteLength bytes, most significant first.
void BigNumToBytes(const uint16_t* digits, int32_t digitCount, uint8_t* bytes, int32_t byteLength);
