// NetGameUtil: sets up one game connection. It starts every comm transport the caller asks for
// with the same address text (listening, connecting, or after pairing through a LAN
// advertisement) and hands out the first that comes online.
#pragma once

#include <cstdint>

#include "thrumnet/comm/commall.h"

inline constexpr NetMemTag NETGAMEUTIL_MEMTAG = NetCode("ngut");

// Connect flags.
inline constexpr uint32_t NETGAMEUTIL_LISTEN = 0x001;
inline constexpr uint32_t NETGAMEUTIL_CONNECT = 0x002;
inline constexpr uint32_t NETGAMEUTIL_ADVERTISE = 0x003;
inline constexpr uint32_t NETGAMEUTIL_UDP = 0x100;
inline constexpr uint32_t NETGAMEUTIL_TCP = 0x200;
inline constexpr uint32_t NETGAMEUTIL_SRP = 0x400;

struct NetGameUtilRef;

NetGameUtilRef* NetGameUtilCreate();
void NetGameUtilDestroy(NetGameUtilRef* util);
void NetGameUtilReset(NetGameUtilRef* util);
void NetGameUtilControl(NetGameUtilRef* util, NetFourCC selector, int32_t value);
int32_t NetGameUtilConnect(NetGameUtilRef* util, uint32_t flags, const char* address);
CommTransport* NetGameUtilComplete(NetGameUtilRef* util);
int32_t NetGameUtilStatus(NetGameUtilRef* util, NetFourCC selector, void* buffer, int32_t size);
void NetGameUtilAdvtCreate(NetGameUtilRef* util, int32_t tableSize);
