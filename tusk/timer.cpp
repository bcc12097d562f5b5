/*
 * Counts ticks from a repeating kernel alarm and runs registered functions once that count reaches
 * their due tick. The alarm itself does no more than count; the functions run inside
 * SYS_runUpdates, in slot order, in the context of its caller.
 */
#include "tusk/timer.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/kernel_alarm.h"
#include "platform/kernel_intr.h"

namespace {

struct UpdateSlot {
  SysUpdateFunction function;
  int period;
  uint32_t due;
  uint8_t busy;
};

std::atomic<int> gRate{0};
uint32_t gPeriodMicros = 0;
std::atomic<uint32_t> gTicks{0};
std::atomic<uint32_t> gLastElapsed{0};

UpdateSlot gUpdates[SYS_UPDATE_SLOTS];
int gRegistrationNesting = 0;

uint32_t tick(void* /*common*/) {
  gTicks.fetch_add(1, std::memory_order_relaxed);
  // The returned delay arms the alarm again; 0 would end it.
  return gPeriodMicros;
}

// The slot for a registration that interrupts `skip` others in progress: those keep the
// first free slots for themselves.
int chooseSlot(SysUpdateFunction function, int skip) {
  int chosen = -1;
  for (int slot = 0; slot < SYS_UPDATE_SLOTS; ++slot) {
    if (gUpdates[slot].function == function) {
      // An existing entry wins over a free slot seen earlier, so adding a function again replaces
      // it. With slots 0 and 1 taken and skip 1, a new function passes over slot 2 and gets 3.
      chosen = slot;
    } else if (chosen < 0 && !gUpdates[slot].function) {
      if (skip == 0) {
        chosen = slot;
      } else {
        --skip;
      }
    }
  }
  return chosen;
}

}  // namespace

int TIMER_start(int rate) {
  if (gRate.load() != 0) return gRate.load();
  if (rate == 0) rate = TIMER_DEFAULT_RATE;
  // Set before the alarm starts, because tick returns it; rate 60 gives 16666, the fraction being
  // cut.
  gPeriodMicros = static_cast<uint32_t>((1.0f / static_cast<float>(rate)) * 1000000.0f);
  gRate = rate;
  sceKernelSetAlarm(gPeriodMicros, tick, nullptr);
  return rate;
}

int TIMER_getRate() { return gRate.load(); }

uint32_t TIMER_getTicks() { return gTicks.load(std::memory_order_relaxed); }

uint32_t TIMER_getElapsedTicks() {
  uint32_t now = TIMER_getTicks();
  // All callers share one mark, so each gets the ticks since the last call by any of them.
  return now - gLastElapsed.exchange(now);
}

uint64_t TIMER_getTime() {
  uint64_t tick = 0;
  sceRtcGetCurrentTick(&tick);
  return tick * 222u;
}

void SYS_addUpdate(SysUpdateFunction function, int period, int firstDelay) {
  int nesting = gRegistrationNesting++;
  if (period == -1) {
    period = 0;
  } else if (period == 0) {
    period = 1;
  }
  int slot = chooseSlot(function, nesting);
  if (slot >= 0) gUpdates[slot] = UpdateSlot{function, period, TIMER_getTicks() + uint32_t(firstDelay), 0};
  --gRegistrationNesting;
}

void SYS_removeUpdate(SysUpdateFunction function) {
  for (UpdateSlot& slot : gUpdates) {
    if (slot.function == function) {
      slot = UpdateSlot{};
      return;
    }
  }
}

int SYS_runUpdates(int argument) {
  int result = 0;
  for (UpdateSlot& slot : gUpdates) {
    uint32_t now = TIMER_getTicks();
    // Due when the tick count has reached the due tick (wrapping difference).
    if (!slot.function || slot.busy || int32_t(now - slot.due) < 0) continue;
    SysUpdateFunction function = slot.function;
    slot.busy = 1;
    result |= function(argument, int32_t(now - slot.due));
    // The function may have removed itself, and another taken the slot.
    if (slot.function != function) continue;
    // Counted from now and not from the old due tick, so missed periods are not made up: due 100,
    // period 10, run at 107 gives lateness 7 and next due 117.
    slot.due = now + uint32_t(slot.period);
    slot.busy = 0;
  }
  return result;
}

void VBLANK_setHandler(int subIntr, VblankHandler handler, void* argument) {
  if (!handler) {
    sceKernelReleaseSubIntrHandler(KERNEL_INTR_VBLANK, subIntr);
    return;
  }
  if (sceKernelRegisterSubIntrHandler(KERNEL_INTR_VBLANK, subIntr, handler, argument) >= 0) {
    sceKernelEnableSubIntr(KERNEL_INTR_VBLANK, subIntr);
  }
}
