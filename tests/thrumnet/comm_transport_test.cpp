// The three comm transports between two endpoints on loopback: both roles reach online and
// carry data both ways; reliable streams survive a lossy shim; the checks on what peers send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm_support.h"
#include "thrumnet/comm/commsrp.h"
#include "thrumnet/comm/commtcp.h"
#include "thrumnet/comm/commudp.h"

namespace {

using commtest::Format;
using Create = CommTransport* (*)(int32_t, int32_t, int32_t);

// One transport under test. Its name becomes the test name's suffix through the lambda given to
// INSTANTIATE_TEST_SUITE_P, so names must be unique within a suite and hold only characters gtest
// accepts there.
struct Kind {
  const char* name;
  Create create;
};

// Runs each TEST_P once per Kind, so a test here may only rely on behaviour that the listed
// transports share. The transports are tables of function pointers that take themselves as the
// first argument, hence calls such as listener_->status(listener_).
class TransportTest : public commtest::CommLoopTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    // The base brings up the socket layer and the manual clock, which have to exist before a
    // transport is created; TearDown goes the opposite way.
    commtest::CommLoopTest::SetUp();
    port_ = commtest::BasePort();
    listener_ = GetParam().create(254, 32, 32);
    connector_ = GetParam().create(254, 32, 32);
    ASSERT_NE(listener_, nullptr);
    ASSERT_NE(connector_, nullptr);
  }
  void TearDown() override {
    connector_->destroy(connector_);
    listener_->destroy(listener_);
    commtest::CommLoopTest::TearDown();
  }
  // Uses PumpUntil's default of 2000 steps of 10 ms, so both ends have 20 s of manual time to
  // finish the handshake.
  bool BothOnline() {
    return PumpUntil([&] {
      return listener_->status(listener_) == COMM_STATUS_ONLINE && connector_->status(connector_) == COMM_STATUS_ONLINE;
    });
  }
  void Open() {
    ASSERT_EQ(listener_->listen(listener_, Format(":%u#game", port_).c_str()), 0);
    ASSERT_EQ(connector_->connect(connector_, Format("127.0.0.1:%u#game", port_).c_str()), 0);
    // No Pump has run since connect, so the manual clock has not moved and the handshake is still
    // under way.
    EXPECT_EQ(connector_->status(connector_), COMM_STATUS_CONNECTING);
    ASSERT_TRUE(BothOnline());
  }
  // Receives one packet, pumping while none is there.
  std::string Receive(CommTransport* transport) {
    char buffer[600];
    int32_t got = COMM_ERROR_EMPTY;
    PumpUntil([&] { return (got = transport->recv(transport, buffer, sizeof(buffer), nullptr)) >= 0; }, 500);
    return got >= 0 ? std::string(buffer, size_t(got)) : std::string("<none>");
  }
  unsigned port_ = 0;
  CommTransport* listener_ = nullptr;
  CommTransport* connector_ = nullptr;
};

TEST_P(TransportTest, BothRolesReachOnlineAndCarryDataBothWays) {
  Open();
  EXPECT_EQ(connector_->peerPort, port_);
  // Addresses are held in host byte order: 0x7F000001 is 127.0.0.1.
  EXPECT_EQ(connector_->peerAddress, 0x7F000001u);
  EXPECT_EQ(listener_->localPort, port_);
  EXPECT_EQ(listener_->send(listener_, "from listener", 13, 0), 1);
  EXPECT_EQ(connector_->send(connector_, "from connector", 14, 0) >= 1, true);
  EXPECT_EQ(Receive(connector_), "from listener");
  EXPECT_EQ(Receive(listener_), "from connector");
  // Peek leaves the packet, recv takes it; the receive time comes along.
  connector_->send(connector_, "again", 5, 0);
  char buffer[8];
  uint32_t when = 0;
  // The buffer size given is 2, yet peek reports the packet's full length of 5 and copies just
  // "ag".
  ASSERT_TRUE(PumpUntil([&] { return listener_->peek(listener_, buffer, 2, &when) == 5; }, 500));
  EXPECT_EQ(std::string(buffer, 2), "ag");
  EXPECT_NE(when, 0u);
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), 5);
  EXPECT_EQ(listener_->recv(listener_, buffer, sizeof(buffer), nullptr), COMM_ERROR_EMPTY);
}

