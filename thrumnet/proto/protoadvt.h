// ProtoAdvt: LAN advertisements. Consoles announce services as 384-byte UDP broadcasts on port
// 9999 and keep a table of what they hear; one instance serves the whole program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag PROTOADVT_MEMTAG = NetCode("padv");
inline constexpr uint16_t PROTOADVT_PORT = 9999;

struct ProtoAdvtPacket {
  char magic[3];  // "gQY"
  uint8_t repeat;  // seconds, 2 to 250
  uint8_t identifier[4];  // the announcer's clock when announced, most significant byte first
  char kind[32];
  char name[32];
  char note[192];
  char text[120];  // empty: withdrawn
};
static_assert(offsetof(ProtoAdvtPacket, kind) == 8);
static_assert(offsetof(ProtoAdvtPacket, name) == 40);
static_assert(offsetof(ProtoAdvtPacket, note) == 72);
static_assert(offsetof(ProtoAdvtPacket, text) == 264);
static_assert(sizeof(ProtoAdvtPacket) == 384);

struct ProtoAdvtRef;
struct SocketRef;

ProtoAdvtRef* ProtoAdvtCreate(int32_t tableSize);
void ProtoAdvtDestroy(ProtoAdvtRef* advt);
int32_t ProtoAdvtAnnounce(ProtoAdvtRef* advt, const char* kind, const char* name, const char* note, const char* text,
                          int32_t repeat);
int32_t ProtoAdvtCancel(ProtoAdvtRef* advt, const char* kind, const char* name);
// The sender of the first matching announcement (not this console's own), or the default;
// the own address towards that sender goes to ownAddress when given.
uint32_t ProtoAdvtLocate(ProtoAdvtRef* advt, const char* kind, const char* name, uint32_t* ownAddress,
                         uint32_t fallback);
int32_t ProtoAdvtQuery(ProtoAdvtRef* advt);
int32_t ProtoAdvtCallback(SocketRef* socket, int32_t flags, void* advt);
