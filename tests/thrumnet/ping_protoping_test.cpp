// ICMP echo requests: the datagram ProtoPing writes, the replies it reads, and real echoes
// from 127.0.0.1 when the host grants a raw socket.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "ssl_test_peer.h"
#include "thrumnet/proto/protoping.h"

namespace {

// Packet tests run on byte buffers alone: ProtoPingBuild output is read back field by field, and
// hand-made replies go through ProtoPingDecode. Live tests share one instance, where a request
// fills a table entry, a reply or a time-out finishes it, and ProtoPingResponse hands it out and
// frees it. Tests that depend on elapsed time hold a manual clock, so round trips and time-outs
// come out as exact numbers.
uint16_t Get16(const uint8_t* bytes) { return uint16_t((bytes[0] << 8) | bytes[1]); }

// The four words add up to 0x2ddf0; folding the carry back in gives 0xddf2, and its complement is
// 0x220d. A last odd byte counts as the high half of a word, so 0x01 is summed as 0x0100.
TEST(PingPacket, ChecksumMatchesTheRfcExample) {
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ProtoPingChecksum(words, sizeof(words)), 0x220d);
  const uint8_t odd[] = {0x01};
  EXPECT_EQ(ProtoPingChecksum(odd, 1), uint16_t(~0x0100));
}

TEST(PingPacket, RequestLayout) {
  uint8_t buffer[PROTOPING_BUFFER_SIZE] = {};
  // 20 bytes of IPv4 header, 8 of ICMP header and the 5 payload bytes padded to 8 make 36. The
  // time to live of 0 passed here selects the default of 64.
  const int32_t total = ProtoPingBuild(buffer, 0x7F000001, 0x6753, 513, "hello", 5, 0);
  EXPECT_EQ(total, 36);
  EXPECT_EQ(buffer[0], 0x45);
  EXPECT_EQ(Get16(buffer + 2), 36);
  EXPECT_EQ(buffer[8], 64);
  EXPECT_EQ(buffer[9], 1);
  // The IPv4 header checksum is left at zero; only the ICMP part carries one.
  EXPECT_EQ(Get16(buffer + 10), 0);
  EXPECT_EQ(std::memcmp(buffer + 16, "\x7f\x00\x00\x01", 4), 0);
  EXPECT_EQ(buffer[20], 8);
  EXPECT_EQ(Get16(buffer + 24), 0x6753);
  EXPECT_EQ(Get16(buffer + 26), 513);
  EXPECT_EQ(std::memcmp(buffer + 28, "hello\0\0\0", 8), 0);
  // A correct checksum sums the ICMP part to zero.
  EXPECT_EQ(ProtoPingChecksum(buffer + 20, total - 20), 0);
}

TEST(PingPacket, PayloadAndTimeToLiveRules) {
  struct Case {
    int32_t length;
    int32_t ttl;
    int32_t total;
    uint8_t ttlByte;
  };
  // The text's 7 bytes are padded to 8; 300 bytes are cut to 256, giving 28 + 256 = 284; an empty
  // payload leaves the bare headers. A time to live outside 1 to 255, such as 256 or -3, becomes
  // 64.
  const Case cases[] = {{-1, 1, 28 + 8, 1}, {300, 256, 284, 64}, {0, 255, 28, 255}, {4, -3, 32, 64}};
  const std::vector<char> data(300, 'x');
  const char* text = "abcdef";  // -1: the text with its terminating zero, 7 bytes
  for (const Case& c : cases) {
    uint8_t buffer[PROTOPING_BUFFER_SIZE] = {};
    const void* payload = c.length < 0 ? static_cast<const void*>(text) : data.data();
    EXPECT_EQ(ProtoPingBuild(buffer, 1, 1, 1, payload, c.length, c.ttl), c.total) << c.length;
    EXPECT_EQ(buffer[8], c.ttlByte);
    EXPECT_EQ(ProtoPingChecksum(buffer + 20, c.total - 20), 0);
  }
}

// A reply as the host hands it over: IPv4 header, ICMP header, payload.
std::vector<uint8_t> EchoReply(uint16_t identifier, uint16_t sequence, const char* payload) {
  // The vector starts zeroed, so the ICMP checksum stays zero, and ProtoPingDecode still has to
  // accept the reply. strlen leaves out the terminator: ten digits make 38 bytes.
  std::vector<uint8_t> reply(28 + std::strlen(payload));
  reply[0] = 0x45;
  const uint8_t from[] = {127, 0, 0, 1};
  std::memcpy(reply.data() + 12, from, 4);
  reply[20] = PROTOPING_ECHO_REPLY;
  // Both fields are big-endian on the wire: 0x6753 is stored as 0x67, 0x53.
  reply[24] = uint8_t(identifier >> 8);
  reply[25] = uint8_t(identifier);
  reply[26] = uint8_t(sequence >> 8);
  reply[27] = uint8_t(sequence);
  std::memcpy(reply.data() + 28, payload, std::strlen(payload));
  return reply;
}

