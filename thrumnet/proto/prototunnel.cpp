/*
 * Carries the traffic of several virtual ports to each remote peer in shared datagrams over one
 * socket. Outgoing data reaches ProtoTunnelQueue, often through SendHook, and waits until Flush
 * packs it into one datagram and scrambles it with RC4 in mode 0. Incoming datagrams go from
 * ProtoTunnelCallback to Match, which finds the tunnel and unscrambles, and then to Deliver, which
 * pushes the parts to local sockets. A tunnel's id stands in for an IP address on both paths. The
 * module lock guards the table and queueing, receiveLock the receiving side; code that needs both
 * takes the module lock first.
 */
#include "thrumnet/proto/prototunnel.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/crypto/rc4.h"
#include "thrumnet/socket/socket.h"

namespace {

constexpr int32_t kKeyLength = 128;
// A zero byte, the four bytes of the sender's client id and a flag saying whether the sender has
// confirmed the tunnel.
constexpr int32_t kControlLength = 6;
constexpr int32_t kSavedBytes = 36;

// Used for the send queue and for a received layout; in a Layout the offset counts from the start
// of the datagram instead.
struct SubPacket {
  int32_t index;
  int32_t offset;  // into the queue's data
  int32_t length;
};

struct Tunnel {
  ProtoTunnelDesc desc;
  int32_t id;
  int32_t queuedBytes;
  int32_t queuedCount;
  NetLock lock;
  // Positions count keystream in units of 4 bytes and wrap at 65,536 units. The send position
  // travels in clear in front of each datagram in mode 0, so the receiver can skip the keystream
  // of lost ones.
  uint16_t sendPosition;
  uint16_t receivePosition;
  Rc4State sendState;
  Rc4State receiveState;
  int32_t bytesSent, dataSent, datagramsSent, subPacketsSent;
  int32_t bytesReceived, dataReceived, datagramsReceived, subPacketsReceived;
  // A slot whose first character is 0 is free. More than one key can be held, and KeyTrial finds
  // out which of them the peer is using.
  char keys[PROTOTUNNEL_KEYS][kKeyLength];
  // Set once Match has accepted a datagram for this tunnel. From then on the remote address is
  // fixed, and a key trial no longer asks for a control sub-packet.
  int32_t confirmed;
  int32_t keyCount;
  int32_t sendKey;
  int32_t receiveKey;
  // While set, Flush puts a control sub-packet in front of the queued data. It starts at 1 and is
  // cleared when the peer is known to have confirmed this side.
  int32_t controlPending;
  SubPacket queue[PROTOTUNNEL_PORTS];
  uint8_t queueData[PROTOTUNNEL_QUEUE_MAX];
};

bool Scrambled(const Tunnel& tunnel, int32_t index) {
  return (tunnel.desc.portFlags[index] & PROTOTUNNEL_PORT_SCRAMBLED) != 0;
}

void SetupKey(Rc4State* state, const char* key) {
  Rc4Setup(state, reinterpret_cast<const uint8_t*>(key), int32_t(std::strlen(key)), 1);
}

// After n bytes the position grows by n / 4 and the keystream moves on to the next multiple
// of 4 bytes.
void AdvancePosition(Rc4State* state, uint16_t* position, int32_t count) {
  *position = uint16_t(*position + count / 4);
  // For 10 bytes the position grows by 2, two more keystream bytes are skipped and the position
  // grows by 1: 3 units, or 12 bytes. Both ends must round in the same way, or the next datagram
  // decodes to noise.
  if (count % 4 != 0) {
    Rc4Skip(state, 4 - count % 4);
    *position = uint16_t(*position + 1);
  }
}

uint16_t GetU16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }
void PutU16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

struct Layout {
  int32_t count;
  int32_t headerEnd;
  int32_t scrambledEnd;  // end of the scrambled run
  int32_t controlOffset;  // -1 without a control sub-packet
  SubPacket packets[PROTOTUNNEL_PORTS + 1];
};

