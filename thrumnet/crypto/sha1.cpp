/*
 * Computes a SHA-1 digest over data that arrives in pieces of any size. Sha1Init sets the starting
 * chain, Sha1Update runs whole 64-byte blocks through Sha1Transform and keeps the rest in the
 * context, and Sha1Final pads that rest, appends the bit length and writes out the chain. The
 * context carries all the state between calls.
 */
#include "thrumnet/crypto/sha1.h"

#include <cstring>

namespace {

// count must be 1 to 31; 0 would shift by 32, which is undefined for a 32-bit value.
uint32_t RotateLeft(uint32_t value, uint32_t count) {
  return (value << count) | (value >> (32 - count));
}

void Sha1Transform(Sha1Context* context, const uint8_t* block) {
  uint32_t w[80];
  for (int32_t i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    w[i] = (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
  for (int32_t i = 16; i < 80; ++i) {
    w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  uint32_t a = context->chain[0];
  uint32_t b = context->chain[1];
  uint32_t c = context->chain[2];
  uint32_t d = context->chain[3];
  uint32_t e = context->chain[4];
  for (int32_t i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  context->chain[0] += a;
  context->chain[1] += b;
  context->chain[2] += c;
  context->chain[3] += d;
  context->chain[4] += e;
}

}  // namespace

void Sha1Init(Sha1Context* context) {
  context->blockCount = 0;
  context->pending = 0;
  context->chain[0] = 0x67452301;
  context->chain[1] = 0xEFCDAB89;
  context->chain[2] = 0x98BADCFE;
  context->chain[3] = 0x10325476;
  context->chain[4] = 0xC3D2E1F0;
}

void Sha1Update(Sha1Context* context, const void* data, uint32_t length) {
  if (length == 0) {
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (context->pending > 0) {
    // With 60 bytes pending and 100 new ones, 4 complete the block, 64 are transformed straight
    // from the input and 32 stay pending.
    const uint32_t room = 64 - context->pending;
    const uint32_t taken = length < room ? length : room;
    std::memcpy(context->block + context->pending, bytes, taken);
    bytes += taken;
    length -= taken;
    if (taken == room) {
      Sha1Transform(context, context->block);
      context->blockCount += 64;
      context->pending = 0;
    } else {
      context->pending += taken;
    }
  }
  while (length >= 64) {
    Sha1Transform(context, bytes);
    context->blockCount += 64;
    bytes += 64;
    length -= 64;
  }
  std::memcpy(context->block + context->pending, bytes, length);
  context->pending += length;
}

void Sha1Final(Sha1Context* context, void* output, uint32_t outputLength) {
  uint32_t position = context->pending;
  const uint32_t byteCount = context->blockCount + position;
  context->block[position++] = 0x80;
  // The length field needs the last 8 bytes. 55 pending bytes plus the 0x80 end at 56 and still
  // fit; 56 pending bytes force an extra block.
  if (position > 56) {
    std::memset(context->block + position, 0, 64 - position);
    Sha1Transform(context, context->block);
    position = 0;
  }
  std::memset(context->block + position, 0, 59 - position);
  // The bit count is byteCount * 8, written big-endian over five bytes; the shifts keep the three
  // top bits that a 32-bit product would lose. Bytes 56 to 58 were zeroed above.
  context->block[59] = static_cast<uint8_t>(byteCount >> 29);
  context->block[60] = static_cast<uint8_t>(byteCount >> 21);
  context->block[61] = static_cast<uint8_t>(byteCount >> 13);
  context->block[62] = static_cast<uint8_t>(byteCount >> 5);
  context->block[63] = static_cast<uint8_t>(byteCount << 3);
  Sha1Transform(context, context->block);

  uint8_t digest[20];
  for (int32_t i = 0; i < 20; ++i) {
    digest[i] = static_cast<uint8_t>(context->chain[i / 4] >> (24 - 8 * (i % 4)));
  }
  std::memcpy(output, digest, outputLength < 20 ? outputLength : 20);
}
