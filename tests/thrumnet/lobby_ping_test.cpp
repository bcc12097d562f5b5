// The lobby's ping manager over ProtoPing: cached round trips per address text, the
// least recently asked entry recycled, one ping per 100 ms, results handed out once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "ssl_test_peer.h"
#include "thrumnet/lobby/lobbyping.h"
#include "thrumnet/proto/protoping.h"

namespace {

// Runs a lobby ping manager of three entries against loopback addresses. A test asks for an
// address with LobbyPingQuery, moves the fixture's manual clock and calls LobbyPingUpdate, which
// sends what is due and delivers finished round trips to the callback given with the query. Tests
// also read the manager's entries and status bits, and one writes ping requests by hand. SetUp
// must get a raw ICMP socket, or the test is skipped.
class LobbyPing : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();
    manager_ = LobbyPingCreate(3);
    if (manager_ == nullptr) GTEST_SKIP() << "no raw ICMP socket on this host";
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, and manager_ is then null.
    if (manager_ != nullptr) LobbyPingDestroy(manager_);
  }

  LobbyPingEntry* Entry(const char* text) {
    for (int32_t i = 0; i < manager_->count; ++i) {
      if (std::strcmp(manager_->entries[i].addressText, text) == 0) return &manager_->entries[i];
    }
    return nullptr;
  }

  PlatformManualClock clock_;
  LobbyPingManager* manager_ = nullptr;
};

struct Result {
  int32_t calls = 0;
  int32_t roundTrip = 0;
};

void Note(const void*, int32_t roundTrip, void* user) {
  auto* result = static_cast<Result*>(user);
  ++result->calls;
  result->roundTrip = roundTrip;
}

TEST_F(LobbyPing, QueryPingsOnceAndCachesTheRoundTrip) {
  Result result;
  EXPECT_EQ(LobbyPingQuery(manager_, "$7f000001", Note, &result), -1);
  LobbyPingUpdate(manager_);  // no time has passed: nothing may leave yet
  EXPECT_TRUE(Entry("$7f000001")->status & LOBBY_PING_DUE);
  clock_.advance(100'000);
  ASSERT_TRUE(ssltest::PollUntil([&] { LobbyPingUpdate(manager_); }, [&] { return result.calls > 0; }));
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.roundTrip, 1);  // answered within the same millisecond
  // The answer now comes from the cache, so this query's callback is not called: calls stays 1
  // through ten more updates.
  EXPECT_EQ(LobbyPingQuery(manager_, "$7f000001", Note, &result), 1);
  for (int i = 0; i < 10; ++i) LobbyPingUpdate(manager_);
  EXPECT_EQ(result.calls, 1);
}

TEST_F(LobbyPing, OnePingPerHundredMilliseconds) {
  LobbyPingQuery(manager_, "$7f000001", nullptr, nullptr);
  LobbyPingQuery(manager_, "$7f000002", nullptr, nullptr);
  const auto due = [&] {
    int32_t count = 0;
    for (int32_t i = 0; i < manager_->count; ++i) count += (manager_->entries[i].status & LOBBY_PING_DUE) ? 1 : 0;
    return count;
  };
  clock_.advance(150'000);
  LobbyPingUpdate(manager_);
  EXPECT_EQ(due(), 1);
  EXPECT_TRUE(Entry("$7f000002")->status & LOBBY_PING_DUE);
  clock_.advance(100'000);
  LobbyPingUpdate(manager_);
  EXPECT_EQ(due(), 0);
}

TEST_F(LobbyPing, FullManagerRecyclesTheLeastRecentlyAsked) {
  LobbyPingQuery(manager_, "$7f000001", nullptr, nullptr);
  clock_.advance(1'000'000);
  LobbyPingUpdate(manager_);
  LobbyPingQuery(manager_, "$7f000002", nullptr, nullptr);
  clock_.advance(1'000'000);
  LobbyPingUpdate(manager_);
  LobbyPingQuery(manager_, "$7f000003", nullptr, nullptr);
  clock_.advance(1'000'000);
  LobbyPingUpdate(manager_);
  LobbyPingQuery(manager_, "$7f000001", nullptr, nullptr);  // asked again: now the most recent
  // Last asked at 0 s, 1 s and 2 s, then the first again at 3 s: the entry from 1 s is now the
  // oldest and gives way to the fourth address.
  EXPECT_EQ(LobbyPingQuery(manager_, "$7f000004", nullptr, nullptr), -1);
  EXPECT_EQ(manager_->count, 3);
  EXPECT_NE(Entry("$7f000001"), nullptr);
  EXPECT_EQ(Entry("$7f000002"), nullptr);
  EXPECT_NE(Entry("$7f000004"), nullptr);
}

TEST_F(LobbyPing, LongRoundTripIsStoredAs4095AndSilenceAsFailure) {
  Result slow;
  Result silent;
  LobbyPingQuery(manager_, "$7f000009", Note, &slow);
  LobbyPingQuery(manager_, "$7f00000a", Note, &silent);
  // Finished requests as the host would leave them: one answered after 5 s, one timed out.
  ProtoPingRef* ping = manager_->ping;
  // The clock has not moved since the queries, so no real ping has left and the slots can be
  // filled by hand.
  ping->requests[0] = {0x7F000009, 6000, NetClockMs(), nullptr, 0, 900, 5000, 0, PROTOPING_FLAG_ANSWERED};
  ping->requests[1] = {0x7F00000A, 100, NetClockMs() - 200, nullptr, 0, 901, 0, 0, 0};
  ping->pending = 2;
  LobbyPingUpdate(manager_);
  // The callback gets the full 5000 ms; only the cached value stops at 4095, the largest 12-bit
  // number.
  EXPECT_EQ(slow.roundTrip, 5000);
  EXPECT_EQ(LobbyPingQuery(manager_, "$7f000009", nullptr, nullptr), 4095);
  EXPECT_EQ(silent.calls, 1);
  EXPECT_EQ(silent.roundTrip, 0);
  // A failed ping is cached as -2, apart from -1 for an answer still awaited; the callback reports
  // it as 0.
  EXPECT_EQ(LobbyPingQuery(manager_, "$7f00000a", nullptr, nullptr), -2);
}

TEST_F(LobbyPing, DirectPingsGoToTheDirectCallback) {
  Result direct;
  LobbyPingDirect(manager_, 0x7F000001, Note, &direct);
  // The clock is not advanced here, so a direct ping does not wait for the 100 ms interval.
  ASSERT_TRUE(ssltest::PollUntil([&] { LobbyPingUpdate(manager_); }, [&] { return direct.calls > 0; }));
  EXPECT_EQ(direct.roundTrip, 1);
  EXPECT_EQ(manager_->count, 0);
}

TEST_F(LobbyPing, ManagerIsShared) {
  LobbyPingManager* second = LobbyPingCreate(50);
  EXPECT_EQ(second, manager_);
  LobbyPingDestroy(second);
  // The second create took a reference that this destroy gave back; the one left is TearDown's.
  EXPECT_EQ(manager_->references, 1);
}

}  // namespace
