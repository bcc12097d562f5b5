/*
 * Keeps a back-end's socket records on two chains with separate links, next for the open list and
 * nextFree for the retired one. A record is allocated cleared, pushed, later unlinked and retired,
 * and its memory goes back only in the sweep, so a callback pass that still holds it reads valid
 * memory. The functions that edit or search the open list take the library lock themselves, while
 * the callback pass and the sweep rely on the caller holding it.
 */
#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/socket/socket_internal.h"

SocketRef* SocketRecordAlloc(const SocketLists* lists, int32_t family, int32_t type, int32_t protocol) {
  auto* socket = static_cast<SocketRef*>(NetMemAlloc(sizeof(SocketRef), SOCKET_MEMTAG, lists->memGroup));
  if (!socket) return nullptr;
  std::memset(socket, 0, sizeof(*socket));
  socket->family = family;
  socket->type = type;
  socket->protocol = protocol;
  socket->nativeId = -1;
  return socket;
}

void SocketListPush(SocketLists* lists, SocketRef* socket) {
  NetLockEnter(nullptr);
  socket->next = lists->open;
  lists->open = socket;
  NetLockLeave(nullptr);
}

bool SocketListUnlink(SocketLists* lists, SocketRef* socket) {
  NetLockEnter(nullptr);
  bool found = false;
  // Walking the links instead of the records lets the head be removed like any other entry.
  for (SocketRef** link = &lists->open; *link; link = &(*link)->next) {
    if (*link == socket) {
      *link = socket->next;
      socket->next = nullptr;
      found = true;
      break;
    }
  }
  NetLockLeave(nullptr);
  return found;
}

bool SocketListContains(const SocketLists* lists, const SocketRef* socket) {
  NetLockEnter(nullptr);
  bool found = false;
  for (SocketRef* entry = lists->open; entry && !found; entry = entry->next) found = entry == socket;
  NetLockLeave(nullptr);
  return found;
}

void SocketListRetire(SocketLists* lists, SocketRef* socket) {
  NetLockEnter(nullptr);
  // A pass that still holds the record (a callback closed it) must not call it again.
  socket->callback = nullptr;
  socket->callbackInterval = 0;
  // Only nextFree is written here, so the record must already have been unlinked or it would stay
  // on the open list after the sweep.
  socket->nextFree = lists->free;
  lists->free = socket;
  NetLockLeave(nullptr);
}

void SocketListRunCallbacks(SocketLists* lists) {
  uint32_t now = NetClockMs();
  for (SocketRef* socket = lists->open; socket; socket = socket->next) {
    if (socket->callbackInterval == 0 || !socket->callback || socket->lastCallbackTime == 0xFFFFFFFFu) continue;
    // Unsigned subtraction survives the clock's wrap: from 0xFFFFFFF0 to 0x10 counts as 32 ms.
    if (now - socket->lastCallbackTime <= uint32_t(socket->callbackInterval)) continue;
    // Marks the callback as running, so a nested pass skips this socket.
    socket->lastCallbackTime = 0xFFFFFFFFu;
    socket->callback(socket, 0, socket->callbackUserData);
    // Read again because the callback took time; the next interval counts from its end.
    now = NetClockMs();
    socket->lastCallbackTime = now;
  }
}

void SocketListFreeRetired(SocketLists* lists) {
  while (SocketRef* socket = lists->free) {
    lists->free = socket->nextFree;
    NetMemFree(socket, SOCKET_MEMTAG, lists->memGroup);
  }
}

int32_t SocketRecordSetCallback(SocketRef* socket, int32_t flags, int32_t interval, void* userData,
                                SocketCallbackFunc function) {
  socket->callbackFlags = flags;
  socket->callbackUserData = userData;
  socket->callback = function;
  socket->callbackInterval = interval;
  return 0;
}

int32_t SocketTranslateWith(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input,
                            int32_t inputLength, uint32_t localAddress) {
  if (outputLength != inputLength) return -1;
  if (input->family != NET_AF_INET) {
    std::memset(output, 0, sizeof(*output));
    return SOCKET_ERROR_NOT_IPV4;
  }
  uint32_t address = SockaddrInGetAddr(input);
  if (address == 0 || address == 0x7F000000u) {
    // memmove allows output and input to be the same address.
    std::memmove(output, input, sizeof(*output));
    return 0;
  }
  SockaddrInit(output, NET_AF_INET);
  SockaddrInSetAddr(output, localAddress);
  return 0;
}
