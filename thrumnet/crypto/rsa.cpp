/*
 * Computes base ^ exponent mod modulus on numbers of 16-bit digits and offers it as a sequence of
 * calls on one RsaContext. RsaSetKey comes first, since RsaPadPkcs1 and RsaEncrypt work from the
 * stored modulus length; then RsaPadPkcs1 or RsaSetMessage fills the block and RsaEncrypt replaces
 * it with the result. RsaExpMod turns bytes into digits, multiplies through BigNumModMul and turns
 * the digits back into bytes.
 */
#include "thrumnet/crypto/rsa.h"

#include <cstring>

#include "thrumnet/crypto/sysrandom.h"

// Runs from the last digit, the least significant, to the first. Each digit pair is read before
// its result is written, so output may be a or b, as AddReduced relies on.
int32_t BigNumAdd(uint16_t* output, int32_t digitCount, const uint16_t* a, const uint16_t* b) {
  uint32_t carry = 0;
  for (int32_t i = digitCount - 1; i >= 0; --i) {
    const uint32_t sum = static_cast<uint32_t>(a[i]) + b[i] + carry;
    output[i] = static_cast<uint16_t>(sum);
    carry = sum >> 16;
  }
  return static_cast<int32_t>(carry);
}

int32_t BigNumSub(uint16_t* output, int32_t digitCount, const uint16_t* a, const uint16_t* b) {
  uint32_t borrow = 0;
  for (int32_t i = digitCount - 1; i >= 0; --i) {
    // A digit that goes below zero wraps in 32 bits and sets bit 16: 0 - 1 gives 0xFFFFFFFF, so
    // 0xFFFF is stored and 1 is borrowed from the next digit.
    const uint32_t difference = static_cast<uint32_t>(a[i]) - b[i] - borrow;
    output[i] = static_cast<uint16_t>(difference);
    borrow = (difference >> 16) & 1;
  }
  return static_cast<int32_t>(borrow);
}

int32_t BigNumTestBit(const uint16_t* number, int32_t digitCount, int32_t bit) {
  const uint16_t digit = number[digitCount - 1 - bit / 16];
  return (digit >> (bit % 16)) & 1;
}

// acc = acc + addend, less the modulus once when the sum reached it.
static void AddReduced(uint16_t* acc, int32_t digitCount, const uint16_t* addend, const uint16_t* modulus) {
  uint16_t difference[BIGNUM_MAX_DIGITS];
  const int32_t carry = BigNumAdd(acc, digitCount, acc, addend);
  const int32_t borrow = BigNumSub(difference, digitCount, acc, modulus);
  // With acc and addend below the modulus the sum is below twice the modulus, so one subtraction
  // is enough. A carry means the sum outgrew the digits; the subtraction then borrows too, the two
  // cancel, and difference is right.
  if (carry || !borrow) {
    std::memcpy(acc, difference, digitCount * sizeof(uint16_t));
  }
}

void BigNumModMul(uint16_t* output, int32_t digitCount, const uint16_t* x, const uint16_t* y,
                  const uint16_t* modulus) {
  uint16_t acc[BIGNUM_MAX_DIGITS] = {};
  // Doubles and adds from the top bit of x down, with acc below the modulus after each step.
  // Working in acc rather than in output lets output alias x or y.
  for (int32_t bit = digitCount * 16 - 1; bit >= 0; --bit) {
    AddReduced(acc, digitCount, acc, modulus);
    if (BigNumTestBit(x, digitCount, bit)) {
      AddReduced(acc, digitCount, y, modulus);
    }
  }
  std::memcpy(output, acc, digitCount * sizeof(uint16_t));
}

int32_t BigNumFromBytes(uint16_t* digits, int32_t digitCount, const uint8_t* bytes, int32_t byteLength) {
  const int32_t natural = (byteLength + 1) / 2;
  const int32_t leading = digitCount > natural ? digitCount - natural : 0;
  for (int32_t i = 0; i < leading; ++i) {
    digits[i] = 0;
  }
  // Digits are filled from the least significant end; an odd length leaves the
  // first digit holding only the first byte.
  int32_t position = byteLength;
  for (int32_t i = leading + natural - 1; i >= leading; --i) {
    const uint16_t low = bytes[--position];
    const uint16_t high = position > 0 ? bytes[--position] : 0;
    digits[i] = static_cast<uint16_t>((high << 8) | low);
  }
  return natural;
}

void BigNumToBytes(const uint16_t* digits, int32_t digitCount, uint8_t* bytes, int32_t byteLength) {
  for (int32_t i = 0; i < byteLength; ++i) {
    const int32_t fromEnd = byteLength - 1 - i;  // byte index from the least significant
    const int32_t digit = digitCount - 1 - fromEnd / 2;
    const uint16_t value = digit >= 0 ? digits[digit] : 0;
    bytes[i] = static_cast<uint8_t>(fromEnd % 2 ? value >> 8 : value);
  }
}

