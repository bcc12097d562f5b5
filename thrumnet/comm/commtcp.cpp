/*
 * Carries packets as length-prefixed frames over one stream socket, with an input and an output
 * ring per instance. Send queues a frame and runs Process, which the socket callback also runs;
 * Process finishes connecting or accepting, then reads, writes and reports events. Frames may
 * arrive or leave in pieces, so the progress of each direction is kept between passes. Peek and
 * Recv take finished frames from the input ring. Listen and Connect need an idle instance without
 * a socket, which Disconnect restores.
 */
#include "thrumnet/comm/commtcp.h"

#include <cstring>

#include "thrumnet/base/netlib.h"

namespace {

enum TcpState : int32_t { kIdle = 1, kConnecting = 2, kListening = 3, kOnline = 4, kClosed = 5 };

// A slot holds the time and then the frame as it travels: the length and the data.
struct TcpSlot {
  uint32_t time;
  uint16_t length;
  uint8_t data[1];
};
constexpr int32_t kSlotHeader = 6;
constexpr int32_t kFrameHeader = 2;

struct CommTcpRef {
  // Must stay the first member, because Self casts between the two pointer types.
  CommTransport common;
  SocketRef* socket;
  NetSockaddr peer;
  int32_t state;
  // Counts the two length bytes as well. It survives from pass to pass, together with the
  // half-filled slot at input.write.
  int32_t assembled;  // bytes of the frame being received
  CommRing input;
  int32_t sendPosition;  // within the frame being sent, -1 when none
  CommRing output;
  uint32_t lastSend;
  uint32_t lastReceive;
  NetLock lock;
  int32_t callbackDepth;
  int32_t pendingEvents;
  CommEventCallback callback;
};

CommTcpRef* Self(CommTransport* transport) { return reinterpret_cast<CommTcpRef*>(transport); }

TcpSlot* SlotAt(const CommRing& ring, int32_t offset) {
  return reinterpret_cast<TcpSlot*>(CommRingSlot(&ring, offset));
}

uint8_t* FrameOf(TcpSlot* slot) { return reinterpret_cast<uint8_t*>(&slot->length); }

// Declared early because Process registers it on the socket it accepts.
int32_t TcpSocketCallback(SocketRef*, int32_t, void* userData);

// Asks the socket for both ends, so it works alike for connected and accepted sockets. An end that
// cannot be read keeps its earlier values.
void RecordAddresses(CommTcpRef* tcp) {
  NetSockaddr address{};
  if (SocketInfo(tcp->socket, NetCode("peer"), 0, &address, sizeof(address)) == 0) {
    tcp->common.peerAddress = SockaddrInGetAddr(&address);
    tcp->common.peerPort = SockaddrInGetPort(&address);
  }
  if (SocketInfo(tcp->socket, NetCode("bind"), 0, &address, sizeof(address)) == 0) {
    tcp->common.localAddress = SockaddrInGetAddr(&address);
    tcp->common.localPort = SockaddrInGetPort(&address);
  }
}

void Reset(CommTcpRef* tcp) {
  tcp->input.write = tcp->input.read = 0;
  tcp->output.write = tcp->output.read = 0;
  // Position 0 would mean a frame already begun, so -1 is needed to make SendFrames start with the
  // next queued one.
  tcp->sendPosition = -1;
  tcp->assembled = 0;
  tcp->lastSend = NetClockMs() - 5000;
}

// Builds frames directly in the input ring's write slot, which becomes visible to readers when
// write moves on. With a full ring it stops reading, so further bytes stay with the socket until
// the reader has made room.
void Receive(CommTcpRef* tcp, uint32_t now) {
  CommRing& in = tcp->input;
  const int32_t room = in.slotSize - kSlotHeader;
  while (tcp->state == kOnline && !CommRingFull(&in)) {
    TcpSlot* slot = SlotAt(in, in.write);
    uint8_t* frame = FrameOf(slot);
    // First the two length bytes, then the rest. For a length of 300 it asks for 2, then 300; if
    // 100 of those arrive, assembled is 102 and the next request is for 302 - 102 = 200.
    const int32_t wanted = tcp->assembled < kFrameHeader ? kFrameHeader : slot->length + kFrameHeader;
    const int32_t got = SocketRecvfrom(tcp->socket, reinterpret_cast<char*>(frame + tcp->assembled),
                                       wanted - tcp->assembled, 0, nullptr, nullptr);
    if (got == 0) return;
    if (got < 0) {
      tcp->state = kClosed;
      return;
    }
    tcp->lastReceive = now;
    // The packet's time is that of its first byte, not of its completion.
    if (tcp->assembled == 0) slot->time = now;
    tcp->assembled += got;
    // Requests never reach past the length bytes until both are in, so assembled stops at exactly
    // 2 and this check runs before any data is written to the slot.
    if (tcp->assembled == kFrameHeader && slot->length > room) {
      // A frame larger than its slot cannot be kept: the stream is out of step, so it ends.
      tcp->state = kClosed;
      return;
    }
    if (tcp->assembled < kFrameHeader || tcp->assembled < slot->length + kFrameHeader) continue;
    tcp->assembled = 0;
    // An empty frame is the idle traffic that Process queues on the other side; its slot is simply
    // used again.
    if (slot->length == 0) continue;
    in.write = CommRingNext(&in, in.write);
    if (tcp->common.recvNotify) {
      tcp->callbackDepth += 1;
      tcp->common.recvNotify(&tcp->common, slot->data, slot->length, slot->time);
      tcp->callbackDepth -= 1;
    }
    tcp->pendingEvents |= COMM_EVENT_RECEIVED;
  }
}

// Writes queued frames until the ring is empty or the socket takes no more. Of a 302-byte frame
// with 200 bytes taken, sendPosition stays 200 and the next call offers the last 102.
void SendFrames(CommTcpRef* tcp, uint32_t now) {
  CommRing& out = tcp->output;
  while (tcp->state == kOnline) {
    if (tcp->sendPosition < 0) {
      if (CommRingEmpty(&out)) return;
      tcp->sendPosition = 0;
      TcpSlot* slot = SlotAt(out, out.read);
      // Called once per frame, as it is begun, and not again when a partly sent frame continues.
      if (tcp->common.sendNotify) tcp->common.sendNotify(&tcp->common, slot->data, slot->length, 0);
    }
    TcpSlot* slot = SlotAt(out, out.read);
    const int32_t total = slot->length + kFrameHeader;
    const int32_t sent = SocketSendto(tcp->socket, reinterpret_cast<const char*>(FrameOf(slot) + tcp->sendPosition),
                                      total - tcp->sendPosition, 0, nullptr, 0);
    // Position and slot stay as they are, so a later pass goes on from the same byte. The
    // connection is not closed here; a failing receive does that.
    if (sent <= 0) return;
    tcp->lastSend = now;
    tcp->sendPosition += sent;
    if (tcp->sendPosition >= total) {
      tcp->sendPosition = -1;
      // The slot is released once its last byte has been taken; until then the socket may still
      // need the rest of it.
      out.read = CommRingNext(&out, out.read);
    }
  }
}

// One pass over the connection; the caller holds the lock. State changes come first, so a
// connection that has just come up receives and sends in the same pass.
void Process(CommTcpRef* tcp) {
  const uint32_t now = NetClockMs();
  if (tcp->state == kConnecting && SocketInfo(tcp->socket, NetCode("stat"), 0, nullptr, 0) > 0) {
    tcp->state = kOnline;
    RecordAddresses(tcp);
  }
  if (tcp->state == kListening) {
    NetSockaddr from{};
    int32_t fromLength = sizeof(from);
    if (SocketRef* accepted = SocketAccept(tcp->socket, &from, &fromLength)) {
      // One instance serves one peer: the listening socket is given up, and the accepted one takes
      // its place in both pointers and needs its own callback.
      SocketClose(tcp->socket);
      tcp->socket = accepted;
      tcp->common.socket = accepted;
      SocketCallback(accepted, 2, 100, tcp, &TcpSocketCallback);
      tcp->state = kOnline;
      RecordAddresses(tcp);
    }
  }
  Receive(tcp, now);
  CommRing& out = tcp->output;
  // After more than 50 ms without sending, an empty frame is queued. It travels as two zero length
  // bytes, and the sendPosition test keeps it from being added behind a frame still under way.
  if (tcp->state == kOnline && tcp->sendPosition < 0 && CommRingEmpty(&out) && now - tcp->lastSend > 50 &&
      !CommRingFull(&out)) {
    TcpSlot* slot = SlotAt(out, out.write);
    slot->time = now;
    slot->length = 0;
    out.write = CommRingNext(&out, out.write);
  }
  SendFrames(tcp, now);
  if (tcp->callbackDepth == 0 && tcp->pendingEvents != 0) {
    const int32_t events = tcp->pendingEvents;
    // Taken and cleared before the call, so events raised by the callback itself wait for a later
    // pass.
    tcp->pendingEvents = 0;
    if (tcp->callback) {
      tcp->callbackDepth += 1;
      tcp->callback(&tcp->common, events);
      tcp->callbackDepth -= 1;
    }
  }
}

int32_t TcpSocketCallback(SocketRef*, int32_t, void* userData) {
  CommTcpRef* tcp = static_cast<CommTcpRef*>(userData);
  // If the lock is taken, this pass is left out; unread bytes and unsent frames wait for a later
  // one.
  if (!NetLockTry(&tcp->lock)) return 0;
  Process(tcp);
  NetLockLeave(&tcp->lock);
  return 0;
}

// Clears both copies of the pointer; Listen and Connect refuse to start while tcp->socket is set.
void CloseSocket(CommTcpRef* tcp) {
  if (tcp->socket) SocketClose(tcp->socket);
  tcp->socket = nullptr;
  tcp->common.socket = nullptr;
}

int32_t Listen(CommTransport* transport, const char* text) {
  CommTcpRef* tcp = Self(transport);
  if (tcp->state != kIdle || tcp->socket) return COMM_ERROR_NOT_IDLE;
  NetSockaddr local;
  // A port is required, an address is not. A null text is parsed as empty.
  if (!(SockaddrSetText(&local, text ? text : "") & NET_PARSE_PORT)) return COMM_ERROR_BAD_ADDRESS;
  NetLockEnter(&tcp->lock);
  Reset(tcp);
  int32_t result = 0;
  tcp->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
  tcp->common.socket = tcp->socket;
  if (tcp->socket == nullptr) {
    result = COMM_ERROR_NO_SOCKET;
  } else if (SocketBind(tcp->socket, &local, sizeof(local)) != 0) {
    // Leaves the state at kIdle with no socket, so the caller may try another port.
    CloseSocket(tcp);
    result = COMM_ERROR_BIND;
  } else {
    SocketListen(tcp->socket, 5);
    SocketCallback(tcp->socket, 2, 100, tcp, &TcpSocketCallback);
    tcp->state = kListening;
  }
  NetLockLeave(&tcp->lock);
  return result;
}

int32_t Connect(CommTransport* transport, const char* text) {
  CommTcpRef* tcp = Self(transport);
  // Checked before the text is parsed, because parsing writes straight into tcp->peer.
  if (tcp->state != kIdle || tcp->socket) return COMM_ERROR_NOT_IDLE;
  const int32_t parsed = SockaddrSetText(&tcp->peer, text ? text : "");
  if ((parsed & (NET_PARSE_ADDR | NET_PARSE_PORT)) != (NET_PARSE_ADDR | NET_PARSE_PORT)) return COMM_ERROR_BAD_ADDRESS;
  NetLockEnter(&tcp->lock);
  Reset(tcp);
  tcp->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
  tcp->common.socket = tcp->socket;
  int32_t result = 0;
  if (tcp->socket == nullptr) {
    result = COMM_ERROR_NO_SOCKET;
  } else {
    // The connection may still be under way when this returns; Process polls the socket's status
    // and turns the state to kOnline.
    SocketConnect(tcp->socket, &tcp->peer, sizeof(tcp->peer));
    SocketCallback(tcp->socket, 2, 100, tcp, &TcpSocketCallback);
    tcp->state = kConnecting;
  }
  NetLockLeave(&tcp->lock);
  return result;
}

// Also used as stopListen. Frames not yet sent are not flushed, while received ones can still be
// read until the next Listen or Connect resets the rings.
int32_t Disconnect(CommTransport* transport) {
  CommTcpRef* tcp = Self(transport);
  NetLockEnter(&tcp->lock);
  CloseSocket(tcp);
  tcp->state = kIdle;
  NetLockLeave(&tcp->lock);
  return 0;
}

void Destroy(CommTransport* transport) {
  CommTcpRef* tcp = Self(transport);
  NetLockEnter(&tcp->lock);
  if (tcp->state == kOnline) tcp->state = kClosed;
  CloseSocket(tcp);
  NetLockLeave(&tcp->lock);
  NetLockDestroy(&tcp->lock);
  // Read before the struct that holds it is freed.
  const int32_t group = tcp->common.memGroup;
  CommRingFree(&tcp->input, COMMTCP_MEMTAG, group);
  CommRingFree(&tcp->output, COMMTCP_MEMTAG, group);
  NetMemFree(tcp, COMMTCP_MEMTAG, group);
}

int32_t Lookup(CommTransport*, const char*) { return -1; }
void CancelLookup(CommTransport*) {}

void SetCallback(CommTransport* transport, CommEventCallback callback) {
  CommTcpRef* tcp = Self(transport);
  tcp->callback = callback;
  // Marks an event so that the new callback hears from the next pass even if nothing arrives.
  tcp->pendingEvents |= COMM_EVENT_CALLBACK_SET;
}

int32_t Status(CommTransport* transport) {
  switch (Self(transport)->state) {
    case kIdle:
    // A lost connection reads as idle here, but the instance needs Disconnect before Listen or
    // Connect will take it again.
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

// Queues one frame and tries to send it at once. The flags are ignored, as everything goes through
// the same ordered stream. Returns 0 when the ring is full; a length of 0 queues nothing and
// returns the queue count plus one.
int32_t Send(CommTransport* transport, const void* data, int32_t length, uint32_t) {
  CommTcpRef* tcp = Self(transport);
  CommRing& out = tcp->output;
  if (tcp->state != kOnline) return COMM_ERROR_NOT_ONLINE;
  if (CommRingFull(&out)) return 0;
  if (length > out.slotSize - 8 || length < 0) return COMM_ERROR_TOO_LONG;
  if (length == 0) return CommRingCount(&out, out.read, out.write) + 1;
  NetLockEnter(&tcp->lock);
  TcpSlot* slot = SlotAt(out, out.write);
  slot->time = NetClockMs();
  slot->length = uint16_t(length);
  std::memcpy(slot->data, data, size_t(length));
  out.write = CommRingNext(&out, out.write);
  Process(tcp);
  int32_t result = CommRingCount(&out, out.read, out.write);
  NetLockLeave(&tcp->lock);
  // Process may have sent the frame already, leaving a count of 0, which callers would read as a
  // full ring.
  return result < 1 ? 1 : result;
}

// Shared by Peek and Recv. The copy is cut to the buffer, but the result is the frame's whole
// length; buffer and when may be null.
int32_t Take(CommTransport* transport, void* buffer, int32_t length, uint32_t* when, bool remove) {
  CommTcpRef* tcp = Self(transport);
  CommRing& in = tcp->input;
  if (CommRingEmpty(&in)) return COMM_ERROR_EMPTY;
  const TcpSlot* slot = SlotAt(in, in.read);
  const int32_t copy = slot->length < length ? slot->length : length;
  if (buffer && copy > 0) std::memcpy(buffer, slot->data, size_t(copy));
  if (when) *when = slot->time;
  // Read before the slot is released, since Receive may fill it anew once read has moved on.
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

CommTransport* CommTcpCreate(int32_t maxPacket, int32_t inputLength, int32_t outputLength) {
  const int32_t group = NetMemGroupCurrent();
  auto* tcp = static_cast<CommTcpRef*>(NetMemAlloc(sizeof(CommTcpRef), COMMTCP_MEMTAG, group));
  if (tcp == nullptr) return nullptr;
  std::memset(tcp, 0, sizeof(*tcp));
  CommTransport& common = tcp->common;
  common.create = &CommTcpCreate;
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
  std::memcpy(common.name, "TCP", 4);
  // Slots of maxPacket + 11 hold the 6-byte slot header and 5 bytes to spare. At 511 bytes for a
  // maxPacket of 500, Send's limit is 511 - 8 = 503.
  if (!CommRingAllocPair(&tcp->input, &tcp->output, maxPacket + 11, inputLength, outputLength, COMMTCP_MEMTAG, group)) {
    NetMemFree(tcp, COMMTCP_MEMTAG, group);
    return nullptr;
  }
  NetLockInit(&tcp->lock, "TCP");
  tcp->sendPosition = -1;
  // kIdle is 1 here, so the zeroed memory alone would leave a state that Status reports as failed.
  tcp->state = kIdle;
  return &tcp->common;
}
