/*
 * Carries game packets over one CommTransport and keeps latency, rate and activity figures for it.
 * NetGameLinkSend passes a run of records to the transport one by one, while incoming datagrams
 * are stored as records in a buffer that NetGameLinkRecv drains. The transport calls
 * NetGameLinkCallback, which runs a pass that receives, refreshes rates and sends keep-alives.
 * Sending, receiving and the callback share one lock; a callback that finds it taken is only
 * counted, and the next NetGameLinkSend makes up for the pass.
 */
#include "thrumnet/game/netgamelink.h"

#include <cstdlib>
#include <cstring>

#include "thrumnet/base/netlib.h"

namespace {

constexpr int32_t kReceiveMax = 528;
// Free room needed before a receive: the 8-byte header, 528 bytes of datagram and 3 for rounding
// up to 4 give 539.
constexpr int32_t kReceiveRoom = 539;
constexpr int32_t kRecordHeader = 8;

}  // namespace

struct NetGameLinkRef {
  CommTransport* transport;
  int32_t ownsTransport;
  int32_t memGroup;
  uint32_t lastSend;
  // Our tick when the last timing block came in; with peerTick it lets SendOne work out the peer's
  // clock.
  uint32_t timingArrival;
  uint32_t peerTick;
  uint32_t lastTimingSent;
  uint32_t slotStart;
  int32_t roundTrip;
  int32_t deviation;
  NetGameLinkStats stats;
  int32_t bytesSinceRate;
  int32_t packetsSinceRate;
  int32_t transportBytesAtRate;
  int32_t transportPacketsAtRate;
  uint8_t* buffer;
  int32_t bufferSize;
  int32_t used;
  NetLock lock;
  int32_t skipped;
  int32_t receiving;
};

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

// A busy phase older than 100 ms turns quiet; a quiet one older than 100 ms turns busy.
void AdvancePhases(uint32_t* busy, uint32_t* quiet, uint32_t now, bool mayTurnBusy) {
  if (*busy != 0 && now - *busy > 100) {
    *busy = 0;
    *quiet = now;
  }
  // A value of 0 means not in that phase. A busy phase ended just above has quiet equal to now, so
  // it cannot flip back within the same call.
  if (mayTurnBusy && *quiet != 0 && now - *quiet > 100) {
    *quiet = 0;
    *busy = now;
  }
}

uint32_t SendFlagsOf(uint8_t kind) {
  switch (kind & ~NETGAME_KIND_TIMING) {
    case NETGAME_KIND_UNRELIABLE:
      return COMM_SEND_UNRELIABLE;
    case NETGAME_KIND_BROADCAST:
      return COMM_SEND_UNRELIABLE | COMM_SEND_BROADCAST;
    default:
      return 0;
  }
}

// Writes the kind byte behind the data, so the record needs room past its length. Answers the
// transport's result, or -1 for a length above 512; at 0 or below no counter or time changes.
int32_t SendOne(NetGameLinkRef* link, NetGamePacket* packet) {
  if (packet->length > NETGAME_DATA_MAX) return -1;
  CommTransport* transport = link->transport;
  const uint32_t now = transport->tick(transport);
  const uint16_t length = packet->length;
  const uint8_t kind = packet->kind;
  int32_t wire = length;
  uint8_t wireKind = kind;
  if ((kind & NETGAME_KIND_TIMING) || now - link->lastTimingSent > 250) {
    uint8_t* block = packet->data + length;
    // The echo is the peer's last clock advanced by the time we held it, so that time drops out of
    // the peer's sample. A peerTick of 1000 held for 40 ms goes out as 1040; a peer receiving it
    // at 1130 gets 90.
    PutU32(block, link->peerTick + (now - link->timingArrival));
    PutU32(block + 4, now);
    const uint16_t latency = uint16_t((link->roundTrip + link->deviation + 1) / 2);
    block[8] = uint8_t(latency >> 8);
    block[9] = uint8_t(latency);
    block[10] = block[11] = 0;
    wire += NETGAME_TIMING_SIZE;
    wireKind |= NETGAME_KIND_TIMING;
  }
  packet->data[wire] = wireKind;
  const int32_t result = transport->send(transport, packet->data, wire + 1, SendFlagsOf(kind));
  packet->length = length;
  packet->kind = kind;
  if (result <= 0) return result;
  link->lastSend = now;
  link->stats.lastSend = now;
  if (wireKind & NETGAME_KIND_TIMING) link->lastTimingSent = now;
  link->stats.bytesSent += length + 1;
  link->bytesSinceRate += length + 1;
  link->packetsSinceRate += 1;
  AdvancePhases(&link->stats.sendBusySince, &link->stats.sendQuietSince, now, true);
  return result;
}

