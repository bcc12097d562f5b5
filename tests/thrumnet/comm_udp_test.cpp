// CommUDP's wire format and protocol: bundles (checked by a Python peer), connection
// identifiers, resend requests and the checks on what arrives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "comm_support.h"
#include "thrumnet/comm/commudp.h"
#include "thrumnet/comm/commudp_wire.h"

namespace {

using commtest::Format;

TEST(CommUdpWire, UnbundleSplitsOldestFirstAndChecksEveryLength) {
  // Newest packet 0x102 "NEW", then 0x101 "bb" and 0x100 "a", each with its length byte.
  const uint8_t payload[] = {'N', 'E', 'W', 'b', 'b', 2, 'a', 1};
  CommUdpItem items[COMMUDP_BUNDLE_MAX + 1];
  // The multiple of COMMUDP_BUNDLE_STEP counts the older packets that ride along, here two, and
  // the rest is the newest sequence. Splitting works from the end: the last byte, 1, gives "a" at
  // offset 6; the 2 at index 5 gives "bb" at offset 3; the three bytes left are the newest packet.
  ASSERT_EQ(CommUdpUnbundle(2 * COMMUDP_BUNDLE_STEP + 0x102, sizeof(payload), payload, items), 3);
  EXPECT_EQ(items[0].sequence, 0x100u);
  EXPECT_EQ(items[0].offset, 6);
  EXPECT_EQ(items[0].length, 1);
  EXPECT_EQ(items[1].sequence, 0x101u);
  EXPECT_EQ(items[1].offset, 3);
  EXPECT_EQ(items[1].length, 2);
  EXPECT_EQ(items[2].sequence, 0x102u);
  EXPECT_EQ(items[2].offset, 0);
  EXPECT_EQ(items[2].length, 3);

  struct BadCase {
    uint32_t sequence;
    std::vector<uint8_t> payload;
  };
  const BadCase bad[] = {
      {COMMUDP_BUNDLE_STEP + 0x101, {}},              // no length byte at all
      {COMMUDP_BUNDLE_STEP + 0x101, {'a', 5}},        // length beyond the payload
      {2 * COMMUDP_BUNDLE_STEP + 0x102, {'a', 1}},    // second length byte missing
      {15 * COMMUDP_BUNDLE_STEP + 3, {0, 0, 0, 0}},   // more packets than sequences below
  };
  // One bad length rejects the whole datagram. The third case splits off 'a' correctly and then
  // finds no byte for the second length, and still yields -1 and not a count of what was found.
  for (const BadCase& test : bad) {
    EXPECT_EQ(CommUdpUnbundle(test.sequence, int32_t(test.payload.size()), test.payload.data(), items), -1);
  }
  // A plain datagram is one packet with the whole payload.
  ASSERT_EQ(CommUdpUnbundle(0x120, 3, payload, items), 1);
  EXPECT_EQ(items[0].length, 3);
}

TEST(CommUdpWire, ConnectionIdentifierHashesFromTheNumberSign) {
  // Each character shifts the hash left by 5 and is then xored in, beginning with '#' itself (35).
  // For "#a" that is 1120 xor 97 = 1025; the address before '#' plays no part.
  EXPECT_EQ(CommConnectionId("1.2.3.4:5#a", 0), (35u << 5) ^ 97u);
  // With a '#' present the second argument has no influence either; it is only the fallback for a
  // text without one.
  EXPECT_EQ(CommConnectionId("#a", 0), CommConnectionId(":9#a", 77));
  EXPECT_NE(CommConnectionId("#game", 0), CommConnectionId("#gamf", 0));
  EXPECT_EQ(CommConnectionId("1.2.3.4:5", 1234), 1234u) << "without '#' the identifier stays";
  // Bytes are signed: 0xFF widens to all ones.
  EXPECT_EQ(CommConnectionId("#\xff", 0), (35u << 5) ^ 0xFFFFFFFFu);
}

// Like the transport fixture but fixed to CommUDP, so that tests can build raw datagrams and check
// header fields.
class CommUdpTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    port_ = commtest::BasePort();
    listener_ = CommUdpCreate(254, 32, 32);
    connector_ = CommUdpCreate(254, 32, 32);
  }
  void TearDown() override {
    connector_->destroy(connector_);
    listener_->destroy(listener_);
    commtest::CommLoopTest::TearDown();
  }
  bool Online(CommTransport* transport) { return transport->status(transport) == COMM_STATUS_ONLINE; }
  // Only starts both ends and does not wait for them, so a test can also watch a handshake that
  // must not complete. Both texts are printf formats that receive port_.
  void Open(const char* listenText = ":%u#game", const char* connectText = "127.0.0.1:%u#game") {
    ASSERT_EQ(listener_->listen(listener_, Format(listenText, port_).c_str()), 0);
    ASSERT_EQ(connector_->connect(connector_, Format(connectText, port_).c_str()), 0);
  }
  unsigned port_ = 0;
  CommTransport* listener_ = nullptr;
  CommTransport* connector_ = nullptr;
};

