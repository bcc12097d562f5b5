// CommSRP: the semi-reliable transport over one UDP socket per instance. Every datagram starts
// with a kind byte; reliable packets go one at a time and are repeated every 250 ms until
// acknowledged, unreliable packets go at once.
#pragma once

#include "thrumnet/comm/commall.h"

inline constexpr NetMemTag COMMSRP_MEMTAG = NetCode("csrp");

// Datagram kinds.
inline constexpr uint8_t COMMSRP_KIND_CONNECT = 16;
inline constexpr uint8_t COMMSRP_KIND_ANNOUNCE = 17;
inline constexpr uint8_t COMMSRP_KIND_REPLY = 18;
inline constexpr uint8_t COMMSRP_KIND_KEEPALIVE = 19;
inline constexpr uint8_t COMMSRP_KIND_DISCONNECT = 20;
inline constexpr uint8_t COMMSRP_KIND_UNRELIABLE = 64;
inline constexpr uint8_t COMMSRP_KIND_RELIABLE = 128;
inline constexpr uint8_t COMMSRP_KIND_ACK = 192;

CommTransport* CommSrpCreate(int32_t maxPacket, int32_t inputLength, int32_t outputLength);
