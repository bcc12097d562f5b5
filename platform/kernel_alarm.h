// One-shot alarms, re-armed by their handler's result; handlers run outside any kernel thread.
#pragma once

#include <cstdint>

#include "platform/kernel_types.h"

// Returns the delay to the next call in microseconds, or 0 to stop.
using KernelAlarmHandler = uint32_t (*)(void* common);

KernelUid sceKernelSetAlarm(uint32_t microseconds, KernelAlarmHandler handler, void* common);
int sceKernelCancelAlarm(KernelUid alarmId);
