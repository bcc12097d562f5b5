/*
 * Provides the wait loop, the shared condition and the interrupt firing that the other kernel
 * services build on. Waiters test their own condition after each announcement, so a change made
 * under the lock has to be followed by announce. Under the real clock a detached thread sleeps
 * until the next interrupt is due and fires it; under the manual clock the advancing thread does
 * so. The lock is released while handlers and callbacks run, so kernel state can change across
 * those calls.
 */
#include "platform/kernel_core.h"

#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "platform/settings.h"

namespace kernel {

namespace {

// Kernel state is never destroyed: threads may still wait on it while the process exits.
std::condition_variable& changed() {
  static auto* condition = new std::condition_variable;
  return *condition;
}

// Handlers run with the lock released, so holding the lock does not show that none is active; this
// count does.
int gInterruptsInFlight = 0;

// Under the real clock interrupts fire here; under the manual clock the advancing thread fires them.
void interruptLoop() {
  Lock lock(mutex());
  for (;;) {
    if (clockIsManual()) {
      changed().wait(lock);
      continue;
    }
    std::optional<int64_t> due = nextInterruptDue();
    if (!due) {
      changed().wait(lock);
    } else if (now() >= *due) {
      fireInterruptsUpTo(lock, now());
    } else {
      changed().wait_until(lock, realTimeOf(*due));
    }
  }
}

std::chrono::milliseconds stallGuard() {
  const char* setting = PlatformSetting(PLATFORM_CLOCK_STALL_GUARD_SETTING, nullptr);
  int ms = setting ? std::atoi(setting) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : PLATFORM_CLOCK_STALL_GUARD_MS);
}

// How long a waiter under the manual clock has seen the clock stand still.
struct StallWatch {
  uint64_t advances = clockAdvanceCount();
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

void blockOnce(Lock& lock, std::optional<int64_t> deadline, StallWatch& watch) {
  if (!deadline) {
    changed().wait(lock);
    return;
  }
  // The iterator is kept so that just this entry is erased later; erasing by value would also drop
  // other sleepers with the same deadline.
  auto sleeper = sleeperDeadlines().insert(*deadline);
  if (clockIsManual()) {
    if (watch.advances != clockAdvanceCount()) watch = StallWatch{};
    // A time-out alone is not a stall: the clock may have moved before the lock was regained, so
    // mode, advance count and time are checked again. If the clock really stood still for the
    // guard period, this waiter moves it to its own deadline.
    bool stalled = changed().wait_until(lock, watch.since + stallGuard()) == std::cv_status::timeout &&
                   clockIsManual() && watch.advances == clockAdvanceCount() && now() < *deadline;
    sleeperDeadlines().erase(sleeper);
    if (stalled) {
      lock.unlock();
      advanceManualClockTo(*deadline);
      lock.lock();
    }
    return;
  }
  changed().wait_until(lock, realTimeOf(*deadline));
  sleeperDeadlines().erase(sleeper);
}

}  // namespace

std::multiset<int64_t>& sleeperDeadlines() {
  static auto* deadlines = new std::multiset<int64_t>;
  return *deadlines;
}

std::mutex& mutex() {
  static auto* kernelMutex = new std::mutex;
  return *kernelMutex;
}

void announce() { changed().notify_all(); }

KernelUid newId() {
  static std::atomic<KernelUid> nextId{0x1001};
  return nextId++;
}

void fireInterruptsUpTo(Lock& lock, int64_t until) {
  for (;;) {
    std::optional<int64_t> alarm = alarmNextDue();
    std::optional<int64_t> vblank = vblankNextDue();
    // A tie goes to the alarm: with both due at 500, the alarm fires first. Both times are read
    // anew each round, since a handler may re-arm or cancel.
    bool alarmFirst = alarm && (!vblank || *alarm <= *vblank);
    if (alarmFirst && *alarm <= until) {
      alarmFire(lock, *alarm);
    } else if (vblank && *vblank <= until) {
      vblankFire(lock, *vblank);
    } else {
      return;
    }
  }
}

std::optional<int64_t> nextInterruptDue() {
  std::optional<int64_t> alarm = alarmNextDue();
  std::optional<int64_t> vblank = vblankNextDue();
  if (alarm && vblank) return std::min(*alarm, *vblank);
  return alarm ? alarm : vblank;
}

void interruptEntered() { ++gInterruptsInFlight; }

void interruptLeft() {
  --gInterruptsInFlight;
  announce();
}

void awaitInterruptsIdle(Lock& lock) {
  changed().wait(lock, [] { return gInterruptsInFlight == 0; });
}

void kickInterruptThread() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(interruptLoop).detach(); });
  announce();
}

WaitEnd wait(Lock& lock, const std::function<bool()>& ready, std::optional<int64_t> deadline,
             bool withCallbacks) {
  Thread& self = current();
  uint32_t previous = self.status.exchange(KERNEL_THREAD_WAITING);
  WaitEnd end = WaitEnd::Ready;
  StallWatch watch;
  for (;;) {
    if (self.terminateRequested) {
      lock.unlock();
      endCurrentThread(0, true);
    }
    if (ready()) break;
    if (withCallbacks && hasNotifiedCallbacks(self.id)) {
      runNotifiedCallbacks(lock, self.id);
      // The callbacks ran without the lock, so termination and readiness are tested again before
      // blocking.
      continue;
    }
    // Tested after ready(), so a condition met right at the deadline still counts as Ready. A
    // time-out of 0 ends here without blocking.
    if (deadline && now() >= *deadline) {
      end = WaitEnd::Timeout;
      break;
    }
    blockOnce(lock, deadline, watch);
  }
  self.status = previous;
  return end;
}

std::optional<int64_t> deadlineFor(const uint32_t* timeout) {
  if (!timeout) return std::nullopt;
  return now() + *timeout;
}

void writeTimeLeft(uint32_t* timeout, std::optional<int64_t> deadline) {
  if (!timeout || !deadline) return;
  // With the deadline at 5000 and the clock at 4200, 800 is written back; past the deadline it is
  // 0.
  int64_t left = *deadline - now();
  *timeout = left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace kernel