// Blends one round-trip sample in ms into the smoothed values, with the weight in 1024ths.
// Negative samples and those above 2500 are dropped.
void TakeSample(NetGameLinkRef* link, int32_t sample, uint32_t weight, uint32_t receiveTime) {
  if (sample < 0 || sample > 2500) return;
  if (weight >= 1024) {
    link->roundTrip = sample;
    link->deviation = 0;
  } else {
    const int32_t g = int32_t(weight);
    // The deviation comes first because it needs the old round trip. Round trip 100, deviation 0,
    // sample 140 and weight 256 give deviation 10 and round trip 110.
    link->deviation = ((1024 - g) * link->deviation + g * std::abs(sample - link->roundTrip)) / 1024;
    link->roundTrip = ((1024 - g) * link->roundTrip + g * sample) / 1024;
  }
  NetGameLinkStats& stats = link->stats;
  stats.latency = link->roundTrip + link->deviation;
  const uint16_t s = uint16_t(sample);
  // A slot takes samples for 250 ms; the next sample after that moves on to the following slot,
  // overwriting the oldest once all 32 are in use.
  if (receiveTime - link->slotStart >= 250) {
    stats.slotIndex = (stats.slotIndex + 1) % 32;
    stats.slots[stats.slotIndex] = {s, s, s, 1};
    link->slotStart = receiveTime;
  } else {
    NetGameLatencySlot& slot = stats.slots[stats.slotIndex];
    if (s < slot.minimum) slot.minimum = s;
    if (s > slot.maximum) slot.maximum = s;
    slot.average = uint16_t((s + uint32_t(slot.average) * slot.count) / (slot.count + 1u));
    slot.count += 1;
  }
  stats.latencySampleTime = receiveTime;
}

void UseTimingBlock(NetGameLinkRef* link, const uint8_t* block, uint32_t receiveTime) {
  // The weight is the time in ms since the last timing block, so samples close together count
  // little, and one after 1024 ms or more replaces the old values.
  uint32_t weight = receiveTime - link->timingArrival;
  if (weight < 10) weight = 10;
  link->timingArrival = receiveTime;
  link->peerTick = GetU32(block + 4);
  link->stats.peerLatency = (block[8] << 8) | block[9];
  // Cut to signed 16 bits, an echo 10 ms ahead of our clock gives -10, which TakeSample drops.
  TakeSample(link, int16_t(uint16_t(receiveTime - GetU32(block))), weight, receiveTime);
}

// One datagram into the receive buffer; false when nothing was taken from the transport.
bool ReceiveOne(NetGameLinkRef* link) {
  if (link->bufferSize - link->used < kReceiveRoom) return false;
  CommTransport* transport = link->transport;
  // The datagram is received straight into the place of the next record. As long as used has not
  // moved on, a return below discards it and the next datagram overwrites it.
  auto* record = reinterpret_cast<NetGamePacket*>(link->buffer + link->used);
  uint32_t receiveTime = 0;
  const int32_t got = transport->recv(transport, record->data, kReceiveMax, &receiveTime);
  if (got <= 0) return false;
  if (got >= kReceiveMax) return true;  // taken from the transport but too long to keep
  NetGameLinkStats& stats = link->stats;
  stats.tick = transport->tick(transport);
  stats.tickSequence += 1;
  stats.lastReceive = stats.tick;
  stats.bytesReceived += got;
  AdvancePhases(&stats.receiveBusySince, &stats.receiveQuietSince, stats.tick, true);
  int32_t length = got - 1;
  uint8_t kind = record->data[length];
  if (kind & NETGAME_KIND_TIMING) {
    // A datagram too short for the block it announces is dropped.
    if (length < NETGAME_TIMING_SIZE) return true;
    length -= NETGAME_TIMING_SIZE;
    kind &= uint8_t(~NETGAME_KIND_TIMING);
    UseTimingBlock(link, record->data + length, receiveTime);
  }
  // Disconnects and keep-alives end here and do not reach NetGameLinkRecv; a timing block they
  // carried has already been used.
  if (kind == NETGAME_KIND_DISCONNECT) {
    transport->disconnect(transport);
    return true;
  }
  if (kind == NETGAME_KIND_KEEPALIVE) return true;
  record->length = uint16_t(length);
  record->kind = kind;
  record->spare = 0;
  // Header and data rounded up to 4 bytes, without the send side's extra room: 5 data bytes give
  // 16.
  record->size = ((length + 11) & ~3) & 0x7FFF;
  link->used += record->size;
  return true;
}

