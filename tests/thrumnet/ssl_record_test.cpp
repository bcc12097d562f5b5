// The SSL record layer on its own: record sizes, MAC checks, handshake message
// lookup and the send/receive rules that need no peer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "thrumnet/proto/protossl_internal.h"

namespace {

// Tests the SSL record layer purely in memory, on hand-built connection states with no socket. A
// sending fixture holds fixed key material, and its counterpart reads the same bytes from the
// opposite role, so a record left in the send buffer can be copied across and opened. Sequence
// numbers and cipher streams run on from record to record, so a pair must exchange its records in
// order, starting with the first. The remaining tests place raw bytes in the receive buffer to
// check message lookup, hashing and reading.
constexpr NetFourCC kSque = NetCode("sque");

// A connection record with a secure block and fixed keys, without a socket.
struct Endpoint {
  ProtoSslRef ssl{};
  std::unique_ptr<ProtoSslSecure> secure = std::make_unique<ProtoSslSecure>();

  // The key block is sliced as client MAC secret, server MAC secret, client key, server key. With
  // a 20-byte MAC the slices start at 0, 20, 40 and 56. The ssl member holds plain pointers into
  // the block that the unique_ptr owns.
  Endpoint(int32_t state, int suiteIndex) {
    ssl.secure = secure.get();
    ssl.state = state;
    secure->suite = &PROTOSSL_CIPHER_SUITES[suiteIndex];
    // Since 13 is odd, all 128 values differ modulo 256, so a slice taken at a wrong offset gives
    // different key bytes.
    for (int i = 0; i < 128; ++i) {
      secure->keyBlock[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    const int32_t mac = secure->suite->macLength;
    secure->clientMacSecret = secure->keyBlock;
    secure->serverMacSecret = secure->keyBlock + mac;
    secure->clientWriteKey = secure->keyBlock + 2 * mac;
    secure->serverWriteKey = secure->keyBlock + 2 * mac + 16;
    Rc4Setup(&secure->sendCipher, secure->clientWriteKey, 16, 1);
    Md5Init(&secure->handshakeMd5);
    Sha1Init(&secure->handshakeSha1);
  }
};

// The receiving side of an Endpoint's records: its server secrets are the sender's client ones.
struct Receiver : Endpoint {
  // The base constructor fills an identical key block, then the server pointers are moved onto the
  // slices the sender uses as client. A sender on any suite but entry 0 is given entry 1, so this
  // choice must grow with the suite table.
  explicit Receiver(const Endpoint& sender) : Endpoint(PROTOSSL_SECURE, sender.secure->suite == &PROTOSSL_CIPHER_SUITES[0] ? 0 : 1) {
    const int32_t mac = secure->suite->macLength;
    secure->serverMacSecret = secure->keyBlock;
    secure->serverWriteKey = secure->keyBlock + 2 * mac;
    // RC4 has the same operation in both directions, so keying this stream with the sender's write
    // key decrypts its records, provided none is skipped.
    Rc4Setup(&secure->recvCipher, secure->serverWriteKey, 16, 1);
  }

  // Hands over the sender's current record as if it had arrived complete; 0 means accepted. A cut
  // drops bytes from the end, and the big-endian length in the header is rewritten to match, so
  // the refusal comes from the contents and not from a wait for more bytes.
  int32_t Take(const Endpoint& sender, int32_t cut = 0) {
    const int32_t length = sender.secure->sendLength - cut;
    std::memcpy(secure->recvBuffer, sender.secure->sendBuffer, length);
    secure->recvBuffer[3] = static_cast<uint8_t>((length - 5) >> 8);
    secure->recvBuffer[4] = static_cast<uint8_t>(length - 5);
    secure->received = length;
    secure->recvLength = length;
    return ProtoSslRecvRecord(&ssl);
  }
};

TEST(SslRecord, ProtectedApplicationRecordSizes) {
  const std::vector<uint8_t> data(16000, 0xA5);
  for (int suite = 0; suite < SSL_SUITE_COUNT; ++suite) {
    Endpoint sender(PROTOSSL_SECURE, suite);
    // The payload is passed in two pieces, which must come out as one record with one MAC.
    ProtoSslSendRecord(&sender.ssl, SSL_TYPE_APPLICATION_DATA, data.data(), 10000, data.data() + 10000, 6000);
    const int32_t mac = PROTOSSL_CIPHER_SUITES[suite].macLength;
    EXPECT_EQ(sender.secure->sendLength, 5 + 16000 + mac);
    EXPECT_EQ(sender.secure->sendPosition, 0);
    const uint8_t* header = sender.secure->sendBuffer;
    EXPECT_EQ(header[0], SSL_TYPE_APPLICATION_DATA);
    EXPECT_EQ(header[1], 3);
    EXPECT_EQ(header[2], 0);
    // With a 20-byte MAC the length is 16020, or 0x3E94, so the header bytes are 0x3E and 0x94.
    EXPECT_EQ((header[3] << 8) | header[4], 16000 + mac);
    EXPECT_EQ(sender.secure->sendSequence, 1u);
  }
}

TEST(SslRecord, RecordsBeforeTheChangeOfCipherSpecAreClear) {
  Endpoint sender(PROTOSSL_SEND_CHANGE, 0);
  const uint8_t one = 1;
  // Suite and keys are already set up at this point, yet the single payload byte goes out
  // unencrypted and with no MAC behind it.
  ProtoSslSendRecord(&sender.ssl, SSL_TYPE_CHANGE_CIPHER_SPEC, &one, 1, nullptr, 0);
  const uint8_t expected[] = {20, 3, 0, 0, 1, 1};
  ASSERT_EQ(sender.secure->sendLength, 6);
  EXPECT_EQ(std::memcmp(sender.secure->sendBuffer, expected, sizeof(expected)), 0);
}

TEST(SslRecord, ReceiverChecksTheMacOfEachRecord) {
  for (int suite = 0; suite < SSL_SUITE_COUNT; ++suite) {
    Endpoint sender(PROTOSSL_SECURE, suite);
    Receiver receiver(sender);
    // The empty text yields a record that holds nothing but its MAC, and it must still advance the
    // sequence and cipher on both sides or the third record fails.
    const char* texts[] = {"first record", "", "third"};
    for (const char* text : texts) {
      const int32_t length = static_cast<int32_t>(std::strlen(text));
      ProtoSslSendRecord(&sender.ssl, SSL_TYPE_APPLICATION_DATA, reinterpret_cast<const uint8_t*>(text), length,
                         nullptr, 0);
      ASSERT_EQ(receiver.Take(sender), 0) << text;
      // The MAC is taken off the length after the check, and reading starts just behind the 5-byte
      // header.
      EXPECT_EQ(receiver.secure->recvLength, 5 + length);
      EXPECT_EQ(receiver.secure->readOffset, 5);
      EXPECT_EQ(std::memcmp(receiver.secure->recvBuffer + 5, text, length), 0);
    }
    EXPECT_EQ(receiver.secure->recvSequence, 3u);
  }
}

TEST(SslRecord, DamagedOrShortRecordsAreRefused) {
  const uint8_t data[40] = {1, 2, 3};
  for (int suite = 0; suite < SSL_SUITE_COUNT; ++suite) {
    const int32_t mac = PROTOSSL_CIPHER_SUITES[suite].macLength;
    {
      Endpoint sender(PROTOSSL_SECURE, suite);
      Receiver receiver(sender);
      ProtoSslSendRecord(&sender.ssl, SSL_TYPE_APPLICATION_DATA, data, sizeof(data), nullptr, 0);
      // In a stream cipher a flipped bit changes only the same bit of the plain text, so the data
      // stays intact and the MAC comparison alone must catch this.
      sender.secure->sendBuffer[sender.secure->sendLength - 1] ^= 0x01;  // last MAC byte
      EXPECT_NE(receiver.Take(sender), 0);
    }
    {
      Endpoint sender(PROTOSSL_SECURE, suite);
      Receiver receiver(sender);
      ProtoSslSendRecord(&sender.ssl, SSL_TYPE_APPLICATION_DATA, data, 0, nullptr, 0);
      EXPECT_NE(receiver.Take(sender, 1), 0);  // one byte short of the MAC
      EXPECT_EQ(sender.secure->sendLength, 5 + mac);
    }
    {
      Endpoint sender(PROTOSSL_SECURE, suite);
      Receiver receiver(sender);
      ProtoSslSendRecord(&sender.ssl, SSL_TYPE_APPLICATION_DATA, data, sizeof(data), nullptr, 0);
      // The sequence number is part of the MAC input. The record was made with number 0, so a
      // receiver that expects 5 computes another MAC from the same bytes.
      receiver.secure->recvSequence = 5;  // a replayed or dropped record
      EXPECT_NE(receiver.Take(sender), 0);
    }
  }
}

TEST(SslRecord, HandshakeMessagesAreFoundOneAfterAnother) {
  Endpoint endpoint(PROTOSSL_RECV_HELLO, 0);
  ProtoSslSecure* secure = endpoint.secure.get();
  const uint8_t record[] = {22, 3, 0, 0, 15,  2, 0, 0, 3, 0xAA, 0xBB, 0xCC,  11, 0, 0, 0,  14, 0, 0, 5, 1};
  std::memcpy(secure->recvBuffer, record, sizeof(record));
  secure->received = secure->recvLength = sizeof(record);
  // Without a suite the record is taken as clear text, with no MAC to check.
  secure->suite = nullptr;
  ASSERT_EQ(ProtoSslRecvRecord(&endpoint.ssl), 0);

  int32_t length = -1;
  // Only the message at the read offset is examined. The hello comes first, so asking for the
  // certificate fails and must leave the offset alone.
  EXPECT_EQ(ProtoSslFindHandshake(&endpoint.ssl, SSL_HS_CERTIFICATE, &length), nullptr);
  EXPECT_EQ(secure->readOffset, 5);
  const uint8_t* hello = ProtoSslFindHandshake(&endpoint.ssl, SSL_HS_SERVER_HELLO, &length);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(hello[0], 0xAA);
  ASSERT_NE(ProtoSslFindHandshake(&endpoint.ssl, SSL_HS_CERTIFICATE, &length), nullptr);
  // An empty body still gives a valid pointer; only null means not found.
  EXPECT_EQ(length, 0);
  // Its body runs past the record: not found, nothing moves.
  EXPECT_EQ(ProtoSslFindHandshake(&endpoint.ssl, SSL_HS_SERVER_HELLO_DONE, &length), nullptr);
  // Each message has a 4-byte header, so the hello moves the offset from 5 to 12 and the empty
  // certificate moves it to 16.
  EXPECT_EQ(secure->readOffset, 16);
}

TEST(SslRecord, HandshakeRecordsAreHashedWholeOnBothSides) {
  Endpoint endpoint(PROTOSSL_RECV_HELLO, 0);
  ProtoSslSecure* secure = endpoint.secure.get();
  secure->suite = nullptr;
  const uint8_t sent[] = {1, 0, 0, 2, 7, 8};
  ProtoSslSendRecord(&endpoint.ssl, SSL_TYPE_HANDSHAKE, sent, 4, sent + 4, 2);
  const uint8_t received[] = {22, 3, 0, 0, 4, 14, 0, 0, 0};
  std::memcpy(secure->recvBuffer, received, sizeof(received));
  secure->received = secure->recvLength = sizeof(received);
  ASSERT_EQ(ProtoSslRecvRecord(&endpoint.ssl), 0);

  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, sent, sizeof(sent));
  // The hash covers messages in the order they travelled and leaves out the 5-byte record header.
  Md5Update(&md5, received + 5, 4);
  uint8_t expected[16];
  uint8_t actual[16];
  Md5Final(&md5, expected, 16);
  // Finishing a hash alters its context, so a copy is finished and the connection's running hash
  // stays usable.
  Md5Context running = secure->handshakeMd5;
  Md5Final(&running, actual, 16);
  EXPECT_EQ(std::memcmp(expected, actual, 16), 0);
}

TEST(SslRecord, SendWaitsWhileARecordIsPending) {
  Endpoint endpoint(PROTOSSL_SECURE, 0);
  std::vector<char> data(20000, 'x');
  ASSERT_EQ(ProtoSslSend(&endpoint.ssl, data.data(), 20000), 16000);  // no socket: the record stays queued
  EXPECT_EQ(ProtoSslStatus(&endpoint.ssl, kSque, nullptr, 0), 5 + 16000 + 20);
  // A pending record makes the call accept 0 bytes, which is not an error: the caller has to offer
  // the data again later.
  EXPECT_EQ(ProtoSslSend(&endpoint.ssl, data.data(), 10), 0);
}

TEST(SslRecord, ReceiveCopiesUnreadBytesAndTerminatesShortResults) {
  Endpoint endpoint(PROTOSSL_SECURE, 0);
  ProtoSslSecure* secure = endpoint.secure.get();
  const uint8_t record[] = {23, 3, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'};
  std::memcpy(secure->recvBuffer, record, sizeof(record));
  secure->received = secure->recvLength = sizeof(record);
  // The record stands for one already opened, so the offset is set past the header by hand.
  secure->readOffset = 5;
  char buffer[10];
  std::memset(buffer, '#', sizeof(buffer));
  ASSERT_EQ(ProtoSslRecv(&endpoint.ssl, buffer, 4), 4);
  // A result that fills the space asked for gets no terminator, so the fifth byte is still the
  // filler.
  EXPECT_EQ(std::string(buffer, 5), "abcd#");
  ASSERT_EQ(ProtoSslRecv(&endpoint.ssl, buffer, sizeof(buffer)), 2);
  EXPECT_STREQ(buffer, "ef");
  EXPECT_EQ(secure->recvLength, 0);  // released once consumed
  endpoint.ssl.closed = 1;
  // The closed flag is reported once no unread data is left.
  EXPECT_EQ(ProtoSslRecv(&endpoint.ssl, buffer, sizeof(buffer)), -1);
}

TEST(SslRecord, StatusAndAcceptWithoutASocket) {
  Endpoint endpoint(PROTOSSL_SEND_HELLO, 0);
  char small[3];
  EXPECT_EQ(ProtoSslStatus(&endpoint.ssl, NetCode("sock"), small, sizeof(small)), -1);
  // A non-null start value proves that the call really stores null.
  SocketRef* socket = reinterpret_cast<SocketRef*>(1);
  EXPECT_EQ(ProtoSslStatus(&endpoint.ssl, NetCode("sock"), &socket, sizeof(socket)), 0);
  EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(ProtoSslStatus(&endpoint.ssl, NetCode("stat"), nullptr, 0), -1);  // without a socket
  int32_t length = 16;
  uint8_t address[16];
  EXPECT_EQ(ProtoSslAccept(&endpoint.ssl, 1, address, &length), nullptr);
}

}  // namespace
