// SSL 3.0 client handshake: RSA key exchange, RC4 with SHA-1 or MD5.
#include <cstring>

#include "thrumnet/proto/protossl_internal.h"

namespace {

// The four header bytes carry the type and a 24-bit big-endian body length: 300 becomes 0, 1, 44.
// Header and body go down as two pieces, and ProtoSslSendRecord joins them before hashing, so the
// running digests cover both.
void SendHandshake(ProtoSslRef* ssl, uint8_t type, const uint8_t* body, int32_t length) {
  const uint8_t header[4] = {type, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
  ProtoSslSendRecord(ssl, SSL_TYPE_HANDSHAKE, header, 4, body, length);
}

// Builds the 43-byte body: version 2, random 32, session id length 1, suite list length 2, two
// suites of 2 bytes, compression count 1 and method 1. The fixed offsets 41 and 42 hold only while
// SSL_SUITE_COUNT is 2; another suite moves them and enlarges the body.
int32_t ProtoSslSendHello(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  // recvCipher can serve as scratch here because it has no key yet; ProtoSslRecvChange sets it up
  // afresh before the first protected record is read.
  ProtoSslRandom(secure->clientRandom, sizeof(secure->clientRandom), &secure->recvCipher);
  uint8_t body[43];
  body[0] = 3;
  body[1] = 0;
  std::memcpy(body + 2, secure->clientRandom, 32);
  body[34] = 0;  // no session id
  body[35] = 0;
  body[36] = 2 * SSL_SUITE_COUNT;
  for (int32_t i = 0; i < SSL_SUITE_COUNT; ++i) {
    body[37 + 2 * i] = PROTOSSL_CIPHER_SUITES[i].id[0];
    body[38 + 2 * i] = PROTOSSL_CIPHER_SUITES[i].id[1];
  }
  body[41] = 1;  // one compression method: null
  body[42] = 0;
  SendHandshake(ssl, SSL_HS_CLIENT_HELLO, body, sizeof(body));
  return PROTOSSL_RECV_HELLO;
}

// The shortest accepted body is 35 bytes: version, random and session id length. The state stays
// PROTOSSL_RECV_HELLO on success because the certificate and the done message are still to come.
int32_t ProtoSslRecvHello(ProtoSslRef* ssl, const uint8_t* body, int32_t length) {
  ProtoSslSecure* secure = ssl->secure;
  if (length < 35 || body[0] != 3 || body[1] != 0) {
    return PROTOSSL_FAIL_SECURE;
  }
  std::memcpy(secure->serverRandom, body + 2, 32);
  // The suite follows a session id of variable length. With a 32-byte id it sits at offset 67, so
  // the body must have at least 69 bytes.
  const int32_t suiteAt = 35 + body[34];
  if (suiteAt + 2 > length) {
    return PROTOSSL_FAIL_SECURE;
  }
  for (const ProtoSslCipherSuite& suite : PROTOSSL_CIPHER_SUITES) {
    if (suite.id[0] == body[suiteAt] && suite.id[1] == body[suiteAt + 1]) {
      secure->suite = &suite;
      return PROTOSSL_RECV_HELLO;
    }
  }
  return PROTOSSL_FAIL_SECURE;
}

int32_t Read24(const uint8_t* bytes) { return (bytes[0] << 16) | (bytes[1] << 8) | bytes[2]; }

int32_t ProtoSslRecvCert(ProtoSslRef* ssl, const uint8_t* body, int32_t length) {
  if (length < 6) {
    return PROTOSSL_FAIL_SECURE;
  }
  // Two 24-bit lengths come first, the list's and then the first certificate's. The latter must
  // fit both the list and the body: a list of 1000 leaves at most 997 bytes. Only that first
  // certificate is parsed.
  const int32_t listLength = Read24(body);
  const int32_t certLength = Read24(body + 3);
  if (certLength > listLength - 3 || certLength > length - 6) {
    return PROTOSSL_FAIL_SECURE;
  }
  if (ProtoSslParseCert(ssl->hostName, &ssl->secure->serverCert, body + 6, certLength) < 0) {
    return PROTOSSL_FAIL_CERT;
  }
  return PROTOSSL_RECV_HELLO;
}

int32_t ProtoSslRecvKeyExchange(const uint8_t* body, int32_t length) {
  return length >= 1 && body[0] == 1 ? PROTOSSL_RECV_HELLO : PROTOSSL_FAIL_SECURE;
}

int32_t ProtoSslRecvDone() { return PROTOSSL_SEND_KEY; }

// out = for each i: MD5(secret + SHA-1(L_i + secret + randomA + randomB)), L_i = 'A'+i repeated i+1 times.
void DeriveBlock(const uint8_t* secret, const uint8_t* randomA, const uint8_t* randomB, uint8_t* out, int32_t rounds) {
  // Each round yields 16 bytes, so 3 rounds fill the 48-byte master secret and 8 rounds the
  // 128-byte key block. Round 0 hashes "A", round 2 "CCC"; the 8-byte label limits the function to
  // 8 rounds.
  for (int32_t i = 0; i < rounds; ++i) {
    uint8_t label[8];
    std::memset(label, 'A' + i, sizeof(label));
    uint8_t inner[20];
    Sha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, label, i + 1);
    Sha1Update(&sha, secret, 48);
    Sha1Update(&sha, randomA, 32);
    Sha1Update(&sha, randomB, 32);
    Sha1Final(&sha, inner, sizeof(inner));
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, secret, 48);
    Md5Update(&md5, inner, sizeof(inner));
    Md5Final(&md5, out + 16 * i, 16);
  }
}

