/*
 * Checks that kernel callbacks run late, on the thread that created them, and only at points where
 * that thread allows it. A notification just marks the callback as pending; the owner runs it by
 * checking explicitly or by waiting in the delay variant that serves callbacks. The handler stores
 * what it saw in a Calls block reached through the common pointer, and the tests read it back. The
 * exit request takes the same path, while leaving the game is tested in a child process because it
 * ends the process.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/kernel_callback.h"
#include "platform/kernel_exit.h"
#include "platform/kernel_thread.h"

namespace {

// The counters are atomic because the handler may run on an owner thread while the test thread
// polls them. The result is plain, so set it before the callback can run.
struct Calls {
  std::atomic<int> runs{0};
  std::atomic<int> lastCount{0};
  std::atomic<int> lastArgument{0};
  std::atomic<KernelUid> ranOn{0};
  int result = 0;
};

int record(int count, int argument, void* common) {
  Calls* calls = static_cast<Calls*>(common);
  calls->lastCount = count;
  calls->lastArgument = argument;
  calls->ranOn = sceKernelGetThreadId();
  ++calls->runs;  // last: others wait for it
  return calls->result;
}

TEST(KernelCallback, RunsOnlyOnItsOwnerWhenChecked) {
  Calls calls;
  KernelUid callback = sceKernelCreateCallback("cb", record, &calls);
  ASSERT_GT(callback, 0);
  EXPECT_EQ(sceKernelCheckCallback(), 0);
  // Two notifications before a check make one call with their count and the last argument.
  ASSERT_EQ(sceKernelNotifyCallback(callback, 5), 0);
  ASSERT_EQ(sceKernelNotifyCallback(callback, 6), 0);
  EXPECT_EQ(calls.runs.load(), 0);
  EXPECT_EQ(sceKernelCheckCallback(), 1);
  EXPECT_EQ(calls.runs.load(), 1);
  EXPECT_EQ(calls.lastCount.load(), 2);
  EXPECT_EQ(calls.lastArgument.load(), 6);
  EXPECT_EQ(calls.ranOn.load(), sceKernelGetThreadId());
  EXPECT_EQ(sceKernelCheckCallback(), 0);
  EXPECT_EQ(sceKernelDeleteCallback(callback), 0);
  EXPECT_EQ(sceKernelNotifyCallback(callback, 1), KERNEL_ERROR_UNKNOWN_CBID);
}

TEST(KernelCallback, ANonZeroResultDeletesIt) {
  Calls calls;
  calls.result = 1;
  KernelUid callback = sceKernelCreateCallback("once", record, &calls);
  sceKernelNotifyCallback(callback, 0);
  EXPECT_EQ(sceKernelCheckCallback(), 1);
  EXPECT_EQ(sceKernelNotifyCallback(callback, 0), KERNEL_ERROR_UNKNOWN_CBID);
}

struct Owner {
  Calls calls;
  std::atomic<KernelUid> callback{0};
};

// The start block holds a copy of the Owner pointer, not the Owner itself, hence the double
// indirection. The Owner must outlive the thread.
int delayWithCallbacks(uint32_t, void* block) {
  Owner* owner = *static_cast<Owner**>(block);
  owner->callback = sceKernelCreateCallback("owned", record, &owner->calls);
  sceKernelDelayThreadCB(1000000);
  return 0;
}

int plainDelay(uint32_t, void* block) {
  Owner* owner = *static_cast<Owner**>(block);
  owner->callback = sceKernelCreateCallback("owned", record, &owner->calls);
  sceKernelDelayThread(1000000);
  return 0;
}

// Hands over the pointer's bytes, then waits until the thread is in its delay. By then the owner
// has stored its callback id, which callers read straight away. Callers create the manual clock
// first, so the delay lasts until they advance it.
KernelUid startOwner(KernelThreadEntry entry, Owner* owner) {
  KernelUid thread = sceKernelCreateThread("owner", entry, 30, 0x4000, 0, nullptr);
  sceKernelStartThread(thread, sizeof owner, &owner);
  PlatformClockAwaitSleepers(1, 5000);
  return thread;
}

TEST(KernelCallback, ADelayWithCallbacksRunsThemOnTheOwnerAndGoesOnWaiting) {
  PlatformManualClock clock;
  Owner owner;
  KernelUid thread = startOwner(delayWithCallbacks, &owner);
  ASSERT_EQ(sceKernelNotifyCallback(owner.callback.load(), 3), 0);
  while (owner.calls.runs.load() == 0) sceKernelRotateThreadReadyQueue(0);
  EXPECT_EQ(owner.calls.ranOn.load(), thread);
  uint32_t ask = 0;
  // A zero timeout only asks. The timeout result shows that the callback ran without ending the
  // delay, which still needs the full 1000000 of clock time.
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, &ask), KERNEL_ERROR_WAIT_TIMEOUT);
  clock.advance(1000000);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 0);
  sceKernelDeleteCallback(owner.callback.load());
  sceKernelDeleteThread(thread);
}

TEST(KernelCallback, APlainDelayLeavesThemPending) {
  PlatformManualClock clock;
  Owner owner;
  KernelUid thread = startOwner(plainDelay, &owner);
  ASSERT_EQ(sceKernelNotifyCallback(owner.callback.load(), 3), 0);
  clock.advance(1000000);
  EXPECT_EQ(sceKernelWaitThreadEnd(thread, nullptr), 0);
  // The thread has ended by now, so zero runs means the plain delay served nothing, even when it
  // finished.
  EXPECT_EQ(owner.calls.runs.load(), 0);
  sceKernelDeleteCallback(owner.callback.load());
  sceKernelDeleteThread(thread);
}

TEST(KernelCallback, TheExitRequestNotifiesTheExitCallback) {
  Calls calls;
  KernelUid callback = sceKernelCreateCallback("ExitGame", record, &calls);
  ASSERT_EQ(sceKernelRegisterExitCallback(callback), 0);
  ASSERT_EQ(PlatformRequestExit(), 0);
  // The request itself ran nothing; this thread owns the callback, so its own check delivers it.
  EXPECT_EQ(sceKernelCheckCallback(), 1);
  EXPECT_EQ(calls.runs.load(), 1);
  sceKernelDeleteCallback(callback);
}

TEST(KernelExitDeathTest, ExitGameEndsTheProcessCleanly) {
  EXPECT_EXIT(
      {
        std::printf("leaving\n");
        sceKernelExitGame();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
