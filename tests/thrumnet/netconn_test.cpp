// NetConn: start-up through the emulated access point, status selectors, shut-down and a new
// start, and the frame-loop idle list with its 5 ms gate across the clock's wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/settings.h"
#include "socket_support.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/netconn/netconn.h"

namespace {

using sockettest::LayerActive;
using sockettest::WaitFor;

// Takes NetConn through start-up, status queries, shut-down and restart on the socket layer with
// an emulated access point. A test starts NetConn, asks the layer to connect and repeats
// NetConnIdle until a status selector shows the awaited value, since the link status is refreshed
// by the idle call. The socket layer, the settings and the idle list outlive a single test, so
// SetUp requires a stopped layer and clears the list, and TearDown shuts down and withdraws the
// settings.
class NetConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockettest::HeapUp();
    PlatformSetSetting("net.apctl.delay_ms", "1");
    ASSERT_TRUE(sockettest::LayerStopped()) << "another user keeps the socket layer running";
    NetConnIdleClear();
  }
  void TearDown() override {
    NetConnShutdown(0);
    PlatformSetSetting("net.apctl.delay_ms", nullptr);
    PlatformSetSetting("net.mac", nullptr);
  }
  static bool IdleUntil(NetFourCC selector, int32_t value) {
    return WaitFor([&] {
      // The idle call comes first because the connection status is cached between idle calls.
      NetConnIdle();
      return NetConnStatus(selector, nullptr, 0) == value;
    });
  }
};

TEST_F(NetConnTest, StatusBeforeStartup) {
  EXPECT_EQ(NetConnStatus(NetCode("conn"), nullptr, 0), -1);
  EXPECT_EQ(NetConnStatus(NetCode("open"), nullptr, 0), 0);
  EXPECT_EQ(NetConnStatus(NetCode("actv"), nullptr, 0), 0);
  EXPECT_EQ(NetConnStatus(NetCode("type"), nullptr, 0), -1);
}

TEST_F(NetConnTest, InetStartupReachesOnlineAndAnswersItsSelectors) {
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  EXPECT_EQ(NetConnStartup("-inet"), -1);
  EXPECT_EQ(NetConnStatus(NetCode("open"), nullptr, 0), 1);
  EXPECT_EQ(NetConnStatus(NetCode("actv"), nullptr, 0), 1);
  EXPECT_EQ(NetConnStatus(NetCode("mode"), nullptr, 0), int32_t(NetCode("inet")));
  EXPECT_EQ(NetConnStatus(NetCode("conn"), nullptr, 0), 0) << "cached until the first idle call";
  EXPECT_EQ(NetConnStatus(NetCode("onln"), nullptr, 0), 0);
  ASSERT_EQ(SocketControl(nullptr, NetCode("conn"), 0, nullptr, const_cast<char*>("-cfg=1")), 0);
  ASSERT_TRUE(IdleUntil(NetCode("onln"), 1));
  EXPECT_EQ(NetConnStatus(NetCode("conn"), nullptr, 0), int32_t(NET_LINK_ONLINE));
  EXPECT_EQ(NetConnStatus(NetCode("addr"), nullptr, 0), 0x7F000001);
  EXPECT_EQ(NetConnStatus(NetCode("bbnd"), nullptr, 0), 1);
  EXPECT_EQ(NetConnStatus(NetCode("type"), nullptr, 0), 4);
  EXPECT_EQ(NetConnStatus(NetCode("wpwr"), nullptr, 0), 1);
  EXPECT_EQ(NetConnStatus(NetCode("what"), nullptr, 0), -1);
  uint8_t mac[6];
  EXPECT_EQ(NetConnStatus(NetCode("ethr"), mac, sizeof(mac)), 1);

  EXPECT_EQ(NetConnShutdown(0), 0);
  EXPECT_EQ(NetConnStatus(NetCode("actv"), nullptr, 0), 0) << "the shut-down waited for the layer";
  EXPECT_EQ(NetConnStatus(NetCode("open"), nullptr, 0), 0);

  ASSERT_EQ(NetConnStartup("-inet"), 0);
  ASSERT_EQ(SocketControl(nullptr, NetCode("conn"), 0, nullptr, const_cast<char*>("-cfg=0")), 0);
  EXPECT_TRUE(IdleUntil(NetCode("onln"), 1)) << "a new start-up works";
}

