/*
 * Records notifications under the kernel lock and delivers them later on the owning thread.
 * sceKernelNotifyCallback only raises a count, keeps the latest argument and announces; the owner
 * then runs the function from sceKernelCheckCallback or from inside kernel::wait.
 */
#include "platform/kernel_callback.h"

#include <map>
#include <string>

#include "platform/kernel_core.h"

namespace {

using kernel::Lock;

struct Callback {
  std::string name;
  KernelUid owner;
  KernelCallbackFunction function;
  void* common;
  int notifyCount = 0;
  int notifyArgument = 0;
};

// Ordered by id, so that a thread's callbacks run in creation order.
std::map<KernelUid, Callback>& callbacks() {
  static auto* table = new std::map<KernelUid, Callback>;  // never destroyed
  return *table;
}

}  // namespace

namespace kernel {

bool hasNotifiedCallbacks(KernelUid owner) {
  for (const auto& [id, callback] : callbacks()) {
    if (callback.owner == owner && callback.notifyCount > 0) return true;
  }
  return false;
}

int runNotifiedCallbacks(Lock& lock, KernelUid owner) {
  int ran = 0;
  for (;;) {
    // The search starts over each round, because the table can change while the lock is released
    // and a kept iterator could dangle.
    auto found = callbacks().begin();
    while (found != callbacks().end() && !(found->second.owner == owner && found->second.notifyCount > 0)) {
      ++found;
    }
    if (found == callbacks().end()) return ran;
    KernelUid id = found->first;
    Callback call = found->second;
    // Cleared before the call, so a notification made while the function runs is kept and leads to
    // another round.
    found->second.notifyCount = 0;
    lock.unlock();
    int result = call.function(call.notifyCount, call.notifyArgument, call.common);
    lock.lock();
    if (result != 0) callbacks().erase(id);
    ++ran;
  }
}

}  // namespace kernel

KernelUid sceKernelCreateCallback(const char* name, KernelCallbackFunction function, void* common) {
  if (!function) return KERNEL_ERROR_ILLEGAL_ENTRY;
  Lock lock = kernel::acquire();
  KernelUid id = kernel::newId();
  callbacks()[id] = Callback{std::string(name ? name : "").substr(0, 31), kernel::current().id, function, common};
  return id;
}

int sceKernelDeleteCallback(KernelUid cbid) {
  Lock lock = kernel::acquire();
  return callbacks().erase(cbid) == 1 ? 0 : KERNEL_ERROR_UNKNOWN_CBID;
}

int sceKernelNotifyCallback(KernelUid cbid, int argument) {
  Lock lock = kernel::acquire();
  auto found = callbacks().find(cbid);
  if (found == callbacks().end()) return KERNEL_ERROR_UNKNOWN_CBID;
  // Notifications merge until delivery: three of them with arguments 5, 6 and 7 give one call with
  // count 3 and argument 7.
  ++found->second.notifyCount;
  found->second.notifyArgument = argument;
  kernel::announce();
  return 0;
}

int sceKernelCheckCallback() {
  Lock lock = kernel::acquire();
  return kernel::runNotifiedCallbacks(lock, kernel::current().id);
}
