/*
 * Runs a client's session with a lobby server as a state machine that LobbyApiUpdate drives.
 * LobbyApiConnect only records what to do; the following updates ask a redirector for the lobby's
 * address, connect there, exchange a session key and then accept commands. LobbyApiCommand records
 * a transaction and sends it. A reply read by a later update goes to the listeners, then to that
 * transaction's callback, then to the code that changes the session state. Callbacks run inside
 * these calls and may send commands or disconnect while a packet is being handled.
 */
#include <cstring>

#include "thrumnet/crypto/textenc.h"
#include "thrumnet/lobby/lobbyapi_internal.h"
#include "thrumnet/tagfield/tagfield.h"

namespace {

constexpr NetFourCC STATE_OFFLINE = NetCode("offl");
constexpr NetFourCC STATE_INIT = NetCode("init");
constexpr NetFourCC STATE_REDIRECT = NetCode("ridr");
constexpr NetFourCC STATE_CONNECTING = NetCode("conn");
constexpr NetFourCC STATE_SKEY = NetCode("skey");
constexpr NetFourCC STATE_IDLE = NetCode("idle");
constexpr NetFourCC STATE_AUTH = NetCode("auth");
constexpr NetFourCC STATE_ACCOUNT = NetCode("acct");
constexpr NetFourCC ONCE_TAG = NetCode("once");
constexpr uint32_t MIN_CONNECT_TIMEOUT = 5000;
constexpr uint32_t SUSPEND_GAP_MS = 5000;
constexpr int32_t MERGED_SIZE = 768;
constexpr int32_t ECHO_SIZE = 256;
constexpr int32_t ENCODED_SIZE = LOBBY_PASSWORD_MAX + 1;

struct OnceRecord {
  int32_t handle;
  NetFourCC tag;
  uint32_t start;
  LobbyApiCallback callback;
  void* user;
};

bool IsCredentialCommand(NetFourCC code) {
  return code == NetCode("acct") || code == NetCode("auth") || code == NetCode("pass");
}

// STATE_SKEY counts too, since StartSession asks for the news before the key has been answered.
bool TakesCommands(NetFourCC state) {
  return state == STATE_IDLE || state == STATE_SKEY || state == STATE_AUTH || state == STATE_ACCOUNT;
}

uint32_t Now(LobbyApiRef* api) { return LobbyTransportTick(api->transport); }

template <size_t N>
void ReadText(char (&out)[N], const char* body, const char* key) {
  TagFieldGetString(TagFieldFind(body, key), out, int32_t(N), "");
}

void CopyBody(char* out, int32_t size, const char* body) { TagFieldCopy(out, size, body); }

// Callback slots.
int32_t AddSlot(LobbyApiRef* api, int32_t kind, LobbyApiCallback callback, void* user) {
  for (int32_t slot = 0; slot < LOBBY_CALLBACK_SLOTS; ++slot) {
    if (api->callbacks[slot].kind == -1) {
      api->callbacks[slot] = {kind, callback, user};
      return slot | LOBBY_HANDLE_BIT;
    }
  }
  return -1;
}

// Clears the slot only; a once record in user must be freed by the caller.
void FreeSlot(LobbyApiRef* api, int32_t handle) {
  const int32_t slot = handle & ~LOBBY_HANDLE_BIT;
  if (slot >= 0 && slot < LOBBY_CALLBACK_SLOTS) api->callbacks[slot] = {-1, nullptr, nullptr};
}

void OnceCall(LobbyApiRef* api, const LobbyApiEvent* event, void* user) {
  auto* once = static_cast<OnceRecord*>(user);
  const LobbyApiCallback callback = once->callback;
  void* callbackUser = once->user;
  // Slot and record go before the call, so the callback can register again or disconnect without
  // being run a second time. Its function and user value were copied out for that.
  FreeSlot(api, once->handle);
  NetMemFree(once, LOBBY_API_MEMTAG, api->recordGroup);
  if (callback != nullptr) callback(api, event, callbackUser);
}

int32_t OnceAdd(LobbyApiRef* api, int32_t kind, LobbyApiCallback callback, void* user) {
  auto* once = static_cast<OnceRecord*>(NetMemAlloc(sizeof(OnceRecord), LOBBY_API_MEMTAG, api->recordGroup));
  if (once == nullptr) return -1;
  const int32_t handle = AddSlot(api, kind, OnceCall, once);
  if (handle < 0) {
    NetMemFree(once, LOBBY_API_MEMTAG, api->recordGroup);
    return -1;
  }
  *once = {handle, ONCE_TAG, Now(api), callback, user};
  return handle;
}

// Takes a handle or a bare slot number. Slots without OnceCall are left alone with the answer 0,
// because their user pointer is not a once record.
int32_t OnceRemove(LobbyApiRef* api, int32_t handle) {
  const int32_t slot = handle & ~LOBBY_HANDLE_BIT;
  if (slot < 0 || slot >= LOBBY_CALLBACK_SLOTS || api->callbacks[slot].function != OnceCall) return 0;
  NetMemFree(api->callbacks[slot].user, LOBBY_API_MEMTAG, api->recordGroup);
  FreeSlot(api, handle);
  return 1;
}

// Transactions.
LobbyTransaction* TransAdd(LobbyApiRef* api, NetFourCC code, LobbyApiCallback callback, void* user) {
  if (api->transactionCount >= LOBBY_TRANSACTIONS) return nullptr;
  LobbyTransaction* entry = &api->transactions[api->transactionCount++];
  *entry = {api->nextTransactionId, code, Now(api), -1, callback, user};
  // Ids run from 1 to 4095 and then start over; 0 stays free for events without a transaction.
  api->nextTransactionId = api->nextTransactionId >= 4095 ? 1 : api->nextTransactionId + 1;
  return entry;
}

// Closes the gap and keeps the entries in the order they were added, because CheckTimeout takes
// entry 0 for the oldest.
void TransRemoveAt(LobbyApiRef* api, int32_t index) {
  std::memmove(&api->transactions[index], &api->transactions[index + 1],
               sizeof(LobbyTransaction) * size_t(api->transactionCount - index - 1));
  --api->transactionCount;
}

// Matches a packet to the transaction sent first, and only if the codes agree. With news sent as
// number 5 and sele as 6, a sele packet arriving first takes neither. The empty result has id 0
// and no callback.
LobbyTransaction TransTake(LobbyApiRef* api, NetFourCC code) {
  int32_t earliest = -1;
  for (int32_t index = 0; index < api->transactionCount; ++index) {
    const int32_t sequence = api->transactions[index].sendSequence;
    if (sequence >= 0 && (earliest < 0 || sequence < api->transactions[earliest].sendSequence)) earliest = index;
  }
  if (earliest < 0 || api->transactions[earliest].code != code) return {};
  const LobbyTransaction taken = api->transactions[earliest];
  TransRemoveAt(api, earliest);
  return taken;
}

void TransClear(LobbyApiRef* api) { api->transactionCount = 0; }

bool SendTrans(LobbyApiRef* api, LobbyTransaction* entry, const char* text) {
  entry->sendSequence = api->sendSequence++;
  return LobbyTransportSend(api->transport, entry->code, 0, text != nullptr ? text : "", -1) == 0;
}

// Encodes PASS in the merged text; false when the password cannot be sent as it is.
bool EncodePassword(LobbyApiRef* api, char* merged) {
  const char* value = TagFieldFind(merged, "PASS");
  char password[LOBBY_PASSWORD_MAX + 1] = {};
  if (value != nullptr) {
    // The call without a buffer gives the length, so a long password is refused instead of being
    // cut.
    if (TagFieldGetString(value, nullptr, 0, "") > LOBBY_PASSWORD_MAX) return false;
    TagFieldGetString(value, password, sizeof(password), "");
    for (const char* byte = password; *byte != 0; ++byte) {
      if (uint8_t(*byte) >= 0x80) {
        std::memset(password, 0, sizeof(password));
        return false;
      }
    }
  }
  // A missing PASS is encoded as an empty password, so a credential command that goes out carries
  // the field either way.
  char encoded[1 + ENCODED_SIZE] = {'~'};
  TextEncEncode(encoded + 1, ENCODED_SIZE, password, api->sessionKey, LOBBY_SESSION_KEY_SIZE, 16);
  std::memset(password, 0, sizeof(password));
  const bool fits = TagFieldSetString(merged, MERGED_SIZE, "PASS", encoded) >= 0;
  std::memset(encoded, 0, sizeof(encoded));
  return fits;
}

bool ConnectionProtected(LobbyApiRef* api) {
  return LobbyTransportStatus(api->transport, NetCode("secu")) != 0 ||
         LobbyTransportStatus(api->transport, NetCode("cryp")) != 0;
}

// 'madr' for a user in the open user list is answered locally.
bool AnswerAddressLocally(LobbyApiRef* api, const char* text, LobbyApiCallback callback, void* user) {
  // Without a callback or an open user list the question goes to the server, as it does for a name
  // not in the list.
  if (callback == nullptr || api->lists == nullptr || api->lists->lists[1].hash == nullptr) return false;
  char persona[sizeof(api->self.name)];
  ReadText(persona, text, "PERS");
  LobbySortList* users = api->lists->lists[1].list;
  for (int32_t index = 0; index < LobbySortCount(users); ++index) {
    const auto* record = static_cast<const LobbyUser*>(LobbySortGetAt(users, index));
    if (LobbyNameCompare(record->name, persona) != 0) continue;
    char answer[128] = {};
    TagFieldSetString(answer, sizeof(answer), "MADDR", record->pingAddress);
    // The callback runs before LobbyApiCommand returns, with id 0, and the answer text lives only
    // as long as this call.
    const LobbyApiEvent event{0, LOBBY_EVENT_REPLY, NetCode("madr"), 0, answer};
    callback(api, &event, user);
    return true;
  }
  return false;
}

void ConnectRedirector(LobbyApiRef* api) {
  // A leading asterisk asks for a secure connection. It goes to the port after the given one,
  // 10001 for 10000, unless the transport already reports cryp; then the given port is used.
  const bool wantsSecure = api->server[0] == '*';
  const char* name = wantsSecure ? api->server + 1 : api->server;
  LobbyTransportDisconnect(api->transport);
  if (!wantsSecure || LobbyTransportStatus(api->transport, NetCode("cryp")) != 0) {
    LobbyTransportConnect(api->transport, name, 0, api->redirectorPort);
  } else {
    LobbyTransportConnect(api->transport, name, 0, api->redirectorPort + 1);
    LobbyTransportSetSecure(api->transport, 1);
  }
  api->state = STATE_REDIRECT;
  // Forgets the last update time, so that a gap from before this attempt does not lengthen the new
  // deadline.
  api->lastClockSet = 0;
  api->deadline = Now(api) + api->connectTimeout;
}

void CheckTimeout(LobbyApiRef* api) {
  const uint32_t now = Now(api);
  // Updates more than 5000 ms apart push the deadline back by the gap, as nothing was read
  // meanwhile: after 60 seconds without an update it moves by 60000.
  if (api->lastClockSet && now - api->lastClock > SUSPEND_GAP_MS) api->deadline += now - api->lastClock;
  // The signed difference keeps the comparison right when the tick counter wraps.
  if (int32_t(now - api->deadline) > 0) {
    LobbyApiDisconnectReason(api, NetCode("time"), nullptr);
    return;
  }
  if (api->transactionCount > 0 && now - api->transactions[0].start > api->transactionTimeout) {
    LobbyApiDisconnectReason(api, NetCode("time"), nullptr);
    return;
  }
  api->lastClock = now;
  api->lastClockSet = 1;
}

// True when the update must stop.
bool HandleRedirect(LobbyApiRef* api, uint32_t code, uint32_t status, const char* body, int32_t length) {
  if (code == LOBBY_NOTICE_CODE && status == LOBBY_NOTICE_CONNECTED) {
    // Both requests go out without a transaction, so their answers are recognised by code alone.
    LobbyTransportSend(api->transport, NetCode("@tic"), 0, "RC4+MD5-V2", -1);
    LobbyTransportSend(api->transport, NetCode("@dir"), 0, api->base, -1);
    return false;
  }
  if (code == NetCode("@tic")) {
    LobbyTransportSetKey(api->transport, body, length);
    return false;
  }
  if (code == NetCode("@dir")) {
    // Must be read while the redirector connection is up; StartSession sends it to the lobby
    // later.
    api->redirectorLocal = uint32_t(LobbyTransportStatus(api->transport, NetCode("ladr")));
    if (TagFieldFind(body, "DIRECT") == nullptr) {
      api->lobbyAddress = TagFieldGetAddress(TagFieldFind(body, "ADDR"), 0);
      api->lobbyPort = TagFieldGetNumber(TagFieldFind(body, "PORT"), api->lobbyPort);
    } else {
      api->lobbyAddress = 0;
    }
    api->session = TagFieldGetNumber(TagFieldFind(body, "SESS"), 0);
    ReadText(api->mask, body, "MASK");
    // Copied out before the disconnect, because body is the transport's own packet and does not
    // outlast the connection.
    char down[256] = {};
    ReadText(down, body, "DOWN");
    LobbyTransportDisconnect(api->transport);
    // An answer with DIRECT or without a usable address ends the attempt with the reason down.
    if (api->lobbyAddress == 0) {
      LobbyApiDisconnectReason(api, NetCode("down"), down);
      return true;
    }
    api->state = STATE_CONNECTING;
    LobbyApiServerPing(api);
    LobbyTransportConnect(api->transport, nullptr, api->lobbyAddress, api->lobbyPort);
    return true;
  }
  if (code == LOBBY_NOTICE_CODE && status == LOBBY_NOTICE_LOST) {
    // When the lost connection reports cryp, the key is dropped and the state goes back to
    // STATE_INIT, so the next update connects again. Otherwise the attempt ends here.
    if (LobbyTransportStatus(api->transport, NetCode("cryp")) != 0) {
      LobbyTransportSetKey(api->transport, nullptr, 0);
      api->state = STATE_INIT;
    } else {
      LobbyApiDisconnectReason(api, NetCode("rdir"), nullptr);
    }
    return true;
  }
  return false;
}

// Reports the connection once the news reply is in, even a failed one, which leaves config as it
// was. This event also fires the callback given to LobbyApiConnect.
void NewsDone(LobbyApiRef* api, const LobbyApiEvent* event, void*) {
  if (event->status == 0 && event->data != nullptr) {
    CopyBody(api->config, sizeof(api->config), static_cast<const char*>(event->data));
  }
  LobbyApiDispatch(api, LOBBY_EVENT_CONNECTION, 0, NetCode("conn"), 0, nullptr);
}

void StartSession(LobbyApiRef* api) {
  char text[128] = {};
  TagFieldSetAddress(text, sizeof(text), "ADDR", api->redirectorLocal);
  TagFieldSetNumber(text, sizeof(text), "PORT", LobbyTransportStatus(api->transport, NetCode("lprt")));
  LobbyTransportSend(api->transport, NetCode("addr"), 0, text, -1);
  std::memset(text, 0, sizeof(text));
  TagFieldSetBinary(text, sizeof(text), "SKEY", LOBBY_SKEY_TEXT, int32_t(sizeof(LOBBY_SKEY_TEXT) - 1));
  LobbyTransportSend(api->transport, NetCode("skey"), 0, text, -1);
  std::memset(text, 0, sizeof(text));
  // The state must change before the command below, which LobbyApiCommand refuses while
  // connecting.
  api->state = STATE_SKEY;
  LobbyApiCommand(api, NetCode("news"), "NAME=client.cfg", NewsDone, nullptr);
}

void EchoPing(LobbyApiRef* api, const char* body) {
  char echo[ECHO_SIZE] = {};
  CopyBody(echo, sizeof(echo), body);
  if (api->serverRoundTrip > 0) TagFieldSetNumber(echo, sizeof(echo), "TIME", api->serverRoundTrip);
  LobbyTransportSend(api->transport, NetCode("~png"), 0, echo, -1);
}

void TakePersona(LobbyApiRef* api, const char* body) {
  std::memset(&api->self, 0, sizeof(api->self));
  ReadText(api->self.name, body, "PERS");
  LobbyApiParseUserAddr(&api->self, body);
  ReadText(api->lkey, body, "LKEY");
  const int32_t idle = TagFieldGetNumber(TagFieldFind(body, "IDLE"), 0);
  if (idle > 0) api->idleTimeout = uint32_t(idle);
  api->serverPingSet = 1;
  api->serverPingTime = Now(api);
}

void TakeSelection(LobbyApiRef* api, const char* body) {
  if (TagFieldGetNumber(TagFieldFind(body, "STATS"), 0) != 0) {
    // The received figure starts afresh only on the change from off to on; a repeated request
    // keeps it.
    if (!api->stats.requested) api->stats.received = 0;
    api->stats.requested = 1;
  } else {
    api->stats.requested = 0;
    api->stats.received = 0;
  }
}

// The handling of one packet after its transaction and the redirector.
void HandlePacket(LobbyApiRef* api, uint32_t code, uint32_t status, char* body) {
  if (code == LOBBY_NOTICE_CODE && status == LOBBY_NOTICE_CONNECTED) {
    StartSession(api);
    return;
  }
  // An accepted skey or sele reply ends the key exchange, but only skey brings the key that
  // EncodePassword uses.
  if (api->state == STATE_SKEY && status == 0 && (code == NetCode("skey") || code == NetCode("sele"))) {
    if (code == NetCode("skey")) {
      std::memset(api->sessionKey, 0, sizeof(api->sessionKey));
      TagFieldGetBinary(TagFieldFind(body, "SKEY"), api->sessionKey, sizeof(api->sessionKey));
      ReadText(api->dp, body, "DP");
    }
    api->state = STATE_IDLE;
    api->serverPingSet = 1;
    api->serverPingTime = Now(api);
  }
  if (code == LOBBY_NOTICE_CODE && status == LOBBY_NOTICE_LOST) {
    // While connecting to the lobby a lost notice is ignored, and the deadline decides when to
    // give up.
    if (api->state != STATE_CONNECTING) LobbyApiDisconnectReason(api, NetCode("serv"), nullptr);
    return;
  }
  if (code == NetCode("auth") && status == 0) {
    api->state = STATE_AUTH;
    ReadText(api->account, body, "NAME");
  }
  if (code == NetCode("acct") && status == 0) api->state = STATE_ACCOUNT;
  if (code == NetCode("snap")) {
    // Only the last awaited reply sets the channel: with two requests open, the first reply lowers
    // the count to 1 and leaves the channel at 0.
    if (api->snapsAwaited > 0) --api->snapsAwaited;
    if (api->snapsAwaited == 0 && status == 0) api->snapshotChannel = TagFieldGetNumber(TagFieldFind(body, "CHAN"), 0);
  }
  if (code == NetCode("auth")) CopyBody(api->authReply, sizeof(api->authReply), body);
  if (code == NetCode("pers")) {
    CopyBody(api->persReply, sizeof(api->persReply), body);
    if (status == 0) TakePersona(api, body);
  }
  if (code == NetCode("sele") && status == 0) TakeSelection(api, body);
  if ((code >> 24) == '+') LobbyApiAsyncDispatch(api, body, code, status);
  if ((code == NetCode("move") || code == NetCode("room")) && status == 0) LobbyApiRoomReply(api, body);
  if ((code >> 24) == '$') LobbyApiDispatch(api, LOBBY_EVENT_ASYNC, 0, code, status, body);
}

// One received packet; false when the update must stop at once.
bool ProcessPacket(LobbyApiRef* api, uint32_t code, uint32_t status, char* body, int32_t length) {
  // Whatever the packet is, it extends the deadline, so server pings keep a quiet session from
  // timing out.
  api->deadline = Now(api) + api->idleTimeout;
  if (code == NetCode("~png")) {
    EchoPing(api, body);
    return true;
  }
  const NetFourCC state = api->state;
  const LobbyTransaction taken = TransTake(api, code);
  // Listeners and the transaction's callback run before HandlePacket, so during an auth reply they
  // still see the earlier state. The transaction is already removed, which frees its place for a
  // new command.
  LobbyApiDispatch(api, LOBBY_EVENT_REPLY, taken.id, code, status, body);
  if (taken.callback != nullptr) {
    const LobbyApiEvent event{taken.id, LOBBY_EVENT_REPLY, code, status, body};
    taken.callback(api, &event, taken.user);
  }
  // A callback that disconnected took the packet with it.
  if (LobbyTransportPeek(api->transport, nullptr, nullptr, nullptr) < 0) return true;
  if (state == STATE_REDIRECT && api->state == STATE_REDIRECT) {
    return !HandleRedirect(api, code, status, body, length);
  }
  HandlePacket(api, code, status, body);
  return true;
}

// True when the update must stop at once.
bool ReadPackets(LobbyApiRef* api) {
  uint32_t code = 0;
  uint32_t status = 0;
  char* body = nullptr;
  while (api->state != STATE_OFFLINE) {
    const int32_t length = LobbyTransportPeek(api->transport, &code, &status, &body);
    if (length < 0) return false;
    if (!ProcessPacket(api, code, status, body, length)) return true;
    // A handler may have disconnected and lost the packet, so it is removed only if one is still
    // there.
    if (LobbyTransportPeek(api->transport, nullptr, nullptr, nullptr) >= 0) {
      LobbyTransportRecv(api->transport, nullptr, nullptr, nullptr, 0);
    }
  }
  return false;
}

// Open transactions are dropped without calling their callbacks, so a caller learns of the end
// from the connection event. The lists are null during a game.
void ResetSession(LobbyApiRef* api) {
  LobbyTransportDisconnect(api->transport);
  if (api->lists != nullptr) {
    for (int32_t number = 0; number < LOBBY_LIST_COUNT; ++number) LobbyApiListEmpty(api, api->lists, number);
  }
  TransClear(api);
  LobbyApiPingReset(api);
  api->nextTransactionId = 1;
  std::memset(&api->self, 0, sizeof(api->self));
}

}  // namespace

