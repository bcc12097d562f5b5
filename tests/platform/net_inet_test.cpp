// Internet sockets on the host: the platform's address layout, option levels and numbers,
// error numbers and poll events are translated; raw ICMP works over loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/net_inet.h"
#include "platform/settings.h"

namespace {

// Builds an address in the platform's layout: a length byte, a family byte, then the port in
// network order in data[0] and data[1] and the IPv4 address in data[2] to data[5]. Port 8080
// (0x1F90) is stored as 0x1F, 0x90. The remaining bytes stay zero.
NetInetSockaddr Loopback(uint16_t port) {
  NetInetSockaddr address{};
  address.length = sizeof(address);
  address.family = NET_INET_AF_INET;
  address.data[0] = uint8_t(port >> 8);
  address.data[1] = uint8_t(port);
  const uint8_t loopback[4] = {127, 0, 0, 1};
  std::memcpy(address.data + 2, loopback, 4);
  return address;
}

// The reverse of the port bytes in Loopback: 0x1F and 0x90 give 0x1F90, which is 8080.
uint16_t PortOf(const NetInetSockaddr& address) { return uint16_t((address.data[0] << 8) | address.data[1]); }

class NetInetTest : public ::testing::Test {
 protected:
  // The core has to be up before the sockets, since sceNetInetInit refuses to run without it;
  // TearDown goes the other way round.
  void SetUp() override {
    ASSERT_EQ(sceNetInit(0x20000, 32, 0, 32, 0), 0);
    ASSERT_EQ(sceNetInetInit(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(sceNetInetTerm(), 0);
    EXPECT_EQ(sceNetTerm(), 0);
  }
  // Binding to port 0 lets the host choose a free port, and getsockname then reports which one it
  // was. Some tests close the socket straight away and use it just as a source of a free port
  // number. The caller owns the returned socket.
  int BoundSocket(int type, NetInetSockaddr* bound) {
    int socket = sceNetInetSocket(NET_INET_AF_INET, type, 0);
    NetInetSockaddr address = Loopback(0);
    EXPECT_EQ(sceNetInetBind(socket, &address, sizeof(address)), 0);
    uint32_t length = sizeof(*bound);
    EXPECT_EQ(sceNetInetGetsockname(socket, bound, &length), 0);
    return socket;
  }
  // A failed ASSERT leaves just this helper, not the test that called it; the test is still marked
  // as failed.
  static void SetNonBlocking(int socket) {
    int on = 1;
    ASSERT_EQ(sceNetInetSetsockopt(socket, NET_INET_SOL_SOCKET, NET_INET_SO_NONBLOCK, &on, sizeof(on)), 0);
  }
};

// This uses a plain TEST because the fixture would already have started both layers, and the
// errors before startup could not be seen.
TEST(NetInetStartup, CoreAndSocketsStartOnceInOrder) {
  EXPECT_EQ(sceNetInetInit(), NET_ERROR_NOT_INITIALISED);
  // Socket calls report failure as -1 and keep the reason for sceNetInetGetErrno, whereas the init
  // and term calls return their error directly.
  EXPECT_EQ(sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_DGRAM, 0), -1);
  EXPECT_EQ(sceNetInetGetErrno(), NET_INET_ENETDOWN);
  ASSERT_EQ(sceNetInit(0x20000, 32, 0, 32, 0), 0);
  EXPECT_EQ(sceNetInit(0x20000, 32, 0, 32, 0), NET_ERROR_ALREADY_INITIALISED);
  EXPECT_EQ(sceNetInetInit(), 0);
  EXPECT_EQ(sceNetInetTerm(), 0);
  EXPECT_EQ(sceNetTerm(), 0);
  EXPECT_EQ(sceNetTerm(), NET_ERROR_NOT_INITIALISED);
}

TEST_F(NetInetTest, AddressesKeepThePlatformLayout) {
  NetInetSockaddr bound;
  int socket = BoundSocket(NET_INET_SOCK_DGRAM, &bound);
  EXPECT_EQ(bound.length, 16);
  EXPECT_EQ(bound.family, NET_INET_AF_INET);
  EXPECT_NE(PortOf(bound), 0);
  // The expected address contains zero bytes, so it is compared with memcmp over four bytes and
  // not as a string.
  EXPECT_EQ(std::memcmp(bound.data + 2, "\x7f\0\0\x01", 4), 0);
  NetInetSockaddr wrongFamily = Loopback(0);
  wrongFamily.family = 10;
  int other = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_DGRAM, 0);
  EXPECT_EQ(sceNetInetBind(other, &wrongFamily, sizeof(wrongFamily)), -1);
  EXPECT_EQ(sceNetInetGetErrno(), NET_INET_EINVAL);
  sceNetInetClose(other);
  sceNetInetClose(socket);
}

TEST_F(NetInetTest, OptionsAreTranslated) {
  int stream = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_STREAM, 0);
  int datagram = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_DGRAM, 0);
  int value = 0;
  uint32_t length = sizeof(value);
  // Here the returned value needs translating as well as the option number: the socket type must
  // come back in the platform's numbering.
  EXPECT_EQ(sceNetInetGetsockopt(stream, NET_INET_SOL_SOCKET, NET_INET_SO_TYPE, &value, &length), 0);
  EXPECT_EQ(value, NET_INET_SOCK_STREAM);
  EXPECT_EQ(sceNetInetGetsockopt(datagram, NET_INET_SOL_SOCKET, NET_INET_SO_TYPE, &value, &length), 0);
  EXPECT_EQ(value, NET_INET_SOCK_DGRAM);

  int on = 1;
  EXPECT_EQ(sceNetInetSetsockopt(datagram, NET_INET_SOL_SOCKET, NET_INET_SO_BROADCAST, &on, sizeof(on)), 0);
  EXPECT_EQ(sceNetInetGetsockopt(datagram, NET_INET_SOL_SOCKET, NET_INET_SO_BROADCAST, &value, &length), 0);
  EXPECT_EQ(value, 1);
  // On a POSIX host non-blocking mode is a file status flag and not a socket option, so reading it
  // here checks a path of its own. It starts off as 0 and reads 1 once set.
  EXPECT_EQ(sceNetInetGetsockopt(datagram, NET_INET_SOL_SOCKET, NET_INET_SO_NONBLOCK, &value, &length), 0);
  EXPECT_EQ(value, 0);
  SetNonBlocking(datagram);
  EXPECT_EQ(sceNetInetGetsockopt(datagram, NET_INET_SOL_SOCKET, NET_INET_SO_NONBLOCK, &value, &length), 0);
  EXPECT_EQ(value, 1);

  // An option number without a translation must fail with the platform's own error number.
  EXPECT_EQ(sceNetInetSetsockopt(datagram, NET_INET_SOL_SOCKET, 0x7777, &on, sizeof(on)), -1);
  EXPECT_EQ(sceNetInetGetErrno(), NET_INET_ENOPROTOOPT);
  sceNetInetClose(stream);
  sceNetInetClose(datagram);
}

