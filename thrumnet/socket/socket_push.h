// Datagrams injected into a socket with control 'push' (how the tunnel delivers): a bounded
// queue per socket, read before the host socket's own datagrams.
#pragma once

#include <cstdint>

#include "thrumnet/socket/socket.h"

inline constexpr int32_t SOCKET_PUSH_QUEUE_MAX = 32;        // datagrams waiting per socket
inline constexpr int32_t SOCKET_PUSH_DATAGRAM_MAX = 0xFFF;  // a tunnel sub-packet's 12-bit length

struct SocketPushEntry;

// Every socket's injected datagrams, oldest first; one list per back-end state.
struct SocketPushList {
  SocketPushEntry* head;
};

// Queues a copy and makes the socket's receive callback due at the next idle pass. 0, or -1
// when the length is out of range, the socket's queue is full or memory runs out.
int32_t SocketPushAdd(SocketPushList* list, SocketRef* socket, const char* data, int32_t length,
                      const NetSockaddr* from, int32_t memGroup);
// Moves the socket's oldest injected datagram into the buffer (cut to its length) and, when
// asked, its sender with the receive time; the byte count, or 0 when none waits.
int32_t SocketPushTake(SocketPushList* list, const SocketRef* socket, char* buffer, int32_t length,
                       NetSockaddr* from, int32_t* fromLength, int32_t memGroup);
// Frees the socket's waiting datagrams (it is closing).
void SocketPushDiscard(SocketPushList* list, const SocketRef* socket, int32_t memGroup);
