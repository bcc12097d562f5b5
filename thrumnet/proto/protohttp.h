// ProtoHttp: a polled HTTP/1.1 client, one request at a time over a ProtoSSL
// connection (SSL 3.0 for "https" URLs).
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

struct ProtoHttpRef;

// Request states.
enum : int32_t {
  PROTOHTTP_IDLE = 0,
  PROTOHTTP_CONNECTING = 1,
  PROTOHTTP_SEND = 2,
  PROTOHTTP_WAIT = 3,
  PROTOHTTP_HEADER = 4,
  PROTOHTTP_BODY = 5,
  PROTOHTTP_DONE = 6,
  PROTOHTTP_FAILED = 7,
};

// Results of ProtoHttpRecv and ProtoHttpRecvAll.
enum : int32_t {
  PROTOHTTP_RECV_DONE = -1,
  PROTOHTTP_RECV_FAILED = -2,
  PROTOHTTP_RECV_WAIT = -3,
  PROTOHTTP_RECV_HEAD = -4,
  PROTOHTTP_RECV_FULL = -5,
};

ProtoHttpRef* ProtoHttpCreate(int32_t bufferSize);
void ProtoHttpDestroy(ProtoHttpRef* http);
int32_t ProtoHttpGet(ProtoHttpRef* http, const char* url, int32_t head);
// length <= 0: data is a zero-terminated text. Returns the body bytes that fit the
// buffer; a body that does not fit fails the request instead of going out cut.
int32_t ProtoHttpPost(ProtoHttpRef* http, const char* url, const char* data, int32_t length, int32_t put);
void ProtoHttpUpdate(ProtoHttpRef* http);
int32_t ProtoHttpRecv(ProtoHttpRef* http, char* buffer, int32_t minimum, int32_t maximum);
int32_t ProtoHttpRecvAll(ProtoHttpRef* http, char* buffer, int32_t size);
int32_t ProtoHttpControl(ProtoHttpRef* http, NetFourCC selector, int32_t value, const char* text);
int32_t ProtoHttpStatus(ProtoHttpRef* http, NetFourCC selector, void* buffer, int32_t size);

// The request state (one of the PROTOHTTP_ states above).
int32_t ProtoHttpState(const ProtoHttpRef* http);
