/*
 * Looks up IPv4 addresses by name, with a time limit and a way for another thread to end the wait.
 * Resolvers sit in a table guarded by gMutex; a start call puts a fresh Query into its entry,
 * shares that record with a detached helper thread and waits on the record's own mutex. Stop finds
 * the waiting caller through the same entry. The two mutexes are not held together, so they cannot
 * deadlock. Create needs an earlier Init, and Term empties the table.
 */
#include "platform/net_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One resolution in flight. The host call cannot be interrupted, so it runs on a helper
// thread that shares this record; the waiting caller leaves when it ends, fails, times out or
// is stopped, and the helper finishes on its own.
struct Query {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool found = false;
  uint32_t address = 0;
};

struct Resolver {
  std::shared_ptr<Query> running;
  // Set by stop and not cleared afterwards, so later starts on this id return the stopped error.
  bool stopped = false;
};

std::mutex gMutex;
bool gInitialised = false;
int gNextId = 1;
std::map<int, Resolver> gResolvers;

void resolveOnHelper(std::shared_ptr<Query> query, std::string name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int status = getaddrinfo(name.c_str(), nullptr, &hints, &results);
  // Taken after the host call returns, so that a waiter can time out while the lookup still
  // blocks.
  std::lock_guard lock(query->mutex);
  if (status == 0 && results) {
    // The hints ask for AF_INET, which makes this cast valid; s_addr is already in network byte
    // order.
    query->address = reinterpret_cast<sockaddr_in*>(results->ai_addr)->sin_addr.s_addr;
    query->found = true;
  }
  if (results) freeaddrinfo(results);
  query->finished = true;
  query->changed.notify_all();
}

}  // namespace

int sceNetResolverInit() {
  std::lock_guard lock(gMutex);
  gInitialised = true;
  return 0;
}

int sceNetResolverTerm() {
  std::lock_guard lock(gMutex);
  gInitialised = false;
  gResolvers.clear();
  return 0;
}

int sceNetResolverCreate(int* resolverId, void* buffer, int bufferLength) {
  if (!resolverId || !buffer || bufferLength <= 0) return NET_RESOLVER_ERROR_BAD_ARGUMENT;
  std::lock_guard lock(gMutex);
  if (!gInitialised) return NET_RESOLVER_ERROR_NOT_INITIALISED;
  *resolverId = gNextId++;
  gResolvers[*resolverId] = Resolver{};
  return 0;
}

int sceNetResolverDelete(int resolverId) {
  std::lock_guard lock(gMutex);
  return gResolvers.erase(resolverId) ? 0 : NET_RESOLVER_ERROR_BAD_ID;
}

int sceNetResolverStartNtoA(int resolverId, const char* hostName, uint32_t* address,
                            uint32_t timeoutUs, int retries) {
  if (!hostName || !address) return NET_RESOLVER_ERROR_BAD_ARGUMENT;
  auto query = std::make_shared<Query>();
  {
    std::lock_guard lock(gMutex);
    auto found = gResolvers.find(resolverId);
    if (found == gResolvers.end()) return NET_RESOLVER_ERROR_BAD_ID;
    if (found->second.stopped) return NET_RESOLVER_ERROR_STOPPED;
    found->second.running = query;
  }
  // The helper may outlive this call, so it gets its own copy of the name and a share of the
  // record.
  std::thread(resolveOnHelper, query, std::string(hostName)).detach();

  // The 64-bit product cannot wrap: 2000000000 us with 3 tries gives 6000000000, too large for 32
  // bits. Zero or negative retries count as one try.
  auto limit = std::chrono::microseconds(uint64_t(timeoutUs) * uint64_t(retries > 0 ? retries : 1));
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(query->mutex);
  // sceNetResolverStop marks the query finished without an answer.
  bool ended = query->changed.wait_until(lock, deadline, [&] { return query->finished; });
  bool found = query->found;
  uint32_t result = query->address;
  lock.unlock();
  {
    std::lock_guard registry(gMutex);
    auto entry = gResolvers.find(resolverId);
    // An entry that vanished during the wait reads as stopped. This is tested before the time-out
    // and not-found cases, because a stopped query also ends without an address.
    bool stopped = entry == gResolvers.end() || entry->second.stopped;
    if (entry != gResolvers.end()) entry->second.running.reset();
    if (stopped) return NET_RESOLVER_ERROR_STOPPED;
  }
  if (!ended) return NET_RESOLVER_ERROR_TIMEOUT;
  if (!found) return NET_RESOLVER_ERROR_NOT_FOUND;
  *address = result;
  return 0;
}

int sceNetResolverStop(int resolverId) {
  std::shared_ptr<Query> running;
  {
    std::lock_guard lock(gMutex);
    auto found = gResolvers.find(resolverId);
    if (found == gResolvers.end()) return NET_RESOLVER_ERROR_BAD_ID;
    found->second.stopped = true;
    running = found->second.running;
  }
  if (running) {
    std::lock_guard lock(running->mutex);
    running->finished = true;
    running->changed.notify_all();
  }
  return 0;
}
