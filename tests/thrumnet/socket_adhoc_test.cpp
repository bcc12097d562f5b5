// The ad-hoc back-end: the virtual address table, and two consoles (this program and a peer
// program on the emulated air) that scan, join a group and exchange datagrams by virtual
// address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net_adhoc.h"
#include "platform/net_wlan.h"
#include "socket_support.h"
#include "thrumnet/netconn/netconn.h"
#include "thrumnet/socket/socket_adhoc.h"

namespace {

using sockettest::LayerActive;
using sockettest::LinkState;
using sockettest::WaitFor;

// Table tests drive an AdhocAddressTable directly, mapping each numbered MAC to a virtual address,
// ageing the entries and evicting them. Console tests start the whole layer through NetConnStartup
// and talk to a peer process that shares its air port and group name. A scan yields the record
// that the join needs, and only once the link is online do datagrams flow between virtual
// addresses. Link and scan states change on events from another thread, so the tests wait for them
// instead of reading them once.
void MacOfIndex(int index, uint8_t mac[6]) {
  const uint8_t bytes[6] = {0x02, 0x11, 0x22, 0x33, uint8_t(index >> 8), uint8_t(index)};
  std::memcpy(mac, bytes, 6);
}

// The low byte is the table index and the byte above it the reuse count, below the fixed upper
// half 192.168. Reuse 1 at index 10 gives 0xC0A8010A, or 192.168.1.10.
uint32_t Virtual(int reuse, int index) { return 0xC0A80000u | uint32_t(reuse << 8) | uint32_t(index); }

class AdhocTableTest : public ::testing::Test {
 protected:
  void SetUp() override { AdhocTableInit(&table_, 1000); }
  // Returns the virtual address of a numbered MAC, entering it when the table doesn't know it.
  // Hearing a known one again also resets its age.
  uint32_t Enter(int index) {
    uint8_t mac[6];
    MacOfIndex(index, mac);
    return AdhocTableAddressOf(&table_, mac);
  }
  // Entering the MACs in order puts number n at index n with reuse count 0, which the ageing and
  // eviction tests rely on.
  void Fill() {
    for (int index = 0; index < ADHOC_TABLE_SIZE; ++index) ASSERT_EQ(Enter(index), Virtual(0, index));
  }
  AdhocAddressTable table_;
};

// The first MAC entered takes index 0, which the table treats as the console's own entry. Peers
// follow from index 1.
TEST_F(AdhocTableTest, OwnAddressFirstThenPeersInOrder) {
  EXPECT_EQ(table_.victim, -1);
  EXPECT_EQ(Enter(0), Virtual(0, 0));
  EXPECT_EQ(Enter(1), Virtual(0, 1));
  EXPECT_EQ(Enter(0), Virtual(0, 0)) << "known addresses keep their index";
  EXPECT_EQ(table_.count, 2);
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(AdhocTableAddressOf(&table_, broadcast), ADHOC_BROADCAST_ADDRESS);
  EXPECT_EQ(table_.count, 2) << "the broadcast address never enters the table";
  uint8_t mac[6];
  EXPECT_TRUE(AdhocTableMacOf(&table_, ADHOC_BROADCAST_ADDRESS, mac));
  EXPECT_EQ(std::memcmp(mac, broadcast, 6), 0);
}

TEST_F(AdhocTableTest, VirtualAddressesMustNameTheCurrentEntry) {
  Enter(0);
  Enter(1);
  uint8_t mac[6], expected[6];
  MacOfIndex(1, expected);
  EXPECT_TRUE(AdhocTableMacOf(&table_, Virtual(0, 1), mac));
  EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
  // In turn: a reuse count that entry 1 has not reached, an index past the two entries in use,
  // another network altogether, and an upper half off by one bit although its low half would name
  // entry 1.
  const uint32_t stale[] = {Virtual(1, 1), Virtual(0, 2), 0x0A000001u, 0xC0A90001u};
  for (uint32_t address : stale) EXPECT_FALSE(AdhocTableMacOf(&table_, address, mac)) << std::hex << address;
}

TEST_F(AdhocTableTest, AgingChoosesTheOldestPeerNeverTheOwnEntry) {
  Fill();
  AdhocTableAgingScan(&table_, true);
  EXPECT_EQ(table_.victim, 1) << "first of the equally old";
  EXPECT_EQ(table_.entries[0].age, 0) << "the own entry does not age";
  // Entries 1 to 9 go back to age 0 while the others keep age 1. The second scan then makes them 1
  // and 2, so entry 10 is the first of the oldest.
  for (int index = 1; index < 10; ++index) Enter(index);  // heard again
  AdhocTableAgingScan(&table_, true);
  EXPECT_EQ(table_.entries[5].age, 1);
  EXPECT_EQ(table_.entries[10].age, 2);
  EXPECT_EQ(table_.victim, 10);
}

TEST_F(AdhocTableTest, EvictionRaisesTheReuseCountAndMakesTheOldAddressStale) {
  Fill();
  AdhocTableAgingScan(&table_, true);
  // Being heard again makes entries 1 to 9 younger than the rest, so the next scan has to move the
  // victim from 1 to 10.
  for (int index = 1; index < 10; ++index) Enter(index);
  AdhocTableAgingScan(&table_, false);
  ASSERT_EQ(table_.victim, 10);
  // Index 10 is handed on with its reuse count raised from 0 to 1, so the address changes from
  // 0xC0A8000A to 0xC0A8010A. Without the count, datagrams meant for the evicted peer would reach
  // the newcomer.
  EXPECT_EQ(Enter(1000), Virtual(1, 10)) << "a newcomer takes the victim's index";
  EXPECT_EQ(table_.count, ADHOC_TABLE_SIZE);
  uint8_t mac[6], newcomer[6];
  MacOfIndex(1000, newcomer);
  EXPECT_FALSE(AdhocTableMacOf(&table_, Virtual(0, 10), mac)) << "the evicted peer's address is stale";
  EXPECT_TRUE(AdhocTableMacOf(&table_, Virtual(1, 10), mac));
  EXPECT_EQ(std::memcmp(mac, newcomer, 6), 0);
  EXPECT_EQ(table_.victim, 11) << "the next victim is chosen at once";
  // MAC 10 is unknown by now and is treated like any newcomer: it evicts entry 11 and gets
  // 0xC0A8010B.
  EXPECT_EQ(Enter(10), Virtual(1, 11)) << "the evicted peer, heard again, gets a new index";
}

// No ageing scan has run, so the victim is still -1 when a newcomer arrives. The table must pick a
// real peer entry by itself, neither index -1 nor the own entry 0, and raise that entry's reuse
// count.
TEST_F(AdhocTableTest, FullTableWithoutAVictimStaysInsideItsEntries) {
  Fill();
  EXPECT_EQ(table_.victim, -1);
  uint32_t address = Enter(2000);
  EXPECT_EQ(address & 0xFFFF0000u, 0xC0A80000u);
  int index = int(address & 0xFF);
  EXPECT_GE(index, 1);
  EXPECT_EQ(table_.count, ADHOC_TABLE_SIZE);
  EXPECT_EQ(table_.entries[index].reuse, 1);
}

struct AdhocErrorCase {
  // Unsigned so that codes with the top bit set can be written as they are; the cast in the loop
  // gives the negative value that AdhocErrorMap takes.
  uint32_t platform;
  int32_t result;
};

TEST(AdhocErrorMap, PlatformCodesToSocketResults) {
  const AdhocErrorCase cases[] = {{0x80410709, 0}, {0x8041070B, -2}, {0x80410718, -6}, {0x80410701, -7}};
  for (const AdhocErrorCase& c : cases) EXPECT_EQ(AdhocErrorMap(int32_t(c.platform)), c.result);
  // A value that is not negative is a result, not an error, and passes through unchanged.
  EXPECT_EQ(AdhocErrorMap(5), 5);
}

// This program is one console; tools/net_adhoc_peer.py is the other.
class AdhocConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockettest::HeapUp();
    ASSERT_TRUE(sockettest::LayerStopped());
    // The low 16 bits of the process id go into both MACs, so test programs running side by side
    // differ on the air. Process id 0x1234 gives 02:00:00:0a:12:34 here and 02:00:00:0b:12:34 for
    // the peer.
    unsigned id = unsigned(getpid()) & 0xFFFF;
    char text[32];
    std::snprintf(text, sizeof(text), "02:00:00:0a:%02x:%02x", id >> 8, id & 0xFF);
    ownMacText_ = text;
    std::snprintf(text, sizeof(text), "02:00:00:0b:%02x:%02x", id >> 8, id & 0xFF);
    peerMacText_ = text;
    // One letter and seven digits make exactly eight characters; the modulo keeps a longer process
    // id from adding more.
    std::snprintf(text, sizeof(text), "g%07u", unsigned(getpid()) % 10000000);
    group_ = text;
    airPort_ = FreeUdpPort();
    PlatformSetSetting("net.mac", ownMacText_.c_str());
    PlatformSetSetting("net.adhoc.air_port", std::to_string(airPort_).c_str());
    PlatformSetSetting("net.adhoc.delay_ms", "1");
    PlatformSetSetting("net.adhoc.scan_ms", "300");
    ASSERT_EQ(NetConnStartup(nullptr), 0);  // no "-inet": the ad-hoc back-end
  }
  void TearDown() override {
    NetConnShutdown(0);
    // The shutdown finishes on its own thread. The settings are cleared only after the layer has
    // stopped, and clearing them keeps values such as a 60 s scan out of the next test.
    EXPECT_TRUE(WaitFor([] { return !LayerActive(); }));
    for (const char* name : {"net.mac", "net.adhoc.air_port", "net.adhoc.delay_ms", "net.adhoc.scan_ms"}) {
      PlatformSetSetting(name, nullptr);
    }
  }
  static int FreeUdpPort() {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Port 0 lets the host choose a free port, getsockname reads which one it was, and closing the
    // probe releases it for the emulated air.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
  }
  std::vector<std::string> PeerCommand() const {
    return {"/usr/bin/python3", std::string(TOOLS_DIR) + "/net_adhoc_peer.py", "--air-port", std::to_string(airPort_),
            "--mac", peerMacText_, "--group", group_, "--port", std::to_string(PEER_PORT)};
  }
  // Starts a filtered scan, waits while the info answers -1 for a scan still running, then fetches
  // the record. True means that exactly one group matched.
  bool ScanForGroup(NetAdhocScanRecord* record) {
    char filter[NET_ADHOC_GROUP_SIZE];
    // The filter is a fixed-size field without a terminator, so it is copied by size and not as a
    // string.
    std::memcpy(filter, group_.data(), NET_ADHOC_GROUP_SIZE);
    if (SocketControl(nullptr, NetCode("scan"), 0, filter, nullptr) != 0) return false;
    if (!WaitFor([] { return SocketInfo(nullptr, NetCode("scan"), 0, nullptr, 0) != -1; })) return false;
    return SocketInfo(nullptr, NetCode("scan"), 0, record, sizeof(*record)) == 1;
  }
  // The scan record names the group to join, so a scan has to succeed first. The control only
  // starts the join; the link comes online later.
  bool JoinPeerGroup() {
    NetAdhocScanRecord record;
    if (!ScanForGroup(&record)) return false;
    if (SocketControl(nullptr, NetCode("conn"), 0, &record, const_cast<char*>("join")) != 0) return false;
    return WaitFor([] { return LinkState() == NET_LINK_ONLINE; });
  }
  // Control 'bind' translates a MAC to its virtual address, here that of the peer.
  uint32_t PeerAddress() {
    uint8_t mac[6];
    PlatformEtherStrton(peerMacText_.c_str(), mac);
    return uint32_t(SocketControl(nullptr, NetCode("bind"), 0, mac, nullptr));
  }
  // The loopback address under which the peer sees this console, made from the same 16 bits as the
  // MAC: process id 0x1234 gives 127.10.18.52.
  std::string OwnStation() const {
    unsigned id = unsigned(getpid()) & 0xFFFF;
    return "127.10." + std::to_string(id >> 8) + "." + std::to_string(id & 0xFF);
  }
  static constexpr uint16_t PEER_PORT = 3658;
  static constexpr uint16_t OWN_PORT = 3659;
  std::string ownMacText_, peerMacText_, group_;
  int airPort_ = 0;
};

