/*
 * Checks the clock and what runs on it: system time, alarms, vertical blank handlers and waits,
 * and thread delays. With a PlatformManualClock in scope the test moves time itself, so due times
 * can be checked to the microsecond; real time returns when the object is destroyed. Where a
 * second thread is involved, the test waits until that thread sleeps before it advances, since the
 * outcome would otherwise depend on scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel_alarm.h"
#include "platform/kernel_intr.h"
#include "platform/kernel_thread.h"
#include "platform/settings.h"

namespace {

TEST(Clock, ManualTimeMovesOnlyWhenAdvancedAndRunsOnAfterwards) {
  int64_t before;
  {
    PlatformManualClock clock;
    EXPECT_TRUE(PlatformClockIsManual());
    before = sceKernelGetSystemTimeWide();
    EXPECT_EQ(sceKernelGetSystemTimeWide(), before);
    clock.advance(2500);
    EXPECT_EQ(sceKernelGetSystemTimeWide(), before + 2500);
    EXPECT_EQ(sceKernelGetSystemTimeLow(), uint32_t(before + 2500));
    uint64_t tick1 = 0;
    uint64_t tick2 = 0;
    sceRtcGetCurrentTick(&tick1);
    clock.advance(1);
    sceRtcGetCurrentTick(&tick2);
    EXPECT_EQ(tick2 - tick1, 1u);
    EXPECT_GT(tick1, RTC_TICKS_AT_UNIX_EPOCH);
  }
  EXPECT_FALSE(PlatformClockIsManual());
  // The test advanced 2500 + 1 us, and real time must go on from there rather than fall back.
  EXPECT_GE(sceKernelGetSystemTimeWide(), before + 2501);
}

struct AlarmLog {
  std::vector<int64_t> times;
  uint32_t again;
  int stopAfter;
};

// An alarm handler's result is the delay to its next call, and 0 ends the alarm. The log passed to
// sceKernelSetAlarm comes back as common.
uint32_t logAlarm(void* common) {
  AlarmLog* log = static_cast<AlarmLog*>(common);
  log->times.push_back(sceKernelGetSystemTimeWide());
  return int(log->times.size()) >= log->stopAfter ? 0 : log->again;
}

TEST(Clock, AlarmsFireAtTheirTimesAndAreReArmedByTheirResult) {
  PlatformManualClock clock;
  int64_t start = sceKernelGetSystemTimeWide();
  AlarmLog log{{}, 10000, 100};
  KernelUid alarm = sceKernelSetAlarm(10000, logAlarm, &log);
  ASSERT_GT(alarm, 0);
  clock.advance(9999);
  EXPECT_TRUE(log.times.empty());
  clock.advance(1);
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_EQ(log.times[0], start + 10000);
  clock.advance(1000000);  // one second: 100 Hz
  // The clock now stands at start + 1010000. The 100th call was due at 1000000 and returned 0, so
  // no 101st call comes at 1010000.
  ASSERT_EQ(log.times.size(), 100u);
  for (size_t i = 0; i < log.times.size(); ++i) EXPECT_EQ(log.times[i], start + 10000 * int64_t(i + 1));
  // The handler's 0 stopped it.
  EXPECT_EQ(sceKernelCancelAlarm(alarm), KERNEL_ERROR_UNKNOWN_ALMID);
}

TEST(Clock, CancelledAlarmsDoNotFire) {
  PlatformManualClock clock;
  AlarmLog log{{}, 100, 1000};
  KernelUid alarm = sceKernelSetAlarm(100, logAlarm, &log);
  clock.advance(250);
  // Calls were due at 100 and 200; the one at 300 still lies ahead when the alarm is cancelled.
  EXPECT_EQ(log.times.size(), 2u);
  EXPECT_EQ(sceKernelCancelAlarm(alarm), 0);
  clock.advance(1000);
  EXPECT_EQ(log.times.size(), 2u);
}

TEST(Clock, AlarmsTickInRealTimeByDefault) {
  ASSERT_FALSE(PlatformClockIsManual());
  AlarmLog log{{}, 1000, 3};
  sceKernelSetAlarm(1000, logAlarm, &log);
  // A budget in microseconds, lowered by 1000 a round: after 2000 rounds the loop gives up, so a
  // dead alarm fails the test instead of hanging it.
  uint32_t timeout = 2000000;
  // Real time here: the alarm thread must get to its three calls within two seconds.
  while (log.times.size() < 3 && timeout > 0) {
    sceKernelDelayThread(1000);
    timeout -= 1000;
  }
  EXPECT_EQ(log.times.size(), 3u);
}

int gVblankCalls = 0;
int gVblankSub = -1;

int onVblank(int subIntr, void* argument) {
  ++gVblankCalls;
  gVblankSub = subIntr;
  // The test registers the counter's own address as the argument, so this shows that the pointer
  // is passed through.
  EXPECT_EQ(argument, &gVblankCalls);
  return 0;
}

TEST(Clock, VerticalBlankHandlersRunAt5994Per100Seconds) {
  PlatformManualClock clock;
  gVblankCalls = 0;
  EXPECT_EQ(sceKernelRegisterSubIntrHandler(29, 0, onVblank, nullptr), KERNEL_ERROR_ILLEGAL_INTRCODE);
  EXPECT_EQ(sceKernelEnableSubIntr(KERNEL_INTR_VBLANK, 3), KERNEL_ERROR_NOTFOUND_HANDLER);
  ASSERT_EQ(sceKernelRegisterSubIntrHandler(KERNEL_INTR_VBLANK, 3, onVblank, &gVblankCalls), 0);
  // A second handler for the same slot is refused and must not replace the first: its null
  // argument would fail the check in onVblank.
  EXPECT_EQ(sceKernelRegisterSubIntrHandler(KERNEL_INTR_VBLANK, 3, onVblank, nullptr), KERNEL_ERROR_FOUND_HANDLER);
  clock.advance(1000000);
  EXPECT_EQ(gVblankCalls, 0);  // registered, not enabled
  ASSERT_EQ(sceKernelEnableSubIntr(KERNEL_INTR_VBLANK, 3), 0);
  uint32_t first = PlatformVblankCount();
  clock.advance(100000000);
  // 59.94 frames a second over 100 seconds make a whole number, 5994, so the count can be compared
  // exactly.
  EXPECT_EQ(PlatformVblankCount() - first, 5994u);
  EXPECT_EQ(gVblankCalls, 5994);
  EXPECT_EQ(gVblankSub, 3);
  ASSERT_EQ(sceKernelReleaseSubIntrHandler(KERNEL_INTR_VBLANK, 3), 0);
  clock.advance(1000000);
  EXPECT_EQ(gVblankCalls, 5994);
}

int waitTwoVblanks(uint32_t, void*) {
  PlatformWaitVblankStart(false);
  PlatformWaitVblankStart(true);
  return int(PlatformVblankCount());
}

TEST(Clock, VerticalBlankWaitsFollowTheClock) {
  PlatformManualClock clock;
  uint32_t start = PlatformVblankCount();
  KernelUid thread = sceKernelCreateThread("vbl", waitTwoVblanks, 30, 0x4000, 0, nullptr);
  sceKernelStartThread(thread, 0, nullptr);
  // Each wait needs the clock to pass one more frame start.
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000)) << frame;
    // A frame lasts 1000000 / 59.94, about 16683.4 us, so 16684 is enough to cross the next frame
    // start.
    clock.advance(16684);  // a little over one frame
  }
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), int(start + 2));
  sceKernelDeleteThread(thread);
}

int delayTenMs(uint32_t, void*) { return sceKernelDelayThread(10000); }

TEST(Clock, DelaysEndWhenTheManualClockPassesThem) {
  PlatformManualClock clock;
  KernelUid thread = sceKernelCreateThread("delay", delayTenMs, 30, 0x4000, 0, nullptr);
  sceKernelStartThread(thread, 0, nullptr);
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  clock.advance(9999);
  // A zero time-out asks whether the thread has ended without waiting for it. At 9999 of its 10000
  // us it must still be asleep.
  uint32_t ask = 0;
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, &ask), KERNEL_ERROR_WAIT_TIMEOUT);
  clock.advance(1);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 0);
  sceKernelDeleteThread(thread);
}

TEST(Clock, LeavingTheManualClockReleasesWaiters) {
  KernelUid thread;
  {
    PlatformManualClock clock;
    thread = sceKernelCreateThread("delay", delayTenMs, 30, 0x4000, 0, nullptr);
    sceKernelStartThread(thread, 0, nullptr);
    // The delay must be under way before the manual clock goes, or the test would cover a delay
    // begun in real time.
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  }
  // Nobody advanced the 10000 us, so the thread can end here because leaving the scope released
  // it.
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 0);
  sceKernelDeleteThread(thread);
}

}  // namespace

namespace {

int delayOneSecond(uint32_t, void*) { return sceKernelDelayThread(1000000); }

TEST(Clock, AForgottenManualClockMovesItselfToAStalledWaitersDeadline) {
  PlatformSetSetting(PLATFORM_CLOCK_STALL_GUARD_SETTING, "50");
  {
    PlatformManualClock clock;
    int64_t start = sceKernelGetSystemTimeWide();
    KernelUid thread = sceKernelCreateThread("stalled", delayOneSecond, 30, 0x4000, 0, nullptr);
    sceKernelStartThread(thread, 0, nullptr);
    // Nobody advances: after the guard's real 50 ms the waiter moves the clock itself.
    EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 0);
    // The delay's full second has passed on the manual clock, although the guard waits far less in
    // real time.
    EXPECT_GE(sceKernelGetSystemTimeWide(), start + 1000000);
    // The guard moves the clock but does not end manual mode.
    EXPECT_TRUE(PlatformClockIsManual());
    sceKernelDeleteThread(thread);
  }
  // Null removes the setting, so later tests do not inherit the short guard.
  PlatformSetSetting(PLATFORM_CLOCK_STALL_GUARD_SETTING, nullptr);
}

}  // namespace
