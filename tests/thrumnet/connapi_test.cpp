// ConnAPI with clients added by the test: two sessions on loopback link up, time-outs lead to
// MNGL or DISC, links close on silence, and the controls, statuses and removals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm_support.h"
#include "thrumnet/game/connapi.h"
#include "thrumnet/game/netgamelink.h"
#include "thrumnet/voip/voip.h"

namespace {

// Keeps a copy of every callback so that a test can ask later whether a transition took place. Has
// wants client, link type, old and new status all to match in one event, but says nothing about
// order or how often it occurred.
struct Events {
  std::vector<ConnApiCallbackInfo> seen;
  static void Record(ConnApiRef*, const ConnApiCallbackInfo* info, void* user) {
    static_cast<Events*>(user)->seen.push_back(*info);
  }
  bool Has(int32_t index, int32_t type, int32_t from, int32_t to) const {
    for (const ConnApiCallbackInfo& info : seen) {
      if (info.clientIndex == index && info.eventType == type && info.oldStatus == from && info.newStatus == to) return true;
    }
    return false;
  }
};

// Creates ConnAPI sessions in the test process itself, with no server to supply the members.
// Session stores each one in made_, which TearDown destroys before the socket layer stops; a test
// that destroys one early must take it out of made_ as well.
class ConnApiTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    portA_ = commtest::BasePort();
    portB_ = commtest::BasePort();
  }
  void TearDown() override {
    for (ConnApiRef* conn : made_) ConnApiDestroy(conn);
    commtest::CommLoopTest::TearDown();
  }
  // A session of two members, alpha then beta, seen from one of them.
  ConnApiRef* Session(const char* self, Events* events) {
    ConnApiRef* conn = ConnApiCreate(3658, 2, &Events::Record, events);
    made_.push_back(conn);
    // The type is a set of bits: 1 for game links, 2 for voice links. These sessions therefore
    // have game links only.
    ConnApiControl(conn, NetCode("type"), 1, 0, nullptr);
    ConnApiControl(conn, NetCode("peer"), 1, 0, nullptr);
    const bool alpha = std::strcmp(self, "alpha") == 0;
    // Both sessions add the same list in the same order, so index 0 is alpha and 1 is beta on
    // either side. The port pairs are mirrored because both ends share one host: the port one end
    // uses locally is the one the other sends to.
    const ConnApiMember members[] = {
        {0x7F000001, 0x7F000001, "alpha", "id-aaa", {portB_, portA_}, {0, 0}},
        {0x7F000001, 0x7F000001, "beta", "id-bbb", {portA_, portB_}, {0, 0}},
    };
    for (const ConnApiMember& member : members) EXPECT_GE(ConnApiAddClient(conn, &member), 0);
    ConnApiSetSession(conn, self, 0x1234, "session", alpha ? 1 : 2);
    return conn;
  }
  // Each step updates every session once and then moves the clock by 10 ms, so the sessions
  // advance together and steps convert directly into time.
  void Update(std::initializer_list<ConnApiRef*> conns, int steps = 1) {
    for (int step = 0; step < steps; ++step) {
      for (ConnApiRef* conn : conns) ConnApiUpdate(conn);
      Pump();
    }
  }
  uint16_t portA_ = 0;
  uint16_t portB_ = 0;
  std::vector<ConnApiRef*> made_;
};

