// The system clock in microseconds: real by default; tests switch it to a manual clock that
// only moves when advanced. Alarms, delays, timed waits and the vertical blank follow it.
#pragma once

#include <cstdint>

// Microseconds since the clock started.
int64_t sceKernelGetSystemTimeWide();
uint32_t sceKernelGetSystemTimeLow();
// The calendar tick: microseconds since 0001-01-01 00:00 UTC.
int sceRtcGetCurrentTick(uint64_t* tick);
inline constexpr uint64_t RTC_TICKS_AT_UNIX_EPOCH = 62135596800ull * 1000000ull;

// Test control. Switching modes keeps the time running on from where it is.
void PlatformClockSetManual(bool manual);
bool PlatformClockIsManual();
// Manual clock only: moves time forward, running due alarms and vertical-blank handlers on the
// calling thread at their own times, then wakes the waiters whose time has come.
void PlatformClockAdvance(uint64_t microseconds);
// Waits (in real time, at most realTimeoutMs) until at least count threads are blocked in timed
// waits or delays that have not yet come due; true when they are. Lets a test advance only
// once a thread is asleep.
bool PlatformClockAwaitSleepers(int count, int realTimeoutMs);

// A waiter under the manual clock that sees no advance for this long (real time) moves the
// clock to its own deadline itself, so that a forgotten clock never blocks anyone for good.
// The host setting "clock.stall_guard_ms" changes the time.
inline constexpr int PLATFORM_CLOCK_STALL_GUARD_MS = 5000;
inline constexpr const char* PLATFORM_CLOCK_STALL_GUARD_SETTING = "clock.stall_guard_ms";

// Switches to the manual clock for a scope.
class PlatformManualClock {
 public:
  PlatformManualClock() { PlatformClockSetManual(true); }
  ~PlatformManualClock() { PlatformClockSetManual(false); }
  PlatformManualClock(const PlatformManualClock&) = delete;
  PlatformManualClock& operator=(const PlatformManualClock&) = delete;
  void advance(uint64_t microseconds) { PlatformClockAdvance(microseconds); }
};
