// ProtoSSL: a polled TCP client connection with optional SSL 3.0 (RSA key
// exchange, RC4 with SHA-1 or MD5). The owner calls ProtoSslUpdate (directly or
// through send and receive) from one thread; no call blocks.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

struct ProtoSslRef;
struct SocketRef;

// Connection states.
enum : int32_t {
  PROTOSSL_IDLE = 0,
  PROTOSSL_LOOKUP = 1,
  PROTOSSL_ADDRESS = 2,
  PROTOSSL_CONNECTING = 3,
  PROTOSSL_SEND_HELLO = 20,
  PROTOSSL_RECV_HELLO = 21,
  PROTOSSL_SEND_KEY = 22,
  PROTOSSL_SEND_CHANGE = 23,
  PROTOSSL_SEND_FINISH = 24,
  PROTOSSL_RECV_CHANGE = 25,
  PROTOSSL_RECV_FINISH = 26,
  PROTOSSL_SECURE = 30,
  PROTOSSL_PLAIN = 31,
  PROTOSSL_FAIL_LOOKUP = 4097,
  PROTOSSL_FAIL_CONNECT = 4098,
  PROTOSSL_FAIL_CERT = 4099,
  PROTOSSL_FAIL_SECURE = 4100,
};

// Results of ProtoSslConnect.
enum : int32_t {
  PROTOSSL_ERROR_NO_MEMORY = -8,
  PROTOSSL_ERROR_NO_SOCKET = -9,
};

ProtoSslRef* ProtoSslCreate();
void ProtoSslDestroy(ProtoSslRef* ssl);
// name: host or dotted address, optionally ":port"; address in host order.
int32_t ProtoSslConnect(ProtoSslRef* ssl, int32_t secure, const char* name, uint32_t address, int32_t port);
ProtoSslRef* ProtoSslAccept(ProtoSslRef* listener, int32_t secure, void* address, int32_t* addressLength);
int32_t ProtoSslDisconnect(ProtoSslRef* ssl);
void ProtoSslUpdate(ProtoSslRef* ssl);
// length < 0: data is a zero-terminated text.
int32_t ProtoSslSend(ProtoSslRef* ssl, const char* data, int32_t length);
int32_t ProtoSslRecv(ProtoSslRef* ssl, char* buffer, int32_t length);
// 'sock' (4-byte buffer: the SocketRef), 'stat', 'sque' (bytes queued and not yet
// sent); other selectors go to the socket.
int32_t ProtoSslStatus(ProtoSslRef* ssl, NetFourCC selector, void* buffer, int32_t size);

// The connection state (one of the PROTOSSL_ states above).
int32_t ProtoSslState(const ProtoSslRef* ssl);
