// LobbyAPI's state and the operations its modules share.
#pragma once

#include "thrumnet/lobby/lobbyapi.h"
#include "thrumnet/lobby/lobbyping.h"
#include "thrumnet/lobby/lobbytransport.h"

// The 10-character text sent as SKEY: a constant of the lobby protocol, set at build time.
#ifndef LOBBY_SKEY_TEXT
#define LOBBY_SKEY_TEXT "Kd7q-29xWm"
#endif
// sizeof counts the closing zero byte, so 10 characters give 11; an override of another length
// stops the build.
static_assert(sizeof(LOBBY_SKEY_TEXT) == 11, "the SKEY text has 10 characters");

inline constexpr int32_t LOBBY_CALLBACK_SLOTS = 32;
inline constexpr int32_t LOBBY_TRANSACTIONS = 32;
inline constexpr int32_t LOBBY_HANDLE_BIT = 0x1000;
inline constexpr int32_t LOBBY_BUFFER_SIZE = 8192;
inline constexpr int32_t LOBBY_PING_CAPACITY = 128;
inline constexpr uint32_t LOBBY_SERVER_PING_MS = 30000;
inline constexpr int32_t LOBBY_SESSION_KEY_SIZE = 16;

// The hash and the list are created and destroyed as a pair, so both are null until
// LobbyApiListCreate succeeds. With a null callback, changes are not reported but stay counted in
// the list.
struct LobbyListSlot {
  LobbyHash* hash;
  LobbySortList* list;
  LobbyApiCallback callback;
  void* user;
};

// memGroup is the memory group that was current at creation; the set and the lists made in it
// share it, so frees can name the group used for the allocation.
struct LobbyListSet {
  int32_t memGroup;
  LobbyListSlot lists[LOBBY_LIST_COUNT];
};

struct LobbyCallbackSlot {
  int32_t kind;  // -1 when free
  LobbyApiCallback function;
  void* user;
};

struct LobbyTransaction {
  uint32_t id;
  NetFourCC code;
  uint32_t start;
  int32_t sendSequence;  // -1 while not yet sent
  LobbyApiCallback callback;
  void* user;
};

struct LobbyApiRef {
  LobbyTransportRef* transport;
  LobbyPingManager* ping;
  // Group of the records made by LobbyApiRecordAlloc; changing it while records are alive would
  // make LobbyApiRecordFree name the wrong group.
  int32_t recordGroup;
  int32_t memGroup;
  NetFourCC state;
  int32_t inGame;
  uint32_t deadline;
  uint32_t lastClock;
  int32_t lastClockSet;
  // Tells whether serverPingTime holds a due time, so a tick of 0 needs no special meaning.
  int32_t serverPingSet;
  uint32_t serverPingTime;
  // -1 until a server ping is answered; a failed ping leaves the last measured value in place.
  int32_t serverRoundTrip;
  int32_t serverPingFailures;
  // Index into list 1 of the user that LobbyApiPingStep looks at next; it returns to 0 once it
  // reaches the list's count.
  int32_t userPingCursor;
  uint32_t connectTimeout;
  uint32_t idleTimeout;
  uint32_t transactionTimeout;
  uint8_t sessionKey[LOBBY_SESSION_KEY_SIZE];
  char base[256];
  char authReply[512];
  char persReply[1024];
  char dp[64];
  char lkey[64];
  char config[4100];
  char account[20];
  LobbyUser self;
  int32_t roomId;
  uint32_t roomFlags;
  char roomName[36];
  int32_t selfNumbers[LOBBY_ROOM_NUMBERS];
  // May be null; the list functions test it before they reach for a slot.
  LobbyListSet* lists;
  int32_t lobbyPort;
  uint32_t lobbyAddress;
  int32_t redirectorPort;
  int32_t session;
  char mask[64];
  uint32_t redirectorLocal;
  int32_t snapshotChannel;
  int32_t snapsAwaited;
  LobbyCallbackSlot callbacks[LOBBY_CALLBACK_SLOTS];
  LobbyTransaction transactions[LOBBY_TRANSACTIONS];
  int32_t transactionCount;
  uint32_t nextTransactionId;
  int32_t sendSequence;
  int32_t localRoomId;
  LobbyUserSet selfSet;
  LobbyServerStats stats;
  char server[64];
  void* user;
  LobbyApiPrintFunc print;
};

void LobbyApiDispatch(LobbyApiRef* api, int32_t kind, uint32_t id, NetFourCC code, uint32_t status, void* data);
void LobbyApiDisconnectReason(LobbyApiRef* api, NetFourCC reason, const char* text);

// Lists.
LobbyListSet* LobbyApiListSetCreate(LobbyApiRef* api);
void LobbyApiListSetDestroy(LobbyApiRef* api);
void LobbyApiListEmpty(LobbyApiRef* api, LobbyListSet* set, int32_t number);
void LobbyApiListUpdate(LobbyApiRef* api);
void* LobbyApiRecordAlloc(LobbyApiRef* api, int32_t size);
void LobbyApiRecordFree(LobbyApiRef* api, void* record);

// Asynchronous messages and room replies.
void LobbyApiAsyncDispatch(LobbyApiRef* api, const char* body, NetFourCC code, uint32_t status);
void LobbyApiRoomReply(LobbyApiRef* api, const char* body);
void LobbyApiRoomCounts(LobbyApiRef* api, int32_t roomId, int32_t userCount, int32_t gameCount, int32_t gcValue);

// Pings.
void LobbyApiPingStep(LobbyApiRef* api);
void LobbyApiServerPing(LobbyApiRef* api);
// Passed as a ping callback with the LobbyApiRef as user, so the api has to outlive a ping in
// flight.
void LobbyApiServerPingDone(const void* record, int32_t roundTrip, void* user);
void LobbyApiPingReset(LobbyApiRef* api);
