// CommTCP: the comm transport over one stream socket; packets travel as frames of a 16-bit
// length (least significant byte first) and the data.
#pragma once

#include "thrumnet/comm/commall.h"

inline constexpr NetMemTag COMMTCP_MEMTAG = NetCode("ctcp");

CommTransport* CommTcpCreate(int32_t maxPacket, int32_t inputLength, int32_t outputLength);
