// LobbyAPI against the fake redirector and lobby server: sign-on, commands, messages and
// lists, keep-alive, time-outs and the safety rules for credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby_peer.h"
#include "platform/clock.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/lobby/lobbyapi.h"
#include "thrumnet/lobby/lobbyapi_internal.h"
#include "thrumnet/tagfield/tagfield.h"

namespace {

// A copy of one event. The data is copied into a string so that tests can look at it long after
// the callback has returned.
struct Seen {
  uint32_t id;
  int32_t kind;
  NetFourCC code;
  uint32_t status;
  std::string data;
};

void Record(LobbyApiRef*, const LobbyApiEvent* event, void* user) {
  // The data of a list event is not text, so it must not be read as a string; it is recorded as
  // empty, and so is null data.
  const char* data = event->kind == LOBBY_EVENT_LIST ? "" : static_cast<const char*>(event->data);
  // user is the vector to fill. It has to live as long as the callback can still be called.
  static_cast<std::vector<Seen>*>(user)->push_back(
      {event->transactionId, event->kind, event->code, event->status, data != nullptr ? data : ""});
}

std::string Field(const std::string& body, const char* key) {
  // Up to 255 characters are kept. A missing key reads as an empty string, the same as a key
  // without a value.
  char value[256] = {};
  TagFieldGetString(TagFieldFind(body.c_str(), key), value, sizeof(value), "");
  return value;
}

// Fixture that runs a LobbyAPI client against a peer playing both redirector and lobby server. The
// client makes progress only in Pump(). Events arrive either in events_ or, for one connect or
// command, in the vector handed to that call; the peer can be asked what it received.
class LobbyApi : public ::testing::Test {
 protected:
  explicit LobbyApi(std::vector<std::string> options = {}) : peer_(options) {}

  void SetUp() override {
    ssltest::NetworkUp();
    ASSERT_TRUE(peer_.ok());
    // The base record; its fields are merged into later commands, which the tests see as SLUS in
    // '@dir' and 'auth'.
    api_ = LobbyApiCreate("SLUS=ULUS-10000 VERS=\"demo 1\"", nullptr, nullptr, 0);
    ASSERT_NE(api_, nullptr);
    // List events are not among these kinds: they go to the callback given to LobbyApiListCreate.
    for (int32_t kind : {LOBBY_EVENT_REPLY, LOBBY_EVENT_MESSAGE, LOBBY_EVENT_CONNECTION, LOBBY_EVENT_ASYNC}) {
      ASSERT_GT(LobbyApiAddCallback(api_, kind, Record, &events_), 0);
    }
  }
  void TearDown() override { LobbyApiDestroy(api_); }

  void Pump() { LobbyApiUpdate(api_); }

  // Without the updates no reply could come in, so conditions that depend on the peer have to be
  // waited for through here.
  bool PumpUntil(const std::function<bool()>& done) {
    return ssltest::PollUntil([&] { Pump(); }, done);
  }

  // Gives the first match in order of arrival. The pointer goes into events_, so the next recorded
  // event or a clear() can make it invalid; use it before pumping again.
  const Seen* Find(int32_t kind, NetFourCC code) const {
    for (const Seen& seen : events_) {
      if (seen.kind == kind && seen.code == code) return &seen;
    }
    return nullptr;
  }

  // Signs on through the redirector; the connect callback's event.
  Seen SignOn(const std::string& server = "127.0.0.1") {
    std::vector<Seen> connect;
    const int32_t handle =
        LobbyApiConnect(api_, server.c_str(), peer_.redirectorPort(), Record, &connect, 20000);
    EXPECT_GT(handle, 0);
    EXPECT_TRUE(PumpUntil([&] { return !connect.empty(); }));
    if (connect.empty()) {
      // The callback still points at the local vector. It has to be cancelled before this method
      // returns, or a late event would write into a dead object.
      LobbyApiCancel(api_, handle);
      return {};
    }
    return connect[0];
  }

  // Runs a command and waits for its reply.
  Seen Command(NetFourCC code, const std::string& text) {
    std::vector<Seen> replies;
    const int32_t id = LobbyApiCommand(api_, code, text.c_str(), Record, &replies);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(PumpUntil([&] { return !replies.empty(); }));
    if (replies.empty()) return {};
    // The id that LobbyApiCommand returned comes back in the event, which ties the reply to this
    // command.
    EXPECT_EQ(replies[0].id, uint32_t(id));
    return replies[0];
  }

