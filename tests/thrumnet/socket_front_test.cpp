// The socket layer's front: back-end selection, start-up once, and the stop that waits for a
// link to go down on its own thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.h"
#include "socket_support.h"

namespace {

using sockettest::LayerActive;
using sockettest::LinkState;
using sockettest::WaitFor;

// Checks that need the layer as a fresh program finds it run in a child program of their own.
class SocketFrontFreshTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SocketFrontFreshTest, BeforeAnySelectionTheModeIsZeroAndTheAdhocTableServes) {
  EXPECT_EXIT(
      {
        sockettest::HeapUp();
        bool modeZero = SocketInfo(nullptr, NetCode("mode"), 0, nullptr, 0) == 0;
        SocketCreate(16);
        // Only the ad-hoc table answers a lookup with null and refuses streams' connect.
        bool adhoc = SocketLookup("127.0.0.1", 100) == nullptr;
        SocketRef* stream = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
        NetSockaddr address = sockettest::Loopback(1);
        adhoc = adhoc && SocketConnect(stream, &address, sizeof(address)) == SOCKET_ERROR_UNSUPPORTED;
        SocketDestroy(0);
        std::exit(modeZero && adhoc && !LayerActive() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketFrontFreshTest, SelectionAnswersWhetherTheTableChanged) {
  EXPECT_EXIT(
      {
        int ok = SocketControl(nullptr, NetCode("ahoc"), 0, nullptr, nullptr) == 0;
        ok &= SocketInfo(nullptr, NetCode("mode"), 0, nullptr, 0) == int32_t(NetCode("ahoc"));
        ok &= SocketControl(nullptr, NetCode("inet"), 0, nullptr, nullptr) == 1;
        ok &= SocketControl(nullptr, NetCode("inet"), 0, nullptr, nullptr) == 0;
        ok &= SocketInfo(nullptr, NetCode("mode"), 0, nullptr, 0) == int32_t(NetCode("inet"));
        ok &= SocketControl(nullptr, NetCode("ahoc"), 0, nullptr, nullptr) == 1;
        ok &= SocketControl(nullptr, NetCode("pool"), 0x40000, nullptr, nullptr) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class SocketFrontTest : public sockettest::InetLayerTest {};

TEST_F(SocketFrontTest, CreateWhileStartedKeepsTheRunningBackend) {
  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(SocketCreate(16), 0);
  EXPECT_TRUE(LayerActive());
  EXPECT_EQ(SocketClose(socket), 0) << "the socket list survived";
}

TEST_F(SocketFrontTest, DestroyWithTheLinkUpFinishesOnItsOwnThread) {
  ASSERT_TRUE(BringLinkUp());
  PlatformSetSetting("net.apctl.delay_ms", "100");
  EXPECT_EQ(SocketDestroy(0), 0);
  EXPECT_TRUE(LayerActive()) << "still stopping while the link goes down";
  EXPECT_EQ(LinkState(), NET_LINK_DISCONNECTING);
  EXPECT_TRUE(WaitFor([] { return !LayerActive(); }));
  EXPECT_EQ(LinkState(), 0u) << "no back-end state any more";
}

TEST_F(SocketFrontTest, DestroyGivesUpWaitingForALinkThatNeverGoesDown) {
  ASSERT_TRUE(BringLinkUp());
  PlatformSetSetting("net.apctl.delay_ms", "60000");  // the disconnect event would come much later
  {
    PlatformManualClock clock;
    EXPECT_EQ(SocketDestroy(0), 0);
    EXPECT_TRUE(LayerActive());
    ASSERT_TRUE(PlatformClockAwaitSleepers(2, 5000));  // "SocketDestroy" and "NetLibIdle"
    clock.advance(2900000);
    ASSERT_TRUE(PlatformClockAwaitSleepers(2, 5000));
    EXPECT_TRUE(LayerActive()) << "still within the bound";
    EXPECT_EQ(LinkState(), NET_LINK_DISCONNECTING);
    // Past the bound it stops; keep the clock moving for the back-end's own short waits.
    EXPECT_TRUE(WaitFor([&] {
      clock.advance(200000);
      return !LayerActive();
    }));
  }
}

}  // namespace
