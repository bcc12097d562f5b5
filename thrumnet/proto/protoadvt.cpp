/*
 * Announces this console's services by repeated broadcast and keeps a table of the announcements
 * it hears, from which a caller can look up a sender's address. Announcing and cancelling edit a
 * list of own records, while the socket callback does the regular work: receive, expire, send. One
 * lock guards both list and table, and the callback gives up its turn when the lock is taken. The
 * instance is shared and counted, so each successful create needs its own destroy, and the last
 * one withdraws what is still announced.
 */
#include "thrumnet/proto/protoadvt.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/socket/socket.h"

namespace {

// A node in the list of own announcements. Cancelling only zeroes due; SendOwn unlinks and frees
// the node once it has broadcast the withdrawal.
struct OwnAdvt {
  ProtoAdvtPacket packet;
  uint32_t due;  // 0: withdrawn
  OwnAdvt* next;
};

// A slot of the table. An empty packet.name marks it free, and Remember clears the whole slot
// before using it again.
struct HeardAdvt {
  ProtoAdvtPacket packet;
  uint32_t expiry;
  char senderText[16];
  uint32_t sender;
  uint32_t ownAddress;
  int32_t own;
};

}  // namespace

struct ProtoAdvtRef {
  NetLock lock;
  OwnAdvt* own;
  HeardAdvt* table;
  int32_t tableSize;
  int32_t memGroup;
  // Set at creation so that the first callback to get the lock sends another query before it
  // reads.
  int32_t queryPending;
  SocketRef* socket;
  NetSockaddr broadcast;
};