  lobbytest::LobbyPeer peer_;
  LobbyApiRef* api_ = nullptr;
  // Grows over the whole test; a test that looks for a later event of the same kind and code
  // clears it first.
  std::vector<Seen> events_;
};

TEST_F(LobbyApi, SignOnThroughTheRedirector) {
  // Before sign-on a command is turned down at once and no transaction is made.
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("xtst"), "", nullptr, nullptr), LOBBY_COMMAND_NOT_NOW);
  const Seen connected = SignOn();
  EXPECT_EQ(connected.kind, LOBBY_EVENT_CONNECTION);
  EXPECT_EQ(connected.code, NetCode("conn"));
  EXPECT_EQ(connected.status, 0u);
  EXPECT_EQ(LobbyApiState(api_), NetCode("idle"));
  // Query() tells what the peer last received under a code, so the lines from here on check the
  // client's side of the sign-on.
  EXPECT_EQ(peer_.Query("@tic").body, "RC4+MD5-V2");
  const std::string directory = peer_.Query("@dir").body;
  EXPECT_EQ(Field(directory, "SLUS"), "ULUS-10000");
  EXPECT_EQ(Field(directory, "SDKVERS"), "4.9.0.0");
  EXPECT_EQ(Field(directory, "BUILDDATE"), "Sep  7 2006");
  EXPECT_EQ(peer_.Query("?tic").length, LOBBY_TICKET_BODY_SIZE);
  const std::string address = peer_.Query("addr").body;
  EXPECT_EQ(Field(address, "ADDR"), "127.0.0.1");
  EXPECT_GT(std::stoi(Field(address, "PORT")), 0);
  char key[32] = {};
  // The session key travels as text in SKEY and decodes to 10 bytes.
  EXPECT_EQ(TagFieldGetBinary(TagFieldFind(peer_.Query("skey").body.c_str(), "SKEY"), key, sizeof(key)), 10);
  EXPECT_EQ(peer_.Query("news").body, "NAME=client.cfg");
  EXPECT_NE(std::string(static_cast<char*>(LobbyApiGetData(api_, NetCode("conf")))).find("TOSURL"),
            std::string::npos);
  EXPECT_STREQ(static_cast<char*>(LobbyApiGetData(api_, NetCode("part"))), "test-dp");
  // rfind with position 0 tests for a prefix; more of the base record may follow.
  EXPECT_EQ(std::string(static_cast<char*>(LobbyApiGetData(api_, NetCode("slus")))).rfind("ULUS-10000", 0), 0u);
  EXPECT_EQ(LobbyApiGetData(api_, NetCode("lkey")), nullptr);
  EXPECT_EQ(LobbyApiGetData(api_, NetCode("none")), nullptr);
}

TEST_F(LobbyApi, CommandsWaitForTheLobbyServer) {
  std::vector<Seen> connect;
  ASSERT_GT(LobbyApiConnect(api_, "127.0.0.1", peer_.redirectorPort(), Record, &connect, 0), 0);
  // A time-out of 0 selects the default of 5000 ms.
  EXPECT_EQ(api_->connectTimeout, 5000u);
  // Connecting only prepares the sign-on: the state is 'init' until the first update, which moves
  // on to the redirector.
  EXPECT_EQ(LobbyApiState(api_), NetCode("init"));
  Pump();
  EXPECT_EQ(LobbyApiState(api_), NetCode("ridr"));
  // While the client talks to the redirector a command is refused, so credentials cannot go to the
  // wrong server.
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("auth"), "NAME=tester PASS=secret", nullptr, nullptr),
            LOBBY_COMMAND_NOT_NOW);
  ASSERT_TRUE(PumpUntil([&] { return !connect.empty(); }));
  EXPECT_EQ(connect.size(), 1u);
  // More updates after the event would reveal a second call.
  for (int i = 0; i < 10; ++i) Pump();
  EXPECT_EQ(connect.size(), 1u);  // a one-shot callback
}

TEST_F(LobbyApi, AuthPasswordIsEncodedWithTheSessionKey) {
  SignOn();
  const Seen reply = Command(NetCode("auth"), "NAME=tester PASS=secret LANG=en");
  EXPECT_EQ(reply.status, 0u);
  EXPECT_EQ(LobbyApiState(api_), NetCode("auth"));
  EXPECT_STREQ(static_cast<char*>(LobbyApiGetData(api_, NetCode("acct"))), "tester");
  EXPECT_NE(std::string(static_cast<char*>(LobbyApiGetData(api_, NetCode("autd")))).find("PERSONAS"),
            std::string::npos);
  const std::string sent = peer_.Query("auth").body;
  const std::string pass = Field(sent, "PASS");
  // Six letters come out as '~' and 30 more characters. A missing password has the same size on
  // the wire, so the field's length does not give the password's away.
  ASSERT_EQ(pass.size(), 31u);
  EXPECT_EQ(pass[0], '~');
  for (char c : pass) EXPECT_TRUE(c >= 0x20 && c <= 0x7F);
  // Neither the field nor the rest of the record may contain the password as typed.
  EXPECT_EQ(sent.find("secret"), std::string::npos);
  EXPECT_EQ(Field(sent, "SLUS"), "ULUS-10000");  // the base record merged in
  // The server's error code reaches the command's callback.
  const Seen wrong = Command(NetCode("auth"), "NAME=tester PASS=wrong");
  // The status holds the server's four-character error code as a number; 0 means success.
  EXPECT_EQ(wrong.status, NetCode("pass"));
}

