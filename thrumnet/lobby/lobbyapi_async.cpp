// The lobby server's asynchronous '+' messages and the room bookkeeping of 'move' and 'room'.
#include <cstring>

#include "thrumnet/lobby/lobbyapi_internal.h"
#include "thrumnet/tagfield/tagfield.h"

namespace {

using Handler = void (*)(LobbyApiRef* api, char* body, uint32_t status);

// A missing tag yields the fallback, and callers pick it to carry meaning: -1 as a count tells
// LobbyApiRoomCounts to keep the value it has.
int32_t Number(const char* body, const char* key, int32_t fallback) {
  return TagFieldGetNumber(TagFieldFind(body, key), fallback);
}

// For rooms, users, games and the own user set, the presence of the name tag separates an add or
// update from a removal.
bool Has(const char* body, const char* key) { return TagFieldFind(body, key) != nullptr; }

// A list counts as open once its slot has a hash. Handlers go through here before touching a slot,
// so a message for a list that nobody opened changes no records.
LobbyListSlot* OpenList(LobbyApiRef* api, int32_t number) {
  if (api->lists == nullptr || number < 0 || number >= LOBBY_LIST_COUNT) return nullptr;
  LobbyListSlot* slot = &api->lists->lists[number];
  return slot->hash != nullptr ? slot : nullptr;
}

// Hands the node its own record back, so the pointer stays the same while the list learns that the
// contents were edited in place.
void MarkChanged(LobbySortList* list, LobbySortNode* node) { LobbySortReplace(list, node, *node); }

void Event(LobbyApiRef* api, NetFourCC code, uint32_t status, void* data) {
  LobbyApiDispatch(api, LOBBY_EVENT_ASYNC, 0, code, status, data);
}

// How one list's records are made and keyed.
struct RecordKind {
  // Must be the size of the type that parse writes, since StoreRecord both allocates and copies
  // this many bytes.
  int32_t size;
  // The api argument is there for ParseSnapshot, which needs the own user's name; the other
  // parsers ignore it.
  void (*parse)(LobbyApiRef* api, void* record, const char* body);
  const char* (*name)(const void* record);  // null: keyed by number
  // Null when name is set. StoreRecord tests name first, so each kind fills exactly one of the two
  // key functions.
  int32_t (*number)(const void* record);
};

void ParseUser(LobbyApiRef*, void* record, const char* body) { LobbyApiParseUser(static_cast<LobbyUser*>(record), body); }
void ParseGame(LobbyApiRef*, void* record, const char* body) { LobbyApiParseGame(static_cast<LobbyGame*>(record), body); }
void ParseUserSet(LobbyApiRef*, void* record, const char* body) {
  LobbyApiParseUserSet(static_cast<LobbyUserSet*>(record), body);
}
void ParseMisc(LobbyApiRef*, void* record, const char* body) {
  LobbyApiParseUserMisc(static_cast<LobbyUserMisc*>(record), body);
}
void ParseSnapshot(LobbyApiRef* api, void* record, const char* body) {
  LobbyApiParseSnapshot(static_cast<LobbySnapshot*>(record), body, api->self.name);
}

const RecordKind USER_KIND{sizeof(LobbyUser), ParseUser, nullptr,
                           [](const void* r) { return static_cast<const LobbyUser*>(r)->id; }};
const RecordKind GAME_KIND{sizeof(LobbyGame), ParseGame, nullptr,
                           [](const void* r) { return static_cast<const LobbyGame*>(r)->id; }};
const RecordKind MISC_KIND{sizeof(LobbyUserMisc), ParseMisc, nullptr,
                           [](const void* r) { return static_cast<const LobbyUserMisc*>(r)->id; }};
const RecordKind USERSET_KIND{sizeof(LobbyUserSet), ParseUserSet,
                              [](const void* r) -> const char* { return static_cast<const LobbyUserSet*>(r)->name; },
                              nullptr};
const RecordKind SNAPSHOT_KIND{sizeof(LobbySnapshot), ParseSnapshot,
                               [](const void* r) -> const char* { return static_cast<const LobbySnapshot*>(r)->name; },
                               nullptr};

// Adds or replaces the record parsed from the body; the stored record, or null.
void* StoreRecord(LobbyApiRef* api, LobbyListSlot* slot, const RecordKind& kind, const char* body) {
  // The body is parsed into a fresh record first because the key used for the lookup comes out of
  // the parsed fields.
  void* record = LobbyApiRecordAlloc(api, kind.size);
  if (record == nullptr) return nullptr;
  kind.parse(api, record, body);
  auto* node = static_cast<LobbySortNode*>(kind.name != nullptr ? LobbyHashFindName(slot->hash, kind.name(record))
                                                                 : LobbyHashFindNum(slot->hash, kind.number(record)));
  // A known key keeps its node and its record address: the new contents are copied over the old,
  // and the temporary record is freed. The key is equal by definition, so the hash entry needs no
  // change. The copy is bytewise, so record types must stay plain data.
  if (node != nullptr) {
    std::memcpy(*node, record, size_t(kind.size));
    MarkChanged(slot->list, node);
    LobbyApiRecordFree(api, record);
    return *node;
  }
  // From here the list owns the record, and the hash holds the node rather than the record, so the
  // node has to exist before it can be hashed.
  node = LobbySortAdd(slot->list, record);
  const int32_t added = node == nullptr ? -1
                        : kind.name != nullptr ? LobbyHashAddName(slot->hash, kind.name(record), node)
                                               : LobbyHashAddNum(slot->hash, kind.number(record), node);
  // Either step may have failed. A node that made it into the list but not into the hash is taken
  // out again, so no record stays listed that a key lookup cannot reach.
  if (added < 0) {
    if (node != nullptr) LobbySortRemove(slot->list, node);
    LobbyApiRecordFree(api, record);
    return nullptr;
  }
  return record;
}

void RemoveNumbered(LobbyApiRef* api, LobbyListSlot* slot, int32_t number) {
  // The hash gives up the node, the list gives up the record, and only then is the record freed. A
  // number that is not in the hash changes nothing.
  auto* node = static_cast<LobbySortNode*>(LobbyHashRemoveNum(slot->hash, number));
  if (node != nullptr) LobbyApiRecordFree(api, LobbySortRemove(slot->list, node));
}

// The generic list update of the numbered lists.
void UpdateNumbered(LobbyApiRef* api, int32_t list, const RecordKind& kind, char* body, const char* nameKey,
                    const char* numberKey) {
  LobbyListSlot* slot = OpenList(api, list);
  if (slot == nullptr) return;
  // A body with the name tag adds or replaces; one without it means the numbered record is gone.
  if (Has(body, nameKey)) {
    StoreRecord(api, slot, kind, body);
  } else {
    RemoveNumbered(api, slot, Number(body, numberKey, -1));
  }
}

// This handler and the seven after it keep no state. They pass the message body itself on as event
// data under a code of the client's own, such as 'play' for '+ses'.
void OnSession(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("play"), status, body); }
void OnMadeGame(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("game"), status, body); }
void OnBuddy(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("budd"), status, body); }
void OnMessageLog(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("mlog"), status, body); }
void OnKing(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("koth"), status, body); }
void OnKick(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("kick"), status, body); }
void OnControl(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("ctrl"), status, body); }
void OnInvite(LobbyApiRef* api, char* body, uint32_t status) { Event(api, NetCode("ilsg"), status, body); }

