// The lobby transport against the fake lobby server: framing, notices, bad lengths, the
// ticketed cipher and reconnects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lobby_peer.h"
#include "thrumnet/lobby/lobbytransport.h"

namespace {

// Drives a LobbyTransport against a fake lobby server on loopback. The transport moves on while a
// test updates it, either with Pump or by peeking with outputs, so waits for the server take Pump
// as their step. Connection changes come through the same queue as packets, so a test must take
// the CONNECTED notice before it can read a reply. Ticket tests fetch a ticket from the redirector
// port, disconnect, set it as the key and only then connect to the lobby.
constexpr uint32_t LOOPBACK = 0x7F000001;

class LobbyTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();
    ASSERT_TRUE(peer_.ok());
    transport_ = LobbyTransportCreate(8192);
    ASSERT_NE(transport_, nullptr);
  }
  void TearDown() override { LobbyTransportDestroy(transport_); }

  void Pump() { LobbyTransportUpdate(transport_); }

  // The next packet (real time, at most 10 s): its code, status and body.
  bool Next(uint32_t* code, uint32_t* status, std::string* body) {
    char* text = nullptr;
    // -1 means no packet yet; 0 is a packet with an empty body, so the wait ends at any length
    // from 0 up.
    int32_t length = -1;
    ssltest::PollUntil([&] { length = LobbyTransportPeek(transport_, code, status, &text); },
                       [&] { return length >= 0; });
    if (length < 0) return false;
    // The text belongs to the transport, so it is copied before the receive call drops the packet.
    body->assign(text, size_t(length));
    LobbyTransportRecv(transport_, nullptr, nullptr, nullptr, 0);
    return true;
  }

  void ExpectNotice(uint32_t notice) {
    uint32_t code = 0;
    uint32_t status = 0;
    std::string body;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(Next(&code, &status, &body));
    EXPECT_EQ(code, LOBBY_NOTICE_CODE);
    EXPECT_EQ(status, notice);
    EXPECT_TRUE(body.empty());
  }

  void ConnectToLobby() {
    // A result of 0 means the attempt was accepted; the notice tells when the connection stands.
    ASSERT_EQ(LobbyTransportConnect(transport_, nullptr, LOOPBACK, peer_.lobbyPort()), 0);
    ExpectNotice(LOBBY_NOTICE_CONNECTED);
    ASSERT_EQ(LobbyTransportStatus(transport_, NetCode("stat")), LOBBY_TRANSPORT_CONNECTED);
  }

  // A ticket from the redirector's '@tic' reply.
  std::string FetchTicket() {
    // EXPECT is used throughout because ASSERT returns without a value and would not compile in a
    // function that returns a string.
    EXPECT_EQ(LobbyTransportConnect(transport_, "127.0.0.1", 0, peer_.redirectorPort()), 0);
    ExpectNotice(LOBBY_NOTICE_CONNECTED);
    EXPECT_EQ(LobbyTransportSend(transport_, NetCode("@tic"), 0, "RC4+MD5-V2", -1), 0);
    uint32_t code = 0;
    uint32_t status = 0;
    std::string ticket;
    EXPECT_TRUE(Next(&code, &status, &ticket));
    EXPECT_EQ(code, NetCode("@tic"));
    // Frees the transport for the lobby connection that the caller makes next with the ticket.
    LobbyTransportDisconnect(transport_);
    return ticket;
  }

  lobbytest::LobbyPeer peer_;
  LobbyTransportRef* transport_ = nullptr;
};

TEST_F(LobbyTransport, PlainPacketsGoBothWays) {
  ASSERT_EQ(LobbyTransportConnect(transport_, "127.0.0.1", 0, peer_.lobbyPort()), 0);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("addr")), 0);  // learnt once connected
  ExpectNotice(LOBBY_NOTICE_CONNECTED);
  EXPECT_EQ(uint32_t(LobbyTransportStatus(transport_, NetCode("addr"))), LOOPBACK);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("port")), peer_.lobbyPort());
  EXPECT_EQ(uint32_t(LobbyTransportStatus(transport_, NetCode("ladr"))), LOOPBACK);
  EXPECT_GT(LobbyTransportStatus(transport_, NetCode("lprt")), 0);
  EXPECT_NE(LobbyTransportStatus(transport_, NetCode("sock")), 0);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("cryp")), 0);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("what")), 0);
  // With -1 the length is taken from the text, its terminating zero included.
  ASSERT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "A=1 B=two", -1), 0);
  const lobbytest::LobbyPeer::Seen seen = peer_.WaitSeen("xtst", 1, [&] { Pump(); });
  EXPECT_EQ(seen.body, "A=1 B=two");
  EXPECT_EQ(seen.status, 0);
  uint32_t code = 0;
  uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(Next(&code, &status, &body));
  EXPECT_EQ(code, NetCode("xtst"));
  EXPECT_EQ(status, 0u);
  // An error reply keeps its code in the status word.
  ASSERT_TRUE(peer_.Send({{"auth", "pass", "ERR=1"}}));
  ASSERT_TRUE(Next(&code, &status, &body));
  EXPECT_EQ(status, NetCode("pass"));
  // The body length counts the terminating zero that the server sent.
  EXPECT_EQ(body, std::string("ERR=1") + '\0');
}