TEST_F(AdhocConsoleTest, ScanFindsThePeersGroupWithAFilter) {
  sockettest::PeerProcess peer(PeerCommand());
  ASSERT_TRUE(peer.ready());
  NetAdhocScanRecord record;
  ASSERT_TRUE(ScanForGroup(&record));
  EXPECT_EQ(std::string(record.groupName, NET_ADHOC_GROUP_SIZE), group_);
  // The result still counts the match when 20 bytes can't hold a record, so a caller must compare
  // sizes before it trusts the buffer.
  EXPECT_EQ(SocketInfo(nullptr, NetCode("scan"), 0, &record, 20), 1) << "a short buffer: found, not copied";
  EXPECT_EQ(NetConnStatus(NetCode("mode"), nullptr, 0), int32_t(NetCode("ahoc")));
  EXPECT_EQ(NetConnStatus(NetCode("scan"), &record, sizeof(record)), 1);
  EXPECT_EQ(std::string(record.groupName, NET_ADHOC_GROUP_SIZE), group_);
  int32_t all = SocketInfo(nullptr, NetCode("scan"), 0, nullptr, 0);
  EXPECT_GE(all, 1);
  // Eight characters fill the name without a terminator. No group on this air carries it, which
  // separates a finished scan with 0 results from a running one at -1.
  char other[NET_ADHOC_GROUP_SIZE] = {'n', 'o', 'b', 'o', 'd', 'y', 'x', 'x'};
  ASSERT_EQ(SocketControl(nullptr, NetCode("scan"), 0, other, nullptr), 0);
  EXPECT_EQ(SocketInfo(nullptr, NetCode("scan"), 0, nullptr, 0), -1) << "running";
  ASSERT_TRUE(WaitFor([] { return SocketInfo(nullptr, NetCode("scan"), 0, nullptr, 0) != -1; }));
  EXPECT_EQ(SocketInfo(nullptr, NetCode("scan"), 0, &record, sizeof(record)), 0) << "no group of that name";
}

