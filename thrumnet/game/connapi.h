// ConnAPI: the game and voice links to the other members of a game session. Every change of a
// link's status goes to the owner's callback.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag CONNAPI_MEMTAG = NetCode("conn");

enum : int32_t {
  CONNAPI_STATUS_INIT = 0,
  CONNAPI_STATUS_CONN = 1,
  CONNAPI_STATUS_MNGL = 2,
  CONNAPI_STATUS_ACTV = 3,
  CONNAPI_STATUS_CLSE = 4,
  CONNAPI_STATUS_DISC = 5,
};

enum : int32_t { CONNAPI_CBTYPE_GAMEEVENT = 0, CONNAPI_CBTYPE_VOIPEVENT = 1 };

struct ConnApiCallbackInfo {
  int32_t clientIndex;
  int32_t eventType;
  int32_t oldStatus;
  int32_t newStatus;
};
static_assert(sizeof(ConnApiCallbackInfo) == 16);

struct ConnApiRef;
struct NatHelperRef;
struct ProtoTunnelRef;
struct ProtoUpnpRef;
struct VoipRef;
struct NetGameLinkRef;

using ConnApiCallback = void (*)(ConnApiRef* conn, const ConnApiCallbackInfo* info, void* user);

inline constexpr int32_t CONNAPI_DESCRIPTION_SIZE = 136;
inline constexpr int32_t CONNAPI_NAME_OFFSET = 70;
inline constexpr int32_t CONNAPI_NAME_SIZE = 32;
inline constexpr int32_t CONNAPI_ID_OFFSET = 102;
inline constexpr int32_t CONNAPI_ID_SIZE = 34;

struct ConnApiLink {
  uint16_t status;
  uint16_t localPort;
  uint16_t remotePort;
  uint16_t resolving;
};
static_assert(sizeof(ConnApiLink) == 8);

// What the filler of the client list gives for one member.
struct ConnApiMember {
  uint32_t publicAddress;
  uint32_t localAddress;
  const char* name;
  const char* uniqueId;
  uint16_t gamePorts[2];  // local, remote
  uint16_t voipPorts[2];
};

ConnApiRef* ConnApiCreate(uint16_t gamePort, int32_t maxClients, ConnApiCallback callback, void* user);
void ConnApiDestroy(ConnApiRef* conn);
void ConnApiDisconnect(ConnApiRef* conn);
int32_t ConnApiControl(ConnApiRef* conn, NetFourCC selector, int32_t value, int32_t value2, const void* pointer);
int32_t ConnApiStatus(ConnApiRef* conn, NetFourCC selector, void* buffer, int32_t size);
void ConnApiUpdate(ConnApiRef* conn);
void ConnApiIdle(void* conn, uint32_t now);

// Filling the session: the own name, session number and text, the game role (0 none, 1 host,
// other joined) and the members in list order (the own one among them). -1 when full.
void ConnApiSetSession(ConnApiRef* conn, const char* ownName, uint32_t sessionNumber, const char* sessionText,
                       int32_t gameRole);
int32_t ConnApiAddClient(ConnApiRef* conn, const ConnApiMember* member);
// Marks a client for removal at the next update.
int32_t ConnApiRemoveClient(ConnApiRef* conn, int32_t index);
// Hands over the optional modules; voipOwned 1 makes destruction shut the VoIP layer down.
void ConnApiAttach(ConnApiRef* conn, NatHelperRef* nat, ProtoTunnelRef* tunnel, ProtoUpnpRef* upnp, VoipRef* voip,
                   int32_t voipOwned);
// A client's game link record and NetGameLink (null unless active).
const ConnApiLink* ConnApiGameLink(ConnApiRef* conn, int32_t index);
const ConnApiLink* ConnApiVoipLink(ConnApiRef* conn, int32_t index);
NetGameLinkRef* ConnApiGameLinkRef(ConnApiRef* conn, int32_t index);
