/*
 * Keeps the injected datagrams of all sockets of one back-end in a single chain, each entry
 * allocated in one block with its data. Adding appends at the tail and backdates the socket's
 * callback time; taking and discarding search from the head for the socket's pointer, which gives
 * each socket its own first-in, first-out order. Entries must be freed with the memory group they
 * were allocated with.
 */
#include "thrumnet/socket/socket_push.h"

#include <cstring>

#include "thrumnet/base/netlib.h"

struct SocketPushEntry {
  SocketPushEntry* next;
  // Compared only as an identity; entries left behind would go to a new record allocated at the
  // same address.
  const SocketRef* socket;
  NetSockaddr from;
  int32_t length;  // the data follows the entry
};

namespace {

char* entryData(SocketPushEntry* entry) { return reinterpret_cast<char*>(entry + 1); }

int32_t waitingFor(const SocketPushList* list, const SocketRef* socket) {
  int32_t count = 0;
  for (const SocketPushEntry* entry = list->head; entry; entry = entry->next) count += entry->socket == socket;
  return count;
}

SocketPushEntry** tailLink(SocketPushList* list) {
  SocketPushEntry** link = &list->head;
  while (*link) link = &(*link)->next;
  return link;
}

// Returns the link, not the entry, so the caller can unlink it without knowing its predecessor.
SocketPushEntry** oldestLinkFor(SocketPushList* list, const SocketRef* socket) {
  SocketPushEntry** link = &list->head;
  while (*link && (*link)->socket != socket) link = &(*link)->next;
  return *link ? link : nullptr;
}

// The idle pass calls a callback once its interval has passed since the last call.
void makeCallbackDue(SocketRef* socket) {
  // A running callback's marker stays untouched, since replacing it would let a nested pass enter
  // that callback again.
  if (!socket->callback || socket->callbackInterval == 0 || socket->lastCallbackTime == 0xFFFFFFFFu) return;
  // With the clock at 1000 and an interval of 100 this stores 899, and the pass needs more than
  // 100 elapsed.
  socket->lastCallbackTime = NetClockMs() - uint32_t(socket->callbackInterval) - 1;
}

}  // namespace

int32_t SocketPushAdd(SocketPushList* list, SocketRef* socket, const char* data, int32_t length,
                      const NetSockaddr* from, int32_t memGroup) {
  // A zero-length datagram would read as "nothing waiting".
  if (!data || length <= 0 || length > SOCKET_PUSH_DATAGRAM_MAX) return -1;
  NetLockEnter(nullptr);
  int32_t result = -1;
  // Counted under the same lock as the append, so two adding threads cannot both take the last
  // place.
  if (waitingFor(list, socket) < SOCKET_PUSH_QUEUE_MAX) {
    void* memory = NetMemAlloc(int32_t(sizeof(SocketPushEntry)) + length, SOCKET_MEMTAG, memGroup);
    if (memory) {
      auto* entry = static_cast<SocketPushEntry*>(memory);
      entry->next = nullptr;
      entry->socket = socket;
      if (from) {
        entry->from = *from;
      } else {
        SockaddrInit(&entry->from, NET_AF_INET);
      }
      entry->length = length;
      std::memcpy(entryData(entry), data, size_t(length));
      *tailLink(list) = entry;
      makeCallbackDue(socket);
      result = 0;
    }
  }
  NetLockLeave(nullptr);
  return result;
}

int32_t SocketPushTake(SocketPushList* list, const SocketRef* socket, char* buffer, int32_t length,
                       NetSockaddr* from, int32_t* fromLength, int32_t memGroup) {
  NetLockEnter(nullptr);
  SocketPushEntry** link = oldestLinkFor(list, socket);
  SocketPushEntry* entry = link ? *link : nullptr;
  // Once unlinked the entry belongs to this call alone, so the copy and the free need no lock.
  if (entry) *link = entry->next;
  NetLockLeave(nullptr);
  if (!entry) return 0;
  // Like a host datagram, the part beyond the buffer is lost.
  const int32_t copied = length < entry->length ? (length < 0 ? 0 : length) : entry->length;
  // A length of zero or less copies nothing but still uses up the datagram.
  if (copied > 0) std::memcpy(buffer, entryData(entry), size_t(copied));
  if (from) {
    *from = entry->from;
    SockaddrInSetMisc(from, NetClockMs());
    if (fromLength) *fromLength = sizeof(NetSockaddr);
  }
  NetMemFree(entry, SOCKET_MEMTAG, memGroup);
  return copied;
}

void SocketPushDiscard(SocketPushList* list, const SocketRef* socket, int32_t memGroup) {
  NetLockEnter(nullptr);
  while (SocketPushEntry** link = oldestLinkFor(list, socket)) {
    SocketPushEntry* entry = *link;
    *link = entry->next;
    NetMemFree(entry, SOCKET_MEMTAG, memGroup);
  }
  NetLockLeave(nullptr);
}