TEST_F(NetConnTest, StartupAfterANoWaitShutdownWaitsForTheLayerToStop) {
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  ASSERT_EQ(SocketControl(nullptr, NetCode("conn"), 0, nullptr, nullptr), 0);
  ASSERT_TRUE(IdleUntil(NetCode("onln"), 1));
  // The longer delay keeps the layer stopping long enough for the actv check below to see it.
  PlatformSetSetting("net.apctl.delay_ms", "100");
  EXPECT_EQ(NetConnShutdown(NETCONN_SHUTDOWN_NOWAIT), 0);
  EXPECT_EQ(NetConnStatus(NetCode("open"), nullptr, 0), 0);
  EXPECT_EQ(NetConnStatus(NetCode("actv"), nullptr, 0), 1) << "still stopping";
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  EXPECT_EQ(sockettest::LinkState(), 0u) << "a fresh back-end, started after the old one stopped";
  EXPECT_EQ(NetConnStatus(NetCode("actv"), nullptr, 0), 1);
}

struct IdleCounter {
  int calls = 0;
  uint32_t lastNow = 0;
};

void CountIdle(void* userData, uint32_t now) {
  auto* counter = static_cast<IdleCounter*>(userData);
  ++counter->calls;
  counter->lastNow = now;
}

// Serves as a different function for the same data, since an entry is matched by both.
void OtherIdle(void*, uint32_t) {}

TEST_F(NetConnTest, IdleListAddRemoveAndLimits) {
  // One more than the list's 32 places, to meet the full list.
  IdleCounter counters[33];
  EXPECT_EQ(NetConnIdleAdd(CountIdle, &counters[0]), 0);
  // The same function and data are refused as a duplicate with -1; a full list answers -2.
  EXPECT_EQ(NetConnIdleAdd(CountIdle, &counters[0]), -1);
  for (int index = 1; index < 32; ++index) EXPECT_EQ(NetConnIdleAdd(CountIdle, &counters[index]), 0);
  EXPECT_EQ(NetConnIdleAdd(CountIdle, &counters[32]), -2);
  NetConnIdleCall();
  for (int index = 0; index < 32; ++index) EXPECT_EQ(counters[index].calls, 1);
  EXPECT_EQ(counters[32].calls, 0);

  EXPECT_EQ(NetConnIdleRemove(CountIdle, &counters[0]), 0);
  EXPECT_EQ(NetConnIdleRemove(CountIdle, &counters[0]), -1);
  EXPECT_EQ(NetConnIdleRemove(OtherIdle, &counters[1]), -1);
  // A pair stored beyond the first free entry is not found: it goes in again.
  EXPECT_EQ(NetConnIdleAdd(CountIdle, &counters[5]), 0);
  NetConnIdleCall();
  // Once in the first call, then twice in the second, because the pair is now in the list twice.
  EXPECT_EQ(counters[5].calls, 3);
  NetConnIdleClear();
  NetConnIdleCall();
  EXPECT_EQ(counters[1].calls, 2);
}

// Moves the manual clock until NetClockMs reads the target, in steps that the frame loop would
// see (an idle call after each), as time passes for a running program.
void AdvanceClockTo(PlatformManualClock& clock, uint32_t targetMs) {
  // An eighth of the 32-bit range: times less than half the range apart can still be ordered
  // across the wrap.
  constexpr uint32_t STEP_MS = 1u << 29;
  while (NetClockMs() != targetMs) {
    // Unsigned subtraction gives the distance forwards even past the wrap: from 3 to 0xFFFFFFF0 it
    // is 0xFFFFFFED.
    uint32_t left = targetMs - NetClockMs();
    // The clock counts microseconds, and 2^29 * 1000 needs the 64-bit type.
    clock.advance(uint64_t(left < STEP_MS ? left : STEP_MS) * 1000);
    NetConnIdle();
  }
}

