/*
 * Packs and splits datagrams in plain byte buffers, keeping no state between calls. Appending puts
 * a packet's length byte after its data, so splitting has to walk the payload backwards from its
 * end.
 */
#include "thrumnet/comm/commudp_wire.h"

#include <cstring>

namespace {
void PutU32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}
uint32_t GetU32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}
}  // namespace

void CommUdpPutHeader(uint8_t* datagram, uint32_t sequence, uint32_t acknowledgement) {
  PutU32(datagram, sequence);
  PutU32(datagram + 4, acknowledgement);
}

void CommUdpGetHeader(const uint8_t* datagram, uint32_t* sequence, uint32_t* acknowledgement) {
  *sequence = GetU32(datagram);
  *acknowledgement = GetU32(datagram + 4);
}

int32_t CommUdpBundleAppend(uint8_t* payload, int32_t payloadLength, const uint8_t* data, int32_t length) {
  std::memcpy(payload + payloadLength, data, size_t(length));
  payload[payloadLength + length] = uint8_t(length);
  return payloadLength + length + 1;
}

int32_t CommUdpUnbundle(uint32_t sequenceField, int32_t payloadLength, const uint8_t* payload,
                        CommUdpItem items[COMMUDP_BUNDLE_MAX + 1]) {
  // The top four bits count the older packets and the low 28 hold the newest sequence. With
  // 0x20000105 and 20 bytes ending in length 5, the oldest is 0x103 at offset 14; a 3 at byte 13
  // then puts 0x104 at offset 10, and 0x105 keeps bytes 0 to 9.
  const int32_t older = int32_t(sequenceField >> 28);
  const uint32_t newest = sequenceField & (COMMUDP_BUNDLE_STEP - 1);
  // Otherwise the oldest sequence would wrap below zero.
  if (uint32_t(older) > newest) return -1;
  int32_t end = payloadLength;
  // The trailing length bytes name the oldest packet last.
  for (int32_t index = 0; index < older; ++index) {
    if (end < 1) return -1;
    const int32_t length = payload[end - 1];
    if (length + 1 > end) return -1;
    end -= length + 1;
    items[index] = {newest - uint32_t(older - index), end, length};
  }
  items[older] = {newest, 0, end};
  return older + 1;
}
