/*
 * Turns the tag-field bodies of lobby messages into fixed-size records. Small helpers join a field
 * lookup with a conversion and a default, so an absent field gives 0, an empty string or a stated
 * fallback instead of an error. The parse functions fill a record owned by the caller and share no
 * state. Some fields are derived from others, such as count texts, address texts and the session
 * name, and those steps must come after the fields they use.
 */
#include "thrumnet/lobby/lobbyrecords.h"

#include <cstdio>
#include <cstring>

#include "thrumnet/lobby/lobbycontainers.h"
#include "thrumnet/proto/protoping.h"
#include "thrumnet/tagfield/tagfield.h"

namespace {

int32_t Number(const char* body, const char* key, int32_t fallback = 0) {
  return TagFieldGetNumber(TagFieldFind(body, key), fallback);
}

uint32_t Flags(const char* body, const char* key, uint32_t fallback = 0) {
  return TagFieldGetFlags(TagFieldFind(body, key), fallback);
}

uint32_t Address(const char* body, const char* key) { return TagFieldGetAddress(TagFieldFind(body, key), 0); }

// N is taken from the array, so the copy limit follows the record's declaration; a plain pointer
// does not compile here.
template <size_t N>
void Text(char (&out)[N], const char* body, const char* key) {
  TagFieldGetString(TagFieldFind(body, key), out, int32_t(N), "");
}

template <size_t N>
void IndexedText(char (&out)[N], const char* body, const char* key, int32_t index) {
  TagFieldGetString(TagFieldFindIndexed(body, key, index), out, int32_t(N), "");
}

int32_t IndexedNumber(const char* body, const char* key, int32_t index) {
  return TagFieldGetNumber(TagFieldFindIndexed(body, key, index), 0);
}

void ParsePlayer(LobbyPlayer* player, const char* body, int32_t index) {
  player->id = IndexedNumber(body, "OPID", index);
  IndexedText(player->name, body, "OPPO", index);
  player->address = TagFieldGetAddress(TagFieldFindIndexed(body, "ADDR", index), 0);
  player->localAddress = TagFieldGetAddress(TagFieldFindIndexed(body, "LADDR", index), 0);
  IndexedText(player->addressText, body, "MADDR", index);
  // Must follow the read of MADDR, because it fills the text only when the message gave none.
  LobbyAddrTextDefault(player->addressText, player->address, player->localAddress);
  player->partition = IndexedNumber(body, "OPPART", index);
  IndexedText(player->params, body, "OPPARAM", index);
  player->flags = IndexedNumber(body, "OPFLAG", index);
  player->presence = IndexedNumber(body, "PRES", index);
}

}  // namespace

// Three characters and a terminator need 4 bytes in text: 1500 becomes 999 and -250 becomes -99.
void LobbyRoomCountText(char* text, int32_t userCount) {
  if (userCount > 999) userCount = 999;
  if (userCount < -99) userCount = -99;
  std::snprintf(text, 4, "%d", int(userCount));
}

void LobbyApiParseRoom(LobbyRoom* room, const char* body) {
  std::memset(room, 0, sizeof(*room));
  room->id = Number(body, "I", -1);
  // Without F every flag bit is set, so such a room counts as flagged 'P' and its openText becomes
  // No.
  room->flags = Flags(body, "F", 0xFFFFFFFFu);
  room->l = Number(body, "L");
  room->userCount = Number(body, "T");
  room->gameCount = Number(body, "GT");
  room->gcValue = Number(body, "G");
  LobbyRoomCountText(room->countText, room->userCount);
  std::strcpy(room->openText, (room->flags & LobbyFlag('P')) ? "No" : "Yes");
  Text(room->name, body, "N");
  Text(room->dn, body, "DN");
  Text(room->h, body, "H");
  Text(room->d, body, "D");
  room->lo = TagFieldGetToken(TagFieldFind(body, "LO"), 0);
  TagFieldGetStructure(TagFieldFind(body, "C"), room->c, sizeof(room->c), "l*");
}

// Changes only the address fields, so it can also refresh a record already filled. pingAddress is
// emptied first, since LobbyAddrTextDefault keeps a text that is not empty and the old address
// would stay.
void LobbyApiParseUserAddr(LobbyUser* user, const char* body) {
  user->address = Address(body, "A");
  user->localAddress = Address(body, "LA");
  user->pingAddress[0] = 0;
  LobbyAddrTextDefault(user->pingAddress, user->address, user->localAddress);
}

void LobbyApiParseUser(LobbyUser* user, const char* body) {
  std::memset(user, 0, sizeof(*user));
  user->id = Number(body, "I");
  user->flags = Flags(body, "F");
  Text(user->name, body, "N");
  Text(user->pingText, body, "P");
  user->r = Number(body, "R");
  Text(user->s, body, "S");
  Text(user->x, body, "X");
  user->g = Number(body, "G");
  user->at = Flags(body, "AT");
  LobbyColourFromBits(user->colour, uint32_t(Number(body, "CL")));
  user->level = Number(body, "LV");
  user->md = Number(body, "MD");
  Text(user->userSet, body, "US");
  user->hw = Number(body, "HW");
  user->rp = Number(body, "RP");
  LobbyApiParseUserAddr(user, body);
  user->lo = TagFieldGetToken(TagFieldFind(body, "LO"), 0);
  Text(user->ci, body, "CI");
  Text(user->ct, body, "CT");
}

