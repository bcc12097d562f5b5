// LAN advertisements between two network namespaces that the test makes (a veth pair), so that
// no broadcast leaves the machine: this side in one, a Python console in the other. The host
// layer's broadcast stand-in points at the pair's broadcast address, so announcements cross
// both ways and this side hears its own back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comm_support.h"
#include "platform/net_inet.h"
#include "platform/settings.h"
#include "thrumnet/game/netgameutil.h"
#include "thrumnet/proto/protoadvt.h"

namespace {

constexpr uint32_t kOwnAddress = 0x0A4D0001;   // 10.77.0.1
constexpr uint32_t kPeerAddress = 0x0A4D0002;  // 10.77.0.2

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces joined by a veth pair, 10.77.0.1 and 10.77.0.2, each with a default route on
// its end so that limited broadcasts go over the pair.
class NamespacePair {
 public:
  NamespacePair() : suffix_(std::to_string(getpid())), a_("cadva" + suffix_), b_("cadvb" + suffix_) {
    const std::string va = "cva" + suffix_, vb = "cvb" + suffix_;
    ready_ = Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
             Run("ip link add " + va + " type veth peer name " + vb) && Run("ip link set " + va + " netns " + a_) &&
             Run("ip link set " + vb + " netns " + b_) && Up(a_, va, "10.77.0.1") && Up(b_, vb, "10.77.0.2");
  }
  ~NamespacePair() {
    Leave();
    Run("ip netns del " + a_);
    Run("ip netns del " + b_);
  }
  bool ready() const { return ready_; }
  // Sockets that the calling thread opens from now on live in the first namespace.
  bool EnterFirst() {
    saved_ = open("/proc/self/ns/net", O_RDONLY);
    const int target = open(("/var/run/netns/" + a_).c_str(), O_RDONLY);
    const bool entered = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    return entered;
  }
  void Leave() {
    if (saved_ < 0) return;
    setns(saved_, CLONE_NEWNET);
    close(saved_);
    saved_ = -1;
  }
  std::string InSecond(const std::string& command) const { return "ip netns exec " + b_ + " " + command; }

 private:
  static bool Up(const std::string& space, const std::string& device, const std::string& address) {
    return Run("ip -n " + space + " addr add " + address + "/24 dev " + device) &&
           Run("ip -n " + space + " link set " + device + " up") && Run("ip -n " + space + " link set lo up") &&
           Run("ip -n " + space + " route add default dev " + device);
  }
  std::string suffix_;
  std::string a_;
  std::string b_;
  int saved_ = -1;
  bool ready_ = false;
};

class AdvtTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    ASSERT_TRUE(spaces_.ready()) << "network namespaces need root and iproute2";
    ASSERT_TRUE(spaces_.EnterFirst());
    PlatformSetSetting("net.ip_address", "10.77.0.1");
    PlatformSetSetting(NET_INET_BROADCAST_SETTING, "10.77.0.255");
    ASSERT_TRUE(BringLinkUp());
  }
  void TearDown() override {
    spaces_.Leave();
    commtest::CommLoopTest::TearDown();
    PlatformSetSetting(NET_INET_BROADCAST_SETTING, nullptr);
    PlatformSetSetting("net.ip_address", nullptr);
  }
  bool PumpRealTime(const std::function<bool()>& done) {
    return sockettest::WaitFor([&] {
      Pump();
      return done();
    });
  }
  NamespacePair spaces_;
};

TEST_F(AdvtTest, ConsolesFindEachOtherAndPairForAGame) {
  FILE* peer = popen(spaces_.InSecond("/usr/bin/python3 " TOOLS_DIR "/comm_advt_peer.py :4000#game").c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[512];
  ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);

  ProtoAdvtRef* advt = ProtoAdvtCreate(8);
  ASSERT_NE(advt, nullptr);
  EXPECT_EQ(ProtoAdvtCreate(2), advt);
  EXPECT_EQ(ProtoAdvtAnnounce(advt, "GmUtil", ":5000#duel", "", "UDP", 1), 0);
  EXPECT_EQ(ProtoAdvtAnnounce(advt, "", "n", "", "t", 0), -1);
  EXPECT_EQ(ProtoAdvtAnnounce(advt, "k", nullptr, "", "t", 0), -2);
  EXPECT_EQ(ProtoAdvtAnnounce(advt, "k", "n", nullptr, "t", 0), -3);
  EXPECT_EQ(ProtoAdvtAnnounce(advt, "k", "n", "", nullptr, 0), -4);
  uint32_t own = 0;
  ASSERT_TRUE(PumpRealTime([&] { return ProtoAdvtLocate(advt, "gmutil", ":4000#GAME", &own, 0) == kPeerAddress; }));
  EXPECT_EQ(own, kOwnAddress);
  EXPECT_EQ(ProtoAdvtLocate(advt, "GmUtil", ":7000#none", nullptr, 7), 7u) << "nothing of that name: the default";

  // Advertise mode: the console with the lower address connects to the other.
  NetGameUtilRef* util = NetGameUtilCreate();
  ASSERT_EQ(NetGameUtilConnect(util, NETGAMEUTIL_ADVERTISE | NETGAMEUTIL_UDP, "10.0.0.9:4000#game"), 0);
  EXPECT_EQ(NetGameUtilComplete(util), nullptr);
  EXPECT_EQ(uint32_t(NetGameUtilStatus(util, NetCode("hoip"), nullptr, 0)), kPeerAddress);
  EXPECT_EQ(uint32_t(NetGameUtilStatus(util, NetCode("peip"), nullptr, 0)), kOwnAddress);
  EXPECT_EQ(NetGameUtilStatus(util, NetCode("join"), nullptr, 0), 1);
  NetGameUtilDestroy(util);

  ProtoAdvtDestroy(advt);
  ProtoAdvtDestroy(advt);
  pclose(peer);
}