// Reads headers (decrypting them two bytes at a time when a state is given) while they add up;
// true when the lengths end exactly at the datagram's end.
bool ReadLayout(const Tunnel& tunnel, uint8_t* datagram, int32_t length, Rc4State* state, Layout* layout) {
  // The number of headers is not sent; it follows from the lengths. A header holds the length in
  // its upper 12 bits and the port index in the lower 4. With 32 bytes and parts of 6 and 20, the
  // first header gives 4 + 6 = 10, so reading goes on; the second gives 6 + 26 = 32 and ends it.
  layout->count = 0;
  layout->controlOffset = -1;
  int32_t dataBytes = 0;
  int32_t position = 2;
  while (position + 2 <= length && layout->count <= PROTOTUNNEL_PORTS) {
    // Two bytes at a time, because the end of the headers is known only after reading them. On
    // success the keystream stands exactly at the first data byte.
    if (state) Rc4Apply(state, datagram + position, 2);
    const uint16_t header = GetU16(datagram + position);
    position += 2;
    layout->packets[layout->count++] = {header & 0xF, 0, header >> 4};
    dataBytes += header >> 4;
    if (position + dataBytes == length) break;
    if (position + dataBytes > length) return false;
  }
  if (layout->count == 0 || position + dataBytes != length) return false;
  layout->headerEnd = position;
  int32_t offset = position;
  layout->scrambledEnd = position;
  for (int32_t index = 0; index < layout->count; ++index) {
    SubPacket& packet = layout->packets[index];
    packet.offset = offset;
    offset += packet.length;
    // The sender places scrambled parts first, so the end of the last one is the end of the run.
    // The index is tested first because four bits can name more ports than the table has.
    if (packet.index < PROTOTUNNEL_PORTS && Scrambled(tunnel, packet.index)) layout->scrambledEnd = offset;
    if (packet.index == PROTOTUNNEL_CONTROL_INDEX && packet.length >= kControlLength) {
      layout->controlOffset = packet.offset;
    }
  }
  return true;
}

}  // namespace

struct ProtoTunnelRef {
  int32_t memGroup;
  SocketRef* socket;
  uint16_t defaultPort;
  uint32_t clientId;
  int32_t count;
  int32_t maximum;
  int32_t spam;
  int32_t mode;
  int32_t idCounter;
  int32_t flushInterval;
  uint32_t lastFlush;
  ProtoTunnelUnmatched unmatched;
  void* unmatchedUser;
  NetLock lock;
  NetLock receiveLock;
  Tunnel* tunnels;
};

