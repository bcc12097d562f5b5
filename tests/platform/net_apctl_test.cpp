// Emulated access-point control: events come from its own thread after a short delay, the
// information items answer from the host, failures can be injected.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net_apctl.h"
#include "platform/settings.h"

namespace {

struct Event {
  int oldState, newState, event, error;
  std::thread::id thread;
};

class NetApctlTest : public ::testing::Test {
 protected:
  // The delay is set before Init, so it is in place whenever the control reads it; two
  // milliseconds keep each connect short.
  void SetUp() override {
    PlatformSetSetting("net.apctl.delay_ms", "2");
    ASSERT_EQ(sceNetApctlInit(0x3000, 48), 0);
    handler_ = sceNetApctlAddHandler(Record, this);
    ASSERT_GE(handler_, 0);
  }
  // Term has to return 0 even with a connection still up and a handler still registered, because
  // the tests leave both behind.
  void TearDown() override {
    EXPECT_EQ(sceNetApctlTerm(), 0);
    PlatformSetSetting("net.apctl.delay_ms", nullptr);
  }
  // Being static, this fits a plain function pointer, and the argument leads back to the fixture.
  // It runs on the control's own thread, hence the lock, and it stores that thread's id so a test
  // can compare it with its own.
  static void Record(int oldState, int newState, int event, int error, void* argument) {
    auto* self = static_cast<NetApctlTest*>(argument);
    std::lock_guard lock(self->mutex_);
    self->events_.push_back({oldState, newState, event, error, std::this_thread::get_id()});
    self->changed_.notify_all();
  }
  // The first count events, waited for (bounded).
  std::vector<Event> Events(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; });
    // The copy is made under the lock and holds everything heard so far. After a timeout that can
    // be fewer than count, so callers assert the size before they index.
    return events_;
  }
  int handler_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST_F(NetApctlTest, ConnectWalksToGotIpOnAnotherThread) {
  NetApctlInfo info;
  EXPECT_EQ(sceNetApctlGetInfo(NET_APCTL_INFO_IP_ADDRESS, &info), NET_APCTL_ERROR_NOT_CONNECTED);
  ASSERT_EQ(sceNetApctlConnect(1), 0);
  EXPECT_TRUE(events_.empty()) << "nothing is delivered from the caller's thread";
  // The first connect is still waiting out its steps, so a second one is refused instead of
  // queued.
  EXPECT_EQ(sceNetApctlConnect(1), NET_APCTL_ERROR_BUSY);
  std::vector<Event> events = Events(3);
  ASSERT_EQ(events.size(), 3u);
  // Each row is old state, new state and event. The new state of one row is the old state of the
  // next, so a skipped step would show.
  const int expected[3][3] = {{NET_APCTL_STATE_DISCONNECTED, NET_APCTL_STATE_JOINING, NET_APCTL_EVENT_CONNECT_REQUEST},
                              {NET_APCTL_STATE_JOINING, NET_APCTL_STATE_GETTING_IP, NET_APCTL_EVENT_ESTABLISHED},
                              {NET_APCTL_STATE_GETTING_IP, NET_APCTL_STATE_GOT_IP, NET_APCTL_EVENT_GET_IP}};
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(events[index].oldState, expected[index][0]);
    EXPECT_EQ(events[index].newState, expected[index][1]);
    EXPECT_EQ(events[index].event, expected[index][2]);
    EXPECT_NE(events[index].thread, std::this_thread::get_id());
  }
  int state = -1;
  EXPECT_EQ(sceNetApctlGetState(&state), 0);
  EXPECT_EQ(state, NET_APCTL_STATE_GOT_IP);
  ASSERT_EQ(sceNetApctlGetInfo(NET_APCTL_INFO_IP_ADDRESS, &info), 0);
  EXPECT_STREQ(info.text, "127.0.0.1");
  ASSERT_EQ(sceNetApctlGetInfo(NET_APCTL_INFO_STRENGTH, &info), 0);
  EXPECT_EQ(info.bytes[0], 100);
  // An unknown item number is a bad argument even while connected, unlike the not-connected answer
  // at the start.
  EXPECT_EQ(sceNetApctlGetInfo(99, &info), NET_APCTL_ERROR_BAD_ARGUMENT);

  ASSERT_EQ(sceNetApctlDisconnect(), 0);
  // The list is never cleared: three events from the connect plus one from the disconnect make
  // four, the new one at index 3.
  events = Events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].event, NET_APCTL_EVENT_DISCONNECT_REQUEST);
  EXPECT_EQ(events[3].newState, NET_APCTL_STATE_DISCONNECTED);
}

TEST_F(NetApctlTest, InjectedFailureEndsTheConnectWithAnErrorEvent) {
  // The code has its top bit set, so it goes in as a negative int32_t and is compared as unsigned
  // further down.
  PlatformApctlInjectFailure(int32_t(0x80410A0B));
  ASSERT_EQ(sceNetApctlConnect(0), 0);
  std::vector<Event> events = Events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, NET_APCTL_EVENT_ERROR);
  EXPECT_EQ(uint32_t(events[1].error), 0x80410A0Bu);
  EXPECT_EQ(events[1].newState, NET_APCTL_STATE_DISCONNECTED);
  ASSERT_EQ(sceNetApctlConnect(0), 0) << "the failure was for one connect only";
  // Two events from the failed connect and three from the good one make five, so the last must be
  // the address event.
  EXPECT_EQ(Events(5).back().event, NET_APCTL_EVENT_GET_IP);
}

TEST_F(NetApctlTest, ArgumentsAndConfigurationsAreChecked) {
  // Configurations count from 0, so the count itself is the first number out of range.
  EXPECT_EQ(sceNetApctlConnect(NET_APCTL_CONFIG_COUNT), NET_APCTL_ERROR_BAD_CONFIG);
  EXPECT_EQ(sceNetApctlConnect(-1), NET_APCTL_ERROR_BAD_CONFIG);
  EXPECT_EQ(sceNetApctlAddHandler(nullptr, nullptr), NET_APCTL_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(sceNetApctlInit(0x3000, 48), NET_APCTL_ERROR_BUSY);
  EXPECT_EQ(sceNetApctlDelHandler(handler_), 0);
  EXPECT_EQ(sceNetApctlDelHandler(handler_), NET_APCTL_ERROR_BAD_ARGUMENT);
  ASSERT_EQ(sceNetApctlConnect(2), 0);
  int state = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With its handler removed the test has no event to wait for, so it polls the state, for five
  // seconds at most.
  while (sceNetApctlGetState(&state) == 0 && state != NET_APCTL_STATE_GOT_IP && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(state, NET_APCTL_STATE_GOT_IP);
  EXPECT_TRUE(events_.empty()) << "a removed handler hears nothing";
}

}  // namespace
