// Inside the kernel services: one lock over every kernel object, one condition that every
// change of kernel state is announced on, the thread records and the wait loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel_thread.h"
#include "platform/kernel_types.h"

namespace kernel {

using Lock = std::unique_lock<std::mutex>;

std::mutex& mutex();
// Takes the kernel lock, giving the caller its thread record first (that may need the lock).
Lock acquire();
// Waiters re-check their condition on every announcement; announce with the lock held.
void announce();

KernelUid newId();

struct Thread {
  KernelUid id = 0;
  std::string name;
  uint32_t attr = 0;
  KernelThreadEntry entry = nullptr;
  int stackSize = 0;
  int initPriority = 0;
  std::atomic<int> priority{0};
  std::atomic<uint32_t> status{KERNEL_THREAD_DORMANT};
  int wakeupCount = 0;
  int exitStatus = 0;
  bool terminateRequested = false;
  bool deleteOnEnd = false;
  std::vector<uint8_t> argBlock;
  uint32_t argLength = 0;
};

// The caller's record (made on first use for host threads this layer did not start).
Thread& current();
// Null when the id names no thread; thid 0 names the caller.
std::shared_ptr<Thread> findThread(KernelUid thid);

enum class WaitEnd { Ready, Timeout };

// Blocks the caller, with the lock held, until ready() or the clock reaches the deadline
// (microseconds of system time; none: no limit). withCallbacks runs the caller's notified
// callbacks meanwhile. A thread terminated meanwhile ends here.
WaitEnd wait(Lock& lock, const std::function<bool()>& ready, std::optional<int64_t> deadline,
             bool withCallbacks);
// Deadline for a time-out pointer (null: none) and the time left to write back.
std::optional<int64_t> deadlineFor(const uint32_t* timeout);
void writeTimeLeft(uint32_t* timeout, std::optional<int64_t> deadline);

// Ends the calling kernel thread at once (lock not held).
[[noreturn]] void endCurrentThread(int status, bool deleteIt);

// Callbacks (kernel_callback.cpp), lock held.
bool hasNotifiedCallbacks(KernelUid owner);
// Runs them with the lock released meanwhile; returns how many ran.
int runNotifiedCallbacks(Lock& lock, KernelUid owner);

// The clock (clock.cpp).
int64_t now();
bool clockIsManual();
uint64_t clockAdvanceCount();  // changes on every manual advance and mode switch
// Real time point of a system time, for waits under the real clock.
std::chrono::steady_clock::time_point realTimeOf(int64_t systemTime);
// Manual clock: moves time to the target, firing interrupts on the way (lock not held).
void advanceManualClockTo(int64_t target);
// Deadlines of the threads blocked in timed waits (lock held).
std::multiset<int64_t>& sleeperDeadlines();

// Interrupt sources, lock held: the next due time, and firing the event due then
// (the lock is released while handlers run).
std::optional<int64_t> alarmNextDue();
void alarmFire(Lock& lock, int64_t at);
std::optional<int64_t> vblankNextDue();
void vblankFire(Lock& lock, int64_t at);
std::optional<int64_t> nextInterruptDue();
// Fires every interrupt due up to the time (lock held).
void fireInterruptsUpTo(Lock& lock, int64_t until);
// Interrupt handlers running now; firing code counts itself in and out (lock held).
void interruptEntered();
void interruptLeft();
// Waits until no interrupt handler runs (lock held).
void awaitInterruptsIdle(Lock& lock);
// Starts (once) the thread that fires interrupts under the real clock, and wakes it.
void kickInterruptThread();

}  // namespace kernel
