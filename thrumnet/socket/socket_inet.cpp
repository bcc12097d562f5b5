// The infrastructure back-end: internet sockets through an access point.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/kernel.h"
#include "platform/net_apctl.h"
#include "platform/net_inet.h"
#include "platform/net_resolver.h"
#include "platform/net_wlan.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/socket/socket_inet.h"
#include "thrumnet/socket/socket_internal.h"
#include "thrumnet/socket/socket_push.h"

namespace {

// Everything the back-end holds between startup and shutdown. The link state and the local address
// are atomic because ApctlHandler writes them from the platform's side while socket calls read
// them.
struct InetState {
  SocketLists lists;
  std::atomic<NetFourCC> linkState;
  SocketSendHook sendHook;
  void* sendHookData;
  SocketPushList pushed;  // datagrams injected with control 'push'
  uint8_t mac[6];
  // 0 means not known yet. inetLocalAddress fills it on demand and ApctlHandler clears it when the
  // link goes down.
  std::atomic<uint32_t> localAddress;
  int apctlHandler;
};

// Null while the back-end is stopped. It is set as the last step of a successful startup, so the
// entry points that test it refuse work until then.
InetState* gState = nullptr;

constexpr int32_t LOOKUP_THREAD_PRIORITY = 16;
constexpr int32_t LOOKUP_RETRIES = 5;
constexpr int32_t RESOLVER_BUFFER = 1024;

// Copies the whole record so that port and address pass through unchanged, then writes length and
// family over the copy, because the platform keeps a length and an 8-bit family there. A null
// address leaves the output untouched and answers false.
bool toNative(const NetSockaddr* address, NetInetSockaddr* native) {
  if (!address) return false;
  std::memcpy(native, address, sizeof(*native));
  native->length = sizeof(NetInetSockaddr);
  native->family = uint8_t(address->family);
  return true;
}

void fromNative(const NetInetSockaddr& native, NetSockaddr* address) {
  std::memcpy(address, &native, sizeof(*address));
  // Has to follow the copy, which brought the platform's own layout of these leading bytes along.
  address->family = native.family;
}

void setFlagOption(int native, int level, int option) {
  int on = 1;
  sceNetInetSetsockopt(native, level, option, &on, sizeof(on));
}

// Must run right after the failed platform call, before another one can change the errno it reads.
// With resetIsClosed a reset connection gives SOCKET_ERROR_OTHER_SOCKET; without it InetErrorMap
// turns the same errno into SOCKET_ERROR_NONE.
int32_t mapError(int32_t result, bool resetIsClosed) {
  if (result >= 0) return result;
  int error = sceNetInetGetErrno();
  if (resetIsClosed && error == NET_INET_ECONNRESET) return SOCKET_ERROR_OTHER_SOCKET;
  return InetErrorMap(result, error);
}

// Runs the socket callbacks and then frees retired records, both under the lock. Freeing comes
// second so that a record retired during the callbacks outlives that pass. inetShutdown also calls
// it directly for a last round of freeing.
void idleFunction(void* reference) {
  auto* state = static_cast<InetState*>(reference);
  NetLockEnter(nullptr);
  SocketListRunCallbacks(&state->lists);
  SocketListFreeRetired(&state->lists);
  NetLockLeave(nullptr);
}

// Undoes the first startedSteps steps of startPlatform in reverse order. With 2, for example, only
// sceNetInetTerm and sceNetTerm run; 5 undoes everything, including the handler.
void stopPlatform(int startedSteps, InetState* state) {
  if (startedSteps > 4) sceNetApctlDelHandler(state->apctlHandler);
  if (startedSteps > 3) sceNetApctlTerm();
  if (startedSteps > 2) sceNetResolverTerm();
  if (startedSteps > 1) sceNetInetTerm();
  if (startedSteps > 0) sceNetTerm();
}

// Starts the platform's modules in order; on a failure the ones started are stopped again.
int32_t startPlatform(int32_t poolSize, InetState* state) {
  int32_t result = sceNetInit(poolSize, 32, 0, 32, 0);
  int steps = 0;
  // The step that just succeeded is counted before result is overwritten by the next one. If the
  // resolver fails to start, steps is 2, and the network and inet modules are the ones stopped.
  if (result >= 0) ++steps, result = sceNetInetInit();
  if (result >= 0) ++steps, result = sceNetResolverInit();
  if (result >= 0) ++steps, result = sceNetApctlInit(0x3000, 48);
  if (result >= 0) {
    ++steps;
    // The handler receives the state as its argument because gState is not set yet at this point.
    result = sceNetApctlAddHandler(ApctlHandler, state);
    state->apctlHandler = result;
  }
  if (result < 0) {
    stopPlatform(steps, state);
    return result;
  }
  return 0;
}

// Allocates the state, starts the shared library and the idle function, then the platform modules.
// A second call while running changes nothing and answers 0. The memory group is kept in the
// lists, because the state must later be freed to the same group.
int32_t inetStartup(int32_t threadPriority, int32_t poolSize) {
  if (gState) return 0;
  int32_t memGroup = NetMemGroupCurrent();
  void* memory = NetMemAlloc(sizeof(InetState), SOCKET_MEMTAG, memGroup);
  if (!memory) return -1;
  std::memset(memory, 0, sizeof(InetState));
  auto* state = new (memory) InetState{};
  state->lists.memGroup = memGroup;
  NetLibCreate(threadPriority);
  SocketIdleAdd(idleFunction, state);
  int32_t result = startPlatform(poolSize, state);
  if (result < 0) {
    // A failed start keeps no state.
    SocketIdleRemove(idleFunction, state);
    // The idle function may be in the middle of a run with this state, so the wait has to come
    // before the memory is freed.
    SocketIdleWait();
    NetLibDestroy();
    NetMemFree(state, SOCKET_MEMTAG, memGroup);
    return result;
  }
  PlatformWlanGetEtherAddr(state->mac);
  gState = state;
  return 0;
}

int32_t inetClose(SocketRef* socket);

// Takes things down in dependency order: the idle function first, then the open sockets, the
// library, the platform and finally the memory. gState stays set during the loop because inetClose
// needs it, and each close unlinks the head of the list, which is what ends the loop.
void inetShutdown() {
  InetState* state = gState;
  if (!state) return;
  SocketIdleRemove(idleFunction, state);
  SocketIdleWait();
  while (state->lists.open) inetClose(state->lists.open);
  // The idle function is no longer registered, so this call frees the records that the closes have
  // just retired. No open socket is left to call back.
  idleFunction(state);
  NetLibDestroy();
  stopPlatform(5, state);
  gState = nullptr;
  NetMemFree(state, SOCKET_MEMTAG, state->lists.memGroup);
}

// Creates the record first and the native socket second. When the type is out of range or the
// platform refuses, the caller still gets a listed record without a native socket, which can be
// used with injected datagrams and the send hook.
SocketRef* inetOpen(int32_t family, int32_t type, int32_t protocol) {
  if (!gState) return nullptr;
  SocketRef* socket = SocketRecordAlloc(&gState->lists, family, type, protocol);
  if (!socket) return nullptr;
  if (type >= SOCKET_TYPE_STREAM && type <= SOCKET_TYPE_RAW) {
    int native = sceNetInetSocket(NET_INET_AF_INET, type, protocol);
    if (native >= 0) {
      if (type == SOCKET_TYPE_DATAGRAM) setFlagOption(native, NET_INET_SOL_SOCKET, NET_INET_SO_BROADCAST);
      // The caller supplies the IPv4 header itself on raw sockets, which is why inetSendto adjusts
      // that header.
      if (type == SOCKET_TYPE_RAW) setFlagOption(native, NET_INET_IPPROTO_IP, NET_INET_IP_HDRINCL);
      // Calls then return at once, and "nothing yet" arrives as EAGAIN, which InetErrorMap turns
      // into SOCKET_ERROR_NONE.
      setFlagOption(native, NET_INET_SOL_SOCKET, NET_INET_SO_NONBLOCK);
      socket->nativeId = native;
    }
  }
  // Listed last, so that code walking the open list meets only a record that is set up.
  SocketListPush(&gState->lists, socket);
  return socket;
}

// Unlinking comes first and doubles as the validity test: a socket that is not in the open list,
// such as one closed before, gives -1 and is not touched. The record is retired and not freed
// here; idleFunction frees it later.
int32_t inetClose(SocketRef* socket) {
  if (!gState || !SocketListUnlink(&gState->lists, socket)) return -1;
  SocketIdleWait();
  int32_t native = socket->nativeId;
  // The native id is kept in a local, and the record is marked as having none before it is
  // retired.
  socket->nativeId = -1;
  socket->connectionState = 0;
  SocketPushDiscard(&gState->pushed, socket, gState->lists.memGroup);
  SocketListRetire(&gState->lists, socket);
  if (native >= 0) {
    sceNetInetShutdown(native, NET_INET_SHUT_WR);
    sceNetInetClose(native);
  }
  return 0;
}

int32_t inetInfo(SocketRef* socket, NetFourCC selector, int32_t value, void* buffer, int32_t length);

// Accepts either a pointer to an open record or a native socket id. A known record comes back as
// it is, without the imported mark, so a later inetRelease leaves it alone. Otherwise a new record
// is wrapped around the native id.
SocketRef* inetImport(intptr_t reference) {
  if (!gState) return nullptr;
  auto* candidate = reinterpret_cast<SocketRef*>(reference);
  if (SocketListContains(&gState->lists, candidate)) return candidate;
  int native = int(reference);
  int type = 0;
  uint32_t typeLength = sizeof(type);
  // Also serves as the test that the number names a live native socket; a failure ends the import.
  if (sceNetInetGetsockopt(native, NET_INET_SOL_SOCKET, NET_INET_SO_TYPE, &type, &typeLength) < 0) return nullptr;
  SocketRef* socket = SocketRecordAlloc(&gState->lists, NET_AF_INET, type, 0);
  if (!socket) return nullptr;
  socket->nativeId = native;
  SocketListPush(&gState->lists, socket);
  inetInfo(socket, NetCode("bind"), 0, &socket->boundAddress, sizeof(socket->boundAddress));
  inetInfo(socket, NetCode("peer"), 0, &socket->peerAddress, sizeof(socket->peerAddress));
  // Lets inetRelease tell this record from those made by inetOpen and inetAccept.
  socket->imported = 1;
  return socket;
}

// Drops the record as inetClose does but leaves the native socket open, since it existed before
// the import. Sockets that were not imported are ignored.
void inetRelease(SocketRef* socket) {
  if (!gState || !socket->imported) return;
  if (!SocketListUnlink(&gState->lists, socket)) return;
  SocketIdleWait();
  socket->nativeId = -1;
  SocketPushDiscard(&gState->pushed, socket, gState->lists.memGroup);
  SocketListRetire(&gState->lists, socket);
}

int32_t inetShutdownDirection(SocketRef* socket, int32_t how) {
  // The other types have no connection to shut down, so they report success without a platform
  // call.
  if (socket->type != SOCKET_TYPE_STREAM) return 0;
  int native;
  switch (how) {
    case SOCKET_SHUT_SEND: native = NET_INET_SHUT_WR; break;
    case SOCKET_SHUT_RECEIVE: native = NET_INET_SHUT_RD; break;
    default: native = NET_INET_SHUT_RDWR; break;
  }
  return mapError(sceNetInetShutdown(socket->nativeId, native), false);
}

int32_t inetBind(SocketRef* socket, const NetSockaddr* address, int32_t) {
  if (socket->nativeId < 0) return SOCKET_ERROR_NO_NATIVE;
  std::memcpy(&socket->boundAddress, address, sizeof(NetSockaddr));
  NetInetSockaddr native;
  toNative(address, &native);
  return mapError(sceNetInetBind(socket->nativeId, &native, sizeof(native)), false);
}

int32_t inetConnect(SocketRef* socket, const NetSockaddr* address, int32_t) {
  NetInetSockaddr native;
  toNative(address, &native);
  // Makes streamStatus poll again, also when the record was connected or had failed before. The
  // connect normally ends with EINPROGRESS, which is reported as SOCKET_ERROR_NONE, so the outcome
  // has to be asked for with 'stat'.
  socket->connectionState = 0;
  return mapError(sceNetInetConnect(socket->nativeId, &native, sizeof(native)), false);
}

int32_t inetListen(SocketRef* socket, int32_t backlog) {
  return mapError(sceNetInetListen(socket->nativeId, backlog), false);
}

SocketRef* inetAccept(SocketRef* socket, NetSockaddr* address, int32_t* length) {
  // The length is required even when the caller passes no address to fill.
  if (!gState || socket->nativeId < 0 || socket->family != NET_AF_INET || !length || *length < 16) return nullptr;
  NetInetSockaddr native{};
  uint32_t nativeLength = sizeof(native);
  int accepted = sceNetInetAccept(socket->nativeId, &native, &nativeLength);
  if (accepted <= 0) return nullptr;
  setFlagOption(accepted, NET_INET_SOL_SOCKET, NET_INET_SO_NONBLOCK);
  SocketRef* connection = SocketRecordAlloc(&gState->lists, socket->family, socket->type, socket->protocol);
  if (!connection) {
    // Without a record nobody could close the accepted socket later.
    sceNetInetClose(accepted);
    return nullptr;
  }
  connection->nativeId = accepted;
  // An accepted stream is already connected, so streamStatus skips the poll and only checks the
  // peer.
  connection->connectionState = 1;
  if (address) {
    fromNative(native, address);
    *length = sizeof(NetSockaddr);
  }
  SocketListPush(&gState->lists, connection);
  return connection;
}

// Swaps bytes 2 and 3, the total length field of an IPv4 header. A length of 84 is stored as 00 54
// in network order and becomes 54 00. It writes through the const pointer, so a raw packet must
// lie in writable memory. Data shorter than 4 bytes is left alone.
void swapTotalLength(const char* data, int32_t length) {
  if (length < 4) return;
  char* bytes = const_cast<char*>(data);
  char byte = bytes[2];
  bytes[2] = bytes[3];
  bytes[3] = byte;
}

int32_t inetSendto(SocketRef* socket, const char* data, int32_t length, int32_t, const NetSockaddr* to,
                   int32_t) {
  // The hook goes first and works even without a native socket. A positive result means it took
  // the datagram; zero or less lets the normal send go on.
  if (gState && gState->sendHook) {
    int32_t hooked = gState->sendHook(socket, socket->type, data, length, to, gState->sendHookData);
    if (hooked > 0) return hooked;
  }
  if (socket->nativeId < 0) return SOCKET_ERROR_OTHER_SOCKET;
  // The platform takes the raw IPv4 header's total length in host order.
  bool raw = socket->type == SOCKET_TYPE_RAW;
  if (raw) swapTotalLength(data, length);
  int32_t result;
  if (to) {
    NetInetSockaddr native;
    toNative(to, &native);
    result = sceNetInetSendto(socket->nativeId, data, uint32_t(length), 0, &native, sizeof(native));
  } else {
    result = sceNetInetSend(socket->nativeId, data, uint32_t(length), 0);
  }
  // A second swap restores the caller's buffer, whether the send worked or not.
  if (raw) swapTotalLength(data, length);
  return mapError(result, true);
}

int32_t inetRecvfrom(SocketRef* socket, char* buffer, int32_t length, int32_t, NetSockaddr* from,
                     int32_t* fromLength) {
  if (gState) {
    // Injected datagrams are delivered before the platform is asked, so a socket without a native
    // id can still receive them.
    int32_t injected = SocketPushTake(&gState->pushed, socket, buffer, length, from, fromLength, gState->lists.memGroup);
    if (injected > 0) return injected;
  }
  if (socket->nativeId < 0) return SOCKET_ERROR_OTHER_SOCKET;
  // On a stream, 0 from the platform means that the peer has closed, so it becomes an error below.
  // A negative result with EAGAIN turns into SOCKET_ERROR_NONE, meaning nothing has arrived.
  int32_t result;
  if (!from) {
    result = sceNetInetRecv(socket->nativeId, buffer, uint32_t(length), 0);
  } else {
    NetInetSockaddr native{};
    uint32_t nativeLength = sizeof(native);
    result = sceNetInetRecvfrom(socket->nativeId, buffer, uint32_t(length), 0, &native, &nativeLength);
    if (result > 0) {
      fromNative(native, from);
      // Stamps the sender's address with the time of receipt.
      SockaddrInSetMisc(from, NetClockMs());
      if (fromLength) *fromLength = sizeof(NetSockaddr);
    }
  }
  if (result == 0) return SOCKET_ERROR_OTHER_SOCKET;
  // A reset connection reads as closed, not as nothing yet.
  return mapError(result, true);
}

// Connect status of a stream: 1 connected, 0 still in progress, -1 failed.
int32_t streamStatus(SocketRef* socket) {
  if (socket->connectionState == 0) {
    // The zero time-out makes this a pure query. While neither flag is set, the state stays 0 and
    // the next call polls again.
    NetInetPollFd poll = {socket->nativeId, int16_t(NET_INET_POLLERR | NET_INET_POLLOUT), 0};
    if (sceNetInetPoll(&poll, 1, 0) > 0) {
      if (poll.revents & NET_INET_POLLERR) socket->connectionState = -1;
      // When both flags are set this line wins, and the peer check below then decides whether the
      // stream is really connected.
      if (poll.revents & NET_INET_POLLOUT) socket->connectionState = 1;
    }
  }
  if (socket->connectionState == 1) {
    NetInetSockaddr peer;
    uint32_t peerLength = sizeof(peer);
    // Repeated on each call while connected, so a lost peer is noticed later too. A state of -1
    // stays until the next inetConnect.
    if (sceNetInetGetpeername(socket->nativeId, &peer, &peerLength) < 0) socket->connectionState = -1;
  }
  return socket->connectionState;
}

// Looks for an open socket bound to the port and writes its record pointer, not an address, into
// the buffer. The scan does not stop at a match, so with several the last one in the list is
// returned. The answer is 0 when found, even if the buffer is missing or too small, and -1
// otherwise.
int32_t findBoundSocket(int32_t port, void* buffer, int32_t length) {
  int32_t answer = -1;
  NetLockEnter(nullptr);
  for (SocketRef* socket = gState->lists.open; socket; socket = socket->next) {
    NetSockaddr bound;
    if (SocketInfo(socket, NetCode("bind"), 0, &bound, sizeof(bound)) != 0) continue;
    if (SockaddrInGetPort(&bound) != uint16_t(port)) continue;
    if (buffer && length >= int32_t(sizeof(SocketRef*))) std::memcpy(buffer, &socket, sizeof(socket));
    answer = 0;
  }
  NetLockLeave(nullptr);
  return answer;
}

int32_t globalInfo(NetFourCC selector, int32_t value, void* buffer, int32_t length) {
  // Answered ahead of the null test, so that a stopped back-end reads as 0 and not as -1.
  if (selector == NetCode("conn")) return gState ? int32_t(gState->linkState.load()) : 0;
  if (!gState) return -1;
  if (selector == NetCode("ethr")) {
    if (!buffer || length < 6) return 0;
    std::memcpy(buffer, gState->mac, 6);
    return 1;
  }
  if (selector == NetCode("bind")) return findBoundSocket(value, buffer, length);
  if (selector == NetCode("wire")) {
    NetApctlInfo info;
    if (sceNetApctlGetInfo(NET_APCTL_INFO_STRENGTH, &info) < 0) return -1;
    return info.bytes[0];
  }
  return -1;
}

int32_t inetInfo(SocketRef* socket, NetFourCC selector, int32_t value, void* buffer, int32_t length) {
  // Cleared up front, so that a query which cannot be answered leaves zeros and not old data.
  if (buffer && length > 0) std::memset(buffer, 0, size_t(length));
  if (!socket) return globalInfo(selector, value, buffer, length);
  if (socket->nativeId < 0) return SOCKET_ERROR_NOT_CONNECTED;
  if (selector == NetCode("bind") || selector == NetCode("peer")) {
    // Both address queries answer 0 even when the platform call fails; the caller then finds a
    // zeroed address.
    if (!buffer || length < 16) return 0;
    NetInetSockaddr native{};
    uint32_t nativeLength = sizeof(native);
    int result = selector == NetCode("bind") ? sceNetInetGetsockname(socket->nativeId, &native, &nativeLength)
                                             : sceNetInetGetpeername(socket->nativeId, &native, &nativeLength);
    if (result == 0) {
      NetSockaddr address;
      fromNative(native, &address);
      std::memcpy(buffer, &address, sizeof(address));
    }
    return 0;
  }
  if (selector == NetCode("conn")) return 0;
  if (selector == NetCode("stat")) {
    // A failed connect answers negative, so that its owner need not wait for a time-out.
    return socket->type == SOCKET_TYPE_STREAM ? streamStatus(socket) : 1;
  }
  if (selector == NetCode("type")) return socket->type;
  return -1;
}

// Starts the connection with the configuration number from the options: "-cfg=2" gives 2, and
// without the option it is 0. The 5 skips the length of "-cfg=". Success only means that the
// attempt has begun; ApctlHandler reports the outcome through linkState.
int32_t connectAccessPoint(const char* options) {
  int config = 0;
  if (const char* found = options ? std::strstr(options, "-cfg=") : nullptr) config = std::atoi(found + 5);
  int32_t result = sceNetApctlConnect(config);
  if (result < 0) {
    // Leaves the failure where 'conn' can see it, since no event need follow a connect that did
    // not start.
    gState->linkState = NetCode("-cfg");
    return result;
  }
  return 0;
}

// Control 'push': a datagram (value bytes at pointer, sender at pointer2) joins an open
// socket's injected queue.
int32_t pushDatagram(SocketRef* socket, int32_t length, const void* data, const void* from) {
  NetLockEnter(nullptr);
  int32_t result = -1;
  // Checked under the lock, so that a datagram is not queued for a record outside the open list.
  if (socket && SocketListContains(&gState->lists, socket)) {
    result = SocketPushAdd(&gState->pushed, socket, static_cast<const char*>(data), length,
                           static_cast<const NetSockaddr*>(from), gState->lists.memGroup);
  }
  NetLockLeave(nullptr);
  return result;
}

int32_t inetControl(SocketRef* socket, NetFourCC selector, int32_t value, void* pointer, void* pointer2) {
  if (!gState) return -1;
  if (selector == NetCode("push")) return pushDatagram(socket, value, pointer, pointer2);
  if (selector == NetCode("conn")) return connectAccessPoint(static_cast<const char*>(pointer2));
  if (selector == NetCode("disc")) {
    // Only an online link is taken down, and the answer is 0 either way. The state then reads as
    // disconnecting until ApctlHandler reports the end, which is what the front layer's destroy
    // thread polls for.
    if (gState->linkState.load() == NET_LINK_ONLINE && sceNetApctlDisconnect() >= 0) {
      gState->linkState = NET_LINK_DISCONNECTING;
    }
    return 0;
  }
  if (selector == NetCode("sdcb")) {
    gState->sendHook = reinterpret_cast<SocketSendHook>(pointer);
    gState->sendHookData = pointer2;
    return 0;
  }
  return -1;
}

int32_t inetCallback(SocketRef* socket, int32_t flags, int32_t interval, void* userData, SocketCallbackFunc function) {
  return SocketRecordSetCallback(socket, flags, interval, userData, function);
}

// Asks the platform once per connection and keeps the answer. While the link is not online and
// nothing is kept, it returns 0.
uint32_t inetLocalAddress() {
  if (!gState) return 0;
  if (gState->localAddress.load() == 0 && gState->linkState.load() == NET_LINK_ONLINE) {
    NetApctlInfo info;
    if (sceNetApctlGetInfo(NET_APCTL_INFO_IP_ADDRESS, &info) >= 0) {
      // Guarantees an end to the text before it is parsed.
      info.text[sizeof(info.text) - 1] = 0;
      gState->localAddress = SocketTextToAddr(info.text);
    }
  }
  return gState->localAddress.load();
}

void freeLookupRecord(SocketLookupRec* lookup) { NetMemFree(lookup, SOCKET_MEMTAG, lookup->memGroup); }

int32_t lookupDone(SocketLookupRec* lookup) { return lookup->state; }

// A zero semaphore means that no thread serves this record: the name was a dotted address or the
// thread could not be created. The caller may then free it directly. Otherwise the thread owns the
// memory, and the record must not be used after this call.
void lookupFree(SocketLookupRec* lookup) {
  if (lookup->semaphore == 0) {
    freeLookupRecord(lookup);
    return;
  }
  // The serving thread frees the record once it sees the signal.
  if (lookup->resolverId > 0) sceNetResolverStop(lookup->resolverId);
  sceKernelSignalSema(lookup->semaphore, 1);
}

// Returns null for bad arguments or no memory, and otherwise a record whose state is 1 when
// resolved, -1 when failed and 0 while the thread works. The caller must give it back through its
// free function in each case.
SocketLookupRec* inetLookup(const char* text, int32_t timeout) {
  if (!gState || timeout < 0 || !text) return nullptr;
  auto* lookup = static_cast<SocketLookupRec*>(NetMemAlloc(sizeof(SocketLookupRec), SOCKET_MEMTAG, gState->lists.memGroup));
  if (!lookup) return nullptr;
  std::memset(lookup, 0, sizeof(*lookup));
  lookup->done = lookupDone;
  lookup->free = lookupFree;
  lookup->timeout = timeout;
  lookup->memGroup = gState->lists.memGroup;
  // A dotted address needs no resolver, so the record comes back finished.
  uint32_t dotted = SocketTextToAddr(text);
  if (dotted != 0) {
    lookup->address = dotted;
    lookup->state = 1;
    return lookup;
  }
  NetStrCopy(lookup->name, text, sizeof(lookup->name));
  // Starts at 0 and is signalled only by lookupFree, so a signal means that the caller is done
  // with the record.
  KernelUid semaphore = sceKernelCreateSema("SocketLookup", 0, 0, 1, nullptr);
  KernelUid thread = semaphore < 0 ? -1
                                   : sceKernelCreateThread("SocketLookup", SocketLookupThread, LOOKUP_THREAD_PRIORITY,
                                                           8192, 0, nullptr);
  if (thread < 0) {
    if (semaphore >= 0) sceKernelDeleteSema(semaphore);
    lookup->state = -1;
    return lookup;
  }
  // Set before the thread starts, because the thread uses it at once and lookupFree depends on it
  // to know who frees the record.
  lookup->semaphore = semaphore;
  // The kernel copies the argument block, here the pointer itself, so the local variable may go
  // out of scope.
  sceKernelStartThread(thread, sizeof(lookup), &lookup);
  return lookup;
}

int32_t inetTranslate(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input, int32_t inputLength) {
  return SocketTranslateWith(output, outputLength, input, inputLength, inetLocalAddress());
}

}  // namespace