TEST_F(LobbyTransport, BareHeaderGivesAnEmptyBody) {
  ConnectToLobby();
  ASSERT_TRUE(peer_.Raw("2b727777000000000000000c"));  // '+rww', status 0, length 12
  uint32_t code = 0;
  // Values that must be overwritten: a status or body left alone would fail below.
  uint32_t status = 1;
  std::string body = "x";
  ASSERT_TRUE(Next(&code, &status, &body));
  EXPECT_EQ(code, NetCode("+rww"));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(body.empty());
}

TEST_F(LobbyTransport, LengthsOutsideTheLimitsCloseTheConnection) {
  int lobby = 0;
  // The length counts the 12-byte header, so 8 and 11 are impossible; 0x8001 is 32769, one above
  // 32 KiB.
  for (const char* header : {"2b7277770000000000000008", "2b727777000000000000000b", "2b7277770000000000008001"}) {
    ConnectToLobby();
    // Each pass opens a new connection, so the server's connection number rises with it.
    ASSERT_TRUE(peer_.Raw(header, ++lobby));
    ExpectNotice(LOBBY_NOTICE_LOST);
    EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("stat")), LOBBY_TRANSPORT_DISCONNECTED) << header;
    LobbyTransportDisconnect(transport_);
  }
}

TEST_F(LobbyTransport, PacketBeyondTheInputBufferClosesTheConnection) {
  // TearDown destroys whatever transport_ holds, so the fixture's own is destroyed before it is
  // replaced.
  LobbyTransportDestroy(transport_);
  transport_ = LobbyTransportCreate(64);
  ConnectToLobby();
  // The header and 60 characters need at least 72 bytes, and the buffer has 64.
  ASSERT_TRUE(peer_.Send({{"+big", "0", std::string(60, 'z')}}));
  ExpectNotice(LOBBY_NOTICE_LOST);
}

TEST_F(LobbyTransport, SendingWhileDisconnectedReconnects) {
  ConnectToLobby();
  LobbyTransportDisconnect(transport_);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("stat")), LOBBY_TRANSPORT_DISCONNECTED);
  // No connect call is needed: sending goes back to the last address and keeps the packet until
  // the connection stands.
  ASSERT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "AGAIN=1", -1), 0);
  EXPECT_NE(LobbyTransportStatus(transport_, NetCode("stat")), LOBBY_TRANSPORT_DISCONNECTED);
  ExpectNotice(LOBBY_NOTICE_CONNECTED);
  const lobbytest::LobbyPeer::Seen seen = peer_.WaitSeen("xtst", 1, [&] { Pump(); });
  EXPECT_EQ(seen.body, "AGAIN=1");
  EXPECT_EQ(seen.connections, 2);
}

TEST_F(LobbyTransport, FullOutputBufferRefusesAPacket) {
  LobbyTransportDestroy(transport_);
  transport_ = LobbyTransportCreate(64);
  // Nothing listens there: the packets stay queued.
  ASSERT_EQ(LobbyTransportConnect(transport_, nullptr, LOOPBACK, ssltest::FreePort()), 0);
  EXPECT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, std::string(30, 'a').c_str(), -1), 0);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("obuf")), 12 + 31);
  // Ten characters, their zero and the header take 23 bytes; 43 + 23 = 66 exceeds 64, and the
  // packet is refused whole.
  EXPECT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "0123456789", -1), -1);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("obuf")), 12 + 31);
  // A bare header still fits: 43 + 12 = 55.
  EXPECT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, nullptr, 0), 0);
}

TEST_F(LobbyTransport, PeekWithoutOutputsDoesNotUpdate) {
  ASSERT_EQ(LobbyTransportConnect(transport_, nullptr, LOOPBACK, peer_.lobbyPort()), 0);
  EXPECT_EQ(LobbyTransportPeek(transport_, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("sock")), 0);  // no attempt started
  uint32_t code = 0;
  // One output is enough to make the peek an update, and that opens the socket.
  LobbyTransportPeek(transport_, &code, nullptr, nullptr);
  EXPECT_NE(LobbyTransportStatus(transport_, NetCode("sock")), 0);
}

