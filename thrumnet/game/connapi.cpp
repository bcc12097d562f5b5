/*
 * Drives a game link and a voice link to the other members of a session through the CONNAPI_STATUS
 * states. ConnApiUpdate, called by the application or the idle hook, hands the permitted link
 * types to the clients and moves their links on in AdvanceGame and AdvanceVoip. A link that times
 * out can wait in MNGL while Resolve asks the NAT helper for a new address, then starts again from
 * INIT. Removals are marked at once but carried out at the end of an update, because they shift
 * the client array that the loops walk.
 */
#include "thrumnet/game/connapi.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/settings.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/game/netgamelink.h"
#include "thrumnet/game/netgameutil.h"
#include "thrumnet/netconn/netconn.h"
#include "thrumnet/proto/protonat.h"
#include "thrumnet/proto/prototunnel.h"
#include "thrumnet/proto/protoupnp.h"
#include "thrumnet/voip/voip.h"

namespace {

constexpr uint16_t kVoipPort = 6000;
constexpr uint16_t kFlagRemove = 1;
// Set when a resolve succeeded with the tunnel on. The client's other link then takes over the
// resolved port instead of asking the NAT helper again, as both links share one tunnel.
constexpr uint16_t kFlagResolvedForTunnel = 2;
constexpr uint16_t kLinkGame = 1;
constexpr uint16_t kLinkVoip = 2;
constexpr int32_t kMappingDeleteWaitMs = 2000;

// One member's links and the handles they hold. Entries are zero-filled on adding and shifted with
// memmove on removal, so the fields must stay trivially copyable, and a pointer to an entry may
// mean another client after an update.
struct ConnApiClient {
  uint32_t publicAddress;
  uint32_t localAddress;
  char description[CONNAPI_DESCRIPTION_SIZE];
  ConnApiLink game;
  ConnApiLink voip;
  NetGameUtilRef* util;
  NetGameLinkRef* link;
  int32_t distValue;
  uint32_t connectStart;
  // 0 means no tunnel.
  int32_t tunnelId;
  // -1 means no connection, since 0 is a valid one; zero-filling alone is therefore not enough for
  // a new entry.
  int16_t voipConnection;
  uint16_t linkTypes;
  uint16_t flags;
};

// Stands in for a null callback, so Report can call without a test.
void NoCallback(ConnApiRef*, const ConnApiCallbackInfo*, void*) {}

}  // namespace

// The memory comes from NetMemAlloc and is cleared with memset, so no constructors run; fields
// that need one cannot be added here.
struct ConnApiRef {
  ConnApiCallback callback;
  void* user;
  int32_t memGroup;
  uint16_t gamePort;
  uint16_t linkTypes;
  uint32_t gameServer;
  int32_t linkBuffer;
  NetGameUtilRef* util;
  NatHelperRef* nat;
  ProtoTunnelRef* tunnel;
  ProtoUpnpRef* upnp;
  VoipRef* voip;
  int32_t voipOwned;
  char tunnelKey[32];
  uint16_t tunnelPort;
  char natServer[48];
  char ownName[96];
  int32_t selfIndex;
  uint32_t sessionNumber;
  int32_t connectTimeout;
  int32_t linkTimeout;
  int32_t natTimeout;
  int32_t utilInput;
  int32_t utilOutput;
  int32_t utilWidth;
  char sessionText[128];
  // Set after an outcome went to the NAT helper; until the helper is done with it, no new resolve
  // starts.
  int32_t reportPending;
  uint8_t resolveOnTimeout;
  uint8_t tunnelOn;
  uint8_t upnpOn;
  uint8_t voipAllowed;
  uint8_t peerMode;
  uint8_t reportRemovals;
  uint8_t automatic;
  SocketRef* gameSocket;
  SocketRef* voipSocket;
  int32_t gameRole;
  int32_t clientCount;
  int32_t maxClients;
  ConnApiClient* clients;
};

namespace {

// The description is one block with fixed offsets: the name takes bytes 70 to 101 and the id bytes
// 102 to 135, which ends exactly at the size of 136.
const char* NameOf(const ConnApiClient& client) { return client.description + CONNAPI_NAME_OFFSET; }
const char* IdOf(const ConnApiClient& client) { return client.description + CONNAPI_ID_OFFSET; }

// Finds the own entry by exact name; the first match wins and -1 means not listed. The result is
// cached in selfIndex, so it has to be computed again whenever the list or the own name changes.
int32_t FindSelf(const ConnApiRef* conn) {
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    if (std::strcmp(NameOf(conn->clients[index]), conn->ownName) == 0) return index;
  }
  return -1;
}

