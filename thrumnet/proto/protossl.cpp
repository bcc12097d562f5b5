// ProtoSSL connection: lookup, connect, reset, send, receive and status.
#include <cstring>

#include "thrumnet/crypto/sysrandom.h"
#include "thrumnet/proto/protossl_internal.h"

namespace {

constexpr NetFourCC kSelectorSock = NetCode("sock");
constexpr NetFourCC kSelectorStat = NetCode("stat");
// Asks how many bytes of the current outgoing record still wait to be sent.
constexpr NetFourCC kSelectorSque = NetCode("sque");
constexpr int32_t kLookupTimeoutMs = 30000;

// Library-wide generator seed: clock at first use, sum of clock readings, call count,
// sum of system random words. It keys the stand-in stream only.
uint32_t g_randomSeed[4];

// Clears both pointers, so a repeated reset finds nothing left to release. A lookup still under
// way is given up here too.
void CloseSocket(ProtoSslRef* ssl) {
  if (ssl->socket != nullptr) {
    SocketClose(ssl->socket);
    ssl->socket = nullptr;
  }
  if (ssl->lookup != nullptr) {
    ssl->lookup->free(ssl->lookup);
    ssl->lookup = nullptr;
  }
}

// The null pointer matters beyond the free: the rest of the code takes a non-null secure block as
// the sign of an encrypted connection.
void FreeSecure(ProtoSslRef* ssl) {
  if (ssl->secure != nullptr) {
    std::memset(ssl->secure, 0, sizeof(*ssl->secure));  // keys and secrets do not outlive the block
    NetMemFree(ssl->secure, PROTOSSL_MEMTAG, ssl->memGroup);
    ssl->secure = nullptr;
  }
}

// Brings the connection back to idle before a new connect, on disconnect and on destroy. An
// existing secure block is reused when encryption is wanted again and released otherwise. If a new
// block cannot be allocated, the old socket is already closed and the state is idle.
int32_t ProtoSslReset(ProtoSslRef* ssl, bool secureWanted) {
  CloseSocket(ssl);
  ssl->state = PROTOSSL_IDLE;
  ssl->closed = 1;
  if (!secureWanted) {
    FreeSecure(ssl);
  } else if (ssl->secure == nullptr) {
    ssl->secure = static_cast<ProtoSslSecure*>(NetMemAlloc(sizeof(ProtoSslSecure), PROTOSSL_MEMTAG, ssl->memGroup));
    if (ssl->secure == nullptr) {
      return PROTOSSL_ERROR_NO_MEMORY;
    }
    std::memset(ssl->secure, 0, sizeof(*ssl->secure));
  }
  if (ssl->secure != nullptr) {
    ProtoSslSecure* secure = ssl->secure;
    // With no buffer this produces no bytes. It just stirs the clock and a system random word into
    // the shared seed.
    ProtoSslRandom(nullptr, 0, &secure->recvCipher);
    // Sequence numbers and buffer positions belong to one connection. Values left from the last
    // one would break the first records of the next.
    secure->sendSequence = 0;
    secure->sendPosition = 0;
    secure->sendLength = 0;
    secure->recvSequence = 0;
    secure->received = 0;
    secure->recvLength = 0;
    secure->readOffset = 0;
    secure->suite = nullptr;
    std::memset(&secure->serverCert, 0, sizeof(secure->serverCert));
    // Both digests run over the handshake messages, so they must start empty for each connection.
    Md5Init(&secure->handshakeMd5);
    Sha1Init(&secure->handshakeSha1);
  }
  return 0;
}

// Reads leading digits and stops at the first other character. The limit is tested before each
// step, so the value cannot overflow: "8080/x" gives 8080, while "70000" and text without digits
// give 0.
int32_t ParsePort(const char* digits) {
  int32_t port = 0;
  while (*digits >= '0' && *digits <= '9' && port <= 0xFFFF) {
    port = port * 10 + (*digits++ - '0');
  }
  return port <= 0xFFFF ? port : 0;
}

// Does nothing until the lookup is done. Success and failure both free the handle, and a zero
// address counts as failure.
void UpdateLookup(ProtoSslRef* ssl) {
  if (ssl->lookup == nullptr || ssl->lookup->done(ssl->lookup) == 0) {
    return;
  }
  const uint32_t address = ssl->lookup->state > 0 ? ssl->lookup->address : 0;
  if (address != 0) {
    SockaddrInSetAddr(&ssl->peerAddress, address);
    ssl->state = PROTOSSL_ADDRESS;
  } else {
    ssl->state = PROTOSSL_FAIL_LOOKUP;
  }
  ssl->lookup->free(ssl->lookup);
  ssl->lookup = nullptr;
}

// A status of 0 means still connecting and leaves the state alone. Once connected, the secure
// block decides between starting the handshake and plain traffic.
void UpdateConnecting(ProtoSslRef* ssl) {
  const int32_t status = SocketInfo(ssl->socket, kSelectorStat, 0, nullptr, 0);
  if (status > 0) {
    ssl->state = ssl->secure != nullptr ? PROTOSSL_SEND_HELLO : PROTOSSL_PLAIN;
    ssl->closed = 0;
  } else if (status < 0) {
    ssl->state = PROTOSSL_FAIL_CONNECT;
    ssl->closed = 1;
  }
}

// Adds a terminating zero only where there is room. A read that fills the buffer exactly stays
// unterminated, so callers must go by the returned count.
void TerminateShort(char* buffer, int32_t result, int32_t length) {
  if (result > 0 && result < length) {
    buffer[result] = 0;
  }
}

// Hands out one received record, in pieces if the buffer is small. With 250 bytes left and room
// for 100, three calls return 100, 100 and 50, and the third releases the record for the next one.
int32_t RecvSecure(ProtoSslRef* ssl, char* buffer, int32_t length) {
  ProtoSslSecure* secure = ssl->secure;
  if (!ProtoSslRecordComplete(secure)) {
    ProtoSslUpdate(ssl);
  }
  const bool ready = ssl->state == PROTOSSL_SECURE && ProtoSslRecordComplete(secure) &&
                     secure->recvBuffer[0] == SSL_TYPE_APPLICATION_DATA && secure->readOffset < secure->recvLength;
  if (!ready) {
    if (ssl->state != PROTOSSL_SECURE) {
      return -1;
    }
    // Reached only when no data is ready, so a record that has already arrived is still delivered
    // after the peer closes. 0 means try again later.
    return ssl->closed ? -1 : 0;
  }
  int32_t count = secure->recvLength - secure->readOffset;
  if (count > length) {
    count = length;
  }
  if (count <= 0) {
    return 0;
  }
  std::memcpy(buffer, secure->recvBuffer + secure->readOffset, count);
  secure->readOffset += count;
  if (secure->readOffset >= secure->recvLength) {
    ProtoSslReleaseRecord(secure);
  }
  return count;
}

}  // namespace