void ReceiveAll(NetGameLinkRef* link) {
  // A nested call returns at once, so only the outer loop appends at used.
  if (link->receiving) return;
  link->receiving = 1;
  while (ReceiveOne(link)) {
  }
  link->receiving = 0;
}

// Must run with the lock held, as both callers do. Receiving comes first, so the rates and phases
// below include what has just arrived.
void ProcessPass(NetGameLinkRef* link) {
  ReceiveAll(link);
  link->skipped = 0;
  CommTransport* transport = link->transport;
  NetGameLinkStats& stats = link->stats;
  const uint32_t now = transport->tick(transport);
  stats.tick = now;
  stats.tickSequence += 1;
  const uint32_t elapsed = now - stats.rateTime;
  if (elapsed >= 1000) {
    const uint32_t wireBytes = uint32_t(transport->bytesSent - link->transportBytesAtRate) +
                               41u * uint32_t(transport->packetsSent - link->transportPacketsAtRate);
    stats.sendRate = int32_t(1000u * uint32_t(link->bytesSinceRate) / elapsed);
    stats.sendPacketRate = int32_t(1000u * uint32_t(link->packetsSinceRate) / elapsed);
    stats.sendWireRate = int32_t(1000u * wireBytes / elapsed);
    link->bytesSinceRate = 0;
    link->packetsSinceRate = 0;
    link->transportBytesAtRate = transport->bytesSent;
    link->transportPacketsAtRate = transport->packetsSent;
    stats.rateTime = now;
  }
  AdvancePhases(&stats.sendBusySince, &stats.sendQuietSince, now, now - stats.lastSend < 50);
  AdvancePhases(&stats.receiveBusySince, &stats.receiveQuietSince, now, now - stats.lastReceive < 50);
  if (now - link->lastSend > 500) {
    const int32_t depth = transport->send(transport, nullptr, 0, 0);
    if (depth >= 1 && depth <= 7) {
      NetGamePacket keepAlive{};
      // With only the timing flag set, the receiver strips it, finds kind 0 and keeps nothing but
      // the timing.
      keepAlive.kind = NETGAME_KIND_TIMING;
      SendOne(link, &keepAlive);
    }
  }
}

}  // namespace

// The transport must be valid, as it is used at once. Null means memory ran out, and the transport
// then still belongs to the caller, whatever ownsTransport says.
NetGameLinkRef* NetGameLinkCreate(CommTransport* transport, int32_t ownsTransport, int32_t bufferSize) {
  const int32_t group = NetMemGroupCurrent();
  auto* link = static_cast<NetGameLinkRef*>(NetMemAlloc(sizeof(NetGameLinkRef), NETGAMELINK_MEMTAG, group));
  if (link == nullptr) return nullptr;
  std::memset(link, 0, sizeof(*link));
  if (bufferSize < 4096) bufferSize = 4096;
  link->buffer = static_cast<uint8_t*>(NetMemAlloc(bufferSize, NETGAMELINK_MEMTAG, group));
  if (link->buffer == nullptr) {
    NetMemFree(link, NETGAMELINK_MEMTAG, group);
    return nullptr;
  }
  link->bufferSize = bufferSize;
  link->transport = transport;
  link->ownsTransport = ownsTransport;
  link->memGroup = group;
  NetGameLinkStats& stats = link->stats;
  stats.created = transport->tick(transport);
  stats.rateTime = stats.created;
  stats.sendQuietSince = stats.created;
  stats.receiveQuietSince = stats.created;
  for (NetGameLatencySlot& slot : stats.slots) slot = {200, 200, 200, 1};
  link->slotStart = stats.created;
  link->transportBytesAtRate = transport->bytesSent;
  link->transportPacketsAtRate = transport->packetsSent;
  NetLockInit(&link->lock, "netgamelink");
  // The callback is set last because it needs userRef and the lock.
  transport->userRef = link;
  transport->setCallback(transport, &NetGameLinkCallback);
  return link;
}

