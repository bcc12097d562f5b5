/*
 * Emulates connecting to an access point with a queue of timed events and one worker thread. Calls
 * from the program check their arguments, then queue events; workerLoop takes these one at a time,
 * waits out the delay and lets deliver change the state and call the handlers. One Control,
 * guarded by its mutex, holds the queue, state and handler table. Init starts the worker, and
 * Connect, Disconnect and GetInfo refuse to work without it, while handlers may be added before
 * Init.
 */
#include "platform/net_apctl.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/settings.h"

namespace {

constexpr int HANDLER_MAX = 8;

struct Handler {
  NetApctlHandler function = nullptr;
  void* argument = nullptr;
};

// The new state travels with the event and takes effect on delivery, so GetState still answers the
// old state just after a post.
struct PendingEvent {
  int event;
  int newState;
  int32_t error;
};

struct Control {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  std::thread worker;
  std::deque<PendingEvent> queue;
  int state = NET_APCTL_STATE_DISCONNECTED;
  Handler handlers[HANDLER_MAX];
  // 0 means no failure is waiting.
  int32_t injectedFailure = 0;
};

Control& control() {
  // Never destroyed: the control thread may still run when the program ends.
  static Control& instance = *new Control;
  return instance;
}

// A setting with no leading number reads as 0, which delivers events without a wait.
std::chrono::milliseconds eventDelay() {
  return std::chrono::milliseconds(std::atoi(PlatformSetting("net.apctl.delay_ms", "20")));
}

// Expects the mutex held and returns with it held. The state is set before the handlers run, so
// one that calls GetState sees the new value.
void deliver(Control& self, std::unique_lock<std::mutex>& lock, const PendingEvent& pending) {
  int oldState = self.state;
  self.state = pending.newState;
  Handler handlers[HANDLER_MAX];
  std::memcpy(handlers, self.handlers, sizeof(handlers));
  // Handlers run unlocked because they may call back into this control, and the mutex is not
  // recursive. They run from the copy, so one deleted meanwhile can still get this event.
  lock.unlock();
  for (const Handler& handler : handlers) {
    if (handler.function) handler.function(oldState, pending.newState, pending.event, pending.error, handler.argument);
  }
  lock.lock();
}

void workerLoop(Control& self) {
  std::unique_lock lock(self.mutex);
  while (self.running) {
    if (self.queue.empty()) {
      self.changed.wait(lock);
      continue;
    }
    // Each event waits out its delay; a disconnect or shut-down meanwhile may drop it.
    self.changed.wait_for(lock, eventDelay(), [&] { return !self.running; });
    // The wait released the mutex, so the queue is looked at afresh. With a 20 ms delay, a connect
    // at 0 ms and a disconnect at 15 ms, the front at 20 ms is the disconnect, and the connect's
    // events are gone.
    if (!self.running || self.queue.empty()) continue;
    PendingEvent pending = self.queue.front();
    self.queue.pop_front();
    deliver(self, lock, pending);
  }
}

// The caller must hold the mutex.
void post(Control& self, int event, int newState, int32_t error) {
  self.queue.push_back({event, newState, error});
  self.changed.notify_all();
}

}  // namespace

int sceNetApctlInit(int stackSize, int priority) {
  if (stackSize < 0 || priority <= 0) return NET_APCTL_ERROR_BAD_ARGUMENT;
  Control& self = control();
  std::lock_guard lock(self.mutex);
  if (self.running) return NET_APCTL_ERROR_BUSY;
  self.running = true;
  self.state = NET_APCTL_STATE_DISCONNECTED;
  self.queue.clear();
  // The new thread blocks on the mutex until this call returns, so it sees the finished set-up.
  self.worker = std::thread(workerLoop, std::ref(self));
  return 0;
}

int sceNetApctlTerm() {
  Control& self = control();
  {
    std::lock_guard lock(self.mutex);
    if (!self.running) return NET_APCTL_ERROR_NOT_INITIALISED;
    self.running = false;
    self.changed.notify_all();
  }
  // Joined without the mutex, which the worker needs to wake from its wait and see that running is
  // false.
  self.worker.join();
  std::lock_guard lock(self.mutex);
  self.queue.clear();
  self.state = NET_APCTL_STATE_DISCONNECTED;
  for (Handler& handler : self.handlers) handler = Handler{};
  return 0;
}