TEST_F(ConnApiTest, TwoSessionsReachActiveAndCarryGamePackets) {
  Events eventsA, eventsB;
  ConnApiRef* alpha = Session("alpha", &eventsA);
  ConnApiRef* beta = Session("beta", &eventsB);
  EXPECT_EQ(ConnApiStatus(alpha, NetCode("self"), nullptr, 0), 0);
  EXPECT_EQ(ConnApiStatus(beta, NetCode("self"), nullptr, 0), 1);
  // A single update is enough to take the link to the other member from INIT to CONN, and the next
  // two checks rely on that.
  Update({alpha, beta});
  EXPECT_TRUE(eventsA.Has(1, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_INIT, CONNAPI_STATUS_CONN));
  EXPECT_TRUE(eventsB.Has(0, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_INIT, CONNAPI_STATUS_CONN));
  // PumpUntil runs only the socket layer, so the condition has to update both sessions itself. The
  // 500 steps are 5 s, well within the roughly 10 s after which connecting is given up.
  ASSERT_TRUE(PumpUntil([&] {
    ConnApiUpdate(alpha);
    ConnApiUpdate(beta);
    return ConnApiGameLink(alpha, 1)->status == CONNAPI_STATUS_ACTV &&
           ConnApiGameLink(beta, 0)->status == CONNAPI_STATUS_ACTV;
  }, 500));
  EXPECT_TRUE(eventsA.Has(1, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_CONN, CONNAPI_STATUS_ACTV));
  EXPECT_TRUE(eventsB.Has(0, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_CONN, CONNAPI_STATUS_ACTV));
  EXPECT_EQ(ConnApiGameLink(alpha, 0)->status, CONNAPI_STATUS_INIT) << "the own record has no link";

  NetGamePacket packet{};
  packet.kind = 9;
  packet.length = 4;
  std::memcpy(packet.data, "ping", 4);
  ASSERT_GT(NetGameLinkSend(ConnApiGameLinkRef(alpha, 1), &packet, 1), 0);
  uint8_t buffer[64];
  // ConnApiUpdate is not called here: once the link is active, the idle passes alone carry the
  // packet across.
  ASSERT_TRUE(PumpUntil([&] { return NetGameLinkRecv(ConnApiGameLinkRef(beta, 0), buffer, sizeof(buffer)) > 0; }, 100));
  // The buffer holds a whole NetGamePacket, so the payload has to be read through its data field
  // and not from the start of the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reinterpret_cast<NetGamePacket*>(buffer)->data), 4), "ping");
}

// Beta is never created, so nothing answers alpha. The "mngl" control decides whether the time-out
// ends in MNGL, leaving room for another way to connect, or directly in DISC.
TEST_F(ConnApiTest, SilentPeerTimesOutToMnglOrDisc) {
  struct Case {
    int32_t resolve;
    int32_t final;
  };
  for (const Case test : {Case{1, CONNAPI_STATUS_MNGL}, Case{0, CONNAPI_STATUS_DISC}}) {
    Events events;
    ConnApiRef* alpha = Session("alpha", &events);
    ConnApiControl(alpha, NetCode("mngl"), test.resolve, 0, nullptr);
    Update({alpha});
    // The first update started the attempt. After it and these 990 steps 9.91 s have passed, and
    // the 20 steps that follow bring the total to 10.11 s, so the two checks enclose the 10 s
    // limit.
    Update({alpha}, 990);  // 9.9 s: still connecting
    EXPECT_EQ(ConnApiGameLink(alpha, 1)->status, CONNAPI_STATUS_CONN);
    Update({alpha}, 20);
    EXPECT_TRUE(events.Has(1, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_CONN, test.final)) << test.resolve;
    // Destroyed within the loop so that the next case can use the same ports. The pop_back keeps
    // TearDown from destroying it a second time.
    ConnApiDestroy(alpha);
    made_.pop_back();
  }
}

