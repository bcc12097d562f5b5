// NetGameUtil on loopback: flags, the winning transport, its status, and a NetGameLink pair
// built on what it hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm_support.h"
#include "thrumnet/game/netgamelink.h"
#include "thrumnet/game/netgameutil.h"

namespace {

using commtest::Format;

class GameUtilTest : public commtest::CommLoopTest {
 protected:
  // The base fixture is set up before the two utils are created and torn down after they are
  // destroyed, so they live entirely within its lifetime.
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    port_ = commtest::BasePort();
    host_ = NetGameUtilCreate();
    guest_ = NetGameUtilCreate();
    ASSERT_NE(host_, nullptr);
    ASSERT_NE(guest_, nullptr);
  }
  void TearDown() override {
    NetGameUtilDestroy(guest_);
    NetGameUtilDestroy(host_);
    commtest::CommLoopTest::TearDown();
  }
  // Starts the listening host before the guest that connects to the same port, with the same
  // transport kinds and the same "#7" suffix on both addresses.
  void Start(uint32_t kinds) {
    ASSERT_EQ(NetGameUtilConnect(host_, NETGAMEUTIL_LISTEN | kinds, Format(":%u#7", port_).c_str()), 0);
    ASSERT_EQ(NetGameUtilConnect(guest_, NETGAMEUTIL_CONNECT | kinds, Format("127.0.0.1:%u#7", port_).c_str()), 0);
  }
  // Polls both sides until each has a winner.
  bool Complete(CommTransport** hostWinner, CommTransport** guestWinner, int steps = 2000) {
    *hostWinner = *guestWinner = nullptr;
    // The two sides may finish at different steps. A winner is kept once found and that side is
    // not asked again, so the wait ends when both pointers are set.
    return PumpUntil(
        [&] {
          if (*hostWinner == nullptr) *hostWinner = NetGameUtilComplete(host_);
          if (*guestWinner == nullptr) *guestWinner = NetGameUtilComplete(guest_);
          return *hostWinner && *guestWinner;
        },
        steps);
  }
  unsigned port_ = 0;
  NetGameUtilRef* host_ = nullptr;
  NetGameUtilRef* guest_ = nullptr;
};

TEST_F(GameUtilTest, FlagsNeedARoleAndATransportKind) {
  // Neither call passes NETGAMEUTIL_LISTEN or NETGAMEUTIL_CONNECT, so both are refused with -1 and
  // there is no transport to hand out afterwards.
  EXPECT_EQ(NetGameUtilConnect(host_, NETGAMEUTIL_UDP, ":1#x"), -1);
  EXPECT_EQ(NetGameUtilConnect(host_, NETGAMEUTIL_ADVERTISE, ":1#x"), -1);
  EXPECT_EQ(NetGameUtilComplete(host_), nullptr);
  // A transport's own refusal stops the start and comes back.
  EXPECT_EQ(NetGameUtilConnect(host_, NETGAMEUTIL_CONNECT | NETGAMEUTIL_UDP, ":1#x"), COMM_ERROR_BAD_ADDRESS);
}

TEST_F(GameUtilTest, DatagramTransportWinsAtOnceBesideStream) {
  Start(NETGAMEUTIL_UDP | NETGAMEUTIL_TCP);
  CommTransport* hostWinner;
  CommTransport* guestWinner;
  ASSERT_TRUE(Complete(&hostWinner, &guestWinner, 400));
  // The comparison is exact: the datagram transport's name carries a trailing blank, the stream's
  // "TCP" does not.
  EXPECT_EQ(std::string(hostWinner->name), "UDP ");
  EXPECT_EQ(std::string(guestWinner->name), "UDP ");
  EXPECT_EQ(NetGameUtilStatus(guest_, NetCode("join"), nullptr, 0), 1);
  EXPECT_EQ(NetGameUtilStatus(host_, NetCode("host"), nullptr, 0), 1);
  EXPECT_EQ(uint32_t(NetGameUtilStatus(guest_, NetCode("peip"), nullptr, 0)), 0x7F000001u);
  // The guest's peer port and the host's own port are the same number, because the guest connects
  // to where the host listens.
  EXPECT_EQ(NetGameUtilStatus(guest_, NetCode("pprt"), nullptr, 0), int32_t(port_));
  EXPECT_EQ(NetGameUtilStatus(host_, NetCode("hprt"), nullptr, 0), int32_t(port_));
  SocketRef* socket = nullptr;
  EXPECT_EQ(NetGameUtilStatus(host_, NetCode("sock"), &socket, 4), 4);
  EXPECT_EQ(socket, hostWinner->socket);
  char small[3];
  // Three bytes are one short of the size accepted above, and the query reports -1.
  EXPECT_EQ(NetGameUtilStatus(host_, NetCode("sock"), small, 3), -1);
}