TEST_F(NetInetTest, ErrorNumbersUseThePlatformNumbering) {
  NetInetSockaddr bound;
  int datagram = BoundSocket(NET_INET_SOCK_DGRAM, &bound);
  SetNonBlocking(datagram);
  char buffer[8];
  // Nothing was sent to this socket, so a non-blocking receive fails at once; a blocking one would
  // hang the test.
  EXPECT_EQ(sceNetInetRecv(datagram, buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(sceNetInetGetErrno(), NET_INET_EAGAIN);

  int listener = BoundSocket(NET_INET_SOCK_STREAM, &bound);
  sceNetInetClose(listener);  // the port is free again: a connect there is refused
  int client = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_STREAM, 0);
  SetNonBlocking(client);
  int result = sceNetInetConnect(client, &bound, sizeof(bound));
  // The error number is fetched straight after the connect, before another socket call can replace
  // it.
  int error = sceNetInetGetErrno();
  EXPECT_EQ(result, -1);
  // A non-blocking connect over loopback may be refused at once or still be under way when the
  // call returns, so both answers are accepted.
  EXPECT_TRUE(error == NET_INET_EINPROGRESS || error == NET_INET_ECONNREFUSED) << error;
  NetInetSockaddr peer;
  uint32_t length = sizeof(peer);
  // The datagram socket was bound but never connected, so it has no peer to name.
  EXPECT_EQ(sceNetInetGetpeername(datagram, &peer, &length), -1);
  EXPECT_EQ(sceNetInetGetErrno(), NET_INET_ENOTCONN);
  sceNetInetClose(client);
  sceNetInetClose(datagram);
  // Closing the same descriptor a second time must fail, which also shows that the first close
  // released it.
  EXPECT_EQ(sceNetInetClose(datagram), -1);
  EXPECT_EQ(sceNetInetGetErrno(), NET_INET_EBADF);
}

TEST_F(NetInetTest, PollReportsWritableAndFailedConnects) {
  NetInetSockaddr bound;
  int listener = BoundSocket(NET_INET_SOCK_STREAM, &bound);
  ASSERT_EQ(sceNetInetListen(listener, 2), 0);
  int client = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_STREAM, 0);
  SetNonBlocking(client);
  sceNetInetConnect(client, &bound, sizeof(bound));
  // The host completes the connection from the listen backlog, so the client becomes writable
  // before accept is called. Error is asked for too, so that the exact comparison with POLLOUT
  // also shows that no error came with it.
  NetInetPollFd poll = {client, int16_t(NET_INET_POLLOUT | NET_INET_POLLERR), 0};
  ASSERT_EQ(sceNetInetPoll(&poll, 1, 5000), 1);
  EXPECT_EQ(poll.revents, NET_INET_POLLOUT);
  NetInetSockaddr accepted;
  uint32_t length = sizeof(accepted);
  // The listener is a blocking socket, but the connection is already established by now, so accept
  // has one to hand out.
  int server = sceNetInetAccept(listener, &accepted, &length);
  EXPECT_GE(server, 0);
  EXPECT_EQ(accepted.family, NET_INET_AF_INET);
  sceNetInetClose(server);
  sceNetInetClose(client);
  sceNetInetClose(listener);

  int refused = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_STREAM, 0);
  SetNonBlocking(refused);
  // The address still names the port of the listener that was closed above.
  sceNetInetConnect(refused, &bound, sizeof(bound));  // nobody listens any more
  poll = {refused, int16_t(NET_INET_POLLOUT | NET_INET_POLLERR), 0};
  ASSERT_EQ(sceNetInetPoll(&poll, 1, 5000), 1);
  // Just the error bit is tested, because the host may report other bits along with it for a
  // refused connect.
  EXPECT_TRUE(poll.revents & NET_INET_POLLERR);
  sceNetInetClose(refused);
}

