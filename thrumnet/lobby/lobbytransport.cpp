/*
 * Carries packets to and from the lobby server over one ProtoSsl connection. LobbyTransportSend
 * signs a packet into the output buffer, and LobbyTransportUpdate moves the state machine on,
 * encrypts and sends the queue, and gathers one incoming packet. LobbyTransportPeek shows that
 * packet and LobbyTransportRecv takes it, which lets the next one in. Connection and loss reach
 * the caller as notice packets through the same input. Nothing runs between calls, so the owner
 * must keep calling update.
 */
#include "thrumnet/lobby/lobbytransport.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/proto/protossl.h"

namespace {

constexpr uint32_t TICKET_CODE = NetCode("?tic");
constexpr int32_t TICKET_PACKET_SIZE = LOBBY_HEADER_SIZE + LOBBY_TICKET_BODY_SIZE;

// Most significant byte first, whatever the host order: 0x01020304 becomes 01 02 03 04.
void PutWord(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

uint32_t GetWord(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}

// A time of 0 means at once. The signed difference works across a clock wrap: time 0xFFFFFFFB and
// now 5 differ by 10, so the time has passed.
bool Due(uint32_t now, uint32_t time) { return time == 0 || int32_t(now - time) >= 0; }

// Leaves state as it is: LobbyTransportUpdate recognises a loss by a connected state without a
// connection.
void DropConnection(LobbyTransportRef* transport) {
  if (transport->connection != nullptr) {
    ProtoSslDestroy(transport->connection);
    transport->connection = nullptr;
  }
}

void ForgetInput(LobbyTransportRef* transport) {
  transport->inLength = 0;
  transport->inReceived = 0;
  transport->inComplete = 0;
  transport->inNotice[0] = transport->inNotice[1] = 0;
}

void ForgetOutput(LobbyTransportRef* transport) {
  transport->outQueued = 0;
  transport->outSent = 0;
  transport->outHeadLength = 0;
  transport->outHeadBound = 0;
}

// The first slot keeps the oldest waiting notice, the second the latest: with CONNECTED and LOST
// waiting, a new CONNECTED replaces LOST.
void PostNotice(LobbyTransportRef* transport, uint32_t notice) {
  uint32_t* slots = transport->inNotice;
  if (slots[0] == 0) {
    slots[0] = notice;
  } else {
    slots[1] = notice;
  }
}

// A waiting notice enters the input once it holds no whole packet.
void PlaceNotice(LobbyTransportRef* transport) {
  if (transport->inComplete || transport->inNotice[0] == 0) return;
  LobbyHeaderWrite(transport->inBuffer, {LOBBY_NOTICE_CODE, transport->inNotice[0], LOBBY_HEADER_SIZE});
  // Ends the empty body, so a notice can be read as a string like other packets.
  transport->inBuffer[LOBBY_HEADER_SIZE] = 0;
  transport->inNotice[0] = transport->inNotice[1];
  transport->inNotice[1] = 0;
  transport->inLength = LOBBY_HEADER_SIZE;
  transport->inReceived = 0;
  transport->inComplete = 1;
}

// The rest of the queue moves to the front, so outBuffer again starts at a packet boundary; the
// ranges may overlap, hence memmove.
void RemoveHead(LobbyTransportRef* transport) {
  const int32_t length = transport->outHeadLength;
  std::memmove(transport->outBuffer, transport->outBuffer + length, transport->outQueued - length);
  transport->outQueued -= length;
  transport->outSent = 0;
  transport->outHeadLength = 0;
  transport->outHeadBound = 0;
}

// A new connection gets new streams: what was prepared for the old one is dropped, the
// cipher is keyed afresh from the ticket and '?tic' goes first, in the clear.
void PrepareStreams(LobbyTransportRef* transport) {
  // A bound head is ciphertext of the old stream or the old '?tic', so it cannot be sent again. An
  // unbound head that was partly sent stays and starts over from its first byte.
  if (transport->outHeadBound) RemoveHead(transport);
  transport->outSent = 0;
  transport->outHeadLength = 0;
  const bool wasOn = transport->cipher.on != 0;
  const bool ticketed = transport->ticketSet != 0;
  if (wasOn != ticketed) ForgetOutput(transport);  // their lengths were written for the other setting
  if (!ticketed) {
    LobbyCipherInit(&transport->cipher, nullptr);
    return;
  }
  uint8_t key[LOBBY_TICKET_KEY_SIZE];
  LobbyCipherSplitKey(transport->ticket, key, nullptr);
  LobbyCipherInit(&transport->cipher, key);
  std::memset(key, 0, sizeof(key));
  if (transport->outSize - transport->outQueued < TICKET_PACKET_SIZE) ForgetOutput(transport);
  uint8_t* out = transport->outBuffer;
  std::memmove(out + TICKET_PACKET_SIZE, out, transport->outQueued);
  LobbyHeaderWrite(out, {TICKET_CODE, 0, uint32_t(TICKET_PACKET_SIZE)});
  LobbyCipherSplitKey(transport->ticket, nullptr, out + LOBBY_HEADER_SIZE);
  transport->outQueued += TICKET_PACKET_SIZE;
  // With the length and the bound mark already set, SendQueued does not encrypt this packet, and
  // the next PrepareStreams drops it before writing a new one.
  transport->outHeadLength = TICKET_PACKET_SIZE;
  transport->outHeadBound = 1;
}

// Replaces a connection still under way. If creating or connecting fails, reconnectTime is not
// moved, so the next update tries again.
void StartAttempt(LobbyTransportRef* transport, uint32_t now) {
  DropConnection(transport);
  NetMemGroupPush(transport->memGroup);
  ProtoSslRef* connection = ProtoSslCreate();
  NetMemGroupPop();
  if (connection == nullptr) return;
  const char* name = transport->serverName[0] != 0 ? transport->serverName : nullptr;
  if (ProtoSslConnect(connection, transport->secure, name, SockaddrInGetAddr(&transport->peer),
                      SockaddrInGetPort(&transport->peer)) < 0) {
    ProtoSslDestroy(connection);
    return;
  }
  transport->connection = connection;
  transport->reconnectTime = now + LOBBY_RECONNECT_MS;
  // 0 would mean at once, so a sum that wraps to 0 becomes 1.
  if (transport->reconnectTime == 0) transport->reconnectTime = 1;
  PrepareStreams(transport);
}

void LearnAddresses(LobbyTransportRef* transport) {
  NetSockaddr address;
  if (SockaddrInGetAddr(&transport->peer) == 0) {
    SockaddrInit(&address, NET_AF_INET);
    if (ProtoSslStatus(transport->connection, NetCode("peer"), &address, sizeof(address)) >= 0) {
      SockaddrInSetAddr(&transport->peer, SockaddrInGetAddr(&address));
    }
  }
  SockaddrInit(&address, NET_AF_INET);
  if (ProtoSslStatus(transport->connection, NetCode("bind"), &address, sizeof(address)) >= 0) {
    transport->localAddress = SockaddrInGetAddr(&address);
    transport->localPort = SockaddrInGetPort(&address);
  }
}

// False while the connection is not up.
bool AdvanceConnecting(LobbyTransportRef* transport) {
  const uint32_t now = NetClockMs();
  // Tested before the status, so an attempt that is not up after LOBBY_RECONNECT_MS gives way to a
  // new one.
  if (Due(now, transport->reconnectTime)) StartAttempt(transport, now);
  if (transport->connection == nullptr) return false;
  ProtoSslUpdate(transport->connection);
  if (ProtoSslStatus(transport->connection, NetCode("stat"), nullptr, 0) <= 0) return false;
  LearnAddresses(transport);
  transport->state = LOBBY_TRANSPORT_CONNECTED;
  transport->outSent = 0;
  PostNotice(transport, LOBBY_NOTICE_CONNECTED);
  return true;
}

void SendQueued(LobbyTransportRef* transport) {
  while (transport->outQueued > 0 && transport->connection != nullptr) {
    // 0 marks a head not yet started. It is encrypted once, in place, before its first byte is
    // offered, and its length is kept aside because the header is unreadable from then on.
    if (transport->outHeadLength == 0) {
      transport->outHeadLength = int32_t(LobbyHeaderRead(transport->outBuffer).length);
      if (transport->cipher.on) {
        LobbyCipherEncrypt(&transport->cipher, transport->outBuffer, transport->outHeadLength);
        transport->outHeadBound = 1;
      }
    }
    const int32_t offered = transport->outHeadLength - transport->outSent;
    const int32_t taken = ProtoSslSend(
        transport->connection, reinterpret_cast<const char*>(transport->outBuffer + transport->outSent), offered);
    if (taken < 0) {
      // The queue is kept, and packets left in it make the next update start a new connection.
      DropConnection(transport);
      return;
    }
    transport->outSent += taken;
    // The remainder waits for the next update: if 60 of 100 bytes were taken, 40 are offered then.
    if (taken < offered) return;
    RemoveHead(transport);
  }
}

// False when the connection must close.
bool ReceiveHeader(LobbyTransportRef* transport) {
  const int32_t got = ProtoSslRecv(transport->connection, reinterpret_cast<char*>(transport->inHeader) +
                                                              transport->inReceived,
                                   LOBBY_HEADER_SIZE - transport->inReceived);
  if (got < 0) return false;
  // The count runs on into the body, so it includes the header bytes.
  transport->inReceived += got;
  if (transport->inReceived < LOBBY_HEADER_SIZE) return true;
  LobbyCipherDecrypt(&transport->cipher, transport->inHeader, LOBBY_HEADER_SIZE);
  const uint32_t length = LobbyHeaderRead(transport->inHeader).length;
  // length counts the header too. One byte stays free for the terminator, so a 100-byte buffer
  // takes packets of at most 99 bytes.
  if (length < uint32_t(LOBBY_HEADER_SIZE) || length > uint32_t(LOBBY_PACKET_MAX) ||
      int32_t(length) + 1 > transport->inSize) {
    return false;
  }
  std::memcpy(transport->inBuffer, transport->inHeader, LOBBY_HEADER_SIZE);
  transport->inLength = int32_t(length);
  return true;
}

// True with inComplete still 0 means that more bytes are needed.
bool ReceiveBody(LobbyTransportRef* transport) {
  if (transport->inReceived < transport->inLength) {
    const int32_t got =
        ProtoSslRecv(transport->connection, reinterpret_cast<char*>(transport->inBuffer) + transport->inReceived,
                     transport->inLength - transport->inReceived);
    if (got < 0) return false;
    transport->inReceived += got;
    if (transport->inReceived < transport->inLength) return true;
    LobbyCipherDecrypt(&transport->cipher, transport->inBuffer + LOBBY_HEADER_SIZE,
                       transport->inLength - LOBBY_HEADER_SIZE);
  }
  // The check covers the decrypted header and body together; after it the trailer is cut off, so
  // readers get the payload alone.
  if (transport->cipher.on) {
    if (transport->inLength < LOBBY_HEADER_SIZE + LOBBY_CIPHER_TRAILER) return false;
    if (LobbyCipherCheck(&transport->cipher, transport->inBuffer, transport->inLength) != 0) return false;
    transport->inLength = LobbyCipherPayloadLen(&transport->cipher, transport->inLength);
  }
  transport->inBuffer[transport->inLength] = 0;
  transport->inComplete = 1;
  return true;
}

// Nothing is read while a whole packet waits, so a caller that stops taking packets also stops the
// input.
void ReceiveQueued(LobbyTransportRef* transport) {
  if (transport->inComplete || transport->connection == nullptr) return;
  bool ok = true;
  if (transport->inLength == 0) ok = ReceiveHeader(transport);
  if (ok && transport->inLength > 0) ok = ReceiveBody(transport);
  if (!ok) {
    transport->inLength = 0;
    transport->inReceived = 0;
    DropConnection(transport);
  }
}

}  // namespace

// The length field counts the header as well as the body.
void LobbyHeaderWrite(uint8_t* out, const LobbyPacketHeader& header) {
  PutWord(out, header.code);
  PutWord(out + 4, header.status);
  PutWord(out + 8, header.length);
}

LobbyPacketHeader LobbyHeaderRead(const uint8_t* in) { return {GetWord(in), GetWord(in + 4), GetWord(in + 8)}; }

LobbyTransportRef* LobbyTransportCreate(int32_t bufferSize) {
  if (bufferSize < LOBBY_HEADER_SIZE + 1) return nullptr;
  const int32_t memGroup = NetMemGroupCurrent();
  // One block holds the transport, the output buffer and the input buffer, in that order, so a
  // single free releases them.
  auto* memory = static_cast<uint8_t*>(
      NetMemAlloc(int32_t(sizeof(LobbyTransportRef)) + 2 * bufferSize, LOBBY_TRANSPORT_MEMTAG, memGroup));
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(LobbyTransportRef) + 2 * size_t(bufferSize));
  auto* transport = reinterpret_cast<LobbyTransportRef*>(memory);
  transport->memGroup = memGroup;
  transport->outSize = bufferSize;
  transport->inSize = bufferSize;
  transport->outBuffer = memory + sizeof(LobbyTransportRef);
  transport->inBuffer = transport->outBuffer + bufferSize;
  SockaddrInit(&transport->peer, NET_AF_INET);
  return transport;
}

