/*
 * Maps peer MAC addresses to virtual IPv4 addresses and back over a fixed table, where an entry's
 * index and reuse count make up its address. A lookup in either direction sets the entry's age
 * back to 0, while ageing scans raise the ages and pick the entry to evict next. A new MAC address
 * takes a free slot or, once the table is full, the victim's slot, and the victim's old address
 * then stops resolving. AdhocTableInit has to run first, and no lock is taken here.
 */
#include <cstring>

#include "thrumnet/socket/socket_adhoc.h"

namespace {

constexpr uint8_t BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t VIRTUAL_PREFIX = 0xC0A80000u;  // 192.168.0.0

bool isFree(const AdhocAddressEntry& entry) {
  static constexpr uint8_t ZERO[6] = {};
  return std::memcmp(entry.mac, ZERO, 6) == 0;
}

// Index 5 with reuse count 2 gives 0xC0A80205, which is 192.168.2.5.
uint32_t virtualAddress(const AdhocAddressTable* table, int index) {
  return VIRTUAL_PREFIX | (uint32_t(table->entries[index].reuse) << 8) | uint32_t(index);
}

// The slot for a new MAC address; *evicted tells whether a peer had to make room.
int takeSlot(AdhocAddressTable* table, bool* evicted) {
  *evicted = false;
  if (table->count < ADHOC_TABLE_SIZE) {
    for (int index = 0; index < table->count; ++index) {
      if (isFree(table->entries[index])) return index;
    }
    return table->count;
  }
  int victim = table->victim;
  if (victim < 1) {
    // Every peer was heard since the last ageing: take the oldest anyway, never entry 0 (own).
    victim = 1;
    for (int index = 2; index < ADHOC_TABLE_SIZE; ++index) {
      if (table->entries[index].age > table->entries[victim].age) victim = index;
    }
  }
  AdhocAddressEntry& entry = table->entries[victim];
  std::memset(entry.mac, 0, 6);
  // The new count changes this slot's address, so AdhocTableMacOf refuses the one given out for
  // the evicted peer. It is 8 bits wide and wraps from 255 to 0.
  ++entry.reuse;
  entry.age = 0;
  // The caller fills the slot and counts it again, so a full table goes from 256 to 255 and back.
  --table->count;
  *evicted = true;
  return victim;
}

}  // namespace

void AdhocTableInit(AdhocAddressTable* table, uint32_t now) {
  std::memset(table, 0, sizeof(*table));
  table->agingTime = now;
  table->victim = -1;
}

uint32_t AdhocTableAddressOf(AdhocAddressTable* table, const uint8_t mac[6]) {
  if (std::memcmp(mac, BROADCAST_MAC, 6) == 0) return ADHOC_BROADCAST_ADDRESS;
  for (int index = 0; index < table->count; ++index) {
    if (std::memcmp(table->entries[index].mac, mac, 6) == 0) {
      table->entries[index].age = 0;
      return virtualAddress(table, index);
    }
  }
  bool evicted;
  int index = takeSlot(table, &evicted);
  std::memcpy(table->entries[index].mac, mac, 6);
  table->entries[index].age = 0;
  ++table->count;
  // The next victim, chosen over the whole table with the newcomer in place.
  if (evicted) AdhocTableAgingScan(table, false);
  return virtualAddress(table, index);
}

bool AdhocTableMacOf(AdhocAddressTable* table, uint32_t address, uint8_t mac[6]) {
  if (address == ADHOC_BROADCAST_ADDRESS) {
    std::memcpy(mac, BROADCAST_MAC, 6);
    return true;
  }
  int index = int(address & 0xFF);
  if ((address & 0xFFFF0000u) != VIRTUAL_PREFIX || index >= table->count) return false;
  AdhocAddressEntry& entry = table->entries[index];
  if (isFree(entry) || entry.reuse != uint8_t(address >> 8)) return false;
  entry.age = 0;
  std::memcpy(mac, entry.mac, 6);
  return true;
}

void AdhocTableAgingScan(AdhocAddressTable* table, bool age) {
  int victim = -1;
  for (int index = 1; index < table->count; ++index) {
    AdhocAddressEntry& entry = table->entries[index];
    if (age && !isFree(entry) && entry.age < 255) ++entry.age;
    // Entries at age 0 do not qualify, so the victim stays -1 when all were just used. Between
    // equal ages the lowest index wins.
    if (entry.age > 0 && (victim < 0 || entry.age > table->entries[victim].age)) victim = index;
  }
  table->victim = victim;
}