TEST_F(NetInetTest, BroadcastsGoToTheLoopbackBroadcastAddress) {
  // A receiver bound to 127.255.255.255 hears only datagrams sent to that address.
  int receiver = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_DGRAM, 0);
  int on = 1;
  sceNetInetSetsockopt(receiver, NET_INET_SOL_SOCKET, NET_INET_SO_REUSEADDR, &on, sizeof(on));
  NetInetSockaddr local;
  // The probe is closed before the receiver binds, otherwise the two could compete for the port.
  int probe = BoundSocket(NET_INET_SOCK_DGRAM, &local);  // a free port number
  sceNetInetClose(probe);
  NetInetSockaddr loopbackBroadcast = Loopback(PortOf(local));
  std::memcpy(loopbackBroadcast.data + 2, "\x7f\xff\xff\xff", 4);
  ASSERT_EQ(sceNetInetBind(receiver, &loopbackBroadcast, sizeof(loopbackBroadcast)), 0);
  SetNonBlocking(receiver);

  NetInetSockaddr bound;
  int sender = BoundSocket(NET_INET_SOCK_DGRAM, &bound);
  // POSIX hosts refuse to send to a broadcast address from a socket without this option.
  ASSERT_EQ(sceNetInetSetsockopt(sender, NET_INET_SOL_SOCKET, NET_INET_SO_BROADCAST, &on, sizeof(on)), 0);
  NetInetSockaddr everyone = loopbackBroadcast;
  std::memcpy(everyone.data + 2, "\xff\xff\xff\xff", 4);
  ASSERT_EQ(sceNetInetSendto(sender, "advert", 6, 0, &everyone, sizeof(everyone)), 6);
  char buffer[16];
  int received = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The receiver does not block, so the loop retries every millisecond and gives up after five
  // seconds instead of hanging.
  while ((received = sceNetInetRecv(receiver, buffer, sizeof(buffer), 0)) < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(received, 6);
  EXPECT_EQ(std::memcmp(buffer, "advert", 6), 0);
  sceNetInetClose(sender);
  sceNetInetClose(receiver);
}

// One value of the setting and which of the two receivers should hear the broadcast under it.
struct StandInCase {
  const char* setting;  // null: not set
  bool toLoopbackHost;  // else to 127.255.255.255
};

