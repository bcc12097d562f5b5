// ProtoPing: ICMP echo requests written whole as IPv4 datagrams on one raw socket, replies
// matched by identifier and sequence, results polled by the owner. One shared instance.
#pragma once

#include <cstdint>

#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"

struct SocketRef;

inline constexpr NetMemTag PROTOPING_MEMTAG = NetCode("ppng");
inline constexpr int32_t PROTOPING_DEFAULT_CAPACITY = 32;
inline constexpr uint16_t PROTOPING_DEFAULT_IDENTIFIER = 26451;
inline constexpr uint32_t PROTOPING_DEFAULT_TIMEOUT_MS = 5000;
inline constexpr int32_t PROTOPING_BUFFER_SIZE = 284;
inline constexpr int32_t PROTOPING_MAX_PAYLOAD = 256;
inline constexpr int32_t PROTOPING_IP_HEADER = 20;
inline constexpr int32_t PROTOPING_ECHO_HEADER = 28;  // IPv4 and ICMP echo headers
inline constexpr uint8_t PROTOPING_ECHO_REPLY = 0;
inline constexpr uint8_t PROTOPING_ECHO_REQUEST = 8;

struct ProtoPingEntry {
  uint32_t address;
  uint32_t timeout;
  uint32_t sendTime;
  uint8_t* payload;
  uint16_t payloadLength;
  uint16_t sequence;
  uint16_t roundTrip;
  uint8_t replyType;
  uint8_t flags;  // PROTOPING_FLAG_*
};
inline constexpr uint8_t PROTOPING_FLAG_ANSWERED = 1;
inline constexpr uint8_t PROTOPING_FLAG_NUMERIC = 2;

struct ProtoPingRef {
  SocketRef* socket;
  NetLock lock;
  int32_t memGroup;
  int32_t sequence;
  int32_t references;
  int32_t capacity;
  int32_t pending;
  uint16_t identifier;
  uint8_t verbosity;
  ProtoPingEntry* requests;
};

struct ProtoPingResult {
  char addressText[NET_ADDR_TEXT_SIZE];
  uint32_t address;
  int16_t roundTrip;  // -1 when the request timed out
  uint16_t sequence;
  uint8_t replyType;
  uint8_t numeric;
};

// One decoded reply datagram.
struct ProtoPingReply {
  uint16_t identifier;
  uint16_t sequence;
  uint8_t type;
  uint32_t address;      // the replying host, host order
  uint32_t receiveTime;  // NetClockMs at receipt
  int32_t payloadOffset;
  int32_t payloadLength;
};

// Internet checksum (RFC 1071) over big-endian 16-bit words.
uint16_t ProtoPingChecksum(const uint8_t* data, int32_t length);
// Writes an echo request datagram into a buffer of PROTOPING_BUFFER_SIZE zero bytes;
// returns its total length. length < 0: data is a text sent with its terminating zero.
int32_t ProtoPingBuild(uint8_t* buffer, uint32_t address, uint16_t identifier, uint16_t sequence, const void* data,
                       int32_t length, int32_t timeToLive);

ProtoPingRef* ProtoPingCreate(int32_t capacity);
void ProtoPingDestroy(ProtoPingRef* ping);
int32_t ProtoPingControl(ProtoPingRef* ping, NetFourCC selector, int32_t value);
int32_t ProtoPingRequest(ProtoPingRef* ping, const char* addressText, const void* data, int32_t length,
                         int32_t timeout, int32_t timeToLive);
int32_t ProtoPingRequestAddr(ProtoPingRef* ping, uint32_t address, const void* data, int32_t length, int32_t timeout,
                             int32_t timeToLive);
int32_t ProtoPingSend(ProtoPingRef* ping, uint32_t address, const void* data, int32_t length, int32_t timeout,
                      int32_t timeToLive, int32_t numeric);
// The oldest finished request: its round trip, -1 when it timed out, 0 when none is finished.
int32_t ProtoPingResponse(ProtoPingRef* ping, void* buffer, int32_t* length, ProtoPingResult* result);
int32_t ProtoPingCallback(SocketRef* socket, int32_t event, void* ping);
// The reply's identifier, or -1 for a datagram that is not a readable reply.
int32_t ProtoPingDecode(ProtoPingRef* ping, ProtoPingReply* reply, const uint8_t* datagram, const NetSockaddr* from,
                        int32_t length);
// Records a decoded reply against its request (under the lock).
void ProtoPingRecord(ProtoPingRef* ping, const ProtoPingReply& reply, const uint8_t* datagram);

// The "$%08x"-style address text of a host-order address, and back.
void ProtoPingAddrText(char* text, uint32_t address);
uint32_t ProtoPingTextAddr(const char* text);
