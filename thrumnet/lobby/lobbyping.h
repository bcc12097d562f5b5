// The lobby's ping manager: one shared cache of ICMP round trips to lobby address texts on
// top of ProtoPing, rate-limited to one ping per 100 ms.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"

struct ProtoPingRef;

inline constexpr NetMemTag LOBBY_PING_MEMTAG = NetCode("lpmg");
inline constexpr uint16_t LOBBY_PING_DUE = 0x8000;
inline constexpr uint16_t LOBBY_PING_SENT = 0x4000;
inline constexpr uint16_t LOBBY_PING_FAILED = 0x2000;
inline constexpr uint16_t LOBBY_PING_TIME_MASK = 0x0FFF;

// (result record or entry, round trip in ms, user value).
using LobbyPingCallback = void (*)(const void* record, int32_t roundTrip, void* user);

struct LobbyPingEntry {
  char addressText[NET_ADDR_TEXT_SIZE];
  uint16_t status;
  uint8_t sentStamp;
  uint8_t usedStamp;
  LobbyPingCallback callback;
  void* user;
};

struct LobbyPingManager {
  int32_t memGroup;
  int32_t references;
  int32_t capacity;
  int32_t count;
  uint8_t seconds;
  uint32_t lastSecond;
  uint32_t lastPing;
  LobbyPingCallback direct;
  void* directUser;
  ProtoPingRef* ping;
  LobbyPingEntry* entries;
};

LobbyPingManager* LobbyPingCreate(int32_t capacity);
void LobbyPingDestroy(LobbyPingManager* manager);
// -2 after a failure, the last round trip when known, -1 while none is.
int32_t LobbyPingQuery(LobbyPingManager* manager, const char* addressText, LobbyPingCallback callback, void* user);
// Pings a numeric address; a send that fails at once reports a round trip of 0.
void LobbyPingDirect(LobbyPingManager* manager, uint32_t address, LobbyPingCallback callback, void* user);
void LobbyPingUpdate(LobbyPingManager* manager);