// The callback runs synchronously, often from inside the update loops. ConnApiRemoveClient leaves
// the array in place and so does not disturb those loops.
void Report(ConnApiRef* conn, int32_t index, int32_t type, int32_t oldStatus, int32_t newStatus) {
  if (oldStatus == newStatus) return;
  const ConnApiCallbackInfo info{index, type, oldStatus, newStatus};
  conn->callback(conn, &info, conn->user);
}

// Both ends must build the same name, so the member with the lower list index comes first. With
// Ann at 1, Bob at 3, kind "game" and session 0x2a, both get "Ann-Bob-game-0000002a". This relies
// on both sides holding the members in the same relative order.
void LinkName(const ConnApiRef* conn, int32_t index, const char* kind, char* out, int32_t size) {
  const char* own = conn->ownName;
  const char* other = NameOf(conn->clients[index]);
  const bool ownFirst = conn->selfIndex >= 0 && conn->selfIndex < index;
  NetFormat(out, size, "%s-%s-%s-%08x", ownFirst ? own : other, ownFirst ? other : own, kind, conn->sessionNumber);
}

// A configured game server overrides the members' addresses. Otherwise a member with the same
// public address as the own entry is taken to be on the same local network and is reached by its
// local address.
uint32_t ChooseAddress(const ConnApiRef* conn, const ConnApiClient& client) {
  if (conn->gameServer != 0) return conn->gameServer;
  const int32_t self = conn->selfIndex;
  if (self >= 0 && client.publicAddress == conn->clients[self].publicAddress) return client.localAddress;
  return client.publicAddress;
}

// The link goes before the util, because it was built on the transport the util handed out.
// Clearing both pointers makes a repeated call harmless.
void CloseGame(ConnApiClient& client) {
  if (client.link) NetGameLinkDestroy(client.link);
  client.link = nullptr;
  if (client.util) NetGameUtilDestroy(client.util);
  client.util = nullptr;
  client.game.status = CONNAPI_STATUS_DISC;
}

void CloseVoip(ConnApiRef* conn, ConnApiClient& client) {
  if (client.voipConnection >= 0 && conn->voip) VoipDisconnect(conn->voip, client.voipConnection);
  client.voipConnection = -1;
  client.voip.status = CONNAPI_STATUS_DISC;
}

void CloseClient(ConnApiRef* conn, ConnApiClient& client) {
  CloseGame(client);
  CloseVoip(conn, client);
  // The tunnel is freed after both links are closed, because they share it.
  if (conn->tunnelOn && conn->tunnel && client.tunnelId != 0) ProtoTunnelFree(conn->tunnel, client.tunnelId, nullptr);
  client.tunnelId = 0;
}

// Tells the NAT helper how a resolved link turned out: 0 when it came up, 1 when it failed. Links
// that never went through a resolve are skipped, and clearing the flag keeps an outcome from being
// reported twice.
void ReportOutcome(ConnApiRef* conn, ConnApiLink& link, int32_t outcome) {
  if (!link.resolving) return;
  if (conn->nat) NatHelperReport(conn->nat, outcome, -1);
  conn->reportPending = 1;
  link.resolving = 0;
}

// Gives a client one tunnel for both its links; whichever link starts first allocates it and the
// other finds tunnelId already set.
void AllocateTunnel(ConnApiRef* conn, int32_t index, uint32_t address) {
  ConnApiClient& client = conn->clients[index];
  if (!conn->tunnelOn || conn->tunnel == nullptr || client.tunnelId != 0) return;
  ProtoTunnelDesc desc{};
  desc.remoteAddress = address;
  desc.virtualPorts[0] = conn->gamePort;
  desc.portFlags[0] = PROTOTUNNEL_PORT_SCRAMBLED;
  desc.virtualPorts[1] = kVoipPort;
  char name[160];
  LinkName(conn, index, "tunl", name, sizeof(name));
  char key[200];
  // The key is the shared tunnelKey followed by the link name, which is the same on both ends, so
  // each pair of members gets its own key without exchanging one.
  NetFormat(key, sizeof(key), "%s%s", conn->tunnelKey, name);
  // A failed allocation is stored as 0, so the next link that starts from INIT tries again.
  const int32_t id = ProtoTunnelAlloc(conn->tunnel, &desc, key);
  client.tunnelId = id > 0 ? id : 0;
}

