/*
 * Encodes a text into a fixed count of printable characters under a key. TextEncSetup shuffles a
 * 256-byte permutation, TextEncStep draws stream bytes from it while shuffling further, and
 * TextEncEncode adds that stream to the characters modulo 96. A second, process-wide state
 * supplies what follows the end marker and carries over from call to call, so equal inputs can
 * give different characters there.
 */
#include "thrumnet/crypto/textenc.h"

#include <cstring>
#include <utility>

namespace {

const std::array<uint32_t, 256>& kCrcTable = TEXTENC_CRC_TABLE;

// The filler state's seeds; they only shape the characters after the end marker.
constexpr char kFillerSeed[] = "Qv7#Lm2&Xr9";
constexpr char kFillerMix[] = "k4Tz!pW8sJ3e";
static_assert(sizeof(kFillerSeed) == 12 && sizeof(kFillerMix) == 13);

TextEncState g_filler;
bool g_fillerReady = false;

const uint8_t* TextBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

}  // namespace

void TextEncSetup(TextEncState* state, const uint8_t* key, int32_t keyLength, int32_t passes) {
  if (!g_fillerReady) {
    // Set before the nested call, which would otherwise recurse without end.
    g_fillerReady = true;
    TextEncSetup(&g_filler, TextBytes(kFillerSeed), -1, 10);
  }
  if (passes >= 0) {
    for (int32_t i = 0; i < 256; ++i) {
      state->permutation[i] = static_cast<uint8_t>(i);
    }
    state->index = 0;
    state->accumulator = 0;
  } else {
    passes = -passes;
  }
  if (keyLength < 0) {
    keyLength = static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(key)));
  }
  // An empty key stops here, before the modulo by keyLength could divide by zero.
  if (keyLength == 0) {
    return;
  }
  uint32_t b = 0;
  for (int32_t i = 0; i < passes * 256; ++i) {
    uint8_t* slot = &state->permutation[i % 256];
    const uint32_t e = kCrcTable[(b ^ key[i % keyLength]) & 0xFF] ^ (b >> 8);
    b = (e >> 8) ^ kCrcTable[(e & 0xFF) ^ *slot];
    std::swap(*slot, state->permutation[b & 0xFF]);
  }
}

void TextEncStep(TextEncState* state, uint8_t* bytes, int32_t length) {
  uint8_t* s = state->permutation;
  for (int32_t i = 0; i < length; ++i) {
    state->accumulator = kCrcTable[(state->accumulator & 0xFF) ^ s[state->index]] ^ (state->accumulator >> 8);
    state->index = static_cast<uint8_t>(state->index + 1);
    const uint8_t a = s[state->index];
    const uint8_t k = static_cast<uint8_t>(state->accumulator);
    const uint8_t b = s[k];
    s[state->index] = b;
    s[k] = a;
    bytes[i] ^= s[static_cast<uint8_t>(a - b)];
  }
}

int32_t TextEncEncode(char* output, int32_t outputSize, const char* text, const uint8_t* key, int32_t keyLength,
                      int32_t passes) {
  TextEncState local;
  TextEncSetup(&local, key, keyLength, passes);
  TextEncSetup(&g_filler, key, keyLength, -passes);
  TextEncSetup(&g_filler, TextBytes(kFillerMix), -1, -1);

  constexpr uint8_t kEndMarker = 0x7F;
  const uint8_t* next = TextBytes(text);
  uint8_t running = 0;
  uint8_t value = 0;
  for (int32_t i = 0; i < outputSize - 1; ++i) {
    if (next != nullptr) {
      // The byte is read before output[i] is written, which lets text and output share a buffer.
      value = *next++;
      if (value == 0) {
        next = nullptr;
      }
    } else {
      TextEncStep(&g_filler, &value, 1);
      value = static_cast<uint8_t>((value & 0x3F) + 0x20);
    }
    if (value < 0x20 || value > 0x7E) {
      value = kEndMarker;
    }
    TextEncStep(&local, &running, 1);
    // Adds the stream to value - 0x20 modulo 96; 64 is 96 - 32. With running 100 and 'A' (65), 4 +
    // 65 + 64 = 133, 133 % 96 = 37, and 37 + 32 = 69, 'E'.
    output[i] = static_cast<char>(((running % 96) + value + 64) % 96 + 0x20);
  }
  if (outputSize > 0) {
    output[outputSize - 1] = 0;
  }
  return 0;
}
