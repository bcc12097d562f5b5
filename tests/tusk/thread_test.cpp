/*
 * Runs the thread and mutex wrappers against real kernel threads and semaphores, and checks both
 * what the wrappers return and what the kernel reports. Thread tests start a small function, wait
 * for it to end and then read what it saw. Tests that sleep use a manual clock, so time passes
 * only when they advance it. Mutex tests read the semaphore's count and its number of waiting
 * threads to see when the wrapper really touches it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel_sema.h"
#include "platform/kernel_thread.h"
#include "tusk/thread.h"

namespace {

int currentPriority() { return sceKernelGetThreadCurrentPriority(); }

// Results a thread leaves for the test that started it. They start at -1, which is neither of the
// answers 0 and 1, so a thread that never ran cannot pass for one that answered. The record
// pointer must be set before the thread starts.
struct Probe {
  std::atomic<int> priority{-1};
  std::atomic<int> isMain{-1};
  std::atomic<int> isSelf{-1};
  std::atomic<int> isOwnRecord{-1};
  TuskThread* record = nullptr;
};

int probe(void* argument) {
  Probe* seen = static_cast<Probe*>(argument);
  seen->isMain = THREAD_isCurrent(nullptr);
  seen->isSelf = THREAD_isCurrent(THREAD_SELF);
  seen->isOwnRecord = THREAD_isCurrent(seen->record);
  seen->priority = currentPriority();
  return 0;
}

// Runs probe() on a new thread and returns the priority it saw, or -1 if the thread could not be
// created. The thread record and the results live in the callers' stack frames, so the wait for
// the thread's end must come before the destroy and the return.
int runProbe(int priorityClass, Probe& seen) {
  TuskThread thread{};
  seen.record = &thread;
  if (!THREAD_create(&thread, probe, &seen, nullptr, 0x4000, priorityClass)) return -1;
  EXPECT_EQ(thread.magic, THREAD_MAGIC);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread.threadId, nullptr), 0);
  THREAD_destroy(&thread);
  return seen.priority.load();
}

TEST(Thread, MagicIsVireInMemoryOrder) {
  EXPECT_EQ(std::memcmp(&THREAD_MAGIC, "VIRE", 4), 0);
}

// Lower kernel numbers run first, so class 3 at priority 9 is the most urgent and class -3 at 120
// the least.
TEST(Thread, ClassesGiveTheirKernelPrioritiesOnCreate) {
  const std::pair<int, int> table[] = {{3, 9}, {2, 20}, {1, 25}, {0, 30}, {-1, 50}, {-2, 100}, {-3, 120}};
  for (auto [priorityClass, priority] : table) {
    Probe seen;
    EXPECT_EQ(runProbe(priorityClass, seen), priority) << "class " << priorityClass;
  }
}

// A failed create returns 0, leaves the kernel's error code in threadId and does not set magic, so
// magic tells whether a record holds a thread.
TEST(Thread, AnUnknownClassPassesPriorityZeroWhichTheKernelRefuses) {
  TuskThread thread{};
  EXPECT_EQ(THREAD_create(&thread, probe, nullptr, nullptr, 0x4000, 7), 0);
  EXPECT_EQ(thread.threadId, KERNEL_ERROR_ILLEGAL_PRIORITY);
  EXPECT_EQ(thread.magic, 0u);
}

// A null thread stands for the main thread, and THREAD_initMain must have run on it first. On the
// main thread both questions give 1; on another thread only THREAD_SELF and its own record do.
TEST(Thread, IsCurrentTellsTheMainThreadFromOthers) {
  THREAD_initMain();
  EXPECT_EQ(THREAD_isCurrent(nullptr), 1);
  EXPECT_EQ(THREAD_isCurrent(THREAD_SELF), 1);
  Probe seen;
  runProbe(0, seen);
  EXPECT_EQ(seen.isMain.load(), 0);
  EXPECT_EQ(seen.isSelf.load(), 1);
  EXPECT_EQ(seen.isOwnRecord.load(), 1);
}

// Unknown classes such as 7 and -9 fall back to priority 30 here, whereas THREAD_create is refused
// for them.
TEST(Thread, SetPriorityUsesTheSetTable) {
  THREAD_initMain();
  int before = currentPriority();
  const std::pair<int, int> table[] = {{3, 9}, {-3, 120}, {0, 30}, {7, 30}, {-9, 30}};
  for (auto [priorityClass, priority] : table) {
    // Moves to another class before each row. Three rows in succession expect 30, so without this
    // a call that did nothing would still pass.
    EXPECT_EQ(THREAD_setPriority(THREAD_SELF, 1), 1);
    EXPECT_EQ(THREAD_setPriority(nullptr, priorityClass), 1);  // the main thread: this one
    EXPECT_EQ(currentPriority(), priority) << "class " << priorityClass;
  }
  // Later tests share this thread, so it gets its old priority back; thread id 0 means the caller.
  sceKernelChangeThreadPriority(0, before);
}

int sleepFiftyMs(void*) {
  THREAD_sleep(50);
  return 0;
}

// The sleep is 50 ms, or 50000 microseconds: after 49999 the thread must still be asleep, and one
// more lets it end.
TEST(Thread, SleepAndJoinFollowTheClock) {
  PlatformManualClock clock;
  int64_t before = sceKernelGetSystemTimeWide();
  THREAD_sleep(0);  // a yield: returns without time passing
  THREAD_sleep(-5);
  EXPECT_EQ(sceKernelGetSystemTimeWide(), before);
  TuskThread thread{};
  ASSERT_EQ(THREAD_create(&thread, sleepFiftyMs, nullptr, nullptr, 0x4000, 0), 1);
  // The clock must not move until the thread is asleep; otherwise the sleep would start after the
  // advance and never come due.
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  EXPECT_EQ(THREAD_join(&thread, 0), 0);  // only asks
  clock.advance(49999);
  EXPECT_EQ(THREAD_join(&thread, 0), 0);
  clock.advance(1);
  // Joining waits n * 1000 / rate microseconds; the sleeper is due, so it ends well before.
  while (THREAD_join(&thread, 0) == 0) sceKernelRotateThreadReadyQueue(0);
  EXPECT_EQ(THREAD_join(&thread, 0), 1);
  THREAD_destroy(&thread);
}

// The clock is never advanced, so the thread cannot wake by itself and only the destroy can end
// it. The second destroy finds that the kernel no longer knows the id.
TEST(Thread, DestroyEndsASleepingThread) {
  PlatformManualClock clock;
  TuskThread thread{};
  ASSERT_EQ(THREAD_create(&thread, sleepFiftyMs, nullptr, nullptr, 0x4000, 0), 1);
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  EXPECT_EQ(THREAD_destroy(&thread), 0);
  EXPECT_EQ(THREAD_destroy(&thread), KERNEL_ERROR_UNKNOWN_THID);
}

// Gives 1 when the mutex is free and 0 when it is held. The kernel needs the size field filled in
// before the call.
int semaphoreCount(const TuskMutex& mutex) {
  KernelSemaInfo info{};
  info.size = sizeof info;
  sceKernelReferSemaStatus(mutex.semaphore, &info);
  return info.currentCount;
}

// Only the first lock and the last unlock touch the semaphore; those between change depth alone.
// Three locks take the count from 1 to 0 once, two unlocks leave depth 1 and count 0, and the
// third clears the owner and brings the count back to 1.
TEST(Mutex, NestedLocksTakeAndGiveTheSemaphoreOnce) {
  TuskMutex mutex;
  ASSERT_EQ(MUTEX_create(&mutex), 0);
  EXPECT_EQ(mutex.owner, 0);
  EXPECT_EQ(mutex.depth, 0);
  KernelSemaInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(sceKernelReferSemaStatus(mutex.semaphore, &info), 0);
  EXPECT_STREQ(info.name, "TuskMutex");
  EXPECT_EQ(info.attr, KERNEL_SEMA_ATTR_PRIORITY);
  EXPECT_EQ(info.maxCount, 1);
  for (int depth = 1; depth <= 3; ++depth) {
    MUTEX_lock(&mutex);
    EXPECT_EQ(mutex.depth, depth);
    EXPECT_EQ(mutex.owner, sceKernelGetThreadId());
    EXPECT_EQ(semaphoreCount(mutex), 0);
  }
  MUTEX_unlock(&mutex);
  MUTEX_unlock(&mutex);
  EXPECT_EQ(mutex.depth, 1);
  EXPECT_EQ(semaphoreCount(mutex), 0);
  MUTEX_unlock(&mutex);
  EXPECT_EQ(mutex.owner, 0);
  EXPECT_EQ(mutex.depth, 0);
  EXPECT_EQ(semaphoreCount(mutex), 1);
  EXPECT_EQ(MUTEX_destroy(&mutex), 0);
}

struct Contender {
  TuskMutex* mutex;
  std::mutex* orderLock;
  std::vector<int>* order;
  int label;
};

// Locks twice, so that nesting is also tried on a mutex that had to be waited for. The order list
// has a lock of its own, so its consistency does not depend on the mutex under test.
int lockAndRecord(void* argument) {
  Contender* contender = static_cast<Contender*>(argument);
  MUTEX_lock(contender->mutex);
  MUTEX_lock(contender->mutex);
  {
    std::lock_guard guard(*contender->orderLock);
    contender->order->push_back(contender->label);
  }
  MUTEX_unlock(contender->mutex);
  MUTEX_unlock(contender->mutex);
  return 0;
}

int waiters(const TuskMutex& mutex) {
  KernelSemaInfo info{};
  info.size = sizeof info;
  sceKernelReferSemaStatus(mutex.semaphore, &info);
  return info.waitingThreads;
}

// The test holds the mutex while four threads queue for it in the order -2, 3, 0, 3, then lets go.
// They must get it by priority, not by arrival. Both threads of class 3 record the same label, so
// the order between equals is not checked.
TEST(Mutex, WaitersGetTheMutexInPriorityOrder) {
  TuskMutex mutex;
  MUTEX_create(&mutex);
  MUTEX_lock(&mutex);
  std::mutex orderLock;
  std::vector<int> order;
  const int classes[] = {-2, 3, 0, 3};
  std::vector<Contender> contenders;
  for (int priorityClass : classes) contenders.push_back({&mutex, &orderLock, &order, priorityClass});
  // Sized once, before any thread starts: the kernel wrapper and the threads use addresses inside
  // these vectors, and growing one would move its elements.
  std::vector<TuskThread> threads(contenders.size());
  for (size_t i = 0; i < contenders.size(); ++i) {
    ASSERT_EQ(THREAD_create(&threads[i], lockAndRecord, &contenders[i], nullptr, 0x4000, classes[i]), 1);
    while (waiters(mutex) < int(i + 1)) THREAD_sleep(0);
  }
  MUTEX_unlock(&mutex);
  // Every thread must have ended before the order list is read and the mutex destroyed.
  for (TuskThread& thread : threads) {
    sceKernelWaitThreadEnd(thread.threadId, nullptr);
    THREAD_destroy(&thread);
  }
  EXPECT_EQ(order, (std::vector<int>{3, 3, 0, -2}));
  EXPECT_EQ(mutex.owner, 0);
  EXPECT_EQ(semaphoreCount(mutex), 1);
  MUTEX_destroy(&mutex);
}

}  // namespace
