// CommUDP's datagram: an 8-byte header {sequence, acknowledgement} most significant byte first,
// then the payload; a bundle carries several consecutive reliable packets in one datagram.
#pragma once

#include <cstdint>

inline constexpr int32_t COMMUDP_HEADER = 8;
inline constexpr int32_t COMMUDP_PAYLOAD_MAX = 536;

// Sequences of the control datagrams.
inline constexpr uint32_t COMMUDP_SEQ_CONNECT = 1;
inline constexpr uint32_t COMMUDP_SEQ_REPLY = 2;
inline constexpr uint32_t COMMUDP_SEQ_DISCONNECT = 3;
inline constexpr uint32_t COMMUDP_SEQ_RESEND = 4;
inline constexpr uint32_t COMMUDP_SEQ_POKE = 5;
inline constexpr uint32_t COMMUDP_SEQ_UNRELIABLE = 128;
inline constexpr uint32_t COMMUDP_SEQ_RELIABLE = 256;
inline constexpr uint32_t COMMUDP_BUNDLE_STEP = 0x10000000;
inline constexpr int32_t COMMUDP_BUNDLE_MAX = 15;

void CommUdpPutHeader(uint8_t* datagram, uint32_t sequence, uint32_t acknowledgement);
void CommUdpGetHeader(const uint8_t* datagram, uint32_t* sequence, uint32_t* acknowledgement);

// Appends an older packet behind a bundle's payload: its data, then its length byte. The
// caller keeps the payload within its room and the packet within 255 bytes.
int32_t CommUdpBundleAppend(uint8_t* payload, int32_t payloadLength, const uint8_t* data, int32_t length);

struct CommUdpItem {
  uint32_t sequence;
  int32_t offset;  // into the payload
  int32_t length;
};

// Splits a datagram into its packets, oldest first: one for a plain sequence, n + 1 for a
// bundle of n older packets. -1 when the length bytes do not add up within the payload.
int32_t CommUdpUnbundle(uint32_t sequenceField, int32_t payloadLength, const uint8_t* payload,
                        CommUdpItem items[COMMUDP_BUNDLE_MAX + 1]);