namespace {

ProtoAdvtRef* gAdvt = nullptr;
int32_t gAdvtCount = 0;

bool Matches(const char* have, const char* wanted) {
  return wanted == nullptr || wanted[0] == 0 || NetStrICmp(have, wanted) == 0;
}

int32_t Broadcast(ProtoAdvtRef* advt, const ProtoAdvtPacket& packet) {
  if (advt->socket == nullptr) return -1;
  return SocketSendto(advt->socket, reinterpret_cast<const char*>(&packet), sizeof(packet), 0, &advt->broadcast,
                      sizeof(advt->broadcast));
}

// Due times of 0 mark a withdrawal, so a live record never takes that value.
uint32_t DueAt(uint32_t time) { return time == 0 ? 1 : time; }

void Remember(ProtoAdvtRef* advt, const ProtoAdvtPacket& packet, const NetSockaddr& from, uint32_t ownAddress,
              bool own, uint32_t now) {
  HeardAdvt* entry = nullptr;
  HeardAdvt* free = nullptr;
  // The search goes on past the first free slot, since a matching entry may lie behind it. Kind,
  // name and identifier must all agree, so a service announced anew under another identifier gets
  // an entry of its own.
  for (int32_t index = 0; index < advt->tableSize; ++index) {
    HeardAdvt& candidate = advt->table[index];
    if (candidate.packet.name[0] == 0) {
      if (free == nullptr) free = &candidate;
      continue;
    }
    if (NetStrICmp(candidate.packet.kind, packet.kind) == 0 && NetStrICmp(candidate.packet.name, packet.name) == 0 &&
        std::memcmp(candidate.packet.identifier, packet.identifier, 4) == 0) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    if (free == nullptr) return;  // table full: dropped
    entry = free;
    std::memset(entry, 0, sizeof(*entry));
    std::memcpy(entry->packet.magic, packet.magic, 3);
    entry->packet.repeat = packet.repeat;
    std::memcpy(entry->packet.identifier, packet.identifier, 4);
    std::memcpy(entry->packet.kind, packet.kind, sizeof(packet.kind));
    std::memcpy(entry->packet.name, packet.name, sizeof(packet.name));
  }
  // These fields are refreshed at every hearing, so a known entry follows its announcer. An empty
  // text is stored as well, and makes ExpireEntries drop the entry.
  std::memcpy(entry->packet.text, packet.text, sizeof(packet.text));
  std::memcpy(entry->packet.note, packet.note, sizeof(packet.note));
  entry->packet.repeat = packet.repeat;
  // Two repeat periods and a second of grace: a repeat of 30 keeps the entry for 61000 ms after
  // the last hearing.
  entry->expiry = now + 2000u * packet.repeat + 1000u;
  entry->own = own ? 1 : 0;
  entry->sender = SockaddrInGetAddr(&from);
  entry->ownAddress = ownAddress;
  SockaddrGetAddrText(&from, entry->senderText, sizeof(entry->senderText));
}

// Terminates every text of a received packet inside its field.
void TerminateTexts(ProtoAdvtPacket* packet) {
  // The text comparisons read up to a zero, which a datagram need not contain.
  packet->kind[sizeof(packet->kind) - 1] = 0;
  packet->name[sizeof(packet->name) - 1] = 0;
  packet->note[sizeof(packet->note) - 1] = 0;
  packet->text[sizeof(packet->text) - 1] = 0;
}

void ReceiveLoop(ProtoAdvtRef* advt, uint32_t now) {
  while (advt->socket) {
    if (advt->queryPending) {
      advt->queryPending = 0;
      ProtoAdvtQuery(advt);
    }
    // Cleared on every pass, so a short datagram leaves its absent fields empty instead of showing
    // the previous packet's.
    ProtoAdvtPacket packet{};
    NetSockaddr from{};
    int32_t fromLength = sizeof(from);
    const int32_t got =
        SocketRecvfrom(advt->socket, reinterpret_cast<char*>(&packet), sizeof(packet), 0, &from, &fromLength);
    if (got <= 0 || packet.kind[0] == 0) return;
    TerminateTexts(&packet);
    NetSockaddr translated{};
    SocketTranslateAddr(&translated, sizeof(translated), &from, sizeof(from));
    // The translation gives this console's own address; it carries no port (0) for an address
    // of another network, so only a port it does give has to agree.
    const uint16_t translatedPort = SockaddrInGetPort(&translated);
    const bool own = translated.family == NET_AF_INET && SockaddrInGetAddr(&translated) == SockaddrInGetAddr(&from) &&
                     (translatedPort == 0 || translatedPort == SockaddrInGetPort(&from));
    // The magic has no terminating zero in the packet, hence a compare of exactly three bytes.
    if (std::memcmp(packet.magic, "gQY", 3) != 0) continue;
    if (packet.kind[0] == '?' && packet.kind[1] == 0) {
      // A query is answered by bringing the regular broadcasts forward, not by a direct reply.
      // With now at 50000, a record due at 75000 moves to 51000, while one due at 50400 stays.
      // Withdrawn records keep their 0.
      for (OwnAdvt* record = advt->own; record; record = record->next) {
        if (record->due != 0 && int32_t(record->due - (now + 1000)) > 0) record->due = DueAt(now + 1000);
      }
      continue;
    }
    if (packet.name[0] == 0) continue;
    Remember(advt, packet, from, SockaddrInGetAddr(&translated), own, now);
  }
}

void ExpireEntries(ProtoAdvtRef* advt, uint32_t now) {
  for (int32_t index = 0; index < advt->tableSize; ++index) {
    HeardAdvt& entry = advt->table[index];
    if (entry.packet.name[0] == 0) continue;
    // The signed difference keeps the comparison right when the millisecond clock wraps.
    if (entry.packet.text[0] == 0 || entry.expiry == 0 || int32_t(now - entry.expiry) > 0) {
      entry.packet.name[0] = 0;
      entry.packet.kind[0] = 0;
    }
  }
}

void SendOwn(ProtoAdvtRef* advt, uint32_t now) {
  // Walking by the address of the link lets a node be unlinked without knowing its predecessor.
  // After a removal, link already leads to the next node and must not advance.
  for (OwnAdvt** link = &advt->own; *link;) {
    OwnAdvt* record = *link;
    if (record->due == 0) {
      *link = record->next;
      // The empty text is what tells listeners that the service is withdrawn.
      record->packet.text[0] = 0;
      Broadcast(advt, record->packet);
      NetMemFree(record, PROTOADVT_MEMTAG, advt->memGroup);
      continue;
    }
    // With a repeat of 30, a record sent at 100000 is next due at 130000. The next time counts
    // from now, not from the old due time, so a late callback does not cause a burst of catching
    // up.
    if (int32_t(now - record->due) >= 0) {
      Broadcast(advt, record->packet);
      record->due = DueAt(now + uint32_t(record->packet.repeat) * 1000u);
    }
    link = &record->next;
  }
}

void DestroyInstance(ProtoAdvtRef* advt) {
  // Each round withdraws one record and runs the callback directly to broadcast that and free the
  // node. This has to happen while the socket is still attached, as Broadcast sends nothing
  // without it. If another thread holds the lock, the callback does nothing and the loop tries
  // again.
  while (advt->own) {
    ProtoAdvtCancel(advt, nullptr, nullptr);
    ProtoAdvtCallback(advt->socket, 0, advt);
  }
  // Taking the lock waits for a callback in progress to finish. Once the socket is null,
  // ReceiveLoop and Broadcast do nothing.
  NetLockEnter(&advt->lock);
  SocketRef* socket = advt->socket;
  advt->socket = nullptr;
  NetLockLeave(&advt->lock);
  if (socket) SocketClose(socket);
  NetLockDestroy(&advt->lock);
  NetMemFree(advt->table, PROTOADVT_MEMTAG, advt->memGroup);
  NetMemFree(advt, PROTOADVT_MEMTAG, advt->memGroup);
}

}  // namespace

