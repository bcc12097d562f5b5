/*
 * Implements counting semaphores with explicit wait queues. A wait takes its count at once or
 * queues a Waiter that lives on the waiting thread's stack. Signal and delete settle the outcome
 * for the sleeper: under the kernel lock they set granted or deleted, take the Waiter off the
 * queue and announce, and waitSema then turns the flags into a result. Wait and poll take the
 * count directly only while nobody is queued.
 */
#include "platform/kernel_sema.h"

#include <cstring>
#include <list>
#include <unordered_map>

#include "platform/kernel_core.h"

namespace {

using kernel::Lock;

struct Waiter {
  int count;
  int priority;
  bool granted = false;
  bool deleted = false;
};

struct Sema {
  std::string name;
  uint32_t attr;
  int initCount;
  int count;
  int maxCount;
  std::list<Waiter*> waiters;  // in wake order
};

std::unordered_map<KernelUid, std::shared_ptr<Sema>>& semas() {
  static auto* table = new std::unordered_map<KernelUid, std::shared_ptr<Sema>>;  // never destroyed
  return *table;
}

std::shared_ptr<Sema> findSema(KernelUid semid) {
  auto found = semas().find(semid);
  return found == semas().end() ? nullptr : found->second;
}

// Behind every waiter of higher or equal priority (a smaller number is higher), or last.
void enqueue(Sema& sema, Waiter& waiter) {
  auto place = sema.waiters.end();
  // With priorities 10, 20, 20 queued, a new 15 goes between the 10 and the first 20, and a new 20
  // goes to the end. Without the attribute, arrival order decides.
  if (sema.attr & KERNEL_SEMA_ATTR_PRIORITY) {
    place = sema.waiters.begin();
    while (place != sema.waiters.end() && (*place)->priority <= waiter.priority) ++place;
  }
  sema.waiters.insert(place, &waiter);
}

// Hands the count to the waiters in order while the first of them can be served.
void grant(Sema& sema) {
  bool woke = false;
  // Stops at the first waiter that cannot be served, even if a later one could: with a count of 3
  // and requests for 2, 2 and 1, the first is served and the remaining 1 stays in the count.
  while (!sema.waiters.empty() && sema.waiters.front()->count <= sema.count) {
    Waiter* first = sema.waiters.front();
    sema.waiters.pop_front();
    // Taken on the waiter's behalf before it wakes, so no other caller can take the count in
    // between.
    sema.count -= first->count;
    first->granted = true;
    woke = true;
  }
  if (woke) kernel::announce();
}

int waitSema(KernelUid semid, int count, uint32_t* timeout, bool withCallbacks) {
  Lock lock = kernel::acquire();
  // The shared pointer keeps the semaphore alive if it is deleted during the wait.
  std::shared_ptr<Sema> sema = findSema(semid);
  if (!sema) return KERNEL_ERROR_UNKNOWN_SEMID;
  // A request above maxCount could never be met and would block the queue behind it.
  if (count <= 0 || count > sema->maxCount) return KERNEL_ERROR_ILLEGAL_COUNT;
  if (sema->waiters.empty() && sema->count >= count) {
    sema->count -= count;
    return 0;
  }
  // The priority is read once here; a later change does not move the waiter in the queue.
  Waiter waiter{count, kernel::current().priority.load()};
  enqueue(*sema, waiter);
  std::optional<int64_t> deadline = kernel::deadlineFor(timeout);
  kernel::WaitEnd end = kernel::wait(
      lock, [&] { return waiter.granted || waiter.deleted; }, deadline, withCallbacks);
  kernel::writeTimeLeft(timeout, deadline);
  if (waiter.granted) return 0;
  if (waiter.deleted) return KERNEL_ERROR_WAIT_DELETE;
  // Reached only after a time-out. The waiter is still queued and belongs to this stack frame, so
  // it has to leave the list before the return.
  sema->waiters.remove(&waiter);
  grant(*sema);  // a large request that gave up may have held back smaller ones
  return end == kernel::WaitEnd::Timeout ? KERNEL_ERROR_WAIT_TIMEOUT : 0;
}

}  // namespace

