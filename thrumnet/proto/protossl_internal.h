// The connection record, the secure state block and the operations the record
// layer and the handshake share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/proto/protossl.h"
#include "thrumnet/proto/protossl_deps.h"

inline constexpr NetMemTag PROTOSSL_MEMTAG = NetCode("pssl");

inline constexpr int32_t SSL_RECORD_HEADER = 5;
inline constexpr int32_t SSL_MAX_MAC = 20;
// A conformant server sends up to 16,384 content bytes; the MAC comes on top.
inline constexpr int32_t SSL_MAX_FRAGMENT = 16384 + SSL_MAX_MAC;
inline constexpr int32_t SSL_SEND_BUFFER = 16384;
inline constexpr int32_t SSL_RECV_BUFFER = SSL_RECORD_HEADER + SSL_MAX_FRAGMENT;
inline constexpr int32_t SSL_MAX_APP_RECORD = 16000;

enum : uint8_t {
  SSL_TYPE_CHANGE_CIPHER_SPEC = 20,
  SSL_TYPE_ALERT = 21,
  SSL_TYPE_HANDSHAKE = 22,
  SSL_TYPE_APPLICATION_DATA = 23,
};

enum : uint8_t {
  SSL_HS_CLIENT_HELLO = 1,
  SSL_HS_SERVER_HELLO = 2,
  SSL_HS_CERTIFICATE = 11,
  SSL_HS_SERVER_KEY_EXCHANGE = 12,
  SSL_HS_CERTIFICATE_REQUEST = 13,
  SSL_HS_SERVER_HELLO_DONE = 14,
  SSL_HS_CLIENT_KEY_EXCHANGE = 16,
  SSL_HS_FINISHED = 20,
};

struct ProtoSslCipherSuite {
  uint8_t id[2];
  uint8_t cipher;  // 1: RC4
  uint8_t macLength;  // 16 MD5, 20 SHA-1
};

static_assert(sizeof(ProtoSslCipherSuite) == 4);

inline constexpr uint8_t SSL_CIPHER_RC4 = 1;
inline constexpr int32_t SSL_SUITE_COUNT = 2;
extern const ProtoSslCipherSuite PROTOSSL_CIPHER_SUITES[SSL_SUITE_COUNT];
extern const uint8_t PROTOSSL_PAD1[48];
extern const uint8_t PROTOSSL_PAD2[48];

struct ProtoSslSecure {
  uint32_t sendSequence;
  int32_t sendPosition;
  int32_t sendLength;
  uint32_t recvSequence;
  int32_t received;
  int32_t recvLength;
  int32_t readOffset;
  const ProtoSslCipherSuite* suite;
  uint8_t clientRandom[32];
  uint8_t serverRandom[32];
  uint8_t preMasterSecret[48];
  uint8_t masterSecret[48];
  uint8_t keyBlock[128];
  const uint8_t* serverMacSecret;
  const uint8_t* clientMacSecret;
  const uint8_t* serverWriteKey;
  const uint8_t* clientWriteKey;
  Md5Context handshakeMd5;
  Sha1Context handshakeSha1;
  Rc4State recvCipher;
  Rc4State sendCipher;
  ProtoSslCertInfo serverCert;
  uint8_t sendBuffer[SSL_SEND_BUFFER];
  uint8_t recvBuffer[SSL_RECV_BUFFER];
};

static_assert(sizeof(ProtoSslSecure::clientRandom) == 32 && sizeof(ProtoSslSecure::preMasterSecret) == 48 &&
              sizeof(ProtoSslSecure::masterSecret) == 48 && sizeof(ProtoSslSecure::keyBlock) == 128);
static_assert(offsetof(ProtoSslSecure, sendPosition) == 4 && offsetof(ProtoSslSecure, readOffset) == 24);

struct ProtoSslRef {
  SocketRef* socket;
  SocketLookupRec* lookup;
  int32_t memGroup;
  char hostName[256];
  NetSockaddr peerAddress;
  int32_t state;
  int32_t closed;
  ProtoSslSecure* secure;
};
static_assert(offsetof(ProtoSslRef, hostName) == 12 && sizeof(ProtoSslRef::hostName) == 256);

// Record layer.
int32_t ProtoSslSendRecord(ProtoSslRef* ssl, uint8_t type, const uint8_t* first, int32_t firstLength,
                           const uint8_t* second, int32_t secondLength);
int32_t ProtoSslRecvRecord(ProtoSslRef* ssl);
// The body of the handshake message of that type at the read offset, or null.
const uint8_t* ProtoSslFindHandshake(ProtoSslRef* ssl, uint8_t type, int32_t* bodyLength);
void ProtoSslPumpRecords(ProtoSslRef* ssl);
bool ProtoSslRecordComplete(const ProtoSslSecure* secure);
void ProtoSslReleaseRecord(ProtoSslSecure* secure);

// Handshake: queue the client's next message when the state asks for one.
void ProtoSslQueueHandshake(ProtoSslRef* ssl);
// Hand the current record (or its next message) to the handshake; false when the
// state has no use for it.
bool ProtoSslDispatchHandshake(ProtoSslRef* ssl);

// Stirs the seed; with a buffer, XORs length random bytes into it.
void ProtoSslRandom(uint8_t* buffer, int32_t length, Rc4State* scratch);