void LobbyApiDispatch(LobbyApiRef* api, int32_t kind, uint32_t id, NetFourCC code, uint32_t status, void* data) {
  if (kind < LOBBY_EVENT_REPLY || kind > LOBBY_EVENT_UPDATE) return;
  const LobbyApiEvent event{id, kind, code, status, data};
  for (int32_t slot = 0; slot < LOBBY_CALLBACK_SLOTS; ++slot) {
    // The slot is copied because the callback may free or reuse it during the call.
    const LobbyCallbackSlot entry = api->callbacks[slot];
    if (entry.kind == kind && entry.function != nullptr) entry.function(api, &event, entry.user);
  }
}

void LobbyApiDisconnectReason(LobbyApiRef* api, NetFourCC reason, const char* text) {
  if (api->state != STATE_OFFLINE) {
    // Set before the event, so a callback that disconnects again causes no second event and one
    // that sends a command is refused. The session is reset only after the callbacks have run.
    api->state = STATE_OFFLINE;
    LobbyApiDispatch(api, LOBBY_EVENT_CONNECTION, 0, NetCode("disc"), reason, const_cast<char*>(text));
  }
  ResetSession(api);
}

LobbyApiRef* LobbyApiCreate(const char* text, void* user, LobbyApiPrintFunc print, int32_t memGroup) {
  const int32_t recordGroup = NetMemGroupCurrent();
  if (memGroup == 0) memGroup = recordGroup;
  auto* api = static_cast<LobbyApiRef*>(NetMemAlloc(sizeof(LobbyApiRef), LOBBY_API_MEMTAG, memGroup));
  if (api == nullptr) return nullptr;
  std::memset(api, 0, sizeof(*api));
  api->recordGroup = recordGroup;
  api->memGroup = memGroup;
  api->user = user;
  api->print = print;
  // Kind -1 means free; the zeroes from the memset would make the slots look taken.
  for (LobbyCallbackSlot& slot : api->callbacks) slot.kind = -1;
  NetMemGroupPush(memGroup);
  api->transport = LobbyTransportCreate(LOBBY_BUFFER_SIZE);
  api->lists = api->transport != nullptr ? LobbyApiListSetCreate(api) : nullptr;
  NetMemGroupPop();
  if (api->transport == nullptr || api->lists == nullptr) {
    LobbyTransportDestroy(api->transport);
    NetMemFree(api, LOBBY_API_MEMTAG, memGroup);
    return nullptr;
  }
  api->ping = LobbyPingCreate(LOBBY_PING_CAPACITY);  // none without raw sockets: no round trips shown
  api->state = STATE_OFFLINE;
  api->connectTimeout = 120000;
  api->idleTimeout = 60000;
  api->transactionTimeout = 30000;
  api->nextTransactionId = 1;
  LobbyApiPingReset(api);
  if (text != nullptr) {
    // Text with an equals sign is taken as ready tag fields, any other as the value of VERS. The
    // result goes to the redirector and into credential commands.
    if (std::strchr(text, '=') != nullptr) {
      TagFieldCopy(api->base, sizeof(api->base), text);
    } else {
      TagFieldSetString(api->base, sizeof(api->base), "VERS", text);
    }
    char version[32];
    NetFormat(version, sizeof(version), "%d.%d.%d.%d", 4, 9, 0, 0);
    TagFieldSetString(api->base, sizeof(api->base), "SDKVERS", version);
    TagFieldSetString(api->base, sizeof(api->base), "BUILDDATE", "Sep  7 2006");
  }
  return api;
}

