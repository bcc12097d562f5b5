// The emulated ad-hoc service: datagram ports on the own MAC address's loopback station, group
// membership, and what a port accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/net_adhoc.h"
#include "platform/net_wlan.h"
#include "platform/settings.h"

namespace {

// Written by the handler on the control thread and polled by the tests; -1 means no event yet.
std::atomic<int> gLastEvent{-1};

void RecordEvent(int event, int, void*) { gLastEvent = event; }

// Polls for up to five seconds. Only the latest event is kept, so a test must wait for one event
// before it asks for the next, or the first may be overwritten unseen.
bool WaitEvent(int event) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gLastEvent.load() != event) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives each test a station of its own and both services running. The settings are made before the
// services start, and teardown stops the services in the reverse order.
class NetAdhocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned id = unsigned(getpid()) & 0xFFFF;
    mac_[0] = 0x02;
    mac_[3] = 0x0c;
    mac_[4] = uint8_t(id >> 8);
    mac_[5] = uint8_t(id);
    char text[NET_MAC_TEXT_SIZE];
    PlatformEtherNtostr(mac_, text);
    PlatformSetSetting(NET_MAC_SETTING, text);
    PlatformSetSetting("net.adhoc.air_port", std::to_string(40000 + id % 20000).c_str());
    PlatformSetSetting("net.adhoc.delay_ms", "1");
    ASSERT_EQ(PlatformAdhocInit(), 0);
    NetAdhocProduct product = {1, {'T', 'E', 'S', 'T', '0', '0', '0', '0', '1'}, {}};
    ASSERT_EQ(PlatformAdhocctlInit(0x2000, 48, &product), 0);
    ASSERT_GE(PlatformAdhocctlAddHandler(RecordEvent, nullptr), 0);
    // Clears whatever an earlier test left behind, so that an old event cannot satisfy a new wait.
    gLastEvent = -1;
  }
  void TearDown() override {
    EXPECT_EQ(PlatformAdhocctlTerm(), 0);
    EXPECT_EQ(PlatformAdhocTerm(), 0);
    for (const char* name : {NET_MAC_SETTING, "net.adhoc.air_port", "net.adhoc.delay_ms"}) PlatformSetSetting(name, nullptr);
  }
  // The last three MAC bytes become the last three parts of a 127.x.y.z address, so each MAC
  // address has its own loopback address.
  std::string Station() const {
    return "127." + std::to_string(mac_[3]) + "." + std::to_string(mac_[4]) + "." + std::to_string(mac_[5]);
  }
  // A zero result only means the request was accepted. Membership starts with the connect event,
  // so tests that send or receive wait for it here.
  void Join(const char* group) {
    ASSERT_EQ(PlatformAdhocctlCreate(group), 0);
    ASSERT_TRUE(WaitEvent(NET_ADHOCCTL_EVENT_CONNECT));
  }
  uint8_t mac_[6] = {};
};

