/*
 * Drives the tick timer, the update table and the vertical blank handler from a clock that moves
 * only when a test advances it, so that tick counts and call order can be checked exactly. The
 * update functions append their id to gRuns, and a test compares that log after calling
 * SYS_runUpdates. Most functions go in through add, which also notes them in registered_, so that
 * TearDown can take them out of a table that outlives the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel_intr.h"
#include "tusk/timer.h"

namespace {

// One tick at 100 Hz is 1000000 / 100 microseconds.
constexpr uint64_t kTickMicros = 10000;

std::vector<std::pair<int, int>> gRuns;  // (function id, lateness)

// Each N gives a function with its own address, and so its own entry in the table. Shifting the
// argument by N puts each result in a different bit, which shows who contributed to an ORed
// result.
template <int N>
int update(int argument, int lateness) {
  gRuns.emplace_back(N, lateness);
  return argument << N;
}

// The tick timer at 100 Hz on the manual clock; every test leaves the update table as it found it.
class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(TIMER_start(0), 100);
    gRuns.clear();
  }
  void TearDown() override {
    // A function may be listed twice here, or be out of the table already, so removal has to
    // accept one that is not registered.
    for (SysUpdateFunction function : registered_) SYS_removeUpdate(function);
  }
  void add(SysUpdateFunction function, int period, int firstDelay) {
    SYS_addUpdate(function, period, firstDelay);
    registered_.push_back(function);
  }
  void ticks(int count) { clock_.advance(kTickMicros * uint64_t(count)); }
  std::vector<int> ranIds() const {
    std::vector<int> ids;
    for (auto [id, lateness] : gRuns) ids.push_back(id);
    return ids;
  }
  PlatformManualClock clock_;
  std::vector<SysUpdateFunction> registered_;
};

TEST_F(Timer, StartsOnceAtOneHundredHertz) {
  EXPECT_EQ(TIMER_getRate(), 100);
  EXPECT_EQ(TIMER_start(50), 100);  // a second start is not made
  uint32_t before = TIMER_getTicks();
  ticks(1);
  EXPECT_EQ(TIMER_getTicks() - before, 1u);
  // One second is 100 ticks, which with the single tick above makes 101.
  clock_.advance(1000000);
  EXPECT_EQ(TIMER_getTicks() - before, 101u);
}

TEST_F(Timer, ElapsedTicksCountFromTheLastCall) {
  // Drops the ticks counted so far, whatever earlier tests left behind.
  TIMER_getElapsedTicks();
  ticks(7);
  EXPECT_EQ(TIMER_getElapsedTicks(), 7u);
  EXPECT_EQ(TIMER_getElapsedTicks(), 0u);  // twice within one tick
}

TEST_F(Timer, HighResolutionTimeCounts222MillionPerSecond) {
  EXPECT_EQ(TIMER_timeFrequency, 222000000u);
  uint64_t before = TIMER_getTime();
  clock_.advance(1500000);
  EXPECT_EQ(TIMER_getTime() - before, 333000000u);
}

TEST_F(Timer, PeriodMinusOneRunsOnEveryCallAndZeroOncePerTick) {
  add(update<1>, -1, 0);
  add(update<2>, 0, 0);
  SYS_runUpdates(0);
  SYS_runUpdates(0);
  // The second run falls in the same tick, so only the function with period -1 is called again.
  EXPECT_EQ(ranIds(), (std::vector<int>{1, 2, 1}));
  gRuns.clear();
  ticks(1);
  SYS_runUpdates(0);
  SYS_runUpdates(0);
  EXPECT_EQ(ranIds(), (std::vector<int>{1, 2, 1}));
}

TEST_F(Timer, PeriodAndFirstDelayAreInTicks) {
  add(update<1>, 5, 20);
  std::vector<int> ranAt;
  for (int tick = 0; tick <= 40; ++tick) {
    gRuns.clear();
    SYS_runUpdates(0);
    if (!gRuns.empty()) {
      ranAt.push_back(tick);
      EXPECT_EQ(gRuns[0].second, 0) << "called on its due tick exactly";
    }
    ticks(1);
  }
  EXPECT_EQ(ranAt, (std::vector<int>{20, 25, 30, 35, 40}));
}

TEST_F(Timer, LatenessIsTicksPastTheDueTick) {
  // Due at tick 2 but first run at tick 5, so it is told 3.
  add(update<1>, 10, 2);
  ticks(5);
  SYS_runUpdates(0);
  ASSERT_EQ(gRuns.size(), 1u);
  EXPECT_EQ(gRuns[0].second, 3);
}

TEST_F(Timer, ResultsAreOredAndTheArgumentPassedOn) {
  add(update<1>, -1, 0);
  add(update<3>, -1, 0);
  EXPECT_EQ(SYS_runUpdates(1), (1 << 1) | (1 << 3));
  SYS_removeUpdate(update<1>);
  SYS_removeUpdate(update<3>);
  EXPECT_EQ(SYS_runUpdates(1), 0);
}

TEST_F(Timer, ReRegisteringRenewsTheSameSlot) {
  add(update<1>, -1, 0);
  add(update<2>, -1, 0);
  add(update<1>, 3, 4);  // its own slot, new period and due tick
  SYS_runUpdates(0);
  EXPECT_EQ(ranIds(), (std::vector<int>{2}));
  ticks(4);
  gRuns.clear();
  SYS_runUpdates(0);
  EXPECT_EQ(ranIds(), (std::vector<int>{1, 2}));  // still ahead of 2: slot order
}

template <int... N>
void addAll(std::vector<SysUpdateFunction>& registered, std::integer_sequence<int, N...>) {
  ((SYS_addUpdate(update<N>, -1, 0), registered.push_back(update<N>)), ...);
}

TEST_F(Timer, SixteenSlotsAtMostAndAFreedSlotIsTakenFirst) {
  // Registers ids 0 to SYS_UPDATE_SLOTS in order, one more than the table can hold. registered_
  // was empty, so an id is also its index there, which all[freed] below relies on.
  addAll(registered_, std::make_integer_sequence<int, SYS_UPDATE_SLOTS + 1>{});
  SYS_runUpdates(0);
  std::vector<int> first = ranIds();
  // However many slots others hold, the table is full: the last function has none.
  ASSERT_LE(first.size(), size_t(SYS_UPDATE_SLOTS));
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(std::count(first.begin(), first.end(), SYS_UPDATE_SLOTS), 0);
  // Freeing one slot lets the last one in, in that slot's place.
  int freed = first[0];
  std::vector<SysUpdateFunction> all = registered_;
  SYS_removeUpdate(all[freed]);
  // Added directly, since addAll has already listed this function for TearDown.
  SYS_addUpdate(update<SYS_UPDATE_SLOTS>, -1, 0);
  gRuns.clear();
  SYS_runUpdates(0);
  std::vector<int> second = ranIds();
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(second[0], SYS_UPDATE_SLOTS);
  EXPECT_TRUE(std::equal(first.begin() + 1, first.end(), second.begin() + 1));
}

int gNestedRuns = 0;

// Only the first call runs the updates again. If its busy slot were entered once more, gNestedRuns
// would reach 2 and the test would fail without endless recursion.
int nesting(int argument, int) {
  ++gNestedRuns;
  gRuns.emplace_back(100, 0);
  // The file system waits inside an update and runs the updates meanwhile.
  if (gNestedRuns == 1) SYS_runUpdates(argument);
  return 0;
}

TEST_F(Timer, ABusySlotIsNotEnteredAgainByANestedRun) {
  gNestedRuns = 0;
  add(nesting, -1, 0);
  add(update<1>, -1, 0);
  add(update<2>, 0, 0);
  SYS_runUpdates(0);
  EXPECT_EQ(gNestedRuns, 1);
  // Nested: 1 and 2 run inside; back outside, 1 (every call) runs again, 2 (once a tick) not.
  EXPECT_EQ(ranIds(), (std::vector<int>{100, 1, 2, 1}));
  // gNestedRuns is already 1, so this run does not nest, and 2 has had its call for this tick.
  gRuns.clear();
  SYS_runUpdates(0);
  EXPECT_EQ(ranIds(), (std::vector<int>{100, 1}));
}

int gSelfRemovals = 0;
// Gives up its slot while SYS_runUpdates is still inside the call, so the second run must not
// reach it.
int removesItself(int, int) {
  ++gSelfRemovals;
  SYS_removeUpdate(removesItself);
  return 0;
}

TEST_F(Timer, AnUpdateMayRemoveItself) {
  gSelfRemovals = 0;
  add(removesItself, -1, 0);
  SYS_runUpdates(0);
  SYS_runUpdates(0);
  EXPECT_EQ(gSelfRemovals, 1);
}

int gVblanks = 0;
int countVblank(int, void* argument) {
  ++*static_cast<int*>(argument);
  return 0;
}

TEST_F(Timer, VerticalBlankHandlerRunsOncePerFrameUntilReleased) {
  gVblanks = 0;
  VBLANK_setHandler(5, countVblank, &gVblanks);
  clock_.advance(1000000);
  EXPECT_GE(gVblanks, 59);
  EXPECT_LE(gVblanks, 60);
  VBLANK_setHandler(5, nullptr, nullptr);
  int seen = gVblanks;
  clock_.advance(1000000);
  EXPECT_EQ(gVblanks, seen);
}

}  // namespace
