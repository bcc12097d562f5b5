/*
 * Answers queries for round trips to address texts from one shared table. A query reads the cached
 * status or adds an entry marked due; the ping itself leaves in LobbyPingUpdate. An update
 * advances an 8-bit seconds counter, sends due entries within the spacing allowance, then matches
 * replies to entries by address text and runs their callbacks. Holders share one reference-counted
 * manager, so a callback runs inside whichever holder's update collects the reply.
 */
#include "thrumnet/lobby/lobbyping.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/proto/protoping.h"

namespace {

constexpr uint32_t PING_SPACING_MS = 100;
constexpr uint8_t RECENT_USE_SECONDS = 60;

LobbyPingManager* gManager = nullptr;

// Failure wins over a time. An entry waiting for a refresh keeps its old time bits, so 0x8000 | 45
// still answers 45.
int32_t ResultOf(uint16_t status) {
  if (status & LOBBY_PING_FAILED) return -2;
  if (status & LOBBY_PING_TIME_MASK) return status & LOBBY_PING_TIME_MASK;
  return -1;
}

LobbyPingEntry* FindEntry(LobbyPingManager* manager, const char* addressText) {
  for (int32_t index = 0; index < manager->count; ++index) {
    if (std::strncmp(manager->entries[index].addressText, addressText, NET_ADDR_TEXT_SIZE) == 0) {
      return &manager->entries[index];
    }
  }
  return nullptr;
}

// A full table gives up the entry with the greatest age since use. Ages are subtracted in 8 bits
// to survive a counter wrap: at second 5, a stamp of 250 is 11 seconds old.
LobbyPingEntry* TakeSlot(LobbyPingManager* manager) {
  if (manager->count < manager->capacity) return &manager->entries[manager->count++];
  LobbyPingEntry* oldest = &manager->entries[0];
  for (int32_t index = 1; index < manager->count; ++index) {
    LobbyPingEntry* entry = &manager->entries[index];
    if (uint8_t(manager->seconds - entry->usedStamp) > uint8_t(manager->seconds - oldest->usedStamp)) {
      oldest = entry;
    }
  }
  return oldest;
}

// The remainder stays for the next call: 2500 ms add 2 seconds and carry 500 ms over.
void AdvanceSeconds(LobbyPingManager* manager, uint32_t now) {
  const uint32_t whole = (now - manager->lastSecond) / 1000;
  manager->seconds = uint8_t(manager->seconds + whole);
  manager->lastSecond += whole * 1000;
}

void SendDue(LobbyPingManager* manager, uint32_t now) {
  // Fixed before the loop because a send resets lastPing. After 350 ms, 3 entries may go; the
  // others stay due.
  const uint32_t allowance = (now - manager->lastPing) / PING_SPACING_MS;
  uint32_t sent = 0;
  for (int32_t index = 0; index < manager->count; ++index) {
    LobbyPingEntry* entry = &manager->entries[index];
    // One behind the counter, so it does not match now but does after a wrap: set at second 10 it
    // is 9, reached again 255 seconds later.
    const uint8_t stamp = uint8_t(manager->seconds - 1);
    if (entry->sentStamp == manager->seconds) {
      if (uint8_t(manager->seconds - entry->usedStamp) <= RECENT_USE_SECONDS) {
        entry->status |= LOBBY_PING_DUE;
      } else {
        *entry = manager->entries[--manager->count];
        // The last entry now fills this slot, so the slot is looked at again.
        --index;
        continue;
      }
    }
    if ((entry->status & LOBBY_PING_DUE) && sent < allowance) {
      ProtoPingRequest(manager->ping, entry->addressText, nullptr, 0, 0, 0);
      entry->status = uint16_t((entry->status & LOBBY_PING_TIME_MASK) | LOBBY_PING_SENT);
      entry->sentStamp = stamp;
      entry->usedStamp = stamp;
      manager->lastPing = now;
      ++sent;
    }
  }
}

void HandOutResults(LobbyPingManager* manager) {
  ProtoPingResult result;
  for (;;) {
    const int32_t roundTrip = ProtoPingResponse(manager->ping, nullptr, nullptr, &result);
    if (roundTrip == 0) return;
    if (result.numeric && manager->direct != nullptr) {
      manager->direct(&result, roundTrip, manager->directUser);
      continue;
    }
    LobbyPingEntry* entry = FindEntry(manager, result.addressText);
    // The entry may have been replaced or dropped since its ping went out.
    if (entry == nullptr) continue;
    const LobbyPingCallback callback = entry->callback;
    void* user = entry->user;
    // Cleared before the call, so a callback runs at most once; later refreshes only update the
    // status.
    entry->callback = nullptr;
    if (roundTrip > 0) {
      // Capped at 4095 so that a long time cannot spill into the flag bits.
      entry->status = uint16_t(roundTrip > LOBBY_PING_TIME_MASK ? LOBBY_PING_TIME_MASK : roundTrip);
      if (callback != nullptr) callback(&result, roundTrip, user);
    } else {
      entry->status = LOBBY_PING_FAILED;
      if (callback != nullptr) callback(entry, 0, user);
    }
  }
}

}  // namespace