void OnMessage(LobbyApiRef* api, char* body, uint32_t) {
  const uint32_t flags = TagFieldGetFlags(TagFieldFind(body, "F"), 0);
  // The private flag wins: a message with both P and B set is reported as 'priv', one with only B
  // as 'cast', and one with neither as 'chat'. The flags travel in the event's status field in
  // place of the server's status.
  const NetFourCC code = (flags & LobbyFlag('P'))   ? NetCode("priv")
                         : (flags & LobbyFlag('B')) ? NetCode("cast")
                                                    : NetCode("chat");
  LobbyApiDispatch(api, LOBBY_EVENT_MESSAGE, 0, code, flags, body);
}

void RoomChanged(LobbyApiRef* api, int32_t id, const char* name, int32_t users, int32_t games, uint32_t flags,
                 int32_t gc) {
  // Room id, name and flags are in place before the 'move' event goes out, so a listener that asks
  // for them gets the new room. Lists 1 and 4 are emptied only after the event.
  api->roomId = id;
  LobbyApiRoomCounts(api, id, users, games, gc);
  NetStrCopy(api->roomName, name, sizeof(api->roomName));
  api->roomFlags = flags;
  Event(api, NetCode("move"), 0, api->roomName);
  LobbyApiListEmpty(api, api->lists, 1);
  LobbyApiListEmpty(api, api->lists, 4);
}