// Takes one step, chosen by the status on entry, and reports once at the end by comparing with
// that status. DISC has no step of its own, so a link that was lost while active stays closed
// until the client is added anew.
int32_t AdvanceGame(ConnApiRef* conn, int32_t index) {
  ConnApiClient& client = conn->clients[index];
  ConnApiLink& link = client.game;
  const int32_t old = link.status;
  if (!(client.linkTypes & kLinkGame)) {
    // A link that never started stays in INIT, so it can still begin if its type is switched on
    // later.
    if (old == CONNAPI_STATUS_INIT || old == CONNAPI_STATUS_DISC) return 0;
    CloseGame(client);
  } else if (old == CONNAPI_STATUS_INIT) {
    const uint32_t address = ChooseAddress(conn, client);
    AllocateTunnel(conn, index, address);
    // The util and the link are created under the memory group captured in ConnApiCreate, whatever
    // group is current when the update runs.
    NetMemGroupPush(conn->memGroup);
    client.util = NetGameUtilCreate();
    NetMemGroupPop();
    if (client.util == nullptr) {
      link.status = CONNAPI_STATUS_DISC;
    } else {
      if (conn->utilInput) NetGameUtilControl(client.util, NetCode("minp"), conn->utilInput);
      if (conn->utilOutput) NetGameUtilControl(client.util, NetCode("mout"), conn->utilOutput);
      if (conn->utilWidth) NetGameUtilControl(client.util, NetCode("mwid"), conn->utilWidth);
      const int32_t self = conn->selfIndex;
      const char* ownId = self >= 0 ? IdOf(conn->clients[self]) : "";
      // In peer mode the member with the greater id listens, so the two ends reach opposite
      // answers without talking. With ids "a" and "b", "b" listens, and both ends name the
      // connection "b-a", listener first. Equal ids would make both sides connect.
      const bool listen = conn->peerMode ? std::strcmp(IdOf(client), ownId) < 0 : conn->gameRole == 1;
      char name[96];
      NetFormat(name, sizeof(name), "%s-%s", listen ? ownId : IdOf(client), listen ? IdOf(client) : ownId);
      char text[192];
      NetFormat(text, sizeof(text), "%s:%d:%d#%s", SocketAddrToText(address), link.localPort, link.remotePort, name);
      NetGameUtilConnect(client.util, listen ? 0x101 : 0x102, text);
      link.status = CONNAPI_STATUS_CONN;
      client.connectStart = NetClockMs();
    }
  } else if (old == CONNAPI_STATUS_CONN) {
    if (CommTransport* transport = NetGameUtilComplete(client.util)) {
      NetMemGroupPush(conn->memGroup);
      client.link = NetGameLinkCreate(transport, 0, conn->linkBuffer);
      NetMemGroupPop();
      if (client.link) {
        ReportOutcome(conn, link, 0);
        NetGameUtilStatus(client.util, NetCode("sock"), &conn->gameSocket, sizeof(conn->gameSocket));
        link.status = CONNAPI_STATUS_ACTV;
      } else {
        link.status = CONNAPI_STATUS_DISC;
      }
    }
    if (NetClockMs() - client.connectStart > uint32_t(conn->connectTimeout)) {
      CloseGame(client);
      // CloseGame has just set DISC, so the status is chosen afresh here. A link that fails after
      // its resolve ends as DISC; one that has not been resolved goes to MNGL if that is
      // permitted. With the defaults that is 10000 ms for the first attempt, then the resolve,
      // then another 10000 ms.
      if (link.resolving) {
        ReportOutcome(conn, link, 1);
        link.status = CONNAPI_STATUS_DISC;
      } else {
        link.status = conn->resolveOnTimeout ? CONNAPI_STATUS_MNGL : CONNAPI_STATUS_DISC;
      }
    }
  } else if (old == CONNAPI_STATUS_ACTV) {
    const NetGameLinkStats* stats = NetGameLinkStatus(client.link);
    // A link counts as lost when it is no longer open or when nothing has arrived for longer than
    // linkTimeout.
    if (!stats->open || stats->tick - stats->lastReceive > uint32_t(conn->linkTimeout)) CloseGame(client);
  }
  Report(conn, index, CONNAPI_CBTYPE_GAMEEVENT, old, link.status);
  return link.status == CONNAPI_STATUS_DISC ? 0 : 1;
}

