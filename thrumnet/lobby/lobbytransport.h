// The lobby transport: one TCP connection (plain or SSL 3.0) to the redirector or the lobby
// server, 12-byte big-endian packet headers, an output queue, reassembly of incoming packets,
// reconnection on demand and the ticketed packet cipher.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/lobby/lobbycipher.h"

struct ProtoSslRef;

inline constexpr NetMemTag LOBBY_TRANSPORT_MEMTAG = NetCode("pari");
inline constexpr int32_t LOBBY_HEADER_SIZE = 12;
inline constexpr int32_t LOBBY_PACKET_MAX = 32768;
inline constexpr uint32_t LOBBY_RECONNECT_MS = 30000;

// The made-up packets that report the connection: code 0xFFFFFFFF with one of these statuses.
inline constexpr uint32_t LOBBY_NOTICE_CODE = 0xFFFFFFFFu;
inline constexpr uint32_t LOBBY_NOTICE_CONNECTED = 0xFFFFFFFFu;
inline constexpr uint32_t LOBBY_NOTICE_LOST = 0xFEFEFEFEu;

// Header fields, most significant byte first on the wire.
struct LobbyPacketHeader {
  uint32_t code;
  uint32_t status;
  uint32_t length;  // header and trailer included
};
static_assert(sizeof(LobbyPacketHeader) == LOBBY_HEADER_SIZE);

void LobbyHeaderWrite(uint8_t* out, const LobbyPacketHeader& header);
LobbyPacketHeader LobbyHeaderRead(const uint8_t* in);

enum : int32_t {
  LOBBY_TRANSPORT_NEW = 0,
  LOBBY_TRANSPORT_CONNECTING = 2,
  LOBBY_TRANSPORT_CONNECTED = 3,
  LOBBY_TRANSPORT_DISCONNECTED = 4,
};

struct LobbyTransportRef {
  ProtoSslRef* connection;
  int32_t memGroup;
  NetSockaddr peer;
  uint32_t localAddress;
  uint16_t localPort;
  char serverName[64];
  int32_t state;
  uint32_t reconnectTime;
  // Output: whole packets in the clear, except the head packet once it is prepared for the
  // current stream (enciphered, or '?tic' which goes out as it is).
  int32_t outQueued;
  int32_t outSent;        // bytes of the head packet already taken by the connection
  int32_t outHeadLength;  // total length of the head packet once it is being sent, else 0
  int32_t outHeadBound;   // the head packet was made for the current streams
  int32_t outSize;
  uint8_t* outBuffer;
  // Input.
  int32_t inLength;    // total length of the packet being received, 0 while its header is incomplete
  int32_t inReceived;  // bytes of it received
  int32_t inComplete;  // a whole packet waits for LobbyTransportRecv
  uint32_t inNotice[2];  // connection notices not yet placed in the input (0 when none)
  int32_t inSize;
  uint8_t* inBuffer;
  uint8_t inHeader[LOBBY_HEADER_SIZE];
  int32_t secure;
  int32_t ticketSet;
  uint8_t ticket[LOBBY_TICKET_SIZE];
  LobbyCipherState cipher;
};

LobbyTransportRef* LobbyTransportCreate(int32_t bufferSize);
void LobbyTransportDestroy(LobbyTransportRef* transport);
// address in host order, 0 to look the name up. -1 while a connection exists.
int32_t LobbyTransportConnect(LobbyTransportRef* transport, const char* name, uint32_t address, int32_t port);
int32_t LobbyTransportDisconnect(LobbyTransportRef* transport);
void LobbyTransportSetSecure(LobbyTransportRef* transport, int32_t mode);
void LobbyTransportSetKey(LobbyTransportRef* transport, const void* data, int32_t length);
void LobbyTransportUpdate(LobbyTransportRef* transport);
// A negative length sends data as text with its terminating zero. 0, or -1 when the output
// buffer cannot take the packet.
int32_t LobbyTransportSend(LobbyTransportRef* transport, uint32_t code, uint32_t status, const void* data,
                           int32_t length);
// The body length of the complete packet in the input (body zero-terminated), or -1.
int32_t LobbyTransportPeek(LobbyTransportRef* transport, uint32_t* code, uint32_t* status, char** body);
// As Peek, copies at most size body bytes and releases the packet.
int32_t LobbyTransportRecv(LobbyTransportRef* transport, uint32_t* code, uint32_t* status, void* buffer,
                           int32_t size);
int32_t LobbyTransportStatus(LobbyTransportRef* transport, NetFourCC selector);
uint32_t LobbyTransportTick(LobbyTransportRef* transport);
