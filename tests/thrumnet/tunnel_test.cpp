// The tunnel's datagrams on loopback, read and written with a test-side RC4: layout, key
// positions, matching, old datagrams, key management and delivery into local sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "comm_support.h"
#include "thrumnet/proto/prototunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plain RC4 of the test's own.
class TestRc4 {
 public:
  // The key is repeated over the 256 steps by the modulo, so it must not be empty. The uint8_t
  // casts keep the sums modulo 256.
  explicit TestRc4(const std::string& key) {
    for (int index = 0; index < 256; ++index) s_[index] = uint8_t(index);
    uint8_t j = 0;
    for (int index = 0; index < 256; ++index) {
      j = uint8_t(j + s_[index] + uint8_t(key[index % key.size()]));
      std::swap(s_[index], s_[j]);
    }
  }
  // Each call uses up one key byte and changes the state, so both sides must have taken the same
  // number of bytes to agree.
  uint8_t Next() {
    i_ = uint8_t(i_ + 1);
    j_ = uint8_t(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[uint8_t(s_[i_] + s_[j_])];
  }
  void Apply(uint8_t* data, size_t length) {
    for (size_t index = 0; index < length; ++index) data[index] ^= Next();
  }
  void Skip(size_t count) {
    for (size_t index = 0; index < count; ++index) Next();
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

// Reads the high byte first. The caller makes sure that at + 1 lies inside the data, here by
// checking the size beforehand.
uint16_t U16(const Bytes& data, size_t at) { return uint16_t((data[at] << 8) | data[at + 1]); }

// Sets up one tunnel between the module on port_ and remote_, a plain socket playing the other
// console. local_ plays a game socket behind virtual port 0. Tests queue data towards the tunnel
// id, flush, and decode what arrives at remote_, or send hand-built datagrams from remote_ and
// call ProtoTunnelUpdate to have them handled.
class TunnelTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    port_ = commtest::BasePort();
    module_ = ProtoTunnelCreate(4, port_, 0, 50);
    ASSERT_NE(module_, nullptr);
    // The module's own client id; its bytes 1, 2, 3, 4 turn up in the control sub-packets it
    // sends.
    ProtoTunnelControl(module_, NetCode("clid"), 0x01020304);
    remote_ = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    // Port 0 lets the system pick a free port, which BoundPort then reads back for the
    // description.
    NetSockaddr any = sockettest::Loopback(0);
    SocketBind(remote_, &any, sizeof(any));
    desc_ = {};
    // Must match the bytes 0x0A to 0x0D that RemoteDatagram puts into its control sub-packet, or
    // its datagrams would not belong to this tunnel.
    desc_.remoteClientId = 0x0A0B0C0D;
    desc_.remoteAddress = 0x7F000001;
    desc_.remotePort = sockettest::BoundPort(remote_);
    // Virtual port 0 is where a local socket of the test listens.
    local_ = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    SocketBind(local_, &any, sizeof(any));
    localPort_ = sockettest::BoundPort(local_);
    desc_.virtualPorts[0] = localPort_;
    // Index 0 is scrambled, while index 1 below gets no flag and travels in the clear. The layout
    // test needs one of both kinds.
    desc_.portFlags[0] = PROTOTUNNEL_PORT_SCRAMBLED;
    desc_.virtualPorts[1] = 6000;
    id_ = ProtoTunnelAlloc(module_, &desc_, "key-one");
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    SocketClose(local_);
    SocketClose(remote_);
    ProtoTunnelDestroy(module_);
    commtest::CommLoopTest::TearDown();
  }
  // Steps the loop up to 20 times. The lambda stores the length in got, so it is still there after
  // the wait. An empty result means that nothing arrived, and the callers' size checks then fail.
  Bytes ReceiveAtRemote() {
    char buffer[1100];
    int32_t got = 0;
    PumpUntil([&] { return (got = SocketRecvfrom(remote_, buffer, sizeof(buffer), 0, nullptr, nullptr)) > 0; }, 20);
    return got > 0 ? Bytes(buffer, buffer + got) : Bytes();
  }
  // Data sent by any local socket to the tunnel id at a virtual port joins the queue.
  void SendThroughTunnel(uint16_t virtualPort, const std::string& data) {
    SocketRef* local = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    NetSockaddr to;
    SockaddrInit(&to, NET_AF_INET);
    // The tunnel id takes the place of an IP address, and the virtual port selects the
    // sub-packet's port index. The data waits in the tunnel until a flush.
    SockaddrInSetAddr(&to, uint32_t(id_));
    SockaddrInSetPort(&to, virtualPort);
    EXPECT_EQ(SocketSendto(local, data.data(), int32_t(data.size()), 0, &to, sizeof(to)), int32_t(data.size()));
    SocketClose(local);
  }
  // A datagram as the remote console would build it, scrambled at the given position: the
  // control sub-packet, then one sub-packet for port index 0 per data text.
  Bytes RemoteDatagram(uint16_t position, bool confirmed, const std::vector<std::string>& packets,
                       const std::string& key = "key-one") {
    // The position goes first, high byte first, and stays unscrambled, because the receiver needs
    // it to find the place in the key stream.
    Bytes datagram{uint8_t(position >> 8), uint8_t(position)};
    // All headers come before the payloads, and both must keep the same order, since a header
    // carries just a size and a port index. The control sub-packet leads.
    std::vector<uint16_t> headers{ProtoTunnelHeader(6, PROTOTUNNEL_CONTROL_INDEX)};
    for (const std::string& data : packets) headers.push_back(ProtoTunnelHeader(int32_t(data.size()), 0));
    for (uint16_t header : headers) {
      datagram.push_back(uint8_t(header >> 8));
      datagram.push_back(uint8_t(header));
    }
    // Six bytes: a zero, the sender's client id and the confirmation flag.
    datagram.insert(datagram.end(), {0, 0x0A, 0x0B, 0x0C, 0x0D, uint8_t(confirmed ? 1 : 0)});
    for (const std::string& data : packets) datagram.insert(datagram.end(), data.begin(), data.end());
    TestRc4 rc4(key);
    // Positions count units of four key bytes, so position 10 starts 40 bytes into the stream.
    rc4.Skip(4u * position);
    rc4.Apply(datagram.data() + 2, datagram.size() - 2);
    return datagram;
  }
  void SendFromRemote(const Bytes& datagram) {
    // Goes out through remote_, so the sender's address and port are those in the tunnel's
    // description.
    NetSockaddr to = sockettest::Loopback(port_);
    SocketSendto(remote_, reinterpret_cast<const char*>(datagram.data()), int32_t(datagram.size()), 0, &to, sizeof(to));
  }
  uint16_t port_ = 0;
  SocketRef* local_ = nullptr;
  uint16_t localPort_ = 0;
  ProtoTunnelRef* module_ = nullptr;
  SocketRef* remote_ = nullptr;
  ProtoTunnelDesc desc_{};
  int32_t id_ = 0;
};

TEST_F(TunnelTest, FlushedDatagramDecryptsWithTheKeyFromItsPosition) {
  // Queued first but expected last in the datagram: scrambled sub-packets are placed ahead of the
  // clear ones, so the key stream covers one unbroken run.
  SendThroughTunnel(6000, "plain");
  SendThroughTunnel(localPort_, "hello");
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  Bytes datagram = ReceiveAtRemote();
  // Position, three headers, control (6), scrambled "hello", then "plain" in the clear.
  ASSERT_EQ(datagram.size(), 2u + 6 + 6 + 5 + 5);
  EXPECT_EQ(U16(datagram, 0), 0);
  EXPECT_EQ(std::string(datagram.end() - 5, datagram.end()), "plain");
  TestRc4 rc4("key-one");
  // Decrypts three headers (6 bytes), the control sub-packet (6) and "hello" (5). The last five
  // bytes stay out, as they were never scrambled.
  rc4.Apply(datagram.data() + 2, 6 + 6 + 5);
  EXPECT_EQ(U16(datagram, 2), ProtoTunnelHeader(6, 7));
  EXPECT_EQ(U16(datagram, 4), ProtoTunnelHeader(5, 0));
  EXPECT_EQ(U16(datagram, 6), ProtoTunnelHeader(5, 1));
  // The module's client id 0x01020304 between the leading zero and the flag, which is 0 because
  // nothing has come from the remote yet.
  EXPECT_EQ(Bytes(datagram.begin() + 8, datagram.begin() + 14), (Bytes{0, 1, 2, 3, 4, 0}));
  EXPECT_EQ(std::string(datagram.begin() + 14, datagram.begin() + 19), "hello");

  // 17 scrambled bytes move the position by 5 units: the next datagram starts 20 bytes on.
  SendThroughTunnel(localPort_, "again");
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  Bytes next = ReceiveAtRemote();
  // Two headers this time, 4 bytes. The control sub-packet is still there, since the remote has
  // confirmed nothing.
  ASSERT_EQ(next.size(), 2u + 4 + 6 + 5);
  EXPECT_EQ(U16(next, 0), 5);
  TestRc4 skipped("key-one");
  skipped.Skip(20);
  skipped.Apply(next.data() + 2, next.size() - 2);
  EXPECT_EQ(std::string(next.end() - 5, next.end()), "again");
}

TEST_F(TunnelTest, ConfirmationFromTheRemoteStopsTheControlSubPacket) {
  // With the flag set, the remote says that it knows this client id, so the module need not repeat
  // it.
  SendFromRemote(RemoteDatagram(0, true, {"hi"}));
  Pump();
  ProtoTunnelUpdate(module_);
  SendThroughTunnel(localPort_, "data");
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  Bytes datagram = ReceiveAtRemote();
  ASSERT_EQ(datagram.size(), 2u + 2 + 4) << "no control sub-packet any more";
  // No skipping is needed: the received datagram did not move the sending position, which is still
  // 0.
  TestRc4 rc4("key-one");
  rc4.Apply(datagram.data() + 2, datagram.size() - 2);
  EXPECT_EQ(U16(datagram, 2), ProtoTunnelHeader(4, 0));
}

// Counts the datagrams that found no tunnel. The handler is a plain function pointer, so the
// object comes back through the user argument.
struct Unmatched {
  int calls = 0;
  static void Handler(ProtoTunnelRef*, const uint8_t*, int32_t, const NetSockaddr*, void* user) {
    static_cast<Unmatched*>(user)->calls += 1;
  }
};

TEST_F(TunnelTest, DatagramsUnderAnotherKeyOrClientGoToTheUnmatchedHandler) {
  Unmatched unmatched;
  ProtoTunnelSetUnmatched(module_, &Unmatched::Handler, &unmatched);
  // Under the wrong key the headers and the client id decrypt to nonsense, so no tunnel claims the
  // datagram. The same datagram under the right key must leave the count at 1.
  SendFromRemote(RemoteDatagram(0, false, {"x"}, "wrong-key"));
  ProtoTunnelUpdate(module_);
  EXPECT_EQ(unmatched.calls, 1);
  SendFromRemote(RemoteDatagram(0, false, {"x"}));
  ProtoTunnelUpdate(module_);
  EXPECT_EQ(unmatched.calls, 1) << "the right key and client id match";
}

TEST_F(TunnelTest, OldDatagramsAreDropped) {
  // Two headers (4 bytes), control (6) and "abc" (3) are 13 scrambled bytes, rounded up to 4
  // units: 10 + 4 = 14.
  SendFromRemote(RemoteDatagram(10, false, {"abc"}));  // taken: the receive position moves to 14
  ProtoTunnelUpdate(module_);
  // Three units behind: old and dropped, so its confirmation does not count.
  SendFromRemote(RemoteDatagram(11, true, {"old"}));
  ProtoTunnelUpdate(module_);
  SendThroughTunnel(localPort_, "q");
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  EXPECT_EQ(ReceiveAtRemote().size(), 2u + 4 + 6 + 1) << "the control sub-packet is still sent";
  // A position equal to the expected one is in order and accepted, so this confirmation counts and
  // the next datagram has one header and no control sub-packet.
  SendFromRemote(RemoteDatagram(14, true, {"new"}));
  ProtoTunnelUpdate(module_);
  SendThroughTunnel(localPort_, "r");
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  EXPECT_EQ(ReceiveAtRemote().size(), 2u + 2 + 1);
}

TEST_F(TunnelTest, KeysShareOneTunnelPerRemoteClient) {
  // The same remote client id gives back the same tunnel, which now holds two keys.
  EXPECT_EQ(ProtoTunnelAlloc(module_, &desc_, "key-two"), id_);
  // Releases one key, not the tunnel: data sent afterwards must decrypt with the key that is left.
  ProtoTunnelFree(module_, id_, "key-one");
  SendThroughTunnel(localPort_, "k2");
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  Bytes datagram = ReceiveAtRemote();
  ASSERT_EQ(datagram.size(), 2u + 4 + 6 + 2);
  // Nothing was sent before this, so the stream starts at position 0 and no bytes are skipped.
  TestRc4 rc4("key-two");
  rc4.Apply(datagram.data() + 2, datagram.size() - 2);
  EXPECT_EQ(std::string(datagram.end() - 2, datagram.end()), "k2");
  ProtoTunnelFree(module_, id_, "key-two");
  ProtoTunnelDesc other = desc_;
  // Another client id needs a tunnel of its own, and its id is higher than the earlier one.
  other.remoteClientId = 99;
  EXPECT_GT(ProtoTunnelAlloc(module_, &other, "k"), id_);
}

// What a receive callback of the local socket read; the call count is raised last, so a
// count seen on the test's thread covers the data.
struct LocalReader {
  std::vector<std::string> data;
  std::vector<NetSockaddr> senders;
  std::atomic<int> calls{0};
  static int32_t Read(SocketRef* socket, int32_t, void* user) {
    auto* reader = static_cast<LocalReader*>(user);
    char buffer[64];
    NetSockaddr from;
    int32_t fromLength = 0;
    int32_t got;
    // Reads until the socket is empty, as one call may have to cover several datagrams.
    while ((got = SocketRecvfrom(socket, buffer, sizeof(buffer), 0, &from, &fromLength)) > 0) {
      reader->data.emplace_back(buffer, size_t(got));
      reader->senders.push_back(from);
    }
    // Raised even if nothing was read, which is how the test notices the first, empty call.
    reader->calls += 1;
    return 0;
  }
};

TEST_F(TunnelTest, SubPacketsReachTheLocalSocketFromTheTunnelIdOnItsPort) {
  SendFromRemote(RemoteDatagram(0, false, {"first", "second"}));
  ProtoTunnelUpdate(module_);
  char buffer[64];
  NetSockaddr from{};
  int32_t fromLength = 0;
  // Both sub-packets can be read straight after the update, without stepping the loop, as separate
  // datagrams in their original order.
  for (const char* expected : {"first", "second"}) {
    const int32_t got = SocketRecvfrom(local_, buffer, sizeof(buffer), 0, &from, &fromLength);
    ASSERT_EQ(got, int32_t(std::strlen(expected)));
    EXPECT_EQ(std::string(buffer, size_t(got)), expected);
    EXPECT_EQ(fromLength, 16);
    EXPECT_EQ(from.family, NET_AF_INET);
    // The sender is shown as the tunnel id instead of the remote's real address, so a reply to it
    // finds its way back into the tunnel.
    EXPECT_EQ(SockaddrInGetAddr(&from), uint32_t(id_));
    EXPECT_EQ(SockaddrInGetPort(&from), localPort_);
    EXPECT_EQ(SockaddrInGetMisc(&from), NetClockMs()) << "stamped when read, under the test's clock";
  }
  EXPECT_EQ(SocketRecvfrom(local_, buffer, sizeof(buffer), 0, &from, &fromLength), 0)
      << "the control sub-packet is never delivered";
  // The local socket answers the tunnel id at the virtual port, and that goes back through it.
  ASSERT_EQ(SocketSendto(local_, "reply", 5, 0, &from, sizeof(from)), 5);
  ProtoTunnelControl(module_, NetCode("flsh"), id_);
  Bytes datagram = ReceiveAtRemote();
  ASSERT_EQ(datagram.size(), 2u + 4 + 6 + 5);
  TestRc4 rc4("key-one");
  // Takes the position from the datagram itself instead of assuming a value.
  rc4.Skip(4u * U16(datagram, 0));
  rc4.Apply(datagram.data() + 2, datagram.size() - 2);
  EXPECT_EQ(std::string(datagram.end() - 5, datagram.end()), "reply");
}

TEST_F(TunnelTest, DeliveryWakesTheLocalSocketsReceiveCallback) {
  LocalReader reader;
  // The interval is 5000 ms, much longer than this test runs, so a second call can come only from
  // the delivery.
  SocketCallback(local_, 2, 5000, &reader, &LocalReader::Read);
  ASSERT_TRUE(PumpUntil([&] { return reader.calls == 1; }, 5)) << "the first call, with nothing to read";
  Pump();
  ASSERT_EQ(reader.calls, 1) << "the 5 s interval has not passed";
  SendFromRemote(RemoteDatagram(0, false, {"woken"}));
  ProtoTunnelUpdate(module_);
  // A few 10 ms steps, far short of the interval.
  ASSERT_TRUE(PumpUntil([&] { return reader.calls == 2; }, 5));
  ASSERT_EQ(reader.data, std::vector<std::string>{"woken"});
  EXPECT_EQ(SockaddrInGetAddr(&reader.senders[0]), uint32_t(id_));
  EXPECT_EQ(SockaddrInGetPort(&reader.senders[0]), localPort_);
  // Unregisters the callback before reader goes out of scope, since local_ stays open until
  // TearDown.
  SocketCallback(local_, 0, 0, nullptr, nullptr);
}

TEST_F(TunnelTest, DatagramsThatFailTheKeyReachNoLocalSocket) {
  // Sent to the same port index as a valid datagram; the key alone makes the difference. The read
  // below returns 0, which means that nothing is waiting.
  SendFromRemote(RemoteDatagram(0, false, {"forged"}, "wrong-key"));
  ProtoTunnelUpdate(module_);
  char buffer[64];
  EXPECT_EQ(SocketRecvfrom(local_, buffer, sizeof(buffer), 0, nullptr, nullptr), 0);
}

}  // namespace