// The voice counterpart of AdvanceGame. It keeps no clock of its own: the VoIP layer's status
// flags tell whether a connection came up or ended. The caller checks that conn->voip is set.
int32_t AdvanceVoip(ConnApiRef* conn, int32_t index) {
  ConnApiClient& client = conn->clients[index];
  ConnApiLink& link = client.voip;
  const int32_t old = link.status;
  if (!(client.linkTypes & kLinkVoip)) {
    if (old == CONNAPI_STATUS_INIT || old == CONNAPI_STATUS_DISC) return 0;
    CloseVoip(conn, client);
  } else if (old == CONNAPI_STATUS_INIT) {
    const uint32_t address = ChooseAddress(conn, client);
    AllocateTunnel(conn, index, address);
    const int32_t connection =
        VoipConnect(conn->voip, -1, reinterpret_cast<const uint8_t*>(IdOf(client)), address, link.remotePort,
                    link.localPort, 0);
    if (connection >= 0) {
      client.voipConnection = int16_t(connection);
      link.status = CONNAPI_STATUS_CONN;
    } else {
      // A connection refused at once goes to DISC without a resolve; the MNGL path is for attempts
      // that started and then failed.
      link.status = CONNAPI_STATUS_DISC;
    }
  } else if (old == CONNAPI_STATUS_CONN || old == CONNAPI_STATUS_ACTV) {
    const uint32_t flags = VoipConnStatus(conn->voip, client.voipConnection);
    if (old == CONNAPI_STATUS_CONN && (flags & VOIP_CONN_ESTABLISHED)) {
      ReportOutcome(conn, link, 0);
      conn->voipSocket = reinterpret_cast<SocketRef*>(intptr_t(VoipStatus(conn->voip, NetCode("sock"))));
      link.status = CONNAPI_STATUS_ACTV;
    } else if (flags & VOIP_CONN_DISCONNECTED) {
      // A drop after the link was active is final, as is a failure after a resolve. A first
      // failure while connecting may go on to the NAT helper.
      if (old == CONNAPI_STATUS_CONN && !link.resolving && conn->resolveOnTimeout) {
        link.status = CONNAPI_STATUS_MNGL;
      } else {
        if (link.resolving) ReportOutcome(conn, link, 1);
        link.status = CONNAPI_STATUS_DISC;
        client.voipConnection = -1;
      }
    }
  }
  Report(conn, index, CONNAPI_CBTYPE_VOIPEVENT, old, link.status);
  return link.status == CONNAPI_STATUS_DISC ? 0 : 1;
}

bool AnyConnecting(const ConnApiRef* conn) {
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    if (conn->clients[index].game.status == CONNAPI_STATUS_CONN ||
        conn->clients[index].voip.status == CONNAPI_STATUS_CONN) {
      return true;
    }
  }
  return false;
}

// Called again on each update while the link waits in MNGL, and never blocks. An idle helper is
// started; a busy one is polled, where 0 means still working, a positive result gives the new
// address and port, and a negative one closes the link. Nothing happens while some link is still
// connecting.
void Resolve(ConnApiRef* conn, int32_t index, int32_t kind) {
  ConnApiClient& client = conn->clients[index];
  ConnApiLink& link = kind == 0 ? client.game : client.voip;
  if (!(client.linkTypes & (kind == 0 ? kLinkGame : kLinkVoip)) || AnyConnecting(conn)) return;
  if (conn->tunnelOn && (client.flags & kFlagResolvedForTunnel)) {
    // Takes the port the other link already obtained. If the game link was resolved to port 40000,
    // the voice link also uses 40000 and starts again at once.
    link.remotePort = kind == 0 ? client.voip.remotePort : client.game.remotePort;
    link.status = CONNAPI_STATUS_INIT;
    return;
  }
  const int32_t old = link.status;
  link.resolving = 1;
  if (conn->nat == nullptr) {
    link.status = CONNAPI_STATUS_DISC;
  } else if (NatHelperStatus(conn->nat, NetCode("idle")) != 0) {
    char name[160];
    LinkName(conn, index, kind == 0 ? "game" : "voip", name, sizeof(name));
    // The socket of a link that came up earlier is preferred; without one the helper is started
    // with the port number.
    SocketRef* socket = kind == 0 ? conn->gameSocket : conn->voipSocket;
    if (socket) {
      NatHelperStartSocket(conn->nat, socket, name);
    } else {
      NatHelperStart(conn->nat, kind == 0 ? conn->gamePort : kVoipPort, name);
    }
  } else {
    NatHelperUpdate(conn->nat);
    uint32_t address = 0;
    uint16_t port = 0;
    const int32_t result = NatHelperResult(conn->nat, &address, &port);
    if (result == 0) return;
    if (result > 0) {
      // Both addresses are overwritten, so ChooseAddress returns the resolved one even for a
      // member it would otherwise reach locally. The client's other link uses it too when it next
      // starts.
      client.publicAddress = client.localAddress = address;
      link.remotePort = port;
      if (conn->tunnelOn) client.flags |= kFlagResolvedForTunnel;
      link.status = CONNAPI_STATUS_INIT;
    } else {
      link.status = CONNAPI_STATUS_DISC;
    }
  }
  Report(conn, index, kind == 0 ? CONNAPI_CBTYPE_GAMEEVENT : CONNAPI_CBTYPE_VOIPEVENT, old, link.status);
}

