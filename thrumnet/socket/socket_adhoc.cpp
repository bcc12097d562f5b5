// The ad-hoc back-end: datagram ports between consoles, peers named by virtual addresses.
#include <atomic>
#include <cstring>
#include <new>

#include "platform/net_adhoc.h"
#include "platform/net_inet.h"
#include "platform/net_wlan.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/socket/socket_adhoc.h"
#include "thrumnet/socket/socket_internal.h"

namespace {

// Everything the running back-end owns. The idle function, the socket calls and the platform's
// event handler share it: lookups and aging of the table run under the net lock, while the states
// the handler writes are atomics.
struct AdhocState {
  SocketLists lists;
  // Null when its allocation failed; the back-end still runs, but without virtual addresses.
  AdhocAddressTable* table;
  int handlerId;
  std::atomic<NetFourCC> linkState;
  std::atomic<NetFourCC> scanState;
  char scanFilter[NET_ADHOC_GROUP_SIZE + 1];
  uint8_t mac[6];
  // Written when a connect event arrives; 0 until the first one.
  std::atomic<uint32_t> ownAddress;
};

AdhocState* gState = nullptr;
// Kept outside AdhocState so that control 'ibss' can replace it before startup hands it to
// PlatformAdhocctlInit.
NetAdhocProduct gProduct = {1, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {}};

constexpr int32_t PORT_BUFFER = 8192;
constexpr int SCAN_WORK_RECORDS = 16;
constexpr int32_t SCAN_RECORD_SIZE = sizeof(NetAdhocScanRecord);

// Periodic work: runs the due socket callbacks, ages the address table about once a second and
// frees the records of closed sockets. adhocShutdown also calls it directly for that last step.
void idleFunction(void* reference) {
  auto* state = static_cast<AdhocState*>(reference);
  uint32_t now = NetClockMs();
  NetLockEnter(nullptr);
  SocketListRunCallbacks(&state->lists);
  // The subtraction stays right when the millisecond clock wraps: from 0xFFFFFF00 to 0x00000300 it
  // gives 1024, which is over the limit.
  if (state->table && int32_t(now - state->table->agingTime) > 1000) {
    AdhocTableAgingScan(state->table, true);
    state->table->agingTime = now;
  }
  SocketListFreeRetired(&state->lists);
  NetLockLeave(nullptr);
}

uint32_t addressOf(AdhocState* state, const uint8_t mac[6]) {
  NetLockEnter(nullptr);
  uint32_t address = AdhocTableAddressOf(state->table, mac);
  NetLockLeave(nullptr);
  return address;
}

bool macOf(AdhocState* state, uint32_t address, uint8_t mac[6]) {
  NetLockEnter(nullptr);
  bool found = AdhocTableMacOf(state->table, address, mac);
  NetLockLeave(nullptr);
  return found;
}

// Undoes the first startedSteps steps of startPlatform in reverse order; 4 means that all of them
// succeeded.
void stopPlatform(int startedSteps, AdhocState* state) {
  if (startedSteps > 3) PlatformAdhocctlDelHandler(state->handlerId);
  if (startedSteps > 2) PlatformAdhocctlTerm();
  if (startedSteps > 1) PlatformAdhocTerm();
  if (startedSteps > 0) sceNetTerm();
}

int32_t startPlatform(int32_t poolSize, AdhocState* state) {
  int32_t result = sceNetInit(poolSize, 32, 0, 32, 0);
  int steps = 0;
  // The counter rises only once the previous call has succeeded. If PlatformAdhocctlInit fails,
  // steps is 2, so PlatformAdhocTerm and sceNetTerm run and nothing else is undone.
  if (result >= 0) ++steps, result = PlatformAdhocInit();
  if (result >= 0) ++steps, result = PlatformAdhocctlInit(0x2000, 48, &gProduct);
  if (result >= 0) {
    ++steps;
    result = PlatformAdhocctlAddHandler(AdhocctlHandler, state);
    state->handlerId = result;
  }
  if (result < 0) {
    stopPlatform(steps, state);
    return result;
  }
  return 0;
}

// Both blocks go back to the memory group they were allocated from, so the state, which holds that
// group, must be freed last.
void releaseState(AdhocState* state) {
  if (state->table) NetMemFree(state->table, SOCKET_MEMTAG, state->lists.memGroup);
  NetMemFree(state, SOCKET_MEMTAG, state->lists.memGroup);
}

int32_t adhocStartup(int32_t threadPriority, int32_t poolSize) {
  // A repeated startup succeeds without doing anything; its priority and pool size are ignored.
  if (gState) return 0;
  int32_t memGroup = NetMemGroupCurrent();
  void* memory = NetMemAlloc(sizeof(AdhocState), SOCKET_MEMTAG, memGroup);
  if (!memory) return -1;
  std::memset(memory, 0, sizeof(AdhocState));
  auto* state = new (memory) AdhocState{};
  state->lists.memGroup = memGroup;
  NetLibCreate(threadPriority);
  SocketIdleAdd(idleFunction, state);
  // Failure here does not stop the startup. Without a table sends answer SOCKET_ERROR_UNREACHABLE
  // and received datagrams carry the sender address 0.
  state->table = static_cast<AdhocAddressTable*>(NetMemAlloc(sizeof(AdhocAddressTable), SOCKET_MEMTAG, memGroup));
  if (state->table) AdhocTableInit(state->table, NetClockMs());
  int32_t result = startPlatform(poolSize, state);
  if (result < 0) {
    // The idle function holds a pointer to state, so it is removed and waited for before the
    // memory is released.
    SocketIdleRemove(idleFunction, state);
    SocketIdleWait();
    NetLibDestroy();
    releaseState(state);
    return result;
  }
  // The MAC is read before gState is set, because adhocBind and adhocInfo reach it through gState.
  PlatformWlanGetEtherAddr(state->mac);
  gState = state;
  return 0;
}

int32_t adhocClose(SocketRef* socket);

void adhocShutdown() {
  AdhocState* state = gState;
  if (!state) return;
  // With the idle function gone, the loop below closes the sockets. gState must still be set then:
  // adhocClose answers -1 without it and would leave the open list unchanged, so the loop would
  // not end.
  SocketIdleRemove(idleFunction, state);
  SocketIdleWait();
  while (state->lists.open) adhocClose(state->lists.open);
  // The idle function is no longer registered, so this direct call frees the records that
  // adhocClose has just retired.
  idleFunction(state);
  NetLibDestroy();
  // The event handler was registered with state as its argument, so it has to be deleted before
  // state is freed.
  stopPlatform(4, state);
  gState = nullptr;
  releaseState(state);
}

// Only creates and lists the record. The platform port comes from adhocBind, so a datagram socket
// has to be bound before it can send or receive.
SocketRef* adhocOpen(int32_t family, int32_t type, int32_t protocol) {
  if (!gState) return nullptr;
  SocketRef* socket = SocketRecordAlloc(&gState->lists, family, type, protocol);
  if (socket) SocketListPush(&gState->lists, socket);
  return socket;
}

int32_t adhocClose(SocketRef* socket) {
  // A socket that is not on the open list answers -1, so closing it again does not delete the port
  // twice.
  if (!gState || !SocketListUnlink(&gState->lists, socket)) return -1;
  // Waiting after the unlink means that later callback passes no longer find the record in the
  // open list.
  SocketIdleWait();
  if (socket->nativeId > 0 && socket->type == SOCKET_TYPE_DATAGRAM) PlatformAdhocPdpDelete(socket->nativeId, 0);
  socket->nativeId = -1;
  socket->connectionState = 0;
  // The record is not freed here; idleFunction does that later under the lock.
  SocketListRetire(&gState->lists, socket);
  return 0;
}

SocketRef* adhocImport(intptr_t) { return nullptr; }
void adhocRelease(SocketRef*) {}

int32_t adhocShutdownDirection(SocketRef* socket, int32_t how) {
  // The directions add up, so send (1) followed by receive (2) leaves 3. The platform is not told,
  // hence the unsupported result.
  socket->shutdownDirections = int16_t(socket->shutdownDirections | how);
  return SOCKET_ERROR_UNSUPPORTED;
}

int32_t adhocBind(SocketRef* socket, const NetSockaddr* address, int32_t) {
  if (!gState) return SOCKET_ERROR_OTHER;
  std::memcpy(&socket->boundAddress, address, sizeof(NetSockaddr));
  if (socket->type != SOCKET_TYPE_DATAGRAM) return SOCKET_ERROR_UNSUPPORTED;
  // The port is opened on the console's own MAC. Its positive id becomes nativeId, which the send,
  // receive and close calls use.
  int port = PlatformAdhocPdpCreate(gState->mac, SockaddrInGetPort(address), PORT_BUFFER, 0);
  if (port <= 0) return SOCKET_ERROR_OTHER;
  socket->nativeId = port;
  return 0;
}

int32_t adhocConnect(SocketRef*, const NetSockaddr*, int32_t) { return SOCKET_ERROR_UNSUPPORTED; }
int32_t adhocListen(SocketRef*, int32_t) { return SOCKET_ERROR_UNSUPPORTED; }
SocketRef* adhocAccept(SocketRef*, NetSockaddr*, int32_t*) { return nullptr; }

int32_t adhocSendto(SocketRef* socket, const char* data, int32_t length, int32_t, const NetSockaddr* to, int32_t) {
  if (!gState || socket->nativeId < 0 || socket->type != SOCKET_TYPE_DATAGRAM || !to) return SOCKET_ERROR_OTHER_SOCKET;
  uint8_t mac[6];
  // A stale virtual address must not reach whoever holds its index now.
  if (!gState->table || !macOf(gState, SockaddrInGetAddr(to), mac)) return SOCKET_ERROR_UNREACHABLE;
  int result = PlatformAdhocPdpSend(socket->nativeId, mac, SockaddrInGetPort(to), data, length, 0, NET_ADHOC_NONBLOCK);
  // Zero from the platform means the datagram was accepted, so the caller gets the full length;
  // errors are mapped, and a send that would block answers 0.
  if (result != 0) return AdhocErrorMap(result);
  return length;
}

int32_t adhocRecvfrom(SocketRef* socket, char* buffer, int32_t length, int32_t, NetSockaddr* from,
                      int32_t* fromLength) {
  if (!gState || socket->nativeId < 0 || socket->type != SOCKET_TYPE_DATAGRAM) return SOCKET_ERROR_OTHER_SOCKET;
  uint8_t mac[6];
  uint16_t port = 0;
  // Goes in as the buffer's capacity and comes back as the size of the datagram.
  int received = length;
  int result = PlatformAdhocPdpRecv(socket->nativeId, mac, &port, buffer, &received, 0, NET_ADHOC_NONBLOCK);
  if (result < 0) return AdhocErrorMap(result);
  if (from) {
    SockaddrInit(from, NET_AF_INET);
    // The platform names the sender by MAC; callers see the virtual address, which they can pass
    // back to adhocSendto as the destination.
    SockaddrInSetAddr(from, gState->table ? addressOf(gState, mac) : 0);
    SockaddrInSetPort(from, port);
    SockaddrInSetMisc(from, NetClockMs());
    if (fromLength) *fromLength = sizeof(NetSockaddr);
  }
  // An empty datagram cannot answer 0, because that value already means that nothing has arrived.
  if (received == 0) return SOCKET_ERROR_OTHER_SOCKET;
  return received;
}

// Answers a number of records. Without a filter the platform fills the caller's buffer directly;
// with one, the records are read into a local array and at most the first group of that name is
// handed over.
int32_t scanResults(void* buffer, int32_t length) {
  if (gState->scanFilter[0] == 0) {
    int bytes = length;
    if (PlatformAdhocctlGetScanInfo(&bytes, static_cast<NetAdhocScanRecord*>(buffer)) < 0) return 0;
    return bytes / SCAN_RECORD_SIZE;
  }
  NetAdhocScanRecord work[SCAN_WORK_RECORDS];
  int bytes = sizeof(work);
  if (PlatformAdhocctlGetScanInfo(&bytes, work) < 0) return 0;
  int count = bytes / SCAN_RECORD_SIZE;
  // Without a buffer the count covers the records read, before the filter is applied.
  if (!buffer) return count;
  for (int index = 0; index < count; ++index) {
    // One byte longer than the platform's field, so a name that fills the field still ends in zero
    // for strcmp.
    char name[NET_ADHOC_GROUP_SIZE + 1] = {};
    std::memcpy(name, work[index].groupName, NET_ADHOC_GROUP_SIZE);
    if (std::strcmp(name, gState->scanFilter) != 0) continue;
    // A buffer too small for one record is left alone, yet the answer is still 1.
    if (length >= SCAN_RECORD_SIZE) std::memcpy(buffer, &work[index], SCAN_RECORD_SIZE);
    return 1;
  }
  return 0;
}

int32_t adhocInfo(SocketRef* socket, NetFourCC selector, int32_t, void* buffer, int32_t length) {
  // Clearing first means that a failed or unknown query leaves zeros in the buffer, not old data.
  if (buffer && length > 0) std::memset(buffer, 0, size_t(length));
  if (socket) {
    if (socket->nativeId < 0) return SOCKET_ERROR_OTHER;
    if (selector == NetCode("bind") || selector == NetCode("peer")) {
      if (buffer && length >= 16) {
        std::memcpy(buffer, selector == NetCode("bind") ? &socket->boundAddress : &socket->peerAddress, 16);
      }
      return 0;
    }
    return -1;
  }
  // Before startup the link state reads as 0 and the other queries fail.
  if (!gState) return selector == NetCode("conn") ? 0 : -1;
  if (selector == NetCode("conn")) return int32_t(gState->linkState.load());
  if (selector == NetCode("ethr")) {
    if (!buffer || length < 6) return 0;
    std::memcpy(buffer, gState->mac, 6);
    return 1;
  }
  if (selector == NetCode("scan")) {
    NetFourCC scan = gState->scanState.load();
    if (scan == NET_SCAN_READY) return scanResults(buffer, length);
    // -1 covers both a scan still running and none started; -2 is a failed one.
    return scan == NET_SCAN_FAILED ? -2 : -1;
  }
  return -1;
}

int32_t adhocCallback(SocketRef* socket, int32_t flags, int32_t interval, void* userData, SocketCallbackFunc function) {
  return SocketRecordSetCallback(socket, flags, interval, userData, function);
}

// The mode decides what pointer must be: a group name when mode is null or "crea", and a
// NetAdhocScanRecord for any other mode.
int32_t connectGroup(void* pointer, const char* mode) {
  if (!pointer) return -1;
  if (!mode) return PlatformAdhocctlConnect(static_cast<const char*>(pointer));
  if (std::strcmp(mode, "crea") == 0) return PlatformAdhocctlCreate(static_cast<const char*>(pointer));
  return PlatformAdhocctlJoin(static_cast<const NetAdhocScanRecord*>(pointer));
}

int32_t adhocControl(SocketRef*, NetFourCC selector, int32_t value, void* pointer, void* pointer2) {
  // Handled before the gState test so that it also works before startup.
  if (selector == NetCode("ibss")) {
    if (pointer) std::memcpy(&gProduct, pointer, sizeof(gProduct));
    return 0;
  }
  if (!gState) return -1;
  // 'addr' turns a virtual address into the six MAC bytes at pointer, and 'bind' below does the
  // reverse.
  if (selector == NetCode("addr")) {
    if (!gState->table || !pointer) return 0;
    return macOf(gState, uint32_t(value), static_cast<uint8_t*>(pointer)) ? 1 : 0;
  }
  if (selector == NetCode("bind")) {
    if (!gState->table || !pointer) return -1;
    return int32_t(addressOf(gState, static_cast<const uint8_t*>(pointer)));
  }
  if (selector == NetCode("conn")) return connectGroup(pointer, static_cast<const char*>(pointer2));
  if (selector == NetCode("disc")) {
    // Disconnects only from the online state, so repeating the request while the link is going
    // down does nothing and answers 0.
    if (gState->linkState.load() != NET_LINK_ONLINE) return 0;
    int32_t result = PlatformAdhocctlDisconnect();
    gState->linkState = NET_LINK_DISCONNECTING;
    return result;
  }
  if (selector == NetCode("scan")) {
    std::memset(gState->scanFilter, 0, sizeof(gState->scanFilter));
    // Copies the full group size whatever the name's length, so the caller must supply that many
    // readable bytes. The extra last byte stays zero, and a null pointer leaves the filter empty,
    // which turns it off.
    if (pointer) std::memcpy(gState->scanFilter, pointer, NET_ADHOC_GROUP_SIZE);
    int32_t result = PlatformAdhocctlScan();
    if (result >= 0) gState->scanState = NET_SCAN_RUNNING;
    return result;
  }
  return -1;
}

uint32_t adhocLocalAddress() { return gState ? gState->ownAddress.load() : 0; }

SocketLookupRec* adhocLookup(const char*, int32_t) { return nullptr; }

int32_t adhocTranslate(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input, int32_t inputLength) {
  return SocketTranslateWith(output, outputLength, input, inputLength, adhocLocalAddress());
}

void scanError(AdhocState* state, bool elseLinkError) {
  // An error during a running scan is charged to the scan and leaves the link state alone.
  // Otherwise it either becomes '-err' or is dropped, depending on elseLinkError.
  if (state->scanState.load() == NET_SCAN_RUNNING) {
    state->scanState = NET_SCAN_FAILED;
  } else if (elseLinkError) {
    state->linkState = NetCode("-err");
  }
}

void errorEvent(AdhocState* state, uint32_t error) {
  switch (error) {
    case 0x80410B02: scanError(state, false); return;
    case 0x80410B05: scanError(state, true); return;
    case 0x80410B03: state->linkState = NetCode("-off"); return;
    case 0x80410B04:
    case 0x80410D04: state->linkState = NetCode("-inv"); return;
    case 0x80410B08: state->linkState = NetCode("-ini"); return;
    case 0x80410B09: state->linkState = NET_LINK_DOWN; return;
    case 0x80410D02: state->linkState = NetCode("-try"); return;
    case 0x80410D03: state->linkState = NetCode("-scn"); return;
    case 0x80410D0C: state->linkState = NetCode("-pwr"); return;
    default: state->linkState = NetCode("-err"); return;
  }
}

}  // namespace

