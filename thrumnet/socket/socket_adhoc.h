// The ad-hoc back-end's own functions and the virtual address table that gives every peer MAC
// address an IPv4 address 192.168.G.I (I its index, G the index's reuse count).
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr int ADHOC_TABLE_SIZE = 256;
inline constexpr uint32_t ADHOC_BROADCAST_ADDRESS = 0xFFFFFFFFu;

struct AdhocAddressEntry {
  uint8_t mac[6];  // all zero: free
  uint8_t reuse;   // raised each time the entry is evicted
  uint8_t age;     // saturates at 255; 0 when just used
};
static_assert(sizeof(AdhocAddressEntry) == 8);

struct AdhocAddressTable {
  uint32_t agingTime;
  int32_t count;
  int32_t victim;  // -1 for none
  AdhocAddressEntry entries[ADHOC_TABLE_SIZE];
};
static_assert(sizeof(AdhocAddressTable) == 12 + 8 * ADHOC_TABLE_SIZE);

void AdhocTableInit(AdhocAddressTable* table, uint32_t now);
// The virtual address of a MAC address, entering it when new (evicting when full).
uint32_t AdhocTableAddressOf(AdhocAddressTable* table, const uint8_t mac[6]);
// The MAC address of a virtual address; false when it names no current entry (wrong prefix,
// free index or an older reuse count).
bool AdhocTableMacOf(AdhocAddressTable* table, uint32_t address, uint8_t mac[6]);
// Chooses the next victim, ageing the entries first when asked.
void AdhocTableAgingScan(AdhocAddressTable* table, bool age);

int32_t AdhocErrorMap(int32_t result);
void AdhocctlHandler(int event, int error, void* argument);