TEST_F(LobbyTransport, TicketOfAnotherLengthTurnsTheCipherOff) {
  const std::string ticket = FetchTicket();
  ASSERT_EQ(ticket.size(), size_t(LOBBY_TICKET_SIZE));
  LobbyTransportSetKey(transport_, ticket.data(), LOBBY_TICKET_SIZE);
  LobbyTransportConnect(transport_, nullptr, LOOPBACK, peer_.lobbyPort());
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("cryp")), 1);
  LobbyTransportDisconnect(transport_);
  // A ticket one byte short is not stored, and it also clears the one set before.
  LobbyTransportSetKey(transport_, ticket.data(), LOBBY_TICKET_SIZE - 1);
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("cryp")), 0);
  EXPECT_EQ(transport_->ticketSet, 0);
}

TEST_F(LobbyTransport, TicketedSessionIsEncipheredAfterTicketPacket) {
  const std::string ticket = FetchTicket();
  LobbyTransportSetKey(transport_, ticket.data(), int32_t(ticket.size()));
  ConnectToLobby();
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("cryp")), 1);
  ASSERT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "SECRET=1", -1), 0);
  // The server keyed its streams from the 52 ticket bytes of a 64-byte '?tic' and read the
  // next packet through them, trailer checked.
  const lobbytest::LobbyPeer::Seen tic = peer_.WaitSeen("?tic", 1, [&] { Pump(); });
  EXPECT_EQ(tic.length, LOBBY_TICKET_BODY_SIZE);
  // The first 32 bytes of the ticket are not sent; the 52 after them are the packet's body.
  EXPECT_EQ(tic.body, ticket.substr(32));
  EXPECT_EQ(peer_.WaitSeen("xtst", 1, [&] { Pump(); }).body, "SECRET=1");
  uint32_t code = 0;
  uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(Next(&code, &status, &body));
  EXPECT_EQ(code, NetCode("xtst"));
  ASSERT_TRUE(peer_.Send({{"+msg", "0", "F=P T=hi"}}));
  ASSERT_TRUE(Next(&code, &status, &body));
  EXPECT_EQ(code, NetCode("+msg"));
  EXPECT_EQ(body, std::string("F=P T=hi") + '\0');
}

TEST_F(LobbyTransport, SpoiledTrailerClosesTheConnection) {
  const std::string ticket = FetchTicket();
  LobbyTransportSetKey(transport_, ticket.data(), int32_t(ticket.size()));
  ConnectToLobby();
  ASSERT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "X=1", -1), 0);
  uint32_t code = 0;
  uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(Next(&code, &status, &body));  // the streams agree
  // The true asks the server to spoil the trailer. The exchange above worked, so the loss that
  // follows comes from this packet.
  ASSERT_TRUE(peer_.Send({{"+msg", "0", "T=bad"}}, true));
  ExpectNotice(LOBBY_NOTICE_LOST);
}

TEST_F(LobbyTransport, ReconnectRekeysBothStreams) {
  const std::string ticket = FetchTicket();
  LobbyTransportSetKey(transport_, ticket.data(), int32_t(ticket.size()));
  ConnectToLobby();
  ASSERT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "ROUND=1", -1), 0);
  uint32_t code = 0;
  uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(Next(&code, &status, &body));
  ASSERT_TRUE(peer_.Drop());
  ExpectNotice(LOBBY_NOTICE_LOST);
  // The next packet reconnects: '?tic' again, then fresh streams on both sides.
  ASSERT_EQ(LobbyTransportSend(transport_, NetCode("xtst"), 0, "ROUND=2", -1), 0);
  ExpectNotice(LOBBY_NOTICE_CONNECTED);
  EXPECT_EQ(peer_.WaitSeen("?tic", 2, [&] { Pump(); }).count, 2);
  // The cipher streams advance with the bytes they handle, so this body is readable only if both
  // ends started anew from the kept ticket.
  EXPECT_EQ(peer_.WaitSeen("xtst", 2, [&] { Pump(); }).body, "ROUND=2");
  ASSERT_TRUE(Next(&code, &status, &body));
  EXPECT_EQ(code, NetCode("xtst"));
  EXPECT_EQ(LobbyTransportStatus(transport_, NetCode("stat")), LOBBY_TRANSPORT_CONNECTED);
}

}  // namespace