TEST_F(NetConnTest, IdleRunsAtMostEveryFiveMillisecondsAcrossTheWrap) {
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  IdleCounter counter;
  ASSERT_EQ(NetConnIdleAdd(CountIdle, &counter), 0);
  {
    // The manual clock lives in this block alone, so start-up and TearDown run outside it.
    PlatformManualClock clock;
    NetConnIdle();
    NetConnIdle();
    EXPECT_EQ(counter.calls, 1);
    clock.advance(5000);
    NetConnIdle();
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(counter.lastNow, NetClockMs());

    // Due just past the wrap: a call 1 ms later still waits.
    AdvanceClockTo(clock, 0xFFFFFFF0u);
    clock.advance(14000);
    ASSERT_EQ(NetClockMs(), 0xFFFFFFFEu);
    int calls = counter.calls;
    NetConnIdle();
    EXPECT_EQ(counter.calls, calls + 1);
    // The last run at 0xFFFFFFFE makes the next one due at 3. After 1 ms the clock reads
    // 0xFFFFFFFF, which is the larger number but the earlier time; 4 ms later it reads 3 and the
    // call runs.
    clock.advance(1000);
    NetConnIdle();
    EXPECT_EQ(counter.calls, calls + 1);
    clock.advance(4000);
    NetConnIdle();
    EXPECT_EQ(counter.calls, calls + 2);

    // Due just before the wrap, called after it: runs.
    AdvanceClockTo(clock, 0xFFFFFFF0u);
    clock.advance(10000);
    calls = counter.calls;
    NetConnIdle();
    EXPECT_EQ(counter.calls, calls + 1);
    // The last run at 0xFFFFFFFA makes the next one due at 0xFFFFFFFF; 20 ms later the clock reads
    // 14, the smaller number but the later time.
    clock.advance(20000);
    ASSERT_LT(NetClockMs(), 20u);
    NetConnIdle();
    EXPECT_EQ(counter.calls, calls + 2);
  }
}

TEST_F(NetConnTest, MacTextIsReadOnceAndKept) {
  PlatformSetSetting("net.mac", "02:00:00:AB:CD:EF");
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  EXPECT_STREQ(NetConnMacText(), "$020000abcdef");
  NetConnShutdown(0);
  PlatformSetSetting("net.mac", "02:00:00:00:00:09");
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  // The text read first stays through the shut-down and the new start-up, whatever the setting
  // says now.
  EXPECT_STREQ(NetConnMacText(), "$020000abcdef");
}

TEST_F(NetConnTest, InfrastructureAddressTextsAreHexadecimal) {
  ASSERT_EQ(NetConnStartup("-inet"), 0);
  // The forced alignment makes address + 1 certainly misaligned; the second four bytes serve as
  // the expected result of the way back.
  alignas(4) uint8_t address[8] = {0xC0, 0xA8, 0x01, 0x14, 0x7F, 0, 0, 1};
  char text[NET_ADDR_TEXT_SIZE];
  EXPECT_EQ(NetAddrToText(text, address), 1);
  EXPECT_STREQ(text, "$c0a80114");
  EXPECT_EQ(NetAddrToText(text, address + 1), 0) << "not 4-byte aligned";
  EXPECT_EQ(NetAddrToText(text, nullptr), 0);
  alignas(4) uint8_t back[4] = {};
  EXPECT_GT(NetAddrFromText(back, sizeof(back), "$7f000001"), 0);
  EXPECT_EQ(std::memcmp(back, address + 4, 4), 0);
  // Three bytes cannot hold an address, and 0 reports it.
  EXPECT_EQ(NetAddrFromText(back, 3, "$7f000001"), 0);
}

}  // namespace