// The order matters: pending reports are polled first, then links advance, then waiting links are
// resolved. A link that times out in this pass can thus begin its resolve in the same pass, judged
// against the current state of the others.
void UpdateLinks(ConnApiRef* conn) {
  if (conn->reportPending && conn->nat) {
    NatHelperUpdate(conn->nat);
    if (NatHelperResult(conn->nat, nullptr, nullptr) != 0) conn->reportPending = 0;
  }
  bool busy = conn->reportPending != 0;
  // A joined member outside peer mode has one game link to look after, so the game loops stop
  // after the first entry that is not its own. Voice links go to every other member in both modes.
  const bool clientServer = conn->gameRole != 1 && !conn->peerMode;
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    if (index == conn->selfIndex) continue;
    AdvanceGame(conn, index);
    if (clientServer) break;
  }
  if (conn->voip) {
    for (int32_t index = 0; index < conn->clientCount; ++index) {
      if (index != conn->selfIndex) AdvanceVoip(conn, index);
    }
  }
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    if (index == conn->selfIndex) continue;
    if (conn->clients[index].game.status == CONNAPI_STATUS_MNGL && !busy) Resolve(conn, index, 0);
    // A link under resolve holds back those after it, and the voice pass below, until its outcome
    // is known, because they share one NAT helper.
    busy = busy || conn->clients[index].game.resolving;
    if (clientServer) break;
  }
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    if (index == conn->selfIndex) continue;
    if (conn->clients[index].voip.status == CONNAPI_STATUS_MNGL && !busy) Resolve(conn, index, 1);
    busy = busy || conn->clients[index].voip.resolving;
  }
  if (conn->tunnelOn && conn->tunnel) ProtoTunnelUpdate(conn->tunnel);
}

// The old statuses are read before closing, and the callbacks run before the array shifts, so the
// reported index still names the client being removed.
void Remove(ConnApiRef* conn, int32_t index) {
  ConnApiClient& client = conn->clients[index];
  const int32_t oldGame = client.game.status;
  const int32_t oldVoip = client.voip.status;
  CloseClient(conn, client);
  if (conn->reportRemovals == 1) {
    if (conn->linkTypes & kLinkGame) Report(conn, index, CONNAPI_CBTYPE_GAMEEVENT, oldGame, client.game.status);
    if (conn->linkTypes & kLinkVoip) Report(conn, index, CONNAPI_CBTYPE_VOIPEVENT, oldVoip, client.voip.status);
  }
  // Closes the gap. Removing index 1 of 4 moves 4 - 1 - 1 = 2 entries, so the former 2 and 3
  // become 1 and 2; removing the last one moves nothing. The own entry may have moved as well, so
  // selfIndex is looked up again.
  std::memmove(&conn->clients[index], &conn->clients[index + 1],
               size_t(conn->clientCount - index - 1) * sizeof(ConnApiClient));
  conn->clientCount -= 1;
  conn->selfIndex = FindSelf(conn);
}

}  // namespace