// Mixes random bytes into the buffer by XOR, so the caller's existing contents influence the
// result. The scratch state is overwritten only when the system generator fails.
void ProtoSslRandom(uint8_t* buffer, int32_t length, Rc4State* scratch) {
  const uint32_t now = NetClockMs();
  if (g_randomSeed[0] == 0) {
    g_randomSeed[0] = now;
  }
  g_randomSeed[1] += now;
  g_randomSeed[2] += 1;
  uint32_t entropy = 0;
  if (SysRandomFill(reinterpret_cast<uint8_t*>(&entropy), sizeof(entropy))) {
    g_randomSeed[3] += entropy;
  }
  if (buffer == nullptr || length <= 0) {
    return;
  }
  // The system's generator gives the bytes; the keyed RC4 stream only stands in
  // when it is unavailable.
  uint8_t bytes[64];
  while (length > 0) {
    const int32_t chunk = length < static_cast<int32_t>(sizeof(bytes)) ? length : static_cast<int32_t>(sizeof(bytes));
    if (SysRandomFill(bytes, chunk)) {
      for (int32_t i = 0; i < chunk; ++i) {
        buffer[i] ^= bytes[i];
      }
    } else {
      uint8_t key[16];
      for (int32_t word = 0; word < 4; ++word) {
        for (int32_t b = 0; b < 4; ++b) {
          // Each seed word goes in lowest byte first: 0x11223344 becomes 44 33 22 11.
          key[4 * word + b] = static_cast<uint8_t>(g_randomSeed[word] >> (8 * b));
        }
      }
      Rc4Setup(scratch, key, sizeof(key), 3);
      Rc4Apply(scratch, buffer, chunk);
    }
    buffer += chunk;
    length -= chunk;
  }
  // Removes the stack copy of the bytes just handed out.
  std::memset(bytes, 0, sizeof(bytes));
}

