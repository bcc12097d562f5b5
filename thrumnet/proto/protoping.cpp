/*
 * Sends ICMP echo requests through one shared raw socket and turns replies or timeouts into
 * results that the caller polls. A send writes the datagram, files an entry in a fixed table that
 * sits right behind the shared object, and then hands the datagram to the socket. Incoming
 * datagrams are decoded, filtered by identifier and recorded against the entry with the same
 * sequence, both from the socket callback and at the start of a poll. The poll takes out the first
 * entry in send order that is answered or overdue. The lock guards the table, since callback and
 * caller both change it.
 */
#include "thrumnet/proto/protoping.h"

#include <cstring>

#include "thrumnet/socket/socket.h"

namespace {

constexpr uint32_t CALLBACK_INTERVAL_MS = 5000;
// An ICMP error holds an outer IP header (20), an error header (8), then the quoted IP header (20)
// and the start of our request. Its identifier sits 4 bytes into that request, so at 28 + 20 + 4 =
// 52, with the sequence at 54.
constexpr int32_t ERROR_QUOTE_OFFSET = PROTOPING_ECHO_HEADER + PROTOPING_IP_HEADER + 4;  // ident of the quote
constexpr uint8_t DEFAULT_TTL = 64;

ProtoPingRef* gShared = nullptr;

void Put16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

uint16_t Get16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

uint32_t Get32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}

// Clears pointer and length after the free, so a second call on the same entry does nothing.
void FreePayload(ProtoPingRef* ping, ProtoPingEntry* entry) {
  if (entry->payload != nullptr) NetMemFree(entry->payload, PROTOPING_MEMTAG, ping->memGroup);
  entry->payload = nullptr;
  entry->payloadLength = 0;
}

}  // namespace

uint16_t ProtoPingChecksum(const uint8_t* data, int32_t length) {
  uint32_t sum = 0;
  int32_t index = 0;
  for (; index + 1 < length; index += 2) sum += Get16(data + index);
  // An odd last byte counts as the high half of a word padded with zero: 0x45 adds 0x4500.
  if (index < length) sum += uint32_t(data[index]) << 8;
  sum = (sum >> 16) + (sum & 0xFFFF);
  // The first fold can carry again: 0x1FFFF folds to 0x10000, and only this second fold brings it
  // to 1, giving a checksum of 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  return uint16_t(~sum);
}

int32_t ProtoPingBuild(uint8_t* buffer, uint32_t address, uint16_t identifier, uint16_t sequence, const void* data,
                       int32_t length, int32_t timeToLive) {
  if (data == nullptr) length = 0;
  if (length < 0) length = int32_t(std::strlen(static_cast<const char*>(data))) + 1;
  if (length > PROTOPING_MAX_PAYLOAD) length = PROTOPING_MAX_PAYLOAD;
  // The payload is padded to a multiple of 4: 5 bytes take 8, for a total of 36. The largest
  // payload, 256, gives 284, exactly PROTOPING_BUFFER_SIZE. The padding and the header fields not
  // written here rely on the buffer being zero beforehand.
  const int32_t total = PROTOPING_ECHO_HEADER + (length + 3) / 4 * 4;
  // IP version 4 with a header of five 32-bit words, the 20 bytes that the fixed offsets below
  // assume.
  buffer[0] = 0x45;
  Put16(buffer + 2, uint16_t(total));
  buffer[8] = timeToLive >= 1 && timeToLive <= 255 ? uint8_t(timeToLive) : DEFAULT_TTL;
  buffer[9] = 1;
  Put16(buffer + 16, uint16_t(address >> 16));
  Put16(buffer + 18, uint16_t(address));
  buffer[20] = PROTOPING_ECHO_REQUEST;
  Put16(buffer + 24, identifier);
  Put16(buffer + 26, sequence);
  if (length > 0) std::memcpy(buffer + PROTOPING_ECHO_HEADER, data, size_t(length));
  // Comes last because the sum covers the ICMP header and padded payload, and must be taken while
  // its own field, bytes 22 and 23, is still zero.
  Put16(buffer + 22, ProtoPingChecksum(buffer + PROTOPING_IP_HEADER, total - PROTOPING_IP_HEADER));
  return total;
}

