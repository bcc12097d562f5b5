/*
 * Keeps a set of voice connections over one datagram socket. VoipConnect opens the socket on first
 * use and puts a connection in the connecting state; datagrams read by VoipReceive are matched to
 * a connection, establish it, pass voice on to the callback or end it through Drop. Connections
 * change only under managerLock, and calls that also need apiLock take that one first. A single
 * VoipRef exists at a time, created by VoipStartup and freed by VoipShutdown. The codec table
 * belongs to the whole process, though VoipShutdown destroys its instances.
 */
#include "thrumnet/voip/voip.h"

#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/netconn/netconn.h"
#include "thrumnet/socket/socket.h"

namespace {

// Free is 0, so a zeroed connection is a free one.
enum ConnectionState : int32_t { kFree = 0, kConnecting = 1, kEstablished = 2 };

struct VoipConnection {
  // The address given to VoipConnect; its port follows the port that datagrams really come from.
  // Drop sends its refusal here.
  NetSockaddr configured;
  // Set by AdoptByUniqueId. While its family is 0, FindConnection has no address to hold a sender
  // to.
  NetSockaddr lastSeen;
  // Compared with bytes 4 to 7 of incoming datagrams when this side has a session id of its own.
  uint32_t peerSession;
  uint8_t uniqueId[VOIP_UNIQUE_ID_SIZE];
  uint32_t flags;
  int32_t state;
  uint8_t voiceHeader[VOIP_HEADER_SIZE];
  uint32_t lastReceive;
  int32_t packetsReceived;
  int32_t bytesReceived;
  uint8_t talking;
};

struct AudioPart {
  int32_t loopback;
  int32_t micr;
};

// A null create marks an entry that can be taken for a new codec id.
struct CodecEntry {
  int32_t id;
  VoipCodecCreateFunc create;
  VoipCodec* instance;
};

int32_t gMemGroup = NET_MEMGROUP_DEFAULT;
VoipRef* gVoip = nullptr;
CodecEntry gCodecs[8];
int32_t gLastCodec = -1;

}  // namespace

// VoipStartup zeroes the memory and runs no constructor, so each field must be valid with all
// bytes zero.
struct VoipRef {
  SocketRef* socket;
  NetLock managerLock;
  VoipVoiceCallback voiceCallback;
  VoipMaskCallback maskCallback;
  void* user;
  int32_t maxConnections;
  VoipConnection connections[VOIP_MAX_CONNECTIONS];
  // In both masks bit n stands for connections[n].
  uint32_t sendMask;
  uint32_t receiveMask;
  int32_t from;
  uint32_t flags;
  uint32_t lastEstablished;
  uint32_t sessionId;
  uint16_t localPort;
  int32_t time;
  int32_t talkIndication;
  AudioPart audio;
  VoipStateCallback stateCallback;
  int32_t lastReportedFrom;
  NetLock apiLock;
  // The group the memory came from, kept because VoipSetMemGroup may change gMemGroup before
  // VoipShutdown frees it.
  int32_t memGroup;
};

namespace {

// Highest byte first, whatever the machine's byte order: 0x01020304 is stored as 1, 2, 3, 4.
void PutU32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}
uint32_t GetU32(const uint8_t* in) {
  // Each byte is widened before the shift, as a byte promoted to int could be shifted into the
  // sign bit.
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}

// Only three bytes form the tag; the fourth carries data, such as the talking state.
bool TagIs(const uint8_t* datagram, const char* tag) { return std::memcmp(datagram, tag, 3) == 0; }

// Carries this side's session id at offset 4 and the refused one at offset 8. The socket must be
// open.
void SendRefusal(VoipRef* voip, const NetSockaddr& to, uint32_t refused) {
  uint8_t datagram[VOIP_HEADER_SIZE] = {'D', 'S', 'C', 0};
  PutU32(datagram + 4, voip->sessionId);
  PutU32(datagram + 8, refused);
  SocketSendto(voip->socket, reinterpret_cast<const char*>(datagram), sizeof(datagram), 0, &to, sizeof(to));
}