ProtoSslRef* ProtoSslCreate() {
  const int32_t group = NetMemGroupCurrent();
  auto* ssl = static_cast<ProtoSslRef*>(NetMemAlloc(sizeof(ProtoSslRef), PROTOSSL_MEMTAG, group));
  if (ssl == nullptr) {
    return nullptr;
  }
  std::memset(ssl, 0, sizeof(*ssl));
  // Remembered because the secure block is allocated from this group and both blocks must be freed
  // to it.
  ssl->memGroup = group;
  return ssl;
}

void ProtoSslDestroy(ProtoSslRef* ssl) {
  if (ssl == nullptr) {
    return;
  }
  ProtoSslReset(ssl, false);
  NetMemFree(ssl, PROTOSSL_MEMTAG, ssl->memGroup);
}

int32_t ProtoSslConnect(ProtoSslRef* ssl, int32_t secure, const char* name, uint32_t address, int32_t port) {
  if (ProtoSslReset(ssl, secure != 0) < 0) {
    return PROTOSSL_ERROR_NO_MEMORY;
  }
  ssl->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
  if (ssl->socket == nullptr) {
    return PROTOSSL_ERROR_NO_SOCKET;
  }
  SockaddrInit(&ssl->peerAddress, NET_AF_INET);

  if (name == nullptr) {
    name = "";
  }
  int32_t length = 0;
  // Stops at the colon, or one short of the field's size to leave room for the terminating zero.
  while (name[length] != 0 && name[length] != ':' && length < static_cast<int32_t>(sizeof(ssl->hostName)) - 1) {
    ++length;
  }
  std::memcpy(ssl->hostName, name, length);
  ssl->hostName[length] = 0;

  SockaddrSetAddrText(&ssl->peerAddress, ssl->hostName);
  if (SockaddrInGetAddr(&ssl->peerAddress) == 0) {
    // An address supplied along with a host name is used directly, which skips the lookup below.
    SockaddrInSetAddr(&ssl->peerAddress, address);
  }
  // Searches the original name, because hostName was cut off before the colon.
  const char* colon = std::strchr(name, ':');
  SockaddrInSetPort(&ssl->peerAddress, static_cast<uint16_t>(colon != nullptr ? ParsePort(colon + 1) : port));

  if (SockaddrInGetAddr(&ssl->peerAddress) == 0) {
    ssl->lookup = SocketLookup(ssl->hostName, kLookupTimeoutMs);
    ssl->state = ssl->lookup != nullptr ? PROTOSSL_LOOKUP : PROTOSSL_FAIL_LOOKUP;
  } else {
    ssl->state = PROTOSSL_ADDRESS;
  }
  return 0;
}

// Accepts plain connections only and returns null for a secure request. The new object owns the
// accepted socket and is ready for traffic at once, without a connect phase.
ProtoSslRef* ProtoSslAccept(ProtoSslRef* listener, int32_t secure, void* address, int32_t* addressLength) {
  if (secure != 0 || listener->socket == nullptr) {
    return nullptr;
  }
  SocketRef* accepted = SocketAccept(listener->socket, static_cast<NetSockaddr*>(address), addressLength);
  if (accepted == nullptr) {
    return nullptr;
  }
  ProtoSslRef* ssl = ProtoSslCreate();
  if (ssl == nullptr) {
    // No object exists yet to own the socket, so it must be closed here.
    SocketClose(accepted);
    return nullptr;
  }
  ssl->socket = accepted;
  // The length is read after the accept and capped, so the copy cannot run past peerAddress.
  int32_t copy = addressLength != nullptr ? *addressLength : 0;
  if (copy > static_cast<int32_t>(sizeof(ssl->peerAddress))) {
    copy = sizeof(ssl->peerAddress);
  }
  if (address != nullptr && copy > 0) {
    std::memcpy(&ssl->peerAddress, address, copy);
  }
  ssl->state = PROTOSSL_PLAIN;
  return ssl;
}

int32_t ProtoSslDisconnect(ProtoSslRef* ssl) {
  // Passing the current mode keeps an existing secure block for the next connect, so no allocation
  // happens here.
  ProtoSslReset(ssl, ssl->secure != nullptr);
  return 0;
}

