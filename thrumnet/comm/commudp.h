// CommUDP: reliable ordered packets with sliding-window acknowledgements, go-back
// retransmission and bundling, unreliable packets beside them, over UDP sockets that several
// instances may share.
#pragma once

#include "thrumnet/comm/commall.h"

inline constexpr NetMemTag COMMUDP_MEMTAG = NetCode("cudp");

CommTransport* CommUdpCreate(int32_t maxPacket, int32_t inputLength, int32_t outputLength);