// Returns null if either allocation fails, freeing the first one when the second fails. The
// capacity is fixed here and is at least 1, which ConnApiDisconnect relies on when it clears entry
// 0.
ConnApiRef* ConnApiCreate(uint16_t gamePort, int32_t maxClients, ConnApiCallback callback, void* user) {
  const int32_t group = NetMemGroupCurrent();
  auto* conn = static_cast<ConnApiRef*>(NetMemAlloc(sizeof(ConnApiRef), CONNAPI_MEMTAG, group));
  if (conn == nullptr) return nullptr;
  std::memset(conn, 0, sizeof(*conn));
  conn->maxClients = maxClients < 1 ? 1 : maxClients;
  const int32_t bytes = conn->maxClients * int32_t(sizeof(ConnApiClient));
  conn->clients = static_cast<ConnApiClient*>(NetMemAlloc(bytes, CONNAPI_MEMTAG, group));
  if (conn->clients == nullptr) {
    NetMemFree(conn, CONNAPI_MEMTAG, group);
    return nullptr;
  }
  std::memset(conn->clients, 0, size_t(bytes));
  conn->callback = callback ? callback : &NoCallback;
  conn->user = user;
  conn->memGroup = group;
  conn->gamePort = gamePort;
  conn->linkTypes = kLinkGame | kLinkVoip;
  conn->linkBuffer = 1024;
  conn->tunnelPort = 3658;
  NetStrCopy(conn->natServer, PlatformSetting("net.nathelper.server", ""), sizeof(conn->natServer));
  conn->connectTimeout = 10000;
  conn->linkTimeout = 15000;
  conn->natTimeout = 15000;
  conn->resolveOnTimeout = 1;
  conn->upnpOn = 1;
  conn->voipAllowed = 1;
  conn->automatic = 1;
  // From here on the idle hook holds this pointer, so ConnApiDestroy has to unregister it before
  // freeing the memory.
  NetConnIdleAdd(&ConnApiIdle, conn);
  return conn;
}

