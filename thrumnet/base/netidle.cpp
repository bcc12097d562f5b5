/*
 * Keeps a table of callbacks and runs them from a kernel thread, with a pause of 50 ms between
 * passes. NetLibCreate empties the table and creates the locks before it starts the thread;
 * NetLibDestroy stops the thread before it deletes them. Removal only blanks an entry, and the
 * next pass closes the gap.
 */
#include <atomic>

#include "platform/kernel.h"
#include "thrumnet/base/netlib.h"

namespace {

struct IdleEntry {
  SocketIdleFunc function;
  void* reference;
};

IdleEntry gEntries[SOCKET_IDLE_MAX];
int gCount = 0;

NetLock gIdleLock = {0, 0, -1};

// Non-zero while the idle thread is to run (its id once created).
std::atomic<int32_t> gRunWord{0};
// -1 created but not yet running, 1 running, 0 finished.
std::atomic<int32_t> gThreadState{0};

int idleThread(uint32_t, void*) {
  gThreadState = 1;
  while (gRunWord != 0) {
    SocketIdleCallAll();
    sceKernelDelayThread(NETLIB_IDLE_PERIOD_US);
  }
  gThreadState = 0;
  sceKernelExitDeleteThread(0);
  return 0;
}

}  // namespace

uint32_t NetClockMs() { return static_cast<uint32_t>(sceKernelGetSystemTimeWide() / 1000); }

void SocketIdleReset() { gCount = 0; }

void SocketIdleAdd(SocketIdleFunc function, void* reference) {
  if (!function || gCount >= SOCKET_IDLE_MAX) return;
  gEntries[gCount++] = {function, reference};
}

// Blanks one matching entry without moving others, so a callback can remove itself while a pass is
// indexing the table. The hole counts against SOCKET_IDLE_MAX until a pass closes it.
void SocketIdleRemove(SocketIdleFunc function, void* reference) {
  if (!function) return;
  for (int index = 0; index < gCount; ++index) {
    if (gEntries[index].function == function && gEntries[index].reference == reference) {
      gEntries[index] = {nullptr, nullptr};
      return;
    }
  }
}

// The lock is recursive, so a call from inside an idle callback returns at once.
void SocketIdleWait() {
  NetLockEnter(&gIdleLock);
  NetLockLeave(&gIdleLock);
}

void SocketIdleCallAll() {
  if (!NetLockTry(&gIdleLock)) return;
  for (int index = 0; index < gCount;) {
    IdleEntry entry = gEntries[index];
    if (entry.function) {
      entry.function(entry.reference);
      ++index;
      continue;
    }
    // Close the hole with the last entry and look at this index again.
    --gCount;
    gEntries[index] = gEntries[gCount];
    gEntries[gCount] = {nullptr, nullptr};
  }
  NetLockLeave(&gIdleLock);
}

void NetLibCreate(int32_t threadPriority) {
  SocketIdleReset();
  // Set before the thread exists, so that NetLibDestroy also waits for a thread that was started
  // but has not run yet.
  gThreadState = -1;
  NetLockInit(nullptr, "lib-global");
  NetLockInit(&gIdleLock, "lib-idle");
  gRunWord = 1;
  KernelUid thread = sceKernelCreateThread("NetLibIdle", idleThread, threadPriority, 0x8000, 0, nullptr);
  if (thread < 0) {
    gRunWord = 0;
    gThreadState = 0;
    return;
  }
  gRunWord = thread;
  sceKernelStartThread(thread, 0, nullptr);
}

void NetLibDestroy() {
  gRunWord = 0;
  while (gThreadState.load() != 0) sceKernelDelayThread(1);
  NetLockDestroy(nullptr);
  NetLockDestroy(&gIdleLock);
}
