// SSL 3.0 record layer: building, checking and pumping records in the two
// fixed buffers of the secure block.
#include <cstring>

#include "thrumnet/proto/protossl_internal.h"

// ClientHello lists the suites in this order, which is the client's order of preference: RC4 with
// SHA-1 before RC4 with MD5. The server's choice is looked up here too, and secure->suite points
// into this table.
const ProtoSslCipherSuite PROTOSSL_CIPHER_SUITES[SSL_SUITE_COUNT] = {
    {{0x00, 0x05}, SSL_CIPHER_RC4, 20},
    {{0x00, 0x04}, SSL_CIPHER_RC4, 16},
};

// Six groups of eight give the 48 pad bytes that MD5 uses; the SHA-1 code reads the first 40.
#define SSL_PAD8(b) b, b, b, b, b, b, b, b
const uint8_t PROTOSSL_PAD1[48] = {SSL_PAD8(0x36), SSL_PAD8(0x36), SSL_PAD8(0x36),
                                   SSL_PAD8(0x36), SSL_PAD8(0x36), SSL_PAD8(0x36)};
const uint8_t PROTOSSL_PAD2[48] = {SSL_PAD8(0x5C), SSL_PAD8(0x5C), SSL_PAD8(0x5C),
                                   SSL_PAD8(0x5C), SSL_PAD8(0x5C), SSL_PAD8(0x5C)};
#undef SSL_PAD8

namespace {

// Both tests rely on the numeric order of the states. Sending is protected from 24 to 30 and
// receiving from 26 to 30, so both change cipher spec records, handled in states 23 and 25, stay
// in clear.
bool SendProtected(int32_t state) { return state >= PROTOSSL_SEND_FINISH && state <= PROTOSSL_SECURE; }
bool RecvProtected(int32_t state) { return state >= PROTOSSL_RECV_FINISH && state <= PROTOSSL_SECURE; }

void FailSecure(ProtoSslRef* ssl) { ssl->state = PROTOSSL_FAIL_SECURE; }

// MAC = H(secret + pad2 + H(secret + pad1 + seq + type + length + content)).
void ComputeMac(const ProtoSslCipherSuite* suite, const uint8_t* secret, uint32_t sequence, uint8_t type,
                const uint8_t* content, int32_t length, uint8_t* mac) {
  // The sequence takes eight bytes on the wire of the MAC, the upper four being zero here. The
  // length is that of the content without the MAC: 300 gives the bytes 1 and 44.
  uint8_t header[11] = {0, 0, 0, 0,
                        static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                        static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                        type, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // macLength also selects the digest and gives the length of the secret: 16 means MD5, anything
  // else takes the SHA-1 branch.
  const int32_t macLength = suite->macLength;
  uint8_t inner[SSL_MAX_MAC];
  if (macLength == 16) {
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, secret, macLength);
    Md5Update(&md5, PROTOSSL_PAD1, 48);
    Md5Update(&md5, header, sizeof(header));
    Md5Update(&md5, content, length);
    Md5Final(&md5, inner, 16);
    Md5Init(&md5);
    Md5Update(&md5, secret, macLength);
    Md5Update(&md5, PROTOSSL_PAD2, 48);
    Md5Update(&md5, inner, 16);
    Md5Final(&md5, mac, 16);
  } else {
    Sha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, secret, macLength);
    Sha1Update(&sha, PROTOSSL_PAD1, 40);
    Sha1Update(&sha, header, sizeof(header));
    Sha1Update(&sha, content, length);
    Sha1Final(&sha, inner, 20);
    Sha1Init(&sha);
    Sha1Update(&sha, secret, macLength);
    Sha1Update(&sha, PROTOSSL_PAD2, 40);
    Sha1Update(&sha, inner, 20);
    Sha1Final(&sha, mac, 20);
  }
}