namespace {

// Ids stay the same while entries move when a tunnel is freed. The returned pointer is good only
// as long as the module lock is held.
Tunnel* FindById(ProtoTunnelRef* module, int32_t id) {
  for (int32_t index = 0; index < module->count; ++index) {
    if (module->tunnels[index].id == id) return &module->tunnels[index];
  }
  return nullptr;
}

void Flush(ProtoTunnelRef* module, Tunnel& tunnel) {
  NetLockEnter(&tunnel.lock);
  // Without queued data nothing is sent, so a pending control sub-packet waits for the first data.
  if (module->socket == nullptr || tunnel.queuedCount == 0) {
    NetLockLeave(&tunnel.lock);
    return;
  }
  uint8_t datagram[PROTOTUNNEL_DATAGRAM_MAX];
  // The number of headers must be known first, since data starts right behind them. With a control
  // part and two packets the headers take bytes 2 to 7, the control data 8 to 13, and the first
  // packet starts at 14.
  const int32_t headers = tunnel.queuedCount + (tunnel.controlPending ? 1 : 0);
  int32_t header = 2;
  int32_t data = 2 + 2 * headers;
  if (tunnel.controlPending) {
    PutU16(datagram + header, ProtoTunnelHeader(kControlLength, PROTOTUNNEL_CONTROL_INDEX));
    header += 2;
    datagram[data] = 0;
    datagram[data + 1] = uint8_t(module->clientId >> 24);
    datagram[data + 2] = uint8_t(module->clientId >> 16);
    datagram[data + 3] = uint8_t(module->clientId >> 8);
    datagram[data + 4] = uint8_t(module->clientId);
    datagram[data + 5] = tunnel.confirmed ? 1 : 0;
    data += kControlLength;
  }
  int32_t scrambledEnd = data;
  // Packets of scrambled ports go first and the others after them. Control data, if present,
  // precedes both, so one unbroken run from byte 2 to scrambledEnd covers all headers and
  // everything to be scrambled.
  for (int pass = 0; pass < 2; ++pass) {
    const bool scrambledPass = pass == 0;
    for (int32_t index = 0; index < tunnel.queuedCount; ++index) {
      const SubPacket& packet = tunnel.queue[index];
      if (Scrambled(tunnel, packet.index) != scrambledPass) continue;
      PutU16(datagram + header, ProtoTunnelHeader(packet.length, packet.index));
      header += 2;
      std::memcpy(datagram + data, tunnel.queueData + packet.offset, size_t(packet.length));
      data += packet.length;
    }
    if (scrambledPass) scrambledEnd = data;
  }
  const int32_t run = scrambledEnd - 2;
  if (module->mode == 0) {
    // The position must be written before it advances: it tells the receiver where in the
    // keystream this datagram begins.
    PutU16(datagram, tunnel.sendPosition);
    Rc4Apply(&tunnel.sendState, datagram + 2, run);
    AdvancePosition(&tunnel.sendState, &tunnel.sendPosition, run);
  } else {
    // In the other modes nothing is scrambled and the first two bytes carry the length of the run;
    // Match does not use them.
    PutU16(datagram, uint16_t(run));
  }
  tunnel.bytesSent += data;
  tunnel.dataSent += tunnel.queuedBytes;
  tunnel.datagramsSent += 1;
  tunnel.subPacketsSent += tunnel.queuedCount;
  tunnel.queuedBytes = 0;
  tunnel.queuedCount = 0;
  // The datagram is a local copy by now, so the tunnel lock need not be held during the socket
  // call.
  NetLockLeave(&tunnel.lock);
  NetSockaddr to;
  SockaddrInit(&to, NET_AF_INET);
  SockaddrInSetAddr(&to, tunnel.desc.remoteAddress);
  SockaddrInSetPort(&to, tunnel.desc.remotePort);
  SocketSendto(module->socket, reinterpret_cast<const char*>(datagram), data, 0, &to, sizeof(to));
}

// Tries every key on a copy of the datagram; an unconfirmed tunnel also needs a control
// sub-packet naming its remote client.
bool KeyTrial(Tunnel& tunnel, const uint8_t* datagram, int32_t length) {
  for (int32_t slot = 0; slot < PROTOTUNNEL_KEYS; ++slot) {
    if (tunnel.keys[slot][0] == 0) continue;
    uint8_t copy[PROTOTUNNEL_DATAGRAM_MAX];
    std::memcpy(copy, datagram, size_t(length));
    Rc4State state;
    SetupKey(&state, tunnel.keys[slot]);
    // A fresh state starts at the beginning of the keystream, and the datagram's own position says
    // how far to skip: position 300 means 1200 bytes.
    Rc4Skip(&state, 4 * GetU16(copy));
    Layout layout;
    if (!ReadLayout(tunnel, copy, length, &state, &layout)) continue;
    if (!tunnel.confirmed) {
      if (layout.controlOffset < 0) continue;
      // The headers are already decrypted, so this continues from their end through the end of the
      // control part, which makes its client id readable.
      Rc4Apply(&state, copy + layout.headerEnd, layout.controlOffset + kControlLength - layout.headerEnd);
      const uint8_t* control = copy + layout.controlOffset;
      const uint32_t client = (uint32_t(control[1]) << 24) | (control[2] << 16) | (control[3] << 8) | control[4];
      if (client != tunnel.desc.remoteClientId) continue;
    }
    // The trial state is not kept. The receive stream is put back to its start with position 0,
    // and the Unscramble that follows skips to the datagram's position itself.
    SetupKey(&tunnel.receiveState, tunnel.keys[slot]);
    tunnel.receivePosition = 0;
    tunnel.receiveKey = slot;
    return true;
  }
  return false;
}

// Unscrambles in place with the receive state: the number of sub-packets, 0 for an old
// datagram, -1 when the structure does not add up.
int32_t Unscramble(Tunnel& tunnel, uint8_t* datagram, int32_t length, Layout* layout) {
  uint8_t saved[kSavedBytes];
  const int32_t savedLength = length < kSavedBytes ? length : kSavedBytes;
  std::memcpy(saved, datagram, size_t(savedLength));
  // The distance is judged across the 16-bit wrap. With 65530 expected and 10 received it is
  // -65520, which becomes 16 units ahead. A value from -16384 to -1 marks a datagram from the
  // past, which is dropped because its keystream is already gone.
  int32_t difference = int32_t(GetU16(datagram)) - int32_t(tunnel.receivePosition);
  if (difference >= -16384 && difference <= -1) return 0;
  if (difference < -16384) difference += 65536;
  // The keystream moves on in a copy, and receiveState takes it over only after the headers have
  // added up.
  Rc4State state = tunnel.receiveState;
  if (difference > 0) {
    Rc4Skip(&state, 4 * difference);
    tunnel.receivePosition = GetU16(datagram);
  }
  if (!ReadLayout(tunnel, datagram, length, &state, layout)) {
    // ReadLayout has decrypted headers in place. Match hands the same bytes to KeyTrial next, so
    // the front of the datagram is put back as it arrived.
    std::memcpy(datagram, saved, size_t(savedLength));
    return -1;
  }
  Rc4Apply(&state, datagram + layout->headerEnd, layout->scrambledEnd - layout->headerEnd);
  tunnel.receiveState = state;
  uint16_t position = tunnel.receivePosition;
  // The count has to equal the run in Flush, from byte 2 to the end of the scrambled data, so that
  // both ends round to the same position.
  AdvancePosition(&tunnel.receiveState, &position, layout->scrambledEnd - 2);
  tunnel.receivePosition = position;
  return layout->count;
}

int32_t Match(ProtoTunnelRef* module, uint8_t* datagram, int32_t length, NetSockaddr* from, uint16_t* ports,
              Layout* layout) {
  // Returns the number of sub-packets, 0 for an old datagram, -1 when the structure does not add
  // up and -2 when no tunnel fits. The caller must hold receiveLock.
  const uint32_t address = SockaddrInGetAddr(from);
  const uint16_t port = SockaddrInGetPort(from);
  Tunnel* found = nullptr;
  for (int32_t index = 0; index < module->count && !found; ++index) {
    Tunnel& tunnel = module->tunnels[index];
    if (tunnel.desc.remoteAddress != address || tunnel.desc.remotePort != port) continue;
    // The address is enough for a confirmed tunnel or when nothing is scrambled; otherwise a key
    // must fit as well.
    if (tunnel.confirmed || module->mode != 0 || KeyTrial(tunnel, datagram, length)) found = &tunnel;
  }
  // Second search, for a peer that arrives from another address or port than its description
  // gives. Only unconfirmed tunnels qualify, by key and client id.
  for (int32_t index = 0; index < module->count && !found; ++index) {
    Tunnel& tunnel = module->tunnels[index];
    if (!tunnel.confirmed && module->mode == 0 && KeyTrial(tunnel, datagram, length)) found = &tunnel;
  }
  if (found == nullptr) return -2;
  Tunnel& tunnel = *found;
  // The first accepted datagram fixes the peer's actual address and port, and Flush sends there
  // from now on.
  if (!tunnel.confirmed) {
    tunnel.desc.remoteAddress = address;
    tunnel.desc.remotePort = port;
    tunnel.confirmed = 1;
  }
  // Copied while the lock is held, because Deliver runs after it has been released and the tunnel
  // entry may have moved by then.
  std::memcpy(ports, tunnel.desc.virtualPorts, sizeof(tunnel.desc.virtualPorts));
  int32_t result;
  if (module->mode != 0) {
    result = ReadLayout(tunnel, datagram, length, nullptr, layout) ? layout->count : -1;
  } else {
    result = Unscramble(tunnel, datagram, length, layout);
  }
  if (result <= 0) {
    // The peer may have changed to another key or begun its stream again. If a key fits, the
    // receive stream is reset, and the second Match in ProtoTunnelCallback can then decode a
    // datagram that gave -1.
    if (module->mode == 0) KeyTrial(tunnel, datagram, length);
    return result;
  }
  tunnel.bytesReceived += length;
  tunnel.datagramsReceived += 1;
  tunnel.subPacketsReceived += result;
  // Byte 5 of a control part is the peer's confirmed flag. A control part with flag 0 means the
  // peer has not heard this side yet, so sending control goes on. A datagram without one shows
  // that the peer has stopped sending its own, which also ends it here.
  if (layout->controlOffset >= 0 ? datagram[layout->controlOffset + 5] == 1 : tunnel.confirmed) {
    tunnel.controlPending = 0;
  }
  // The receiver of the data sees the tunnel id as the sender's address, so a reply to it leads
  // SendHook back to this tunnel.
  SockaddrInSetAddr(from, uint32_t(tunnel.id));
  return result;
}

void Deliver(const uint8_t* datagram, const Layout& layout, const uint16_t* ports, const NetSockaddr& from) {
  for (int32_t index = 0; index < layout.count; ++index) {
    const SubPacket& packet = layout.packets[index];
    // Skips control data and also keeps the index within ports.
    if (packet.index >= PROTOTUNNEL_CONTROL_INDEX) continue;
    const uint16_t port = ports[packet.index];
    SocketRef* target = nullptr;
    if (SocketInfo(nullptr, NetCode("bind"), port, &target, sizeof(target)) != 0 || target == nullptr) continue;
    NetSockaddr sender = from;
    // The sender gets the same virtual port as the receiving socket, so a reply names a port that
    // ProtoTunnelQueue finds in this tunnel.
    SockaddrInSetPort(&sender, port);
    SocketControl(target, NetCode("push"), packet.length, const_cast<uint8_t*>(datagram + packet.offset), &sender);
  }
}

// The send hook: data sent to a tunnel id at one of its virtual ports joins that tunnel's queue.
int32_t SendHook(SocketRef*, int32_t type, const char* data, int32_t length, const NetSockaddr* to, void* reference) {
  // Returns the length when a tunnel has taken the data and 0 when it has not, for instance
  // because the address is no tunnel id.
  if (type != SOCKET_TYPE_DATAGRAM || to == nullptr) return 0;
  auto* module = static_cast<ProtoTunnelRef*>(reference);
  const int32_t result = ProtoTunnelQueue(module, int32_t(SockaddrInGetAddr(to)), SockaddrInGetPort(to),
                                          reinterpret_cast<const uint8_t*>(data), length);
  return result < 0 ? 0 : length;
}

}  // namespace

