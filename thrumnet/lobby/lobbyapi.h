// LobbyAPI: the lobby service's client. Signs on through the redirector, keeps one
// connection to the lobby server, sends commands as transactions, answers keep-alive pings,
// keeps lists fed by the server's '+' messages and reports everything as events.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"
#include "thrumnet/lobby/lobbycontainers.h"
#include "thrumnet/lobby/lobbyrecords.h"

struct LobbyApiRef;

inline constexpr NetMemTag LOBBY_API_MEMTAG = NetCode("lapi");
inline constexpr NetMemTag LOBBY_RECORD_MEMTAG = NetCode("lasc");
inline constexpr NetMemTag LOBBY_LISTSET_MEMTAG = NetCode("llst");
inline constexpr NetMemTag LOBBY_LISTWRAP_MEMTAG = NetCode("lrml");

// Event kinds.
enum : int32_t {
  LOBBY_EVENT_REPLY = 0,
  LOBBY_EVENT_MESSAGE = 1,
  LOBBY_EVENT_LIST = 2,
  LOBBY_EVENT_CONNECTION = 3,
  LOBBY_EVENT_ASYNC = 4,
  LOBBY_EVENT_UPDATE = 5,
};

// Results of LobbyApiCommand besides a transaction id.
enum : int32_t {
  LOBBY_COMMAND_LOCAL = 0,           // answered at once, nothing sent
  LOBBY_COMMAND_NOT_NOW = -1,        // the state takes no commands
  LOBBY_COMMAND_FULL = -2,           // 32 transactions pending
  LOBBY_COMMAND_NOT_QUEUED = -3,     // the transport could not take the packet
  LOBBY_COMMAND_INSECURE = -4,       // credentials would go out in the clear
  LOBBY_COMMAND_BAD_PASSWORD = -5,   // longer than 30 characters or not plain ASCII
};

// Disconnect reason given when credentials would have left in the clear.
inline constexpr NetFourCC LOBBY_REASON_INSECURE = NetCode("secu");

inline constexpr int32_t LOBBY_LIST_COUNT = 11;
inline constexpr int32_t LOBBY_PASSWORD_MAX = 30;

struct LobbyApiEvent {
  uint32_t transactionId;
  int32_t kind;
  NetFourCC code;
  uint32_t status;
  void* data;
};

using LobbyApiCallback = void (*)(LobbyApiRef* api, const LobbyApiEvent* event, void* user);
using LobbyApiPrintFunc = void (*)(void* user, const char* format, ...);

struct LobbyServerStats {
  int32_t requested;
  int32_t received;
  int32_t uil;
  int32_t uir;
  int32_t uig;
  int32_t gip;
  int32_t gcr;
  int32_t gcm;
};

LobbyApiRef* LobbyApiCreate(const char* text, void* user, LobbyApiPrintFunc print, int32_t memGroup);
void LobbyApiDestroy(LobbyApiRef* api);
int32_t LobbyApiConnect(LobbyApiRef* api, const char* server, int32_t port, LobbyApiCallback callback, void* user,
                        int32_t timeout);
void LobbyApiDisconnect(LobbyApiRef* api, NetFourCC reason);
void LobbyApiEnterGame(LobbyApiRef* api);
void LobbyApiLeaveGame(LobbyApiRef* api);
int32_t LobbyApiAddCallback(LobbyApiRef* api, int32_t kind, LobbyApiCallback callback, void* user);
int32_t LobbyApiRemoveCallback(LobbyApiRef* api, int32_t handle);
int32_t LobbyApiCommand(LobbyApiRef* api, NetFourCC code, const char* text, LobbyApiCallback callback, void* user);
int32_t LobbyApiCancel(LobbyApiRef* api, int32_t id);
void* LobbyApiGetData(LobbyApiRef* api, NetFourCC selector);
void LobbyApiUpdate(LobbyApiRef* api);
// The state NetFourCC ('offl', 'init', 'ridr', 'conn', 'skey', 'idle', 'auth', 'acct').
NetFourCC LobbyApiState(const LobbyApiRef* api);

// Lists 0 to 10.
LobbySortList* LobbyApiListCreate(LobbyApiRef* api, int32_t number, LobbyApiCallback callback, void* user);
void LobbyApiListDestroy(LobbyApiRef* api, int32_t number, LobbySortList* list);
void LobbyApiListReset(LobbyApiRef* api, int32_t number);
LobbySortList* LobbyApiListGet(LobbyApiRef* api, int32_t number);
LobbyHash* LobbyApiListHash(LobbyApiRef* api, int32_t number);
LobbySortNode* LobbyApiListFind(LobbyApiRef* api, int32_t number, const char* name);

// The front-end's wrapper around list 0.
struct LobbyListWrapRef;
// (LobbyAPI, field name, output, size, user value): 1 when it wrote something.
using LobbyListFieldFunc = int32_t (*)(LobbyApiRef* api, const char* field, char* out, int32_t size, void* user);
LobbyListWrapRef* LobbyListWrapCreate(LobbyApiRef* api, LobbyApiCallback callback, void* user);
LobbySortList* LobbyListWrapGetList(LobbyListWrapRef* wrapper);
void LobbyListWrapDestroy(LobbyListWrapRef* wrapper);
void LobbyListWrapSetFieldCallback(LobbyListWrapRef* wrapper, LobbyListFieldFunc callback, void* user);
int32_t LobbyListWrapField(LobbyListWrapRef* wrapper, const char* field, char* out, int32_t size);
int32_t LobbyListWrapFieldCallback(LobbyApiRef* api, const char* field, char* out, int32_t size, void* user);
