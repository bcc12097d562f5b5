// The password text encoder: a keyed byte permutation stepped by a CRC-32
// accumulator turns a password into a fixed number of printable characters
// (0x20 to 0x7F). The receiver, knowing the key, recovers the text up to the
// 0x7F end marker; the characters after it are filler from a process-wide state.
#pragma once
#include <array>
#include <cstdint>

struct TextEncState {
  uint8_t permutation[256];
  uint8_t index;
  uint32_t accumulator;
};

constexpr std::array<uint32_t, 256> TextEncMakeCrcTable() {
  std::array<uint32_t, 256> table = {};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int32_t bit = 0; bit < 8; ++bit) {
      c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  return table;
}

// The standard reflected CRC-32 table (IEEE 802.3).
inline constexpr std::array<uint32_t, 256> TEXTENC_CRC_TABLE = TextEncMakeCrcTable();

// Key schedule. keyLength -1: key is zero-terminated text. passes of 0 or more
// reset the state first; -n mixes n passes into the state as it stands.
void TextEncSetup(TextEncState* state, const uint8_t* key, int32_t keyLength, int32_t passes);
// XORs one stream byte into each byte.
void TextEncStep(TextEncState* state, uint8_t* bytes, int32_t length);
// Writes outputSize - 1 encoded characters and a zero (when outputSize is above 0).
// text may be null, or the output buffer itself. Returns 0.
int32_t TextEncEncode(char* output, int32_t outputSize, const char* text, const uint8_t* key, int32_t keyLength,
                      int32_t passes);
