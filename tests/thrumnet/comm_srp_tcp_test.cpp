// CommSRP's kinds on the wire and its peer check; CommTCP's frames on the stream and its
// frame-size check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm_support.h"
#include "thrumnet/comm/commsrp.h"
#include "thrumnet/comm/commtcp.h"

namespace {

using commtest::Format;

// Notes the kind byte of every datagram each sending port puts out.
struct KindLog {
  std::vector<std::pair<uint16_t, uint8_t>> sent;
  // Has the shape of the socket layer's send hook, so it is static and gets the log through self.
  // Only the first byte is kept, the kind of a CommSRP datagram; the answer 0 lets the send go
  // ahead.
  static int32_t Hook(SocketRef* socket, int32_t type, const char* data, int32_t length, const NetSockaddr*,
                      void* self) {
    if (type == SOCKET_TYPE_DATAGRAM && length > 0) {
      static_cast<KindLog*>(self)->sent.emplace_back(sockettest::BoundPort(socket), uint8_t(data[0]));
    }
    return 0;
  }
  int Count(uint16_t port, uint8_t kind) const {
    int count = 0;
    for (const auto& entry : sent) count += entry.first == port && entry.second == kind;
    return count;
  }
};

// Two CommSRP transports over loopback, the listener on port_. The tests tell the two senders
// apart by source port and take the connector's to be port_ + 1.
class CommSrpTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    port_ = commtest::BasePort();
    listener_ = CommSrpCreate(254, 32, 32);
    connector_ = CommSrpCreate(254, 32, 32);
  }
  void TearDown() override {
    // The hook is set without a particular socket and points at log_, a member of this fixture, so
    // it is taken out before the fixture goes away.
    SocketControl(nullptr, NetCode("sdcb"), 0, nullptr, nullptr);
    connector_->destroy(connector_);
    listener_->destroy(listener_);
    commtest::CommLoopTest::TearDown();
  }
  bool Online(CommTransport* transport) { return transport->status(transport) == COMM_STATUS_ONLINE; }
  void Open() {
    ASSERT_EQ(listener_->listen(listener_, Format(":%u", port_).c_str()), 0);
    ASSERT_EQ(connector_->connect(connector_, Format("127.0.0.1:%u", port_).c_str()), 0);
    ASSERT_TRUE(PumpUntil([&] { return Online(listener_) && Online(connector_); }));
  }
  void Log() { SocketControl(nullptr, NetCode("sdcb"), 0, reinterpret_cast<void*>(&KindLog::Hook), &log_); }
  // Goes past the transport straight to the listener's port. Sent through the connector's own
  // socket, the datagram bears the peer's address, and the listener takes it for the peer's.
  int32_t SendRaw(SocketRef* from, const std::string& datagram) {
    NetSockaddr to = sockettest::Loopback(uint16_t(port_));
    return SocketSendto(from, datagram.data(), int32_t(datagram.size()), 0, &to, sizeof(to));
  }
  unsigned port_ = 0;
  CommTransport* listener_ = nullptr;
  CommTransport* connector_ = nullptr;
  KindLog log_;
};

TEST_F(CommSrpTest, ReliablePacketsLeaveOneAtATime) {
  Open();
  Log();
  const uint16_t local = uint16_t(port_ + 1);
  for (const char* packet : {"one", "two", "three"}) connector_->send(connector_, packet, 3, 0);
  std::string order;
  char buffer[8];
  PumpUntil([&] {
    while (listener_->recv(listener_, buffer, sizeof(buffer), nullptr) > 0) order += buffer[1];
    return order.size() == 3;
  });
  // The string holds the second letter of each three-byte packet: n from "one", w from "two", h
  // from "thr".
  EXPECT_EQ(order, "nwh");
  // Each reliable packet first leaves only after the acknowledgement of the one before it.
  int firstOfNext = -1;
  for (size_t index = 0; index < log_.sent.size(); ++index) {
    const auto& [port, kind] = log_.sent[index];
    if (port == local && kind >= COMMSRP_KIND_RELIABLE + 1 && kind < COMMSRP_KIND_ACK && firstOfNext < 0) {
      firstOfNext = int(index);
      // An acknowledgement's kind is 64 above that of its packet. For the second packet, 0x81, the
      // one that must come first is 0x81 + 64 - 1 = 0xC0, which answers 0x80.
      const uint8_t previousAck = uint8_t(kind + 64 - 1);
      bool acknowledged = false;
      for (size_t before = 0; before < index; ++before) {
        acknowledged |= log_.sent[before].first == uint16_t(port_) && log_.sent[before].second == previousAck;
      }
      EXPECT_TRUE(acknowledged) << "packet kind " << int(kind) << " went out before its predecessor was acknowledged";
    }
  }
  // Without this the test would also pass when no later packet was ever logged.
  EXPECT_GE(firstOfNext, 0);
  EXPECT_GE(log_.Count(uint16_t(port_), COMMSRP_KIND_ACK + 2), 1);
}

