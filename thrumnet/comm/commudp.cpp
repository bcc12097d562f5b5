/*
 * Gives reliable, ordered and plain unreliable packets over datagram sockets that several
 * instances may share. The instances hang in one global list under one global lock, and each
 * ProcessAll pass reads one datagram into a shared buffer, offers it to the instance it belongs to
 * and runs the timers of them all. Reliable packets stay in the output ring until acknowledged,
 * several may share a datagram, and a receiver that sees a gap asks for a resend. Passes come from
 * the socket callback, from Take on an empty ring and, after a skipped callback, from Send.
 */
#include "thrumnet/comm/commudp.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/comm/commudp_wire.h"

namespace {

enum UdpState : int32_t { kFailed = 0, kIdle = 1, kConnecting = 2, kListening = 3, kOnline = 4, kClosed = 5 };

// Four 4-byte fields come before the data, which is the 16 of kSlotHeader. The sequence number
// lets acknowledgements be matched to queued packets.
struct UdpSlot {
  int32_t length;
  uint32_t time;
  uint32_t sequence;
  uint32_t acknowledgement;
  uint8_t data[1];
};
constexpr int32_t kSlotHeader = 16;

struct CommUdpRef {
  // Must stay first: Self casts the public CommTransport pointer back to this struct.
  CommTransport common;
  CommUdpRef* next;
  SocketRef* socket;
  NetSockaddr peer;
  int32_t state;
  uint32_t connectionId;
  CommRing input;
  // Next reliable sequence to store; one less is the acknowledgement we send.
  uint32_t expectedReliable;
  uint32_t expectedUnreliable;
  uint32_t lastAckSent;
  // Reliable bytes stored since we last sent an acknowledgement; 2048 of them force one out.
  int32_t unackedBytes;
  CommRing output;  // read = oldest unacknowledged
  // Splits the output ring: from read up to here packets are sent but unacknowledged, from here up
  // to write they still wait for their first or repeated sending.
  int32_t sendOffset;
  uint32_t nextReliable;
  uint32_t nextUnreliable;
  int32_t lastSendError;
  uint32_t lastSend;
  uint32_t lastReceive;
  uint32_t lastTickEvent;
  int32_t callbackDepth;
  int32_t pendingEvents;
  CommEventCallback callback;
  uint16_t boundPort;
};

// The datagram just read by a pass, shared by every instance.
struct SharedReceive {
  int32_t length;  // payload bytes, -1 when there is none
  uint32_t time;
  uint32_t sequence;
  uint32_t acknowledgement;
  uint8_t datagram[COMMUDP_HEADER + COMMUDP_PAYLOAD_MAX];
  NetSockaddr from;
  SocketRef* socket;
  // Set once an instance has taken the datagram, so that later steps of the pass leave it alone.
  bool consumed;
};

CommUdpRef* gList = nullptr;
NetLock gLock;
// Callbacks that found the lock taken; Send makes up for them.
int32_t gSkipped = 0;
uint32_t gBundleAllowance = 0x20000000;
SharedReceive gReceive;

UdpSlot* SlotAt(const CommRing& ring, int32_t offset) {
  return reinterpret_cast<UdpSlot*>(CommRingSlot(&ring, offset));
}

CommUdpRef* Self(CommTransport* transport) { return reinterpret_cast<CommUdpRef*>(transport); }

bool PeerKnown(const CommUdpRef* udp) {
  return udp->peer.family == NET_AF_INET && SockaddrInGetAddr(&udp->peer) != 0;
}

bool SameSender(const NetSockaddr& a, const NetSockaddr& b) { return SockaddrCompare(&a, &b) == 0; }

// Tells whether another listed instance uses the same socket, in which case closing it would cut
// that one off. Call with the lock held.
bool SocketShared(const CommUdpRef* udp) {
  for (const CommUdpRef* other = gList; other; other = other->next) {
    if (other != udp && other->socket == udp->socket) return true;
  }
  return false;
}

// Largest packet the transport takes: the slot's room, at most one datagram's payload.
int32_t MaxLength(const CommUdpRef* udp) {
  const int32_t room = udp->output.slotSize - kSlotHeader;
  return room < COMMUDP_PAYLOAD_MAX ? room : COMMUDP_PAYLOAD_MAX;
}

bool SendDatagram(CommUdpRef* udp, uint32_t sequence, uint32_t acknowledgement, const uint8_t* payload,
                  int32_t length, const NetSockaddr* to) {
  uint8_t datagram[COMMUDP_HEADER + COMMUDP_PAYLOAD_MAX];
  CommUdpPutHeader(datagram, sequence, acknowledgement);
  if (length > 0) std::memcpy(datagram + COMMUDP_HEADER, payload, size_t(length));
  const int32_t total = length + COMMUDP_HEADER;
  const int32_t sent = SocketSendto(udp->socket, reinterpret_cast<const char*>(datagram), total, 0, to,
                                    int32_t(sizeof(NetSockaddr)));
  if (sent != total) {
    // A failed send leaves lastSend and the counters unchanged, so the timers that depend on
    // lastSend remain due.
    udp->lastSendError = sent;
    return false;
  }
  udp->lastSend = NetClockMs();
  udp->common.bytesSent += total;
  udp->common.packetsSent += 1;
  // Sequences above 255 carry an up-to-date acknowledgement in their header when sent for reliable
  // traffic, so the count of bytes owed starts again.
  if (sequence > 255) udp->unackedBytes = 0;
  return true;
}

bool SendControl(CommUdpRef* udp, uint32_t sequence) {
  // In control datagrams the acknowledgement field holds the connection id instead, which the
  // receiver checks in ControlStep.
  return SendDatagram(udp, sequence, udp->connectionId, nullptr, 0, &udp->peer);
}

void Reset(CommUdpRef* udp) {
  udp->input.write = udp->input.read = 0;
  udp->output.write = udp->output.read = udp->sendOffset = 0;
  udp->nextReliable = udp->expectedReliable = COMMUDP_SEQ_RELIABLE;
  udp->nextUnreliable = udp->expectedUnreliable = COMMUDP_SEQ_UNRELIABLE;
  // One below the first reliable sequence, which says that nothing has been received yet.
  udp->lastAckSent = COMMUDP_SEQ_RELIABLE - 1;
  udp->unackedBytes = 0;
  const uint32_t now = NetClockMs();
  // Back-dated so that the first CONNECT or POKE is due on the next pass, not a second later.
  udp->lastSend = now - 5000;
  udp->lastReceive = now - 5000;
}

void RecordAddresses(CommUdpRef* udp) {
  udp->common.peerAddress = SockaddrInGetAddr(&udp->peer);
  udp->common.peerPort = SockaddrInGetPort(&udp->peer);
  udp->common.localPort = udp->boundPort;
  udp->common.localAddress = SocketGetLocalAddr();
}

// Sent and unacknowledged bytes, which the transmit budget counts against.
int32_t InFlightBytes(const CommUdpRef* udp) {
  int32_t bytes = 0;
  for (int32_t offset = udp->output.read; offset != udp->sendOffset; offset = CommRingNext(&udp->output, offset)) {
    bytes += SlotAt(udp->output, offset)->length;
  }
  return bytes;
}

// Sends waiting packets as bundles while the budget lasts. Each datagram holds a run of new
// packets, newest first, and may be topped up with older ones that were sent but not yet
// acknowledged.
void TransmitPending(CommUdpRef* udp) {
  const CommRing& out = udp->output;
  // At most about 2048 bytes are to be unacknowledged at once: with 1900 in flight, 148 remain.
  int32_t budget = 2048 - InFlightBytes(udp);
  // If nothing has gone out for over 250 ms, a little is allowed anyway; without this a full
  // window whose acknowledgements were lost would never move again.
  if (budget < 256 && NetClockMs() - udp->lastSend > 250) budget = 256;
  while (budget > 0 && udp->sendOffset != out.write) {
    int32_t room = budget < COMMUDP_PAYLOAD_MAX ? budget : COMMUDP_PAYLOAD_MAX;
    const int32_t first = udp->sendOffset;
    int32_t newest = first;
    int32_t taken = 0;
    for (int32_t offset = first; offset != out.write && taken < 8; offset = CommRingNext(&out, offset)) {
      const UdpSlot* slot = SlotAt(out, offset);
      // The extra byte is the length that bundling adds. With room for 148 and three packets of
      // 60, room goes 148, 87, 26 and the third has to wait for another datagram.
      const int32_t cost = slot->length + 1;
      // The first packet is taken whatever its size, so a large one cannot block the queue. Later
      // ones must fit and have a length of at most 255.
      if (taken > 0 && (room - cost <= 0 || slot->length > 255)) break;
      room -= cost;
      newest = offset;
      ++taken;
      // A packet this long ends the run and so becomes the newest, the one copied in first without
      // going through CommUdpBundleAppend.
      if (slot->length > 250) break;
    }
    // Advanced before sending: if the send fails, the run counts as in flight and is recovered by
    // AcknowledgeTimer or by a resend request.
    udp->sendOffset = CommRingNext(&out, newest);

    uint8_t payload[COMMUDP_PAYLOAD_MAX];
    const UdpSlot* head = SlotAt(out, newest);
    uint32_t sequence = head->sequence;
    int32_t length = head->length;
    std::memcpy(payload, head->data, size_t(length));
    int32_t oldest = newest;
    while (oldest != first) {
      oldest = CommRingPrev(&out, oldest);
      const UdpSlot* slot = SlotAt(out, oldest);
      length = CommUdpBundleAppend(payload, length, slot->data, slot->length);
      // The header carries the newest packet's sequence plus one step per added packet: 300, 301
      // and 302 together go as 302 plus two steps.
      sequence += COMMUDP_BUNDLE_STEP;
      if (udp->common.sendNotify) udp->common.sendNotify(&udp->common, slot->data, slot->length, 0);
    }
    // Older unacknowledged packets ride along while the datagram stays small.
    while (oldest != out.read && sequence <= gBundleAllowance) {
      const int32_t previous = CommRingPrev(&out, oldest);
      const UdpSlot* slot = SlotAt(out, previous);
      // A 20-byte payload can take along an older 30-byte packet (51), but not a 44-byte one (65).
      // These spare copies can fill a gap without a resend; the receiver drops those it already
      // has.
      if (length + slot->length + 1 >= 65) break;
      length = CommUdpBundleAppend(payload, length, slot->data, slot->length);
      sequence += COMMUDP_BUNDLE_STEP;
      oldest = previous;
    }
    if (oldest == out.read) {
      gBundleAllowance = 0x20000000;
    } else {
      // Grows while bundles fail to reach back to the oldest unacknowledged packet: 0x20000000,
      // 0x40000000, 0x80000000, then 0xF0000000, where it stays. The value is shared by the
      // instances.
      gBundleAllowance = gBundleAllowance >= 0x80000000u ? 0xF0000000u : gBundleAllowance * 2;
    }
    udp->lastAckSent = udp->expectedReliable - 1;
    if (!SendDatagram(udp, sequence, udp->lastAckSent, payload, length, &udp->peer)) return;
    budget -= length;
  }
}

// Releases acknowledged packets from the output ring, and on a resend request goes back and
// transmits again from the first missing one.
void ProcessAcknowledgement(CommUdpRef* udp, uint32_t acknowledgement, uint32_t sequence) {
  CommRing& out = udp->output;
  // A normal acknowledgement names the last packet received, a resend request the first one
  // wanted. A request for 300 therefore releases up to 299 and repeats from 300.
  const uint32_t limit = sequence == COMMUDP_SEQ_RESEND ? acknowledgement - 1 : acknowledgement;
  while (out.read != out.write && SlotAt(out, out.read)->sequence <= limit) {
    // Keeps sendOffset from falling behind read, where InFlightBytes would count slots that are no
    // longer in use.
    if (udp->sendOffset == out.read) udp->sendOffset = CommRingNext(&out, out.read);
    out.read = CommRingNext(&out, out.read);
  }
  if (sequence == COMMUDP_SEQ_RESEND) {
    udp->sendOffset = out.read;
    TransmitPending(udp);
  }
}

int32_t FreeSlots(const CommRing& ring) {
  // One slot never gets filled, so 32 slots with 10 in use leave 21.
  return ring.ringSize / ring.slotSize - 1 - CommRingCount(&ring, ring.read, ring.write);
}

// 1 stored, 0 duplicate or empty, 2 dropped for room, -1 out of order (a resend was asked).
int32_t Accept(CommUdpRef* udp, uint32_t sequence, const uint8_t* data, int32_t length, uint32_t time) {
  CommRing& in = udp->input;
  if (CommRingFull(&in)) return 2;
  if (length > in.slotSize - kSlotHeader) return 2;
  const bool reliable = sequence >= COMMUDP_SEQ_RELIABLE;
  if (!reliable && sequence >= COMMUDP_SEQ_UNRELIABLE) {
    // Distance modulo 128, so it also works across the wrap at 255: 203 with 200 expected gives 3,
    // and 129 with 254 expected gives 3 too. A gap of 32 or more with a lower number is taken for
    // a late packet, which is still stored but does not move the expected number.
    const uint32_t gap = (sequence - udp->expectedUnreliable) & 0x7F;
    if (sequence > udp->expectedUnreliable || gap < 32) {
      udp->common.packetsLost += int32_t(gap);
      udp->expectedUnreliable = sequence + 1 == 256 ? COMMUDP_SEQ_UNRELIABLE : sequence + 1;
    }
    // The last few slots are kept for reliable packets, whose loss would cost a resend.
    if (FreeSlots(in) < 5) return 2;
  } else {
    // Already stored, for instance a spare copy from a bundle.
    if (sequence < udp->expectedReliable) return 0;
    if (sequence > udp->expectedReliable) {
      udp->common.packetsLost += int32_t(sequence - udp->expectedReliable);
      // Names the packet we need in the acknowledgement field; ProcessAcknowledgement on the other
      // side goes back to it.
      SendDatagram(udp, COMMUDP_SEQ_RESEND, udp->expectedReliable, nullptr, 0, &udp->peer);
      return -1;
    }
    // An empty datagram serves as a bare acknowledgement. It uses the sender's next sequence
    // without spending it, so expectedReliable must not move.
    if (length == 0) return 0;
  }
  UdpSlot* slot = SlotAt(in, in.write);
  slot->length = length;
  slot->time = time;
  slot->sequence = sequence;
  slot->acknowledgement = 0;
  std::memcpy(slot->data, data, size_t(length));
  in.write = CommRingNext(&in, in.write);
  if (reliable) {
    udp->expectedReliable += 1;
    udp->unackedBytes += length;
  }
  udp->pendingEvents |= COMM_EVENT_RECEIVED;
  if (udp->common.recvNotify) {
    udp->callbackDepth += 1;
    udp->common.recvNotify(&udp->common, slot->data, length, time);
    udp->callbackDepth -= 1;
  }
  return 1;
}

// Handles the handshake and the closing of a connection for an instance whose peer is already set.
void ControlStep(CommUdpRef* udp, const SharedReceive& rx, uint32_t now) {
  if (rx.length > 0) return;
  // The id must match. A CONNECT with another id from the same peer means that it has begun a
  // different connection, so this one ends; other mismatches are ignored.
  if (rx.acknowledgement != udp->connectionId) {
    if (rx.sequence == COMMUDP_SEQ_CONNECT) udp->state = kClosed;
    return;
  }
  udp->lastReceive = now - 1000;
  if (rx.sequence == COMMUDP_SEQ_CONNECT) {
    RecordAddresses(udp);
    // A CONNECT is answered but does not bring us online; that takes the peer's REPLY or, in
    // Deliver, its first data packet.
    SendControl(udp, COMMUDP_SEQ_REPLY);
  } else if (rx.sequence == COMMUDP_SEQ_REPLY && udp->state == kConnecting) {
    RecordAddresses(udp);
    udp->state = kOnline;
  } else if (rx.sequence == COMMUDP_SEQ_DISCONNECT && udp->state == kOnline) {
    udp->state = kClosed;
  }
}

void Deliver(CommUdpRef* udp, SharedReceive& rx) {
  udp->common.bytesReceived += rx.length + COMMUDP_HEADER;
  udp->common.packetsReceived += 1;
  const uint8_t* payload = rx.datagram + COMMUDP_HEADER;
  // The peer sends data once it is online, so its first packet stands in for a REPLY that was lost
  // or overtaken.
  if (udp->state == kConnecting && (rx.sequence == COMMUDP_SEQ_UNRELIABLE || rx.sequence == COMMUDP_SEQ_RELIABLE)) {
    RecordAddresses(udp);
    udp->state = kOnline;
  }
  if (rx.sequence >= COMMUDP_SEQ_CONNECT && rx.sequence <= COMMUDP_SEQ_DISCONNECT) {
    ControlStep(udp, rx, NetClockMs());
  } else if (udp->state == kOnline) {
    udp->lastReceive = rx.time;
    if (rx.sequence == COMMUDP_SEQ_RESEND) {
      ProcessAcknowledgement(udp, rx.acknowledgement, rx.sequence);
    } else if (rx.sequence >= COMMUDP_BUNDLE_STEP) {
      CommUdpItem items[COMMUDP_BUNDLE_MAX + 1];
      const int32_t count = CommUdpUnbundle(rx.sequence, rx.length, payload, items);
      for (int32_t index = 0; index < count; ++index) {
        ProcessAcknowledgement(udp, rx.acknowledgement, items[index].sequence);
        // After a gap the resend has been requested; going on with the rest of the bundle would
        // only ask for it again.
        if (Accept(udp, items[index].sequence, payload + items[index].offset, items[index].length, rx.time) == -1) break;
      }
    } else {
      ProcessAcknowledgement(udp, rx.acknowledgement, rx.sequence);
      Accept(udp, rx.sequence, payload, rx.length, rx.time);
    }
  }
  // Set even if the state had no use for the datagram, so that nothing later in the pass takes it
  // for a new connection.
  rx.consumed = true;
}

void Timers(CommUdpRef* udp, uint32_t now) {
  if (udp->state == kConnecting && now - udp->lastSend > 1000) SendControl(udp, COMMUDP_SEQ_CONNECT);
  // Picks up what Send left waiting, or what an earlier pass could not fit into its budget.
  if (udp->state == kOnline && udp->sendOffset != udp->output.write) TransmitPending(udp);
  // Gives up after 120 seconds of silence, provided we sent something in the last 2 seconds that
  // the peer could have answered.
  if (udp->state == kOnline && now - udp->lastReceive > 120000 && now - udp->lastSend < 2000) {
    SendControl(udp, COMMUDP_SEQ_DISCONNECT);
    udp->state = kClosed;
    // Cleared after the DISCONNECT has gone out, as that datagram carries the id.
    udp->connectionId = 0;
  }
  // Gives the other side a datagram from which LearnAddress can take our actual address and port.
  if (udp->state == kListening && PeerKnown(udp) && now - udp->lastSend > 1000) SendControl(udp, COMMUDP_SEQ_POKE);
  // A regular event, a little over four times a second at most, for callers that rely on the
  // callback to keep running.
  if (udp->pendingEvents == 0 && now - udp->lastTickEvent > 250) {
    udp->pendingEvents |= COMM_EVENT_TICK;
    udp->lastTickEvent = now;
  }
}

void Events(CommUdpRef* udp) {
  if (udp->callbackDepth != 0 || udp->pendingEvents == 0) return;
  const int32_t events = udp->pendingEvents;
  // Cleared first, so that what the callback itself brings about is reported on a later pass.
  udp->pendingEvents = 0;
  if (udp->callback) {
    udp->callbackDepth += 1;
    udp->callback(&udp->common, events);
    udp->callbackDepth -= 1;
  }
}

void AcknowledgeTimer(CommUdpRef* udp, uint32_t now) {
  // Packets still waiting to go out will carry the acknowledgement themselves, so there is nothing
  // to do here.
  if (udp->state != kOnline || udp->sendOffset != udp->output.write) return;
  const bool unacked = udp->output.read != udp->output.write;
  const uint32_t sinceSend = now - udp->lastSend;
  // Due 100 ms after the last send if the peer lacks our latest acknowledgement or we lack theirs,
  // after 2500 ms in any case to show that we are alive, or as soon as 2048 received bytes are
  // owed.
  const bool due = (sinceSend > 100 && (udp->lastAckSent != udp->expectedReliable - 1 || unacked)) ||
                   sinceSend > 2500 || udp->unackedBytes >= 2048;
  if (!due) return;
  udp->unackedBytes = 0;
  if (unacked) {
    // Steps back over the newest packet so that TransmitPending repeats it, with older
    // unacknowledged ones added where they fit.
    udp->sendOffset = CommRingPrev(&udp->output, udp->sendOffset);
    TransmitPending(udp);
  } else {
    udp->lastAckSent = udp->expectedReliable - 1;
    // Sent with the next unused reliable sequence, so a peer that missed earlier packets notices
    // the gap and asks for them.
    SendDatagram(udp, udp->nextReliable, udp->lastAckSent, nullptr, 0, &udp->peer);
  }
}

// Reads at most one datagram into the shared buffer and returns whether a socket had one. Length
// -1 with consumed set tells the rest of the pass that there is nothing to deliver.
bool ReadOne(SharedReceive& rx) {
  rx.length = -1;
  rx.socket = nullptr;
  rx.consumed = true;
  for (CommUdpRef* udp = gList; udp; udp = udp->next) {
    if (udp->socket == nullptr) continue;
    bool seen = false;
    // Instances sharing a socket are passed over after the first, so each socket is polled once
    // per call.
    for (CommUdpRef* earlier = gList; earlier != udp; earlier = earlier->next) seen |= earlier->socket == udp->socket;
    if (seen) continue;
    int32_t fromLength = sizeof(rx.from);
    const int32_t got = SocketRecvfrom(udp->socket, reinterpret_cast<char*>(rx.datagram), sizeof(rx.datagram), 0,
                                       &rx.from, &fromLength);
    if (got <= 0) continue;
    if (got < COMMUDP_HEADER) return true;  // too short to hold a header: dropped
    rx.length = got - COMMUDP_HEADER;
    rx.time = SockaddrInGetMisc(&rx.from);
    CommUdpGetHeader(rx.datagram, &rx.sequence, &rx.acknowledgement);
    rx.socket = udp->socket;
    rx.consumed = false;
    return true;
  }
  return false;
}

// Takes over the sender's real port if the address and connection id fit an instance that is still
// being set up, as when a router has changed the port.
void LearnAddress(SharedReceive& rx) {
  if (rx.consumed || (rx.sequence != COMMUDP_SEQ_POKE && rx.sequence != COMMUDP_SEQ_CONNECT)) return;
  if (rx.from.family != NET_AF_INET) return;
  for (CommUdpRef* udp = gList; udp; udp = udp->next) {
    if ((udp->state == kConnecting || udp->state == kListening) && PeerKnown(udp) && udp->socket == rx.socket &&
        udp->connectionId == rx.acknowledgement && SockaddrInGetAddr(&udp->peer) == SockaddrInGetAddr(&rx.from)) {
      udp->peer = rx.from;
      std::memset(udp->peer.data + 6, 0, 8);
      return;
    }
  }
}

// Turns a listener into a connecting instance for the sender of a CONNECT. If a peer was named in
// Listen, just that one is let in.
void AcceptConnection(CommUdpRef* target, SharedReceive& rx) {
  if (target == nullptr || rx.consumed || rx.length != 0) return;
  if (PeerKnown(target) && !SameSender(target->peer, rx.from)) return;
  target->peer = rx.from;
  std::memset(target->peer.data + 6, 0, 8);
  // Must be kConnecting before the peer's answer comes: ControlStep accepts a REPLY in no other
  // state. The CONNECT sent below asks for that REPLY.
  target->state = kConnecting;
  ControlStep(target, rx, NetClockMs());
  SendControl(target, COMMUDP_SEQ_CONNECT);
  rx.consumed = true;
}

// One pass over the list, with the lock held. It runs even when no datagram was read, as the
// timers and events depend on it.
int32_t ProcessAll() {
  SharedReceive& rx = gReceive;
  const bool read = ReadOne(rx);
  CommUdpRef* listenTarget = nullptr;
  for (CommUdpRef* udp = gList; udp; udp = udp->next) {
    uint32_t now = NetClockMs();
    if (listenTarget == nullptr && !rx.consumed && udp->state == kListening && udp->socket == rx.socket &&
        rx.length == 0 && rx.sequence == COMMUDP_SEQ_CONNECT && rx.acknowledgement == udp->connectionId) {
      // Just noted for now: an instance further down the list may already be connected to this
      // sender and has the first claim on the datagram.
      listenTarget = udp;
    }
    if (!rx.consumed && udp->state != kListening && udp->state != kClosed && udp->socket == rx.socket &&
        SameSender(udp->peer, rx.from)) {
      Deliver(udp, rx);
    }
    Timers(udp, now);
    Events(udp);
    // Timers or the callback may have sent something and moved lastSend past the earlier reading,
    // which would make the unsigned difference wrap.
    now = NetClockMs();
    AcknowledgeTimer(udp, now);
  }
  // Comes before AcceptConnection, so a listener expecting this peer on another port has the right
  // one when the sender is compared.
  LearnAddress(rx);
  AcceptConnection(listenTarget, rx);
  return read ? 1 : 0;
}

void DrainUnderLock() {
  // Ends with a pass that found no datagram, so the timers have run at least once.
  while (ProcessAll() != 0) {
  }
  gSkipped = 0;
}

int32_t UdpSocketCallback(SocketRef*, int32_t, void*) {
  if (!NetLockTry(&gLock)) {
    // Counted so that a Send holding the lock can do the missed work before it returns.
    gSkipped += 1;
    return 0;
  }
  DrainUnderLock();
  NetLockLeave(&gLock);
  return 0;
}

// The global lock lives as long as the list has members: the first instance creates it and
// ListRemove destroys it with the last.
void ListAdd(CommUdpRef* udp) {
  if (gList == nullptr) NetLockInit(&gLock, "commudp-global");
  NetLockEnter(&gLock);
  udp->next = gList;
  gList = udp;
  NetLockLeave(&gLock);
}

void ListRemove(CommUdpRef* udp) {
  NetLockEnter(&gLock);
  // Walks the links rather than the nodes, so the head needs no special case.
  for (CommUdpRef** link = &gList; *link; link = &(*link)->next) {
    if (*link == udp) {
      *link = udp->next;
      break;
    }
  }
  // Decided while the lock is still held, when the list cannot change.
  const bool last = gList == nullptr;
  NetLockLeave(&gLock);
  if (last) NetLockDestroy(&gLock);
}

// Finds a socket another instance has bound to this port; a second one could not be relied on to
// bind there.
SocketRef* SharedSocketOnPort(const CommUdpRef* udp, uint16_t port) {
  for (const CommUdpRef* other = gList; other; other = other->next) {
    if (other != udp && other->socket && other->boundPort == port) return other->socket;
  }
  return nullptr;
}

bool BindTo(SocketRef* socket, uint16_t port) {
  NetSockaddr local;
  CommSockaddr(&local, 0, port);
  return SocketBind(socket, &local, sizeof(local)) == 0;
}

uint16_t BoundPort(SocketRef* socket) {
  NetSockaddr bound{};
  if (SocketInfo(socket, NetCode("bind"), 0, &bound, sizeof(bound)) != 0) return 0;
  return SockaddrInGetPort(&bound);
}

void UseSocket(CommUdpRef* udp, SocketRef* socket, uint16_t port) {
  udp->socket = socket;
  udp->common.socket = socket;
  udp->boundPort = port;
}

void ForgetSocket(CommUdpRef* udp) { UseSocket(udp, nullptr, 0); }

int32_t Listen(CommTransport* transport, const char* text) {
  CommUdpRef* udp = Self(transport);
  const CommAddress address = CommParseAddress(text);
  if (!(address.parsed & NET_PARSE_PORT)) return COMM_ERROR_BAD_ADDRESS;
  // Opened before the state is checked, so each path below that does not use it has to close it.
  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  if (socket == nullptr) return COMM_ERROR_NO_SOCKET;
  NetLockEnter(&gLock);
  int32_t result = 0;
  if (udp->state != kIdle) {
    SocketClose(socket);
    result = COMM_ERROR_NOT_IDLE;
  } else {
    Reset(udp);
    std::memset(&udp->peer, 0, sizeof(udp->peer));
    if (SocketRef* shared = SharedSocketOnPort(udp, address.port)) {
      SocketClose(socket);
      UseSocket(udp, shared, address.port);
    } else if (!BindTo(socket, address.port)) {
      udp->state = kFailed;
      // The native id is read before the socket is closed and freed.
      result = socket->nativeId == -1 ? COMM_ERROR_NO_NATIVE : COMM_ERROR_BIND;
      SocketClose(socket);
    } else {
      UseSocket(udp, socket, address.port);
      // Registered once per socket, without user data, since a pass serves the whole list anyway.
      SocketCallback(socket, 2, 100, nullptr, &UdpSocketCallback);
    }
    if (result == 0) {
      udp->state = kListening;
      udp->connectionId = CommConnectionId(text, udp->connectionId);
      if (address.parsed & NET_PARSE_ADDR) {
        // By default the peer is one port above ours, matching what Connect binds: listen on 3000,
        // peer on 3001.
        const uint16_t peerPort = (address.parsed & NET_PARSE_PORT2) ? address.secondPort : uint16_t(address.port + 1);
        CommSockaddr(&udp->peer, address.address, peerPort);
      }
    }
  }
  NetLockLeave(&gLock);
  return result;
}

int32_t Connect(CommTransport* transport, const char* text) {
  CommUdpRef* udp = Self(transport);
  const CommAddress address = CommParseAddress(text);
  if ((address.parsed & (NET_PARSE_ADDR | NET_PARSE_PORT)) != (NET_PARSE_ADDR | NET_PARSE_PORT)) {
    return COMM_ERROR_BAD_ADDRESS;
  }
  const bool second = address.parsed & NET_PARSE_PORT2;
  const uint16_t localPort = second ? address.port : uint16_t(address.port + 1);
  const uint16_t peerPort = second ? address.secondPort : address.port;
  NetLockEnter(&gLock);
  udp->connectionId = CommConnectionId(text, udp->connectionId);
  SocketRef* socket = SharedSocketOnPort(udp, localPort);
  SocketRef* opened = nullptr;
  uint16_t boundPort = localPort;
  if (socket == nullptr) {
    opened = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    if (opened == nullptr) {
      NetLockLeave(&gLock);
      return COMM_ERROR_NO_SOCKET;
    }
    if (!BindTo(opened, localPort)) {
      // If the wanted port is taken, any free one will do; the peer learns it from the datagrams
      // we send. The real number is then asked from the socket.
      if (!BindTo(opened, 0)) {
        SocketClose(opened);
        NetLockLeave(&gLock);
        return COMM_ERROR_BIND;
      }
      boundPort = BoundPort(opened);
    }
    socket = opened;
  }
  if (udp->state != kIdle) {
    // Closes just a socket opened in this call; a shared one still belongs to other instances.
    if (opened) SocketClose(opened);
    NetLockLeave(&gLock);
    return COMM_ERROR_NOT_IDLE;
  }
  Reset(udp);
  CommSockaddr(&udp->peer, address.address, peerPort);
  UseSocket(udp, socket, boundPort);
  if (opened) SocketCallback(socket, 2, 100, nullptr, &UdpSocketCallback);
  udp->state = kConnecting;
  NetLockLeave(&gLock);
  return 0;
}

// Stop listening and disconnect share these steps.
int32_t Disconnect(CommTransport* transport) {
  CommUdpRef* udp = Self(transport);
  NetLockEnter(&gLock);
  if (udp->socket) {
    // Must come before the id is cleared and the socket dropped, as it needs both.
    if (udp->state == kOnline) SendControl(udp, COMMUDP_SEQ_DISCONNECT);
    // A listener keeps its id, which the next Listen or Connect passes on to CommConnectionId.
    if (udp->state != kListening) udp->connectionId = 0;
    if (!SocketShared(udp)) SocketClose(udp->socket);
    ForgetSocket(udp);
  }
  udp->state = kIdle;
  NetLockLeave(&gLock);
  return 0;
}

void Destroy(CommTransport* transport) {
  CommUdpRef* udp = Self(transport);
  NetLockEnter(&gLock);
  if (udp->state == kOnline) SendControl(udp, COMMUDP_SEQ_DISCONNECT);
  const bool close = udp->socket && !SocketShared(udp);
  NetLockLeave(&gLock);
  // Out of the list before anything is freed, so that no later pass can reach this instance.
  ListRemove(udp);
  if (close) SocketClose(udp->socket);
  const int32_t group = udp->common.memGroup;
  CommRingFree(&udp->input, COMMUDP_MEMTAG, group);
  CommRingFree(&udp->output, COMMUDP_MEMTAG, group);
  NetMemFree(udp, COMMUDP_MEMTAG, group);
}

int32_t Lookup(CommTransport*, const char*) { return -1; }
void CancelLookup(CommTransport*) {}

void SetCallback(CommTransport* transport, CommEventCallback callback) {
  CommUdpRef* udp = Self(transport);
  NetLockEnter(&gLock);
  udp->callback = callback;
  udp->pendingEvents |= COMM_EVENT_CALLBACK_SET;
  NetLockLeave(&gLock);
}

int32_t Status(CommTransport* transport) {
  switch (Self(transport)->state) {
    case kIdle:
    case kClosed:
      return COMM_STATUS_IDLE;
    case kConnecting:
    case kListening:
      return COMM_STATUS_CONNECTING;
    case kOnline:
      return COMM_STATUS_ONLINE;
    default:
      return COMM_STATUS_FAILED;
  }
}

uint32_t Tick(CommTransport*) { return NetClockMs(); }

// Returns 0 when the output ring is full, otherwise a positive number; for reliable packets that
// is the count of queued ones, including those sent but not acknowledged. A length of 0 just asks
// where the next packet would stand.
int32_t Send(CommTransport* transport, const void* data, int32_t length, uint32_t flags) {
  CommUdpRef* udp = Self(transport);
  CommRing& out = udp->output;
  if (udp->state != kOnline) return COMM_ERROR_NOT_ONLINE;
  if (CommRingFull(&out)) return 0;
  if (length > MaxLength(udp) || length < 0) return COMM_ERROR_TOO_LONG;
  if (length == 0) return CommRingCount(&out, out.read, out.write) + 1;
  UdpSlot* slot = SlotAt(out, out.write);
  slot->length = length;
  slot->time = NetClockMs();
  std::memcpy(slot->data, data, size_t(length));
  NetLockEnter(&gLock);
  int32_t result = 1;
  if (flags & COMM_SEND_UNRELIABLE) {
    slot->sequence = udp->nextUnreliable;
    // Unreliable numbers run up to 255 and then start again, in step with the wrap in Accept.
    udp->nextUnreliable = udp->nextUnreliable == 255 ? COMMUDP_SEQ_UNRELIABLE : udp->nextUnreliable + 1;
    slot->acknowledgement = udp->expectedReliable - 1;
    NetSockaddr to = udp->peer;
    // Broadcasting changes the address and keeps the port. It applies to unreliable packets alone,
    // since a reliable one needs a single peer to acknowledge it.
    if (flags & COMM_SEND_BROADCAST) SockaddrInSetAddr(&to, 0xFFFFFFFFu);
    // Sent from the slot but not queued: write stays put, and the next Send overwrites it.
    SendDatagram(udp, slot->sequence, slot->acknowledgement, slot->data, length, &to);
  } else {
    slot->sequence = udp->nextReliable++;
    slot->acknowledgement = udp->expectedReliable - 1;
    out.write = CommRingNext(&out, out.write);
    result = CommRingCount(&out, out.read, out.write);
    // With 16 or more packets queued, sending is left to the next pass, which gives larger
    // bundles.
    if (result < 16) {
      TransmitPending(udp);
      if (gSkipped > 0) DrainUnderLock();
    }
  }
  NetLockLeave(&gLock);
  return result;
}

int32_t Take(CommTransport* transport, void* buffer, int32_t length, uint32_t* when, bool remove) {
  CommUdpRef* udp = Self(transport);
  CommRing& in = udp->input;
  // Nothing waiting, so run a pass now in case a datagram has arrived; if the lock is busy this
  // does nothing and the ring is looked at again as it is.
  if (CommRingEmpty(&in)) UdpSocketCallback(nullptr, 0, nullptr);
  if (CommRingEmpty(&in)) return COMM_ERROR_EMPTY;
  const UdpSlot* slot = SlotAt(in, in.read);
  const int32_t copy = slot->length < length ? slot->length : length;
  if (buffer && copy > 0) std::memcpy(buffer, slot->data, size_t(copy));
  if (when) *when = slot->time;
  // The whole length, even if the copy was cut to the buffer; read before the slot is released for
  // reuse.
  const int32_t result = slot->length;
  if (remove) in.read = CommRingNext(&in, in.read);
  return result;
}

int32_t Peek(CommTransport* transport, void* buffer, int32_t length, uint32_t* when) {
  return Take(transport, buffer, length, when, false);
}

int32_t Recv(CommTransport* transport, void* buffer, int32_t length, uint32_t* when) {
  return Take(transport, buffer, length, when, true);
}

}  // namespace

