// The VoIP layer's connection manager: voice connections to other consoles over one UDP
// socket, their flags, and the send and receive masks.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag VOIP_MEMTAG = NetCode("voip");
inline constexpr int32_t VOIP_MAX_CONNECTIONS = 32;
inline constexpr int32_t VOIP_UNIQUE_ID_SIZE = 20;
inline constexpr int32_t VOIP_DATAGRAM_MAX = 1032;
inline constexpr int32_t VOIP_HEADER_SIZE = 12;
inline constexpr int32_t VOIP_CONNECT_SIZE = 33;

// Connection flags (VoipConnStatus).
inline constexpr uint32_t VOIP_CONN_ESTABLISHED = 0x01;
inline constexpr uint32_t VOIP_CONN_VOICE = 0x02 | 0x08;
inline constexpr uint32_t VOIP_CONN_TALKING = 0x04;
inline constexpr uint32_t VOIP_CONN_DISCONNECTED = 0x80;
inline constexpr uint32_t VOIP_CONN_INVALID = 0x80000000u;

struct VoipRef;
struct SocketRef;

struct VoipVoiceRecord {
  int32_t length;  // voice bytes behind the 10-byte head
  const uint8_t* datagram;
};
using VoipVoiceCallback = void (*)(const uint8_t* uniqueId, const VoipVoiceRecord* record, void* user);
using VoipMaskCallback = void (*)(const uint8_t* uniqueId, void* user, int32_t on, uint32_t bit);
using VoipStateCallback = void (*)(VoipRef* voip, int32_t event, int32_t value, void* user);

struct VoipSettings {
  int32_t maxConnections;  // 1 to 32
  uint32_t sessionId;      // 0: peers are matched by address
  VoipVoiceCallback voiceCallback;
  VoipMaskCallback maskCallback;
  VoipStateCallback stateCallback;
  void* user;
};

// Creates the layer in the VoIP memory group and adds VoipIdle to the NetConn idle list.
VoipRef* VoipStartup(const VoipSettings* settings);
void VoipShutdown(VoipRef* voip);
int32_t VoipConnect(VoipRef* voip, int32_t index, const uint8_t* uniqueId, uint32_t address, uint16_t remotePort,
                    uint16_t localPort, uint32_t sessionId);
void VoipDisconnect(VoipRef* voip, int32_t index);
uint32_t VoipConnStatus(VoipRef* voip, int32_t index);
int32_t VoipStatus(VoipRef* voip, NetFourCC selector);
int32_t VoipControl(VoipRef* voip, NetFourCC selector, int32_t value);
void VoipIdle(void* voip, uint32_t now);
// The receive pass of the socket callback.
int32_t VoipReceive(SocketRef* socket, int32_t flags, void* voip);
// Sets the 'from' value that VoipIdle reports.
void VoipSetFrom(VoipRef* voip, int32_t from);
void VoipSetMemGroup(int32_t memGroup);

// Codec registry: 8 entries.
struct VoipCodec {
  void (**operations)(VoipCodec* codec);  // the destroy operation is the second
};
using VoipCodecCreateFunc = VoipCodec* (*)(int32_t argument);
int32_t VoipCodecRegister(int32_t codecId, VoipCodecCreateFunc create);
int32_t VoipCodecCreate(int32_t codecId, int32_t argument);
void VoipCodecDestroy(int32_t index);