void ProtoPingAddrText(char* text, uint32_t address) {
  const uint32_t networkOrder = SocketHtonl(address);
  text[0] = 0;
  NetAddrToText(text, &networkOrder);
}

uint32_t ProtoPingTextAddr(const char* text) {
  // Starts at zero, so text that yields no address gives 0.
  uint32_t networkOrder = 0;
  NetAddrFromText(&networkOrder, sizeof(networkOrder), text);
  return SocketNtohl(networkOrder);
}

ProtoPingRef* ProtoPingCreate(int32_t capacity) {
  if (gShared != nullptr) {
    // Later callers share the first instance, and their capacity is ignored. Each needs its own
    // ProtoPingDestroy.
    ++gShared->references;
    return gShared;
  }
  if (capacity <= 0) capacity = PROTOPING_DEFAULT_CAPACITY;
  const int32_t memGroup = NetMemGroupCurrent();
  // Object and request table are one allocation, so a single free releases both and the table
  // cannot grow.
  const int32_t size = int32_t(sizeof(ProtoPingRef) + sizeof(ProtoPingEntry) * size_t(capacity));
  auto* ping = static_cast<ProtoPingRef*>(NetMemAlloc(size, PROTOPING_MEMTAG, memGroup));
  if (ping == nullptr) return nullptr;
  std::memset(ping, 0, size_t(size));
  ping->requests = reinterpret_cast<ProtoPingEntry*>(ping + 1);
  ping->memGroup = memGroup;
  ping->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_RAW, 1);
  if (ping->socket == nullptr) {
    NetMemFree(ping, PROTOPING_MEMTAG, memGroup);
    return nullptr;
  }
  NetSockaddr bound;
  SockaddrInit(&bound, NET_AF_INET);
  SockaddrInSetPort(&bound, 1);
  if (SocketBind(ping->socket, &bound, sizeof(bound)) < 0) {
    SocketClose(ping->socket);
    NetMemFree(ping, PROTOPING_MEMTAG, memGroup);
    return nullptr;
  }
  ping->identifier = PROTOPING_DEFAULT_IDENTIFIER;
  ping->capacity = capacity;
  NetLockInit(&ping->lock, "protoping");
  // Registered after the identifier and lock are set, because the callback uses both.
  SocketCallback(ping->socket, 0, CALLBACK_INTERVAL_MS, ping, ProtoPingCallback);
  ping->references = 1;
  gShared = ping;
  return ping;
}

// Only the last reference tears the instance down. Payloads still held by unpolled entries must be
// freed before the block that contains the table.
void ProtoPingDestroy(ProtoPingRef* ping) {
  if (ping == nullptr || --ping->references > 0) return;
  SocketClose(ping->socket);
  for (int32_t index = 0; index < ping->pending; ++index) FreePayload(ping, &ping->requests[index]);
  NetLockDestroy(&ping->lock);
  if (gShared == ping) gShared = nullptr;
  NetMemFree(ping, PROTOPING_MEMTAG, ping->memGroup);
}

int32_t ProtoPingControl(ProtoPingRef* ping, NetFourCC selector, int32_t value) {
  if (selector == NetCode("idnt")) {
    // Change this with no requests pending: the callback compares replies with the current
    // identifier, so answers to earlier requests would be skipped and those requests would time
    // out.
    ping->identifier = uint16_t(value);
    return 0;
  }
  if (selector == NetCode("spam")) {
    ping->verbosity = uint8_t(value);
    return 0;
  }
  return -1;
}

int32_t ProtoPingRequest(ProtoPingRef* ping, const char* addressText, const void* data, int32_t length,
                         int32_t timeout, int32_t timeToLive) {
  return ProtoPingSend(ping, ProtoPingTextAddr(addressText), data, length, timeout, timeToLive, 0);
}

int32_t ProtoPingRequestAddr(ProtoPingRef* ping, uint32_t address, const void* data, int32_t length, int32_t timeout,
                             int32_t timeToLive) {
  return ProtoPingSend(ping, address, data, length, timeout, timeToLive, 1);
}