ProtoTunnelRef* ProtoTunnelCreate(int32_t maxTunnels, uint16_t port, int32_t mode, int32_t flushInterval) {
  const int32_t group = NetMemGroupCurrent();
  auto* module = static_cast<ProtoTunnelRef*>(NetMemAlloc(sizeof(ProtoTunnelRef), PROTOTUNNEL_MEMTAG, group));
  if (module == nullptr) return nullptr;
  std::memset(module, 0, sizeof(*module));
  module->memGroup = group;
  module->maximum = maxTunnels < 1 ? 1 : maxTunnels;
  const int32_t bytes = module->maximum * int32_t(sizeof(Tunnel));
  module->tunnels = static_cast<Tunnel*>(NetMemAlloc(bytes, PROTOTUNNEL_MEMTAG, group));
  module->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr local;
  SockaddrInit(&local, NET_AF_INET);
  SockaddrInSetPort(&local, port);
  // The three failures share one clean-up, which is why the pointers are tested one by one. The
  // locks are not yet initialised here and need no destroying.
  if (module->tunnels == nullptr || module->socket == nullptr || SocketBind(module->socket, &local, sizeof(local)) != 0) {
    if (module->socket) SocketClose(module->socket);
    if (module->tunnels) NetMemFree(module->tunnels, PROTOTUNNEL_MEMTAG, group);
    NetMemFree(module, PROTOTUNNEL_MEMTAG, group);
    return nullptr;
  }
  std::memset(module->tunnels, 0, size_t(bytes));
  module->defaultPort = port;
  module->mode = mode;
  module->flushInterval = flushInterval;
  // Ids start at 1, which keeps the first ones apart from a zero address.
  module->idCounter = 1;
  NetLockInit(&module->lock, "prototunnel");
  NetLockInit(&module->receiveLock, "prototunnel-recv");
  // Registered last, because SendHook uses the module's lock and tunnel table.
  SocketControl(nullptr, NetCode("sdcb"), 0, reinterpret_cast<void*>(&SendHook), module);
  return module;
}

