// What the front and the two back-ends share: their tables and the socket-record lists.
#pragma once

#include "thrumnet/socket/socket.h"

extern const SocketBackendOps gInetSocketOps;
extern const SocketBackendOps gAdhocSocketOps;

// A back-end's open and free lists; changed only under the library-wide lock.
struct SocketLists {
  SocketRef* open;
  SocketRef* free;
  int32_t memGroup;
};

// A cleared record with native id -1, or null.
SocketRef* SocketRecordAlloc(const SocketLists* lists, int32_t family, int32_t type, int32_t protocol);
void SocketListPush(SocketLists* lists, SocketRef* socket);
// Takes the record off the open list; false when it is not there.
bool SocketListUnlink(SocketLists* lists, SocketRef* socket);
bool SocketListContains(const SocketLists* lists, const SocketRef* socket);
void SocketListRetire(SocketLists* lists, SocketRef* socket);
// The receive callbacks that are due (lock held).
void SocketListRunCallbacks(SocketLists* lists);
// Frees the retired records (lock held).
void SocketListFreeRetired(SocketLists* lists);

int32_t SocketRecordSetCallback(SocketRef* socket, int32_t flags, int32_t interval, void* userData,
                                SocketCallbackFunc function);
// Slot 18 of both back-ends: the wildcard and loopback network stay, other addresses become
// the local one.
int32_t SocketTranslateWith(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input,
                            int32_t inputLength, uint32_t localAddress);