void LobbyApiDestroy(LobbyApiRef* api) {
  if (api == nullptr) return;
  // Callbacks get the reason term while the transport and lists still exist; there is no event
  // when the state is already offline.
  LobbyApiDisconnectReason(api, NetCode("term"), nullptr);
  LobbyApiListSetDestroy(api);
  LobbyPingDestroy(api->ping);
  // Frees the records of once callbacks that have not fired. It needs recordGroup, so it must come
  // before the memset.
  for (int32_t slot = 0; slot < LOBBY_CALLBACK_SLOTS; ++slot) OnceRemove(api, slot);
  LobbyTransportDestroy(api->transport);
  const int32_t memGroup = api->memGroup;
  std::memset(api, 0, sizeof(*api));  // the session key goes with it
  NetMemFree(api, LOBBY_API_MEMTAG, memGroup);
}

// Only prepares the attempt; the next LobbyApiUpdate starts it. The callback runs once, on the
// first connection event, be it conn or disc. Returns its handle, which LobbyApiCancel accepts, 0
// without a callback, or -1 when it cannot be stored.
int32_t LobbyApiConnect(LobbyApiRef* api, const char* server, int32_t port, LobbyApiCallback callback, void* user,
                        int32_t timeout) {
  api->lobbyAddress = 0;
  api->redirectorPort = port;
  api->lobbyPort = port;
  // Anything below 5000 ms, zero and negative values included, becomes 5000.
  api->connectTimeout = timeout > int32_t(MIN_CONNECT_TIMEOUT) ? uint32_t(timeout) : MIN_CONNECT_TIMEOUT;
  TransClear(api);
  api->snapsAwaited = 0;
  LobbyApiPingReset(api);
  int32_t handle = 0;
  if (callback != nullptr) {
    handle = OnceAdd(api, LOBBY_EVENT_CONNECTION, callback, user);
    if (handle < 0) return -1;
  }
  std::memset(api->server, 0, sizeof(api->server));
  if (server != nullptr) NetStrCopy(api->server, server, sizeof(api->server));
  api->state = STATE_INIT;
  return handle;
}