// Messages of both directions go into the same two digests, in the order they are sent and
// received. Both ends must hash the same bytes or the Finished check fails.
void HashHandshake(ProtoSslSecure* secure, const uint8_t* data, int32_t length) {
  if (length <= 0) {
    return;
  }
  Md5Update(&secure->handshakeMd5, data, length);
  Sha1Update(&secure->handshakeSha1, data, length);
}

int32_t FragmentLength(const uint8_t* header) { return (header[3] << 8) | header[4]; }

// Warning close notify closes; every other alert is fatal here.
void HandleAlert(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  const int32_t content = secure->recvLength - secure->readOffset;
  const uint8_t* alert = secure->recvBuffer + secure->readOffset;
  // The alert is level then description. Close notify sets only closed and leaves the state;
  // during a handshake ProtoSslPumpRecords then turns that into a failure.
  if (content >= 2 && alert[0] == 1 && alert[1] == 0) {
    ssl->closed = 1;
    ProtoSslReleaseRecord(secure);
    return;
  }
  FailSecure(ssl);
}

void Dispatch(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  // Nothing to do while a record is still being gathered or once its content has been used up.
  if (!ProtoSslRecordComplete(secure) || secure->readOffset >= secure->recvLength) {
    return;
  }
  const uint8_t type = secure->recvBuffer[0];
  if (type == SSL_TYPE_ALERT) {
    HandleAlert(ssl);
    return;
  }
  if (ssl->state == PROTOSSL_SECURE && type == SSL_TYPE_APPLICATION_DATA) {
    return;  // waits for ProtoSslRecv
  }
  // The record stays in the buffer meanwhile, which also stops PumpReceive from reading another.
  if (ssl->state >= PROTOSSL_SEND_KEY && ssl->state <= PROTOSSL_SEND_FINISH) {
    return;  // the client still has messages to send before it reads again
  }
  // A record that the state cannot use would stall the connection for good.
  if (!ProtoSslDispatchHandshake(ssl)) {
    FailSecure(ssl);
  }
}

// Tested again between the steps of the pump, since a step can move the state to a failure value,
// which lies above this range.
bool InPumpState(const ProtoSslRef* ssl) {
  return ssl->state >= PROTOSSL_SEND_HELLO && ssl->state <= PROTOSSL_SECURE && ssl->socket != nullptr;
}

bool PumpSend(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  if (secure->sendPosition >= secure->sendLength) {
    return false;
  }
  const int32_t sent = SocketSendto(ssl->socket, reinterpret_cast<const char*>(secure->sendBuffer) + secure->sendPosition,
                                    secure->sendLength - secure->sendPosition, 0, nullptr, 0);
  if (sent < 0) {
    ssl->closed = 1;
    return false;
  }
  // The socket may take part of the record. Of 105 bytes with 60 sent, the next call offers the
  // remaining 45. Once all are gone both counters return to 0, and their equality tells the pump
  // that the buffer is free.
  secure->sendPosition += sent;
  if (secure->sendPosition >= secure->sendLength) {
    secure->sendPosition = 0;
    secure->sendLength = 0;
  }
  return sent > 0;
}

int32_t SocketRead(ProtoSslRef* ssl, uint8_t* buffer, int32_t length) {
  const int32_t got = SocketRecvfrom(ssl->socket, reinterpret_cast<char*>(buffer), length, 0, nullptr, nullptr);
  // An error becomes closed plus a count of 0, so callers can add the result to their counters
  // without a check.
  if (got < 0) {
    ssl->closed = 1;
    return 0;
  }
  return got;
}

bool CheckHeader(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  const uint8_t* header = secure->recvBuffer;
  // The limit of 16,404 fragment bytes plus the 5-byte header is exactly the size of recvBuffer,
  // so a header that passes cannot make the reads overrun it.
  const int32_t length = FragmentLength(header);
  if (header[0] < SSL_TYPE_CHANGE_CIPHER_SPEC || header[0] > SSL_TYPE_APPLICATION_DATA || header[1] != 3 ||
      header[2] != 0 || length > SSL_MAX_FRAGMENT) {
    FailSecure(ssl);
    return false;
  }
  // Until now recvLength only followed the header bytes received; from here it is the target for
  // the whole record.
  secure->recvLength = SSL_RECORD_HEADER + length;
  return true;
}