TEST_F(AdhocConsoleTest, JoinedConsolesExchangeDatagramsByVirtualAddress) {
  sockettest::PeerProcess peer(PeerCommand());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(JoinPeerGroup());
  EXPECT_EQ(SocketGetLocalAddr(), 0xC0A80000u) << "the own address entered the table first";
  uint32_t peerAddress = PeerAddress();
  EXPECT_EQ(peerAddress, 0xC0A80001u);

  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr bind;
  SockaddrInit(&bind, NET_AF_INET);
  SockaddrInSetPort(&bind, OWN_PORT);
  ASSERT_EQ(SocketBind(socket, &bind, sizeof(bind)), 0);
  NetSockaddr to;
  SockaddrInit(&to, NET_AF_INET);
  SockaddrInSetAddr(&to, peerAddress);
  SockaddrInSetPort(&to, PEER_PORT);
  EXPECT_EQ(SocketSendto(socket, "ping", 4, 0, &to, sizeof(to)), 4);

  char buffer[128];
  NetSockaddr from;
  int32_t fromLength = 0;
  int32_t received = 0;
  ASSERT_TRUE(WaitFor([&] {
    // The result is kept inside the wait because a receive consumes the datagram; a second call
    // would find nothing.
    return (received = SocketRecvfrom(socket, buffer, sizeof(buffer), 0, &from, &fromLength)) != 0;
  }));
  std::string expected = "echo:" + OwnStation() + ":ping";
  ASSERT_EQ(received, int32_t(expected.size()));
  EXPECT_EQ(std::string(buffer, size_t(received)), expected) << "the peer saw a loopback sender";
  EXPECT_EQ(SockaddrInGetAddr(&from), peerAddress);
  EXPECT_EQ(SockaddrInGetPort(&from), PEER_PORT);
  EXPECT_EQ(fromLength, 16);

  // The broadcast address reaches the group's members.
  SockaddrInSetAddr(&to, ADHOC_BROADCAST_ADDRESS);
  EXPECT_EQ(SocketSendto(socket, "all", 3, 0, &to, sizeof(to)), 3);
  ASSERT_TRUE(WaitFor([&] { return (received = SocketRecvfrom(socket, buffer, sizeof(buffer), 0, &from, &fromLength)) != 0; }));
  EXPECT_EQ(std::string(buffer, size_t(received)), "echo:" + OwnStation() + ":all");

  // A stale address (an older reuse count of the peer's index) reaches nobody.
  SockaddrInSetAddr(&to, peerAddress | 0x0500);
  // 0xC0A80501 names the peer's index with reuse count 5, while the entry is still at 0. The send
  // is refused instead of reaching whoever holds the index now.
  EXPECT_EQ(SocketSendto(socket, "stale", 5, 0, &to, sizeof(to)), SOCKET_ERROR_UNREACHABLE);
  uint8_t mac[6];
  EXPECT_EQ(SocketControl(nullptr, NetCode("addr"), int32_t(peerAddress | 0x0500), mac, nullptr), 0);
  EXPECT_EQ(SocketControl(nullptr, NetCode("addr"), int32_t(peerAddress), mac, nullptr), 1);
  char text[NET_ADDR_TEXT_SIZE];
  EXPECT_EQ(NetAddrToText(text, &peerAddress), 1);
  // The text form carries the MAC, not the virtual address, and reading it back goes through the
  // table to the same virtual address.
  EXPECT_EQ(std::string(text), "$" + peerMacText_);
  uint32_t back = 0;
  EXPECT_EQ(NetAddrFromText(&back, sizeof(back), text), 1);
  EXPECT_EQ(back, peerAddress);
  SocketClose(socket);

  EXPECT_EQ(SocketControl(nullptr, NetCode("disc"), 0, nullptr, nullptr), 0);
  // The control returns at once; the link reads as down only after the disconnect event has
  // arrived.
  EXPECT_EQ(LinkState(), NET_LINK_DISCONNECTING);
  EXPECT_TRUE(WaitFor([] { return LinkState() == NET_LINK_DOWN; }));
  EXPECT_EQ(SocketControl(nullptr, NetCode("disc"), 0, nullptr, nullptr), 0) << "not online: nothing to do";
  EXPECT_EQ(LinkState(), NET_LINK_DOWN);
}