void LobbyTransportDestroy(LobbyTransportRef* transport) {
  if (transport == nullptr) return;
  DropConnection(transport);
  // Copied first because the memset below clears it.
  const int32_t memGroup = transport->memGroup;
  std::memset(transport, 0, sizeof(*transport));  // the ticket and the streams go with it
  NetMemFree(transport, LOBBY_TRANSPORT_MEMTAG, memGroup);
}

// Only records the target; the next update makes the first attempt, as a reconnectTime of 0 is due
// at once. It refuses while a connection exists. secure goes back to 0 here, so
// LobbyTransportSetSecure belongs between this call and that update.
int32_t LobbyTransportConnect(LobbyTransportRef* transport, const char* name, uint32_t address, int32_t port) {
  if (transport->connection != nullptr) return -1;
  ForgetInput(transport);
  ForgetOutput(transport);
  SockaddrInit(&transport->peer, NET_AF_INET);
  SockaddrInSetAddr(&transport->peer, address);
  SockaddrInSetPort(&transport->peer, uint16_t(port));
  std::memset(transport->serverName, 0, sizeof(transport->serverName));
  if (name != nullptr) NetStrCopy(transport->serverName, name, sizeof(transport->serverName));
  transport->state = LOBBY_TRANSPORT_CONNECTING;
  transport->reconnectTime = 0;
  transport->secure = 0;
  // Set up already here because LobbyTransportSend measures packets with the cipher, and
  // PrepareStreams drops a queue measured for the other setting.
  if (transport->ticketSet) {
    uint8_t key[LOBBY_TICKET_KEY_SIZE];
    LobbyCipherSplitKey(transport->ticket, key, nullptr);
    LobbyCipherInit(&transport->cipher, key);
    std::memset(key, 0, sizeof(key));
  } else {
    LobbyCipherInit(&transport->cipher, nullptr);
  }
  return 0;
}

