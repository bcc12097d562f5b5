// The NAT helper client: asks a NAT helper server over HTTP for the public address and port
// under which a peer reaches this console, sends UDP probes on the server's request, and
// reports whether the connection worked.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag NATHELPER_MEMTAG = NetCode("pmgl");

struct NatHelperRef;
struct SocketRef;

// States ('stte' status).
enum : int32_t { NATHELPER_IDLE = 0, NATHELPER_LOOKUP = 1, NATHELPER_FOUND = 2, NATHELPER_FAILED = 3, NATHELPER_REPORT = 4 };

// server: host name or dotted address; its port; the game feature id sent with reports; the
// first value of the probe port counter.
NatHelperRef* NatHelperCreate(const char* server, uint16_t serverPort, const char* gameFeatureId,
                              uint16_t probePortStart);
void NatHelperDestroy(NatHelperRef* helper);
void NatHelperStart(NatHelperRef* helper, uint16_t localPort, const char* session);
void NatHelperStartSocket(NatHelperRef* helper, SocketRef* socket, const char* session);
void NatHelperUpdate(NatHelperRef* helper);
int32_t NatHelperResult(NatHelperRef* helper, uint32_t* address, uint16_t* port);
int32_t NatHelperReport(NatHelperRef* helper, int32_t outcome, int32_t latency);
int32_t NatHelperControl(NatHelperRef* helper, NetFourCC selector, int32_t value);
int32_t NatHelperStatus(NatHelperRef* helper, NetFourCC selector);