TEST_F(ConnApiTest, ActiveLinkClosesWhenThePeerFallsSilent) {
  Events eventsA, eventsB;
  ConnApiRef* alpha = Session("alpha", &eventsA);
  ConnApiRef* beta = Session("beta", &eventsB);
  // Shortens the silence that an active link tolerates. The 400 steps in the second wait amount to
  // 4 s, twice the 2000 ms set here.
  ConnApiControl(alpha, NetCode("time"), 2000, 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    ConnApiUpdate(alpha);
    ConnApiUpdate(beta);
    return ConnApiGameLink(alpha, 1)->status == CONNAPI_STATUS_ACTV &&
           ConnApiGameLink(beta, 0)->status == CONNAPI_STATUS_ACTV;
  }, 500));
  ConnApiDestroy(beta);
  // Beta was created last, so pop_back removes exactly its entry and alpha stays for TearDown.
  made_.pop_back();
  ASSERT_TRUE(PumpUntil([&] {
    ConnApiUpdate(alpha);
    return ConnApiGameLink(alpha, 1)->status == CONNAPI_STATUS_DISC;
  }, 400));
  EXPECT_TRUE(eventsA.Has(1, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_ACTV, CONNAPI_STATUS_DISC));
}

TEST_F(ConnApiTest, ControlsAndStatuses) {
  Events events;
  ConnApiRef* empty = ConnApiCreate(3658, 2, nullptr, nullptr);
  made_.push_back(empty);
  char buffer[32];
  EXPECT_EQ(ConnApiStatus(empty, NetCode("host"), buffer, sizeof(buffer)), -1) << "no client";
  EXPECT_EQ(ConnApiStatus(empty, NetCode("ingm"), nullptr, 0), 0);
  ConnApiDisconnect(empty);  // game role 0: nothing happens
  ConnApiUpdate(empty);
  EXPECT_EQ(ConnApiControl(empty, NetCode("ctim"), 9999, 0, nullptr), -1);
  EXPECT_EQ(ConnApiControl(empty, NetCode("tctl"), 1, 0, nullptr), -1);
  EXPECT_EQ(ConnApiControl(empty, NetCode("voip"), 1, 0, nullptr), -1);
  // An unknown selector gives the same -1 as the refused controls above, so a caller cannot tell
  // the two apart by the result.
  EXPECT_EQ(ConnApiControl(empty, NetCode("what"), 1, 0, nullptr), -1);
  EXPECT_EQ(ConnApiStatus(empty, NetCode("what"), nullptr, 0), -1);
  EXPECT_EQ(ConnApiControl(empty, NetCode("dtim"), 20000, 0, nullptr), 0);
  EXPECT_EQ(ConnApiStatus(empty, NetCode("dtim"), nullptr, 0), 20000);
  // A new session starts with both link bits set, 1 + 2 = 3. Switching voice off with "vset"
  // clears the 2 and leaves 1.
  EXPECT_EQ(ConnApiStatus(empty, NetCode("type"), nullptr, 0), 3);
  ConnApiControl(empty, NetCode("vset"), 0, 0, nullptr);
  EXPECT_EQ(ConnApiStatus(empty, NetCode("type"), nullptr, 0), 1);
  ConnApiControl(empty, NetCode("lbuf"), 2048, 0, nullptr);
  EXPECT_EQ(ConnApiStatus(empty, NetCode("lbuf"), nullptr, 0), 2048);

  ConnApiRef* beta = Session("beta", &events);
  // The result says whether this session's own member is the host, while the buffer receives the
  // host's name. Beta therefore gets 0 together with "alpha", and alpha gets 1 further down.
  EXPECT_EQ(ConnApiStatus(beta, NetCode("host"), buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "alpha");
  EXPECT_EQ(ConnApiStatus(beta, NetCode("ingm"), nullptr, 0), 1);
  EXPECT_EQ(ConnApiStatus(beta, NetCode("sess"), buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "session");
  EXPECT_EQ(ConnApiControl(beta, NetCode("dist"), 2, 0, nullptr), -1);
  EXPECT_EQ(ConnApiControl(beta, NetCode("dist"), 1, 0, nullptr), 0);
  ConnApiRef* alpha = Session("alpha", &events);
  EXPECT_EQ(ConnApiStatus(alpha, NetCode("host"), buffer, sizeof(buffer)), 1);
}

TEST_F(ConnApiTest, RemovalsMoveTheSelfIndexAndMayReport) {
  Events events;
  ConnApiRef* beta = Session("beta", &events);
  // Asks for a callback when a client is removed; the DISC event expected below depends on it.
  ConnApiControl(beta, NetCode("rcbk"), 1, 0, nullptr);
  ConnApiControl(beta, NetCode("auto"), 0, 0, nullptr);
  ConnApiUpdate(beta);  // beta starts linking to alpha
  ASSERT_EQ(ConnApiGameLink(beta, 0)->status, CONNAPI_STATUS_CONN);
  // The outcome is looked at after the next update. The event still carries index 0, the place
  // alpha had when it was removed.
  ConnApiRemoveClient(beta, 0);
  ConnApiUpdate(beta);
  EXPECT_TRUE(events.Has(0, CONNAPI_CBTYPE_GAMEEVENT, CONNAPI_STATUS_CONN, CONNAPI_STATUS_DISC));
  EXPECT_EQ(ConnApiStatus(beta, NetCode("self"), nullptr, 0), 0) << "removing a record before the own one";
  // Beta has moved down from index 1, so the same call with 0 now removes the session's own
  // record. After that "self" is -1, and an index without a record gives a null link.
  ConnApiRemoveClient(beta, 0);
  ConnApiUpdate(beta);
  EXPECT_EQ(ConnApiStatus(beta, NetCode("self"), nullptr, 0), -1);
  EXPECT_EQ(ConnApiGameLink(beta, 0), nullptr);
}

TEST_F(ConnApiTest, VoipLinksConnectThroughTheVoipLayerAndCloseWhenSwitchedOff) {
  Events events;
  VoipSettings settings{2, 0, nullptr, nullptr, nullptr, nullptr};
  VoipRef* voip = VoipStartup(&settings);
  ASSERT_NE(voip, nullptr);
  ConnApiRef* conn = ConnApiCreate(3658, 2, &Events::Record, &events);
  made_.push_back(conn);
  ConnApiAttach(conn, nullptr, nullptr, nullptr, voip, 1);
  // Type 2 asks for voice links alone, so the game link must stay in INIT although a peer is
  // present.
  ConnApiControl(conn, NetCode("type"), 2, 0, nullptr);
  // Only the voice ports are filled in. Both records have the same pair, and its first entry is
  // the local port, which the "lprt" check confirms.
  const ConnApiMember members[] = {
      {0x7F000001, 0x7F000001, "alpha", "id-aaa", {0, 0}, {portA_, portB_}},
      {0x7F000001, 0x7F000001, "beta", "id-bbb", {0, 0}, {portA_, portB_}},
  };
  for (const ConnApiMember& member : members) ConnApiAddClient(conn, &member);
  ConnApiSetSession(conn, "alpha", 1, "s", 1);
  ConnApiUpdate(conn);
  EXPECT_TRUE(events.Has(1, CONNAPI_CBTYPE_VOIPEVENT, CONNAPI_STATUS_INIT, CONNAPI_STATUS_CONN));
  EXPECT_EQ(VoipStatus(voip, NetCode("lprt")), portA_);
  EXPECT_EQ(ConnApiGameLink(conn, 1)->status, CONNAPI_STATUS_INIT) << "game links are off";
  // Clearing the voice bit leaves no link type at all, and the next update has to close the link
  // that is still connecting.
  ConnApiControl(conn, NetCode("vset"), 0, 0, nullptr);
  ConnApiUpdate(conn);
  EXPECT_TRUE(events.Has(1, CONNAPI_CBTYPE_VOIPEVENT, CONNAPI_STATUS_CONN, CONNAPI_STATUS_DISC));
  // Asks the voice layer itself, so the link must be closed there and not just reported as closed.
  // It is connection 0 there although the client's index is 1; the two numberings are separate.
  EXPECT_EQ(VoipConnStatus(voip, 0), VOIP_CONN_DISCONNECTED);
}

}  // namespace