// An ICMP error from a router that quotes the request it answers.
std::vector<uint8_t> TimeExceeded(uint16_t identifier, uint16_t sequence) {
  // Outer IPv4 header 20, ICMP error header 8, quoted IPv4 header 20 and quoted echo header 8 make
  // 56. The quoted identifier therefore sits at offset 52 and the quoted sequence at 54.
  std::vector<uint8_t> reply(56, 0);
  reply[0] = 0x45;
  const uint8_t router[] = {127, 0, 0, 254};
  std::memcpy(reply.data() + 12, router, 4);
  reply[20] = 11;
  uint8_t request[PROTOPING_BUFFER_SIZE] = {};
  ProtoPingBuild(request, 0x7F000001, identifier, sequence, nullptr, 0, 1);
  std::memcpy(reply.data() + 28, request, 28);
  return reply;
}

TEST(PingPacket, DecodeReadsEchoRepliesAndQuotedErrors) {
  ProtoPingReply reply;
  std::vector<uint8_t> echo = EchoReply(0x6753, 9, "0123456789");
  NetSockaddr from;
  SockaddrInit(&from, NET_AF_INET);
  // The receive time travels in the misc field of the sender address. No address is set in it, so
  // the one expected below has to come from the reply's own IPv4 header.
  SockaddrInSetMisc(&from, 777);
  EXPECT_EQ(ProtoPingDecode(nullptr, &reply, echo.data(), &from, int32_t(echo.size())), 0x6753);
  EXPECT_EQ(reply.sequence, 9);
  EXPECT_EQ(reply.type, 0);
  EXPECT_EQ(reply.address, 0x7F000001u);
  EXPECT_EQ(reply.receiveTime, 777u);
  EXPECT_EQ(reply.payloadLength, 10);
  std::vector<uint8_t> error = TimeExceeded(0x6753, 10);
  EXPECT_EQ(ProtoPingDecode(nullptr, &reply, error.data(), &from, int32_t(error.size())), 0x6753);
  EXPECT_EQ(reply.sequence, 10);
  EXPECT_EQ(reply.type, 11);
  EXPECT_EQ(reply.address, 0x7F0000FEu);
  EXPECT_EQ(reply.payloadLength, 0);
  // Too short to hold what is read: dropped, never read past the end.
  EXPECT_EQ(ProtoPingDecode(nullptr, &reply, error.data(), &from, 55), -1);
  // The low byte of the sequence is at offset 27, so 27 bytes end just before it, as 55 bytes do
  // for the quoted sequence above.
  EXPECT_EQ(ProtoPingDecode(nullptr, &reply, echo.data(), &from, 27), -1);
  // Our own request seen on loopback is no reply.
  echo[20] = PROTOPING_ECHO_REQUEST;
  EXPECT_EQ(ProtoPingDecode(nullptr, &reply, echo.data(), &from, int32_t(echo.size())), -1);
}

class PingLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();
    ping_ = ProtoPingCreate(0);
    if (ping_ == nullptr) GTEST_SKIP() << "no raw ICMP socket on this host";
  }
  void TearDown() override {
    // Tear-down also runs after a skipped set-up, when there is no instance to release.
    if (ping_ != nullptr) ProtoPingDestroy(ping_);
  }

  // Polls until a finished request is handed out.
  int32_t Await(ProtoPingResult* result, void* buffer = nullptr, int32_t* length = nullptr) {
    // Zero means that nothing has finished yet. A positive answer is a round trip in milliseconds
    // and a negative one a time-out, so the wait ends on either; if it runs out, 0 is returned.
    int32_t answer = 0;
    ssltest::PollUntil([&] { answer = ProtoPingResponse(ping_, buffer, length, result); },
                       [&] { return answer != 0; }, 5000);
    return answer;
  }

  ProtoPingRef* ping_ = nullptr;
};

TEST_F(PingLive, EchoFromLoopbackGivesARoundTripAndThePayload) {
  const int32_t sequence = ProtoPingRequest(ping_, "$7f000001", "0123456789", 10, 0, 0);
  ASSERT_GT(sequence, 0);
  ProtoPingResult result;
  char payload[4] = {};
  // On entry the length is the room in the buffer, on return the bytes copied. Here 4 of the 10
  // echoed bytes fit.
  int32_t length = sizeof(payload);
  const int32_t roundTrip = Await(&result, payload, &length);
  EXPECT_GE(roundTrip, 1);
  EXPECT_EQ(result.sequence, sequence);
  EXPECT_EQ(result.replyType, 0);
  EXPECT_EQ(result.numeric, 0);
  EXPECT_STREQ(result.addressText, "$7f000001");
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(payload, "0123", 4), 0);
  EXPECT_EQ(ProtoPingResponse(ping_, nullptr, nullptr, nullptr), 0);
}

