/*
 * Receives UDP datagrams from one bound socket into a fixed ring of slots and hands them out
 * oldest first. UdpQueueDrain moves what the socket holds into free slots and drops senders the
 * filter rejects, then UdpQueueRecv copies out one datagram per call. Both work under the queue's
 * lock, and UdpQueueRecv sees nothing until a drain has run. Sending goes straight to the socket,
 * without ring or lock.
 */
#include "thrumnet/proto/protoudp.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/socket/socket.h"

namespace {
// The payload follows its four-byte length and the sender stored at offset 4, so slots lie
// slotSize + 20 bytes apart.
constexpr int32_t kSlotHead = 20;  // length and sender
}

struct UdpQueueRef {
  SocketRef* socket;
  NetLock lock;
  int32_t memGroup;
  uint8_t* ring;
  int32_t slotSize;
  int32_t ringSize;
  int32_t readPosition;   // the last slot taken
  int32_t writePosition;  // the next slot to fill
  NetSockaddr filter;
};

namespace {

int32_t NextSlot(const UdpQueueRef* queue, int32_t position) {
  return (position + queue->slotSize + kSlotHead) % queue->ringSize;
}

bool Accepted(const UdpQueueRef* queue, const NetSockaddr& from) {
  const uint32_t address = SockaddrInGetAddr(&queue->filter);
  const uint16_t port = SockaddrInGetPort(&queue->filter);
  if (address != 0 && address != SockaddrInGetAddr(&from)) return false;
  return port == 0 || port == SockaddrInGetPort(&from);
}

}  // namespace

UdpQueueRef* UdpQueueCreate(int32_t slotSize, int32_t slots, uint16_t port, const NetSockaddr* filter) {
  const int32_t group = NetMemGroupCurrent();
  auto* queue = static_cast<UdpQueueRef*>(NetMemAlloc(sizeof(UdpQueueRef), UDPQUEUE_MEMTAG, group));
  if (queue == nullptr) return nullptr;
  std::memset(queue, 0, sizeof(*queue));
  queue->memGroup = group;
  queue->slotSize = slotSize;
  // At least two slots are needed because one stays unused to tell a full ring from an empty one.
  // With slotSize 1024 and slots 4 the ring is 1044 * 4 = 4176 bytes and holds three waiting
  // datagrams.
  queue->ringSize = (slotSize + kSlotHead) * (slots < 2 ? 2 : slots);
  queue->ring = static_cast<uint8_t*>(NetMemAlloc(queue->ringSize, UDPQUEUE_MEMTAG, group));
  queue->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr local;
  SockaddrInit(&local, NET_AF_INET);
  SockaddrInSetPort(&local, port);
  if (queue->ring == nullptr || queue->socket == nullptr || SocketBind(queue->socket, &local, sizeof(local)) != 0) {
    if (queue->socket) SocketClose(queue->socket);
    if (queue->ring) NetMemFree(queue->ring, UDPQUEUE_MEMTAG, group);
    NetMemFree(queue, UDPQUEUE_MEMTAG, group);
    return nullptr;
  }
  if (filter) queue->filter = *filter;
  // Reading starts on the last slot, 3132 in that example, so the slot after it equals
  // writePosition 0 and the ring counts as empty.
  queue->readPosition = queue->ringSize - (slotSize + kSlotHead);
  queue->writePosition = 0;
  NetLockInit(&queue->lock, "udpqueue");
  return queue;
}

void UdpQueueDestroy(UdpQueueRef* queue) {
  if (queue->socket) SocketClose(queue->socket);
  std::memset(&queue->filter, 0, sizeof(queue->filter));
  NetLockDestroy(&queue->lock);
  NetMemFree(queue->ring, UDPQUEUE_MEMTAG, queue->memGroup);
  NetMemFree(queue, UDPQUEUE_MEMTAG, queue->memGroup);
}

int32_t UdpQueueSend(UdpQueueRef* queue, const char* data, int32_t length, const NetSockaddr* to) {
  if (queue->socket == nullptr) return -1;
  return SocketSendto(queue->socket, data, length, 0, to, sizeof(*to));
}

void UdpQueueDrain(UdpQueueRef* queue) {
  // When another thread holds the lock, the datagrams stay in the socket for a later drain.
  if (!NetLockTry(&queue->lock)) return;
  // The ring is full once writePosition reaches readPosition; further datagrams wait in the
  // socket.
  while (queue->socket && queue->writePosition != queue->readPosition) {
    uint8_t* slot = queue->ring + queue->writePosition;
    NetSockaddr from{};
    int32_t fromLength = sizeof(from);
    const int32_t got = SocketRecvfrom(queue->socket, reinterpret_cast<char*>(slot + kSlotHead), queue->slotSize, 0,
                                       &from, &fromLength);
    if (got <= 0) break;
    // A rejected datagram leaves writePosition alone, so the next one received overwrites it.
    if (!Accepted(queue, from)) continue;
    std::memcpy(slot, &got, 4);
    std::memcpy(slot + 4, &from, sizeof(from));
    queue->writePosition = NextSlot(queue, queue->writePosition);
  }
  NetLockLeave(&queue->lock);
}

int32_t UdpQueueRecv(UdpQueueRef* queue, char* buffer, int32_t size, NetSockaddr* from) {
  if (queue->socket == nullptr) return -1;
  NetLockEnter(&queue->lock);
  const int32_t next = NextSlot(queue, queue->readPosition);
  int32_t result = 0;
  if (next != queue->writePosition) {
    const uint8_t* slot = queue->ring + next;
    int32_t length;
    std::memcpy(&length, slot, 4);
    if (length > size) {
      result = -1;
    } else {
      std::memcpy(buffer, slot + kSlotHead, size_t(length));
      if (from) std::memcpy(from, slot + 4, sizeof(*from));
      queue->readPosition = next;
      result = length;
    }
  }
  NetLockLeave(&queue->lock);
  return result;
}