// Gives no loss notice, as the state is no longer connected. The queue must be emptied, since a
// packet left in it would make the next update reconnect.
int32_t LobbyTransportDisconnect(LobbyTransportRef* transport) {
  DropConnection(transport);
  ForgetOutput(transport);
  ForgetInput(transport);
  transport->state = LOBBY_TRANSPORT_DISCONNECTED;
  return 0;
}

void LobbyTransportSetSecure(LobbyTransportRef* transport, int32_t mode) { transport->secure = mode == 1 ? 1 : 0; }

// A ticket of the exact size is stored for the next connect or attempt and leaves the running
// cipher alone. Other input clears the ticket and resets the cipher at once.
void LobbyTransportSetKey(LobbyTransportRef* transport, const void* data, int32_t length) {
  if (data != nullptr && length == LOBBY_TICKET_SIZE) {
    std::memcpy(transport->ticket, data, LOBBY_TICKET_SIZE);
    transport->ticketSet = 1;
    return;
  }
  std::memset(transport->ticket, 0, sizeof(transport->ticket));
  transport->ticketSet = 0;
  LobbyCipherInit(&transport->cipher, nullptr);
}

// The order lets one call pass through several states: a loss is noted, queued packets turn it
// into a new attempt, and a connection that has come up sends and receives straight away. A loss
// met while sending or receiving is noted by the next call.
void LobbyTransportUpdate(LobbyTransportRef* transport) {
  if (transport->state == LOBBY_TRANSPORT_CONNECTED && transport->connection == nullptr) {
    PostNotice(transport, LOBBY_NOTICE_LOST);
    transport->state = LOBBY_TRANSPORT_DISCONNECTED;
  }
  if (transport->state == LOBBY_TRANSPORT_DISCONNECTED && transport->outQueued > 0) {
    transport->state = LOBBY_TRANSPORT_CONNECTING;
    transport->reconnectTime = 0;
  }
  if (transport->state == LOBBY_TRANSPORT_CONNECTING && !AdvanceConnecting(transport)) {
    PlaceNotice(transport);
    return;
  }
  if (transport->state == LOBBY_TRANSPORT_CONNECTED && transport->connection != nullptr) {
    ProtoSslUpdate(transport->connection);
    SendQueued(transport);
    ReceiveQueued(transport);
  }
  PlaceNotice(transport);
}

