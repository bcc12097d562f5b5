/*
 * Starts kernel threads as detached host threads and keeps their records in an id table guarded by
 * the kernel lock. Creating enters a dormant record; starting copies the argument and hands a
 * shared reference to hostThreadMain, which runs the entry and marks the record dormant again with
 * its exit status. A thread made by the host gets a record through current() when it first calls
 * in. Waiters test predicates over these records, so markEnded and sceKernelWakeupThread call
 * announce() after changing them. Termination is a request stored in the record, which the target
 * carries out itself.
 */
#include "platform/kernel_thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/kernel_core.h"

namespace kernel {

namespace {

// The host stack is never smaller than this: sanitizers and host libraries need more than
// the console's small stacks.
constexpr size_t kHostStackMin = 1u << 20;
constexpr int kHostThreadPriority = 32;

// Kernel state is never destroyed: threads may still run while the process exits.
std::unordered_map<KernelUid, std::shared_ptr<Thread>>& threads() {
  static auto* table = new std::unordered_map<KernelUid, std::shared_ptr<Thread>>;
  return *table;
}

// Owning reference to the calling thread's record. It keeps the record valid after the id has left
// the table, as happens when a running thread is terminated.
thread_local std::shared_ptr<Thread> tCurrent;

// Must be called without the kernel lock, which it takes itself to enter the record. No entry is
// set, the case the entry test in sceKernelStartThread turns away.
std::shared_ptr<Thread> adoptHostThread() {
  auto thread = std::make_shared<Thread>();
  thread->id = newId();
  thread->name = "host";
  thread->attr = KERNEL_THREAD_ATTR_USER;
  thread->initPriority = kHostThreadPriority;
  thread->priority = kHostThreadPriority;
  thread->status = KERNEL_THREAD_RUNNING;
  std::lock_guard lock(mutex());
  threads()[thread->id] = thread;
  return thread;
}

// Lock held: the thread has ended; wake its joiners and drop it when it is to be deleted.
void markEnded(Thread& thread, int status) {
  thread.exitStatus = status;
  thread.status = KERNEL_THREAD_DORMANT;
  // Erasing drops only the table's reference; the ending thread still holds the record through
  // tCurrent. After sceKernelTerminateDeleteThread the id is already gone and this does nothing.
  if (thread.deleteOnEnd) threads().erase(thread.id);
  announce();
}

void* hostThreadMain(void* record) {
  // The reference travels in a heap object because sceKernelStartThread may return before this
  // code runs. From here on the new thread owns and frees it.
  std::shared_ptr<Thread>* owned = static_cast<std::shared_ptr<Thread>*>(record);
  tCurrent = std::move(*owned);
  delete owned;
  Thread& self = *tCurrent;
  void* block = self.argBlock.empty() ? nullptr : self.argBlock.data();
  int status = self.entry(self.argLength, block);
  Lock lock(mutex());
  markEnded(self, status);
  return nullptr;
}

bool validPriority(int priority) {
  return priority >= KERNEL_THREAD_PRIORITY_MIN && priority <= KERNEL_THREAD_PRIORITY_MAX;
}

// For use after a failed lookup: zero and negative ids are illegal, positive ones merely unknown.
int lookupError(KernelUid thid) { return thid <= 0 ? KERNEL_ERROR_ILLEGAL_THID : KERNEL_ERROR_UNKNOWN_THID; }

int waitEnd(KernelUid thid, uint32_t* timeout, bool withCallbacks) {
  Lock lock = acquire();
  // The shared reference keeps the exit status readable even if the thread is deleted while the
  // caller waits.
  std::shared_ptr<Thread> thread = findThread(thid);
  if (!thread) return lookupError(thid);
  // Id 0 resolves to the caller, so 0 and the caller's own id both end here; a thread waiting for
  // its own end would block itself.
  if (thread.get() == &current()) return KERNEL_ERROR_ILLEGAL_THID;
  std::optional<int64_t> deadline = deadlineFor(timeout);
  WaitEnd end = wait(
      lock, [&] { return thread->status.load() == KERNEL_THREAD_DORMANT; }, deadline, withCallbacks);
  writeTimeLeft(timeout, deadline);
  return end == WaitEnd::Timeout ? KERNEL_ERROR_WAIT_TIMEOUT : thread->exitStatus;
}

int delay(uint32_t microseconds, bool withCallbacks) {
  Lock lock = acquire();
  // The predicate is never true, so the deadline sets the length: 1500 means now() + 1500.
  wait(lock, [] { return false; }, now() + microseconds, withCallbacks);
  return 0;
}

int sleep(bool withCallbacks) {
  Lock lock = acquire();
  Thread& self = current();
  // Wakeups are counted, not lost: after two sceKernelWakeupThread calls, the next two sleeps find
  // the count at 2 and then 1 and have nothing to wait for.
  wait(lock, [&] { return self.wakeupCount > 0; }, std::nullopt, withCallbacks);
  --self.wakeupCount;
  return 0;
}

}  // namespace

Thread& current() {
  if (!tCurrent) tCurrent = adoptHostThread();
  return *tCurrent;
}

Lock acquire() {
  // Must come before locking: a host thread without a record is registered here, and
  // adoptHostThread takes the same lock.
  current();
  return Lock(mutex());
}

// The caller holds the lock, as the table is read without taking it here.
std::shared_ptr<Thread> findThread(KernelUid thid) {
  if (thid == 0) return tCurrent ? tCurrent : nullptr;
  auto found = threads().find(thid);
  return found == threads().end() ? nullptr : found->second;
}

void endCurrentThread(int status, bool deleteIt) {
  {
    Lock lock = acquire();
    Thread& self = current();
    // Combined with the old value so that a deletion already requested by another thread survives
    // a plain exit.
    self.deleteOnEnd = self.deleteOnEnd || deleteIt;
    markEnded(self, status);
  }
  pthread_exit(nullptr);
}

}  // namespace kernel