// Calls the mask callback for connections whose bit changes: going from 0b011 to 0b110 concerns
// bits 0 and 2. Switching off is always reported, switching on only for an established connection.
// The new mask is stored after the callbacks, so during them VoipStatus still gives the old one.
void UpdateReceiveMask(VoipRef* voip, uint32_t mask) {
  for (int32_t index = 0; index < voip->maxConnections; ++index) {
    const uint32_t bit = 1u << index;
    if (((voip->receiveMask ^ mask) & bit) == 0) continue;
    const VoipConnection& connection = voip->connections[index];
    const bool on = (mask & bit) != 0;
    if (on && connection.state == kFree) {
      // A free connection cannot be switched on, so its bit is taken out before the mask is
      // stored.
      mask &= ~bit;
      continue;
    }
    if ((!on || connection.state == kEstablished) && voip->maskCallback) {
      voip->maskCallback(connection.uniqueId, voip->user, on ? 1 : 0, bit);
    }
  }
  voip->receiveMask = mask;
}

void Establish(VoipRef* voip, int32_t index, uint32_t now) {
  VoipConnection& connection = voip->connections[index];
  // The state has to change before UpdateReceiveMask runs, which reports a switched-on bit only
  // for an established connection.
  connection.state = kEstablished;
  connection.flags = VOIP_CONN_ESTABLISHED;
  voip->lastEstablished = now;
  voip->sendMask |= 1u << index;
  UpdateReceiveMask(voip, voip->receiveMask | (1u << index));
}

void Drop(VoipRef* voip, int32_t index) {
  VoipConnection& connection = voip->connections[index];
  // Dropping a free connection does nothing, so no second refusal goes out and its flags stay.
  if (connection.state == kFree) return;
  // The refusal and the mask callback need the address, session and unique id, so both come before
  // the memset. The disconnected flag is set after it, or it would be wiped.
  SendRefusal(voip, connection.configured, connection.peerSession);
  connection.state = kFree;
  voip->sendMask &= ~(1u << index);
  UpdateReceiveMask(voip, voip->receiveMask & ~(1u << index));
  std::memset(&connection, 0, sizeof(connection));
  connection.flags = VOIP_CONN_DISCONNECTED;
  voip->flags &= ~0x100u;
}

bool SameAddress(const NetSockaddr& a, const NetSockaddr& b) { return SockaddrCompare(&a, &b) == 0; }

// The connection a datagram belongs to, -1 when none. Once a connection has heard its peer,
// only that peer's address counts for it.
int32_t FindConnection(VoipRef* voip, const uint8_t* datagram, const NetSockaddr& from) {
  for (int32_t index = 0; index < voip->maxConnections; ++index) {
    const VoipConnection& connection = voip->connections[index];
    if (connection.state == kFree) continue;
    // With a session id of its own, this side matches by the peer's session and then by address if
    // one is known. Without one, only the address counts, so a peer's first datagram finds nothing
    // here and has to go through AdoptByUniqueId.
    if (voip->sessionId != 0) {
      if (connection.peerSession != GetU32(datagram + 4)) continue;
      if (connection.lastSeen.family != 0 && !SameAddress(connection.lastSeen, from)) continue;
      return index;
    }
    if (connection.lastSeen.family != 0 && SameAddress(connection.lastSeen, from)) return index;
  }
  return -1;
}

// A connect datagram from an unknown address: matched by unique id against a connection that
// has not heard its peer yet.
int32_t AdoptByUniqueId(VoipRef* voip, const uint8_t* datagram, const NetSockaddr& from) {
  for (int32_t index = 0; index < voip->maxConnections; ++index) {
    VoipConnection& connection = voip->connections[index];
    if (connection.state != kConnecting || connection.lastSeen.family != 0) continue;
    if (std::memcmp(connection.uniqueId, datagram + 12, VOIP_UNIQUE_ID_SIZE) != 0) continue;
    connection.lastSeen = from;
    // In the IPv4 socket address layout the first six data bytes are port and address, and the
    // eight after them are padding.
    std::memset(connection.lastSeen.data + 6, 0, 8);
    // Stored so that FindConnection recognises the peer's later datagrams by session.
    connection.peerSession = GetU32(datagram + 4);
    return index;
  }
  return -1;
}