int32_t LobbyTransportSend(LobbyTransportRef* transport, uint32_t code, uint32_t status, const void* data,
                           int32_t length) {
  // Runs first because it can free queue space and change the cipher, on which the packet's total
  // length depends.
  LobbyTransportUpdate(transport);
  // A negative length takes data as a string and sends its terminator too, so "abc" counts 4
  // bytes.
  if (length < 0) length = data != nullptr ? int32_t(std::strlen(static_cast<const char*>(data))) + 1 : 0;
  if (data == nullptr) length = 0;
  const int32_t total = LobbyCipherPacketLen(&transport->cipher, LOBBY_HEADER_SIZE + length);
  if (total > LOBBY_PACKET_MAX || transport->outSize - transport->outQueued < total) return -1;
  uint8_t* packet = transport->outBuffer + transport->outQueued;
  LobbyHeaderWrite(packet, {code, status, uint32_t(total)});
  if (length > 0) std::memcpy(packet + LOBBY_HEADER_SIZE, data, length);
  LobbyCipherSign(&transport->cipher, packet, total);
  transport->outQueued += total;
  // Later connections start without a ticket, while the cipher of the current one keeps running.
  if (code == NetCode("@tic")) transport->ticketSet = 0;
  LobbyTransportUpdate(transport);
  return 0;
}

