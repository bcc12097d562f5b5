/*
 * Builds a recursive lock from a one-unit semaphore plus an owner and a depth. NetLockInit comes
 * first; entering tries without blocking and then waits, and only the outermost leave returns the
 * unit. A nested entry by the owner just raises the depth.
 */
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"
#include "thrumnet/base/netlib.h"

namespace {

NetLock gLibraryLock = {0, 0, -1};

NetLock* resolve(NetLock* lock) { return lock ? lock : &gLibraryLock; }

constexpr uint32_t LOCK_WAIT_SLICE_US = 5000000;

}  // namespace

void NetLockInit(NetLock* lock, const char* name) {
  lock = resolve(lock);
  std::memset(lock, 0, sizeof(*lock));
  char semaName[32];
  if (name) {
    std::snprintf(semaName, sizeof(semaName), "nl-%s", name);
  } else {
    std::snprintf(semaName, sizeof(semaName), "netlib");
  }
  KernelUid sema = sceKernelCreateSema(semaName, 0, 1, 1, nullptr);
  lock->semaphore = sema < 0 ? -1 : sema;
}

void NetLockDestroy(NetLock* lock) {
  lock = resolve(lock);
  if (lock->semaphore >= 0) sceKernelDeleteSema(lock->semaphore);
  lock->semaphore = -1;
}

int32_t NetLockTry(NetLock* lock) {
  lock = resolve(lock);
  int32_t self = sceKernelGetThreadId();
  if (lock->owner == self) {
    ++lock->depth;
    return 1;
  }
  // This is only a shortcut: two threads may both read 0 here, and the semaphore poll lets one of
  // them through.
  if (lock->owner != 0) return 0;
  if (lock->semaphore < 0 || sceKernelPollSema(lock->semaphore, 1) < 0) return 0;
  lock->owner = self;
  ++lock->depth;
  return 1;
}

void NetLockEnter(NetLock* lock) {
  lock = resolve(lock);
  if (NetLockTry(lock)) return;
  int result;
  do {
    uint32_t timeout = LOCK_WAIT_SLICE_US;
    result = sceKernelWaitSema(lock->semaphore, 1, &timeout);
  } while (result == KERNEL_ERROR_WAIT_TIMEOUT);
  lock->owner = sceKernelGetThreadId();
  ++lock->depth;
}

void NetLockLeave(NetLock* lock) {
  lock = resolve(lock);
  if (lock->depth <= 1) {
    // Cleared before the signal, because a woken thread writes its own id, which a later clear
    // would erase.
    lock->owner = 0;
    lock->depth = 0;
    sceKernelSignalSema(lock->semaphore, 1);
  } else {
    --lock->depth;
  }
}
