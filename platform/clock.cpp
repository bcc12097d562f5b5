/*
 * Keeps one microsecond time that is either steady time since start plus an offset, or a stored
 * manual value. now() reads it from atomics without a lock, while mode switches and advances take
 * advanceMutex first and the kernel mutex second. A switch carries the current time across, and an
 * advance fires due interrupts one by one before it announces the new time.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <iterator>
#include <thread>

#include "platform/kernel_core.h"

namespace {

using Steady = std::chrono::steady_clock;

// The first call fixes the zero point of the clock; a local static is initialised once even when
// threads race for it.
const Steady::time_point& steadyStart() {
  static const Steady::time_point start = Steady::now();
  return start;
}

int64_t steadyMicros(Steady::time_point when) {
  return std::chrono::duration_cast<std::chrono::microseconds>(when - steadyStart()).count();
}

const uint64_t& rtcTickAtStart() {
  static const uint64_t tick = [] {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    return RTC_TICKS_AT_UNIX_EPOCH + uint64_t(wall.tv_sec) * 1000000u + uint64_t(wall.tv_nsec) / 1000u;
  }();
  return tick;
}

std::atomic<bool> gManual{false};
std::atomic<int64_t> gManualNow{0};
// Real time = steady time since start + offset; the offset keeps time running on after manual spells.
std::atomic<int64_t> gRealOffset{0};
// Goes up on mode switches as well as advances; an advance to a time already reached leaves it
// alone.
std::atomic<uint64_t> gAdvances{0};

std::mutex& advanceMutex() {
  static auto* serial = new std::mutex;  // never destroyed
  return *serial;
}

}  // namespace

namespace kernel {

int64_t now() {
  if (gManual.load()) return gManualNow.load();
  return steadyMicros(Steady::now()) + gRealOffset.load();
}

bool clockIsManual() { return gManual.load(); }

uint64_t clockAdvanceCount() { return gAdvances.load(); }

// The inverse of now() under the real clock: taking the offset off again gives the steady time
// point at which now() reads systemTime.
std::chrono::steady_clock::time_point realTimeOf(int64_t systemTime) {
  return steadyStart() + std::chrono::microseconds(systemTime - gRealOffset.load());
}

void advanceManualClockTo(int64_t target) {
  // Held to the end, so no other advance or mode switch can slip in between two interrupts.
  std::lock_guard serial(advanceMutex());
  Lock lock(mutex());
  if (!gManual.load() || target <= gManualNow.load()) return;
  // Each interrupt sees the clock at its own time.
  for (;;) {
    std::optional<int64_t> next = nextInterruptDue();
    if (!next || *next > target) break;
    // With the clock at 100 and a target of 500, interrupts due at 200 and 350 see 200 and 350,
    // and the clock then lands on 500. An interrupt already overdue fires without turning the
    // clock back.
    if (*next > gManualNow.load()) gManualNow = *next;
    fireInterruptsUpTo(lock, *next);
  }
  gManualNow = target;
  ++gAdvances;
  announce();
}

}  // namespace kernel

int64_t sceKernelGetSystemTimeWide() { return kernel::now(); }

// Wraps to 0 every 2^32 microseconds, about 71.6 minutes.
uint32_t sceKernelGetSystemTimeLow() { return static_cast<uint32_t>(kernel::now()); }

int sceRtcGetCurrentTick(uint64_t* tick) {
  *tick = rtcTickAtStart() + uint64_t(kernel::now());
  return 0;
}

void PlatformClockSetManual(bool manual) {
  std::lock_guard serial(advanceMutex());
  kernel::Lock lock(kernel::mutex());
  if (manual == gManual.load()) return;
  int64_t current = kernel::now();
  if (manual) {
    // Stored before gManual is set: now() takes no lock and could otherwise return the time of an
    // earlier manual spell.
    gManualNow = current;
  } else {
    // If the manual clock stands at 9000 when steady time is 6000, the offset becomes 3000 and
    // now() runs on from 9000.
    gRealOffset = current - steadyMicros(Steady::now());
  }
  gManual = manual;
  ++gAdvances;
  kernel::announce();
  if (manual) {
    // The manual clock starts with no interrupt overdue or half-run.
    kernel::fireInterruptsUpTo(lock, current);
    kernel::awaitInterruptsIdle(lock);
  }
}

bool PlatformClockIsManual() { return gManual.load(); }

void PlatformClockAdvance(uint64_t microseconds) {
  // Does nothing under the real clock, where advanceManualClockTo returns at once.
  kernel::advanceManualClockTo(kernel::now() + static_cast<int64_t>(microseconds));
}

bool PlatformClockAwaitSleepers(int count, int realTimeoutMs) {
  auto end = Steady::now() + std::chrono::milliseconds(realTimeoutMs);
  for (;;) {
    {
      kernel::Lock lock(kernel::mutex());
      auto& deadlines = kernel::sleeperDeadlines();
      // Counts deadlines strictly later than now: at time 1000, deadlines of 900, 1000 and 1500
      // give 1.
      int asleep = int(std::distance(deadlines.upper_bound(kernel::now()), deadlines.end()));
      if (asleep >= count) return true;
    }
    // Tested after the count, so even a timeout of 0 checks once. The kernel mutex is free during
    // the pause, which lets threads register their deadlines.
    if (Steady::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
