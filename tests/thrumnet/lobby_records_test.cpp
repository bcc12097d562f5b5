// Records parsed from the lobby server's tag-field bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "thrumnet/lobby/lobbyrecords.h"
#include "thrumnet/tagfield/tagfield.h"

namespace {

// Hands bodies of TAG=value fields to the LobbyApiParse functions and compares the records they
// fill. The cases cover fields that are missing, too long for their buffer or in a different
// order, and texts derived from other fields, such as an address rewritten for pinging or a
// session name put together from players and a time. Some tests parse twice into one record, which
// shows that values of the first body do not stay behind.
TEST(LobbyRecords, RoomFlagsDecideTheOpenText) {
  struct Case {
    const char* body;
    const char* open;
  };
  const Case cases[] = {{"N=Lounge I=4", "No"}, {"N=Lounge F=P", "No"}, {"N=Lounge F=A", "Yes"}};
  for (const Case& c : cases) {
    LobbyRoom room;
    LobbyApiParseRoom(&room, c.body);
    EXPECT_STREQ(room.openText, c.open) << c.body;
  }
  LobbyRoom room;
  LobbyApiParseRoom(&room, "N=Lounge");
  // A missing F leaves all bits set, A's among them, yet such a room reads No above: the open text
  // cannot come from a plain test of the A bit.
  EXPECT_EQ(room.flags, 0xFFFFFFFFu);
  EXPECT_EQ(room.id, -1);
}

TEST(LobbyRecords, RoomFieldsAndCountText) {
  LobbyRoom room;
  LobbyApiParseRoom(&room, "I=12 N=\"Big Room\" T=1234 GT=3 G=9 L=2 DN=dn H=hh D=desc LO=enUS C=a,ff,10");
  EXPECT_EQ(room.id, 12);
  EXPECT_STREQ(room.name, "Big Room");
  EXPECT_EQ(room.userCount, 1234);
  EXPECT_STREQ(room.countText, "999");  // clamped, not cut to "123"
  EXPECT_EQ(room.gameCount, 3);
  EXPECT_EQ(room.gcValue, 9);
  EXPECT_EQ(room.l, 2);
  EXPECT_STREQ(room.d, "desc");
  EXPECT_EQ(room.lo, NetCode("enUS"));
  // C is a comma-separated list of hexadecimal numbers; a place without one is zero.
  EXPECT_EQ(room.c[0], 0xa);
  EXPECT_EQ(room.c[1], 0xff);
  EXPECT_EQ(room.c[2], 0x10);
  EXPECT_EQ(room.c[3], 0);
  // Three digits and the terminating zero fill the text, which is why 1234 is shown as 999.
  char text[4];
  LobbyRoomCountText(text, 42);
  EXPECT_STREQ(text, "42");
}

TEST(LobbyRecords, LongTextsAreCutToTheirFields) {
  const std::string longName(100, 'x');
  LobbyRoom room;
  LobbyApiParseRoom(&room, ("N=" + longName).c_str());
  EXPECT_EQ(std::strlen(room.name), sizeof(room.name) - 1);
}

TEST(LobbyRecords, ColourChannelsScaleToBytes) {
  struct Case {
    uint32_t bits;
    uint8_t red, green, blue;
  };
  // Nine bits hold three per channel, red on top: 0x049 is 001 001 001, and 1 * 255 / 7 gives 36.
  // Zero stands for white, not black.
  const Case cases[] = {{0, 255, 255, 255}, {0x1C0, 255, 0, 0}, {0x049, 36, 36, 36}, {0x007, 0, 0, 255}};
  for (const Case& c : cases) {
    uint8_t colour[4];
    LobbyColourFromBits(colour, c.bits);
    EXPECT_EQ(colour[0], c.red) << c.bits;
    EXPECT_EQ(colour[1], c.green) << c.bits;
    EXPECT_EQ(colour[2], c.blue) << c.bits;
    EXPECT_EQ(colour[3], 255);
  }
}

TEST(LobbyRecords, UserAddressGivesThePingText) {
  LobbyUser user;
  LobbyApiParseUser(&user, "I=5 N=ann F=U A=127.0.0.9 LA=127.0.0.10 CL=448 LV=7 US=set1 CI=club CT=ct P=50");
  EXPECT_EQ(user.id, 5);
  EXPECT_STREQ(user.name, "ann");
  EXPECT_EQ(user.address, 0x7F000009u);
  EXPECT_EQ(user.localAddress, 0x7F00000Au);
  EXPECT_STREQ(user.pingAddress, "$7f000009");
  // CL=448 is 0x1C0, the full red of the colour test.
  EXPECT_EQ(user.colour[0], 255);
  EXPECT_EQ(user.colour[1], 0);
  EXPECT_EQ(user.level, 7);
  EXPECT_STREQ(user.userSet, "set1");
  EXPECT_STREQ(user.pingText, "50");
  EXPECT_TRUE(user.flags & LobbyFlag('U'));
  LobbyApiParseUser(&user, "I=5 N=ann");
  EXPECT_STREQ(user.pingAddress, "");
}

TEST(LobbyRecords, GamePlayersAndPartitionsStopAtTheirRoom) {
  std::string body = "IDENT=77 NAME=match COUNT=40 NUMPART=3 WHEN=$10";
  for (int i = 0; i < 40; ++i) {
    body += " OPPO" + std::to_string(i) + "=p" + std::to_string(i) + " OPID" + std::to_string(i) + "=" +
            std::to_string(100 + i);
  }
  for (int i = 0; i < 3; ++i) body += " PARTSIZE" + std::to_string(i) + "=" + std::to_string(i + 1);
  LobbyGame game;
  LobbyApiParseGame(&game, body.c_str());
  EXPECT_EQ(game.id, 77);
  EXPECT_EQ(game.playerCount, 40);
  EXPECT_STREQ(game.players[32].name, "p32");
  EXPECT_EQ(game.players[32].id, 132);
  EXPECT_EQ(game.partitions[0].size, 1);
  EXPECT_EQ(game.partitions[1].size, 2);
  // The session is the first two player names and WHEN as eight hexadecimal digits; $10 is already
  // hexadecimal.
  EXPECT_STREQ(game.session, "p0-p1-00000010");
}

TEST(LobbyRecords, GameSessionIdIsMadeUpWithoutSess) {
  LobbyGame game;
  LobbyApiParseGame(&game, "NAME=g COUNT=2 OPPO0=ann OPPO1=bob WHEN=$10 ADDR0=127.0.0.5");
  EXPECT_STREQ(game.session, "ann-bob-00000010");
  EXPECT_STREQ(game.players[0].addressText, "$7f000005");
  LobbyApiParseGame(&game, "NAME=g SESS=given COUNT=2 OPPO0=ann OPPO1=bob");
  EXPECT_STREQ(game.session, "given");
  EXPECT_EQ(game.id, -1);
}

TEST(LobbyRecords, SnapshotFlagsAndRawText) {
  LobbySnapshot snapshot;
  LobbyApiParseSnapshot(&snapshot, "N=\"Big Al\" O=1 P=3 R=4 S=a%20b", "bigal");
  // The name matches bigal although case and space differ, which sets the SELF flag.
  EXPECT_EQ(snapshot.flags, LOBBY_SNAPSHOT_O | LOBBY_SNAPSHOT_SELF);
  EXPECT_STREQ(snapshot.s, "a%20b");
  LobbyApiParseSnapshot(&snapshot, "N=other O=0", "bigal");
  EXPECT_EQ(snapshot.flags, 0u);
}

TEST(LobbyRecords, UserSetAndSecondUserKind) {
  LobbyUserSet set;
  // A pattern other than zero shows up a checked field that the parser leaves unwritten.
  std::memset(&set, 0x55, sizeof(set));
  LobbyApiParseUserSet(&set, "I=3 N=crew SF=AB");
  EXPECT_EQ(set.id, 3);
  EXPECT_STREQ(set.name, "crew");
  EXPECT_EQ(set.sf, LobbyFlag('A') | LobbyFlag('B'));
  EXPECT_EQ(set.t, 0);  // every field written
  EXPECT_STREQ(set.d, "");
  LobbyUserMisc misc;
  LobbyApiParseUserMisc(&misc, "I=8 N=zed A=127.0.0.4");
  EXPECT_STREQ(misc.addressText, "$7f000004");
  LobbyApiParseUserMisc(&misc, "I=8 N=zed A=127.0.0.4 MA=$given");
  // MA, when given, is taken as it stands in place of the text made from A.
  EXPECT_STREQ(misc.addressText, "$given");
}

}  // namespace