TEST_F(CommSrpTest, RepeatedPacketIsAcknowledgedAgainButDeliveredOnce) {
  Open();
  Log();
  // 0x80 is the first reliable kind, which the listener expects because no reliable packet has
  // gone out yet; the second copy plays a resend after a lost acknowledgement.
  SendRaw(connector_->socket, std::string("\x80x", 2));
  SendRaw(connector_->socket, std::string("\x80x", 2));
  SendRaw(connector_->socket, std::string("\x82z", 2));  // out of order: dropped, no acknowledgement
  Pump(15);
  char buffer[8];
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), 1);
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
  // Two answers for one delivery: a peer that lost the first acknowledgement needs another before
  // it can go on to its next packet.
  EXPECT_EQ(log_.Count(uint16_t(port_), COMMSRP_KIND_ACK + 0), 2);
  EXPECT_EQ(log_.Count(uint16_t(port_), COMMSRP_KIND_ACK + 2), 0);
}

TEST_F(CommSrpTest, IdlePairSendsKeepalivesAndAListenerAnnouncesItself) {
  Open();
  Log();
  Pump(510);  // 5.1 s
  EXPECT_EQ(log_.Count(uint16_t(port_), COMMSRP_KIND_KEEPALIVE), 1);
  EXPECT_EQ(log_.Count(uint16_t(port_ + 1), COMMSRP_KIND_KEEPALIVE), 1);

  CommTransport* announcer = CommSrpCreate(254, 8, 8);
  const unsigned other = commtest::BasePort();
  ASSERT_EQ(announcer->listen(announcer, Format("127.0.0.1:%u", other).c_str()), 0);
  Pump(250);
  EXPECT_GE(log_.Count(uint16_t(other), COMMSRP_KIND_ANNOUNCE), 2);
  EXPECT_LE(log_.Count(uint16_t(other), COMMSRP_KIND_ANNOUNCE), 3);
  announcer->destroy(announcer);
}

TEST_F(CommSrpTest, OnceOnlineOnlyThePeerIsHeard) {
  Open();
  SocketRef* stranger = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  // Port 0 lets the system choose, so this sender differs from the connector in its port alone.
  NetSockaddr any = sockettest::Loopback(0);
  SocketBind(stranger, &any, sizeof(any));
  // Both datagrams would be accepted from the peer: 0x80 is the next packet expected, and the same
  // disconnect byte ends the link below when it comes from the connector's socket. So only the
  // sender's address can be the cause of the refusal.
  SendRaw(stranger, std::string("\x80injected", 9));
  SendRaw(stranger, std::string(1, char(COMMSRP_KIND_DISCONNECT)));
  Pump(15);
  char buffer[16];
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
  EXPECT_TRUE(Online(listener_));
  SendRaw(connector_->socket, std::string(1, char(COMMSRP_KIND_DISCONNECT)));
  EXPECT_TRUE(PumpUntil([&] { return listener_->status(listener_) == COMM_STATUS_IDLE; }, 20));
  SocketClose(stranger);
}