ProtoAdvtRef* ProtoAdvtCreate(int32_t tableSize) {
  // Later callers share the first instance, and their tableSize has no effect.
  if (gAdvt) {
    gAdvtCount += 1;
    return gAdvt;
  }
  const int32_t group = NetMemGroupCurrent();
  auto* advt = static_cast<ProtoAdvtRef*>(NetMemAlloc(sizeof(ProtoAdvtRef), PROTOADVT_MEMTAG, group));
  if (advt == nullptr) return nullptr;
  std::memset(advt, 0, sizeof(*advt));
  advt->memGroup = group;
  advt->tableSize = tableSize < 4 ? 4 : tableSize;
  const int32_t tableBytes = advt->tableSize * int32_t(sizeof(HeardAdvt));
  advt->table = static_cast<HeardAdvt*>(NetMemAlloc(tableBytes, PROTOADVT_MEMTAG, group));
  if (advt->table == nullptr) {
    NetMemFree(advt, PROTOADVT_MEMTAG, group);
    return nullptr;
  }
  std::memset(advt->table, 0, size_t(tableBytes));
  advt->socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  if (advt->socket == nullptr) {
    NetMemFree(advt->table, PROTOADVT_MEMTAG, group);
    NetMemFree(advt, PROTOADVT_MEMTAG, group);
    return nullptr;
  }
  gAdvt = advt;
  gAdvtCount = 1;
  NetLockInit(&advt->lock, "protoadvt");
  // Held during the setup, so a callback arriving early on another thread fails NetLockTry and
  // leaves the half-prepared instance alone.
  NetLockEnter(&advt->lock);
  NetSockaddr local;
  SockaddrInit(&local, NET_AF_INET);
  SockaddrInSetPort(&local, PROTOADVT_PORT);
  SocketBind(advt->socket, &local, sizeof(local));
  SockaddrInit(&advt->broadcast, NET_AF_INET);
  SockaddrInSetAddr(&advt->broadcast, 0xFFFFFFFFu);
  SockaddrInSetPort(&advt->broadcast, PROTOADVT_PORT);
  advt->queryPending = 1;
  SocketCallback(advt->socket, 2, 100, advt, &ProtoAdvtCallback);
  NetLockLeave(&advt->lock);
  ProtoAdvtQuery(advt);
  return advt;
}

void ProtoAdvtDestroy(ProtoAdvtRef* advt) {
  // A null pointer, or one that is not the current instance, is ignored and does not touch the
  // count.
  if (advt == nullptr || advt != gAdvt) return;
  if (--gAdvtCount > 0) return;
  gAdvt = nullptr;
  gAdvtCount = 0;
  DestroyInstance(advt);
}

