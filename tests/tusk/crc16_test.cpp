/*
 * Checks CRC16_update against known values, a split run and a separate bit-by-bit calculation,
 * with the running checksum passed in and returned by each call.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tusk/crc16.h"

namespace {

struct CrcCase {
  const char* text;
  uint16_t start;
  uint16_t expected;
};

// Published CRC-16/ARC check values, and start values carried across a split.
TEST(Crc16, KnownValues) {
  const CrcCase cases[] = {
      {"", 0, 0x0000},
      {"", 0xFBEA, 0xFBEA},
      {"abc", 0, 0x9738},
      {"123456789", 0, 0xBB3D},
  };
  for (const CrcCase& test : cases) {
    EXPECT_EQ(CRC16_update(test.text, int32_t(std::strlen(test.text)), test.start), test.expected) << test.text;
  }
}

// Bytes 0 to 3 and then 4 to 8 must give the same result as all nine at once.
TEST(Crc16, StartValueContinuesAnEarlierRun) {
  const char* text = "123456789";
  const uint16_t head = CRC16_update(text, 4, 0);
  EXPECT_EQ(CRC16_update(text + 4, 5, head), 0xBB3D);
}

TEST(Crc16, MatchesABitwiseReference) {
  uint8_t bytes[300];
  // The step of 31 is odd, so the first 256 entries take every byte value once.
  for (int index = 0; index < 300; ++index) bytes[index] = uint8_t(index * 31 + 7);
  uint16_t crc = 0xFBEA;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  EXPECT_EQ(CRC16_update(bytes, 300, 0xFBEA), crc);
}

TEST(Crc16, NoBytesLeavesTheStartValue) {
  EXPECT_EQ(CRC16_update("x", 0, 0x1234), 0x1234);
  // A negative length counts as no bytes.
  EXPECT_EQ(CRC16_update("x", -1, 0x1234), 0x1234);
}

}  // namespace