using kernel::Lock;

KernelUid sceKernelCreateThread(const char* name, KernelThreadEntry entry, int initPriority,
                                int stackSize, uint32_t attr, const void* /*option*/) {
  if (!entry) return KERNEL_ERROR_ILLEGAL_ENTRY;
  if (!kernel::validPriority(initPriority)) return KERNEL_ERROR_ILLEGAL_PRIORITY;
  if (stackSize < KERNEL_THREAD_STACK_MIN) return KERNEL_ERROR_ILLEGAL_STACK_SIZE;
  auto thread = std::make_shared<kernel::Thread>();
  thread->id = kernel::newId();
  // Keeps at most 31 characters, leaving room for the terminator in KernelThreadInfo.
  thread->name = std::string(name ? name : "").substr(0, KERNEL_THREAD_NAME_SIZE - 1);
  thread->attr = attr;
  thread->entry = entry;
  thread->stackSize = stackSize;
  thread->initPriority = initPriority;
  thread->priority = initPriority;
  Lock lock = kernel::acquire();
  kernel::threads()[thread->id] = thread;
  return thread->id;
}

int sceKernelStartThread(KernelUid thid, uint32_t argLength, const void* argBlock) {
  Lock lock = kernel::acquire();
  std::shared_ptr<kernel::Thread> thread = thid == 0 ? nullptr : kernel::findThread(thid);
  if (!thread) return kernel::lookupError(thid);
  if (thread->status.load() != KERNEL_THREAD_DORMANT || !thread->entry) return KERNEL_ERROR_NOT_DORMANT;
  thread->argLength = argLength;
  thread->argBlock.clear();
  if (argBlock) {
    const uint8_t* bytes = static_cast<const uint8_t*>(argBlock);
    thread->argBlock.assign(bytes, bytes + argLength);
    // The extra byte is not counted in argLength. It also keeps the block non-empty when argLength
    // is 0, so the entry still receives a non-null pointer.
    thread->argBlock.push_back(0);
  }
  // A restart begins afresh: priority changes and unused wakeups from the previous run are
  // dropped.
  thread->priority = thread->initPriority;
  thread->wakeupCount = 0;
  // Set before the host thread exists. A thread that finishes at once needs the lock held here to
  // mark itself dormant, so its ending cannot be overwritten.
  thread->status = KERNEL_THREAD_RUNNING;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, std::max<size_t>(kernel::kHostStackMin, size_t(thread->stackSize)));
  pthread_t host;
  auto* handOver = new std::shared_ptr<kernel::Thread>(thread);
  int created = pthread_create(&host, &attributes, kernel::hostThreadMain, handOver);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    // No host thread took the reference over, so it is freed here and the record can be started
    // again.
    delete handOver;
    thread->status = KERNEL_THREAD_DORMANT;
    return KERNEL_ERROR_NO_MEMORY;
  }
  return 0;
}