int32_t ProtoAdvtAnnounce(ProtoAdvtRef* advt, const char* kind, const char* name, const char* note, const char* text,
                          int32_t repeat) {
  if (kind == nullptr || kind[0] == 0) return -1;
  if (name == nullptr || name[0] == 0) return -2;
  if (note == nullptr) return -3;
  if (text == nullptr) return -4;
  // 0 selects the default of 30 seconds; other values are clamped, so 1 becomes 2 and 300 becomes
  // 250, which fits the packet's single byte.
  if (repeat == 0) repeat = 30;
  repeat = repeat < 2 ? 2 : (repeat > 250 ? 250 : repeat);
  const uint32_t now = NetClockMs();
  NetLockEnter(&advt->lock);
  for (OwnAdvt* record = advt->own; record; record = record->next) {
    // Announcing the same kind and name again updates the record in place. It keeps its
    // identifier, so listeners refresh their existing entry, and it also keeps its first repeat.
    if (NetStrICmp(record->packet.kind, kind) != 0 || NetStrICmp(record->packet.name, name) != 0) continue;
    bool changed = false;
    if (std::strcmp(record->packet.text, text) != 0) {
      NetStrCopy(record->packet.text, text, sizeof(record->packet.text));
      changed = true;
    }
    if (std::strcmp(record->packet.note, note) != 0) {
      NetStrCopy(record->packet.note, note, sizeof(record->packet.note));
      changed = true;
    }
    // A due time just past makes the next callback send the change instead of waiting out the
    // period.
    if (changed && record->due != 0) record->due = DueAt(now - 1);
    NetLockLeave(&advt->lock);
    return 0;
  }
  NetLockLeave(&advt->lock);
  auto* record = static_cast<OwnAdvt*>(NetMemAlloc(sizeof(OwnAdvt), PROTOADVT_MEMTAG, advt->memGroup));
  if (record == nullptr) return -1;
  std::memset(record, 0, sizeof(*record));
  ProtoAdvtPacket& packet = record->packet;
  std::memcpy(packet.magic, "gQY", 3);
  packet.repeat = uint8_t(repeat);
  // Most significant byte first: a clock of 0x00012345 gives 00 01 23 45.
  for (int shift = 24, index = 0; shift >= 0; shift -= 8, ++index) packet.identifier[index] = uint8_t(now >> shift);
  NetStrCopy(packet.kind, kind, sizeof(packet.kind));
  NetStrCopy(packet.name, name, sizeof(packet.name));
  NetStrCopy(packet.text, text, sizeof(packet.text));
  NetStrCopy(packet.note, note, sizeof(packet.note));
  NetLockEnter(&advt->lock);
  Broadcast(advt, packet);
  // The first broadcast has just gone out; a second follows after about 250 ms, and only then does
  // the repeat period apply.
  record->due = DueAt(now + 250);
  record->next = advt->own;
  advt->own = record;
  NetLockLeave(&advt->lock);
  return 0;
}

int32_t ProtoAdvtCancel(ProtoAdvtRef* advt, const char* kind, const char* name) {
  NetLockEnter(&advt->lock);
  int32_t result = -1;
  // One record is withdrawn per call, and null for kind or name matches any. Records already
  // withdrawn are passed over, so repeated calls work through the list until -1 says nothing
  // matched.
  for (OwnAdvt* record = advt->own; record; record = record->next) {
    if (record->due != 0 && (kind == nullptr || NetStrICmp(record->packet.kind, kind) == 0) &&
        (name == nullptr || NetStrICmp(record->packet.name, name) == 0)) {
      record->due = 0;
      result = 0;
      break;
    }
  }
  NetLockLeave(&advt->lock);
  return result;
}

uint32_t ProtoAdvtLocate(ProtoAdvtRef* advt, const char* kind, const char* name, uint32_t* ownAddress,
                         uint32_t fallback) {
  NetLockEnter(&advt->lock);
  uint32_t result = fallback;
  for (int32_t index = 0; index < advt->tableSize; ++index) {
    const HeardAdvt& entry = advt->table[index];
    // Free slots and this console's own announcements are skipped. The first match in table order
    // wins, which need not be the one heard last.
    if (entry.packet.name[0] == 0 || entry.own || entry.sender == 0) continue;
    if (!Matches(entry.packet.kind, kind) || !Matches(entry.packet.name, name)) continue;
    if (ownAddress) *ownAddress = entry.ownAddress;
    result = entry.sender;
    break;
  }
  NetLockLeave(&advt->lock);
  return result;
}

int32_t ProtoAdvtQuery(ProtoAdvtRef* advt) {
  ProtoAdvtPacket query{};
  std::memcpy(query.magic, "gQY", 3);
  query.kind[0] = '?';
  return Broadcast(advt, query);
}

int32_t ProtoAdvtCallback(SocketRef*, int32_t, void* reference) {
  auto* advt = static_cast<ProtoAdvtRef*>(reference);
  // The callback never waits. If the lock is taken, the work is left to a later call.
  if (!NetLockTry(&advt->lock)) return 0;
  const uint32_t now = NetClockMs();
  // Receiving comes first so that a withdrawal just heard is dropped in the same pass, and so that
  // SendOwn sees the due times a query has moved.
  ReceiveLoop(advt, now);
  ExpireEntries(advt, now);
  SendOwn(advt, now);
  NetLockLeave(&advt->lock);
  return 0;
}