void HandleDatagram(VoipRef* voip, int32_t index, const uint8_t* datagram, int32_t length, const NetSockaddr& from,
                    uint32_t now) {
  VoipConnection& connection = voip->connections[index];
  connection.packetsReceived += 1;
  connection.bytesReceived += length;
  // The peer's port can differ from the configured one, for example behind address translation.
  // The port in use is taken over, and the packet count starts again with this datagram.
  if (SockaddrInGetPort(&from) != SockaddrInGetPort(&connection.configured)) {
    SockaddrInSetPort(&connection.configured, SockaddrInGetPort(&from));
    connection.packetsReceived = 1;
  }
  if (TagIs(datagram, "COb")) {
    std::memcpy(connection.uniqueId, datagram + 12, VOIP_UNIQUE_ID_SIZE);
    connection.talking = datagram[3];
    // A connect datagram establishes the connection only when its byte 32 is nonzero; ping and
    // voice datagrams do so without such a condition.
    if (datagram[32] != 0 && connection.state == kConnecting) Establish(voip, index, now);
    connection.lastReceive = now;
  } else if (TagIs(datagram, "PNG")) {
    if (connection.state == kConnecting) Establish(voip, index, now);
    connection.talking = datagram[3];
    connection.flags &= ~VOIP_CONN_VOICE;
    // The talking flag is shown only while talkIndication is set, which VoipConnect does.
    if (connection.talking && voip->talkIndication) {
      connection.flags |= VOIP_CONN_TALKING;
    } else {
      connection.flags &= ~VOIP_CONN_TALKING;
    }
    connection.lastReceive = now;
  } else if (TagIs(datagram, "MIC")) {
    if (connection.state == kConnecting) Establish(voip, index, now);
    connection.flags |= VOIP_CONN_VOICE | VOIP_CONN_TALKING;
    connection.lastReceive = now;
    if ((voip->receiveMask & (1u << index)) && voip->voiceCallback) {
      // The record points into VoipReceive's stack buffer, so the callback must copy whatever it
      // wants to keep. It runs with managerLock held.
      const VoipVoiceRecord record{length - 10, datagram};
      voip->voiceCallback(connection.uniqueId, &record, voip->user);
    }
  } else if (TagIs(datagram, "DSC")) {
    Drop(voip, index);
  }
}

}  // namespace

int32_t VoipReceive(SocketRef*, int32_t, void* reference) {
  auto* voip = static_cast<VoipRef*>(reference);
  // Does not wait: when another thread holds the lock, the call returns without reading the
  // socket.
  if (!NetLockTry(&voip->managerLock)) return 0;
  uint8_t datagram[VOIP_DATAGRAM_MAX];
  NetSockaddr from{};
  int32_t fromLength = sizeof(from);
  // A missing socket counts as nothing received, and a negative result fails the length test
  // below.
  const int32_t got =
      voip->socket ? SocketRecvfrom(voip->socket, reinterpret_cast<char*>(datagram), sizeof(datagram), 0, &from,
                                    &fromLength)
                   : 0;
  // Shorter than the header, or a connect without its unique id: not a datagram of ours.
  const bool whole = got >= VOIP_HEADER_SIZE && (!TagIs(datagram, "COb") || got >= VOIP_CONNECT_SIZE);
  if (whole) {
    const uint32_t now = NetClockMs();
    int32_t index = FindConnection(voip, datagram, from);
    // Adoption is tried only after the normal lookup fails, and only for connect datagrams, which
    // carry the unique id.
    if (index < 0 && TagIs(datagram, "COb")) index = AdoptByUniqueId(voip, datagram, from);
    if (index >= 0) {
      HandleDatagram(voip, index, datagram, got, from, now);
    } else if (!TagIs(datagram, "DSC") && !TagIs(datagram, "COb")) {
      // Unmatched disconnects get no answer, or two ends could go on refusing each other.
      // Unmatched connects are passed over too, so the peer can still be accepted once VoipConnect
      // has run here.
      SendRefusal(voip, from, GetU32(datagram + 4));
    }
  }
  NetLockLeave(&voip->managerLock);
  return 0;
}

VoipRef* VoipStartup(const VoipSettings* settings) {
  // A second call returns the existing object and ignores the new settings.
  if (gVoip) return gVoip;
  auto* voip = static_cast<VoipRef*>(NetMemAlloc(sizeof(VoipRef), VOIP_MEMTAG, gMemGroup));
  if (voip == nullptr) return nullptr;
  std::memset(voip, 0, sizeof(*voip));
  voip->memGroup = gMemGroup;
  // Held between 1 and VOIP_MAX_CONNECTIONS, so 0 or a negative setting still gives one
  // connection.
  voip->maxConnections = settings->maxConnections < 1 ? 1 : settings->maxConnections;
  if (voip->maxConnections > VOIP_MAX_CONNECTIONS) voip->maxConnections = VOIP_MAX_CONNECTIONS;
  voip->sessionId = settings->sessionId;
  voip->voiceCallback = settings->voiceCallback;
  voip->maskCallback = settings->maskCallback;
  voip->stateCallback = settings->stateCallback;
  voip->user = settings->user;
  NetLockInit(&voip->managerLock, "voip");
  NetLockInit(&voip->apiLock, "voipapi");
  NetConnIdleAdd(&VoipIdle, voip);
  gVoip = voip;
  return voip;
}