// Returns the body length, or -1 while no whole packet waits. With three null arguments it looks
// without driving the connection. body points into the input buffer, so it must not be used once
// the packet has been taken.
int32_t LobbyTransportPeek(LobbyTransportRef* transport, uint32_t* code, uint32_t* status, char** body) {
  PlaceNotice(transport);
  if (!transport->inComplete && (code != nullptr || status != nullptr || body != nullptr)) {
    LobbyTransportUpdate(transport);
  }
  if (!transport->inComplete) return -1;
  const LobbyPacketHeader header = LobbyHeaderRead(transport->inBuffer);
  if (code != nullptr) *code = header.code;
  if (status != nullptr) *status = header.status;
  if (body != nullptr) *body = reinterpret_cast<char*>(transport->inBuffer + LOBBY_HEADER_SIZE);
  return transport->inLength - LOBBY_HEADER_SIZE;
}

// Takes the packet even when buffer is too small: a 100-byte body with a size of 40 copies 40
// bytes, returns 100 and loses the rest.
int32_t LobbyTransportRecv(LobbyTransportRef* transport, uint32_t* code, uint32_t* status, void* buffer,
                           int32_t size) {
  char* body = nullptr;
  const int32_t length = LobbyTransportPeek(transport, code, status, &body);
  if (length < 0) return -1;
  const int32_t copied = length < size ? length : size;
  if (buffer != nullptr && copied > 0) std::memcpy(buffer, body, copied);
  transport->inComplete = 0;
  transport->inLength = 0;
  transport->inReceived = 0;
  return length;
}

int32_t LobbyTransportStatus(LobbyTransportRef* transport, NetFourCC selector) {
  switch (selector) {
    case NetCode("addr"): return int32_t(SockaddrInGetAddr(&transport->peer));
    case NetCode("port"): return SockaddrInGetPort(&transport->peer);
    case NetCode("ladr"): return int32_t(transport->localAddress);
    case NetCode("lprt"): return transport->localPort;
    case NetCode("cryp"): return transport->cipher.on;
    case NetCode("secu"): return transport->secure;
    case NetCode("stat"): return transport->state;
    // Bytes still missing from the packet in progress: 5 of 12 header bytes give 7. 0 means a
    // whole packet is waiting or none has begun.
    case NetCode("ibuf"):
      if (transport->inComplete) return 0;
      if (transport->inLength == 0) return transport->inReceived > 0 ? LOBBY_HEADER_SIZE - transport->inReceived : 0;
      return transport->inLength - transport->inReceived;
    // A partly sent head stays in the queue, so its sent bytes are taken off.
    case NetCode("obuf"): return transport->outQueued - transport->outSent;
    case NetCode("sock"): {
      SocketRef* socket = nullptr;
      if (transport->connection == nullptr ||
          ProtoSslStatus(transport->connection, NetCode("sock"), &socket, sizeof(socket)) < 0) {
        return 0;
      }
      return int32_t(reinterpret_cast<intptr_t>(socket));
    }
    default: return 0;
  }
}

// The same clock that times the reconnects.
uint32_t LobbyTransportTick(LobbyTransportRef*) { return NetClockMs(); }