KernelUid sceKernelCreateSema(const char* name, uint32_t attr, int initCount, int maxCount,
                              const void* /*option*/) {
  if (maxCount <= 0 || initCount < 0 || initCount > maxCount) return KERNEL_ERROR_ILLEGAL_COUNT;
  auto sema = std::make_shared<Sema>();
  sema->name = std::string(name ? name : "").substr(0, 31);
  sema->attr = attr;
  sema->initCount = initCount;
  sema->count = initCount;
  sema->maxCount = maxCount;
  Lock lock = kernel::acquire();
  KernelUid id = kernel::newId();
  semas()[id] = sema;
  return id;
}

int sceKernelDeleteSema(KernelUid semid) {
  Lock lock = kernel::acquire();
  std::shared_ptr<Sema> sema = findSema(semid);
  if (!sema) return KERNEL_ERROR_UNKNOWN_SEMID;
  // The flags are set before the queue is cleared, since the list is the only way to reach the
  // waiters; each wakes with KERNEL_ERROR_WAIT_DELETE.
  for (Waiter* waiter : sema->waiters) waiter->deleted = true;
  sema->waiters.clear();
  semas().erase(semid);
  kernel::announce();
  return 0;
}

int sceKernelSignalSema(KernelUid semid, int count) {
  Lock lock = kernel::acquire();
  std::shared_ptr<Sema> sema = findSema(semid);
  if (!sema) return KERNEL_ERROR_UNKNOWN_SEMID;
  if (count < 0) return KERNEL_ERROR_ILLEGAL_COUNT;
  // Comparing with the room left avoids overflow in the sum. With a count of 3 and a maximum of 5,
  // a signal of 2 passes and one of 3 is refused, whatever the waiters could have absorbed.
  if (count > sema->maxCount - sema->count) return KERNEL_ERROR_SEMA_OVERFLOW;
  sema->count += count;
  grant(*sema);
  return 0;
}

int sceKernelWaitSema(KernelUid semid, int count, uint32_t* timeout) {
  return waitSema(semid, count, timeout, false);
}

int sceKernelWaitSemaCB(KernelUid semid, int count, uint32_t* timeout) {
  return waitSema(semid, count, timeout, true);
}

int sceKernelPollSema(KernelUid semid, int count) {
  Lock lock = kernel::acquire();
  std::shared_ptr<Sema> sema = findSema(semid);
  if (!sema) return KERNEL_ERROR_UNKNOWN_SEMID;
  if (count <= 0) return KERNEL_ERROR_ILLEGAL_COUNT;
  // Fails while others are queued even if the count would do, so a poll cannot overtake them.
  if (!sema->waiters.empty() || sema->count < count) return KERNEL_ERROR_SEMA_ZERO;
  sema->count -= count;
  return 0;
}

int sceKernelReferSemaStatus(KernelUid semid, KernelSemaInfo* info) {
  Lock lock = kernel::acquire();
  std::shared_ptr<Sema> sema = findSema(semid);
  if (!sema) return KERNEL_ERROR_UNKNOWN_SEMID;
  if (!info || info->size < sizeof(KernelSemaInfo)) return KERNEL_ERROR_ILLEGAL_CONTEXT;
  std::memset(info->name, 0, sizeof info->name);
  // string::copy writes no terminating zero; the cleared buffer and its spare last byte supply it.
  sema->name.copy(info->name, sizeof info->name - 1);
  info->attr = sema->attr;
  info->initCount = sema->initCount;
  info->currentCount = sema->count;
  info->maxCount = sema->maxCount;
  info->waitingThreads = static_cast<int32_t>(sema->waiters.size());
  return 0;
}