static uint32_t FoldExponent(const uint8_t* exponent, int32_t exponentLength) {
  uint32_t value = 0;
  for (int32_t i = 0; i < exponentLength; ++i) {
    value = (value << 8) | exponent[i];
  }
  return value;
}

static void Square(uint16_t* number, int32_t digitCount, const uint16_t* modulus, int32_t times) {
  for (int32_t i = 0; i < times; ++i) {
    BigNumModMul(number, digitCount, number, number, modulus);
  }
}

int32_t RsaExpMod(uint8_t* output, const uint8_t* base, const uint8_t* modulus, int32_t modulusLength,
                  const uint8_t* exponent, int32_t exponentLength) {
  if (modulusLength < 1 || modulusLength > 2 * BIGNUM_MAX_DIGITS) {
    return -1;
  }
  uint16_t m[BIGNUM_MAX_DIGITS];
  uint16_t b[BIGNUM_MAX_DIGITS];
  uint16_t r[BIGNUM_MAX_DIGITS] = {};
  const int32_t n = BigNumFromBytes(m, -1, modulus, modulusLength);
  BigNumFromBytes(b, -1, base, modulusLength);
  r[n - 1] = 1;
  uint16_t difference[BIGNUM_MAX_DIGITS];
  if (!BigNumSub(difference, n, b, m)) {
    // The multiplication wants factors below the modulus; b x 1 reduces any b.
    BigNumModMul(b, n, b, r, m);
  }

  uint32_t e = FoldExponent(exponent, exponentLength);
  if (e == 3 || e == 17 || e == 65537) {
    // The b * b below already gives the square, so 3 more squarings reach b^16 and 15 reach
    // b^65536; the last multiplication by b adds the final 1. Exponent 3 needs none: b^2 * b.
    const int32_t squarings = e == 3 ? 0 : e == 17 ? 3 : 15;
    BigNumModMul(r, n, b, b, m);
    Square(r, n, m, squarings);
    BigNumModMul(r, n, r, b, m);
  } else {
    // Takes the exponent bits from the lowest up while b runs through b, b^2, b^4: e = 5
    // multiplies r by b and by b^4. A zero exponent leaves r at 1.
    while (e != 0) {
      if (e & 1) {
        BigNumModMul(r, n, r, b, m);
      }
      BigNumModMul(b, n, b, b, m);
      e >>= 1;
    }
  }
  BigNumToBytes(r, n, output, modulusLength);
  return 0;
}

int32_t RsaSetKey(RsaContext* context, const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                  int32_t exponentLength) {
  // Cleared first so that a refused key leaves lengths with which RsaPadPkcs1 returns -1 and
  // RsaEncrypt does nothing.
  context->modulusLength = 0;
  context->exponentLength = 0;
  if (modulusLength < 1 || modulusLength > RSA_MAX_MODULUS || exponentLength < 0 ||
      exponentLength > RSA_MAX_EXPONENT) {
    return -1;
  }
  std::memcpy(context->modulus, modulus, modulusLength);
  if (exponentLength > 0) {
    std::memcpy(context->exponent, exponent, exponentLength);
  }
  context->modulusLength = modulusLength;
  context->exponentLength = exponentLength;
  return 0;
}

void RsaSetMessage(RsaContext* context, const uint8_t* message, int32_t length) {
  if (length > 0) {
    std::memcpy(context->block, message, length < int32_t(sizeof(context->block)) ? length : sizeof(context->block));
  }
}

static bool FillNonZeroRandom(uint8_t* bytes, int32_t length) {
  if (!SysRandomFill(bytes, length)) {
    return false;
  }
  for (int32_t i = 0; i < length; ++i) {
    // A zero in the filler would be taken for the separator before the message, so zero bytes are
    // drawn again one at a time.
    while (bytes[i] == 0) {
      if (!SysRandomFill(bytes + i, 1)) {
        return false;
      }
    }
  }
  return true;
}

int32_t RsaPadPkcs1(RsaContext* context, const uint8_t* message, int32_t messageLength) {
  constexpr int32_t kMinimumFiller = 8;
  const int32_t k = context->modulusLength;
  if (messageLength < 0 || k < messageLength + 3 + kMinimumFiller) {
    return -1;
  }
  uint8_t* block = context->block;
  // Index of the zero separator: with k = 128 and a 48-byte message it is 79, the filler takes 2
  // to 78 and the message 80 to 127.
  const int32_t fillerEnd = k - messageLength - 1;
  if (!FillNonZeroRandom(block + 2, fillerEnd - 2)) {
    return -1;
  }
  block[0] = 0x00;
  block[1] = 0x02;
  block[fillerEnd] = 0x00;
  if (messageLength > 0) {
    std::memcpy(block + fillerEnd + 1, message, messageLength);
  }
  return 0;
}

void RsaEncrypt(RsaContext* context) {
  if (context->modulusLength < 1) {
    return;
  }
  // Input and output can share the block because RsaExpMod copies the base into digits before it
  // writes.
  RsaExpMod(context->block, context->block, context->modulus, context->modulusLength, context->exponent,
            context->exponentLength);
}