void VoipShutdown(VoipRef* voip) {
  if (voip == nullptr || voip != gVoip) return;
  // The idle call is removed first so that VoipIdle cannot be called with freed memory.
  NetConnIdleRemove(&VoipIdle, voip);
  NetLockDestroy(&voip->apiLock);
  voip->audio = {};
  VoipCodecDestroy(-1);
  // The socket goes before managerLock, because its receive callback takes that lock.
  if (voip->socket) SocketClose(voip->socket);
  voip->socket = nullptr;
  NetLockDestroy(&voip->managerLock);
  NetMemFree(voip, VOIP_MEMTAG, voip->memGroup);
  gVoip = nullptr;
}

// Returns the slot used, -1 when no socket could be opened, -2 when localPort is not the bound
// port, or -3 when the unique id is already in use or no slot can be had.
int32_t VoipConnect(VoipRef* voip, int32_t index, const uint8_t* uniqueId, uint32_t address, uint16_t remotePort,
                    uint16_t localPort, uint32_t sessionId) {
  NetLockEnter(&voip->apiLock);
  voip->talkIndication = 1;
  voip->flags = 0x20;
  int32_t result = 0;
  if (voip->socket == nullptr) {
    SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    NetSockaddr local;
    SockaddrInit(&local, NET_AF_INET);
    SockaddrInSetPort(&local, localPort);
    if (socket && SocketBind(socket, &local, sizeof(local)) != 0) {
      // If the wanted port cannot be bound, port 0 lets the system choose one.
      SockaddrInSetPort(&local, 0);
      if (SocketBind(socket, &local, sizeof(local)) != 0) {
        SocketClose(socket);
        socket = nullptr;
      }
    }
    if (socket == nullptr) {
      NetLockLeave(&voip->apiLock);
      return -1;
    }
    NetSockaddr bound{};
    SocketInfo(socket, NetCode("bind"), 0, &bound, sizeof(bound));
    // Holds the port really bound, which may be the system's choice.
    voip->localPort = SockaddrInGetPort(&bound);
    voip->socket = socket;
    SocketCallback(socket, 2, 5000, voip, &VoipReceive);
  }
  uint8_t zeros[VOIP_UNIQUE_ID_SIZE] = {};
  const uint8_t* id = uniqueId ? uniqueId : zeros;
  // After a fallback to another port the call ends here with -2, but the socket stays open. The
  // caller can read the port with the "lprt" selector of VoipStatus and connect again with it.
  if (localPort != voip->localPort) {
    result = -2;
  } else {
    NetLockEnter(&voip->managerLock);
    // Every slot in use is compared, including the one index names, so connecting the same id
    // again needs a VoipDisconnect first.
    for (int32_t slot = 0; slot < voip->maxConnections; ++slot) {
      if (voip->connections[slot].state != kFree &&
          std::memcmp(voip->connections[slot].uniqueId, id, VOIP_UNIQUE_ID_SIZE) == 0) {
        result = -3;
      }
    }
    if (result == 0) {
      if (index == -1) {
        // Starting at -3 serves twice: the loop runs while index is negative, and a full table
        // leaves -3 as the result.
        index = -3;
        for (int32_t slot = 0; slot < voip->maxConnections && index < 0; ++slot) {
          if (voip->connections[slot].state == kFree) index = slot;
        }
      } else if (index >= 0 && index < voip->maxConnections) {
        // Naming a slot replaces its connection, and the old peer is sent a refusal.
        Drop(voip, index);
      } else {
        index = -3;
      }
      result = index;
    }
    if (result >= 0) {
      VoipConnection& connection = voip->connections[result];
      // Also clears the disconnected flag that an earlier Drop left behind.
      std::memset(&connection, 0, sizeof(connection));
      SockaddrInit(&connection.configured, NET_AF_INET);
      SockaddrInSetAddr(&connection.configured, address);
      SockaddrInSetPort(&connection.configured, remotePort);
      connection.peerSession = sessionId;
      connection.state = kConnecting;
      connection.lastReceive = NetClockMs();
      std::memcpy(connection.uniqueId, id, VOIP_UNIQUE_ID_SIZE);
      std::memcpy(connection.voiceHeader, "MIC", 3);
    }
    NetLockLeave(&voip->managerLock);
  }
  NetLockLeave(&voip->apiLock);
  return result;
}

