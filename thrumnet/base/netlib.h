// The network library's base: the recursive lock, the millisecond clock, the socket idle
// list and the thread "NetLibIdle" that runs it.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

// Recursive lock over a kernel semaphore. A null lock pointer means the library-wide lock.
struct NetLock {
  int32_t owner;      // kernel thread id of the holder, 0 when free
  int32_t depth;      // nested entries by the owner
  int32_t semaphore;  // kernel semaphore (count 1, max 1), -1 when there is none
};
static_assert(sizeof(NetLock) == 12);

void NetLockInit(NetLock* lock, const char* name);
void NetLockDestroy(NetLock* lock);
int32_t NetLockTry(NetLock* lock);  // 1 when held now, 0 when another thread holds it
void NetLockEnter(NetLock* lock);
void NetLockLeave(NetLock* lock);

// Milliseconds of the system clock, low 32 bits: intervals are unsigned differences.
uint32_t NetClockMs();

using SocketIdleFunc = void (*)(void* reference);
inline constexpr int SOCKET_IDLE_MAX = 32;

void SocketIdleReset();
void SocketIdleAdd(SocketIdleFunc function, void* reference);
void SocketIdleRemove(SocketIdleFunc function, void* reference);
void SocketIdleWait();     // returns once no idle pass is running
void SocketIdleCallAll();  // one idle pass; skipped while another runs

inline constexpr uint32_t NETLIB_IDLE_PERIOD_US = 50000;

void NetLibCreate(int32_t threadPriority);
void NetLibDestroy();