// The first call fixes the capacity and memory group; later calls only add a reference, to be
// given back with LobbyPingDestroy.
LobbyPingManager* LobbyPingCreate(int32_t capacity) {
  if (gManager != nullptr) {
    ++gManager->references;
    return gManager;
  }
  if (capacity < 1) capacity = 1;
  const int32_t memGroup = NetMemGroupCurrent();
  const int32_t size = int32_t(sizeof(LobbyPingManager) + sizeof(LobbyPingEntry) * size_t(capacity));
  auto* manager = static_cast<LobbyPingManager*>(NetMemAlloc(size, LOBBY_PING_MEMTAG, memGroup));
  if (manager == nullptr) return nullptr;
  std::memset(manager, 0, size_t(size));
  manager->ping = ProtoPingCreate(0);
  if (manager->ping == nullptr) {
    NetMemFree(manager, LOBBY_PING_MEMTAG, memGroup);
    return nullptr;
  }
  manager->memGroup = memGroup;
  manager->capacity = capacity;
  manager->entries = reinterpret_cast<LobbyPingEntry*>(manager + 1);
  manager->lastSecond = NetClockMs();
  manager->lastPing = manager->lastSecond;
  manager->references = 1;
  gManager = manager;
  return manager;
}

void LobbyPingDestroy(LobbyPingManager* manager) {
  if (manager == nullptr || --manager->references > 0) return;
  ProtoPingDestroy(manager->ping);
  if (gManager == manager) gManager = nullptr;
  NetMemFree(manager, LOBBY_PING_MEMTAG, manager->memGroup);
}

// The callback is kept only when the call adds an entry; for a known address the return value is
// the whole answer.
int32_t LobbyPingQuery(LobbyPingManager* manager, const char* addressText, LobbyPingCallback callback, void* user) {
  const uint8_t stamp = uint8_t(manager->seconds - 1);
  LobbyPingEntry* entry = FindEntry(manager, addressText);
  if (entry != nullptr) {
    entry->usedStamp = stamp;
    return ResultOf(entry->status);
  }
  entry = TakeSlot(manager);
  std::memset(entry, 0, sizeof(*entry));
  NetStrCopy(entry->addressText, addressText, NET_ADDR_TEXT_SIZE);
  entry->callback = callback;
  entry->user = user;
  entry->status = LOBBY_PING_DUE;
  entry->sentStamp = stamp;
  entry->usedStamp = stamp;
  return -1;
}

// The manager has one direct callback, so a later call also takes over replies still outstanding.
void LobbyPingDirect(LobbyPingManager* manager, uint32_t address, LobbyPingCallback callback, void* user) {
  manager->direct = callback;
  manager->directUser = user;
  if (ProtoPingRequestAddr(manager->ping, address, nullptr, 0, 0, 0) < 0 && callback != nullptr) {
    callback(nullptr, 0, user);
  }
}

void LobbyPingUpdate(LobbyPingManager* manager) {
  const uint32_t now = NetClockMs();
  AdvanceSeconds(manager, now);
  SendDue(manager, now);
  HandOutResults(manager);
}