TEST_F(LobbyApi, PasswordsThatCannotBeSentAsTheyAreAreRefused) {
  SignOn();
  const long before = peer_.Query("auth").count;
  // 31 characters are one too many; the 30 used further down are still accepted.
  const std::string tooLong = "NAME=tester PASS=" + std::string(31, 'p');
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("auth"), tooLong.c_str(), nullptr, nullptr), LOBBY_COMMAND_BAD_PASSWORD);
  // 0xE9 lies outside ASCII and is refused, not altered.
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("pass"), "PASS=caf\xe9", nullptr, nullptr), LOBBY_COMMAND_BAD_PASSWORD);
  // The refusal comes before a transaction is made, so none is left waiting for a reply.
  EXPECT_EQ(api_->transactionCount, 0);
  const std::string thirty = "NAME=tester PASS=" + std::string(30, 'p');
  EXPECT_GT(LobbyApiCommand(api_, NetCode("auth"), thirty.c_str(), nullptr, nullptr), 0);
  // An increase of exactly one proves that neither refused command reached the server. The updates
  // passed in keep the client sending while the test waits.
  EXPECT_EQ(peer_.WaitSeen("auth", before + 1, [&] { Pump(); }).count, before + 1);
}

TEST_F(LobbyApi, CommandWithoutPasswordStillSendsAnEncodedOne) {
  SignOn();
  // No PASS is given, yet the record sent has one in the encoded form, just as with a real
  // password.
  Command(NetCode("acct"), "NAME=newbie");
  const std::string pass = Field(peer_.Query("acct").body, "PASS");
  EXPECT_EQ(pass.size(), 31u);
  EXPECT_EQ(pass[0], '~');
}

TEST_F(LobbyApi, TransactionsMatchRepliesInSendingOrder) {
  SignOn();
  // The peer gives no answer to this code, so the transactions stay open and the table can be
  // filled.
  peer_.Silence("xxxx");
  int32_t ids[LOBBY_TRANSACTIONS] = {};
  // These take all places but one; 'yyyy' takes the last, and the next command finds the table
  // full.
  for (int32_t i = 0; i < LOBBY_TRANSACTIONS - 1; ++i) {
    ids[i] = LobbyApiCommand(api_, NetCode("xxxx"), "", nullptr, nullptr);
    ASSERT_GT(ids[i], 0);
  }
  EXPECT_GT(LobbyApiCommand(api_, NetCode("yyyy"), "", nullptr, nullptr), 0);
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("zzzz"), "", nullptr, nullptr), LOBBY_COMMAND_FULL);
  // A reply whose code is not the earliest transaction's completes none.
  ASSERT_TRUE(peer_.Send({{"yyyy", "0", ""}}));
  ASSERT_TRUE(PumpUntil([&] { return Find(LOBBY_EVENT_REPLY, NetCode("yyyy")) != nullptr; }));
  // Id 0 marks an event that belongs to no transaction, and the table keeps its full count.
  EXPECT_EQ(Find(LOBBY_EVENT_REPLY, NetCode("yyyy"))->id, 0u);
  EXPECT_EQ(api_->transactionCount, LOBBY_TRANSACTIONS);
  // Cancelled transactions still take their replies, in order.
  EXPECT_EQ(LobbyApiCancel(api_, -1), 1);
  ASSERT_TRUE(peer_.Send({{"xxxx", "0", ""}, {"xxxx", "0", ""}}));
  ASSERT_TRUE(PumpUntil([&] { return api_->transactionCount == LOBBY_TRANSACTIONS - 2; }));
  // Two replies finished the two oldest entries and the rest moved up, so the third command's id
  // now stands first.
  EXPECT_EQ(api_->transactions[0].id, uint32_t(ids[2]));
  LobbyApiDisconnect(api_, NetCode("test"));
  // The reason given to LobbyApiDisconnect comes back as the event's status. The open transactions
  // are dropped and numbering starts again at 1.
  EXPECT_EQ(Find(LOBBY_EVENT_CONNECTION, NetCode("disc"))->status, NetCode("test"));
  EXPECT_EQ(api_->transactionCount, 0);
  EXPECT_EQ(api_->nextTransactionId, 1u);
}

TEST_F(LobbyApi, CommandTheTransportCannotQueueFailsAtOnce) {
  SignOn();
  // More than the transport takes in one piece. The transaction is withdrawn again and the session
  // stays online, so a command that is too large costs nothing but itself.
  const std::string huge = "BLOB=" + std::string(9000, 'b');
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("xtst"), huge.c_str(), nullptr, nullptr), LOBBY_COMMAND_NOT_QUEUED);
  EXPECT_EQ(api_->transactionCount, 0);
  EXPECT_EQ(LobbyApiState(api_), NetCode("idle"));
}