void ProtoTunnelDestroy(ProtoTunnelRef* module) {
  // The hook goes first, as it holds a pointer to the module that is freed below. Data still
  // queued is not sent.
  SocketControl(nullptr, NetCode("sdcb"), 0, nullptr, nullptr);
  SocketClose(module->socket);
  for (int32_t index = 0; index < module->count; ++index) NetLockDestroy(&module->tunnels[index].lock);
  NetLockDestroy(&module->lock);
  NetLockDestroy(&module->receiveLock);
  NetMemFree(module->tunnels, PROTOTUNNEL_MEMTAG, module->memGroup);
  NetMemFree(module, PROTOTUNNEL_MEMTAG, module->memGroup);
}

int32_t ProtoTunnelAlloc(ProtoTunnelRef* module, const ProtoTunnelDesc* desc, const char* key) {
  // Both locks are needed, since the table and the receiving state change together. A result of -1
  // means that the table, or the key slots of the existing tunnel, are full.
  NetLockEnter(&module->lock);
  NetLockEnter(&module->receiveLock);
  int32_t result = -1;
  Tunnel* existing = nullptr;
  for (int32_t index = 0; index < module->count; ++index) {
    if (module->tunnels[index].desc.remoteClientId == desc->remoteClientId) existing = &module->tunnels[index];
  }
  // A remote client has one tunnel: a further call for it adds a key in a free slot and returns
  // the same id. The new description is not used.
  if (existing) {
    for (auto& slot : existing->keys) {
      if (slot[0] != 0) continue;
      NetStrCopy(slot, key ? key : "", kKeyLength);
      existing->keyCount += 1;
      result = existing->id;
      break;
    }
  } else if (module->count < module->maximum) {
    Tunnel& tunnel = module->tunnels[module->count++];
    // The entry can still hold the bytes of a tunnel that was removed earlier. Clearing it also
    // makes slot 0 the sending key and sets both positions to 0.
    std::memset(&tunnel, 0, sizeof(tunnel));
    tunnel.desc = *desc;
    if (tunnel.desc.remotePort == 0) tunnel.desc.remotePort = module->defaultPort;
    // Control data is always part of the scrambled run, so ReadLayout has to count it in, whatever
    // flags the caller passes.
    tunnel.desc.portFlags[PROTOTUNNEL_CONTROL_INDEX] |= PROTOTUNNEL_PORT_SCRAMBLED;
    NetLockInit(&tunnel.lock, "prototunnel-tunnel");
    NetStrCopy(tunnel.keys[0], key ? key : "", kKeyLength);
    SetupKey(&tunnel.sendState, tunnel.keys[0]);
    tunnel.keyCount = 1;
    tunnel.controlPending = 1;
    tunnel.id = module->idCounter++;
    result = tunnel.id;
  }
  NetLockLeave(&module->receiveLock);
  NetLockLeave(&module->lock);
  return result;
}