// A CommTCP listener faced by a plain stream socket, so that the tests read and write the bytes of
// the stream themselves.
class CommTcpTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    port_ = commtest::BasePort();
    listener_ = CommTcpCreate(254, 8, 8);
    ASSERT_EQ(listener_->listen(listener_, Format(":%u", port_).c_str()), 0);
    raw_ = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
    NetSockaddr to = sockettest::Loopback(uint16_t(port_));
    SocketConnect(raw_, &to, sizeof(to));
    ASSERT_TRUE(PumpUntil([&] { return listener_->status(listener_) == COMM_STATUS_ONLINE; }));
  }
  void TearDown() override {
    SocketClose(raw_);
    listener_->destroy(listener_);
    commtest::CommLoopTest::TearDown();
  }
  void SendRaw(const std::string& bytes) { ASSERT_EQ(SocketSendto(raw_, bytes.data(), int32_t(bytes.size()), 0, nullptr, 0), int32_t(bytes.size())); }
  // Every frame the transport wrote to the stream so far.
  std::vector<std::string> ReadFrames() {
    std::string stream;
    char buffer[512];
    int32_t got;
    while ((got = SocketRecvfrom(raw_, buffer, sizeof(buffer), 0, nullptr, nullptr)) > 0) stream.append(buffer, size_t(got));
    std::vector<std::string> frames;
    size_t at = 0;
    // Each frame is a two-byte length, low byte first, and then the packet: 64 00 in hex announces
    // 100 bytes, a frame of 102. The returned frames keep their length bytes.
    while (at + 2 <= stream.size()) {
      const size_t length = uint8_t(stream[at]) | (uint8_t(stream[at + 1]) << 8);
      frames.push_back(stream.substr(at, 2 + length));
      at += 2 + length;
    }
    return frames;
  }
  unsigned port_ = 0;
  CommTransport* listener_ = nullptr;
  SocketRef* raw_ = nullptr;
};

TEST_F(CommTcpTest, PacketsGoOutAsLengthPrefixedFramesAndIdleLinksKeepBusy) {
  const std::string packet(100, 'p');
  EXPECT_EQ(listener_->send(listener_, packet.data(), 100, 0), 1);
  Pump(30);  // well over 50 ms without sending, and more than one receive callback
  std::vector<std::string> frames = ReadFrames();
  std::vector<std::string> expected;
  // Empty frames only keep the link busy and their number depends on timing, so they are set aside
  // here.
  for (const std::string& frame : frames) {
    if (frame.size() > 2) expected.push_back(frame);
  }
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0], std::string("\x64\x00", 2) + packet);
  EXPECT_EQ(frames.back(), std::string(2, '\0')) << "an empty frame after the quiet time";
}

TEST_F(CommTcpTest, FrameInPiecesArrivesOnceWithTheTimeOfItsFirstByte) {
  // An empty frame (never reaches the reader) and the first byte of the next, in one segment.
  SendRaw(std::string("\x00\x00\x05", 3));
  Pump(20);
  // Twenty passes of 10 ms end here, so the first byte arrived within the last 200 ms. The bounds
  // below would fail if the packet carried the time of its completion instead.
  const uint32_t firstByte = NetClockMs();
  char buffer[16];
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
  SendRaw(std::string("\x00hello", 6));
  uint32_t when = 0;
  // The stack may hold the small second segment back for a moment of real time.
  ASSERT_TRUE(sockettest::WaitFor([&] {
    Pump();
    return listener_->recv(listener_, buffer, sizeof(buffer), &when) == 5;
  }));
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_LE(when, firstByte);
  EXPECT_GT(when + 200, firstByte);
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
}

TEST_F(CommTcpTest, FrameLargerThanItsSlotClosesTheConnection) {
  // FF 7F reads as 0x7FFF, 32767, far over the 254 bytes the transport was created for. Only 300
  // bytes follow, so the connection closes on the length alone, not on a complete frame.
  SendRaw(std::string("\xff\x7f", 2) + std::string(300, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return listener_->status(listener_) == COMM_STATUS_IDLE; }, 50));
  char buffer[16];
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
}

}  // namespace