TEST_F(LobbyApi, KeepAliveIsEchoedWithTheServerRoundTrip) {
  SignOn();
  // No lobby-server round trip known: the body goes back as it came.
  if (api_->ping != nullptr) api_->ping->direct = nullptr;  // results of the sign-on's pings go unheard
  // No address to ping and -1 for "not measured" make sure that no TIME field is added to the
  // echo.
  api_->serverPingSet = 0;
  api_->serverRoundTrip = -1;
  ASSERT_TRUE(peer_.Send({{"~png", "0", "REF=1"}}));
  EXPECT_EQ(peer_.WaitSeen("~png", 1, [&] { Pump(); }).body, "REF=1");
  // The lobby server's own ping over ICMP gives the round trip, when raw sockets exist.
  if (api_->ping == nullptr) GTEST_SKIP() << "no raw ICMP socket on this host";
  LobbyApiServerPing(api_);
  ASSERT_TRUE(PumpUntil([&] { return api_->serverRoundTrip > 0; }));
  ASSERT_TRUE(peer_.Send({{"~png", "0", "REF=2"}}));
  const std::string echo = peer_.WaitSeen("~png", 2, [&] { Pump(); }).body;
  EXPECT_EQ(Field(echo, "REF"), "2");
  // With a measured round trip the echo keeps the server's field and adds TIME.
  EXPECT_EQ(Field(echo, "TIME"), std::to_string(api_->serverRoundTrip));
}

TEST_F(LobbyApi, BurstsUpdateListsWithOneCallbackPerFrame) {
  SignOn();
  std::vector<Seen> rooms;
  std::vector<Seen> users;
  // List 0 holds rooms and list 1 users. A list has to exist before its records arrive in order to
  // collect them.
  ASSERT_NE(LobbyApiListCreate(api_, 0, Record, &rooms), nullptr);
  ASSERT_NE(LobbyApiListCreate(api_, 1, Record, &users), nullptr);
  std::vector<lobbytest::LobbyPeer::Packet> burst;
  // Rooms room1 to room10 get the ids 11 to 20, so room2 is id 12 and room3 is id 13. The '+pop'
  // record further down gives them 5 and 7 users, and room2 one game.
  for (int i = 1; i <= 10; ++i) burst.push_back({"+rom", "0", "I=" + std::to_string(10 + i) + " N=room" + std::to_string(i) + " T=1"});
  burst.push_back({"+usr", "0", "I=3 N=bob A=127.0.0.7 F=B LV=4"});
  burst.push_back({"+pop", "0", "Z=12:5,13:7 G=1,2"});
  ASSERT_TRUE(peer_.Send(burst));
  int frames = 0;
  ASSERT_TRUE(ssltest::PollUntil(
      [&] {
        const size_t before = rooms.size();
        Pump();
        ++frames;
        // Several records may be handled in one update, but the list reports them with one call at
        // most.
        EXPECT_LE(rooms.size(), before + 1);  // at most one report per frame
      },
      [&] {
        LobbySortList* list = LobbyApiListGet(api_, 0);
        // The hash keeps pointers to the sorted list's nodes, so the node has to be dereferenced
        // once more to reach the room.
        const auto* room13 = static_cast<LobbySortNode*>(LobbyHashFindNum(LobbyApiListHash(api_, 0), 13));
        return LobbySortCount(list) == 10 && room13 != nullptr && static_cast<LobbyRoom*>(*room13)->userCount == 7 &&
               LobbySortCount(LobbyApiListGet(api_, 1)) == 1;
      }));
  EXPECT_LE(rooms.size(), size_t(frames));
  EXPECT_EQ(rooms.back().kind, LOBBY_EVENT_LIST);
  EXPECT_EQ(rooms.back().code, 0u);
  const auto* room12 = static_cast<LobbyRoom*>(*LobbyApiListFind(api_, 0, "ROOM2"));
  EXPECT_EQ(room12->id, 12);
  EXPECT_EQ(room12->userCount, 5);
  EXPECT_EQ(room12->gameCount, 1);
  EXPECT_EQ(room12->gcValue, 0);
  EXPECT_STREQ(room12->countText, "5");
  const auto* bob = static_cast<const LobbyUser*>(LobbySortGetAt(LobbyApiListGet(api_, 1), 0));
  EXPECT_STREQ(bob->name, "bob");
  EXPECT_EQ(bob->level, 4);
  EXPECT_STREQ(bob->pingAddress, "$7f000007");
  // 'madr' for a listed user is answered at once.
  std::vector<Seen> answer;
  // The callback runs before the call returns, which is why the answer is checked without an
  // update.
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("madr"), "PERS=BOB", Record, &answer), LOBBY_COMMAND_LOCAL);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(Field(answer[0].data, "MADDR"), "$7f000007");
  // Its round trip replaces the ping text (an ICMP echo from 127.0.0.7).
  if (api_->ping != nullptr) {
    EXPECT_TRUE(PumpUntil([&] { return bob->pingText[0] >= '1' && bob->pingText[0] <= '9'; }));
  }
  // 'move' names the room by its id; the reply moves the session there.
  events_.clear();
  // The name given is "room2", but the record that comes back carries id 12, found through the
  // room list.
  EXPECT_EQ(Field(Command(NetCode("move"), "NAME=room2").data, "IDENT"), "12");
  EXPECT_EQ(api_->roomId, 12);
  EXPECT_STREQ(static_cast<char*>(LobbyApiGetData(api_, NetCode("room"))), "room2");
  ASSERT_NE(Find(LOBBY_EVENT_ASYNC, NetCode("move")), nullptr);
  // Changing the room empties the user list, as its entries belonged to the old room. The pointer
  // bob must not be used from here on.
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 1)), 0);
  // A user leaving.
  ASSERT_TRUE(peer_.Send({{"+usr", "0", "I=3 N=bob A=127.0.0.7"}}));
  ASSERT_TRUE(PumpUntil([&] { return LobbySortCount(LobbyApiListGet(api_, 1)) == 1; }));
  // A record with an id but no name takes the user out of the list.
  ASSERT_TRUE(peer_.Send({{"+usr", "0", "I=3 T=0"}}));
  EXPECT_TRUE(PumpUntil([&] { return LobbySortCount(LobbyApiListGet(api_, 1)) == 0; }));
}