// A second create returns the running instance and ignores the capacity of 8. Each destroy gives
// back one reference, so ping_ stays valid here until TearDown.
TEST_F(PingLive, SharedInstanceCountsReferences) {
  ProtoPingRef* second = ProtoPingCreate(8);
  EXPECT_EQ(second, ping_);
  EXPECT_EQ(ping_->references, 2);
  ProtoPingDestroy(second);
  EXPECT_EQ(ping_->references, 1);
  EXPECT_EQ(ping_->capacity, PROTOPING_DEFAULT_CAPACITY);
}

TEST_F(PingLive, ControlsAndSequenceWrap) {
  EXPECT_EQ(ProtoPingControl(ping_, NetCode("idnt"), 0x1234), 0);
  EXPECT_EQ(ping_->identifier, 0x1234);
  EXPECT_EQ(ProtoPingControl(ping_, NetCode("spam"), 2), 0);
  EXPECT_EQ(ProtoPingControl(ping_, NetCode("what"), 2), -1);
  ProtoPingControl(ping_, NetCode("idnt"), PROTOPING_DEFAULT_IDENTIFIER);
  // The sequence after 65535 is 1, not 0, which keeps the result of a successful request positive.
  ping_->sequence = 65535;
  EXPECT_EQ(ProtoPingRequestAddr(ping_, 0x7F000001, nullptr, 0, 0, 0), 1);
  ProtoPingResult result;
  EXPECT_GE(Await(&result), 1);
  EXPECT_EQ(result.numeric, 1);
}

TEST_F(PingLive, FullTableRefusesUntilAResponseFrees) {
  PlatformManualClock clock;  // nothing times out meanwhile
  for (int i = 0; i < PROTOPING_DEFAULT_CAPACITY; ++i) ASSERT_GT(ProtoPingRequestAddr(ping_, 0x7F000001, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(ProtoPingRequestAddr(ping_, 0x7F000001, nullptr, 0, 0, 0), -1);
  ProtoPingResult result;
  // An elapsed time of 0 ms is reported as 1, because 0 already means that no response is ready.
  EXPECT_EQ(Await(&result), 1);  // answered within the same millisecond of the manual clock
  EXPECT_GT(ProtoPingRequestAddr(ping_, 0x7F000001, nullptr, 0, 0, 0), 0);
  clock.advance(10'000'000);
  // The entry freed above was taken again at once, so a full table is drained here. Late and
  // timed-out entries count too, since they answer with a nonzero value.
  int32_t drained = 0;
  while (ProtoPingResponse(ping_, nullptr, nullptr, &result) != 0) ++drained;
  EXPECT_EQ(drained, PROTOPING_DEFAULT_CAPACITY);
}

TEST_F(PingLive, ReplyPolledAfterItsTimeOutCountsAsLate) {
  PlatformManualClock clock;
  ASSERT_GT(ProtoPingRequestAddr(ping_, 0x7F000001, nullptr, 0, 1000, 0), 0);
  // The clock moves 1.5 s before the first poll, past the 1000 ms limit. Even if the echo has
  // already reached the host, it is judged by when it is polled.
  clock.advance(1'500'000);
  ProtoPingResult result;
  EXPECT_EQ(Await(&result), -1);
  EXPECT_EQ(result.roundTrip, -1);
}

TEST_F(PingLive, RepliesAreMatchedBySequenceOnce) {
  PlatformManualClock clock;
  const int32_t sequence = ProtoPingRequestAddr(ping_, 0x7F000002, nullptr, 0, 0, 0);
  ASSERT_GT(sequence, 0);
  ProtoPingReply reply;
  // A router's time-exceeded quoting the request arrives first, 40 ms later.
  std::vector<uint8_t> error = TimeExceeded(ping_->identifier, uint16_t(sequence));
  ProtoPingDecode(ping_, &reply, error.data(), nullptr, int32_t(error.size()));
  // With no sender address passed, the test sets the receive time itself. The round trip is this
  // time less the send time, hence the 40 expected below.
  reply.receiveTime = ping_->requests[0].sendTime + 40;
  ProtoPingRecord(ping_, reply, error.data());
  // An unknown sequence changes nothing.
  std::vector<uint8_t> stray = EchoReply(ping_->identifier, uint16_t(sequence + 100), "");
  ProtoPingDecode(ping_, &reply, stray.data(), nullptr, int32_t(stray.size()));
  ProtoPingRecord(ping_, reply, stray.data());
  ProtoPingResult result;
  EXPECT_EQ(ProtoPingResponse(ping_, nullptr, nullptr, &result), 40);
  EXPECT_EQ(result.replyType, 11);
  EXPECT_STREQ(result.addressText, "$7f0000fe");
}

}  // namespace