TEST_P(TransportTest, SendChecksStateAndLength) {
  EXPECT_EQ(connector_->send(connector_, "x", 1, 0), COMM_ERROR_NOT_ONLINE);
  Open();
  EXPECT_EQ(connector_->send(connector_, nullptr, 0, 0), 1) << "zero length: queued packets + 1";
  std::vector<char> big(2000, 'b');
  EXPECT_EQ(connector_->send(connector_, big.data(), int32_t(big.size()), 0), COMM_ERROR_TOO_LONG);
  EXPECT_EQ(connector_->lookup(connector_, "host"), -1);
  // The text is well formed, so the refusal comes from the state: the listener is already online.
  EXPECT_EQ(listener_->listen(listener_, ":1#x"), COMM_ERROR_NOT_IDLE);
}

TEST_P(TransportTest, AddressTextsNeedTheirParts) {
  EXPECT_EQ(listener_->listen(listener_, "nothing"), COMM_ERROR_BAD_ADDRESS);
  EXPECT_EQ(connector_->connect(connector_, Format(":%u", port_).c_str()), COMM_ERROR_BAD_ADDRESS);
  // A refused address leaves the transport idle, so it can be used again with a proper text.
  EXPECT_EQ(listener_->status(listener_), COMM_STATUS_IDLE);
}

TEST_P(TransportTest, DisconnectReturnsToIdle) {
  Open();
  EXPECT_EQ(listener_->disconnect(listener_), 0);
  EXPECT_EQ(listener_->status(listener_), COMM_STATUS_IDLE);
  EXPECT_EQ(listener_->socket, nullptr);
  EXPECT_EQ(listener_->send(listener_, "x", 1, 0), COMM_ERROR_NOT_ONLINE);
}

TEST_P(TransportTest, StopListeningFreesThePort) {
  EXPECT_EQ(listener_->listen(listener_, Format(":%u#game", port_).c_str()), 0);
  EXPECT_EQ(listener_->stopListen(listener_), 0);
  EXPECT_EQ(listener_->status(listener_), COMM_STATUS_IDLE);
  // Listening again on the same port works only if stopListen has really let go of the first
  // socket.
  EXPECT_EQ(listener_->listen(listener_, Format(":%u#game", port_).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Comm, TransportTest,
                         ::testing::Values(Kind{"Udp", &CommUdpCreate}, Kind{"Srp", &CommSrpCreate},
                                           Kind{"Tcp", &CommTcpCreate}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Reliable datagram transports behind the lossy shim.
class LossyTransportTest : public TransportTest {};

// The shim is set up before Open, so the handshake has to survive the losses too. As a local it is
// destroyed, and its hook removed, before TearDown destroys the transports.
TEST_P(LossyTransportTest, FiveHundredReliablePacketsArriveOnceAndInOrder) {
  commtest::LossyShim shim;
  Open();
  constexpr int kCount = 500;
  int sent = 0;
  std::vector<int> received;
  for (int step = 0; step < 20000 && int(received.size()) < kCount; ++step) {
    while (sent < kCount) {
      char packet[16];
      const int length = std::snprintf(packet, sizeof(packet), "packet %d", sent);
      // A result of zero or less means the packet was not taken. Since sent has not moved, the
      // same number is tried again on the next step, after the receiver has drained and time has
      // passed.
      if (connector_->send(connector_, packet, length, 0) <= 0) break;
      sent += 1;
    }
    char buffer[64];
    int32_t got;
    while ((got = listener_->recv(listener_, buffer, sizeof(buffer) - 1, nullptr)) >= 0) {
      buffer[got] = 0;
      // Stays -1 if the text does not parse, so a damaged packet fails the order check below.
      int number = -1;
      std::sscanf(buffer, "packet %d", &number);
      received.push_back(number);
    }
    Pump();
  }
  ASSERT_EQ(received.size(), size_t(kCount));
  for (int index = 0; index < kCount; ++index) ASSERT_EQ(received[index], index);
  // Shows that the pattern really struck. Of sends 0 to 9, number 3 is dropped, 6 goes out twice,
  // and 8 is held until 9 has been sent, so they arrive as 9, 8.
  EXPECT_GT(shim.dropped, 0);
  EXPECT_GT(shim.duplicated, 0);
  EXPECT_GT(shim.reordered, 0);
}

// TCP is left out because the shim passes stream sockets through untouched.
INSTANTIATE_TEST_SUITE_P(Comm, LossyTransportTest,
                         ::testing::Values(Kind{"Udp", &CommUdpCreate}, Kind{"Srp", &CommSrpCreate}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
