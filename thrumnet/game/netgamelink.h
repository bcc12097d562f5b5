// NetGameLink: game packets over a connected comm transport, with a kind byte per packet, a
// 12-byte timing block that measures the round trip, keep-alives and statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/comm/commall.h"

inline constexpr NetMemTag NETGAMELINK_MEMTAG = NetCode("nglk");
inline constexpr int32_t NETGAME_DATA_MAX = 512;
inline constexpr int32_t NETGAME_TIMING_SIZE = 12;
inline constexpr uint8_t NETGAME_KIND_KEEPALIVE = 0;
inline constexpr uint8_t NETGAME_KIND_DISCONNECT = 2;
inline constexpr uint8_t NETGAME_KIND_UNRELIABLE = 5;
inline constexpr uint8_t NETGAME_KIND_BROADCAST = 6;
inline constexpr uint8_t NETGAME_KIND_TIMING = 0x40;

// One packet record; records follow each other at their size. In a run handed to
// NetGameLinkSend a record takes (length + 24) rounded up to 4 bytes: 16 bytes of room behind
// the data take the timing block and kind byte during the send.
struct NetGamePacket {
  int32_t size;
  uint16_t length;
  uint8_t kind;
  uint8_t spare;
  uint8_t data[NETGAME_DATA_MAX + 16];
};
static_assert(offsetof(NetGamePacket, data) == 8);

inline constexpr int32_t NetGameSendRecordSize(int32_t length) { return (length + 24 + 3) & ~3; }

struct NetGameLatencySlot {
  uint16_t minimum;
  uint16_t maximum;
  uint16_t average;
  uint16_t count;
};

struct NetGameLinkStats {
  uint32_t tick;
  uint32_t tickSequence;
  int32_t latency;
  int32_t peerLatency;
  uint32_t created;
  int32_t bytesSent;
  int32_t bytesReceived;
  uint32_t lastSend;
  uint32_t lastReceive;
  uint32_t sendBusySince;
  uint32_t receiveBusySince;
  uint32_t sendQuietSince;
  uint32_t receiveQuietSince;
  int32_t sendRate;
  int32_t sendPacketRate;
  int32_t sendWireRate;
  uint32_t rateTime;
  int32_t transportPacketsSent;
  int32_t transportPacketsReceived;
  int32_t transportPacketsLost;
  int32_t reserved;
  uint8_t connecting;
  uint8_t open;
  uint32_t latencySampleTime;
  int32_t slotIndex;
  NetGameLatencySlot slots[32];
};
static_assert(offsetof(NetGameLinkStats, connecting) == 84);
static_assert(offsetof(NetGameLinkStats, latencySampleTime) == 88);
static_assert(sizeof(NetGameLinkStats) == 352);

struct NetGameLinkRef;

NetGameLinkRef* NetGameLinkCreate(CommTransport* transport, int32_t ownsTransport, int32_t bufferSize);
void NetGameLinkDestroy(NetGameLinkRef* link);
// length 1: exactly one record. Answers the bytes of the records taken, or -1 for a record
// of more than 512 data bytes at the front.
int32_t NetGameLinkSend(NetGameLinkRef* link, NetGamePacket* packet, int32_t length);
// buffer null: discard; size 1: exactly one record. Answers the bytes taken, 0 when none.
int32_t NetGameLinkRecv(NetGameLinkRef* link, void* buffer, int32_t size);
const NetGameLinkStats* NetGameLinkStatus(NetGameLinkRef* link);
void NetGameLinkCallback(CommTransport* transport, int32_t events);
