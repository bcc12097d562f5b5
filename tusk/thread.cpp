/*
 * Wraps kernel threads and semaphores in small records that the caller owns, and carries the
 * program through its last steps when it stops. THREAD_initMain must run on the main thread before
 * a null record is used, because null resolves to the id stored there. The mutex keeps owner and
 * depth beside a semaphore of one, so its holder can re-enter without a kernel wait. A fatal stop
 * goes from SYS_fatalAt through SYS_defaultFatalHandler, which stores and logs the text, to
 * SYS_haltAt, which passes the report and the exit hooks to PlatformHalt.
 */
#include "tusk/thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/halt.h"
#include "platform/kernel_sema.h"
#include "platform/kernel_thread.h"
#include "tusk/log.h"
#include "tusk/timer.h"

namespace {

TuskThread gMainThread{0, 0};

struct PriorityClass {
  int priorityClass;
  int kernelPriority;
};

// A smaller kernel number is more urgent, so class 3 (kernel 9) runs ahead of class 0 (30), and
// class -3 (120) comes last.
constexpr PriorityClass kPriorities[] = {
    {3, 9}, {2, 20}, {1, 25}, {0, 30}, {-1, 50}, {-2, 100}, {-3, 120},
};

int priorityOf(int priorityClass, int otherwise) {
  for (const PriorityClass& entry : kPriorities) {
    if (entry.priorityClass == priorityClass) return entry.kernelPriority;
  }
  return otherwise;
}

// What the kernel copies to the new thread.
struct StartBlock {
  TuskThreadEntry entry;
  void* argument;
};

int startTuskThread(uint32_t /*length*/, void* block) {
  const StartBlock* start = static_cast<const StartBlock*>(block);
  return start->entry(start->argument);
}

int32_t mainThreadId() { return std::atomic_ref<int32_t>(gMainThread.threadId).load(); }

// Owner and depth are read by threads that do not hold the mutex.
std::atomic_ref<int32_t> ownerOf(TuskMutex* mutex) { return std::atomic_ref<int32_t>(mutex->owner); }
std::atomic_ref<int32_t> depthOf(TuskMutex* mutex) { return std::atomic_ref<int32_t>(mutex->depth); }

SysExitHook gExitHooks[SYS_EXIT_HOOK_SLOTS];

// Where the fatal stop was called from, for the halt's report.
struct FatalSite {
  const char* file = nullptr;
  int line = 0;
  bool hasMessage = false;
  char message[SYS_FATAL_MESSAGE_SIZE] = {};
};
FatalSite gFatalSite;

}  // namespace

void THREAD_initMain() {
  gMainThread.magic = THREAD_MAGIC;
  std::atomic_ref<int32_t>(gMainThread.threadId).store(sceKernelGetThreadId());
}

int THREAD_create(TuskThread* thread, TuskThreadEntry entry, void* argument, void* /*stackBlock*/,
                  int stackSize, int priorityClass) {
  thread->threadId = sceKernelCreateThread("TuskThread", startTuskThread, priorityOf(priorityClass, 0),
                                           stackSize, KERNEL_THREAD_ATTR_USER, nullptr);
  if (thread->threadId < 0) return 0;
  thread->magic = THREAD_MAGIC;
  // The kernel copies this block, so it may live on this stack; what argument points to is not
  // copied and must stay valid while the thread uses it.
  StartBlock start{entry, argument};
  sceKernelStartThread(thread->threadId, sizeof start, &start);
  return 1;
}

int THREAD_destroy(TuskThread* thread) { return sceKernelTerminateDeleteThread(thread->threadId); }

void THREAD_sleep(int ms) {
  if (ms > 0) {
    sceKernelDelayThread(uint32_t(ms) * 1000u);
    return;
  }
  // The status call needs size filled in first, and id 0 means the caller. Rotating the queue of
  // the caller's own priority lets threads of equal priority run; less urgent ones still wait.
  KernelThreadInfo info{};
  info.size = sizeof info;
  sceKernelReferThreadStatus(0, &info);
  sceKernelRotateThreadReadyQueue(info.currentPriority);
}

int THREAD_isCurrent(const TuskThread* thread) {
  if (thread == THREAD_SELF) return 1;
  int32_t id = thread ? thread->threadId : mainThreadId();
  return sceKernelGetThreadId() == id ? 1 : 0;
}