void LobbyApiDisconnect(LobbyApiRef* api, NetFourCC reason) { LobbyApiDisconnectReason(api, reason, nullptr); }

// Frees the lists and the ping object for the length of a game, so code that uses the lists has to
// allow for null until LobbyApiLeaveGame creates them again. A second call does nothing.
void LobbyApiEnterGame(LobbyApiRef* api) {
  if (api->inGame) return;
  char text[256] = {};
  TagFieldPrintf(text, sizeof(text),
                 "INGAME=%d MESGS=%d MESGTYPES=%f USERS=%d GAMES=%d MYGAME=%d ROOMS=%d ASYNC=%d USERSETS=%d "
                 "STATS=%d",
                 1, 1, 0x02010080u, 0, 0, 0, 0, 0, 0, 0);
  LobbyApiCommand(api, NetCode("sele"), text, nullptr, nullptr);
  LobbyPingDestroy(api->ping);
  api->ping = nullptr;
  LobbyApiListSetDestroy(api);
  LobbyApiPingReset(api);
  api->inGame = 1;
}

void LobbyApiLeaveGame(LobbyApiRef* api) {
  if (!api->inGame) return;
  api->serverPingSet = 1;
  api->serverPingTime = Now(api);
  NetMemGroupPush(api->memGroup);
  api->lists = LobbyApiListSetCreate(api);
  NetMemGroupPop();
  api->ping = LobbyPingCreate(LOBBY_PING_CAPACITY);
  LobbyApiCommand(api, NetCode("sele"), "INGAME=0", nullptr, nullptr);
  api->inGame = 0;
}