TEST_F(AdhocConsoleTest, OnlyDatagramsAndNoStreamOperations) {
  SocketRef* stream = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
  NetSockaddr address;
  SockaddrInit(&address, NET_AF_INET);
  EXPECT_EQ(SocketBind(stream, &address, sizeof(address)), SOCKET_ERROR_UNSUPPORTED);
  EXPECT_EQ(SocketConnect(stream, &address, sizeof(address)), SOCKET_ERROR_UNSUPPORTED);
  EXPECT_EQ(SocketListen(stream, 1), SOCKET_ERROR_UNSUPPORTED);
  EXPECT_EQ(SocketShutdown(stream, 3), SOCKET_ERROR_UNSUPPORTED);
  // The directions are recorded in the socket even though the back-end refuses the operation.
  EXPECT_EQ(stream->shutdownDirections, 3);
  int32_t length = sizeof(address);
  EXPECT_EQ(SocketAccept(stream, &address, &length), nullptr);
  EXPECT_EQ(SocketLookup("localhost", 100), nullptr);
  EXPECT_EQ(SocketImport(3), nullptr);
  EXPECT_EQ(SocketInfo(stream, NetCode("bind"), 0, &address, sizeof(address)), SOCKET_ERROR_OTHER);
  SocketRef* datagram = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  char buffer[8];
  EXPECT_EQ(SocketRecvfrom(datagram, buffer, sizeof(buffer), 0, nullptr, nullptr), -1) << "not bound";
  SockaddrInSetPort(&address, OWN_PORT);
  ASSERT_EQ(SocketBind(datagram, &address, sizeof(address)), 0);
  EXPECT_EQ(SocketRecvfrom(datagram, buffer, sizeof(buffer), 0, nullptr, nullptr), 0) << "nothing yet";
  EXPECT_EQ(SocketSendto(datagram, "x", 1, 0, nullptr, 0), -1) << "a destination is required";
  NetSockaddr bound;
  EXPECT_EQ(SocketInfo(datagram, NetCode("bind"), 0, &bound, sizeof(bound)), 0);
  EXPECT_EQ(SockaddrInGetPort(&bound), OWN_PORT);
  SocketClose(stream);
  SocketClose(datagram);
}