// Every line the peer printed until it ended.
std::vector<std::string> LinesUntilEnd(FILE* peer) {
  std::vector<std::string> lines;
  char line[512];
  while (fgets(line, sizeof(line), peer) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

TEST_F(AdvtTest, PeerHearsAnnouncementRepeatAndWithdrawalAndOwnCopiesAreIgnored) {
  // A broadcast of this side comes back to it through the stand-in, from its own address.
  SocketRef* probe = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr any;
  SockaddrInit(&any, NET_AF_INET);
  ASSERT_EQ(SocketBind(probe, &any, sizeof(any)), 0);
  NetSockaddr everyone;
  SockaddrInit(&everyone, NET_AF_INET);
  SockaddrInSetAddr(&everyone, 0xFFFFFFFFu);
  SockaddrInSetPort(&everyone, sockettest::BoundPort(probe));
  ASSERT_EQ(SocketSendto(probe, "echo", 4, 0, &everyone, sizeof(everyone)), 4);
  char echo[8];
  NetSockaddr from{};
  int32_t fromLength = 0;
  ASSERT_TRUE(sockettest::WaitFor([&] { return SocketRecvfrom(probe, echo, sizeof(echo), 0, &from, &fromLength) == 4; }));
  EXPECT_EQ(SockaddrInGetAddr(&from), kOwnAddress);
  SocketClose(probe);

  FILE* peer = popen(spaces_.InSecond("/usr/bin/python3 " TOOLS_DIR "/comm_advt_peer.py :4000#game 10").c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[512];
  ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);
  EXPECT_STREQ(line, "started\n");

  ProtoAdvtRef* advt = ProtoAdvtCreate(8);
  ASSERT_NE(advt, nullptr);
  char identifier[9];
  std::snprintf(identifier, sizeof(identifier), "%08x", NetClockMs());
  ASSERT_EQ(ProtoAdvtAnnounce(advt, "GmUtil", ":5000#duel", "ours", "UDP", 2), 0);
  ASSERT_TRUE(PumpRealTime([&] { return ProtoAdvtLocate(advt, "GmUtil", ":4000#game", nullptr, 0) == kPeerAddress; }));
  // Sent at once, again 250 ms later, then every 2 s.
  Pump(25 + 200 + 30);
  EXPECT_EQ(ProtoAdvtLocate(advt, "GmUtil", ":5000#duel", nullptr, 7), 7u) << "own copies heard back are not located";
  EXPECT_EQ(ProtoAdvtLocate(advt, "GmUtil", nullptr, nullptr, 7), kPeerAddress);
  EXPECT_EQ(ProtoAdvtCancel(advt, "gmutil", ":5000#DUEL"), 0);
  Pump(15);  // past the callback's 100 ms interval: the pass that broadcasts the withdrawal

  // The peer ends on hearing the withdrawal.
  const std::vector<std::string> lines = LinesUntilEnd(peer);
  pclose(peer);
  const std::string announced = std::string("advt kind=GmUtil name=:5000#duel text=UDP repeat=2 id=") + identifier;
  const std::string withdrawn = std::string("advt kind=GmUtil name=:5000#duel text= repeat=2 id=") + identifier;
  EXPECT_GE(std::count(lines.begin(), lines.end(), announced), 3) << "at once, after 250 ms and after 2 s";
  EXPECT_GE(std::count(lines.begin(), lines.end(), std::string("query")), 1) << "the query made at creation";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), withdrawn);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), withdrawn), 1);
  ProtoAdvtDestroy(advt);
}

}  // namespace
