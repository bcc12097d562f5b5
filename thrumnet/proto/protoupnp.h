// ProtoUPnP: finds the Internet gateway by SSDP, reads its description and drives its WAN
// connection service with SOAP actions over HTTP (external address, UDP port mappings).
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag PROTOUPNP_MEMTAG = NetCode("pupp");

// Result flags ('stat' status).
inline constexpr uint32_t PROTOUPNP_FOUND = 1;
inline constexpr uint32_t PROTOUPNP_DESCRIBED = 2;
inline constexpr uint32_t PROTOUPNP_ADDRESS = 4;
inline constexpr uint32_t PROTOUPNP_MAPPED = 8;

struct ProtoUpnpRef;

struct ProtoUpnpCommand {
  NetFourCC selector;
  int32_t value;
  int32_t value2;
  const void* pointer;
};
static_assert(sizeof(ProtoUpnpCommand) == 16 || sizeof(void*) != 4);

// The shared instance (a second creation adds a reference). The SSDP address comes from the
// host setting "net.upnp.ssdp" (default 239.255.255.250:1900).
ProtoUpnpRef* ProtoUpnpCreate();
void ProtoUpnpDestroy(ProtoUpnpRef* upnp);
int32_t ProtoUpnpControl(ProtoUpnpRef* upnp, NetFourCC selector, int32_t value, int32_t value2, const void* pointer);
void ProtoUpnpUpdate(ProtoUpnpRef* upnp);
// 'stat' result flags, 'stte' command state, 'eadr' external address, 'merr' last UPnP error
// code, 'mapd' mapping exists, 'ldur' lease duration, 'host' remote host, 'diag' with a buffer:
// the last diagnosis; -1 otherwise.
int32_t ProtoUpnpStatus(ProtoUpnpRef* upnp, NetFourCC selector, void* buffer, int32_t size);
