// Counting semaphores with a maximum; waiters queue by priority or in arrival order.
#pragma once

#include <cstdint>

#include "platform/kernel_types.h"

inline constexpr uint32_t KERNEL_SEMA_ATTR_FIFO = 0x000;
inline constexpr uint32_t KERNEL_SEMA_ATTR_PRIORITY = 0x100;  // waiters queued by thread priority

struct KernelSemaInfo {
  uint32_t size;  // sizeof(KernelSemaInfo), filled by the caller
  char name[32];
  uint32_t attr;
  int32_t initCount;
  int32_t currentCount;
  int32_t maxCount;
  int32_t waitingThreads;
};

KernelUid sceKernelCreateSema(const char* name, uint32_t attr, int initCount, int maxCount,
                              const void* option);
// Waiters of a deleted semaphore return KERNEL_ERROR_WAIT_DELETE.
int sceKernelDeleteSema(KernelUid semid);
int sceKernelSignalSema(KernelUid semid, int count);
int sceKernelWaitSema(KernelUid semid, int count, uint32_t* timeout);
int sceKernelWaitSemaCB(KernelUid semid, int count, uint32_t* timeout);
int sceKernelPollSema(KernelUid semid, int count);  // KERNEL_ERROR_SEMA_ZERO when short
int sceKernelReferSemaStatus(KernelUid semid, KernelSemaInfo* info);