CommTransport* CommUdpCreate(int32_t maxPacket, int32_t inputLength, int32_t outputLength) {
  const int32_t group = NetMemGroupCurrent();
  auto* udp = static_cast<CommUdpRef*>(NetMemAlloc(sizeof(CommUdpRef), COMMUDP_MEMTAG, group));
  if (udp == nullptr) return nullptr;
  std::memset(udp, 0, sizeof(*udp));
  CommTransport& common = udp->common;
  common.create = &CommUdpCreate;
  common.destroy = &Destroy;
  common.lookup = &Lookup;
  common.cancelLookup = &CancelLookup;
  common.listen = &Listen;
  common.stopListen = &Disconnect;
  common.connect = &Connect;
  common.disconnect = &Disconnect;
  common.setCallback = &SetCallback;
  common.status = &Status;
  common.tick = &Tick;
  common.send = &Send;
  common.peek = &Peek;
  common.recv = &Recv;
  common.memGroup = group;
  std::memcpy(common.name, "UDP ", 5);
  // Slots of maxPacket + 19 hold the 16-byte header and 3 spare bytes: at 519 bytes for a
  // maxPacket of 500 there is room for 503, still subject to the datagram limit in MaxLength.
  if (!CommRingAllocPair(&udp->input, &udp->output, maxPacket + 19, inputLength, outputLength, COMMUDP_MEMTAG, group)) {
    NetMemFree(udp, COMMUDP_MEMTAG, group);
    return nullptr;
  }
  udp->state = kIdle;
  // Last of all, because from here on passes started by other instances will visit this one.
  ListAdd(udp);
  return &udp->common;
}
