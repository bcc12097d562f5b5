// The network base: memory groups, the recursive lock, the millisecond clock and the socket
// idle list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "thrumnet/base/netlib.h"

namespace {

// Pushes 100 to 1700 onto a stack with room for sixteen. The sixteenth entry, 1600, stays on top,
// and one pop then shows 1500, so the ignored push leaves nothing behind that would need a pop of
// its own.
TEST(NetMemGroup, StackOfSixteenOverTheDefault) {
  EXPECT_EQ(NetMemGroupCurrent(), NetCode("dflt"));
  NetMemGroupPop();  // the default stays
  EXPECT_EQ(NetMemGroupCurrent(), NetCode("dflt"));
  for (int32_t group = 1; group <= 17; ++group) NetMemGroupPush(group * 100);
  EXPECT_EQ(NetMemGroupCurrent(), 1600) << "the seventeenth push is ignored";
  NetMemGroupPop();
  EXPECT_EQ(NetMemGroupCurrent(), 1500);
  // Fifteen groups are left, so the last five of these pops find only the default and must leave
  // it there.
  for (int pop = 0; pop < 20; ++pop) NetMemGroupPop();
  EXPECT_EQ(NetMemGroupCurrent(), NetCode("dflt"));
}

class NetLockTest : public ::testing::Test {
 protected:
  void SetUp() override { NetLockInit(&lock_, "test"); }
  void TearDown() override { NetLockDestroy(&lock_); }
  NetLock lock_;
};

TEST_F(NetLockTest, InitNamesTheSemaphore) {
  ASSERT_GE(lock_.semaphore, 0);
  KernelSemaInfo info{};
  info.size = sizeof(info);
  ASSERT_EQ(sceKernelReferSemaStatus(lock_.semaphore, &info), 0);
  EXPECT_STREQ(info.name, "nl-test");
  EXPECT_EQ(info.maxCount, 1);
  EXPECT_EQ(lock_.owner, 0);
  EXPECT_EQ(lock_.depth, 0);
}

TEST_F(NetLockTest, OwnerNestsAndOthersAreRefusedAtOnce) {
  EXPECT_EQ(NetLockTry(&lock_), 1);
  // The owner's second entry must return at once; a lock that did not nest would wait here for
  // itself.
  NetLockEnter(&lock_);
  EXPECT_EQ(NetLockTry(&lock_), 1);
  EXPECT_EQ(lock_.depth, 3);
  int32_t otherResult = -1;
  std::thread([&] { otherResult = NetLockTry(&lock_); }).join();
  EXPECT_EQ(otherResult, 0);
  // Two leaves take the depth from 3 to 1 and the lock still belongs to this thread; the owner is
  // cleared only by the leave that matches the first entry.
  NetLockLeave(&lock_);
  NetLockLeave(&lock_);
  EXPECT_EQ(lock_.owner, sceKernelGetThreadId());
  NetLockLeave(&lock_);
  EXPECT_EQ(lock_.owner, 0);
  std::thread([&] {
    otherResult = NetLockTry(&lock_);
    NetLockLeave(&lock_);
  }).join();
  EXPECT_EQ(otherResult, 1);
}

TEST_F(NetLockTest, WaiterKeepsWaitingPastTheFiveSecondSlice) {
  PlatformManualClock clock;
  NetLockEnter(&lock_);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    NetLockEnter(&lock_);
    entered = true;
    NetLockLeave(&lock_);
  });
  // The waiter has to be asleep on the manual clock before the time moves; an advance made earlier
  // would not count towards its slice.
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  clock.advance(6000000);
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000)) << "the waiter waits again after its slice";
  EXPECT_FALSE(entered.load());
  NetLockLeave(&lock_);
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(lock_.owner, 0);
}