int32_t LobbyApiAddCallback(LobbyApiRef* api, int32_t kind, LobbyApiCallback callback, void* user) {
  return AddSlot(api, kind, callback, user);
}

int32_t LobbyApiRemoveCallback(LobbyApiRef* api, int32_t handle) {
  const int32_t slot = handle & ~LOBBY_HANDLE_BIT;
  if (slot < 0 || slot >= LOBBY_CALLBACK_SLOTS || api->callbacks[slot].kind == -1) return 0;
  if (api->callbacks[slot].function == OnceCall) return OnceRemove(api, handle);
  FreeSlot(api, handle);
  return 1;
}

// Returns the transaction id when the command was sent, otherwise one of the LOBBY_COMMAND codes.
// The callback gets the reply during a later LobbyApiUpdate, apart from a madr that is answered
// locally.
int32_t LobbyApiCommand(LobbyApiRef* api, NetFourCC code, const char* text, LobbyApiCallback callback, void* user) {
  if (!TakesCommands(api->state)) return LOBBY_COMMAND_NOT_NOW;
  if (text == nullptr) text = "";
  if (code == NetCode("madr") && AnswerAddressLocally(api, text, callback, user)) return LOBBY_COMMAND_LOCAL;
  char merged[MERGED_SIZE] = {};
  const char* body = text;
  if (IsCredentialCommand(code)) {
    // Checked before the credentials are merged: on an unprotected connection the session ends
    // instead of sending them.
    if (!ConnectionProtected(api)) {
      LobbyApiDisconnectReason(api, LOBBY_REASON_INSECURE, nullptr);
      return LOBBY_COMMAND_INSECURE;
    }
    TagFieldCopy(merged, sizeof(merged), api->base);
    if (TagFieldMerge(merged, sizeof(merged), text) < 0 || !EncodePassword(api, merged)) {
      std::memset(merged, 0, sizeof(merged));
      return LOBBY_COMMAND_BAD_PASSWORD;
    }
    body = merged;
  }
  // Refusing here comes before the list is emptied and the snapshot counted, and the use of the
  // entry from TransAdd below relies on it.
  if (api->transactionCount >= LOBBY_TRANSACTIONS) {
    std::memset(merged, 0, sizeof(merged));
    return LOBBY_COMMAND_FULL;
  }
  if (code == NetCode("snap")) {
    const int32_t channel = TagFieldGetNumber(TagFieldFind(text, "CHAN"), 0);
    if (channel >= 5 && channel <= 8 && api->lists != nullptr) LobbyApiListEmpty(api, api->lists, channel);
    api->snapshotChannel = 0;
    ++api->snapsAwaited;
  }
  // A room found in the open room list adds its number as IDENT; otherwise the text goes out as
  // given.
  if (code == NetCode("move") && api->lists != nullptr && api->lists->lists[0].hash != nullptr) {
    char name[36] = {};
    ReadText(name, text, "NAME");
    const LobbySortNode* node = LobbyApiListFind(api, 0, name);
    if (node != nullptr) {
      TagFieldCopy(merged, sizeof(merged), text);
      TagFieldSetNumber(merged, sizeof(merged), "IDENT", static_cast<const LobbyRoom*>(*node)->id);
      body = merged;
    }
  }
  LobbyTransaction* entry = TransAdd(api, code, callback, user);
  const uint32_t id = entry->id;
  const bool queued = SendTrans(api, entry, body);
  // Wiped after sending because merged may hold credentials.
  std::memset(merged, 0, sizeof(merged));
  if (!queued) {
    for (int32_t index = api->transactionCount - 1; index >= 0; --index) {
      if (api->transactions[index].id == id) TransRemoveAt(api, index);
    }
    return LOBBY_COMMAND_NOT_QUEUED;
  }
  return int32_t(id);
}