void LobbyApiParseGame(LobbyGame* game, const char* body) {
  // Player slots the message does not fill stay zero, and the session fallback below reads their
  // names as empty strings.
  std::memset(game, 0, sizeof(*game));
  game->id = Number(body, "IDENT", -1);
  Text(game->name, body, "NAME");
  Text(game->host, body, "HOST");
  game->room = Number(body, "ROOM");
  Text(game->params, body, "PARAMS");
  Text(game->platformParams, body, "PLATPARAMS");
  game->customFlags = Number(body, "CUSTFLAGS");
  game->systemFlags = Number(body, "SYSFLAGS");
  game->minSize = Number(body, "MINSIZE");
  game->maxSize = Number(body, "MAXSIZE");
  game->seed = Number(body, "SEED");
  game->when = TagFieldGetDate(TagFieldFind(body, "WHEN"), 0);
  Text(game->auth, body, "AUTH");
  game->partitionCount = Number(body, "NUMPART");
  game->playerCount = Number(body, "COUNT");
  game->privacy = Number(body, "PRIV");
  // playerCount keeps the number from the message even above the array size. The second test stops
  // the reading at the array's end, and a negative count reads nobody.
  for (int32_t index = 0; index < game->playerCount && index < LOBBY_GAME_PLAYERS; ++index) {
    ParsePlayer(&game->players[index], body, index);
  }
  for (int32_t index = 0; index < game->partitionCount && index < LOBBY_GAME_PARTITIONS; ++index) {
    game->partitions[index].size = IndexedNumber(body, "PARTSIZE", index);
    IndexedText(game->partitions[index].params, body, "PARTPARAMS", index);
  }
  // The fallback uses the first two player names, so it must follow the player loop. Players ann
  // and bob with a when of 255 give ann-bob-000000ff; without a second player it is ann--000000ff.
  if (TagFieldFind(body, "SESS") != nullptr) {
    Text(game->session, body, "SESS");
  } else {
    std::snprintf(game->session, sizeof(game->session), "%s-%s-%08x", game->players[0].name, game->players[1].name,
                  unsigned(game->when));
  }
}

void LobbyApiParseSnapshot(LobbySnapshot* snapshot, const char* body, const char* ownPersona) {
  std::memset(snapshot, 0, sizeof(*snapshot));
  snapshot->p = Number(body, "P");
  snapshot->r = Number(body, "R");
  Text(snapshot->name, body, "N");
  if (Number(body, "O") != 0) snapshot->flags |= LOBBY_SNAPSHOT_O;
  // A null ownPersona leaves the SELF flag clear. The comparison ignores case, so Ann matches ann.
  if (ownPersona != nullptr && LobbyNameCompare(snapshot->name, ownPersona) == 0) {
    snapshot->flags |= LOBBY_SNAPSHOT_SELF;
  }
  TagFieldGetRaw(TagFieldFind(body, "S"), snapshot->s, sizeof(snapshot->s), "");
}

// The record is not cleared first; each field is assigned instead. A field added to LobbyUserSet
// needs its own line here or it keeps its old content.
void LobbyApiParseUserSet(LobbyUserSet* userSet, const char* body) {
  userSet->id = Number(body, "I");
  userSet->t = Number(body, "T");
  userSet->sf = Flags(body, "SF");
  userSet->cf = Flags(body, "CF");
  Text(userSet->o, body, "O");
  userSet->s = Number(body, "S");
  userSet->c = Number(body, "C");
  Text(userSet->name, body, "N");
  Text(userSet->d, body, "D");
  Text(userSet->p, body, "P");
}

void LobbyApiParseUserMisc(LobbyUserMisc* misc, const char* body) {
  std::memset(misc, 0, sizeof(*misc));
  misc->id = Number(body, "I");
  Text(misc->name, body, "N");
  misc->flags = Flags(body, "F");
  misc->g = Number(body, "G");
  Text(misc->x, body, "X");
  misc->address = Address(body, "A");
  misc->localAddress = Address(body, "LA");
  Text(misc->addressText, body, "MA");
  LobbyAddrTextDefault(misc->addressText, misc->address, misc->localAddress);
}

// Spreads three 3-bit channels over 0 to 255: 7 gives 252 + 3 = 255 and 3 gives 108 + 1 = 109. Red
// sits in bits 6 to 8, so 0x1C0 is pure red.
void LobbyColourFromBits(uint8_t* colour, uint32_t bits) {
  // 0, which is also what a missing CL gives, means opaque white and not black.
  if (bits == 0) {
    std::memset(colour, 255, 4);
    return;
  }
  const uint32_t channels[3] = {(bits >> 6) & 7, (bits >> 3) & 7, bits & 7};
  for (int32_t index = 0; index < 3; ++index) colour[index] = uint8_t(channels[index] * 36 + channels[index] / 2);
  colour[3] = 255;
}

// text must already hold a string, since its first byte decides. An address of 0 leaves it
// unchanged.
void LobbyAddrTextDefault(char* text, uint32_t address, uint32_t) {
  if (text[0] == 0 && address != 0) ProtoPingAddrText(text, address);
}
