// NetGameLink over an in-memory transport pair: framing, timing blocks and latency, the
// receive buffer, keep-alives and the statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "platform/clock.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/game/netgamelink.h"
#include "socket_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A transport whose send puts the datagram into its peer's inbox.
struct FakeTransport {
  CommTransport common;
  FakeTransport* peer = nullptr;
  std::deque<Bytes> inbox;
  std::vector<Bytes> sent;
  std::vector<uint32_t> sentFlags;
  int32_t status = COMM_STATUS_ONLINE;
  int32_t disconnects = 0;
  int32_t queueDepth = 1;
  CommEventCallback callback = nullptr;
};

FakeTransport* Fake(CommTransport* transport) { return reinterpret_cast<FakeTransport*>(transport); }

int32_t FakeSend(CommTransport* transport, const void* data, int32_t length, uint32_t flags) {
  FakeTransport* fake = Fake(transport);
  if (length == 0) return fake->queueDepth;
  const Bytes datagram(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  fake->sent.push_back(datagram);
  fake->sentFlags.push_back(flags);
  if (fake->peer) fake->peer->inbox.push_back(datagram);
  transport->bytesSent += length;
  transport->packetsSent += 1;
  return 1;
}

int32_t FakeRecv(CommTransport* transport, void* buffer, int32_t length, uint32_t* when) {
  FakeTransport* fake = Fake(transport);
  if (fake->inbox.empty()) return -7;
  const Bytes datagram = fake->inbox.front();
  fake->inbox.pop_front();
  std::memcpy(buffer, datagram.data(), std::min<size_t>(datagram.size(), size_t(length)));
  if (when) *when = NetClockMs();
  return int32_t(datagram.size());
}

uint32_t FakeTick(CommTransport*) { return NetClockMs(); }
int32_t FakeStatus(CommTransport* transport) { return Fake(transport)->status; }
int32_t FakeDisconnect(CommTransport* transport) {
  Fake(transport)->disconnects += 1;
  return 0;
}
void FakeSetCallback(CommTransport* transport, CommEventCallback callback) { Fake(transport)->callback = callback; }

void InitFake(FakeTransport* fake) {
  std::memset(&fake->common, 0, sizeof(fake->common));
  fake->common.send = &FakeSend;
  fake->common.recv = &FakeRecv;
  fake->common.tick = &FakeTick;
  fake->common.status = &FakeStatus;
  fake->common.disconnect = &FakeDisconnect;
  fake->common.setCallback = &FakeSetCallback;
}

class GameLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockettest::HeapUp();
    InitFake(&a_);
    InitFake(&b_);
    a_.peer = &b_;
    b_.peer = &a_;
    clock_.advance(100'000'000);  // well past the link's start-up windows
    linkA_ = NetGameLinkCreate(&a_.common, 0, 0);
    linkB_ = NetGameLinkCreate(&b_.common, 0, 0);
    ASSERT_NE(linkA_, nullptr);
    ASSERT_NE(linkB_, nullptr);
  }
  void TearDown() override {
    NetGameLinkDestroy(linkA_);
    NetGameLinkDestroy(linkB_);
  }
  void AdvanceMs(uint32_t ms) { clock_.advance(uint64_t(ms) * 1000); }

  int32_t SendData(NetGameLinkRef* link, uint8_t kind, const Bytes& data) {
    NetGamePacket packet{};
    packet.kind = kind;
    packet.length = uint16_t(data.size());
    if (!data.empty()) std::memcpy(packet.data, data.data(), data.size());
    return NetGameLinkSend(link, &packet, 1);
  }

  PlatformManualClock clock_;
  FakeTransport a_;
  FakeTransport b_;
  NetGameLinkRef* linkA_ = nullptr;
  NetGameLinkRef* linkB_ = nullptr;
};

TEST_F(GameLinkTest, CreationTakesTheTransportsCallbackAndUserReference) {
  EXPECT_EQ(a_.common.userRef, linkA_);
  EXPECT_EQ(a_.callback, &NetGameLinkCallback);
  const NetGameLinkStats* stats = NetGameLinkStatus(linkA_);
  for (const NetGameLatencySlot& slot : stats->slots) {
    EXPECT_EQ(slot.minimum, 200);
    EXPECT_EQ(slot.count, 1);
  }
  EXPECT_EQ(stats->open, 1);
  EXPECT_EQ(stats->connecting, 0);
}