void NetGameLinkDestroy(NetGameLinkRef* link) {
  CommTransport* transport = link->transport;
  transport->setCallback(transport, nullptr);
  // Taking the lock waits for a pass still running in the callback, and a later callback finds
  // userRef null and returns. Only then can the buffer and the link be freed.
  NetLockEnter(&link->lock);
  transport->userRef = nullptr;
  NetLockLeave(&link->lock);
  if (link->ownsTransport) transport->destroy(transport);
  NetLockDestroy(&link->lock);
  NetMemFree(link->buffer, NETGAMELINK_MEMTAG, link->memGroup);
  NetMemFree(link, NETGAMELINK_MEMTAG, link->memGroup);
}

// Stops at the first record the transport refuses. A failure shows only when no record was taken;
// otherwise the caller goes on from the returned offset.
int32_t NetGameLinkSend(NetGameLinkRef* link, NetGamePacket* packet, int32_t length) {
  NetLockEnter(&link->lock);
  int32_t taken = 0;
  int32_t failure = 0;
  auto* record = reinterpret_cast<uint8_t*>(packet);
  while (length > 0) {
    auto* current = reinterpret_cast<NetGamePacket*>(record);
    if (current->kind == NETGAME_KIND_DISCONNECT) {
      link->transport->disconnect(link->transport);
    } else {
      const int32_t result = SendOne(link, current);
      if (result < 1) {
        failure = result;
        break;
      }
    }
    // Worked out from the length, so size needs no value on entry: 10 data bytes give 36.
    current->size = NetGameSendRecordSize(current->length);
    taken += current->size;
    record += current->size;
    if (length == 1) break;
    length -= current->size;
  }
  if (link->skipped > 0) ProcessPass(link);
  NetLockLeave(&link->lock);
  return taken > 0 ? taken : failure;
}

// Hands out whole records only. When the first one does not fit in size, the answer is 0 and it
// stays in the buffer.
int32_t NetGameLinkRecv(NetGameLinkRef* link, void* buffer, int32_t size) {
  NetLockEnter(&link->lock);
  if (link->used == 0) ReceiveAll(link);
  int32_t taken = 0;
  if (link->used > 0) {
    if (size == 1) size = reinterpret_cast<NetGamePacket*>(link->buffer)->size;
    if (size >= link->used) {
      taken = link->used;
    } else {
      while (taken < link->used) {
        const int32_t next = reinterpret_cast<NetGamePacket*>(link->buffer + taken)->size;
        if (taken + next > size) break;
        taken += next;
      }
    }
    if (buffer && taken > 0) std::memcpy(buffer, link->buffer, size_t(taken));
    std::memmove(link->buffer, link->buffer + taken, size_t(link->used - taken));
    link->used -= taken;
  }
  NetLockLeave(&link->lock);
  return taken;
}

// Returns the link's own statistics, which later calls and callbacks go on changing; the pointer
// ends with NetGameLinkDestroy.
const NetGameLinkStats* NetGameLinkStatus(NetGameLinkRef* link) {
  CommTransport* transport = link->transport;
  NetGameLinkStats& stats = link->stats;
  uint32_t sequence;
  do {
    sequence = stats.tickSequence;
    stats.tick = transport->tick(transport);
  } while (sequence != stats.tickSequence);
  const int32_t status = transport->status(transport);
  stats.connecting = status == COMM_STATUS_CONNECTING;
  stats.open = status == COMM_STATUS_CONNECTING || status == COMM_STATUS_ONLINE;
  stats.transportPacketsSent = transport->packetsSent;
  stats.transportPacketsReceived = transport->packetsReceived;
  stats.transportPacketsLost = transport->packetsLost;
  return &stats;
}

void NetGameLinkCallback(CommTransport* transport, int32_t) {
  auto* link = static_cast<NetGameLinkRef*>(transport->userRef);
  if (link == nullptr) return;
  if (!NetLockTry(&link->lock)) {
    link->skipped += 1;
    return;
  }
  ProcessPass(link);
  NetLockLeave(&link->lock);
}
