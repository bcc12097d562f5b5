// The comm transport interface shared by CommUDP, CommTCP and CommSRP: every transport's record
// starts with this table of 14 operations and the public fields behind it.
#pragma once

#include <cstdint>

#include "thrumnet/socket/socket.h"

struct CommTransport;

// Event bits handed to the event callback.
inline constexpr int32_t COMM_EVENT_RECEIVED = 1;
inline constexpr int32_t COMM_EVENT_CALLBACK_SET = 2;
inline constexpr int32_t COMM_EVENT_TICK = 4;

// Results of the status operation.
inline constexpr int32_t COMM_STATUS_IDLE = 1;
inline constexpr int32_t COMM_STATUS_CONNECTING = 2;
inline constexpr int32_t COMM_STATUS_ONLINE = 3;
inline constexpr int32_t COMM_STATUS_FAILED = 4;

// Send flags.
inline constexpr uint32_t COMM_SEND_UNRELIABLE = 1;
inline constexpr uint32_t COMM_SEND_BROADCAST = 2;

// Results shared by the transports.
inline constexpr int32_t COMM_ERROR_NOT_IDLE = -2;
inline constexpr int32_t COMM_ERROR_NOT_ONLINE = -2;
inline constexpr int32_t COMM_ERROR_BAD_ADDRESS = -3;
inline constexpr int32_t COMM_ERROR_NO_SOCKET = -4;
inline constexpr int32_t COMM_ERROR_BIND = -5;
inline constexpr int32_t COMM_ERROR_TOO_LONG = -6;
inline constexpr int32_t COMM_ERROR_EMPTY = -7;
inline constexpr int32_t COMM_ERROR_NO_NATIVE = -9;

using CommEventCallback = void (*)(CommTransport* transport, int32_t events);
using CommNotify = void (*)(CommTransport* transport, const void* data, int32_t length, uint32_t time);

struct CommTransport {
  CommTransport* (*create)(int32_t maxPacket, int32_t inputLength, int32_t outputLength);
  void (*destroy)(CommTransport* transport);
  int32_t (*lookup)(CommTransport* transport, const char* text);
  void (*cancelLookup)(CommTransport* transport);
  int32_t (*listen)(CommTransport* transport, const char* address);
  int32_t (*stopListen)(CommTransport* transport);
  int32_t (*connect)(CommTransport* transport, const char* address);
  int32_t (*disconnect)(CommTransport* transport);
  void (*setCallback)(CommTransport* transport, CommEventCallback callback);
  int32_t (*status)(CommTransport* transport);
  uint32_t (*tick)(CommTransport* transport);
  int32_t (*send)(CommTransport* transport, const void* data, int32_t length, uint32_t flags);
  int32_t (*peek)(CommTransport* transport, void* buffer, int32_t length, uint32_t* when);
  int32_t (*recv)(CommTransport* transport, void* buffer, int32_t length, uint32_t* when);
  CommNotify sendNotify;
  CommNotify recvNotify;
  int32_t memGroup;
  void* userRef;
  SocketRef* socket;
  char name[16];
  int32_t bytesSent;
  int32_t bytesReceived;
  int32_t packetsSent;
  int32_t packetsReceived;
  int32_t packetsLost;
  uint32_t localAddress;  // host order
  uint32_t peerAddress;
  uint16_t localPort;
  uint16_t peerPort;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(CommTransport) == 124);
#endif

// The connection identifier of an address text: a hash over the text from its '#' on;
// without '#' the previous identifier stays.
uint32_t CommConnectionId(const char* address, uint32_t previous);

// Shared by the transports' records: a ring of fixed-size slots that holds one slot less than
// its length.
struct CommRing {
  int32_t slotSize;
  int32_t ringSize;
  int32_t write;
  int32_t read;
  uint8_t* buffer;
};

bool CommRingAlloc(CommRing* ring, int32_t slotSize, int32_t length, NetMemTag tag, int32_t memGroup);
void CommRingFree(CommRing* ring, NetMemTag tag, int32_t memGroup);
// A transport's input and output rings, with slots of the largest packet plus the transport's
// slot header rounded down to words (at most 32764 bytes); on failure neither ring is kept.
bool CommRingAllocPair(CommRing* input, CommRing* output, int32_t slotBytes, int32_t inputLength,
                       int32_t outputLength, NetMemTag tag, int32_t memGroup);
inline int32_t CommRingNext(const CommRing* ring, int32_t offset) {
  offset += ring->slotSize;
  return offset >= ring->ringSize ? 0 : offset;
}
inline int32_t CommRingPrev(const CommRing* ring, int32_t offset) {
  return (offset == 0 ? ring->ringSize : offset) - ring->slotSize;
}
inline bool CommRingEmpty(const CommRing* ring) { return ring->write == ring->read; }
inline bool CommRingFull(const CommRing* ring) { return CommRingNext(ring, ring->write) == ring->read; }
// Slots between from and to.
inline int32_t CommRingCount(const CommRing* ring, int32_t from, int32_t to) {
  return ((to - from + ring->ringSize) % ring->ringSize) / ring->slotSize;
}
inline uint8_t* CommRingSlot(const CommRing* ring, int32_t offset) { return ring->buffer + offset; }

// The address text's parts (NetParseAddrPort bits in the result).
struct CommAddress {
  uint32_t address;
  uint16_t port;
  uint16_t secondPort;
  int32_t parsed;
};
CommAddress CommParseAddress(const char* text);
void CommSockaddr(NetSockaddr* out, uint32_t address, uint16_t port);
