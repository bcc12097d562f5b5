// The vertical blank at 59.94 Hz: its sub-interrupt handlers, its count and waits for it.
#pragma once

#include <cstdint>

#include "platform/kernel_types.h"

inline constexpr int KERNEL_INTR_VBLANK = 30;
inline constexpr int KERNEL_VBLANK_SUBINTR_COUNT = 16;
// Vertical blanks per 100 seconds.
inline constexpr uint64_t KERNEL_VBLANK_PER_100S = 5994;

using KernelSubIntrHandler = int (*)(int subIntr, void* argument);

int sceKernelRegisterSubIntrHandler(int intr, int subIntr, KernelSubIntrHandler handler, void* argument);
int sceKernelReleaseSubIntrHandler(int intr, int subIntr);
int sceKernelEnableSubIntr(int intr, int subIntr);
int sceKernelDisableSubIntr(int intr, int subIntr);

// Vertical blanks since the clock started.
uint32_t PlatformVblankCount();
// Waits for the start of the next vertical blank; withCallbacks runs the caller's callbacks meanwhile.
int PlatformWaitVblankStart(bool withCallbacks);