TEST_F(NetLockTest, NullMeansTheLibraryLock) {
  NetLockInit(nullptr, nullptr);
  EXPECT_EQ(NetLockTry(nullptr), 1);
  int32_t otherResult = -1;
  std::thread([&] { otherResult = NetLockTry(nullptr); }).join();
  EXPECT_EQ(otherResult, 0);
  EXPECT_EQ(NetLockTry(&lock_), 1) << "a separate lock";
  NetLockLeave(&lock_);
  NetLockLeave(nullptr);
  NetLockDestroy(nullptr);
  EXPECT_EQ(NetLockTry(nullptr), 0) << "no semaphore: never taken";
}

TEST(NetClock, IntervalsStayCorrectAcrossTheWrap) {
  PlatformManualClock clock;
  uint32_t now = NetClockMs();
  // The clock advances in microseconds, hence the factor 1000 below. Stopping 10 ms short of 2^32
  // gives 0xFFFFFFF6 whatever the starting time was.
  uint64_t toWrap = (uint64_t(1) << 32) - now;  // milliseconds until the low 32 bits wrap
  clock.advance((toWrap - 10) * 1000);
  uint32_t before = NetClockMs();
  EXPECT_EQ(before, 0xFFFFFFF6u);
  // Ten of the 25 ms lead up to the wrap, so the new reading is 15; the unsigned difference 15 -
  // 0xFFFFFFF6 is still 25.
  clock.advance(25000);
  uint32_t after = NetClockMs();
  EXPECT_LT(after, before);
  EXPECT_EQ(after - before, 25u);
  EXPECT_EQ(uint32_t(sceKernelGetSystemTimeWide() / 1000), after);
}

struct IdleProbe {
  int calls = 0;
  std::vector<std::pair<SocketIdleFunc, void*>> removeOnCall;
};

void CountAndRemove(void* reference) {
  auto* probe = static_cast<IdleProbe*>(reference);
  ++probe->calls;
  for (auto& [function, target] : probe->removeOnCall) SocketIdleRemove(function, target);
  // Cleared so that the removals are made on one call and not again on later ones.
  probe->removeOnCall.clear();
}

TEST(SocketIdle, RemovalDuringAPassLeavesAHoleThatIsClosed) {
  IdleProbe first, second, third;
  {
    // The idle thread sleeps on the manual clock after its first pass: the passes are ours.
    PlatformManualClock clock;
    NetLibCreate(16);
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
    SocketIdleAdd(CountAndRemove, &first);
    SocketIdleAdd(CountAndRemove, &second);
    SocketIdleAdd(CountAndRemove, &third);
    SocketIdleAdd(nullptr, &third);  // ignored
    // The first entry removes the second while the list is being walked. The third must still get
    // its turn in that pass, which it could lose if the entries moved down at once.
    first.removeOnCall.push_back({CountAndRemove, &second});
    SocketIdleCallAll();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0) << "removed before its turn";
    EXPECT_EQ(third.calls, 1);
    SocketIdleCallAll();
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(third.calls, 2);
    SocketIdleRemove(CountAndRemove, &first);
    SocketIdleCallAll();
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(third.calls, 3);
    SocketIdleReset();
  }
  NetLibDestroy();
}

struct FullProbe {
  std::atomic<int> calls{0};
};

void CountOnly(void* reference) { ++static_cast<FullProbe*>(reference)->calls; }

// The probe at index 32 is the thirty-third entry and finds no room, so its count must stay zero
// while the idle thread runs the others.
TEST(SocketIdle, ThirtyThreeEntriesKeepThirtyTwoAndTheThreadRunsThem) {
  NetLibCreate(16);
  FullProbe probes[33];
  for (FullProbe& probe : probes) SocketIdleAdd(CountOnly, &probe);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (probes[31].calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(probes[0].calls.load(), 2);
  EXPECT_GE(probes[31].calls.load(), 2);
  // The callbacks hold pointers into probes, which lives on this stack, so the list is emptied and
  // the idle thread waited for before the array goes away.
  SocketIdleReset();
  SocketIdleWait();
  int lastCalls = probes[32].calls.load();
  NetLibDestroy();
  EXPECT_EQ(lastCalls, 0);
}

}  // namespace
