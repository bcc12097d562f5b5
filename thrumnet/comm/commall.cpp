/*
 * Holds what the transports share: hashing a connection identifier, allocating packet rings and
 * parsing addresses. Ring positions are byte offsets that advance by slotSize, not slot indexes. A
 * ring's null buffer marks it as unallocated, which lets CommRingFree be repeated.
 */
#include "thrumnet/comm/commall.h"

#include <cstring>

uint32_t CommConnectionId(const char* address, uint32_t previous) {
  const char* text = address ? std::strchr(address, '#') : nullptr;
  if (text == nullptr) return previous;
  uint32_t hash = 0;
  for (; *text; ++text) {
    // The signed shift spreads the top bit, so a hash with bit 31 set also flips the upper bits.
    // "#1" gives 0x23, then 0x460 ^ 0x31 = 0x451.
    const int32_t top = int32_t(hash & 0xF8000000u) >> 27;
    hash = (hash << 5) ^ uint32_t(top) ^ uint32_t(int32_t(int8_t(*text)));
  }
  return hash;
}

bool CommRingAlloc(CommRing* ring, int32_t slotSize, int32_t length, NetMemTag tag, int32_t memGroup) {
  ring->slotSize = slotSize;
  ring->ringSize = slotSize * length;
  ring->write = 0;
  ring->read = 0;
  ring->buffer = static_cast<uint8_t*>(NetMemAlloc(ring->ringSize, tag, memGroup));
  if (ring->buffer) std::memset(ring->buffer, 0, size_t(ring->ringSize));
  return ring->buffer != nullptr;
}

void CommRingFree(CommRing* ring, NetMemTag tag, int32_t memGroup) {
  if (ring->buffer) NetMemFree(ring->buffer, tag, memGroup);
  ring->buffer = nullptr;
}

bool CommRingAllocPair(CommRing* input, CommRing* output, int32_t slotBytes, int32_t inputLength,
                       int32_t outputLength, NetMemTag tag, int32_t memGroup) {
  int32_t slotSize = slotBytes & ~3;
  if (slotSize > 32764) slotSize = 32764;
  // If the input ring fails, the output ring is not touched before it is freed below, so its
  // buffer must be null on entry.
  if (CommRingAlloc(input, slotSize, inputLength, tag, memGroup) &&
      CommRingAlloc(output, slotSize, outputLength, tag, memGroup)) {
    return true;
  }
  CommRingFree(input, tag, memGroup);
  CommRingFree(output, tag, memGroup);
  return false;
}

CommAddress CommParseAddress(const char* text) {
  CommAddress parsed{};
  parsed.parsed = NetParseAddrPort(&parsed.address, &parsed.port, &parsed.secondPort, text ? text : "");
  return parsed;
}

void CommSockaddr(NetSockaddr* out, uint32_t address, uint16_t port) {
  SockaddrInit(out, NET_AF_INET);
  SockaddrInSetAddr(out, address);
  SockaddrInSetPort(out, port);
}
