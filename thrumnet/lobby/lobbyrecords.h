// The fixed-size records of LobbyAPI's lists, parsed from the tag-field bodies of the lobby
// server's messages.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"

// Array sizes in LobbyGame. The counts in the record are stored as the server sent them, so a loop
// over players or partitions must test these limits too.
inline constexpr int32_t LOBBY_GAME_PLAYERS = 33;
inline constexpr int32_t LOBBY_GAME_PARTITIONS = 2;
inline constexpr int32_t LOBBY_ROOM_NUMBERS = 11;

// Flag letters: 'A' is bit 1 up to 'Z' bit 26.
constexpr uint32_t LobbyFlag(char letter) { return 1u << (letter - '@'); }

// Like the other records here it keeps its texts in place and holds no pointers, so plain
// assignment copies it whole and it outlives the message body.
struct LobbyRoom {
  int32_t id;
  uint32_t flags;
  int32_t l;
  int32_t userCount;
  int32_t gameCount;
  int32_t gcValue;
  // Derived from userCount at parsing; a later change to userCount needs LobbyRoomCountText again.
  char countText[4];
  // Set to Yes or No from the 'P' flag at parsing; it does not follow later changes to flags.
  char openText[4];
  char name[36];
  char dn[36];
  char h[16];
  char d[132];
  NetFourCC lo;
  int32_t c[LOBBY_ROOM_NUMBERS];
};

struct LobbyUser {
  int32_t id;
  uint32_t flags;
  char name[16];
  char pingText[8];
  uint32_t address;
  int32_t r;
  char s[260];
  char x[132];
  int32_t g;
  uint32_t at;
  uint8_t colour[4];  // red, green, blue, alpha
  int32_t level;
  int32_t md;
  char userSet[36];
  int32_t hw;
  int32_t rp;
  // Text form of address, empty while address is 0.
  char pingAddress[NET_ADDR_TEXT_SIZE];
  uint32_t localAddress;
  NetFourCC lo;
  char ci[20];
  char ct[8];
};

struct LobbyPlayer {
  int32_t id;
  char name[16];
  uint32_t address;
  uint32_t localAddress;
  char addressText[NET_ADDR_TEXT_SIZE];
  int32_t partition;
  int32_t flags;
  int32_t presence;
  char params[36];
};

struct LobbyPartition {
  int32_t size;
  char params[36];
};

struct LobbyGame {
  int32_t id;
  char name[36];
  char host[16];
  int32_t room;
  // The built fallback takes at most 15 + 1 + 15 + 1 + 8 = 40 characters.
  char session[128];
  char params[132];
  char platformParams[16];
  int32_t customFlags;
  int32_t systemFlags;
  int32_t minSize;
  int32_t maxSize;
  int32_t seed;
  uint32_t when;
  char auth[64];
  int32_t partitionCount;
  LobbyPartition partitions[LOBBY_GAME_PARTITIONS];
  int32_t playerCount;
  int32_t privacy;
  LobbyPlayer players[LOBBY_GAME_PLAYERS];
};

// Bits of LobbySnapshot::flags. SELF is worked out locally by comparing names, while O comes from
// the message.
inline constexpr uint32_t LOBBY_SNAPSHOT_SELF = 1u << 0;
inline constexpr uint32_t LOBBY_SNAPSHOT_O = 1u << 2;

struct LobbySnapshot {
  int32_t p;
  int32_t r;
  uint32_t flags;
  char name[20];
  char s[260];
};

struct LobbyUserSet {
  int32_t id;
  int32_t t;
  uint32_t sf;
  uint32_t cf;
  char o[16];
  int32_t s;
  int32_t c;
  char name[36];
  char d[68];
  char p[68];
};

struct LobbyUserMisc {
  int32_t id;
  char name[16];
  uint32_t flags;
  int32_t g;
  char x[132];
  uint32_t address;
  uint32_t localAddress;
  char addressText[NET_ADDR_TEXT_SIZE];
};

// The room's count text: the user count in decimal, clamped to what 3 characters show.
void LobbyRoomCountText(char* text, int32_t userCount);
void LobbyApiParseRoom(LobbyRoom* room, const char* body);
void LobbyApiParseUser(LobbyUser* user, const char* body);
void LobbyApiParseUserAddr(LobbyUser* user, const char* body);
void LobbyApiParseGame(LobbyGame* game, const char* body);
void LobbyApiParseSnapshot(LobbySnapshot* snapshot, const char* body, const char* ownPersona);
void LobbyApiParseUserSet(LobbyUserSet* userSet, const char* body);
void LobbyApiParseUserMisc(LobbyUserMisc* misc, const char* body);
// colour must point to 4 bytes; all of them are written.
void LobbyColourFromBits(uint8_t* colour, uint32_t bits);
void LobbyAddrTextDefault(char* text, uint32_t address, uint32_t localAddress);