// Creates the pre-master secret, derives all session keys from it and queues it encrypted with the
// server's RSA key. It needs the server random, suite and certificate, which DispatchServerHello
// checks for before it allows this state.
int32_t ProtoSslSendKey(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  const ProtoSslCertInfo& cert = secure->serverCert;
  ProtoSslRandom(secure->preMasterSecret, sizeof(secure->preMasterSecret), &secure->recvCipher);
  // The first two bytes of the pre-master secret are the protocol version, 3.0, and overwrite
  // random ones.
  secure->preMasterSecret[0] = 3;
  secure->preMasterSecret[1] = 0;

  RsaContext rsa;
  RsaSetKey(&rsa, cert.modulus, cert.modulusLength, cert.exponent, cert.exponentLength);
  // Padding has to take the secret in before the memset below clears it; RsaEncrypt later works on
  // the context alone.
  const bool padded = RsaPadPkcs1(&rsa, secure->preMasterSecret, sizeof(secure->preMasterSecret)) >= 0;

  DeriveBlock(secure->preMasterSecret, secure->clientRandom, secure->serverRandom, secure->masterSecret, 3);
  std::memset(secure->preMasterSecret, 0, sizeof(secure->preMasterSecret));
  // The randoms change places here: client first for the master secret, server first for the key
  // block. Swapping either pair gives keys that the server does not share.
  DeriveBlock(secure->masterSecret, secure->serverRandom, secure->clientRandom, secure->keyBlock, 8);
  const int32_t mac = secure->suite->macLength;
  // The pointers cut up keyBlock in a fixed order. With a 20-byte MAC the client MAC secret starts
  // at 0, the server's at 20, the client key at 40 and the server key at 56, ending at 72 of 128
  // bytes.
  secure->clientMacSecret = secure->keyBlock;
  secure->serverMacSecret = secure->keyBlock + mac;
  secure->clientWriteKey = secure->keyBlock + 2 * mac;
  secure->serverWriteKey = secure->keyBlock + 2 * mac + 16;

  if (!padded) {
    std::memset(&rsa, 0, sizeof(rsa));
    return PROTOSSL_FAIL_SECURE;
  }
  RsaEncrypt(&rsa);
  // SSL 3.0 sends the encrypted block bare, without the two-byte length that TLS puts in front.
  SendHandshake(ssl, SSL_HS_CLIENT_KEY_EXCHANGE, rsa.block, cert.modulusLength);
  std::memset(&rsa, 0, sizeof(rsa));
  return PROTOSSL_SEND_CHANGE;
}

// This record still goes out in clear, because the state is PROTOSSL_SEND_CHANGE while it is
// built. The returned state turns protection on for the next one.
int32_t ProtoSslSendChange(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  Rc4Setup(&secure->sendCipher, secure->clientWriteKey, 16, 1);
  const uint8_t change = 1;
  ProtoSslSendRecord(ssl, SSL_TYPE_CHANGE_CIPHER_SPEC, &change, 1, nullptr, 0);
  // ProtoSslSendRecord has just counted this record, so the reset must come after it: the Finished
  // message is protected with sequence 0.
  secure->sendSequence = 0;
  return PROTOSSL_SEND_FINISH;
}

// md5 part (16) then sha part (20) over the running digests, for "CLNT" or "SRVR".
void ComputeFinished(const ProtoSslSecure* secure, const char* sender, uint8_t* out) {
  uint8_t inner[20];
  // Works on copies of the running digests, so they can go on taking in later messages. MD5 uses
  // 48 pad bytes and SHA-1 uses 40.
  Md5Context md5 = secure->handshakeMd5;
  Md5Update(&md5, reinterpret_cast<const uint8_t*>(sender), 4);
  Md5Update(&md5, secure->masterSecret, 48);
  Md5Update(&md5, PROTOSSL_PAD1, 48);
  Md5Final(&md5, inner, 16);
  Md5Init(&md5);
  Md5Update(&md5, secure->masterSecret, 48);
  Md5Update(&md5, PROTOSSL_PAD2, 48);
  Md5Update(&md5, inner, 16);
  Md5Final(&md5, out, 16);

  Sha1Context sha = secure->handshakeSha1;
  Sha1Update(&sha, reinterpret_cast<const uint8_t*>(sender), 4);
  Sha1Update(&sha, secure->masterSecret, 48);
  Sha1Update(&sha, PROTOSSL_PAD1, 40);
  Sha1Final(&sha, inner, 20);
  Sha1Init(&sha);
  Sha1Update(&sha, secure->masterSecret, 48);
  Sha1Update(&sha, PROTOSSL_PAD2, 40);
  Sha1Update(&sha, inner, 20);
  Sha1Final(&sha, out + 16, 20);
}

