// A UDP queue: a socket whose datagrams are drained into a ring of slots, filtered by sender.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"

inline constexpr NetMemTag UDPQUEUE_MEMTAG = NetCode("pudp");

struct UdpQueueRef;

// port 0 binds any port; a filter with port or address 0 accepts any sender there.
UdpQueueRef* UdpQueueCreate(int32_t slotSize, int32_t slots, uint16_t port, const NetSockaddr* filter);
void UdpQueueDestroy(UdpQueueRef* queue);
int32_t UdpQueueSend(UdpQueueRef* queue, const char* data, int32_t length, const NetSockaddr* to);
void UdpQueueDrain(UdpQueueRef* queue);
// The next datagram's length, 0 when empty, -1 without a socket or when the buffer is too
// small (the datagram stays).
int32_t UdpQueueRecv(UdpQueueRef* queue, char* buffer, int32_t size, NetSockaddr* from);