// Gathers the current incoming record; true when fragment bytes arrived.
bool PumpReceive(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  if (ProtoSslRecordComplete(secure)) {
    return false;  // one record at a time: the socket waits until this one is used
  }
  // The header may arrive in pieces over several calls, and the length is unknown until all five
  // bytes are there.
  if (secure->received < SSL_RECORD_HEADER) {
    const int32_t got = SocketRead(ssl, secure->recvBuffer + secure->received, SSL_RECORD_HEADER - secure->received);
    secure->received += got;
    secure->recvLength += got;
    if (secure->received < SSL_RECORD_HEADER || !CheckHeader(ssl)) {
      return false;
    }
  }
  bool progress = false;
  if (secure->received < secure->recvLength) {
    const int32_t got = SocketRead(ssl, secure->recvBuffer + secure->received, secure->recvLength - secure->received);
    secure->received += got;
    progress = got > 0;
  }
  // Reached also when the fragment is empty, as received then equals recvLength straight after the
  // header. A successful check sets readOffset, so the record is not decrypted a second time.
  if (secure->received == secure->recvLength && ProtoSslRecvRecord(ssl) != 0) {
    FailSecure(ssl);
  }
  return progress;
}

}  // namespace

// A zero readOffset means the record is still being gathered; ProtoSslRecvRecord sets it to 5 once
// the record has been checked and decrypted.
bool ProtoSslRecordComplete(const ProtoSslSecure* secure) { return secure->readOffset > 0; }

void ProtoSslReleaseRecord(ProtoSslSecure* secure) {
  secure->readOffset = 0;
  secure->received = 0;
  secure->recvLength = 0;
}

int32_t ProtoSslSendRecord(ProtoSslRef* ssl, uint8_t type, const uint8_t* first, int32_t firstLength,
                           const uint8_t* second, int32_t secondLength) {
  // Builds the record at the start of sendBuffer over whatever is there, so the previous one must
  // have been sent in full. Header, content and MAC must fit in 16,384 bytes: 16,000 content bytes
  // with a 20-byte MAC take 16,025.
  ProtoSslSecure* secure = ssl->secure;
  uint8_t* record = secure->sendBuffer;
  uint8_t* content = record + SSL_RECORD_HEADER;
  record[0] = type;
  record[1] = 3;
  record[2] = 0;
  if (firstLength > 0) {
    std::memcpy(content, first, firstLength);
  } else {
    firstLength = 0;
  }
  if (secondLength > 0) {
    std::memcpy(content + firstLength, second, secondLength);
  } else {
    secondLength = 0;
  }
  int32_t length = firstLength + secondLength;
  // Hashing comes before encryption because the digests cover the plain messages, without record
  // headers.
  if (type == SSL_TYPE_HANDSHAKE) {
    HashHandshake(secure, content, length);
  }
  if (SendProtected(ssl->state) && secure->suite != nullptr) {
    // The MAC is computed over the plain content and placed right behind it, then both are
    // encrypted together. The length in the record header is written afterwards and includes the
    // MAC.
    ComputeMac(secure->suite, secure->clientMacSecret, secure->sendSequence, type, content, length, content + length);
    length += secure->suite->macLength;
    if (secure->suite->cipher == SSL_CIPHER_RC4) {
      Rc4Apply(&secure->sendCipher, content, length);
    }
  }
  record[3] = static_cast<uint8_t>(length >> 8);
  record[4] = static_cast<uint8_t>(length);
  secure->sendPosition = 0;
  secure->sendLength = length + SSL_RECORD_HEADER;
  // Records sent in clear are counted too; ProtoSslSendChange sets the count back to 0 when
  // protection starts.
  secure->sendSequence += 1;
  return 0;
}

