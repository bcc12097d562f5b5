/*
 * Keeps the pending alarms in one table under the kernel lock and runs their handlers with that
 * lock released. The interrupt code reads the earliest due time from alarmNextDue and passes it to
 * alarmFire, which picks the entry again by itself, so the lock must stay held between the two
 * calls.
 */
#include "platform/kernel_alarm.h"

#include <map>

#include "platform/kernel_core.h"

namespace {

using kernel::Lock;

struct Alarm {
  int64_t due;
  KernelAlarmHandler handler;
  void* common;
  bool firing = false;
};

std::map<KernelUid, Alarm>& alarms() {
  static auto* table = new std::map<KernelUid, Alarm>;  // never destroyed
  return *table;
}

// The first of the alarms due soonest (ties in id order).
std::map<KernelUid, Alarm>::iterator soonest() {
  auto best = alarms().end();
  for (auto it = alarms().begin(); it != alarms().end(); ++it) {
    if (it->second.firing) continue;
    if (best == alarms().end() || it->second.due < best->second.due) best = it;
  }
  return best;
}

}  // namespace

namespace kernel {

std::optional<int64_t> alarmNextDue() {
  auto next = soonest();
  if (next == alarms().end()) return std::nullopt;
  return next->second.due;
}

void alarmFire(Lock& lock, int64_t at) {
  auto next = soonest();
  if (next == alarms().end()) return;
  KernelUid id = next->first;
  // The copy keeps the handler and its argument usable once the lock is released and a cancel may
  // erase the entry.
  Alarm alarm = next->second;
  // Out of the running while its handler runs; a cancel from the handler removes it.
  next->second.firing = true;
  interruptEntered();
  lock.unlock();
  uint32_t again = alarm.handler(alarm.common);
  lock.lock();
  interruptLeft();
  auto still = alarms().find(id);
  if (still == alarms().end()) return;
  if (again == 0) {
    alarms().erase(still);
  } else {
    // Counted from the due time, not from the present: an alarm due at 1000 whose handler returns
    // 500 is next due at 1500, however late it ran.
    still->second.due = at + again;
    still->second.firing = false;
  }
}

}  // namespace kernel

KernelUid sceKernelSetAlarm(uint32_t microseconds, KernelAlarmHandler handler, void* common) {
  if (!handler) return KERNEL_ERROR_ILLEGAL_ENTRY;
  Lock lock = kernel::acquire();
  KernelUid id = kernel::newId();
  alarms()[id] = Alarm{kernel::now() + microseconds, handler, common};
  // The new alarm may be due before the event the interrupt thread sleeps for.
  kernel::kickInterruptThread();
  return id;
}

int sceKernelCancelAlarm(KernelUid alarmId) {
  Lock lock = kernel::acquire();
  return alarms().erase(alarmId) == 1 ? 0 : KERNEL_ERROR_UNKNOWN_ALMID;
}
