// The WLAN device: a fixed, locally administered MAC address from the setting "net.mac"
// (default 02:00:00:00:00:01) and the wireless switch (setting "net.wlan_switch", default on),
// with the MAC text conversions.
#pragma once

#include <cstdint>

inline constexpr const char* NET_MAC_SETTING = "net.mac";
inline constexpr const char* NET_MAC_DEFAULT = "02:00:00:00:00:01";
inline constexpr int NET_MAC_TEXT_SIZE = 18;  // "xx:xx:xx:xx:xx:xx" and its terminator

int PlatformWlanGetEtherAddr(uint8_t mac[6]);
int PlatformWlanGetSwitchState();  // 1 on, 0 off

// "xx:xx:xx:xx:xx:xx" in lower case into a buffer of NET_MAC_TEXT_SIZE bytes.
void PlatformEtherNtostr(const uint8_t mac[6], char* text);
// Parses the text form (either case); 0 on success, -1 when it is not a MAC address.
int PlatformEtherStrton(const char* text, uint8_t mac[6]);