int32_t AdhocErrorMap(int32_t result) {
  if (result >= 0) return result;
  // The platform's codes have the top bit set and are negative as int, so they are compared as
  // unsigned. Results of 0 and above have already passed through unchanged.
  switch (uint32_t(result)) {
    case 0x80410709: return SOCKET_ERROR_NONE;
    case 0x8041070B: return SOCKET_ERROR_NOT_CONNECTED;
    case 0x80410718: return SOCKET_ERROR_REFUSED;
    default: return SOCKET_ERROR_OTHER;
  }
}

void AdhocctlHandler(int event, int error, void* argument) {
  // Uses the argument and not gState, because the handler is registered before gState is set.
  auto* state = static_cast<AdhocState*>(argument);
  switch (event) {
    case NET_ADHOCCTL_EVENT_CONNECT:
      // The own address is stored before the link is marked online, so code that sees the online
      // state also finds the address.
      if (state->table) state->ownAddress = addressOf(state, state->mac);
      state->linkState = NET_LINK_ONLINE;
      return;
    case NET_ADHOCCTL_EVENT_DISCONNECT:
      state->linkState = NET_LINK_DOWN;
      return;
    case NET_ADHOCCTL_EVENT_SCAN:
      state->scanState = NET_SCAN_READY;
      return;
    case NET_ADHOCCTL_EVENT_ERROR:
      errorEvent(state, uint32_t(error));
      return;
    default:
      return;
  }
}

// The entries are matched by position, so their order must follow SocketBackendOps. bind and
// connect have the same signature, and swapping them would still compile.
const SocketBackendOps gAdhocSocketOps = {
    adhocStartup,  adhocShutdown, adhocOpen,    adhocClose,    adhocImport,       adhocRelease,
    adhocShutdownDirection,       adhocBind,    adhocConnect,  adhocListen,       adhocAccept,
    adhocSendto,   adhocRecvfrom, adhocInfo,    adhocCallback, adhocControl,      adhocLocalAddress,
    adhocLookup,   adhocTranslate,
};