// Which of two receivers, on 127.0.0.1 and on 127.255.255.255 at one port, hears a broadcast
// under each value of the stand-in setting.
TEST_F(NetInetTest, BroadcastStandInComesFromTheSetting) {
  const StandInCase cases[] = {{"127.0.0.1", true}, {"127.255.255.255", false}, {"no address", false}, {nullptr, false}};
  for (const StandInCase& c : cases) {
    PlatformSetSetting(NET_INET_BROADCAST_SETTING, c.setting);
    NetInetSockaddr local;
    int probe = BoundSocket(NET_INET_SOCK_DGRAM, &local);  // a free port number
    sceNetInetClose(probe);
    int receivers[2];
    const char* addresses[2] = {"\x7f\x00\x00\x01", "\x7f\xff\xff\xff"};
    // This first serves as the template that gives both receivers the same port; before the send
    // its address is overwritten with 255.255.255.255.
    NetInetSockaddr everyone = Loopback(PortOf(local));
    // Both sockets can hold the same port because they are bound to different addresses.
    for (int index = 0; index < 2; ++index) {
      receivers[index] = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_DGRAM, 0);
      NetInetSockaddr address = everyone;
      std::memcpy(address.data + 2, addresses[index], 4);
      ASSERT_EQ(sceNetInetBind(receivers[index], &address, sizeof(address)), 0);
      SetNonBlocking(receivers[index]);
    }
    NetInetSockaddr bound;
    int sender = BoundSocket(NET_INET_SOCK_DGRAM, &bound);
    int on = 1;
    sceNetInetSetsockopt(sender, NET_INET_SOL_SOCKET, NET_INET_SO_BROADCAST, &on, sizeof(on));
    std::memcpy(everyone.data + 2, "\xff\xff\xff\xff", 4);
    ASSERT_EQ(sceNetInetSendto(sender, "advert", 6, 0, &everyone, sizeof(everyone)), 6);
    const int hearing = receivers[c.toLoopbackHost ? 0 : 1];
    const int other = receivers[c.toLoopbackHost ? 1 : 0];
    char buffer[16];
    int received = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((received = sceNetInetRecv(hearing, buffer, sizeof(buffer), 0)) < 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(received, 6) << (c.setting ? c.setting : "(not set)");
    // This is checked after the other receiver has its datagram, so the send is known to have
    // arrived. The socket does not block, so an empty queue gives a negative result.
    EXPECT_LT(sceNetInetRecv(other, buffer, sizeof(buffer), 0), 0) << (c.setting ? c.setting : "(not set)");
    sceNetInetClose(sender);
    for (int receiver : receivers) sceNetInetClose(receiver);
  }
  // Settings outlive a test, so the default is put back for the tests that follow.
  PlatformSetSetting(NET_INET_BROADCAST_SETTING, nullptr);
}

// The Internet checksum: big-endian 16-bit words are added, carries above 16 bits are folded back
// in, and the sum is inverted. Folding loops because one fold can carry again: 0x1FFFF gives
// 0x10000, then 1.
uint16_t InternetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t index = 0; index + 1 < length; index += 2) sum += uint32_t((data[index] << 8) | data[index + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (length % 2) sum += uint32_t(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

TEST_F(NetInetTest, RawIcmpEchoOverLoopbackWithOwnHeader) {
  // Protocol 1 is ICMP.
  int raw = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_RAW, 1);
  ASSERT_GE(raw, 0) << "raw sockets need root";
  int on = 1;
  // With this option the caller supplies the IPv4 header; without it the host would put its own
  // header in front of the packet.
  ASSERT_EQ(sceNetInetSetsockopt(raw, NET_INET_IPPROTO_IP, NET_INET_IP_HDRINCL, &on, sizeof(on)), 0);
  SetNonBlocking(raw);
  uint8_t packet[28] = {0x45, 0, 0, 28, 0x12, 0x34, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                        8, 0, 0, 0, 0xBE, 0xEF, 0, 1};
  // The sum covers the eight ICMP bytes while their checksum field is still zero: 0x0800 + 0xBEEF
  // + 0x0001 = 0xC6F0, inverted 0x390F, so bytes 22 and 23 become 0x39 and 0x0F.
  uint16_t checksum = InternetChecksum(packet + 20, 8);
  packet[22] = uint8_t(checksum >> 8);
  packet[23] = uint8_t(checksum);
  NetInetSockaddr to = Loopback(0);
  ASSERT_EQ(sceNetInetSendto(raw, packet, sizeof(packet), 0, &to, sizeof(to)), int(sizeof(packet)));
  // The raw socket sees its own request and then the reply; look for the reply.
  uint8_t reply[128];
  bool echoed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!echoed && std::chrono::steady_clock::now() < end) {
    NetInetSockaddr from;
    uint32_t length = sizeof(from);
    int received = sceNetInetRecvfrom(raw, reply, sizeof(reply), 0, &from, &length);
    if (received < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The low four bits of the first byte give the header length in 32-bit words, so 0x45 means 5
    // * 4 = 20 bytes.
    int header = (reply[0] & 0x0F) * 4;
    // Type 0 is an echo reply, so the request itself, type 8, is passed over. The identifier tells
    // this reply from other ICMP traffic the raw socket may see. The largest possible header is 60
    // bytes, so the indexes stay inside the 128-byte buffer.
    echoed = received >= header + 8 && reply[header] == 0 && reply[header + 4] == 0xBE && reply[header + 5] == 0xEF;
  }
  EXPECT_TRUE(echoed);
  sceNetInetClose(raw);
}

}  // namespace
