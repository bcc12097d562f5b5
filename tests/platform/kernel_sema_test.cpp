/*
 * Checks counting semaphores: their limits, the order in which waiters wake, deletion under
 * waiters, and timeouts. The fixture starts threads that block on one semaphore, and each records
 * its label in a shared list once its wait returns. The main thread queues them one after another
 * so that arrival order is known, signals, and compares the list. Status queries tell it when a
 * waiter is queued, and a mutex guards the list. The timeout test uses a manual clock instead of
 * real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel_sema.h"
#include "platform/kernel_thread.h"

namespace {

// One waiter's orders and outcome. The lock and list belong to the fixture and are shared by its
// waiters; the result starts at -1 and is written by the waiter.
struct WaitJob {
  KernelUid sema;
  int count;
  int label;
  std::mutex* lock;
  std::vector<int>* order;
  int result;
};

int waitAndRecord(uint32_t, void* block) {
  WaitJob* job = *static_cast<WaitJob**>(block);
  // The result is stored before the label is pushed under the lock, so whoever sees the label in
  // the list can also read the result.
  job->result = sceKernelWaitSema(job->sema, job->count, nullptr);
  std::lock_guard guard(*job->lock);
  job->order->push_back(job->label);
  return 0;
}

int waitingThreads(KernelUid sema) {
  KernelSemaInfo info{};
  // The structure's size is filled in before the call, as for the other status queries here.
  info.size = sizeof info;
  sceKernelReferSemaStatus(sema, &info);
  return info.waitingThreads;
}

int currentCount(KernelUid sema) {
  KernelSemaInfo info{};
  info.size = sizeof info;
  sceKernelReferSemaStatus(sema, &info);
  return info.currentCount;
}

// Starts waiters in the given priority order, each once the previous one is queued.
class SemaWaiters : public ::testing::Test {
 protected:
  void startWaiters(KernelUid sema, const std::vector<std::pair<int, int>>& priorityAndCount) {
    // Sized once up front, because the threads keep pointers to these elements and a later
    // reallocation would leave them dangling. Call this once per test for the same reason.
    jobs_.resize(priorityAndCount.size());
    for (size_t i = 0; i < priorityAndCount.size(); ++i) {
      // The priority doubles as the label, so the recorded order reads as a list of priorities.
      jobs_[i] = WaitJob{sema, priorityAndCount[i].second, priorityAndCount[i].first, &lock_, &order_, -1};
      KernelUid thread = sceKernelCreateThread("waiter", waitAndRecord, priorityAndCount[i].first, 0x4000, 0, nullptr);
      threads_.push_back(thread);
      WaitJob* job = &jobs_[i];
      ASSERT_EQ(sceKernelStartThread(thread, sizeof job, &job), 0);
      while (waitingThreads(sema) < int(i + 1)) sceKernelRotateThreadReadyQueue(0);
    }
  }
  // Takes the lock afresh on each turn, so waiters can get in between to push. It has no time
  // limit: n must be a number of waiters that will really be released.
  void awaitRecorded(size_t n) {
    for (;;) {
      std::lock_guard guard(lock_);
      if (order_.size() >= n) return;
    }
  }
  // Joins the threads before the lock, list and jobs they use are destroyed. The wait has no
  // timeout, so each test must release its waiters, by signals or by deleting the semaphore.
  void TearDown() override {
    for (KernelUid thread : threads_) {
      sceKernelWaitThreadEnd(thread, nullptr);
      sceKernelDeleteThread(thread);
    }
  }
  std::mutex lock_;
  std::vector<int> order_;
  std::vector<WaitJob> jobs_;
  std::vector<KernelUid> threads_;
};

TEST(KernelSema, CountsWithinTheMaximum) {
  EXPECT_EQ(sceKernelCreateSema("bad", 0, 2, 1, nullptr), KERNEL_ERROR_ILLEGAL_COUNT);
  EXPECT_EQ(sceKernelCreateSema("bad", 0, -1, 1, nullptr), KERNEL_ERROR_ILLEGAL_COUNT);
  KernelUid sema = sceKernelCreateSema("counter", 0, 1, 3, nullptr);
  ASSERT_GT(sema, 0);
  EXPECT_EQ(sceKernelSignalSema(sema, 2), 0);
  // The count went from 1 to 3, the maximum. One more would make 4, so the signal fails and the
  // count stays at 3.
  EXPECT_EQ(sceKernelSignalSema(sema, 1), KERNEL_ERROR_SEMA_OVERFLOW);
  EXPECT_EQ(currentCount(sema), 3);
  EXPECT_EQ(sceKernelPollSema(sema, 2), 0);
  // The first poll took 2 of 3. Only 1 is left, so this one fails without taking it, and the wait
  // below can still have it.
  EXPECT_EQ(sceKernelPollSema(sema, 2), KERNEL_ERROR_SEMA_ZERO);
  EXPECT_EQ(sceKernelWaitSema(sema, 1, nullptr), 0);
  // Asking for 4 when the maximum is 3 could never be met, so it is an error instead of an endless
  // wait.
  EXPECT_EQ(sceKernelWaitSema(sema, 4, nullptr), KERNEL_ERROR_ILLEGAL_COUNT);
  EXPECT_EQ(currentCount(sema), 0);
  KernelSemaInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(sceKernelReferSemaStatus(sema, &info), 0);
  EXPECT_STREQ(info.name, "counter");
  EXPECT_EQ(info.maxCount, 3);
  EXPECT_EQ(sceKernelDeleteSema(sema), 0);
  EXPECT_EQ(sceKernelSignalSema(sema, 1), KERNEL_ERROR_UNKNOWN_SEMID);
  EXPECT_EQ(sceKernelWaitSema(sema, 1, nullptr), KERNEL_ERROR_UNKNOWN_SEMID);
}

TEST_F(SemaWaiters, PriorityQueueWakesTheHighestPriorityFirst) {
  KernelUid sema = sceKernelCreateSema("prio", KERNEL_SEMA_ATTR_PRIORITY, 0, 10, nullptr);
  startWaiters(sema, {{60, 1}, {20, 1}, {40, 1}, {20, 1}});
  // One signal at a time, each followed by its record. Releasing several waiters at once would let
  // them race for the lock and blur the order.
  for (size_t woken = 1; woken <= 4; ++woken) {
    ASSERT_EQ(sceKernelSignalSema(sema, 1), 0);
    awaitRecorded(woken);
  }
  // Equal priorities keep their arrival order; the labels are the priorities.
  EXPECT_EQ(order_, (std::vector<int>{20, 20, 40, 60}));
  EXPECT_EQ(jobs_[0].result, 0);
  sceKernelDeleteSema(sema);
}

TEST_F(SemaWaiters, FifoQueueWakesInArrivalOrder) {
  KernelUid sema = sceKernelCreateSema("fifo", KERNEL_SEMA_ATTR_FIFO, 0, 10, nullptr);
  startWaiters(sema, {{60, 1}, {20, 1}, {40, 1}});
  for (size_t woken = 1; woken <= 3; ++woken) {
    ASSERT_EQ(sceKernelSignalSema(sema, 1), 0);
    awaitRecorded(woken);
  }
  EXPECT_EQ(order_, (std::vector<int>{60, 20, 40}));
  sceKernelDeleteSema(sema);
}

TEST_F(SemaWaiters, ALargeRequestHoldsBackThoseBehindIt) {
  KernelUid sema = sceKernelCreateSema("big", KERNEL_SEMA_ATTR_FIFO, 0, 10, nullptr);
  startWaiters(sema, {{30, 3}, {31, 1}});
  // The head wants 3 and has 2. The second waiter wants only 1 but stays queued behind it, and the
  // 2 remain in the count. The next signal makes 3, which the head takes whole, leaving 0 for the
  // second until the last signal.
  ASSERT_EQ(sceKernelSignalSema(sema, 2), 0);
  EXPECT_EQ(waitingThreads(sema), 2);
  EXPECT_EQ(currentCount(sema), 2);
  ASSERT_EQ(sceKernelSignalSema(sema, 1), 0);
  awaitRecorded(1);
  EXPECT_EQ(order_, (std::vector<int>{30}));
  EXPECT_EQ(waitingThreads(sema), 1);
  ASSERT_EQ(sceKernelSignalSema(sema, 1), 0);
  awaitRecorded(2);
  EXPECT_EQ(order_, (std::vector<int>{30, 31}));
  EXPECT_EQ(currentCount(sema), 0);
  sceKernelDeleteSema(sema);
}

TEST_F(SemaWaiters, DeletingWakesWaitersWithTheDeleteResult) {
  KernelUid sema = sceKernelCreateSema("doomed", KERNEL_SEMA_ATTR_PRIORITY, 0, 1, nullptr);
  startWaiters(sema, {{30, 1}, {30, 1}});
  // No signal was sent, so deletion alone releases both waiters. They may record in either order,
  // so only their results are checked.
  ASSERT_EQ(sceKernelDeleteSema(sema), 0);
  awaitRecorded(2);
  EXPECT_EQ(jobs_[0].result, KERNEL_ERROR_WAIT_DELETE);
  EXPECT_EQ(jobs_[1].result, KERNEL_ERROR_WAIT_DELETE);
}

TEST(KernelSema, TimedWaitFollowsTheManualClock) {
  PlatformManualClock clock;
  KernelUid sema = sceKernelCreateSema("timed", 0, 0, 1, nullptr);
  uint32_t zero = 0;
  // With a zero timeout the wait gives up at once, although the manual clock has not moved.
  EXPECT_EQ(sceKernelWaitSema(sema, 1, &zero), KERNEL_ERROR_WAIT_TIMEOUT);

  struct Job {
    KernelUid sema;
    uint32_t timeout;
    // Starts at 1, which is neither success nor the timeout error, so it marks a wait that has not
    // returned.
    std::atomic<int> result{1};
  } job{sema, 5000};
  auto waiter = [](uint32_t, void* block) {
    Job* job = *static_cast<Job**>(block);
    job->result = sceKernelWaitSema(job->sema, 1, &job->timeout);
    return 0;
  };
  KernelUid thread = sceKernelCreateThread("timed", waiter, 30, 0x4000, 0, nullptr);
  Job* pointer = &job;
  ASSERT_EQ(sceKernelStartThread(thread, sizeof pointer, &pointer), 0);
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  // 4999 of the 5000 have passed, so the wait must hold; the single step that follows reaches the
  // deadline exactly.
  clock.advance(4999);
  EXPECT_EQ(job.result.load(), 1);  // still waiting
  clock.advance(1);
  sceKernelWaitThreadEnd(thread, nullptr);
  EXPECT_EQ(job.result.load(), KERNEL_ERROR_WAIT_TIMEOUT);
  // The wait writes the time left back into the caller's timeout, here none.
  EXPECT_EQ(job.timeout, 0u);
  EXPECT_EQ(waitingThreads(sema), 0);
  sceKernelDeleteThread(thread);
  sceKernelDeleteSema(sema);
}

}  // namespace
