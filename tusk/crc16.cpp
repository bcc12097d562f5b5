/*
 * Folds a byte range into a running CRC-16 with one table lookup per byte, from a table built at
 * compile time.
 */
#include "tusk/crc16.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t index = 0; index < 256; ++index) {
    uint32_t crc = index;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[index] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t CRC16_update(const void* data, int32_t count, uint16_t start) {
  auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = start;
  // The low byte picks the entry that stands for eight single-bit shifts; a count of 0 returns
  // start unchanged.
  for (int32_t index = 0; index < count; ++index) crc = kTable[(crc ^ bytes[index]) & 0xFF] ^ (crc >> 8);
  return static_cast<uint16_t>(crc);
}