TEST_F(LobbyApi, RoomsWithoutIdsAndRoomsThatStay) {
  SignOn();
  ASSERT_NE(LobbyApiListCreate(api_, 0, nullptr, nullptr), nullptr);
  ASSERT_TRUE(peer_.Send({{"+rom", "0", "N=Lounge F=A"},
                          {"+rom", "0", "N=LOUNGE T=4"},
                          {"+rom", "0", "I=0"},
                          {"+rom", "0", "I=20 N=Keep F=A"},
                          {"+rom", "0", "I=20"},
                          {"+rom", "0", "I=21 N=Gone F=B"},
                          {"+rom", "0", "I=21"},
                          {"+rom", "0", "I=99 N=last"}}));
  ASSERT_TRUE(PumpUntil([&] { return LobbyApiListFind(api_, 0, "last") != nullptr; }));
  const auto* lounge = static_cast<LobbyRoom*>(*LobbyApiListFind(api_, 0, "lounge"));
  EXPECT_EQ(lounge->id, -1);
  EXPECT_EQ(lounge->userCount, 0);  // the second one without I was ignored
  const auto* keep = static_cast<LobbyRoom*>(*LobbyApiListFind(api_, 0, "keep"));
  EXPECT_EQ(keep->id, -2);
  EXPECT_EQ(LobbyApiListFind(api_, 0, "gone"), nullptr);
  // Lounge, Keep and last.
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 0)), 3);
}

TEST_F(LobbyApi, MessagesAndOwnRecordEvents) {
  SignOn();
  ASSERT_NE(LobbyApiListCreate(api_, 1, nullptr, nullptr), nullptr);
  ASSERT_TRUE(peer_.Send({{"+msg", "0", "F=BP T=hi"},
                          {"+msg", "0", "T=all"},
                          {"+gam", "0", "IDENT=5 NAME=g"},
                          {"+usr", "0", "I=8 N=zed"},
                          {"+who", "0", "N=me I=1 RI=" + std::to_string(api_->roomId) + " US=crew"},
                          {"+sst", "0", "UIL=4 GIP=2"},
                          {"$upd", "0", "X=1"},
                          {"+zzz", "0", "X=2"},
                          {"+who", "0", "N=me I=1 RI=77 RM=Arena RT=3"}}));
  // The record that names room 77 is sent last, so its 'move' event shows that the ones before it
  // have been handled.
  ASSERT_TRUE(PumpUntil([&] { return Find(LOBBY_EVENT_ASYNC, NetCode("move")) != nullptr; }));
  // The flag letters of F become bits of the status, here B and P. P makes the message private;
  // the one without F is reported as 'chat'.
  EXPECT_EQ(Find(LOBBY_EVENT_MESSAGE, NetCode("priv"))->status, LobbyFlag('B') | LobbyFlag('P'));
  EXPECT_NE(Find(LOBBY_EVENT_MESSAGE, NetCode("chat")), nullptr);
  EXPECT_EQ(Find(LOBBY_EVENT_ASYNC, NetCode("glst"))->data, "IDENT=5 NAME=g");
  EXPECT_NE(Find(LOBBY_EVENT_ASYNC, NetCode("user")), nullptr);
  EXPECT_NE(Find(LOBBY_EVENT_ASYNC, NetCode("$upd")), nullptr);
  int moves = 0;
  for (const Seen& seen : events_) moves += seen.kind == LOBBY_EVENT_ASYNC && seen.code == NetCode("move");
  EXPECT_EQ(moves, 1);  // the first '+who' named the current room
  // The event carries the new room's name from RM.
  EXPECT_EQ(Find(LOBBY_EVENT_ASYNC, NetCode("move"))->data, "Arena");
  EXPECT_EQ(api_->roomId, 77);
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 1)), 0);  // emptied by the room change
  EXPECT_STREQ(static_cast<char*>(LobbyApiGetData(api_, NetCode("pers"))), "me");
  const auto* stats = static_cast<LobbyServerStats*>(LobbyApiGetData(api_, NetCode("serv")));
  // Counts the '+sst' records taken in so far, one in this test.
  EXPECT_EQ(stats->received, 1);
  EXPECT_EQ(stats->uil, 4);
  EXPECT_EQ(stats->gip, 2);
}