void OnWho(LobbyApiRef* api, char* body, uint32_t status) {
  LobbyApiParseUser(&api->self, body);
  // Cleared first so that a message with a missing or shorter C field leaves zeros, not numbers
  // from the previous message.
  std::memset(api->selfNumbers, 0, sizeof(api->selfNumbers));
  TagFieldGetStructure(TagFieldFind(body, "C"), api->selfNumbers, sizeof(api->selfNumbers), "l*");
  const int32_t room = Number(body, "RI", 0);
  const int32_t users = Number(body, "RT", 0);
  const int32_t games = Number(body, "RG", -1);
  const int32_t gc = Number(body, "RGC", -1);
  // The own user set is kept only while its name matches the one just parsed into self, so this
  // has to come after LobbyApiParseUser.
  if (std::strcmp(api->selfSet.name, api->self.userSet) != 0) std::memset(&api->selfSet, 0, sizeof(api->selfSet));
  Event(api, NetCode("user"), status, body);
  // The 'user' event comes before a possible 'move'. A message without RI reads as room 0, which
  // counts as a change when another room was current.
  if (room != api->roomId) {
    char name[36] = {};
    TagFieldGetString(TagFieldFind(body, "RM"), name, sizeof(name), "");
    RoomChanged(api, room, name, users, games, TagFieldGetFlags(TagFieldFind(body, "RF"), 0), gc);
  }
}

// Takes ownership of the new room. Unlike StoreRecord this swaps the record pointer, so pointers
// to the old room become invalid while the node stays. The id may differ, for example when a room
// under a local id gets a server id, so the old hash entry is removed while old can still be read,
// and the node is hashed again under the new id.
void ReplaceRoom(LobbyApiRef* api, LobbyListSlot* slot, LobbySortNode* node, LobbyRoom* room) {
  auto* old = static_cast<LobbyRoom*>(*node);
  LobbyHashRemoveNum(slot->hash, old->id);
  LobbyApiRecordFree(api, old);
  LobbySortReplace(slot->list, node, room);
  LobbyHashAddNum(slot->hash, room->id, node);
}

// Takes ownership of the room: it ends up in both list and hash, or it is freed. The caller must
// not use the pointer afterwards.
void AddRoom(LobbyApiRef* api, LobbyListSlot* slot, LobbyRoom* room) {
  LobbySortNode* node = LobbySortAdd(slot->list, room);
  if (node == nullptr || LobbyHashAddNum(slot->hash, room->id, node) < 0) {
    if (node != nullptr) LobbySortRemove(slot->list, node);
    LobbyApiRecordFree(api, room);
  }
}

void RemoveRoom(LobbyApiRef* api, LobbyListSlot* slot, int32_t id) {
  auto* node = static_cast<LobbySortNode*>(LobbyHashFindNum(slot->hash, id));
  if (node == nullptr) return;
  auto* room = static_cast<LobbyRoom*>(*node);
  // Done before the id is changed below, since the entry is filed under the old id.
  LobbyHashRemoveNum(slot->hash, id);
  if (room->flags & LobbyFlag('A')) {
    // A room that stays lives on under a local id.
    room->id = --api->localRoomId;
    LobbyHashAddNum(slot->hash, room->id, node);
    MarkChanged(slot->list, node);
    return;
  }
  LobbyApiRecordFree(api, LobbySortRemove(slot->list, node));
}

void OnRoom(LobbyApiRef* api, char* body, uint32_t status) {
  LobbyListSlot* slot = OpenList(api, 0);
  if (slot == nullptr) return;
  if (!Has(body, "N")) {
    const int32_t id = Number(body, "I", -1);
    // Id 0 means no server id here, so a removal that names it is ignored.
    if (id != 0) RemoveRoom(api, slot, id);
    return;
  }
  auto* room = static_cast<LobbyRoom*>(LobbyApiRecordAlloc(api, sizeof(LobbyRoom)));
  if (room == nullptr) return;
  LobbyApiParseRoom(room, body);
  const bool hasId = Number(body, "I", 0) != 0;
  // Rooms are matched by name, not id, because the same room may be listed under a local id.
  LobbySortNode* node = LobbyApiListFind(api, 0, room->name);
  if (node != nullptr) {
    // An announcement without an id must not displace a room that has one. If the name is already
    // listed under id 12, the new record is dropped and no event is sent.
    if (!hasId && static_cast<LobbyRoom*>(*node)->id != 0) {
      LobbyApiRecordFree(api, room);
      return;
    }
    ReplaceRoom(api, slot, node, room);
  } else {
    if (!hasId) room->id = --api->localRoomId;
    AddRoom(api, slot, room);
  }
  Event(api, NetCode("+rom"), status, body);
}