// Cancelling a transaction only removes its callback. The entry stays, because TransTake pairs
// replies with the order of sending and would otherwise mismatch the next one. An id of -1 covers
// every open transaction; a once handle is freed at once.
int32_t LobbyApiCancel(LobbyApiRef* api, int32_t id) {
  if (id == 0 || id < -1) return 0;
  if (id > 0 && (id & LOBBY_HANDLE_BIT)) {
    OnceRemove(api, id);
    return 1;
  }
  int32_t matched = 0;
  for (int32_t index = 0; index < api->transactionCount; ++index) {
    LobbyTransaction& entry = api->transactions[index];
    if (id == -1 || entry.id == uint32_t(id)) {
      entry.callback = nullptr;
      matched = 1;
    }
  }
  return matched;
}

// The pointers lead into live session data, so they change with later packets and must not be kept
// past LobbyApiDestroy. Unknown selectors give null.
void* LobbyApiGetData(LobbyApiRef* api, NetFourCC selector) {
  switch (selector) {
    case NetCode("acct"):
    case NetCode("user"): return api->account;
    case NetCode("autd"): return api->authReply;
    case NetCode("perd"): return api->persReply;
    case NetCode("conf"): return api->config;
    case NetCode("part"): return api->dp;
    case NetCode("lkey"): return api->lkey[0] != 0 ? api->lkey : nullptr;
    case NetCode("pers"): return api->self.name;
    case NetCode("self"): return &api->self;
    case NetCode("room"): return api->roomName;
    case NetCode("serv"): return &api->stats;
    case NetCode("list"): return api->lists;
    case NetCode("slus"): return const_cast<char*>(TagFieldFind(api->base, "SLUS"));
    case NetCode("vers"): return const_cast<char*>(TagFieldFind(api->base, "VERS"));
    default: return nullptr;
  }
}

// Must be called regularly, since connecting, timeouts, reading and pings advance only here. The
// state is read again after the timeout check because that can end the session.
void LobbyApiUpdate(LobbyApiRef* api) {
  if (api == nullptr || api->transport == nullptr) return;
  if (api->state == STATE_INIT) ConnectRedirector(api);
  if (api->state != STATE_OFFLINE) CheckTimeout(api);
  if (api->state == STATE_OFFLINE) return;
  if (!api->inGame) LobbyApiPingStep(api);
  // The redirector step has dropped or switched the connection, so the rest waits for the next
  // update.
  if (ReadPackets(api)) return;
  LobbyApiListUpdate(api);
  if (api->serverPingSet && int32_t(Now(api) - api->serverPingTime) >= 0) {
    LobbyApiServerPing(api);
    api->serverPingTime = Now(api) + LOBBY_SERVER_PING_MS;
  }
  LobbyApiDispatch(api, LOBBY_EVENT_UPDATE, 0, 0, 0, nullptr);
}

NetFourCC LobbyApiState(const LobbyApiRef* api) { return api->state; }