void ProtoTunnelFree(ProtoTunnelRef* module, int32_t tunnelId, const char* key) {
  NetLockEnter(&module->lock);
  NetLockEnter(&module->receiveLock);
  Tunnel* tunnel = FindById(module, tunnelId);
  // With its last key the whole tunnel goes, after one more flush of its queue. With more keys
  // left, only the key given is removed.
  if (tunnel && tunnel->keyCount <= 1) {
    Flush(module, *tunnel);
    NetLockDestroy(&tunnel->lock);
    const int32_t index = int32_t(tunnel - module->tunnels);
    // Closes the gap: with 4 tunnels and index 1 removed, two entries move down. Pointers to them
    // change, their ids do not.
    std::memmove(tunnel, tunnel + 1, size_t(module->count - index - 1) * sizeof(Tunnel));
    module->count -= 1;
  } else if (tunnel && key) {
    for (int32_t slot = 0; slot < PROTOTUNNEL_KEYS; ++slot) {
      if (tunnel->keys[slot][0] == 0 || std::strcmp(tunnel->keys[slot], key) != 0) continue;
      tunnel->keys[slot][0] = 0;
      tunnel->keyCount -= 1;
      // If the removed key was the sending one, the first remaining key takes over. Its stream is
      // moved to the current send position, so the position in the next datagram stays true for
      // the new key; at position 300 that is 1200 bytes.
      if (slot == tunnel->sendKey) {
        for (int32_t first = 0; first < PROTOTUNNEL_KEYS; ++first) {
          if (tunnel->keys[first][0] == 0) continue;
          SetupKey(&tunnel->sendState, tunnel->keys[first]);
          Rc4Skip(&tunnel->sendState, 4 * tunnel->sendPosition);
          tunnel->sendKey = first;
          break;
        }
      }
      break;
    }
  }
  NetLockLeave(&module->receiveLock);
  NetLockLeave(&module->lock);
}

int32_t ProtoTunnelControl(ProtoTunnelRef* module, NetFourCC selector, int32_t value) {
  if (selector == NetCode("clid")) {
    module->clientId = uint32_t(value);
  } else if (selector == NetCode("flsh")) {
    // For this selector the value is a tunnel id, and an unknown one is ignored. Selectors not
    // listed here are passed to the socket layer.
    NetLockEnter(&module->lock);
    if (Tunnel* tunnel = FindById(module, value)) Flush(module, *tunnel);
    NetLockLeave(&module->lock);
  } else if (selector == NetCode("mode")) {
    module->mode = value;
  } else if (selector == NetCode("rate")) {
    module->flushInterval = value;
  } else if (selector == NetCode("spam")) {
    module->spam = value;
  } else {
    return SocketControl(nullptr, selector, value, nullptr, nullptr);
  }
  return 0;
}