int32_t ProtoPingSend(ProtoPingRef* ping, uint32_t address, const void* data, int32_t length, int32_t timeout,
                      int32_t timeToLive, int32_t numeric) {
  // Runs from 1 to 65535 and then back to 1. Leaving out 0 keeps a successful return value
  // positive.
  const int32_t sequence = ping->sequence >= 65535 ? 1 : ping->sequence + 1;
  uint8_t datagram[PROTOPING_BUFFER_SIZE] = {};
  const int32_t total = ProtoPingBuild(datagram, address, ping->identifier, uint16_t(sequence), data, length,
                                       timeToLive);
  NetLockEnter(&ping->lock);
  if (ping->pending >= ping->capacity) {
    NetLockLeave(&ping->lock);
    return -1;
  }
  ping->sequence = sequence;
  ProtoPingEntry& entry = ping->requests[ping->pending++];
  // The slot may still hold the bytes of an entry that ProtoPingResponse moved down. Without
  // clearing, its stale payload pointer would be freed a second time.
  std::memset(&entry, 0, sizeof(entry));
  entry.address = address;
  entry.timeout = timeout > 0 ? uint32_t(timeout) : PROTOPING_DEFAULT_TIMEOUT_MS;
  entry.sequence = uint16_t(sequence);
  entry.flags = numeric ? PROTOPING_FLAG_NUMERIC : 0;
  // The entry is complete before the datagram leaves, so even an immediate reply finds its
  // request.
  entry.sendTime = NetClockMs();
  NetLockLeave(&ping->lock);
  NetSockaddr to;
  SockaddrInit(&to, NET_AF_INET);
  SockaddrInSetAddr(&to, address);
  if (SocketSendto(ping->socket, reinterpret_cast<const char*>(datagram), total, 0, &to, sizeof(to)) < 0) return -1;
  return sequence;
}

// Handles an echo reply and an ICMP error that quotes our request. The -1 for unreadable input
// cannot equal a 16-bit identifier, so the callback's one comparison also drops those datagrams.
int32_t ProtoPingDecode(ProtoPingRef*, ProtoPingReply* reply, const uint8_t* datagram, const NetSockaddr* from,
                        int32_t length) {
  std::memset(reply, 0, sizeof(*reply));
  if (length < PROTOPING_ECHO_HEADER) return -1;
  reply->type = datagram[PROTOPING_IP_HEADER];
  // Our own request seen on the way out (loopback) is no answer.
  if (reply->type == PROTOPING_ECHO_REQUEST) return -1;
  // The source address in the IP header. For an error this is the host that reported it, not
  // necessarily the one that was pinged.
  reply->address = Get32(datagram + 12);
  // Prefers the receive time carried in the socket address, which leaves out the delay until this
  // code runs. The clock is used when it is 0.
  reply->receiveTime = from != nullptr && SockaddrInGetMisc(from) != 0 ? SockaddrInGetMisc(from) : NetClockMs();
  if (reply->type == PROTOPING_ECHO_REPLY) {
    reply->identifier = Get16(datagram + 24);
    reply->sequence = Get16(datagram + 26);
    reply->payloadOffset = PROTOPING_ECHO_HEADER;
    reply->payloadLength = length - PROTOPING_ECHO_HEADER;
  } else {
    if (length < ERROR_QUOTE_OFFSET + 4) return -1;
    reply->identifier = Get16(datagram + ERROR_QUOTE_OFFSET);
    reply->sequence = Get16(datagram + ERROR_QUOTE_OFFSET + 2);
  }
  return reply->identifier;
}

