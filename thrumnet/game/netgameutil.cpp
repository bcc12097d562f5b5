/*
 * Brings up one game connection by racing several transports. NetGameUtilConnect creates the
 * transports its flags name and starts them on one address, or only announces the game when both
 * role bits are set. The caller then polls NetGameUtilComplete, which first pairs with an
 * advertised peer if need be and later returns the first transport that has been online long
 * enough. The slots and the saved flags carry the state between these calls.
 */
#include "thrumnet/game/netgameutil.h"

#include <cstdio>
#include <cstring>

#include "thrumnet/base/netutil.h"
#include "thrumnet/comm/commsrp.h"
#include "thrumnet/comm/commtcp.h"
#include "thrumnet/comm/commudp.h"
#include "thrumnet/proto/protoadvt.h"

namespace {

constexpr int32_t kSlots = 4;
constexpr const char* kAdvtKind = "GmUtil";

struct TransportSlot {
  CommTransport* transport;
  uint32_t onlineSince;
  uint32_t delay;
};

}  // namespace

struct NetGameUtilRef {
  int32_t memGroup;
  char address[128];
  ProtoAdvtRef* advt;
  int32_t joining;
  uint32_t hostAddress;
  uint16_t hostPort;
  uint32_t peerAddress;
  uint16_t peerPort;
  SocketRef* socket;
  uint32_t savedFlags;
  int32_t packetWidth;
  int32_t outputLength;
  int32_t inputLength;
  int32_t advtFlags;
  TransportSlot slots[kSlots];
};

namespace {

void DestroySlot(TransportSlot& slot) {
  if (slot.transport) slot.transport->destroy(slot.transport);
  slot.transport = nullptr;
  slot.onlineSince = 0;
}

void ReleaseAdvt(NetGameUtilRef* util) {
  if (util->advt) ProtoAdvtDestroy(util->advt);
  util->advt = nullptr;
}

// The advertisement's name: the text without its leading address.
const char* AdvtName(const char* address) {
  const char* colon = std::strchr(address, ':');
  // The colon stays in the name, so PairThroughAdvertisement can put the peer's address right in
  // front of it.
  return colon ? colon : address;
}

void StartAdvertising(NetGameUtilRef* util) {
  if (util->advt == nullptr) NetGameUtilAdvtCreate(util, 8);
  if (util->advt) ProtoAdvtAnnounce(util->advt, kAdvtKind, AdvtName(util->address), "", "TCP:~1:1024\tUDP:~1:1024", 0);
}

// Creates the transports in the util's memory group, then starts them in slot order. The first
// negative result ends the start and is returned; transports already created stay in their slots
// until a reset or the next connect.
int32_t StartTransports(NetGameUtilRef* util, uint32_t flags) {
  NetMemGroupPush(util->memGroup);
  const int32_t width = util->packetWidth;
  if (flags & NETGAMEUTIL_UDP) util->slots[0] = {CommUdpCreate(width, util->inputLength, util->outputLength), 0, 0};
  if (flags & NETGAMEUTIL_SRP) util->slots[1] = {CommSrpCreate(width, util->inputLength, util->outputLength), 0, 0};
  if (flags & NETGAMEUTIL_TCP) {
    // TCP has to be online for 5000 ms only when a UDP or SRP transport exists, so slots 0 and 1
    // must be filled first.
    const uint32_t delay = (util->slots[0].transport || util->slots[1].transport) ? 5000 : 0;
    util->slots[2] = {CommTcpCreate(width, util->inputLength, util->outputLength), 0, delay};
  }
  NetMemGroupPop();
  int32_t result = 0;
  for (TransportSlot& slot : util->slots) {
    CommTransport* transport = slot.transport;
    if (transport == nullptr) continue;
    result = util->joining ? transport->connect(transport, util->address) : transport->listen(transport, util->address);
    if (result < 0) break;
  }
  return result;
}

// Both sides make the same comparison with the addresses swapped, so the lower one connects and
// the higher one listens. Returns false as long as no peer is found.
bool PairThroughAdvertisement(NetGameUtilRef* util) {
  uint32_t own = 0;
  const uint32_t peer = ProtoAdvtLocate(util->advt, kAdvtKind, AdvtName(util->address), &own, 0);
  if (peer == 0) return false;
  // NetGameUtilConnect writes util->address, so it is given the text from a copy.
  char kept[sizeof(util->address)];
  std::memcpy(kept, util->address, sizeof(kept));
  if (own < peer) {
    util->hostAddress = peer;
    util->peerAddress = own;
    char text[sizeof(util->address) + 16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u%s", peer >> 24, (peer >> 16) & 0xFF, (peer >> 8) & 0xFF,
                  peer & 0xFF, AdvtName(kept));
    NetGameUtilConnect(util, util->savedFlags | NETGAMEUTIL_CONNECT, text);
  } else {
    util->hostAddress = own;
    util->peerAddress = peer;
    NetGameUtilConnect(util, util->savedFlags | NETGAMEUTIL_LISTEN, kept);
  }
  return true;
}

}  // namespace

