// The WLAN device's fixed MAC address and the MAC text conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/net_wlan.h"
#include "platform/settings.h"

namespace {

TEST(NetWlan, MacAddressComesFromTheSetting) {
  uint8_t mac[6];
  // Without a setting the device must answer with its built-in address.
  PlatformSetSetting(NET_MAC_SETTING, nullptr);
  ASSERT_EQ(PlatformWlanGetEtherAddr(mac), 0);
  const uint8_t fallback[6] = {0x02, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(std::memcmp(mac, fallback, 6), 0);
  EXPECT_EQ(mac[0] & 0x02, 0x02) << "locally administered";
  EXPECT_EQ(mac[0] & 0x01, 0) << "a single station";

  // Upper-case and lower-case hex digits are mixed to show that both are read.
  PlatformSetSetting(NET_MAC_SETTING, "02:00:00:AB:cd:EF");
  ASSERT_EQ(PlatformWlanGetEtherAddr(mac), 0);
  const uint8_t set[6] = {0x02, 0, 0, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(std::memcmp(mac, set, 6), 0);

  // A text that does not parse counts as no setting: the call still returns 0 and gives the
  // fallback address.
  PlatformSetSetting(NET_MAC_SETTING, "not a mac");
  ASSERT_EQ(PlatformWlanGetEtherAddr(mac), 0);
  EXPECT_EQ(std::memcmp(mac, fallback, 6), 0);
  PlatformSetSetting(NET_MAC_SETTING, nullptr);
}

TEST(NetWlan, SwitchIsOnUnlessSetOff) {
  EXPECT_EQ(PlatformWlanGetSwitchState(), 1);
  PlatformSetSetting("net.wlan_switch", "0");
  EXPECT_EQ(PlatformWlanGetSwitchState(), 0);
  PlatformSetSetting("net.wlan_switch", nullptr);
}

TEST(NetWlan, MacTextsRoundTripAndBadTextsAreRefused) {
  // Bytes below 0x10 show that each one is written as two digits with a leading zero, and 0xA0
  // that letters come out in lower case.
  const uint8_t mac[6] = {0x00, 0x1f, 0xA0, 0x0b, 0xff, 0x10};
  char text[NET_MAC_TEXT_SIZE];
  PlatformEtherNtostr(mac, text);
  EXPECT_STREQ(text, "00:1f:a0:0b:ff:10");
  uint8_t back[6] = {};
  EXPECT_EQ(PlatformEtherStrton(text, back), 0);
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
  // In order: empty, a group short, a group too many, wrong separators, a digit that is not hex,
  // and a missing colon.
  const char* bad[] = {"", "00:1f:a0:0b:ff", "00:1f:a0:0b:ff:10:11", "00-1f-a0-0b-ff-10", "0g:1f:a0:0b:ff:10",
                       "001f:a0:0b:ff:10"};
  for (const char* text : bad) {
    // The nines are a marker: a refused text must not have written its first byte to the output.
    uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(PlatformEtherStrton(text, untouched), -1) << text;
    EXPECT_EQ(untouched[0], 9);
  }
  EXPECT_EQ(PlatformEtherStrton(nullptr, back), -1);
}

}  // namespace