int sceNetApctlAddHandler(NetApctlHandler handler, void* argument) {
  if (!handler) return NET_APCTL_ERROR_BAD_ARGUMENT;
  Control& self = control();
  std::lock_guard lock(self.mutex);
  for (int id = 0; id < HANDLER_MAX; ++id) {
    if (!self.handlers[id].function) {
      self.handlers[id] = {handler, argument};
      return id;
    }
  }
  return NET_APCTL_ERROR_TOO_MANY_HANDLERS;
}

int sceNetApctlDelHandler(int handlerId) {
  Control& self = control();
  std::lock_guard lock(self.mutex);
  if (handlerId < 0 || handlerId >= HANDLER_MAX || !self.handlers[handlerId].function) {
    return NET_APCTL_ERROR_BAD_ARGUMENT;
  }
  self.handlers[handlerId] = Handler{};
  return 0;
}

// Queues the whole walk at once: JOINING, GETTING_IP, GOT_IP, each a delay apart, so about 60 ms
// at the default setting. Answering 0 means the attempt was queued; its outcome comes through the
// handlers.
int sceNetApctlConnect(int configNumber) {
  Control& self = control();
  std::lock_guard lock(self.mutex);
  if (!self.running) return NET_APCTL_ERROR_NOT_INITIALISED;
  if (configNumber < 0 || configNumber >= NET_APCTL_CONFIG_COUNT) return NET_APCTL_ERROR_BAD_CONFIG;
  // The state alone is not enough: until the first event is delivered it is still DISCONNECTED,
  // and a second connect would queue a second walk.
  if (self.state != NET_APCTL_STATE_DISCONNECTED || !self.queue.empty()) return NET_APCTL_ERROR_BUSY;
  post(self, NET_APCTL_EVENT_CONNECT_REQUEST, NET_APCTL_STATE_JOINING, 0);
  if (self.injectedFailure != 0) {
    post(self, NET_APCTL_EVENT_ERROR, NET_APCTL_STATE_DISCONNECTED, self.injectedFailure);
    // Cleared on use, so the connect after this one succeeds.
    self.injectedFailure = 0;
    return 0;
  }
  post(self, NET_APCTL_EVENT_ESTABLISHED, NET_APCTL_STATE_GETTING_IP, 0);
  post(self, NET_APCTL_EVENT_GET_IP, NET_APCTL_STATE_GOT_IP, 0);
  return 0;
}

int sceNetApctlDisconnect() {
  Control& self = control();
  std::lock_guard lock(self.mutex);
  if (!self.running) return NET_APCTL_ERROR_NOT_INITIALISED;
  // A connect still under way is abandoned.
  self.queue.clear();
  // Posted even when already disconnected; handlers then see equal old and new states.
  post(self, NET_APCTL_EVENT_DISCONNECT_REQUEST, NET_APCTL_STATE_DISCONNECTED, 0);
  return 0;
}

int sceNetApctlGetState(int* state) {
  if (!state) return NET_APCTL_ERROR_BAD_ARGUMENT;
  Control& self = control();
  std::lock_guard lock(self.mutex);
  *state = self.state;
  return 0;
}

int sceNetApctlGetInfo(int item, NetApctlInfo* info) {
  if (!info) return NET_APCTL_ERROR_BAD_ARGUMENT;
  Control& self = control();
  std::lock_guard lock(self.mutex);
  if (!self.running) return NET_APCTL_ERROR_NOT_INITIALISED;
  if (self.state != NET_APCTL_STATE_GOT_IP) return NET_APCTL_ERROR_NOT_CONNECTED;
  // Zeroed first, so the bytes past the text or the strength byte are 0. An unknown item also
  // leaves the buffer cleared.
  std::memset(info, 0, sizeof(*info));
  switch (item) {
    case NET_APCTL_INFO_PROFILE_NAME:
    case NET_APCTL_INFO_SSID:
      std::snprintf(info->text, sizeof(info->text), "%s", PlatformSetting("net.apctl.ssid", "loopback"));
      return 0;
    case NET_APCTL_INFO_STRENGTH:
      info->bytes[0] = uint8_t(std::atoi(PlatformSetting("net.apctl.strength", "100")));
      return 0;
    case NET_APCTL_INFO_IP_ADDRESS:
      std::snprintf(info->text, sizeof(info->text), "%s", PlatformSetting("net.ip_address", "127.0.0.1"));
      return 0;
    default:
      return NET_APCTL_ERROR_BAD_ARGUMENT;
  }
}

// Kept until a connect uses it; a later call replaces the code, and 0 withdraws it.
void PlatformApctlInjectFailure(int32_t errorCode) {
  Control& self = control();
  std::lock_guard lock(self.mutex);
  self.injectedFailure = errorCode;
}