TEST_F(GameUtilTest, StreamBesideDatagramWinsOnlyAfterFiveSecondsOnline) {
  // The host offers only the stream, so the guest's datagram transport never comes online.
  ASSERT_EQ(NetGameUtilConnect(host_, NETGAMEUTIL_LISTEN | NETGAMEUTIL_TCP, Format(":%u#7", port_).c_str()), 0);
  ASSERT_EQ(NetGameUtilConnect(guest_, NETGAMEUTIL_CONNECT | NETGAMEUTIL_TCP | NETGAMEUTIL_SRP,
                               Format("127.0.0.1:%u#7", port_).c_str()),
            0);
  CommTransport* hostWinner = nullptr;
  // With the stream as its sole transport the host has nothing to wait for, so its win marks
  // roughly when the connection came up.
  ASSERT_TRUE(PumpUntil([&] { return (hostWinner = NetGameUtilComplete(host_)) != nullptr; }, 400));
  const uint32_t online = NetClockMs();
  CommTransport* guestWinner = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (guestWinner = NetGameUtilComplete(guest_)) != nullptr; }, 1000));
  EXPECT_EQ(std::string(guestWinner->name), "TCP");
  // The clock was read at the host's win, not at the moment the guest itself came online, so the
  // five seconds are checked with 200 ms of slack below and 300 ms above.
  EXPECT_GE(NetClockMs() - online, 4800u);
  EXPECT_LE(NetClockMs() - online, 5300u);
}

TEST_F(GameUtilTest, StreamAloneWinsWithoutDelay) {
  // The same stream transport as in the test before, but with no datagram kind in the flags there
  // is no five-second wait.
  Start(NETGAMEUTIL_TCP);
  CommTransport* hostWinner;
  CommTransport* guestWinner;
  ASSERT_TRUE(Complete(&hostWinner, &guestWinner, 400));
  EXPECT_EQ(std::string(hostWinner->name), "TCP");
}

TEST_F(GameUtilTest, PacketWidthSetsTheLargestPacket) {
  NetGameUtilControl(host_, NetCode("mwid"), 512);
  NetGameUtilControl(guest_, NetCode("mwid"), 513);  // ignored: stays 240 + 14
  Start(NETGAMEUTIL_UDP);
  CommTransport* hostWinner;
  CommTransport* guestWinner;
  ASSERT_TRUE(Complete(&hostWinner, &guestWinner, 400));
  // 300 bytes lie between the two limits: within the host's 512, but above the guest's 240 + 14 =
  // 254. The same packet therefore passes one way and is refused the other.
  const std::string packet(300, 'w');
  EXPECT_GE(hostWinner->send(hostWinner, packet.data(), 300, 0), 1);
  EXPECT_EQ(guestWinner->send(guestWinner, packet.data(), 300, 0), COMM_ERROR_TOO_LONG);
}

TEST_F(GameUtilTest, LinksOnTheWinnersExchangeGamePackets) {
  Start(NETGAMEUTIL_UDP);
  CommTransport* hostWinner;
  CommTransport* guestWinner;
  ASSERT_TRUE(Complete(&hostWinner, &guestWinner, 400));
  NetGameLinkRef* hostLink = NetGameLinkCreate(hostWinner, 0, 0);
  NetGameLinkRef* guestLink = NetGameLinkCreate(guestWinner, 0, 0);
  NetGamePacket packet{};
  packet.kind = 9;
  packet.length = 5;
  std::memcpy(packet.data, "hello", 5);
  EXPECT_EQ(NetGameLinkSend(hostLink, &packet, 1), NetGameSendRecordSize(5));
  // The link hands over whole records, so the buffer must hold the header, the five data bytes and
  // the padding together.
  uint8_t buffer[64];
  int32_t got = 0;
  // The lambda keeps the received length in got and ends the wait at the first positive one; 0
  // means no record has arrived yet.
  ASSERT_TRUE(PumpUntil([&] { return (got = NetGameLinkRecv(guestLink, buffer, sizeof(buffer))) > 0; }, 300));
  auto* record = reinterpret_cast<NetGamePacket*>(buffer);
  EXPECT_EQ(record->kind, 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record->data), record->length), "hello");
  // Both links exchange timing blocks through the keep-alives and learn a latency.
  Pump(200);
  const NetGameLinkStats* stats = NetGameLinkStatus(guestLink);
  EXPECT_EQ(stats->open, 1);
  // The sample time starts at 0, so a positive value proves that a round trip was measured. The
  // latency itself may be 0 on loopback.
  EXPECT_GT(stats->latencySampleTime, 0u);
  EXPECT_GE(stats->latency, 0);
  EXPECT_GT(stats->transportPacketsReceived, 0);
  // The links still refer to the winning transports, so they are destroyed before TearDown
  // destroys the utils those came from.
  NetGameLinkDestroy(guestLink);
  NetGameLinkDestroy(hostLink);
}

}  // namespace