TEST_F(LobbyApi, GamesLeaveAndReturnToTheLists) {
  SignOn();
  LobbyApiEnterGame(api_);
  // Entering twice must send a single 'sele'; the same holds for leaving, and the final count of 2
  // covers both.
  LobbyApiEnterGame(api_);
  // Lists cannot be created during a game.
  EXPECT_EQ(LobbyApiListCreate(api_, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(peer_.WaitSeen("sele", 1, [&] { Pump(); }).count, 1);
  EXPECT_EQ(Field(peer_.Query("sele").body, "MESGTYPES"), "GPY");
  LobbyApiLeaveGame(api_);
  LobbyApiLeaveGame(api_);
  EXPECT_NE(LobbyApiListCreate(api_, 0, nullptr, nullptr), nullptr);
  const lobbytest::LobbyPeer::Seen sele = peer_.WaitSeen("sele", 2, [&] { Pump(); });
  EXPECT_EQ(sele.body, "INGAME=0");
  // Gives a surplus 'sele' the chance to go out before the last count.
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(peer_.Query("sele").count, 2);
}

TEST_F(LobbyApi, LostConnectionEndsInServ) {
  SignOn();
  // The peer ends the connection without a word, and the client has to notice by itself and name
  // the server as the reason.
  ASSERT_TRUE(peer_.Drop());
  ASSERT_TRUE(PumpUntil([&] { return LobbyApiState(api_) == NetCode("offl"); }));
  EXPECT_EQ(Find(LOBBY_EVENT_CONNECTION, NetCode("disc"))->status, NetCode("serv"));
  // Signing on again presents the kept ticket and re-keys the cipher on each connection.
  const Seen again = SignOn();
  EXPECT_EQ(again.code, NetCode("conn"));
  EXPECT_EQ(peer_.Query("?tic").count, 3);  // lobby, redirector with the old ticket, lobby
  // A command that succeeds shows that both ends agree on the cipher after the second sign-on.
  EXPECT_EQ(Command(NetCode("xtst"), "N=1").status, 0u);
}

TEST_F(LobbyApi, SuspendSurvivesButSilenceTimesOut) {
  SignOn();
  PlatformManualClock clock;
  // Brings the client's times up to the stopped clock before it jumps.
  Pump();
  // Six seconds pass between two updates, as when the device was asleep, and the session goes on.
  // The loop then moves one second at a time, and there the lasting silence ends it with reason
  // 'time'.
  clock.advance(6'000'000);
  Pump();
  EXPECT_EQ(LobbyApiState(api_), NetCode("idle"));
  for (int second = 0; second < 61 && LobbyApiState(api_) != NetCode("offl"); ++second) {
    clock.advance(1'000'000);
    Pump();
  }
  EXPECT_EQ(LobbyApiState(api_), NetCode("offl"));
  EXPECT_EQ(Find(LOBBY_EVENT_CONNECTION, NetCode("disc"))->status, NetCode("time"));
}

TEST_F(LobbyApi, StuckTransactionTimesOut) {
  SignOn();
  peer_.Silence("xxxx");
  PlatformManualClock clock;
  ASSERT_GT(LobbyApiCommand(api_, NetCode("xxxx"), "", nullptr, nullptr), 0);
  int seconds = 0;
  // The counter ends at the number of seconds stepped: after 30 the session is still there and the
  // 31st ends it. The bound of 40 keeps a client that never gives up from hanging the test.
  for (; seconds < 40 && LobbyApiState(api_) != NetCode("offl"); ++seconds) {
    clock.advance(1'000'000);
    Pump();
  }
  EXPECT_EQ(seconds, 31);
  EXPECT_EQ(Find(LOBBY_EVENT_CONNECTION, NetCode("disc"))->status, NetCode("time"));
}

TEST_F(LobbyApi, SnapshotsUserSetsAndKeyedLists) {
  SignOn();
  for (int32_t number : {3, 4, 6, 9, 10}) ASSERT_NE(LobbyApiListCreate(api_, number, nullptr, nullptr), nullptr);
  // 11 is not a list number.
  EXPECT_EQ(LobbyApiListCreate(api_, 11, nullptr, nullptr), nullptr);
  EXPECT_EQ(Command(NetCode("snap"), "CHAN=6").status, 0u);
  EXPECT_EQ(api_->snapshotChannel, 6);
  // The second '+snp' differs in letter case alone and updates the first entry. '+usm' 7 and
  // '+gam' 32 are added and then removed by a record with just their id. '+agm' goes to list 4 and
  // '+gam' to list 3.
  ASSERT_TRUE(peer_.Send({{"+snp", "0", "N=top P=1 R=2"},
                          {"+snp", "0", "N=TOP P=9"},
                          {"+uss", "0", "I=4 N=crew D=desc"},
                          {"+usm", "0", "I=6 N=misc A=127.0.0.6"},
                          {"+usm", "0", "I=7 N=other"},
                          {"+usm", "0", "I=7"},
                          {"+agm", "0", "IDENT=30 NAME=any"},
                          {"+gam", "0", "IDENT=31 NAME=mine"},
                          {"+gam", "0", "IDENT=32 NAME=old"},
                          {"+gam", "0", "IDENT=32"},
                          {"+ust", "0", "I=4 N=crew"},
                          {"+rom", "0", "I=1 N=end"}}));
  // '+ust' comes after the records checked below, so its 'uset' event shows they have been
  // handled.
  ASSERT_TRUE(PumpUntil([&] { return Find(LOBBY_EVENT_ASYNC, NetCode("uset")) != nullptr; }));
  LobbySortList* snapshots = LobbyApiListGet(api_, 6);
  ASSERT_EQ(LobbySortCount(snapshots), 1);
  EXPECT_EQ(static_cast<LobbySnapshot*>(LobbySortGetAt(snapshots, 0))->p, 9);
  EXPECT_NE(LobbyApiListFind(api_, 9, "CREW"), nullptr);
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 10)), 1);
  EXPECT_STREQ(static_cast<LobbyUserMisc*>(LobbySortGetAt(LobbyApiListGet(api_, 10), 0))->addressText, "$7f000006");
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 4)), 1);
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 3)), 1);
  EXPECT_STREQ(api_->selfSet.name, "crew");
  // -1 stands for no single list. The reset must clear the hash together with the sorted list, or
  // a lookup by id would return a node that is gone.
  LobbyApiListReset(api_, -1);
  EXPECT_EQ(LobbySortCount(LobbyApiListGet(api_, 3)), 0);
  EXPECT_EQ(LobbyHashFindNum(LobbyApiListHash(api_, 3), 31), nullptr);
}

