/*
 * Supplies the MAC address and the wireless switch from settings, and converts MAC addresses to
 * and from text. A configured address that does not parse is replaced by the default.
 */
#include "platform/net_wlan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings.h"

namespace {

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

int PlatformWlanGetEtherAddr(uint8_t mac[6]) {
  if (!mac) return -1;
  if (PlatformEtherStrton(PlatformSetting(NET_MAC_SETTING, NET_MAC_DEFAULT), mac) == 0) return 0;
  return PlatformEtherStrton(NET_MAC_DEFAULT, mac);
}

int PlatformWlanGetSwitchState() {
  return std::atoi(PlatformSetting("net.wlan_switch", "1")) != 0 ? 1 : 0;
}

void PlatformEtherNtostr(const uint8_t mac[6], char* text) {
  std::snprintf(text, NET_MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
}

int PlatformEtherStrton(const char* text, uint8_t mac[6]) {
  if (!text) return -1;
  // Parsed aside, so a malformed text leaves mac unchanged.
  uint8_t parsed[6];
  for (int index = 0; index < 6; ++index) {
    int high = hexValue(text[0]);
    // The second digit is read after the first proved valid, so a text that ends early is not read
    // past its NUL.
    int low = high < 0 ? -1 : hexValue(text[1]);
    if (low < 0) return -1;
    parsed[index] = uint8_t(high * 16 + low);
    text += 2;
    if (index < 5) {
      if (*text != ':') return -1;
      ++text;
    }
  }
  if (*text != 0) return -1;
  std::memcpy(mac, parsed, 6);
  return 0;
}