TEST_F(GameLinkTest, FirstPacketCarriesATimingBlockAndTheKindByteLast) {
  const Bytes data{1, 2, 3};
  EXPECT_EQ(SendData(linkA_, 9, data), NetGameSendRecordSize(3));
  ASSERT_EQ(a_.sent.size(), 1u);
  const Bytes& wire = a_.sent[0];
  ASSERT_EQ(wire.size(), 3u + 12 + 1);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), data);
  EXPECT_EQ(wire.back(), 9 | NETGAME_KIND_TIMING);
  const uint32_t tick = (uint32_t(wire[7]) << 24) | (wire[8] << 16) | (wire[9] << 8) | wire[10];
  EXPECT_EQ(tick, NetClockMs());
  // Within 250 ms the next packet goes without a block; statistics count data and kind only.
  AdvanceMs(100);
  SendData(linkA_, 9, data);
  EXPECT_EQ(a_.sent[1].size(), 4u);
  EXPECT_EQ(NetGameLinkStatus(linkA_)->bytesSent, 8);

  uint8_t buffer[600];
  ASSERT_EQ(NetGameLinkRecv(linkB_, buffer, sizeof(buffer)), 2 * 12);
  auto* first = reinterpret_cast<NetGamePacket*>(buffer);
  EXPECT_EQ(first->size, 12);
  EXPECT_EQ(first->length, 3);
  EXPECT_EQ(first->kind, 9);
  EXPECT_EQ(Bytes(first->data, first->data + 3), data);
}

TEST_F(GameLinkTest, SendKindsChooseTheTransportFlags) {
  SendData(linkA_, NETGAME_KIND_UNRELIABLE, {1});
  SendData(linkA_, NETGAME_KIND_BROADCAST, {1});
  SendData(linkA_, 7, {1});
  EXPECT_EQ(a_.sentFlags, (std::vector<uint32_t>{COMM_SEND_UNRELIABLE, COMM_SEND_UNRELIABLE | COMM_SEND_BROADCAST, 0}));
  // Kind 2 disconnects instead of sending.
  SendData(linkA_, NETGAME_KIND_DISCONNECT, {});
  EXPECT_EQ(a_.sent.size(), 3u);
  EXPECT_EQ(a_.disconnects, 1);
}

TEST_F(GameLinkTest, LengthLimits) {
  Bytes full(512, 0x5A);
  EXPECT_GT(SendData(linkA_, 9, full), 0);
  EXPECT_EQ(a_.sent.back().size(), 525u);
  full.push_back(0);
  EXPECT_EQ(SendData(linkA_, 9, full), -1);
  EXPECT_EQ(a_.sent.size(), 1u);
}

TEST_F(GameLinkTest, RoundTripFromTheEchoedTick) {
  SendData(linkA_, 9, {1});          // A's tick T
  AdvanceMs(30);
  NetGameLinkRecv(linkB_, nullptr, 1000);  // B hears it at T + 30
  AdvanceMs(20);
  SendData(linkB_, 9, {2});          // echo = T + 20 (B held it 20 ms)
  AdvanceMs(30);
  NetGameLinkRecv(linkA_, nullptr, 1000);  // at T + 80
  const NetGameLinkStats* stats = NetGameLinkStatus(linkA_);
  EXPECT_EQ(stats->latency, 60);  // first sample resets: round trip 60, deviation 0
  EXPECT_EQ(stats->latencySampleTime, NetClockMs());
  // B's estimate: its one sample, A's first block echoing A's own send time, took 30 ms.
  EXPECT_EQ(stats->peerLatency, (30 + 0 + 1) / 2);

  // Blocks exchanged at once with 50 ms each way: a 100 ms sample, weight 100 / 1024 (the time
  // since the previous block): deviation (100 * 40) / 1024 = 3, round trip
  // (924 * 60 + 100 * 100) / 1024 = 63.
  NetGamePacket forced{};
  forced.kind = 9 | NETGAME_KIND_TIMING;
  NetGameLinkSend(linkA_, &forced, 1);
  AdvanceMs(50);
  NetGameLinkRecv(linkB_, nullptr, 1000);
  forced.kind = 9 | NETGAME_KIND_TIMING;
  NetGameLinkSend(linkB_, &forced, 1);
  AdvanceMs(50);
  NetGameLinkRecv(linkA_, nullptr, 1000);
  EXPECT_EQ(NetGameLinkStatus(linkA_)->latency, 63 + 3);
  // Both samples fell into the slot that began at creation (less than 250 ms before).
  const NetGameLatencySlot& slot = stats->slots[stats->slotIndex];
  EXPECT_EQ(stats->slotIndex, 0);
  EXPECT_EQ(slot.minimum, 60);
  EXPECT_EQ(slot.maximum, 200);
  EXPECT_EQ(slot.average, (100 + (60 + 200) / 2 * 2) / 3);
  EXPECT_EQ(slot.count, 3);
  // A sample 250 ms or more after the slot began opens the next slot.
  AdvanceMs(300);
  forced.kind = 9 | NETGAME_KIND_TIMING;
  NetGameLinkSend(linkA_, &forced, 1);
  AdvanceMs(10);
  NetGameLinkRecv(linkB_, nullptr, 1000);
  forced.kind = 9 | NETGAME_KIND_TIMING;
  NetGameLinkSend(linkB_, &forced, 1);
  AdvanceMs(10);
  NetGameLinkRecv(linkA_, nullptr, 1000);
  EXPECT_EQ(stats->slotIndex, 1);
  EXPECT_EQ(stats->slots[1].minimum, 20);
  EXPECT_EQ(stats->slots[1].count, 1);
}