// Needs no sign-on: the wrapper creates list 0 itself, and the fields are read from the client's
// own user record.
TEST_F(LobbyApi, ListWrapperAndItsFields) {
  std::vector<Seen> reports;
  LobbyListWrapRef* wrapper = LobbyListWrapCreate(api_, Record, &reports);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(LobbyListWrapGetList(wrapper), LobbyApiListGet(api_, 0));
  EXPECT_EQ(LobbyListWrapGetList(nullptr), nullptr);
  struct Case {
    const char* user;
    const char* field;
    int32_t wrote;
    const char* text;
  };
  // The level is held between 1 and 99, so 0 shows as "1" and 1234 as "99". The country is the
  // second half of a locale such as "enGB". An empty club and an unknown field write nothing and
  // return 0.
  const Case cases[] = {{"LV=0", "LVL", 1, "1"},          {"LV=1234", "LVL", 1, "99"}, {"LV=42", "LVL", 1, "42"},
                        {"LO=enGB", "CNT", 1, "GB"},      {"CI=club7", "CLB", 1, "club7"},
                        {"CI=", "CLB", 0, ""},            {"LV=3", "XYZ", 0, ""}};
  for (const Case& c : cases) {
    LobbyApiParseUser(&api_->self, c.user);
    char out[16] = {};
    EXPECT_EQ(LobbyListWrapField(wrapper, c.field, out, sizeof(out)), c.wrote) << c.user;
    EXPECT_STREQ(out, c.text) << c.user;
  }
  // A callback that returns 1 takes the place of the built-in field, so LVL now gives its text and
  // not the level.
  LobbyListWrapSetFieldCallback(wrapper, [](LobbyApiRef*, const char*, char* out, int32_t size, void*) {
    NetStrCopy(out, "own", size);
    return 1;
  }, nullptr);
  char out[8] = {};
  EXPECT_EQ(LobbyListWrapField(wrapper, "LVL", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "own");
  LobbyListWrapDestroy(wrapper);
  // The wrapper owns the list it created and takes it along.
  EXPECT_EQ(LobbyApiListGet(api_, 0), nullptr);
  LobbyListWrapDestroy(nullptr);
}

// Calls the ping's completion routine directly with results of its own. The stopped clock is what
// makes the exact comparisons with NetClockMs() possible.
TEST_F(LobbyApi, ServerPingFailuresRetryTwiceThenWait) {
  PlatformManualClock clock;
  api_->serverPingSet = 1;
  // Far ahead, so that a retry shows as the time being pulled back to now.
  api_->serverPingTime = NetClockMs() + 12345;
  for (int failure = 1; failure <= 2; ++failure) {
    LobbyApiServerPingDone(nullptr, 0, api_);
    EXPECT_EQ(api_->serverPingTime, NetClockMs()) << failure;
  }
  // The third failure in a row asks for no retry: the planned time stays and the counter returns
  // to 0.
  api_->serverPingTime = NetClockMs() + 500;
  LobbyApiServerPingDone(nullptr, 0, api_);
  EXPECT_EQ(api_->serverPingTime, NetClockMs() + 500);
  EXPECT_EQ(api_->serverPingFailures, 0);
  LobbyApiServerPingDone(nullptr, -1, api_);
  EXPECT_EQ(api_->serverRoundTrip, -1);
  // A negative result does not count towards the retries; the next ping is due after the usual
  // interval.
  EXPECT_EQ(api_->serverPingTime, NetClockMs() + LOBBY_SERVER_PING_MS);
  LobbyApiServerPingDone(nullptr, 17, api_);
  EXPECT_EQ(api_->serverRoundTrip, 17);
}

class LobbyApiSecure : public LobbyApi {
 protected:
  LobbyApiSecure() : LobbyApi(CertificateOptions()) {}
  // Static because it runs as an argument of the base constructor, before this object is built;
  // the peer needs its options when it is constructed.
  static std::vector<std::string> CertificateOptions() {
    ssltest::TestCertificates& certificates = ssltest::TestCertificates::Get();
    return {"--cert", certificates.Path("127.0.0.1.pem"), "--key", certificates.Path("127.0.0.1.key")};
  }
  void SetUp() override {
    ASSERT_TRUE(ssltest::TestCertificates::Get().ok());
    // The authorities must be in place before the base fixture creates the client that will check
    // the redirector's certificate.
    ssltest::TestCertificates::Get().Install();
    LobbyApi::SetUp();
  }
};

TEST_F(LobbyApiSecure, StarAsksForTheRedirectorOverSsl) {
  // The leading '*' is a mark for the client and not part of the address.
  const Seen connected = SignOn("*127.0.0.1");
  EXPECT_EQ(connected.code, NetCode("conn"));
  const lobbytest::LobbyPeer::Seen ticket = peer_.Query("@tic");
  EXPECT_EQ(ticket.count, 1);
  EXPECT_EQ(ticket.secure, 1);  // the redirector on the port after the one given
  EXPECT_EQ(ticket.connections, 2);
  EXPECT_EQ(Command(NetCode("auth"), "NAME=tester PASS=secret").status, 0u);
}

class LobbyApiUnticketed : public LobbyApi {
 protected:
  LobbyApiUnticketed() : LobbyApi({"--no-ticket"}) {}
};

TEST_F(LobbyApiUnticketed, CredentialsNeverGoOutInTheClear) {
  SignOn();
  // Without a ticket the connection has no cipher. Sign-on still succeeds, but the password would
  // be exposed, so the command is refused and the whole session is closed.
  EXPECT_EQ(LobbyTransportStatus(api_->transport, NetCode("cryp")), 0);
  EXPECT_EQ(LobbyApiCommand(api_, NetCode("auth"), "NAME=tester PASS=secret", nullptr, nullptr),
            LOBBY_COMMAND_INSECURE);
  EXPECT_EQ(LobbyApiState(api_), NetCode("offl"));
  EXPECT_EQ(Find(LOBBY_EVENT_CONNECTION, NetCode("disc"))->status, LOBBY_REASON_INSECURE);
  // Gives anything still queued time to leave, so that a count of 0 at the peer means something.
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(peer_.Query("auth").count, 0);
}

class LobbyApiDown : public LobbyApi {
 protected:
  LobbyApiDown() : LobbyApi({"--direct", "back at noon"}) {}
};

TEST_F(LobbyApiDown, DirectAnswerEndsInDownWithItsText) {
  // SignOn() returns the first event of the connect callback, whichever it is. Here the
  // redirector's answer ends the sign-on, and the user-readable text arrives as the event's data.
  const Seen result = SignOn();
  EXPECT_EQ(result.code, NetCode("disc"));
  EXPECT_EQ(result.status, NetCode("down"));
  EXPECT_EQ(result.data, "back at noon");
  EXPECT_EQ(LobbyApiState(api_), NetCode("offl"));
}

}  // namespace