void VoipDisconnect(VoipRef* voip, int32_t index) {
  NetLockEnter(&voip->apiLock);
  NetLockEnter(&voip->managerLock);
  for (int32_t slot = 0; slot < voip->maxConnections; ++slot) {
    // -2 drops every connection; an index outside the table matches no slot.
    if (index == -2 || index == slot) Drop(voip, slot);
  }
  NetLockLeave(&voip->managerLock);
  NetLockLeave(&voip->apiLock);
}

uint32_t VoipConnStatus(VoipRef* voip, int32_t index) {
  if (voip == nullptr) return VOIP_CONN_INVALID;
  // Merges the flags of all slots, so one established and one dropped connection give both bits at
  // once.
  if (index == -2) {
    uint32_t flags = 0;
    for (int32_t slot = 0; slot < voip->maxConnections; ++slot) flags |= voip->connections[slot].flags;
    return flags;
  }
  if (index < 0 || index >= voip->maxConnections) return VOIP_CONN_INVALID;
  return voip->connections[index].flags;
}

int32_t VoipStatus(VoipRef* voip, NetFourCC selector) {
  if (selector == NetCode("from")) return voip->from;
  if (selector == NetCode("lprt")) return voip->localPort;
  // Gives the send mask, not the value VoipControl stores under the same selector.
  if (selector == NetCode("micr")) return int32_t(voip->sendMask);
  if (selector == NetCode("sock")) return int32_t(reinterpret_cast<intptr_t>(voip->socket));
  if (selector == NetCode("spkr")) return int32_t(voip->receiveMask);
  return -1;
}

// An unknown selector is ignored and also returns 0.
int32_t VoipControl(VoipRef* voip, NetFourCC selector, int32_t value) {
  if (selector == NetCode("loop")) voip->audio.loopback = value;
  if (selector == NetCode("micr")) voip->audio.micr = value;
  if (selector == NetCode("time")) voip->time = value;
  return 0;
}

void VoipIdle(void* reference, uint32_t) {
  auto* voip = static_cast<VoipRef*>(reference);
  if (voip->from == voip->lastReportedFrom) return;
  // Stored before the callback, so a value set from inside it is reported at the next idle call.
  // Several changes between two idle calls are reported once, with the last value.
  voip->lastReportedFrom = voip->from;
  if (voip->stateCallback) voip->stateCallback(voip, 1, voip->from, voip->user);
}

void VoipSetFrom(VoipRef* voip, int32_t from) { voip->from = from; }

// Affects only a later VoipStartup; an existing VoipRef keeps its group.
void VoipSetMemGroup(int32_t memGroup) { gMemGroup = memGroup; }

// Takes the first entry that is unused or already has this id, so registering an id again replaces
// its create function. Returns -1 when other codecs hold all entries.
int32_t VoipCodecRegister(int32_t codecId, VoipCodecCreateFunc create) {
  for (CodecEntry& entry : gCodecs) {
    if (entry.create == nullptr || entry.id == codecId) {
      entry.id = codecId;
      entry.create = create;
      return 0;
    }
  }
  return -1;
}

int32_t VoipCodecCreate(int32_t codecId, int32_t argument) {
  for (int32_t index = 0; index < 8; ++index) {
    CodecEntry& entry = gCodecs[index];
    if (entry.id != codecId || entry.create == nullptr) continue;
    VoipCodec* instance = entry.create(argument);
    // A failed creation leaves the entry and gLastCodec as they were.
    if (instance == nullptr) return -1;
    entry.instance = instance;
    gLastCodec = index;
    return 0;
  }
  return -1;
}

// The index is a slot of the table, not a codec id, and -1 stands for all slots. The entry stays
// registered, so VoipCodecCreate can make a new instance later.
void VoipCodecDestroy(int32_t index) {
  for (int32_t slot = 0; slot < 8; ++slot) {
    CodecEntry& entry = gCodecs[slot];
    if ((index != -1 && index != slot) || entry.instance == nullptr) continue;
    entry.instance->operations[1](entry.instance);
    // Cleared so that another call skips this slot instead of passing on the old instance.
    entry.instance = nullptr;
  }
}