NetGameUtilRef* NetGameUtilCreate() {
  const int32_t group = NetMemGroupCurrent();
  auto* util = static_cast<NetGameUtilRef*>(NetMemAlloc(sizeof(NetGameUtilRef), NETGAMEUTIL_MEMTAG, group));
  if (util == nullptr) return nullptr;
  std::memset(util, 0, sizeof(*util));
  util->memGroup = group;
  util->packetWidth = 240 + 14;
  util->inputLength = 32;
  util->outputLength = 32;
  return util;
}

void NetGameUtilDestroy(NetGameUtilRef* util) {
  NetGameUtilReset(util);
  NetMemFree(util, NETGAMEUTIL_MEMTAG, util->memGroup);
}

void NetGameUtilReset(NetGameUtilRef* util) {
  for (TransportSlot& slot : util->slots) DestroySlot(slot);
  ReleaseAdvt(util);
  util->savedFlags = 0;
}

void NetGameUtilControl(NetGameUtilRef* util, NetFourCC selector, int32_t value) {
  if (selector == NetCode("mwid")) {
    // Larger values are ignored. Sizes set here reach only transports created afterwards.
    if (value <= 512) util->packetWidth = value + 14;
  } else if (selector == NetCode("minp")) {
    util->inputLength = value;
  } else if (selector == NetCode("mout")) {
    util->outputLength = value;
  } else if (selector == NetCode("advf")) {
    util->advtFlags = value;
  }
}

int32_t NetGameUtilConnect(NetGameUtilRef* util, uint32_t flags, const char* address) {
  if ((flags & NETGAMEUTIL_ADVERTISE) == 0) return -1;
  if ((flags & (NETGAMEUTIL_UDP | NETGAMEUTIL_TCP | NETGAMEUTIL_SRP)) == 0) return -1;
  NetStrCopy(util->address, address ? address : "", sizeof(util->address));
  // The advertise flag is both role bits together, so joining is 1 until pairing sets the real
  // role.
  util->joining = (flags & NETGAMEUTIL_CONNECT) ? 1 : 0;
  // Kept without the role bits, so that pairing can add the one it chose and not start advertising
  // again.
  util->savedFlags = flags & ~NETGAMEUTIL_ADVERTISE;
  for (TransportSlot& slot : util->slots) DestroySlot(slot);
  if ((flags & NETGAMEUTIL_ADVERTISE) == NETGAMEUTIL_ADVERTISE) {
    NetMemGroupPush(util->memGroup);
    StartAdvertising(util);
    NetMemGroupPop();
    return 0;
  }
  return StartTransports(util, flags);
}

// Returns null until a transport wins. The winner stays in its slot, so the util still owns it and
// a reset, destroy or new connect destroys it. Asked again, it is returned while it stays online.
CommTransport* NetGameUtilComplete(NetGameUtilRef* util) {
  bool empty = true;
  for (const TransportSlot& slot : util->slots) empty &= slot.transport == nullptr;
  if (util->advt && empty) {
    PairThroughAdvertisement(util);
    return nullptr;
  }
  int32_t winner = -1;
  uint32_t now = 0;
  bool clockRead = false;
  for (int32_t index = 0; index < kSlots && winner < 0; ++index) {
    TransportSlot& slot = util->slots[index];
    CommTransport* transport = slot.transport;
    if (transport == nullptr) continue;
    if (!clockRead) {
      now = transport->tick(transport);
      clockRead = true;
    }
    if (transport->status(transport) != COMM_STATUS_ONLINE) continue;
    // 0 means not yet seen online, so a tick of 0 is stored as 1.
    if (slot.onlineSince == 0) slot.onlineSince = now ? now : 1;
    // A TCP slot first seen online at 10000 with a delay of 5000 wins at 15000, unless another
    // slot wins sooner. When several are ready in one poll, the lowest slot wins.
    if (now - slot.onlineSince >= slot.delay) winner = index;
  }
  if (winner < 0) return nullptr;
  CommTransport* transport = util->slots[winner].transport;
  util->hostAddress = transport->localAddress;
  util->hostPort = transport->localPort;
  util->peerAddress = transport->peerAddress;
  util->peerPort = transport->peerPort;
  util->socket = transport->socket;
  for (int32_t index = 0; index < kSlots; ++index) {
    if (index != winner) DestroySlot(util->slots[index]);
  }
  ReleaseAdvt(util);
  return transport;
}

// Addresses come back as signed numbers, so high ones are negative and must be cast back. An
// unknown selector gives -1.
int32_t NetGameUtilStatus(NetGameUtilRef* util, NetFourCC selector, void* buffer, int32_t size) {
  if (selector == NetCode("hoip")) return int32_t(util->hostAddress);
  if (selector == NetCode("hprt")) return util->hostPort;
  if (selector == NetCode("peip")) return int32_t(util->peerAddress);
  if (selector == NetCode("pprt")) return util->peerPort;
  if (selector == NetCode("host")) return util->joining ? 0 : 1;
  if (selector == NetCode("join")) return util->joining;
  if (selector == NetCode("sock") && buffer && size >= 4) {
    std::memcpy(buffer, &util->socket, sizeof(util->socket));
    return 4;
  }
  return -1;
}

void NetGameUtilAdvtCreate(NetGameUtilRef* util, int32_t tableSize) {
  NetMemGroupPush(util->memGroup);
  util->advt = ProtoAdvtCreate(tableSize);
  NetMemGroupPop();
}
