// Peer address texts: the form follows the socket layer's mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net_wlan.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/netconn/netconn.h"
#include "thrumnet/socket/socket.h"

namespace {

bool adhocMode() { return NetFourCC(NetConnStatus(NetCode("mode"), nullptr, 0)) == NetCode("ahoc"); }

}  // namespace

// Returns 1 for text of any content once size is at least 4, so malformed text is not reported. In
// ad-hoc mode the socket layer turns the MAC into a 32-bit address, stored in native order;
// otherwise "$0a000001" gives the bytes 0A 00 00 01.
int32_t NetAddrFromText(void* output, int32_t size, const char* text) {
  if (size < 4) return 0;
  auto* bytes = static_cast<uint8_t*>(output);
  if (adhocMode()) {
    uint8_t mac[6] = {};
    // The first character is skipped without a check; empty text is not advanced, so parsing
    // cannot start behind its terminator.
    PlatformEtherStrton(text[0] ? text + 1 : text, mac);
    int32_t address = SocketControl(nullptr, NetCode("bind"), 0, mac, nullptr);
    std::memcpy(bytes, &address, 4);
    return 1;
  }
  uint32_t address = text[0] ? uint32_t(std::strtoul(text + 1, nullptr, 16)) : 0;
  bytes[0] = uint8_t(address >> 24);
  bytes[1] = uint8_t(address >> 16);
  bytes[2] = uint8_t(address >> 8);
  bytes[3] = uint8_t(address);
  return 1;
}

// The output needs NET_ADDR_TEXT_SIZE bytes and stays unwritten whenever 0 is returned.
int32_t NetAddrToText(char* output, const void* address) {
  if (!address) return 0;
  if (adhocMode()) {
    int32_t virtualAddress;
    std::memcpy(&virtualAddress, address, 4);
    uint8_t mac[6];
    if (SocketControl(nullptr, NetCode("addr"), virtualAddress, mac, nullptr) == 0) return 0;
    output[0] = '$';
    PlatformEtherNtostr(mac, output + 1);
    return 1;
  }
  if (reinterpret_cast<uintptr_t>(address) % 4 != 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(address);
  uint32_t value = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  std::snprintf(output, NET_ADDR_TEXT_SIZE, "$%08x", value);
  return 1;
}
