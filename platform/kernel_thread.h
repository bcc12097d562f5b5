// Kernel threads on host threads: ids, names, priorities and attributes are recorded;
// priorities order semaphore waiters but are not scheduled.
#pragma once

#include <cstdint>

#include "platform/kernel_types.h"

using KernelThreadEntry = int (*)(uint32_t argLength, void* argBlock);

inline constexpr uint32_t KERNEL_THREAD_ATTR_VFPU = 0x00004000;
inline constexpr uint32_t KERNEL_THREAD_ATTR_USER = 0x80000000;

// Valid priority numbers; a smaller number runs first.
inline constexpr int KERNEL_THREAD_PRIORITY_MIN = 1;
inline constexpr int KERNEL_THREAD_PRIORITY_MAX = 127;
inline constexpr int KERNEL_THREAD_STACK_MIN = 0x200;
inline constexpr int KERNEL_THREAD_NAME_SIZE = 32;

// Thread status bits.
inline constexpr uint32_t KERNEL_THREAD_RUNNING = 0x01;
inline constexpr uint32_t KERNEL_THREAD_WAITING = 0x04;
inline constexpr uint32_t KERNEL_THREAD_DORMANT = 0x10;

struct KernelThreadInfo {
  uint32_t size;  // sizeof(KernelThreadInfo), filled by the caller
  char name[KERNEL_THREAD_NAME_SIZE];
  uint32_t attr;
  uint32_t status;
  KernelThreadEntry entry;
  int32_t stackSize;
  int32_t initPriority;
  int32_t currentPriority;
  int32_t wakeupCount;
  int32_t exitStatus;
};

// Returns the new thread's id (dormant until started) or an error.
KernelUid sceKernelCreateThread(const char* name, KernelThreadEntry entry, int initPriority,
                                int stackSize, uint32_t attr, const void* option);
// Copies argLength bytes of argBlock, followed by a zero byte, for the thread; with a null
// block the thread gets the length as is and a null block.
int sceKernelStartThread(KernelUid thid, uint32_t argLength, const void* argBlock);
// End the calling thread (the Delete form also deletes it); they return only on error.
int sceKernelExitThread(int status);
int sceKernelExitDeleteThread(int status);
// A running thread ends at its next wait, delay or yield (host threads cannot be stopped from
// outside); its id is gone at once.
int sceKernelTerminateDeleteThread(KernelUid thid);
int sceKernelDeleteThread(KernelUid thid);  // dormant threads only

int sceKernelDelayThread(uint32_t microseconds);
int sceKernelDelayThreadCB(uint32_t microseconds);
int sceKernelSleepThread();
int sceKernelSleepThreadCB();
int sceKernelWakeupThread(KernelUid thid);

// Host threads not created here get an id on first use.
KernelUid sceKernelGetThreadId();
int sceKernelGetThreadCurrentPriority();
int sceKernelReferThreadStatus(KernelUid thid, KernelThreadInfo* info);  // thid 0: caller
int sceKernelRotateThreadReadyQueue(int priority);
int sceKernelChangeThreadPriority(KernelUid thid, int priority);  // thid 0: caller
// The thread's exit status once it has ended, else KERNEL_ERROR_WAIT_TIMEOUT; null time-out: no limit.
int sceKernelWaitThreadEnd(KernelUid thid, uint32_t* timeout);
int sceKernelWaitThreadEndCB(KernelUid thid, uint32_t* timeout);
