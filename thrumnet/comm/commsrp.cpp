/*
 * Carries packets over one datagram socket per instance, with at most one reliable packet in
 * flight. Process does the work: it repeats the handshake, reads what has arrived, sends or
 * repeats the oldest queued packet and then reports events. It runs from the socket callback and
 * from a reliable Send, under the instance's lock. Received packets land straight in the input
 * ring for Peek and Recv; reliable ones being sent stay in the output ring until ReceiveLoop sees
 * their acknowledgement. Listen or Connect starts an idle instance, and Disconnect makes it idle
 * again.
 */
#include "thrumnet/comm/commsrp.h"

#include <cstring>

#include "thrumnet/base/netlib.h"

namespace {

enum SrpState : int32_t { kIdle = 0, kConnecting = 1, kListening = 2, kOnline = 3, kClosed = 4 };

// The kind byte and the data lie next to each other, so a datagram can be received into a slot and
// sent from it without another copy.
struct SrpSlot {
  uint32_t time;
  int32_t length;  // output: data bytes; input: kind byte and data
  uint8_t kind;
  uint8_t data[1];
};
constexpr int32_t kSlotHeader = 8;  // time and length; the kind byte follows

struct CommSrpRef {
  // Must stay the first member: Self casts the CommTransport pointer handed to callers straight
  // back to this struct.
  CommTransport common;
  SocketRef* socket;
  NetSockaddr peer;
  int32_t state;
  CommRing input;
  // Input slots kept back from unreliable packets so that reliable ones still find room.
  int32_t unreliableReserve;
  CommRing output;  // read = the oldest unacknowledged packet
  uint32_t lastSend;
  uint8_t nextUnreliable;
  uint8_t nextReliable;
  // Number (0 to 63) of the last reliable packet stored, or -1 before the first one.
  int32_t lastAccepted;
  NetLock lock;
  // Above zero while user code runs; Process then holds events back instead of calling the
  // callback inside itself.
  int32_t callbackDepth;
  int32_t pendingEvents;
  CommEventCallback callback;
};

CommSrpRef* Self(CommTransport* transport) { return reinterpret_cast<CommSrpRef*>(transport); }

SrpSlot* SlotAt(const CommRing& ring, int32_t offset) {
  return reinterpret_cast<SrpSlot*>(CommRingSlot(&ring, offset));
}

// Sends the kind byte and the data that follows it.
bool SendBytes(CommSrpRef* srp, const uint8_t* kindAndData, int32_t length) {
  // The length argument leaves out the kind byte, hence the + 1: 10 data bytes make an 11-byte
  // datagram.
  const int32_t sent = SocketSendto(srp->socket, reinterpret_cast<const char*>(kindAndData), length + 1, 0,
                                    &srp->peer, int32_t(sizeof(srp->peer)));
  // A short or failed send leaves lastSend and the counters alone, so timers based on lastSend
  // stay due.
  if (sent != length + 1) return false;
  srp->lastSend = NetClockMs();
  srp->common.bytesSent += length + 1;
  srp->common.packetsSent += 1;
  return true;
}

bool SendControl(CommSrpRef* srp, uint8_t kind) { return SendBytes(srp, &kind, 0); }

void Reset(CommSrpRef* srp) {
  srp->input.write = srp->input.read = 0;
  srp->output.write = srp->output.read = 0;
  // Puts the last send 5 seconds back, so the first Process pass sends its handshake without
  // waiting out the 1000 ms interval.
  srp->lastSend = NetClockMs() - 5000;
  // With -1, Accept computes (-1 + 1) & 63 = 0 and so expects the first reliable kind, 128.
  srp->lastAccepted = -1;
}

void RecordAddresses(CommSrpRef* srp) {
  srp->common.peerAddress = SockaddrInGetAddr(&srp->peer);
  srp->common.peerPort = SockaddrInGetPort(&srp->peer);
  NetSockaddr bound{};
  if (SocketInfo(srp->socket, NetCode("bind"), 0, &bound, sizeof(bound)) == 0) {
    srp->common.localPort = SockaddrInGetPort(&bound);
  }
  srp->common.localAddress = SocketGetLocalAddr();
}

void TakePeer(CommSrpRef* srp, const NetSockaddr& from) {
  srp->peer = from;
  // The port and address fill the first six data bytes; clearing the other eight drops what the
  // receive call left there, such as the value read by SockaddrInGetMisc.
  std::memset(srp->peer.data + 6, 0, 8);
}

// Moves the connection state on a control datagram. A listener goes online on CONNECT, a
// connecting side on REPLY; kinds without a case, such as KEEPALIVE, change nothing.
void Control(CommSrpRef* srp, uint8_t kind, const NetSockaddr& from) {
  switch (kind) {
    case COMMSRP_KIND_CONNECT:
      if (srp->state == kListening) {
        TakePeer(srp, from);
        RecordAddresses(srp);
        srp->state = kOnline;
      }
      // Sent in whatever state the CONNECT finds us, so a peer whose REPLY was lost gets another
      // one when it repeats its CONNECT.
      SendControl(srp, COMMSRP_KIND_REPLY);
      break;
    case COMMSRP_KIND_ANNOUNCE:
      // The listener may be reachable at another address than the one given to Connect; the next
      // CONNECT goes where this came from.
      if (srp->state == kConnecting) TakePeer(srp, from);
      break;
    case COMMSRP_KIND_REPLY:
      if (srp->state == kConnecting) {
        RecordAddresses(srp);
        srp->state = kOnline;
      }
      break;
    case COMMSRP_KIND_DISCONNECT:
      if (srp->state == kOnline) srp->state = kClosed;
      break;
    default:
      break;
  }
}

int32_t FreeSlots(const CommRing& ring) {
  // One slot of the ring always stays empty. With 16 slots and 3 in use, 16 - 1 - 3 = 12 are free.
  return ring.ringSize / ring.slotSize - 1 - CommRingCount(&ring, ring.read, ring.write);
}

// 1 stored (or a repeat to acknowledge again), 0 dropped, -1 refused for room.
int32_t Accept(CommSrpRef* srp, SrpSlot* slot) {
  // The datagram already lies in the slot at in.write, so storing it means no more than advancing
  // write; on the other paths the next receive overwrites it.
  CommRing& in = srp->input;
  const uint8_t kind = slot->kind;
  if (kind < COMMSRP_KIND_UNRELIABLE || kind >= COMMSRP_KIND_RELIABLE) {
    if (CommRingFull(&in)) return -1;
    // Reliable numbers wrap at 64: after 63 comes 0, that is kind 128 again.
    const int32_t next = (srp->lastAccepted + 1) & 63;
    if (kind != COMMSRP_KIND_RELIABLE + next) {
      // A repeat of the last stored packet means its acknowledgement was lost. Returning 1 without
      // storing makes ReceiveLoop acknowledge it again, or the sender would repeat it forever.
      return srp->lastAccepted >= 0 && kind == COMMSRP_KIND_RELIABLE + srp->lastAccepted ? 1 : 0;
    }
    srp->lastAccepted = kind - COMMSRP_KIND_RELIABLE;
  } else if (FreeSlots(in) <= srp->unreliableReserve) {
    return -1;
  }
  in.write = CommRingNext(&in, in.write);
  srp->pendingEvents |= COMM_EVENT_RECEIVED;
  if (srp->common.recvNotify) {
    srp->callbackDepth += 1;
    srp->common.recvNotify(&srp->common, slot->data, slot->length - 1, slot->time);
    srp->callbackDepth -= 1;
  }
  return 1;
}

// Once the peer is fixed, only its datagrams count; during set-up anyone may answer.
bool FromPeer(const CommSrpRef* srp, const NetSockaddr& from) {
  if (srp->state != kOnline && srp->state != kClosed) return true;
  return SockaddrCompare(&srp->peer, &from) == 0;
}

void ReceiveLoop(CommSrpRef* srp) {
  CommRing& in = srp->input;
  while (srp->state >= kConnecting && srp->state <= kOnline) {
    // Reading into the write slot works even with a full ring, as that slot is the one kept empty.
    // Control datagrams and acknowledgements therefore still get through when the reader lags
    // behind.
    SrpSlot* slot = SlotAt(in, in.write);
    NetSockaddr from{};
    int32_t fromLength = sizeof(from);
    const int32_t room = in.slotSize - kSlotHeader;
    const int32_t got =
        SocketRecvfrom(srp->socket, reinterpret_cast<char*>(&slot->kind), room, 0, &from, &fromLength);
    if (got == 0) return;
    if (got < 0) {
      srp->state = kClosed;
      return;
    }
    if (!FromPeer(srp, from)) continue;
    // Includes the kind byte; Accept and Take subtract it to get the data size.
    slot->length = got;
    slot->time = SockaddrInGetMisc(&from);
    srp->common.bytesReceived += got;
    srp->common.packetsReceived += 1;
    const uint8_t kind = slot->kind;
    if (kind >= 16 && kind < COMMSRP_KIND_UNRELIABLE) {
      Control(srp, kind, from);
    } else if (kind < COMMSRP_KIND_ACK) {
      const int32_t accepted = Accept(srp, slot);
      // No room: the datagram is dropped without an acknowledgement, so a reliable one comes again
      // after the sender's 250 ms.
      if (accepted == -1) return;
      if (accepted == 1 && kind >= COMMSRP_KIND_RELIABLE) SendControl(srp, uint8_t(kind + 64));
    } else if (srp->output.read != srp->output.write &&
               kind == SlotAt(srp->output, srp->output.read)->kind + 64) {
      srp->output.read = CommRingNext(&srp->output, srp->output.read);
    }
  }
}

// One pass of the protocol; the caller holds the lock. The order matters: receiving first can free
// the oldest output slot, so the next packet goes out in the same pass.
void Process(CommSrpRef* srp) {
  uint32_t now = NetClockMs();
  // A listener that was given no peer address has nobody to announce itself to and just waits for
  // a CONNECT.
  if ((srp->state == kConnecting || srp->state == kListening) && SockaddrInGetAddr(&srp->peer) != 0 &&
      SockaddrInGetPort(&srp->peer) != 0 && now - srp->lastSend >= 1000) {
    SendControl(srp, srp->state == kConnecting ? COMMSRP_KIND_CONNECT : COMMSRP_KIND_ANNOUNCE);
  }
  if (srp->socket) ReceiveLoop(srp);
  // Read again because ReceiveLoop may have sent something and set lastSend later than the first
  // reading; the unsigned difference would then wrap to a huge value.
  now = NetClockMs();
  CommRing& out = srp->output;
  if (srp->state == kOnline && CommRingEmpty(&out) && now - srp->lastSend > 5000) {
    SendControl(srp, COMMSRP_KIND_KEEPALIVE);
  }
  if (srp->state == kOnline && !CommRingEmpty(&out)) {
    SrpSlot* slot = SlotAt(out, out.read);
    if (slot->time == 0 || now - slot->time >= 250) {
      // Time 0 marks a packet not yet sent, so a clock reading of 0 is stored as 1. After a failed
      // send the time stays as it was and the next pass tries again.
      if (SendBytes(srp, &slot->kind, slot->length)) slot->time = now ? now : 1;
    }
  }
  if (srp->callbackDepth == 0 && srp->pendingEvents != 0) {
    const int32_t events = srp->pendingEvents;
    // Cleared before the call, so that events raised during the callback are kept for a later
    // pass.
    srp->pendingEvents = 0;
    if (srp->callback) {
      srp->callbackDepth += 1;
      srp->callback(&srp->common, events);
      srp->callbackDepth -= 1;
    }
  }
}

int32_t SrpSocketCallback(SocketRef*, int32_t, void* userData) {
  CommSrpRef* srp = static_cast<CommSrpRef*>(userData);
  // Never waits for the lock. Skipping a pass loses nothing, since the timers compare against the
  // clock and stay due.
  if (!NetLockTry(&srp->lock)) return 0;
  Process(srp);
  NetLockLeave(&srp->lock);
  return 0;
}

void CloseSocket(CommSrpRef* srp) {
  if (srp->socket) SocketClose(srp->socket);
  srp->socket = nullptr;
  srp->common.socket = nullptr;
}

// Opens and binds the datagram socket. On failure both socket pointers are null again, so the
// instance can be tried once more.
int32_t OpenBound(CommSrpRef* srp, uint16_t port) {
  srp->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  srp->common.socket = srp->socket;
  if (srp->socket == nullptr) return COMM_ERROR_NO_SOCKET;
  NetSockaddr local;
  CommSockaddr(&local, 0, port);
  if (SocketBind(srp->socket, &local, sizeof(local)) != 0) {
    CloseSocket(srp);
    return COMM_ERROR_BIND;
  }
  return 0;
}

int32_t Listen(CommTransport* transport, const char* text) {
  CommSrpRef* srp = Self(transport);
  if (srp->state != kIdle || srp->socket) return COMM_ERROR_NOT_IDLE;
  const CommAddress address = CommParseAddress(text);
  if (!(address.parsed & NET_PARSE_PORT)) return COMM_ERROR_BAD_ADDRESS;
  NetLockEnter(&srp->lock);
  Reset(srp);
  std::memset(&srp->peer, 0, sizeof(srp->peer));
  const int32_t result = OpenBound(srp, address.port);
  if (result == 0) {
    SocketCallback(srp->socket, 2, 100, srp, &SrpSocketCallback);
    if (address.parsed & NET_PARSE_ADDR) {
      // Without a second port the peer is expected one above ours: listening on 3000 announces to
      // 3001, which is the port Connect binds by default for 3000.
      const uint16_t peerPort = (address.parsed & NET_PARSE_PORT2) ? address.secondPort : uint16_t(address.port + 1);
      CommSockaddr(&srp->peer, address.address, peerPort);
    }
    srp->state = kListening;
  }
  NetLockLeave(&srp->lock);
  return result;
}

int32_t Connect(CommTransport* transport, const char* text) {
  CommSrpRef* srp = Self(transport);
  if (srp->state != kIdle || srp->socket) return COMM_ERROR_NOT_IDLE;
  const CommAddress address = CommParseAddress(text);
  if ((address.parsed & (NET_PARSE_ADDR | NET_PARSE_PORT)) != (NET_PARSE_ADDR | NET_PARSE_PORT)) {
    return COMM_ERROR_BAD_ADDRESS;
  }
  const bool second = address.parsed & NET_PARSE_PORT2;
  NetLockEnter(&srp->lock);
  Reset(srp);
  // The mirror image of Listen: with one port given, that is the peer's and ours is one higher;
  // with two, the first is ours and the second the peer's.
  const int32_t result = OpenBound(srp, second ? address.port : uint16_t(address.port + 1));
  if (result == 0) {
    CommSockaddr(&srp->peer, address.address, second ? address.secondPort : address.port);
    SocketCallback(srp->socket, 2, 100, srp, &SrpSocketCallback);
    srp->state = kConnecting;
  }
  NetLockLeave(&srp->lock);
  return result;
}

// Also serves as stopListen. It works from any state, and the rings are left alone, so packets
// already received can still be read until the next Listen or Connect resets them.
int32_t Disconnect(CommTransport* transport) {
  CommSrpRef* srp = Self(transport);
  NetLockEnter(&srp->lock);
  CloseSocket(srp);
  srp->state = kIdle;
  NetLockLeave(&srp->lock);
  return 0;
}

void Destroy(CommTransport* transport) {
  CommSrpRef* srp = Self(transport);
  NetLockEnter(&srp->lock);
  if (srp->state == kOnline) {
    // Has to go out before CloseSocket, while there is still a socket to send it on.
    SendControl(srp, COMMSRP_KIND_DISCONNECT);
    srp->state = kClosed;
  }
  CloseSocket(srp);
  NetLockLeave(&srp->lock);
  NetLockDestroy(&srp->lock);
  // Copied out first because the group is needed to free the very struct that holds it.
  const int32_t group = srp->common.memGroup;
  CommRingFree(&srp->input, COMMSRP_MEMTAG, group);
  CommRingFree(&srp->output, COMMSRP_MEMTAG, group);
  NetMemFree(srp, COMMSRP_MEMTAG, group);
}

int32_t Lookup(CommTransport*, const char*) { return -1; }
void CancelLookup(CommTransport*) {}

void SetCallback(CommTransport* transport, CommEventCallback callback) {
  CommSrpRef* srp = Self(transport);
  srp->callback = callback;
  // Raises an event of its own, so the new callback is called on the next pass even without
  // traffic.
  srp->pendingEvents |= COMM_EVENT_CALLBACK_SET;
}

int32_t Status(CommTransport* transport) {
  switch (Self(transport)->state) {
    case kIdle:
    // A closed connection reports idle too, yet Listen and Connect accept kIdle alone: Disconnect
    // has to come in between.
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

// Returns a negative-or-other error code when refused, 0 when the output ring is full, and
// otherwise at least 1. A length of 0 sends nothing and asks for the queue position the next
// packet would get.
int32_t Send(CommTransport* transport, const void* data, int32_t length, uint32_t flags) {
  CommSrpRef* srp = Self(transport);
  CommRing& out = srp->output;
  if (srp->state != kOnline) return COMM_ERROR_NOT_ONLINE;
  if (CommRingFull(&out)) return 0;
  if (length > out.slotSize - 11 || length < 0) return COMM_ERROR_TOO_LONG;
  if (length == 0) return CommRingCount(&out, out.read, out.write) + 1;
  NetLockEnter(&srp->lock);
  // For an unreliable packet this slot is mere scratch space: write is not advanced, so the packet
  // is sent once and never repeated.
  SrpSlot* slot = SlotAt(out, out.write);
  slot->length = length;
  std::memcpy(slot->data, data, size_t(length));
  int32_t result = 1;
  if (flags & COMM_SEND_UNRELIABLE) {
    slot->kind = uint8_t(COMMSRP_KIND_UNRELIABLE + srp->nextUnreliable);
    srp->nextUnreliable = (srp->nextUnreliable + 1) & 63;
    SendBytes(srp, &slot->kind, length);
  } else {
    slot->kind = uint8_t(COMMSRP_KIND_RELIABLE + srp->nextReliable);
    srp->nextReliable = (srp->nextReliable + 1) & 63;
    slot->time = 0;
    out.write = CommRingNext(&out, out.write);
    Process(srp);
    result = CommRingCount(&out, out.read, out.write);
    // Process may already have seen the acknowledgement and emptied the queue; 0 would tell the
    // caller that the ring was full.
    if (result < 1) result = 1;
  }
  NetLockLeave(&srp->lock);
  return result;
}

// Copies at most length bytes but returns the packet's full size, so a caller can see that its
// buffer was too short. A null buffer just asks for size and time.
int32_t Take(CommTransport* transport, void* buffer, int32_t length, uint32_t* when, bool remove) {
  CommSrpRef* srp = Self(transport);
  CommRing& in = srp->input;
  if (CommRingEmpty(&in)) return COMM_ERROR_EMPTY;
  const SrpSlot* slot = SlotAt(in, in.read);
  const int32_t size = slot->length - 1;
  const int32_t copy = size < length ? size : length;
  if (buffer && copy > 0) std::memcpy(buffer, slot->data, size_t(copy));
  if (when) *when = slot->time;
  if (remove) in.read = CommRingNext(&in, in.read);
  return size;
}

int32_t Peek(CommTransport* transport, void* buffer, int32_t length, uint32_t* when) {
  return Take(transport, buffer, length, when, false);
}

int32_t Recv(CommTransport* transport, void* buffer, int32_t length, uint32_t* when) {
  return Take(transport, buffer, length, when, true);
}

}  // namespace

CommTransport* CommSrpCreate(int32_t maxPacket, int32_t inputLength, int32_t outputLength) {
  const int32_t group = NetMemGroupCurrent();
  auto* srp = static_cast<CommSrpRef*>(NetMemAlloc(sizeof(CommSrpRef), COMMSRP_MEMTAG, group));
  if (srp == nullptr) return nullptr;
  std::memset(srp, 0, sizeof(*srp));
  CommTransport& common = srp->common;
  common.create = &CommSrpCreate;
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
  std::memcpy(common.name, "SRP", 4);
  // Slots of maxPacket + 14 cover the 8-byte header, the kind byte and some spare: at 514 bytes
  // for a maxPacket of 500, Send takes up to 514 - 11 = 503.
  if (!CommRingAllocPair(&srp->input, &srp->output, maxPacket + 14, inputLength, outputLength, COMMSRP_MEMTAG, group)) {
    NetMemFree(srp, COMMSRP_MEMTAG, group);
    return nullptr;
  }
  // Comes after the last step that can fail, so the failure path above has no lock to destroy.
  NetLockInit(&srp->lock, "SRP");
  srp->unreliableReserve = inputLength / 8;
  srp->state = kIdle;
  return &srp->common;
}
