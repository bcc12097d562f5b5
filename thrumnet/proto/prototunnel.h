// ProtoTunnel: carries up to 8 local virtual ports to each remote console over one UDP socket.
// Each tunnel bundles its queued sub-packets into one datagram scrambled with RC4 under one of
// up to 8 keys; received sub-packets are pushed into the local sockets bound to their ports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag PROTOTUNNEL_MEMTAG = NetCode("ptun");
inline constexpr int32_t PROTOTUNNEL_PORTS = 8;
inline constexpr int32_t PROTOTUNNEL_CONTROL_INDEX = 7;
inline constexpr int32_t PROTOTUNNEL_DATAGRAM_MAX = 1000;
inline constexpr int32_t PROTOTUNNEL_QUEUE_MAX = 985;
inline constexpr int32_t PROTOTUNNEL_KEYS = 8;
inline constexpr uint8_t PROTOTUNNEL_PORT_SCRAMBLED = 1;

struct ProtoTunnelDesc {
  uint32_t remoteClientId;
  uint32_t remoteAddress;  // host order
  uint16_t remotePort;     // 0: the module's default
  uint16_t unused;
  uint16_t virtualPorts[PROTOTUNNEL_PORTS];
  uint8_t portFlags[PROTOTUNNEL_PORTS];
};
static_assert(offsetof(ProtoTunnelDesc, virtualPorts) == 12);
static_assert(offsetof(ProtoTunnelDesc, portFlags) == 28);
static_assert(sizeof(ProtoTunnelDesc) == 36);

struct ProtoTunnelRef;
struct SocketRef;
struct NetSockaddr;

using ProtoTunnelUnmatched = void (*)(ProtoTunnelRef* tunnel, const uint8_t* datagram, int32_t length,
                                      const NetSockaddr* from, void* user);

// Opens and binds the socket on port, installs the send hook that queues data sent to a
// tunnel's virtual ports. mode 0 scrambles.
ProtoTunnelRef* ProtoTunnelCreate(int32_t maxTunnels, uint16_t port, int32_t mode, int32_t flushInterval);
void ProtoTunnelDestroy(ProtoTunnelRef* module);
int32_t ProtoTunnelAlloc(ProtoTunnelRef* module, const ProtoTunnelDesc* desc, const char* key);
void ProtoTunnelFree(ProtoTunnelRef* module, int32_t tunnelId, const char* key);
int32_t ProtoTunnelControl(ProtoTunnelRef* module, NetFourCC selector, int32_t value);
void ProtoTunnelUpdate(ProtoTunnelRef* module);
int32_t ProtoTunnelCallback(SocketRef* socket, int32_t flags, void* module);
void ProtoTunnelSetUnmatched(ProtoTunnelRef* module, ProtoTunnelUnmatched handler, void* user);
// Queues data for a virtual port of a tunnel (the send hook's work); -1 for an unknown tunnel
// or port.
int32_t ProtoTunnelQueue(ProtoTunnelRef* module, int32_t tunnelId, uint16_t virtualPort, const uint8_t* data,
                         int32_t length);

// Datagram layout helpers shared with the tests: the 16-bit sub-packet header.
inline uint16_t ProtoTunnelHeader(int32_t length, int32_t index) { return uint16_t((length << 4) | index); }