int32_t ProtoTunnelQueue(ProtoTunnelRef* module, int32_t tunnelId, uint16_t virtualPort, const uint8_t* data,
                         int32_t length) {
  NetLockEnter(&module->lock);
  Tunnel* tunnel = FindById(module, tunnelId);
  int32_t index = -1;
  // The control index is left out of the search, and port 0 marks an unused entry, so neither can
  // be sent to.
  for (int32_t slot = 0; tunnel && slot < PROTOTUNNEL_CONTROL_INDEX; ++slot) {
    if (tunnel->desc.virtualPorts[slot] == virtualPort && virtualPort != 0) index = slot;
  }
  if (index < 0 || length <= 0 || length > PROTOTUNNEL_QUEUE_MAX - kControlLength) {
    NetLockLeave(&module->lock);
    return -1;
  }
  // Sends the queue early when its slots are used up or when the new data with headers and control
  // part would pass the limit. Flush empties it, so the new data then starts at offset 0.
  if (tunnel->queuedCount == PROTOTUNNEL_CONTROL_INDEX ||
      tunnel->queuedBytes + length + kControlLength + 2 * (tunnel->queuedCount + 2) > PROTOTUNNEL_QUEUE_MAX) {
    Flush(module, *tunnel);
  }
  NetLockEnter(&tunnel->lock);
  // The offset is the byte count before this packet is added, so the update of queuedBytes must
  // come last. Success means queued; sending waits for a flush.
  tunnel->queue[tunnel->queuedCount++] = {index, tunnel->queuedBytes, length};
  std::memcpy(tunnel->queueData + tunnel->queuedBytes, data, size_t(length));
  tunnel->queuedBytes += length;
  NetLockLeave(&tunnel->lock);
  NetLockLeave(&module->lock);
  return 0;
}

void ProtoTunnelUpdate(ProtoTunnelRef* module) {
  // Takes in at most one waiting datagram per call, before the flush, so a confirmation it brings
  // already shows in what is sent.
  ProtoTunnelCallback(module->socket, 0, module);
  const uint32_t now = NetClockMs();
  // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFFB to 5 is 10 ms.
  if (now - module->lastFlush < uint32_t(module->flushInterval)) return;
  module->lastFlush = now;
  NetLockEnter(&module->lock);
  for (int32_t index = 0; index < module->count; ++index) Flush(module, module->tunnels[index]);
  NetLockLeave(&module->lock);
}

int32_t ProtoTunnelCallback(SocketRef*, int32_t, void* reference) {
  auto* module = static_cast<ProtoTunnelRef*>(reference);
  uint8_t datagram[PROTOTUNNEL_DATAGRAM_MAX];
  NetSockaddr from{};
  int32_t fromLength = sizeof(from);
  const int32_t got =
      SocketRecvfrom(module->socket, reinterpret_cast<char*>(datagram), sizeof(datagram), 0, &from, &fromLength);
  if (got < 4) return 0;  // a datagram needs its position and one header
  NetLockEnter(&module->receiveLock);
  uint16_t ports[PROTOTUNNEL_PORTS];
  Layout layout;
  // Match replaces the address in this copy by the tunnel id, while the unmatched handler needs
  // the real sender in from.
  NetSockaddr sender = from;
  int32_t result = Match(module, datagram, got, &sender, ports, &layout);
  // The second try succeeds only if the key trial at the end of the first has reset the receive
  // stream. A datagram that fails again is dropped, as is an old one.
  if (result == -1) result = Match(module, datagram, got, &sender, ports, &layout);
  // Released before the handler and Deliver run, so neither is called with receiveLock held.
  NetLockLeave(&module->receiveLock);
  if (result == -2) {
    if (module->unmatched) module->unmatched(module, datagram, got, &from, module->unmatchedUser);
  } else if (result > 0) {
    Deliver(datagram, layout, ports, sender);
  }
  return 0;
}

// With a null handler, datagrams that fit no tunnel are dropped.
void ProtoTunnelSetUnmatched(ProtoTunnelRef* module, ProtoTunnelUnmatched handler, void* user) {
  module->unmatched = handler;
  module->unmatchedUser = user;
}
