/*
 * Derives vertical blanks from the system time by integer arithmetic and calls the enabled
 * handlers at each one. The interrupt code takes the time of the blank after gLastFired from
 * vblankNextDue and passes it to vblankFire, which records that blank before its handlers run. A
 * handler must be registered before it can be enabled, and the handler table is changed under the
 * kernel lock.
 */
#include "platform/kernel_intr.h"

#include <array>

#include "platform/kernel_core.h"

namespace {

using kernel::Lock;

struct SubIntr {
  KernelSubIntrHandler handler = nullptr;
  void* argument = nullptr;
  bool enabled = false;
};

std::array<SubIntr, KERNEL_VBLANK_SUBINTR_COUNT>& subIntrs() {
  static std::array<SubIntr, KERNEL_VBLANK_SUBINTR_COUNT> table;
  return table;
}

// The vertical blank whose handlers ran last.
uint64_t gLastFired = 0;

uint64_t vblankIndexAt(int64_t systemTime) {
  return uint64_t(systemTime) * KERNEL_VBLANK_PER_100S / 100000000u;
}

// The first microsecond of vertical blank number index.
int64_t vblankTime(uint64_t index) {
  // Rounded up so that vblankIndexAt gives the same index back: 100000000 / 5994 is 16683.35, so
  // blank 1 starts at 16684, while 16683 still belongs to blank 0.
  return int64_t((index * 100000000u + KERNEL_VBLANK_PER_100S - 1) / KERNEL_VBLANK_PER_100S);
}

bool anyEnabled() {
  for (const SubIntr& sub : subIntrs()) {
    if (sub.handler && sub.enabled) return true;
  }
  return false;
}

int checkNumbers(int intr, int subIntr) {
  if (intr != KERNEL_INTR_VBLANK || subIntr < 0 || subIntr >= KERNEL_VBLANK_SUBINTR_COUNT) {
    return KERNEL_ERROR_ILLEGAL_INTRCODE;
  }
  return 0;
}

}  // namespace

namespace kernel {

std::optional<int64_t> vblankNextDue() {
  if (!anyEnabled()) return std::nullopt;
  return vblankTime(gLastFired + 1);
}

void vblankFire(Lock& lock, int64_t at) {
  gLastFired = vblankIndexAt(at);
  // The table can change once the lock is released, so the loop works on a copy.
  std::array<SubIntr, KERNEL_VBLANK_SUBINTR_COUNT> due = subIntrs();
  interruptEntered();
  lock.unlock();
  for (size_t number = 0; number < due.size(); ++number) {
    if (due[number].handler && due[number].enabled) due[number].handler(int(number), due[number].argument);
  }
  lock.lock();
  interruptLeft();
}

}  // namespace kernel

int sceKernelRegisterSubIntrHandler(int intr, int subIntr, KernelSubIntrHandler handler, void* argument) {
  if (int error = checkNumbers(intr, subIntr)) return error;
  if (!handler) return KERNEL_ERROR_ILLEGAL_ENTRY;
  Lock lock = kernel::acquire();
  SubIntr& sub = subIntrs()[subIntr];
  if (sub.handler) return KERNEL_ERROR_FOUND_HANDLER;
  sub = SubIntr{handler, argument, false};
  return 0;
}

int sceKernelReleaseSubIntrHandler(int intr, int subIntr) {
  if (int error = checkNumbers(intr, subIntr)) return error;
  Lock lock = kernel::acquire();
  SubIntr& sub = subIntrs()[subIntr];
  if (!sub.handler) return KERNEL_ERROR_NOTFOUND_HANDLER;
  sub = SubIntr{};
  return 0;
}

int sceKernelEnableSubIntr(int intr, int subIntr) {
  if (int error = checkNumbers(intr, subIntr)) return error;
  Lock lock = kernel::acquire();
  SubIntr& sub = subIntrs()[subIntr];
  if (!sub.handler) return KERNEL_ERROR_NOTFOUND_HANDLER;
  // While no handler is enabled, blanks pass unfired and gLastFired falls behind. Moving it to the
  // current blank keeps the first enabled handler from being called for every missed one.
  if (!anyEnabled()) gLastFired = vblankIndexAt(kernel::now());
  sub.enabled = true;
  kernel::kickInterruptThread();
  return 0;
}

int sceKernelDisableSubIntr(int intr, int subIntr) {
  if (int error = checkNumbers(intr, subIntr)) return error;
  Lock lock = kernel::acquire();
  SubIntr& sub = subIntrs()[subIntr];
  if (!sub.handler) return KERNEL_ERROR_NOTFOUND_HANDLER;
  sub.enabled = false;
  return 0;
}

uint32_t PlatformVblankCount() { return static_cast<uint32_t>(vblankIndexAt(kernel::now())); }

int PlatformWaitVblankStart(bool withCallbacks) {
  Lock lock = kernel::acquire();
  // At 20000 microseconds the current blank is 1, so the wait runs to blank 2 at 33367.
  int64_t next = vblankTime(vblankIndexAt(kernel::now()) + 1);
  // The condition is never true, so the time-out is the normal end of this wait.
  kernel::wait(lock, [] { return false; }, next, withCallbacks);
  return 0;
}