// Turns a platform errno into a layer error and passes results of 0 or more through. The first
// group covers conditions that callers treat as "nothing yet", among them the EINPROGRESS of a
// connect under way.
int32_t InetErrorMap(int32_t result, int32_t error) {
  if (result >= 0) return result;
  switch (error) {
    case NET_INET_EAGAIN:
    case NET_INET_ECONNRESET:
    case NET_INET_EINPROGRESS:
      return SOCKET_ERROR_NONE;
    case NET_INET_ENETUNREACH:
    case NET_INET_EHOSTUNREACH:
      return SOCKET_ERROR_UNREACHABLE;
    case NET_INET_ENOTCONN:
      return SOCKET_ERROR_NOT_CONNECTED;
    case NET_INET_ECONNREFUSED:
      return SOCKET_ERROR_REFUSED;
    default:
      return SOCKET_ERROR_OTHER;
  }
}

// Called by the platform when the access point connection changes. It touches only the atomic
// fields, through its argument, and takes no lock.
void ApctlHandler(int, int newState, int event, int error, void* argument) {
  auto* state = static_cast<InetState*>(argument);
  switch (event) {
    case NET_APCTL_EVENT_GET_IP:
      state->linkState = NET_LINK_ONLINE;
      return;
    case NET_APCTL_EVENT_DISCONNECT_REQUEST:
      // The request event may come before the link is really down, so only the disconnected state
      // counts.
      if (newState == NET_APCTL_STATE_DISCONNECTED) {
        state->linkState = NET_LINK_DOWN;
        // The next connection may bring another address, so the kept one is dropped.
        state->localAddress = 0;
      }
      return;
    case NET_APCTL_EVENT_ERROR:
      state->linkState = ApctlErrorLinkState(uint32_t(error));
      return;
    default:
      return;
  }
}

