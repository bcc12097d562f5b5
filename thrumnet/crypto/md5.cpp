/*
 * Computes MD5 over input that may arrive in pieces. Init sets the chain, updates gather bytes in
 * a 64-byte block and fold each full one into the chain, and the final call pads what is left,
 * folds it and writes the digest. Whole blocks inside the caller's buffer are hashed in place,
 * without passing through the context's block.
 */
#include "thrumnet/crypto/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr uint8_t kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t RotateLeft(uint32_t value, uint32_t count) {
  return (value << count) | (value >> (32 - count));
}

void Md5Transform(Md5Context* context, const uint8_t* block) {
  uint32_t words[16];
  for (int32_t i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    // Words are read least significant byte first, whatever the host's byte order. The cast keeps
    // the top byte's shift out of signed int.
    words[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  uint32_t a = context->chain[0];
  uint32_t b = context->chain[1];
  uint32_t c = context->chain[2];
  uint32_t d = context->chain[3];
  for (int32_t i = 0; i < 64; ++i) {
    const int32_t round = i / 16;
    uint32_t f;
    int32_t index;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        index = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        index = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        index = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        index = (7 * i) % 16;
        break;
    }
    // Shift counts run from 4 to 23, so RotateLeft never shifts by 32, which would be undefined.
    // The four registers then move along one place, with the new value landing in b.
    const uint32_t rotated = RotateLeft(a + f + kSines[i] + words[index], kShifts[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  context->chain[0] += a;
  context->chain[1] += b;
  context->chain[2] += c;
  context->chain[3] += d;
}

}  // namespace

void Md5Init(Md5Context* context) {
  context->byteCount = 0;
  context->chain[0] = 0x67452301;
  context->chain[1] = 0xEFCDAB89;
  context->chain[2] = 0x98BADCFE;
  context->chain[3] = 0x10325476;
}

void Md5Update(Md5Context* context, const void* data, int32_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t remaining = length < 0 ? static_cast<uint32_t>(std::strlen(static_cast<const char*>(data)))
                                  : static_cast<uint32_t>(length);
  if (remaining == 0) {
    return;
  }
  // Bytes waiting in the block have no counter of their own: the total modulo 64 gives them, so 70
  // bytes so far mean 6 waiting.
  const uint32_t used = context->byteCount % 64;
  context->byteCount += remaining;
  if (used > 0) {
    // A piece that exactly fills the block goes on to be hashed, so a full block is never left
    // waiting.
    if (remaining < 64 - used) {
      std::memcpy(context->block + used, bytes, remaining);
      return;
    }
    std::memcpy(context->block + used, bytes, 64 - used);
    Md5Transform(context, context->block);
    bytes += 64 - used;
    remaining -= 64 - used;
  }
  while (remaining > 63) {
    Md5Transform(context, bytes);
    bytes += 64;
    remaining -= 64;
  }
  std::memcpy(context->block, bytes, remaining);
}

void Md5Final(Md5Context* context, void* output, int32_t outputLength) {
  uint32_t used = context->byteCount % 64;
  context->block[used++] = 0x80;
  // The bit length needs bytes 56 to 63. With 60 bytes waiting, the 0x80 makes 61, so three zeros
  // close this block and the length goes into a second; with 55 it makes 56 and one block is
  // enough.
  if (used > 56) {
    std::memset(context->block + used, 0, 64 - used);
    Md5Transform(context, context->block);
    used = 0;
  }
  std::memset(context->block + used, 0, 56 - used);
  // Widened before multiplying, as the bit count of 512 MiB or more does not fit 32 bits.
  const uint64_t bitCount = static_cast<uint64_t>(context->byteCount) * 8;
  for (int32_t i = 0; i < 8; ++i) {
    context->block[56 + i] = static_cast<uint8_t>(bitCount >> (8 * i));
  }
  Md5Transform(context, context->block);

  uint8_t digest[16];
  for (int32_t i = 0; i < 16; ++i) {
    digest[i] = static_cast<uint8_t>(context->chain[i / 4] >> (8 * (i % 4)));
  }
  if (outputLength > 32) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* text = static_cast<char*>(output);
    for (int32_t i = 0; i < 16; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[32] = 0;
  } else if (outputLength > 0) {
    std::memcpy(output, digest, outputLength < 16 ? outputLength : 16);
  }
}