// Reads one decimal number and skips the separator after it.
int32_t NextListNumber(const char*& cursor) {
  int32_t sign = 1;
  if (*cursor == '-') {
    sign = -1;
    ++cursor;
  }
  int32_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    // Digits stop counting once the value reaches 100000000, so the largest result is 999999999
    // and the int32_t cannot overflow. The remaining digits are still skipped, which keeps the
    // cursor aligned with the next entry.
    if (value < 100000000) value = value * 10 + (*cursor - '0');
    ++cursor;
  }
  // The terminator is never stepped over, so a cursor at the end of its text stays there and
  // returns 0 on every further call.
  if (*cursor != 0) ++cursor;
  return sign * value;
}

void OnPopulation(LobbyApiRef* api, char* body, uint32_t) {
  if (OpenList(api, 0) == nullptr) return;
  char rooms[768] = {};
  char games[384] = {};
  char gcs[384] = {};
  TagFieldGetString(TagFieldFind(body, "Z"), rooms, sizeof(rooms), "");
  TagFieldGetString(TagFieldFind(body, "G"), games, sizeof(games), "");
  TagFieldGetString(TagFieldFind(body, "GC"), gcs, sizeof(gcs), "");
  const char* roomCursor = rooms;
  const char* gameCursor = games;
  const char* gcCursor = gcs;
  // Z holds pairs of room id and user count, while G and GC hold one number per room in the same
  // order. With Z as "3:10,5:2", room 3 gets 10 users and the first entries of G and GC, and room
  // 5 gets 2 users and the second ones.
  while (*roomCursor != 0) {
    const int32_t id = NextListNumber(roomCursor);
    if (id == 0) break;
    // Read in its own statement because it shares a cursor with the id, and C++ does not fix the
    // order in which call arguments are evaluated. The two reads in the call below use separate
    // cursors, so their order does not matter.
    const int32_t users = NextListNumber(roomCursor);
    LobbyApiRoomCounts(api, id, users, NextListNumber(gameCursor), NextListNumber(gcCursor));
  }
}

void OnUser(LobbyApiRef* api, char* body, uint32_t) {
  const int32_t id = Number(body, "I", -1);
  if (id < 0) return;
  LobbyListSlot* slot = OpenList(api, 1);
  if (slot != nullptr && Has(body, "N")) {
    const auto* stored = static_cast<const LobbyUser*>(StoreRecord(api, slot, USER_KIND, body));
    // An entry flagged U is taken as the own user and copied into self, so self follows list
    // updates as well as '+who'.
    if (stored != nullptr && (stored->flags & LobbyFlag('U'))) api->self = *stored;
  } else if (slot != nullptr) {
    RemoveNumbered(api, slot, id);
  }
  // Runs even when list 1 is closed, because the message also carries the current room's counts
  // and list 0 may be open on its own.
  LobbyApiRoomCounts(api, api->roomId, Number(body, "T", 0), Number(body, "RG", -1), Number(body, "RGC", -1));
}

void OnUserSets(LobbyApiRef* api, char* body, uint32_t) {
  LobbyListSlot* slot = OpenList(api, 9);
  if (slot != nullptr) StoreRecord(api, slot, USERSET_KIND, body);
}

void OnOwnUserSet(LobbyApiRef* api, char* body, uint32_t status) {
  const int32_t id = Number(body, "I", 0);
  if (Has(body, "N")) {
    // With no set held, any named set is accepted; otherwise only an update to the held id is. The
    // 'uset' event goes out in either case.
    if (api->selfSet.id == 0 || id == api->selfSet.id) LobbyApiParseUserSet(&api->selfSet, body);
  } else if (id == api->selfSet.id) {
    std::memset(&api->selfSet, 0, sizeof(api->selfSet));
  }
  Event(api, NetCode("uset"), status, body);
}

void OnUserMisc(LobbyApiRef* api, char* body, uint32_t) { UpdateNumbered(api, 10, MISC_KIND, body, "N", "I"); }

void OnSnapshot(LobbyApiRef* api, char* body, uint32_t) {
  // The message does not say which list it belongs to; snapshotChannel does, and only lists 5 to 8
  // take snapshots.
  if (api->snapshotChannel < 5 || api->snapshotChannel > 8) return;
  LobbyListSlot* slot = OpenList(api, api->snapshotChannel);
  if (slot != nullptr) StoreRecord(api, slot, SNAPSHOT_KIND, body);
}

void OnAllGames(LobbyApiRef* api, char* body, uint32_t) { UpdateNumbered(api, 4, GAME_KIND, body, "NAME", "IDENT"); }

void OnGame(LobbyApiRef* api, char* body, uint32_t status) {
  // With list 3 closed the raw body is passed on as a 'glst' event; with it open the game goes
  // into the list and no 'glst' is sent.
  if (OpenList(api, 3) == nullptr) {
    Event(api, NetCode("glst"), status, body);
    return;
  }
  UpdateNumbered(api, 3, GAME_KIND, body, "NAME", "IDENT");
}