// Gives each failure a code starting with '-', as connectAccessPoint does with '-cfg'. Unlisted
// errors share '-err'.
NetFourCC ApctlErrorLinkState(uint32_t error) {
  switch (error) {
    case 0x80410A06: return NetCode("-off");
    case 0x80410A07: return NetCode("-lst");
    case 0x80410A08: return NetCode("-dis");
    case 0x80410A0B: return NetCode("-tim");
    case 0x80410D02: return NetCode("-try");
    case 0x80410D03: return NetCode("-scn");
    case 0x80410D04: return NetCode("-inv");
    case 0x80410D0C: return NetCode("-pwr");
    default: return NetCode("-err");
  }
}

// Resolves one name and then keeps the record alive until its owner frees it. The thread deletes
// the semaphore and the record itself, so it needs nothing from gState and can finish
// independently of it.
int SocketLookupThread(uint32_t, void* argument) {
  SocketLookupRec* lookup;
  std::memcpy(&lookup, argument, sizeof(lookup));
  // A free that came before the resolver existed has already signalled: skip the work.
  bool cancelled = sceKernelPollSema(lookup->semaphore, 1) >= 0;
  // The resolver works in this buffer, so it has to stay in scope until sceNetResolverDelete.
  char work[RESOLVER_BUFFER];
  int resolver = 0;
  if (!cancelled && sceNetResolverCreate(&resolver, work, sizeof(work)) >= 0) {
    // Stored before the query starts, so that lookupFree can stop a query that is still running.
    lookup->resolverId = resolver;
    uint32_t address = 0;
    int32_t result = sceNetResolverStartNtoA(resolver, lookup->name, &address,
                                             uint32_t(lookup->timeout) * 1000u, LOOKUP_RETRIES);
    if (result >= 0) {
      // Written before the state, because the owner reads the address once the state says 1.
      lookup->address = SocketNtohl(address);
      lookup->state = 1;
    } else {
      lookup->state = -1;
    }
  } else {
    lookup->state = -1;
  }
  // Waits until the owner has finished reading the result. In the cancelled case the poll above
  // already took the only signal, and a second wait would not return.
  if (!cancelled) sceKernelWaitSema(lookup->semaphore, 1, nullptr);
  if (resolver > 0) sceNetResolverDelete(resolver);
  sceKernelDeleteSema(lookup->semaphore);
  // Has to come after the last use of the record, including its semaphore id.
  freeLookupRecord(lookup);
  sceKernelExitDeleteThread(0);
  return 0;
}

// The entries are matched by position, so their order must follow the members of SocketBackendOps.
const SocketBackendOps gInetSocketOps = {
    inetStartup,  inetShutdown, inetOpen,          inetClose,  inetImport,       inetRelease,
    inetShutdownDirection,      inetBind,          inetConnect, inetListen,      inetAccept,
    inetSendto,   inetRecvfrom, inetInfo,          inetCallback, inetControl,    inetLocalAddress,
    inetLookup,   inetTranslate,
};