struct AdhocEventCase {
  uint32_t error;
  bool scanning;     // a scan is under way when the error comes
  const char* link;  // the link state after it, or null: unchanged
  int32_t scanInfo;  // info 'scan' after it: -2 a failed scan, -1 none ready
};

// Runs after the back-end's own handler for every event: what the event left behind.
struct EventSnapshot {
  // The fields are atomic because the handler writes them on another thread than the test that
  // reads them.
  std::atomic<int> events{0};
  std::atomic<NetFourCC> link{0};
  std::atomic<int32_t> scanInfo{0};
} gSnapshot;

void SnapshotHandler(int, int, void*) {
  gSnapshot.link = LinkState();
  gSnapshot.scanInfo = SocketInfo(nullptr, NetCode("scan"), 0, nullptr, 0);
  // Counted last: a test that sees the count rise can then rely on the link and scan values stored
  // before it.
  ++gSnapshot.events;
}

TEST_F(AdhocConsoleTest, ErrorEventsSetTheLinkAndScanStates) {
  // The order of the rows matters. The first error comes with no scan ever run and leaves -1; the
  // second fails a running scan, and that -2 stays for the later rows. While a scan is under way,
  // 0x80410B05 fails only the scan; without one it sets the link to "-err".
  const AdhocEventCase cases[] = {
      {0x80410B02, false, nullptr, -1}, {0x80410B02, true, nullptr, -2}, {0x80410B05, true, nullptr, -2},
      {0x80410B05, false, "-err", -2},  {0x80410B03, false, "-off", -2}, {0x80410B04, false, "-inv", -2},
      {0x80410D04, false, "-inv", -2},  {0x80410B08, false, "-ini", -2}, {0x80410B09, false, "-dsc", -2},
      {0x80410D02, false, "-try", -2},  {0x80410D03, false, "-scn", -2}, {0x80410D0C, false, "-pwr", -2},
      {0x80410B0C, false, "-err", -2},
  };
  int snapshot = PlatformAdhocctlAddHandler(SnapshotHandler, nullptr);
  ASSERT_GE(snapshot, 0);
  PlatformSetSetting("net.adhoc.scan_ms", "60000");  // scans stay under way until an error
  for (const AdhocEventCase& c : cases) {
    if (c.scanning) {
      ASSERT_EQ(SocketControl(nullptr, NetCode("scan"), 0, nullptr, nullptr), 0);
    }
    NetFourCC linkBefore = LinkState();
    // Read before the injection, or an event handled at once would already be in the count and the
    // wait would never end.
    int before = gSnapshot.events.load();
    PlatformAdhocctlInjectError(int32_t(c.error));
    ASSERT_TRUE(WaitFor([&] { return gSnapshot.events.load() > before; })) << std::hex << c.error;
    NetFourCC wanted = c.link ? NetCode(c.link) : linkBefore;
    EXPECT_EQ(gSnapshot.link.load(), wanted) << std::hex << c.error;
    EXPECT_EQ(gSnapshot.scanInfo.load(), c.scanInfo) << std::hex << c.error;
  }
  // Removed before tear-down, so the snapshot no longer queries the layer while it stops.
  PlatformAdhocctlDelHandler(snapshot);
}

}  // namespace