void ConnApiDestroy(ConnApiRef* conn) {
  // The mapping goes first, and its request is seen through (for a bounded time) before the
  // UPnP module that carries it is destroyed.
  if (conn->upnp && ProtoUpnpControl(conn->upnp, NetCode("dprt"), 0, 0, nullptr) == 0) {
    for (int32_t wait = 0; wait < kMappingDeleteWaitMs && ProtoUpnpStatus(conn->upnp, NetCode("stte"), nullptr, 0) != 0;
         ++wait) {
      ProtoUpnpUpdate(conn->upnp);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Links are closed while the VoIP, tunnel and util modules still exist, because closing calls
  // into them.
  ConnApiDisconnect(conn);
  NetConnIdleRemove(&ConnApiIdle, conn);
  if (conn->voip && conn->voipOwned == 1) VoipShutdown(conn->voip);
  if (conn->util) NetGameUtilDestroy(conn->util);
  if (conn->tunnel) ProtoTunnelDestroy(conn->tunnel);
  if (conn->nat) NatHelperDestroy(conn->nat);
  if (conn->upnp) ProtoUpnpDestroy(conn->upnp);
  // The array goes first, as its pointer and memory group are read from conn.
  NetMemFree(conn->clients, CONNAPI_MEMTAG, conn->memGroup);
  NetMemFree(conn, CONNAPI_MEMTAG, conn->memGroup);
}

// Closes the links without reporting to the callback. Role 0 means no session, so a repeated call
// does nothing. Settings and attached modules are kept for the next session.
void ConnApiDisconnect(ConnApiRef* conn) {
  if (conn->gameRole == 0) return;
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    if (index != conn->selfIndex) CloseClient(conn, conn->clients[index]);
  }
  conn->clientCount = 0;
  std::memset(&conn->clients[0], 0, sizeof(ConnApiClient));
  conn->gameSocket = nullptr;
  conn->voipSocket = nullptr;
  conn->gameRole = 0;
}

// Changes one setting; -1 means an unknown selector, a refused value or a module that is not
// attached. Settings read when a link starts, such as the util sizes, do not affect links already
// running.
int32_t ConnApiControl(ConnApiRef* conn, NetFourCC selector, int32_t value, int32_t value2, const void* pointer) {
  switch (selector) {
    case NetCode("auto"): conn->automatic = uint8_t(value); return 0;
    case NetCode("cbfp"):
      conn->callback = pointer ? reinterpret_cast<ConnApiCallback>(const_cast<void*>(pointer)) : &NoCallback;
      return 0;
    case NetCode("cbup"): conn->user = const_cast<void*>(pointer); return 0;
    case NetCode("ctim"):
      // Values below 10000 are refused and the current timeout stays.
      if (value < 10000) return -1;
      conn->connectTimeout = value;
      return 0;
    case NetCode("dist"):
      if (value < 0 || value >= conn->clientCount) return -1;
      // The pointer argument carries the number itself and is not dereferenced.
      conn->clients[value].distValue = int32_t(reinterpret_cast<intptr_t>(pointer));
      return 0;
    case NetCode("dsrv"): NetStrCopy(conn->natServer, pointer ? static_cast<const char*>(pointer) : "", 48); return 0;
    case NetCode("dtim"): {
      conn->natTimeout = value;
      if (conn->nat) {
        // The helper's limit grows with the capacity up to 60000: a value of 15000 gives 45000 for
        // 3 clients, but 60000 rather than 75000 for 5. The helper is told only if it is already
        // attached.
        const int32_t total = value * conn->maxClients;
        NatHelperControl(conn->nat, NetCode("time"), total < 60000 ? total : 60000);
      }
      return 0;
    }
    case NetCode("gsrv"): conn->gameServer = uint32_t(value); return 0;
    case NetCode("lbuf"): conn->linkBuffer = value; return 0;
    case NetCode("minp"): conn->utilInput = value; return 0;
    case NetCode("mout"): conn->utilOutput = value; return 0;
    case NetCode("mwid"): conn->utilWidth = value; return 0;
    case NetCode("mngl"): conn->resolveOnTimeout = uint8_t(value); return 0;
    case NetCode("peer"): conn->peerMode = uint8_t(value); return 0;
    case NetCode("rcbk"): conn->reportRemovals = uint8_t(value); return 0;
    case NetCode("tctl"): return conn->tunnel ? ProtoTunnelControl(conn->tunnel, NetFourCC(value), value2) : -1;
    case NetCode("time"):
      conn->linkTimeout = value;
      if (conn->voip) VoipControl(conn->voip, NetCode("time"), value);
      return 0;
    case NetCode("tunl"):
      // Each part can be left alone: a negative value keeps the switch, a value2 of 0 or less
      // keeps the port, and null keeps the key.
      if (value >= 0) conn->tunnelOn = uint8_t(value);
      if (value2 > 0) conn->tunnelPort = uint16_t(value2);
      if (pointer) NetStrCopy(conn->tunnelKey, static_cast<const char*>(pointer), sizeof(conn->tunnelKey));
      return 0;
    // Takes effect on the next update, which closes running links whose type was dropped.
    case NetCode("type"): conn->linkTypes = uint16_t(value); return 0;
    case NetCode("upnp"): conn->upnpOn = uint8_t(value); return 0;
    case NetCode("voip"):
      if (conn->voip == nullptr) return -1;
      VoipControl(conn->voip, NetFourCC(value), value2);
      return 0;
    case NetCode("vset"):
      conn->voipAllowed = uint8_t(value);
      // Switching voice off also drops its link type. Switching it on again does not bring the
      // type back; that takes a "type" call.
      if (conn->voipAllowed == 0) conn->linkTypes = kLinkGame;
      return 0;
    default:
      return -1;
  }
}

int32_t ConnApiStatus(ConnApiRef* conn, NetFourCC selector, void* buffer, int32_t size) {
  switch (selector) {
    case NetCode("cbfp"):
    case NetCode("cbup"):
      if (buffer == nullptr || size < 4) return -1;
      if (selector == NetCode("cbfp")) {
        std::memcpy(buffer, &conn->callback, sizeof(conn->callback));
      } else {
        std::memcpy(buffer, &conn->user, sizeof(conn->user));
      }
      return 0;
    case NetCode("dtim"): return conn->natTimeout;
    // Copies the name of entry 0 and returns 1 if this side is the host, so the host is expected
    // first in the list.
    case NetCode("host"):
      if (buffer == nullptr || size < 1 || conn->clientCount < 1) return -1;
      NetStrCopy(static_cast<char*>(buffer), NameOf(conn->clients[0]), size);
      return conn->gameRole == 1 ? 1 : 0;
    case NetCode("ingm"): return conn->gameRole != 0 ? 1 : 0;
    case NetCode("lbuf"): return conn->linkBuffer;
    case NetCode("minp"): return conn->utilInput;
    case NetCode("mout"): return conn->utilOutput;
    case NetCode("mwid"): return conn->utilWidth;
    case NetCode("mngl"): return conn->resolveOnTimeout;
    case NetCode("peer"): return conn->peerMode;
    case NetCode("tunl"): return conn->tunnelOn;
    case NetCode("self"): return conn->selfIndex;
    case NetCode("sess"):
      if (buffer == nullptr || size < 1) return -1;
      NetStrCopy(static_cast<char*>(buffer), conn->sessionText, size);
      return 0;
    case NetCode("type"): return conn->linkTypes;
    default: return -1;
  }
}

void ConnApiUpdate(ConnApiRef* conn) {
  for (int32_t index = 0; index < conn->clientCount; ++index) {
    ConnApiClient& client = conn->clients[index];
    // Repeated on each update so that a changed "type" reaches existing clients and new ones,
    // which start with no types, receive theirs. Outside peer mode just entry 0 keeps the game
    // type.
    client.linkTypes = conn->linkTypes;
    if (index > 0 && !conn->peerMode) client.linkTypes &= uint16_t(~kLinkGame);
  }
  if (conn->upnp) ProtoUpnpUpdate(conn->upnp);
  UpdateLinks(conn);
  for (int32_t index = 0; index < conn->clientCount;) {
    if (conn->clients[index].flags & kFlagRemove) {
      // The index stays put after a removal, because the next entry has moved into it. With 1 and
      // 2 both marked, the old 2 is checked at index 1.
      Remove(conn, index);
    } else {
      ++index;
    }
  }
}

void ConnApiIdle(void* reference, uint32_t) {
  auto* conn = static_cast<ConnApiRef*>(reference);
  // With "auto" set to 0 the application has to call ConnApiUpdate itself.
  if (conn->automatic) ConnApiUpdate(conn);
}

void ConnApiSetSession(ConnApiRef* conn, const char* ownName, uint32_t sessionNumber, const char* sessionText,
                       int32_t gameRole) {
  NetStrCopy(conn->ownName, ownName ? ownName : "", sizeof(conn->ownName));
  conn->sessionNumber = sessionNumber;
  NetStrCopy(conn->sessionText, sessionText ? sessionText : "", sizeof(conn->sessionText));
  conn->gameRole = gameRole;
  // Looked up here and in ConnApiAddClient, so the name and the members may be set in either
  // order.
  conn->selfIndex = FindSelf(conn);
}

int32_t ConnApiAddClient(ConnApiRef* conn, const ConnApiMember* member) {
  if (conn->clientCount >= conn->maxClients) return -1;
  ConnApiClient& client = conn->clients[conn->clientCount];
  // Clears what an earlier client left in this slot, since a removal does not wipe the vacated
  // tail.
  std::memset(&client, 0, sizeof(client));
  client.publicAddress = member->publicAddress;
  client.localAddress = member->localAddress;
  NetStrCopy(client.description + CONNAPI_NAME_OFFSET, member->name ? member->name : "", CONNAPI_NAME_SIZE);
  NetStrCopy(client.description + CONNAPI_ID_OFFSET, member->uniqueId ? member->uniqueId : "", CONNAPI_ID_SIZE);
  client.game = {CONNAPI_STATUS_INIT, member->gamePorts[0], member->gamePorts[1], 0};
  client.voip = {CONNAPI_STATUS_INIT, member->voipPorts[0], member->voipPorts[1], 0};
  client.voipConnection = -1;
  conn->clientCount += 1;
  conn->selfIndex = FindSelf(conn);
  return conn->clientCount - 1;
}

int32_t ConnApiRemoveClient(ConnApiRef* conn, int32_t index) {
  if (index < 0 || index >= conn->clientCount) return -1;
  // The entry keeps its index, and its links keep running, until the end of the next update.
  conn->clients[index].flags |= kFlagRemove;
  return 0;
}

// Stores the pointers without releasing earlier ones. ConnApiDestroy destroys the NAT helper,
// tunnel and UPnP modules whenever they are set, so the caller gives them up; for the VoIP layer
// voipOwned decides.
void ConnApiAttach(ConnApiRef* conn, NatHelperRef* nat, ProtoTunnelRef* tunnel, ProtoUpnpRef* upnp, VoipRef* voip,
                   int32_t voipOwned) {
  conn->nat = nat;
  conn->tunnel = tunnel;
  conn->upnp = upnp;
  conn->voip = voip;
  conn->voipOwned = voipOwned;
}

// The pointer leads into the client array: after a removal it may describe another client, and
// after ConnApiDestroy it is invalid. Fetch it again after each update.
const ConnApiLink* ConnApiGameLink(ConnApiRef* conn, int32_t index) {
  return index >= 0 && index < conn->clientCount ? &conn->clients[index].game : nullptr;
}

const ConnApiLink* ConnApiVoipLink(ConnApiRef* conn, int32_t index) {
  return index >= 0 && index < conn->clientCount ? &conn->clients[index].voip : nullptr;
}

// The link stays owned by this module and is destroyed when the game link closes, so callers must
// not destroy it or keep it across updates.
NetGameLinkRef* ConnApiGameLinkRef(ConnApiRef* conn, int32_t index) {
  return index >= 0 && index < conn->clientCount ? conn->clients[index].link : nullptr;
}