TEST_F(GameLinkTest, OutOfRangeSamplesOnlyTakeThePeersTickAndLatency) {
  // A hand-made block with an echo 2501 ms back and a latency estimate of 33.
  const uint32_t now = NetClockMs();
  Bytes wire{7};
  const uint32_t echo = now - 2501;
  const uint32_t tick = 0x01020304;
  for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(uint8_t(echo >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(uint8_t(tick >> shift));
  wire.insert(wire.end(), {0, 33, 0, 0, 9 | NETGAME_KIND_TIMING});
  a_.inbox.push_back(wire);
  uint8_t buffer[64];
  ASSERT_EQ(NetGameLinkRecv(linkA_, buffer, sizeof(buffer)), 12);
  EXPECT_EQ(reinterpret_cast<NetGamePacket*>(buffer)->length, 1);
  const NetGameLinkStats* stats = NetGameLinkStatus(linkA_);
  EXPECT_EQ(stats->peerLatency, 33);
  EXPECT_EQ(stats->latency, 0);
  EXPECT_EQ(stats->latencySampleTime, 0u);
  // The next packet echoes the peer's tick plus the time since it arrived.
  AdvanceMs(40);
  NetGamePacket forced{};
  forced.kind = 9 | NETGAME_KIND_TIMING;
  NetGameLinkSend(linkA_, &forced, 1);
  const Bytes& out = a_.sent.back();
  EXPECT_EQ((uint32_t(out[0]) << 24) | (out[1] << 16) | (out[2] << 8) | out[3], tick + 40);
}

TEST_F(GameLinkTest, MalformedDatagramsAreDropped) {
  a_.inbox.push_back(Bytes{1, 2, 3, 9 | NETGAME_KIND_TIMING});  // announces a block it lacks
  a_.inbox.push_back(Bytes(528, 9));                            // too long for a record
  a_.inbox.push_back(Bytes{NETGAME_KIND_KEEPALIVE});
  a_.inbox.push_back(Bytes{4, 9});
  uint8_t buffer[64];
  ASSERT_EQ(NetGameLinkRecv(linkA_, buffer, sizeof(buffer)), 12);
  auto* record = reinterpret_cast<NetGamePacket*>(buffer);
  EXPECT_EQ(record->length, 1);
  EXPECT_EQ(record->data[0], 4);
  EXPECT_EQ(NetGameLinkStatus(linkA_)->bytesReceived, 4 + 1 + 2);
}

TEST_F(GameLinkTest, ReceivedDisconnectKindClosesTheTransport) {
  a_.inbox.push_back(Bytes{NETGAME_KIND_DISCONNECT});
  EXPECT_EQ(NetGameLinkRecv(linkA_, nullptr, 100), 0);
  EXPECT_EQ(a_.disconnects, 1);
}

TEST_F(GameLinkTest, RecvTakesWholeRecordsThatFit) {
  SendData(linkA_, 9, Bytes(10, 1));  // record of 20 bytes
  SendData(linkA_, 9, Bytes(2, 2));   // 12 bytes
  SendData(linkA_, 9, Bytes(2, 3));   // 12 bytes
  uint8_t buffer[100];
  EXPECT_EQ(NetGameLinkRecv(linkB_, buffer, 1), 20);
  EXPECT_EQ(NetGameLinkRecv(linkB_, buffer, 11), 0);  // smaller than the first record
  EXPECT_EQ(NetGameLinkRecv(linkB_, buffer, 12), 12);
  EXPECT_EQ(buffer[8], 2);
  EXPECT_EQ(NetGameLinkRecv(linkB_, buffer, 100), 12);
  EXPECT_EQ(buffer[8], 3);
  EXPECT_EQ(NetGameLinkRecv(linkB_, buffer, 100), 0);
}

TEST_F(GameLinkTest, ProcessPassSendsKeepAlivesAndRates) {
  a_.callback(&a_.common, COMM_EVENT_TICK);
  ASSERT_EQ(a_.sent.size(), 1u);  // the keep-alive time starts at 0
  EXPECT_EQ(a_.sent[0].size(), 13u);
  EXPECT_EQ(a_.sent[0].back(), NETGAME_KIND_TIMING);
  AdvanceMs(200);
  a_.callback(&a_.common, COMM_EVENT_TICK);
  EXPECT_EQ(a_.sent.size(), 1u);
  // A full send queue (depth 8 or more) gets no keep-alive.
  a_.queueDepth = 8;
  AdvanceMs(400);
  a_.callback(&a_.common, COMM_EVENT_TICK);
  EXPECT_EQ(a_.sent.size(), 1u);
  a_.queueDepth = 1;
  // The peer drops keep-alives after using their timing block.
  EXPECT_EQ(NetGameLinkRecv(linkB_, nullptr, 100), 0);
  // Rates over the last period of at least a second: one 13-byte datagram, 41 bytes overhead.
  AdvanceMs(400);
  a_.callback(&a_.common, COMM_EVENT_TICK);
  const NetGameLinkStats* stats = NetGameLinkStatus(linkA_);
  EXPECT_GE(stats->sendWireRate, 1);
  EXPECT_EQ(stats->rateTime, NetClockMs());
}

}  // namespace