int THREAD_setPriority(TuskThread* thread, int priorityClass) {
  int32_t id = thread == THREAD_SELF ? 0 : thread ? thread->threadId : mainThreadId();
  sceKernelChangeThreadPriority(id, priorityOf(priorityClass, 30));
  return 1;
}

int THREAD_join(TuskThread* thread, int n) {
  // Before TIMER_start the rate is 0; count in ticks of the default rate then.
  int rate = TIMER_getRate() > 0 ? TIMER_getRate() : TIMER_DEFAULT_RATE;
  // At rate 100, n = 50 gives 50 * 1000 / 100 = 500 microseconds; a negative n counts as 0.
  uint32_t timeout = uint32_t(n > 0 ? n : 0) * 1000u / uint32_t(rate);
  int result = sceKernelWaitThreadEnd(thread->threadId, &timeout);
  bool ended = result != KERNEL_ERROR_WAIT_TIMEOUT && result != KERNEL_ERROR_UNKNOWN_THID &&
               result != KERNEL_ERROR_ILLEGAL_THID;
  return ended ? 1 : 0;
}

int MUTEX_create(TuskMutex* mutex) {
  ownerOf(mutex).store(0);
  depthOf(mutex).store(0);
  mutex->semaphore = sceKernelCreateSema("TuskMutex", KERNEL_SEMA_ATTR_PRIORITY, 1, 1, nullptr);
  return 0;
}

int MUTEX_destroy(TuskMutex* mutex) { return sceKernelDeleteSema(mutex->semaphore); }

void MUTEX_lock(TuskMutex* mutex) {
  int32_t self = sceKernelGetThreadId();
  // A thread stores no id here but its own, so it finds a match only while it is the holder, and
  // the read needs no lock.
  if (ownerOf(mutex).load() == self) {
    depthOf(mutex).fetch_add(1);
    return;
  }
  sceKernelWaitSema(mutex->semaphore, 1, nullptr);
  ownerOf(mutex).store(self);
  depthOf(mutex).fetch_add(1);
}

void MUTEX_unlock(TuskMutex* mutex) {
  if (depthOf(mutex).fetch_sub(1) - 1 > 0) return;
  // The owner is cleared before the signal: a waiter may run at once and store its id, which a
  // later 0 would wipe, and its next nested lock would then wait on itself.
  ownerOf(mutex).store(0);
  sceKernelSignalSema(mutex->semaphore, 1);
}

void SYS_fatalAt(const char* file, int line, const char* format, ...) {
  char text[SYS_FATAL_MESSAGE_SIZE] = "";
  if (format) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
  }
  gFatalSite.file = file;
  gFatalSite.line = line;
  SYS_defaultFatalHandler("%s", text);
}

void SYS_defaultFatalHandler(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(gFatalSite.message, sizeof gFatalSite.message, format ? format : "", arguments);
  va_end(arguments);
  gFatalSite.hasMessage = true;
  LOG_printf(LOG_ALERT, "ERROR: %s", gFatalSite.message);
  SYS_halt();
}

void SYS_haltAt(const char* file, int line) {
  // A stop through SYS_fatalAt reports the place stored there; a plain SYS_halt with nothing
  // stored reports its own place and the text "halt".
  bool fromFatal = gFatalSite.file != nullptr;
  PlatformHalt(gFatalSite.hasMessage ? gFatalSite.message : "halt", fromFatal ? gFatalSite.file : file,
               fromFatal ? gFatalSite.line : line, SYS_runExitHooks);
}

void SYS_runExitHooks() {
  for (int slot = SYS_EXIT_HOOK_SLOTS - 1; slot >= 0; --slot) {
    SysExitHook hook = gExitHooks[slot];
    // Emptied before the call, so that a hook that stops again is not run twice.
    gExitHooks[slot] = nullptr;
    if (hook) hook();
  }
}

// A hook already present is not added twice. The first free slot is taken, so without removals the
// latest hook runs first, as SYS_runExitHooks counts down.
void SYS_addExitHook(SysExitHook hook) {
  for (SysExitHook registered : gExitHooks) {
    if (registered == hook) return;
  }
  for (SysExitHook& slot : gExitHooks) {
    if (!slot) {
      slot = hook;
      return;
    }
  }
}

void SYS_removeExitHook(SysExitHook hook) {
  for (SysExitHook& slot : gExitHooks) {
    if (slot == hook) {
      slot = nullptr;
      return;
    }
  }
}
