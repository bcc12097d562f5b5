/*
 * Checks the life of a kernel thread: create it dormant, start it with an argument block, wait for
 * its exit status, then restart or delete it. Small entry functions each show one way to end or
 * block: returning, sleeping until woken, deleting themselves, or delaying without end. The tests
 * drive them from the main thread, which is itself known to the kernel and can use id 0 to name
 * itself. Waiting for a thread's end also makes what it wrote readable by the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/kernel_thread.h"

namespace {

constexpr int kStack = 0x4000;

std::atomic<int> gSeenLength{0};
// Not atomic: the entry function writes it, and tests read it only after waiting for the thread's
// end.
char gSeenText[64];

int copyArguments(uint32_t length, void* block) {
  gSeenLength = int(length);
  // Copies 63 bytes at most, so the last byte of the zeroed global stays NUL. The source must be
  // terminated too, since the length is not used to bound the copy.
  std::strncpy(gSeenText, static_cast<const char*>(block), sizeof gSeenText - 1);
  return 42;
}

int sleepUntilWoken(uint32_t, void*) {
  sceKernelSleepThread();
  return 7;
}

int exitDeleting(uint32_t, void*) {
  sceKernelExitDeleteThread(9);
  return 0;  // not reached
}

// Has no way out of its own; it ends only when another thread terminates it.
int delayForever(uint32_t, void*) {
  for (;;) sceKernelDelayThread(1000000);
}

KernelUid create(const char* name, KernelThreadEntry entry, int priority = 40) {
  return sceKernelCreateThread(name, entry, priority, kStack, KERNEL_THREAD_ATTR_USER, nullptr);
}

TEST(KernelThread, CreateRejectsBadParameters) {
  EXPECT_EQ(create("x", nullptr), KERNEL_ERROR_ILLEGAL_ENTRY);
  // Priorities 0 and 128 lie just outside the accepted range at either end.
  EXPECT_EQ(create("x", copyArguments, 0), KERNEL_ERROR_ILLEGAL_PRIORITY);
  EXPECT_EQ(create("x", copyArguments, 128), KERNEL_ERROR_ILLEGAL_PRIORITY);
  EXPECT_EQ(sceKernelCreateThread("x", copyArguments, 40, 0x100, 0, nullptr), KERNEL_ERROR_ILLEGAL_STACK_SIZE);
  // A well-formed id that names no thread gives a different error from a negative one, which
  // cannot be an id at all.
  EXPECT_EQ(sceKernelStartThread(0x7FFFFFF0, 0, nullptr), KERNEL_ERROR_UNKNOWN_THID);
  EXPECT_EQ(sceKernelStartThread(-3, 0, nullptr), KERNEL_ERROR_ILLEGAL_THID);
}

TEST(KernelThread, RecordsAttributesAndPassesACopyOfTheArguments) {
  KernelUid thread = sceKernelCreateThread("worker", copyArguments, 45, kStack,
                                           KERNEL_THREAD_ATTR_USER | KERNEL_THREAD_ATTR_VFPU, nullptr);
  ASSERT_GT(thread, 0);
  KernelThreadInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(sceKernelReferThreadStatus(thread, &info), 0);
  EXPECT_STREQ(info.name, "worker");
  EXPECT_EQ(info.attr, KERNEL_THREAD_ATTR_USER | KERNEL_THREAD_ATTR_VFPU);
  EXPECT_EQ(info.status, KERNEL_THREAD_DORMANT);
  EXPECT_EQ(info.initPriority, 45);
  EXPECT_EQ(info.stackSize, kStack);

  char text[] = "hello";
  ASSERT_EQ(sceKernelStartThread(thread, 5, text), 0);  // no NUL given: the copy adds one
  // Overwrites the caller's text right after the start. The thread must still see "hello", which
  // holds only if the start took its own copy.
  std::memset(text, 'x', 5);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 42);
  EXPECT_EQ(gSeenLength.load(), 5);
  EXPECT_STREQ(gSeenText, "hello");
  // An ended thread is dormant again: it may be restarted, then deleted.
  EXPECT_EQ(sceKernelStartThread(thread, 3, "abc"), 0);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 42);
  EXPECT_EQ(sceKernelDeleteThread(thread), 0);
  EXPECT_EQ(sceKernelReferThreadStatus(thread, &info), KERNEL_ERROR_UNKNOWN_THID);
}

TEST(KernelThread, IdsAreStableNonZeroAndDistinct) {
  KernelUid mine = sceKernelGetThreadId();
  EXPECT_GT(mine, 0);
  EXPECT_EQ(sceKernelGetThreadId(), mine);
  KernelUid other = create("other", copyArguments);
  EXPECT_NE(other, mine);
  EXPECT_EQ(sceKernelDeleteThread(other), 0);
}

TEST(KernelThread, PriorityChangesAndSelfReference) {
  int before = sceKernelGetThreadCurrentPriority();
  // Id 0 stands for the calling thread, here and in the status query.
  ASSERT_EQ(sceKernelChangeThreadPriority(0, 77), 0);
  EXPECT_EQ(sceKernelGetThreadCurrentPriority(), 77);
  KernelThreadInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(sceKernelReferThreadStatus(0, &info), 0);
  EXPECT_EQ(info.currentPriority, 77);
  EXPECT_EQ(info.status, KERNEL_THREAD_RUNNING);
  EXPECT_EQ(sceKernelChangeThreadPriority(0, 0), KERNEL_ERROR_ILLEGAL_PRIORITY);
  EXPECT_EQ(sceKernelRotateThreadReadyQueue(77), 0);
  // Later tests in this process run on the same thread, so its priority is put back.
  sceKernelChangeThreadPriority(0, before);
}

TEST(KernelThread, SleepAndWakeupCountWakeups) {
  KernelUid thread = create("sleeper", sleepUntilWoken);
  ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
  uint32_t timeout = 0;
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, &timeout), KERNEL_ERROR_WAIT_TIMEOUT);  // only asks
  ASSERT_EQ(sceKernelWakeupThread(thread), 0);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 7);

  // A wakeup sent before the sleep is kept for it.
  ASSERT_EQ(sceKernelWakeupThread(0), 0);
  // Returns at once by using up the stored wakeup. Without it this thread would sleep with nobody
  // left to wake it.
  EXPECT_EQ(sceKernelSleepThread(), 0);
  sceKernelDeleteThread(thread);
}

TEST(KernelThread, ExitDeleteEndsAndRemovesTheThread) {
  KernelUid thread = create("leaver", exitDeleting);
  ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
  int result = sceKernelWaitThreadEnd(thread, nullptr);
  // Either it was still there to report its status, or it was already gone.
  EXPECT_TRUE(result == 9 || result == KERNEL_ERROR_UNKNOWN_THID) << result;
  KernelThreadInfo info{};
  info.size = sizeof info;
  // Whichever way the wait came out, the id must be gone afterwards, with no delete call from
  // here.
  EXPECT_EQ(sceKernelReferThreadStatus(thread, &info), KERNEL_ERROR_UNKNOWN_THID);
}

TEST(KernelThread, TerminateDeleteEndsAThreadInADelay) {
  // Time stands still under the manual clock, so the delay cannot run out and the thread is surely
  // inside it when terminated.
  PlatformManualClock clock;
  KernelUid thread = create("looper", delayForever);
  ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
  ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
  EXPECT_EQ(sceKernelTerminateDeleteThread(thread), 0);
  EXPECT_EQ(sceKernelWakeupThread(thread), KERNEL_ERROR_UNKNOWN_THID);
  EXPECT_EQ(sceKernelTerminateDeleteThread(thread), KERNEL_ERROR_UNKNOWN_THID);
  // Here 0 is refused: a thread cannot end itself through this call.
  EXPECT_EQ(sceKernelTerminateDeleteThread(0), KERNEL_ERROR_ILLEGAL_THID);
}

TEST(KernelThread, DeleteRefusesARunningThread) {
  PlatformManualClock clock;
  KernelUid thread = create("busy", sleepUntilWoken);
  ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
  // The thread has been started and cannot end before its wakeup, so it can be neither deleted nor
  // started again, whether or not it has reached its sleep yet.
  EXPECT_EQ(sceKernelDeleteThread(thread), KERNEL_ERROR_NOT_DORMANT);
  EXPECT_EQ(sceKernelStartThread(thread, 0, nullptr), KERNEL_ERROR_NOT_DORMANT);
  // Works even if the thread is not asleep yet, because an early wakeup is kept for the next
  // sleep.
  sceKernelWakeupThread(thread);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 7);
  EXPECT_EQ(sceKernelDeleteThread(thread), 0);
}

}  // namespace