int32_t ProtoSslSendFinish(ProtoSslRef* ssl) {
  uint8_t body[36];
  // The digest is taken before the message is sent, since sending adds the client's Finished to
  // the running digests. The server's value covers it, the client's own does not.
  ComputeFinished(ssl->secure, "CLNT", body);
  SendHandshake(ssl, SSL_HS_FINISHED, body, sizeof(body));
  return PROTOSSL_RECV_CHANGE;
}

int32_t ProtoSslRecvChange(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  // The key must be in place before the next record arrives, as the new state makes
  // ProtoSslRecvRecord decrypt it. Its sequence starts at 0 again.
  Rc4Setup(&secure->recvCipher, secure->serverWriteKey, 16, 1);
  secure->recvSequence = 0;
  // Marks the whole record as used, so that ProtoSslPumpRecords releases the buffer.
  secure->readOffset = secure->recvLength;
  return PROTOSSL_RECV_FINISH;
}

int32_t ProtoSslRecvFinish(ProtoSslRef* ssl, const uint8_t* body, int32_t length) {
  uint8_t expected[36];
  ComputeFinished(ssl->secure, "SRVR", expected);
  if (length < 36 || std::memcmp(body, expected, sizeof(expected)) != 0) {
    return PROTOSSL_FAIL_SECURE;
  }
  return PROTOSSL_SECURE;
}

bool DispatchServerHello(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  if (secure->recvLength - secure->readOffset < 1) {
    return false;
  }
  // A record may hold several messages. The type is peeked and then passed to the search, so a
  // null body here means the message does not end within this record. One message is handled per
  // call.
  const uint8_t type = secure->recvBuffer[secure->readOffset];
  int32_t length = 0;
  const uint8_t* body = ProtoSslFindHandshake(ssl, type, &length);
  if (body == nullptr) {
    return false;
  }
  switch (type) {
    case SSL_HS_SERVER_HELLO:
      ssl->state = ProtoSslRecvHello(ssl, body, length);
      return true;
    case SSL_HS_CERTIFICATE:
      ssl->state = ProtoSslRecvCert(ssl, body, length);
      return true;
    case SSL_HS_SERVER_KEY_EXCHANGE:
      ssl->state = ProtoSslRecvKeyExchange(body, length);
      return true;
    case SSL_HS_CERTIFICATE_REQUEST:
      ssl->state = PROTOSSL_FAIL_SECURE;  // client certificates are not supported
      return true;
    case SSL_HS_SERVER_HELLO_DONE:
      // Without a ServerHello and a certificate there is no key to exchange.
      ssl->state = secure->suite != nullptr && secure->serverCert.modulusLength > 0 ? ProtoSslRecvDone()
                                                                                     : PROTOSSL_FAIL_SECURE;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Queues at most one message and moves the state on. The send buffer must be empty, because a new
// record is built over the old one.
void ProtoSslQueueHandshake(ProtoSslRef* ssl) {
  switch (ssl->state) {
    case PROTOSSL_SEND_HELLO:
      ssl->state = ProtoSslSendHello(ssl);
      break;
    case PROTOSSL_SEND_KEY:
      ssl->state = ProtoSslSendKey(ssl);
      break;
    case PROTOSSL_SEND_CHANGE:
      ssl->state = ProtoSslSendChange(ssl);
      break;
    case PROTOSSL_SEND_FINISH:
      ssl->state = ProtoSslSendFinish(ssl);
      break;
    default:
      break;
  }
}

// Accepts a record only if its type suits the current state. Dispatch in the record layer turns a
// false result into PROTOSSL_FAIL_SECURE.
bool ProtoSslDispatchHandshake(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  const uint8_t type = secure->recvBuffer[0];
  if (ssl->state == PROTOSSL_RECV_HELLO && type == SSL_TYPE_HANDSHAKE) {
    return DispatchServerHello(ssl);
  }
  if (ssl->state == PROTOSSL_RECV_CHANGE && type == SSL_TYPE_CHANGE_CIPHER_SPEC) {
    ssl->state = ProtoSslRecvChange(ssl);
    return true;
  }
  if (ssl->state == PROTOSSL_RECV_FINISH && type == SSL_TYPE_HANDSHAKE) {
    int32_t length = 0;
    const uint8_t* body = ProtoSslFindHandshake(ssl, SSL_HS_FINISHED, &length);
    if (body == nullptr) {
      return false;
    }
    ssl->state = ProtoSslRecvFinish(ssl, body, length);
    return true;
  }
  return false;
}