void ProtoPingRecord(ProtoPingRef* ping, const ProtoPingReply& reply, const uint8_t* datagram) {
  NetLockEnter(&ping->lock);
  for (int32_t index = 0; index < ping->pending; ++index) {
    ProtoPingEntry& entry = ping->requests[index];
    if (entry.sequence != reply.sequence) continue;
    // The first answer stands. A duplicate would otherwise overwrite the payload pointer and leak
    // the block.
    if (entry.flags & PROTOPING_FLAG_ANSWERED) break;
    entry.address = reply.address;
    const uint16_t roundTrip = uint16_t(reply.receiveTime - entry.sendTime);
    // A reply within the same millisecond counts as 1, since ProtoPingResponse returns 0 for
    // nothing finished.
    entry.roundTrip = roundTrip == 0 ? 1 : roundTrip;
    entry.replyType = reply.type;
    if (reply.type == PROTOPING_ECHO_REPLY && reply.payloadLength > 0) {
      entry.payload = static_cast<uint8_t*>(NetMemAlloc(reply.payloadLength, PROTOPING_MEMTAG, ping->memGroup));
      // If the allocation fails the request still counts as answered, just without payload.
      if (entry.payload != nullptr) {
        std::memcpy(entry.payload, datagram + reply.payloadOffset, size_t(reply.payloadLength));
        entry.payloadLength = uint16_t(reply.payloadLength);
      }
    }
    entry.flags |= PROTOPING_FLAG_ANSWERED;
    break;
  }
  NetLockLeave(&ping->lock);
}

// Reads until the socket has nothing more, so one call handles a burst. Datagrams with a foreign
// identifier are skipped without ending the loop.
int32_t ProtoPingCallback(SocketRef* socket, int32_t, void* reference) {
  auto* ping = static_cast<ProtoPingRef*>(reference);
  for (;;) {
    uint8_t datagram[PROTOPING_BUFFER_SIZE];
    NetSockaddr from;
    SockaddrInit(&from, NET_AF_INET);
    int32_t fromLength = sizeof(from);
    const int32_t length = SocketRecvfrom(socket, reinterpret_cast<char*>(datagram), sizeof(datagram), 0, &from,
                                          &fromLength);
    if (length <= 0) return 0;
    ProtoPingReply reply;
    if (ProtoPingDecode(ping, &reply, datagram, &from, length) != ping->identifier) continue;
    ProtoPingRecord(ping, reply, datagram);
  }
}

int32_t ProtoPingResponse(ProtoPingRef* ping, void* buffer, int32_t* length, ProtoPingResult* result) {
  // Picks up waiting replies at once, so polling does not depend on when the socket callback next
  // runs.
  ProtoPingCallback(ping->socket, 0, ping);
  NetLockEnter(&ping->lock);
  // Read under the lock, as send times are, so no entry can have been stamped later. The unsigned
  // difference also survives clock wrap: sent at 0xFFFFFF00 and polled at 0x100 gives 512 ms.
  const uint32_t now = NetClockMs();
  for (int32_t index = 0; index < ping->pending; ++index) {
    ProtoPingEntry& entry = ping->requests[index];
    const uint32_t elapsed = now - entry.sendTime;
    const bool late = elapsed > entry.timeout;
    if (!(entry.flags & PROTOPING_FLAG_ANSWERED) && !late) continue;
    const int32_t roundTrip = late ? -1 : entry.roundTrip;
    if (result != nullptr) {
      std::memset(result, 0, sizeof(*result));
      ProtoPingAddrText(result->addressText, entry.address);
      result->address = entry.address;
      result->roundTrip = int16_t(roundTrip);
      result->sequence = entry.sequence;
      result->replyType = entry.replyType;
      result->numeric = (entry.flags & PROTOPING_FLAG_NUMERIC) ? 1 : 0;
    }
    if (entry.payload != nullptr && length != nullptr) {
      *length = *length < entry.payloadLength ? *length : entry.payloadLength;
      // On entry the length is the buffer's capacity, on return the bytes delivered. A null buffer
      // just learns the length.
      if (buffer != nullptr) std::memcpy(buffer, entry.payload, size_t(*length));
    } else if (length != nullptr) {
      *length = 0;
    }
    FreePayload(ping, &entry);
    // Closing the gap keeps the table in send order. With three pending and index 0 taken, two
    // entries move down.
    std::memmove(&ping->requests[index], &ping->requests[index + 1],
                 sizeof(ProtoPingEntry) * size_t(ping->pending - index - 1));
    --ping->pending;
    NetLockLeave(&ping->lock);
    return roundTrip;
  }
  NetLockLeave(&ping->lock);
  return 0;
}