int sceKernelExitThread(int status) { kernel::endCurrentThread(status, false); }

int sceKernelExitDeleteThread(int status) { kernel::endCurrentThread(status, true); }

int sceKernelTerminateDeleteThread(KernelUid thid) {
  Lock lock = kernel::acquire();
  std::shared_ptr<kernel::Thread> thread = thid == 0 ? nullptr : kernel::findThread(thid);
  if (!thread) return kernel::lookupError(thid);
  if (thread.get() == &kernel::current()) return KERNEL_ERROR_ILLEGAL_THID;
  // The id goes first, so later lookups fail, while joiners keep waiting on the reference they
  // hold until the thread really ends.
  kernel::threads().erase(thid);
  if (thread->status.load() != KERNEL_THREAD_DORMANT) {
    thread->terminateRequested = true;
    thread->deleteOnEnd = true;
  }
  kernel::announce();
  return 0;
}

int sceKernelDeleteThread(KernelUid thid) {
  Lock lock = kernel::acquire();
  std::shared_ptr<kernel::Thread> thread = thid == 0 ? nullptr : kernel::findThread(thid);
  if (!thread) return kernel::lookupError(thid);
  if (thread->status.load() != KERNEL_THREAD_DORMANT) return KERNEL_ERROR_NOT_DORMANT;
  kernel::threads().erase(thid);
  return 0;
}

int sceKernelDelayThread(uint32_t microseconds) { return kernel::delay(microseconds, false); }

int sceKernelDelayThreadCB(uint32_t microseconds) { return kernel::delay(microseconds, true); }

int sceKernelSleepThread() { return kernel::sleep(false); }

int sceKernelSleepThreadCB() { return kernel::sleep(true); }

int sceKernelWakeupThread(KernelUid thid) {
  Lock lock = kernel::acquire();
  std::shared_ptr<kernel::Thread> thread = kernel::findThread(thid);
  if (!thread) return kernel::lookupError(thid);
  ++thread->wakeupCount;
  kernel::announce();
  return 0;
}

KernelUid sceKernelGetThreadId() { return kernel::current().id; }

int sceKernelGetThreadCurrentPriority() { return kernel::current().priority.load(); }

int sceKernelReferThreadStatus(KernelUid thid, KernelThreadInfo* info) {
  Lock lock = kernel::acquire();
  std::shared_ptr<kernel::Thread> thread = kernel::findThread(thid);
  if (!thread) return kernel::lookupError(thid);
  if (!info || info->size < sizeof(KernelThreadInfo)) return KERNEL_ERROR_ILLEGAL_CONTEXT;
  std::memset(info->name, 0, sizeof info->name);
  thread->name.copy(info->name, sizeof info->name - 1);
  info->attr = thread->attr;
  info->status = thread->status.load();
  info->entry = thread->entry;
  info->stackSize = thread->stackSize;
  info->initPriority = thread->initPriority;
  info->currentPriority = thread->priority.load();
  info->wakeupCount = thread->wakeupCount;
  info->exitStatus = thread->exitStatus;
  return 0;
}

int sceKernelRotateThreadReadyQueue(int priority) {
  if (priority != 0 && !kernel::validPriority(priority)) return KERNEL_ERROR_ILLEGAL_PRIORITY;
  {
    Lock lock = kernel::acquire();
    if (kernel::current().terminateRequested) {
      // endCurrentThread takes the lock itself, so it must be released first.
      lock.unlock();
      kernel::endCurrentThread(0, true);
    }
  }
  sched_yield();
  return 0;
}

int sceKernelChangeThreadPriority(KernelUid thid, int priority) {
  Lock lock = kernel::acquire();
  std::shared_ptr<kernel::Thread> thread = kernel::findThread(thid);
  if (!thread) return kernel::lookupError(thid);
  if (!kernel::validPriority(priority)) return KERNEL_ERROR_ILLEGAL_PRIORITY;
  // initPriority stays as created and returns at the next start.
  thread->priority = priority;
  return 0;
}

int sceKernelWaitThreadEnd(KernelUid thid, uint32_t* timeout) { return kernel::waitEnd(thid, timeout, false); }

int sceKernelWaitThreadEndCB(KernelUid thid, uint32_t* timeout) { return kernel::waitEnd(thid, timeout, true); }