// Must be called repeatedly to make progress. Each test reads the state afresh, so a single call
// can go from a finished lookup through the connect to the first handshake step.
void ProtoSslUpdate(ProtoSslRef* ssl) {
  if (ssl->state == PROTOSSL_LOOKUP) {
    UpdateLookup(ssl);
  }
  if (ssl->state == PROTOSSL_ADDRESS) {
    // The result is not examined here; UpdateConnecting learns the outcome from the socket's
    // status.
    SocketConnect(ssl->socket, &ssl->peerAddress, sizeof(ssl->peerAddress));
    ssl->state = PROTOSSL_CONNECTING;
  }
  if (ssl->state == PROTOSSL_CONNECTING) {
    UpdateConnecting(ssl);
  }
  ProtoSslPumpRecords(ssl);
}

// May take less than offered, so the caller must continue from the returned count. A negative
// length sends text without its terminating zero.
int32_t ProtoSslSend(ProtoSslRef* ssl, const char* data, int32_t length) {
  if (length < 0) {
    length = static_cast<int32_t>(std::strlen(data));
  }
  if (ssl->state == PROTOSSL_PLAIN) {
    return SocketSendto(ssl->socket, data, length, 0, nullptr, 0);
  }
  if (ssl->state != PROTOSSL_SECURE) {
    return -1;
  }
  ProtoSslSecure* secure = ssl->secure;
  // One record is in flight at a time. 0 tells the caller to retry once the previous record has
  // gone out.
  if (secure->sendPosition < secure->sendLength) {
    return 0;
  }
  if (length > SSL_MAX_APP_RECORD) {
    length = SSL_MAX_APP_RECORD;
  }
  ProtoSslSendRecord(ssl, SSL_TYPE_APPLICATION_DATA, reinterpret_cast<const uint8_t*>(data), length, nullptr, 0);
  // Pushes the new record out now instead of waiting for the caller's next update.
  ProtoSslUpdate(ssl);
  return length;
}

// Returns -1 in every state but plain and secure, so also while still connecting or shaking hands.
// Check the status before taking it as a lost connection.
int32_t ProtoSslRecv(ProtoSslRef* ssl, char* buffer, int32_t length) {
  int32_t result = -1;
  if (ssl->state == PROTOSSL_PLAIN) {
    result = SocketRecvfrom(ssl->socket, buffer, length, 0, nullptr, nullptr);
  } else if (ssl->state == PROTOSSL_SECURE) {
    result = RecvSecure(ssl, buffer, length);
  }
  TerminateShort(buffer, result, length);
  return result;
}

// The 'sock' and 'sque' queries are answered even without a socket. Selectors not handled here go
// on to the socket.
int32_t ProtoSslStatus(ProtoSslRef* ssl, NetFourCC selector, void* buffer, int32_t size) {
  if (selector == kSelectorSock) {
    if (buffer == nullptr || size != static_cast<int32_t>(sizeof(SocketRef*))) {
      return -1;
    }
    std::memcpy(buffer, &ssl->socket, sizeof(SocketRef*));
    return 0;
  }
  if (selector == kSelectorSque) {
    const ProtoSslSecure* secure = ssl->secure;
    return secure != nullptr ? secure->sendLength - secure->sendPosition : 0;
  }
  if (ssl->socket == nullptr) {
    return -1;
  }
  if (selector == kSelectorStat) {
    if (ssl->state == PROTOSSL_LOOKUP) {
      return 0;
    }
    // States from 4096 up are reported as failed, whatever the socket itself would say.
    if (ssl->state >= 4096) {
      return -1;
    }
  }
  const int32_t answer = SocketInfo(ssl->socket, selector, 0, buffer, size);
  // The socket can be connected while the handshake is still running. Holding the answer at 0
  // keeps callers from sending too early.
  if (selector == kSelectorStat && answer > 0 && ssl->state != PROTOSSL_SECURE && ssl->state != PROTOSSL_PLAIN) {
    return 0;
  }
  return answer;
}

// Gives the exact state, which tells apart the phases and failures that 'stat' folds into 0 and
// -1.
int32_t ProtoSslState(const ProtoSslRef* ssl) { return ssl->state; }