void OnStats(LobbyApiRef* api, char* body, uint32_t status) {
  LobbyServerStats& stats = api->stats;
  stats.received = 1;
  // Each number falls back to its present value, so a message with only some of the tags updates
  // just those.
  stats.uil = Number(body, "UIL", stats.uil);
  stats.uir = Number(body, "UIR", stats.uir);
  stats.uig = Number(body, "UIG", stats.uig);
  stats.gip = Number(body, "GIP", stats.gip);
  stats.gcr = Number(body, "GCR", stats.gcr);
  stats.gcm = Number(body, "GCM", stats.gcm);
  Event(api, NetCode("stat"), status, body);
}

struct AsyncRow {
  NetFourCC code;
  Handler handler;
};

// The codes are distinct, so row order has no effect on which handler runs. A new message needs a
// row here and a new count in the assertion below.
const AsyncRow ASYNC_TABLE[] = {
    {NetCode("+ses"), OnSession},  {NetCode("+mgm"), OnMadeGame},   {NetCode("+msg"), OnMessage},
    {NetCode("+who"), OnWho},      {NetCode("+rom"), OnRoom},       {NetCode("+pop"), OnPopulation},
    {NetCode("+usr"), OnUser},     {NetCode("+uss"), OnUserSets},   {NetCode("+ust"), OnOwnUserSet},
    {NetCode("+usm"), OnUserMisc}, {NetCode("+snp"), OnSnapshot},   {NetCode("+agm"), OnAllGames},
    {NetCode("+gam"), OnGame},     {NetCode("+sst"), OnStats},      {NetCode("+bud"), OnBuddy},
    {NetCode("+mlg"), OnMessageLog}, {NetCode("+koh"), OnKing},     {NetCode("+kik"), OnKick},
    {NetCode("+ctl"), OnControl},  {NetCode("+ils"), OnInvite},
};
static_assert(sizeof(ASYNC_TABLE) / sizeof(ASYNC_TABLE[0]) == 20);

}  // namespace

void LobbyApiAsyncDispatch(LobbyApiRef* api, const char* body, NetFourCC code, uint32_t status) {
  // A code without a row is ignored silently.
  for (const AsyncRow& row : ASYNC_TABLE) {
    if (row.code == code) {
      // Event data is a plain void pointer, hence the cast; the handlers themselves only read the
      // body.
      row.handler(api, const_cast<char*>(body), status);
      return;
    }
  }
}

void LobbyApiRoomCounts(LobbyApiRef* api, int32_t roomId, int32_t userCount, int32_t gameCount, int32_t gcValue) {
  LobbyListSlot* slot = OpenList(api, 0);
  if (slot == nullptr) return;
  auto* node = static_cast<LobbySortNode*>(LobbyHashFindNum(slot->hash, roomId));
  if (node == nullptr) return;
  auto* room = static_cast<LobbyRoom*>(*node);
  // -1 means not reported and keeps the stored value. The user count has no such marker and is
  // stored as given.
  if (gameCount == -1) gameCount = room->gameCount;
  if (gcValue == -1) gcValue = room->gcValue;
  // Leaves the list unmarked when nothing differs. A room at 5 users and 2 games that is reported
  // as 5, -1, -1 stops here.
  if (room->userCount == userCount && room->gameCount == gameCount && room->gcValue == gcValue) return;
  room->userCount = userCount;
  room->gameCount = gameCount;
  room->gcValue = gcValue;
  // The text is derived from the user count and must be rebuilt whenever that is written.
  LobbyRoomCountText(room->countText, userCount);
  MarkChanged(slot->list, node);
}

void LobbyApiRoomReply(LobbyApiRef* api, const char* body) {
  // The room just left is updated first and on its own, so its counts are stored even when the
  // reply names the current room and the function returns below.
  const int32_t left = Number(body, "LIDENT", -1);
  if (left >= 0) {
    LobbyApiRoomCounts(api, left, Number(body, "LCOUNT", 0), Number(body, "LGCOUNT", -1), Number(body, "LGC", -1));
  }
  const int32_t id = Number(body, "IDENT", 0);
  if (id == api->roomId) return;
  char name[36] = {};
  TagFieldGetString(TagFieldFind(body, "NAME"), name, sizeof(name), "");
  RoomChanged(api, id, name, Number(body, "COUNT", 0), Number(body, "GCOUNT", -1),
              TagFieldGetFlags(TagFieldFind(body, "FLAGS"), 0), Number(body, "GC", -1));
}