// Checks and decrypts a fully gathered record in place; 0 means usable, -1 makes PumpReceive fail
// the connection. It must run once per record, in order, because the RC4 stream and the sequence
// both move on.
int32_t ProtoSslRecvRecord(ProtoSslRef* ssl) {
  ProtoSslSecure* secure = ssl->secure;
  uint8_t* record = secure->recvBuffer;
  if (record[0] < SSL_TYPE_CHANGE_CIPHER_SPEC || record[0] > SSL_TYPE_APPLICATION_DATA || record[1] != 3 ||
      record[2] != 0) {
    return -1;
  }
  uint8_t* content = record + SSL_RECORD_HEADER;
  int32_t length = secure->recvLength - SSL_RECORD_HEADER;
  if (RecvProtected(ssl->state) && secure->suite != nullptr) {
    if (secure->suite->cipher == SSL_CIPHER_RC4) {
      Rc4Apply(&secure->recvCipher, content, length);
    }
    const int32_t macLength = secure->suite->macLength;
    if (length < macLength) {
      return -1;
    }
    length -= macLength;
    uint8_t mac[SSL_MAX_MAC];
    ComputeMac(secure->suite, secure->serverMacSecret, secure->recvSequence, record[0], content, length, mac);
    if (std::memcmp(mac, content + length, macLength) != 0) {
      return -1;
    }
    // With the MAC cut off, recvLength marks the end of the content for the code that reads it.
    secure->recvLength -= macLength;
  }
  // The server's Finished is left out, because ProtoSslRecvFinish compares it with digests of the
  // messages before it.
  if (record[0] == SSL_TYPE_HANDSHAKE && ssl->state < PROTOSSL_RECV_FINISH) {
    HashHandshake(secure, content, length);
  }
  secure->recvSequence += 1;
  secure->readOffset = SSL_RECORD_HEADER;
  return 0;
}

// Consumes the message it returns. A 70-byte body at offset 5 moves readOffset to 79, where the
// next message starts. The pointer leads into recvBuffer and holds only until the next record is
// read there.
const uint8_t* ProtoSslFindHandshake(ProtoSslRef* ssl, uint8_t type, int32_t* bodyLength) {
  ProtoSslSecure* secure = ssl->secure;
  const int32_t available = secure->recvLength - secure->readOffset;
  const uint8_t* message = secure->recvBuffer + secure->readOffset;
  if (!ProtoSslRecordComplete(secure) || secure->recvBuffer[0] != SSL_TYPE_HANDSHAKE || available < 4 ||
      message[0] != type) {
    return nullptr;
  }
  const int32_t length = (message[1] << 16) | (message[2] << 8) | message[3];
  if (length > available - 4) {
    return nullptr;
  }
  secure->readOffset += 4 + length;
  if (bodyLength != nullptr) {
    *bodyLength = length;
  }
  return message + 4;
}

// Each round queues, sends, receives, dispatches and then releases a used-up record. The loop goes
// on while bytes move in either direction; work left over, such as a further message in the same
// record, waits for the next call.
void ProtoSslPumpRecords(ProtoSslRef* ssl) {
  if (ssl->secure == nullptr) {
    return;
  }
  ProtoSslSecure* secure = ssl->secure;
  while (InPumpState(ssl)) {
    if (secure->sendPosition == secure->sendLength) {
      ProtoSslQueueHandshake(ssl);
    }
    bool progress = PumpSend(ssl);
    if (InPumpState(ssl)) {
      progress = PumpReceive(ssl) || progress;
    }
    if (InPumpState(ssl)) {
      Dispatch(ssl);
    }
    // Without this release PumpReceive would keep refusing to read, as it holds one record at a
    // time.
    if (ProtoSslRecordComplete(secure) && secure->readOffset >= secure->recvLength) {
      ProtoSslReleaseRecord(secure);
    }
    if (ssl->closed && ssl->state >= PROTOSSL_SEND_HELLO && ssl->state < PROTOSSL_SECURE) {
      // The peer went away before the handshake finished: nothing more can come.
      FailSecure(ssl);
    }
    if (!progress) {
      break;
    }
  }
}