TEST_F(CommUdpTest, ConnectorUsesTheNextPortAndBothLearnTheirAddresses) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Online(listener_) && Online(connector_); }));
  // The connecting end binds the port after the one it connects to, which is why BasePort looks
  // for two free neighbours.
  EXPECT_EQ(connector_->localPort, port_ + 1);
  EXPECT_EQ(listener_->peerPort, port_ + 1);
  EXPECT_EQ(listener_->peerAddress, 0x7F000001u);
  EXPECT_EQ(std::string(listener_->name), "UDP ");
}

TEST_F(CommUdpTest, ListenerIgnoresAnotherConnectionText) {
  Open(":%u#game", "127.0.0.1:%u#other");
  Pump(300);
  // A listener reports CONNECTING while it waits for a peer, so after 3 s of manual time this
  // means that it is still waiting, not that a handshake is half done.
  EXPECT_EQ(listener_->status(listener_), COMM_STATUS_CONNECTING);
  EXPECT_EQ(listener_->peerPort, 0) << "the listener never took the request";
  EXPECT_FALSE(Online(connector_));
}

TEST_F(CommUdpTest, ConnectRequestWithAnotherIdentifierClosesAnOnlinePeer) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Online(listener_) && Online(connector_); }));
  uint8_t request[COMMUDP_HEADER];
  // In a connect request the second header field carries the connection identifier in place of an
  // acknowledgement. One more than the right value is enough to make it a different connection.
  CommUdpPutHeader(request, COMMUDP_SEQ_CONNECT, CommConnectionId("#game", 0) + 1);
  NetSockaddr to = sockettest::Loopback(uint16_t(port_));
  // Sent through the connector's own socket, so the source address is the one the listener knows
  // and the identifier is the only thing wrong.
  ASSERT_EQ(SocketSendto(connector_->socket, reinterpret_cast<char*>(request), sizeof(request), 0, &to, sizeof(to)),
            int32_t(sizeof(request)));
  ASSERT_TRUE(PumpUntil([&] { return listener_->status(listener_) == COMM_STATUS_IDLE; }, 50));
}

TEST_F(CommUdpTest, DatagramsFromStrangersAndShortOnesAreDropped) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Online(listener_) && Online(connector_); }));
  SocketRef* stranger = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  // Port 0 lets the system choose, so the stranger's source port differs from the connector's.
  NetSockaddr any = sockettest::Loopback(0);
  SocketBind(stranger, &any, sizeof(any));
  NetSockaddr to = sockettest::Loopback(uint16_t(port_));
  uint8_t datagram[COMMUDP_HEADER + 4];
  // The header is what the listener would expect next from its real peer, the first reliable
  // sequence with nothing acknowledged beyond 255, so only the sender's address can be the reason
  // for dropping it.
  CommUdpPutHeader(datagram, COMMUDP_SEQ_RELIABLE, 255);
  std::memcpy(datagram + COMMUDP_HEADER, "evil", 4);
  SocketSendto(stranger, reinterpret_cast<char*>(datagram), sizeof(datagram), 0, &to, sizeof(to));
  // This one comes from the real peer's socket, so here the length alone decides.
  SocketSendto(connector_->socket, "\x01\x02\x03", 3, 0, &to, sizeof(to));  // shorter than a header
  Pump(30);
  char buffer[16];
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
  EXPECT_TRUE(Online(listener_));
  SocketClose(stranger);
}

TEST_F(CommUdpTest, UnreliablePacketsBypassTheOutputRing) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Online(listener_) && Online(connector_); }));
  EXPECT_EQ(connector_->send(connector_, "u1", 2, COMM_SEND_UNRELIABLE), 1);
  EXPECT_EQ(connector_->send(connector_, nullptr, 0, 0), 1) << "nothing entered the output ring";
  char buffer[8];
  ASSERT_TRUE(PumpUntil([&] { return listener_->recv(listener_, buffer, sizeof(buffer), nullptr) == 2; }, 50));
  EXPECT_EQ(std::string(buffer, 2), "u1");
}