TEST_F(NetAdhocTest, PortsLiveOnTheOwnStationOnly) {
  uint8_t other[6] = {0x02, 0, 0, 0x0d, 0, 1};
  EXPECT_EQ(PlatformAdhocPdpCreate(other, 4000, 8192, 0), NET_ADHOC_ERROR_BAD_MAC);
  int port = PlatformAdhocPdpCreate(mac_, 4000, 8192, 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(PlatformAdhocPdpCreate(mac_, 4000, 8192, 0), NET_ADHOC_ERROR_PORT_IN_USE);
  char buffer[8];
  // The length goes in as the buffer's capacity and comes back as the number of bytes received.
  int length = sizeof(buffer);
  EXPECT_EQ(PlatformAdhocPdpRecv(port, nullptr, nullptr, buffer, &length, 0, NET_ADHOC_NONBLOCK),
            NET_ADHOC_ERROR_WOULD_BLOCK);
  EXPECT_EQ(PlatformAdhocPdpSend(port, mac_, 4001, "x", 1, 0, NET_ADHOC_NONBLOCK), NET_ADHOC_ERROR_NOT_CONNECTED)
      << "no group yet";
  EXPECT_EQ(PlatformAdhocPdpDelete(port, 0), 0);
  EXPECT_EQ(PlatformAdhocPdpDelete(port, 0), NET_ADHOC_ERROR_BAD_ID);
}

TEST_F(NetAdhocTest, GroupMembersExchangeDatagramsWithTheirMacAndPort) {
  Join("plat");
  int a = PlatformAdhocPdpCreate(mac_, 4002, 8192, 0);
  int b = PlatformAdhocPdpCreate(mac_, 4003, 8192, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(PlatformAdhocPdpSend(a, mac_, 4003, "hello", 5, 0, NET_ADHOC_NONBLOCK), 0);
  uint8_t source[6] = {};
  uint16_t sourcePort = 0;
  // Smaller than the five bytes sent, to show that the datagram is cut to the buffer and still
  // counts as received.
  char buffer[3];
  int length = sizeof(buffer);
  int result;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each receive returns at once, so the loop retries while nothing has arrived, for five seconds
  // at most. Any other result, error or success, ends it.
  while ((result = PlatformAdhocPdpRecv(b, source, &sourcePort, buffer, &length, 0, NET_ADHOC_NONBLOCK)) ==
             NET_ADHOC_ERROR_WOULD_BLOCK &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(length, 3) << "cut to the buffer";
  EXPECT_EQ(std::memcmp(buffer, "hel", 3), 0);
  EXPECT_EQ(std::memcmp(source, mac_, 6), 0);
  EXPECT_EQ(sourcePort, 4002);
  PlatformAdhocPdpDelete(a, 0);
  PlatformAdhocPdpDelete(b, 0);
}

TEST_F(NetAdhocTest, ForeignGroupsAndForgedSendersAreDropped) {
  Join("mine");
  int port = PlatformAdhocPdpCreate(mac_, 4004, 8192, 0);
  ASSERT_GT(port, 0);
  // A plain socket plays the other station, so the test can put any group and sender it likes into
  // the frame.
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
  ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  socklen_t fromLength = sizeof(from);
  // The bind left the port at 0 for the system to choose. The number is read back because the
  // frames must name the port they are sent from.
  getsockname(raw, reinterpret_cast<sockaddr*>(&from), &fromLength);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4004);
  inet_pton(AF_INET, Station().c_str(), &to.sin_addr);
  auto frame = [&](const char* group, uint8_t macLast) {
    uint8_t bytes[24] = {0x41, 0x48, 0x44, 0x50};
    std::memcpy(bytes + 4, group, std::strlen(group));
    const uint8_t sender[6] = {0x02, 0, 0, 0, 0, macLast};
    std::memcpy(bytes + 12, sender, 6);
    bytes[18] = uint8_t(ntohs(from.sin_port) >> 8);
    bytes[19] = uint8_t(ntohs(from.sin_port));
    std::memcpy(bytes + 20, "data", 4);
    sendto(raw, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  frame("other", 9);  // another group
  frame("mine", 8);   // a MAC address whose station is not the sender's
  frame("mine", 9);   // a member: its station 127.0.0.9 sent it
  char buffer[16];
  int length = sizeof(buffer);
  uint8_t source[6];
  int result;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((result = PlatformAdhocPdpRecv(port, source, nullptr, buffer, &length, 0, NET_ADHOC_NONBLOCK)) ==
             NET_ADHOC_ERROR_WOULD_BLOCK &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(result, 0);
  // Rules out the frame that claimed 8. The foreign group's frame also carries 9, so it takes the
  // empty second receive below to show that just one got through.
  EXPECT_EQ(source[5], 9);
  EXPECT_EQ(length, 4);
  // The first receive changed the length to 4, so the full capacity is set again.
  length = sizeof(buffer);
  EXPECT_EQ(PlatformAdhocPdpRecv(port, source, nullptr, buffer, &length, 0, NET_ADHOC_NONBLOCK),
            NET_ADHOC_ERROR_WOULD_BLOCK) << "the other two were dropped";
  close(raw);
  PlatformAdhocPdpDelete(port, 0);
}

TEST_F(NetAdhocTest, ControlEventsComeFromTheControlThread) {
  EXPECT_EQ(PlatformAdhocctlConnect(""), NET_ADHOCCTL_ERROR_BAD_ARGUMENT);
  Join("evts");
  // Being in a group blocks a new connect, even to that same group.
  EXPECT_EQ(PlatformAdhocctlConnect("evts"), NET_ADHOCCTL_ERROR_BUSY);
  EXPECT_EQ(PlatformAdhocctlScan(), NET_ADHOCCTL_ERROR_BUSY) << "no scan while in a group";
  ASSERT_EQ(PlatformAdhocctlDisconnect(), 0);
  ASSERT_TRUE(WaitEvent(NET_ADHOCCTL_EVENT_DISCONNECT));
  // Shortens the scan before it is started.
  PlatformSetSetting("net.adhoc.scan_ms", "20");
  ASSERT_EQ(PlatformAdhocctlScan(), 0);
  ASSERT_TRUE(WaitEvent(NET_ADHOCCTL_EVENT_SCAN));
  int length = 0;
  // Without a buffer the call only reports the size needed. That is a whole number of records, and
  // may be 0 when no group was found.
  EXPECT_EQ(PlatformAdhocctlGetScanInfo(&length, nullptr), 0);
  EXPECT_EQ(length % int(sizeof(NetAdhocScanRecord)), 0);
  // The injected error reaches the handler as an error event, like the events that real requests
  // cause.
  PlatformAdhocctlInjectError(int32_t(0x80410B03));
  ASSERT_TRUE(WaitEvent(NET_ADHOCCTL_EVENT_ERROR));
  // Undone here because teardown resets only the settings made in the setup.
  PlatformSetSetting("net.adhoc.scan_ms", nullptr);
}

}  // namespace