// Drops the first plain datagram with the given sequence and notes the resend requests.
struct DropOnce {
  // Compared with the whole sequence word. A bundle has multiples of COMMUDP_BUNDLE_STEP added and
  // would not match, so the packet to drop must travel alone.
  uint32_t sequence;
  bool dropped = false;
  int resendRequests = 0;
  // Returning length tells the layer that the datagram has been dealt with, so it vanishes; 0 lets
  // the normal send go ahead. The hook is set for the whole layer and sees both ends, so it
  // catches the connector's data as well as the listener's resend requests.
  static int32_t Hook(SocketRef*, int32_t, const char* data, int32_t length, const NetSockaddr*, void* self) {
    auto* drop = static_cast<DropOnce*>(self);
    if (length < COMMUDP_HEADER) return 0;
    uint32_t sequence, acknowledgement;
    CommUdpGetHeader(reinterpret_cast<const uint8_t*>(data), &sequence, &acknowledgement);
    if (sequence == COMMUDP_SEQ_RESEND) drop->resendRequests += 1;
    // The dropped flag lets the repeat of the same sequence through; without it the packet could
    // never arrive.
    if (!drop->dropped && sequence == drop->sequence) {
      drop->dropped = true;
      return length;
    }
    return 0;
  }
};

TEST_F(CommUdpTest, LostPacketBringsAResendRequestAndEverythingInOrder) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Online(listener_) && Online(connector_); }));
  // The second reliable packet, which is the one filled with 'b'. The hook goes in once both ends
  // are online, so the handshake is not touched.
  DropOnce drop{COMMUDP_SEQ_RELIABLE + 1};
  SocketControl(nullptr, NetCode("sdcb"), 0, reinterpret_cast<void*>(&DropOnce::Hook), &drop);
  // Packets too big to ride along as redundancy, so each goes out on its own.
  for (char fill : {'a', 'b', 'c'}) {
    const std::string packet(100, fill);
    ASSERT_GE(connector_->send(connector_, packet.data(), int32_t(packet.size()), 0), 1);
  }
  std::string order;
  char buffer[128];
  PumpUntil([&] {
    int32_t got;
    while ((got = listener_->recv(listener_, buffer, sizeof(buffer), nullptr)) > 0) order += buffer[0];
    // The first byte stands for the packet. "c" reaches the listener before the repeated "b" but
    // must be kept back until the gap is filled, so the order has to read "abc".
    return order.size() == 3;
  });
  SocketControl(nullptr, NetCode("sdcb"), 0, nullptr, nullptr);
  EXPECT_TRUE(drop.dropped);
  EXPECT_EQ(order, "abc");
  EXPECT_GE(drop.resendRequests, 1);
  EXPECT_GE(listener_->packetsLost, 1);
}

// The Python peer decodes what arrives; the second of two small packets brings the first along.
TEST_F(CommUdpTest, PythonPeerSeesTheBundleLayout) {
  FILE* peer = popen("/usr/bin/python3 " TOOLS_DIR "/comm_udp_peer.py", "r");
  ASSERT_NE(peer, nullptr);
  char line[2048];
  unsigned peerPort = 0;
  // The peer prints its port first, and this read blocks until it has done so; connecting needs
  // that number.
  ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);
  ASSERT_EQ(std::sscanf(line, "port=%u", &peerPort), 1);
  ASSERT_EQ(connector_->connect(connector_, Format("127.0.0.1:0:%u#bundle", peerPort).c_str()), 0);
  // The peer is a separate process and answers in its own time, while this end runs on the manual
  // clock, so every try has to pump as well.
  ASSERT_TRUE(sockettest::WaitFor([&] {
    Pump();
    return Online(connector_);
  }));
  const std::string first(20, 'a');
  const std::string second(20, 'b');
  ASSERT_EQ(connector_->send(connector_, first.data(), 20, 0), 1);
  // There is no Pump between the two sends, so the first packet is still unacknowledged: the queue
  // count is 2 and the second datagram carries both.
  ASSERT_EQ(connector_->send(connector_, second.data(), 20, 0), 2);
  // Reading goes on until the peer closes its output, so it has to stop by itself after its
  // report.
  std::vector<std::string> lines;
  while (fgets(line, sizeof(line), peer)) lines.emplace_back(line);
  pclose(peer);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "connect id=" + std::to_string(CommConnectionId("#bundle", 0)) + "\n");
  auto hex = [](const std::string& data) {
    std::string text;
    char pair[3];
    // Going through unsigned char keeps bytes from 0x80 up at two digits; a negative char would
    // widen and overflow the pair.
    for (unsigned char c : data) {
      std::snprintf(pair, sizeof(pair), "%02x", c);
      text += pair;
    }
    return text;
  };
  EXPECT_EQ(lines[1], "seq=256 ack=255 len=20 items=256:" + hex(first) + "\n");
  // One older packet rides along, so the sequence is one step plus 257. The length is 20 + 20 + 1,
  // the last being the length byte of the older packet.
  EXPECT_EQ(lines[2], "seq=" + std::to_string(COMMUDP_BUNDLE_STEP + 257) + " ack=255 len=41 items=256:" + hex(first) +
                          ",257:" + hex(second) + "\n");
}

}  // namespace
