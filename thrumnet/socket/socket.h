// The socket layer: thin front functions over the selected back-end, the infrastructure one
// (internet sockets through an access point) or the ad-hoc one (datagram ports between
// consoles).
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"

inline constexpr NetMemTag SOCKET_MEMTAG = NetCode("dsoc");

// Results of the socket operations.
inline constexpr int32_t SOCKET_ERROR_NONE = 0;           // nothing now: would block, in progress
inline constexpr int32_t SOCKET_ERROR_OTHER_SOCKET = -1;  // no such socket, closed by the peer...
inline constexpr int32_t SOCKET_ERROR_NOT_CONNECTED = -2;
inline constexpr int32_t SOCKET_ERROR_NOT_IPV4 = -3;
inline constexpr int32_t SOCKET_ERROR_UNREACHABLE = -5;
inline constexpr int32_t SOCKET_ERROR_REFUSED = -6;
inline constexpr int32_t SOCKET_ERROR_OTHER = -7;
inline constexpr int32_t SOCKET_ERROR_UNSUPPORTED = -10;
inline constexpr int32_t SOCKET_ERROR_NO_NATIVE = -11;

inline constexpr int32_t SOCKET_TYPE_STREAM = 1;
inline constexpr int32_t SOCKET_TYPE_DATAGRAM = 2;
inline constexpr int32_t SOCKET_TYPE_RAW = 3;

inline constexpr int32_t SOCKET_SHUT_SEND = 1;
inline constexpr int32_t SOCKET_SHUT_RECEIVE = 2;

// Link states written by the platform's event handlers.
inline constexpr NetFourCC NET_LINK_ONLINE = NetCode("+onl");
inline constexpr NetFourCC NET_LINK_DISCONNECTING = NetCode("~dsc");
inline constexpr NetFourCC NET_LINK_DOWN = NetCode("-dsc");
inline constexpr NetFourCC NET_SCAN_RUNNING = NetCode("~scn");
inline constexpr NetFourCC NET_SCAN_READY = NetCode("+scn");
inline constexpr NetFourCC NET_SCAN_FAILED = NetCode("-scn");

struct SocketRef;
// The receive callback: (socket, event 0, user data).
using SocketCallbackFunc = int32_t (*)(SocketRef* socket, int32_t event, void* userData);
// The send hook of control 'sdcb': a result above 0 is the send's answer.
using SocketSendHook = int32_t (*)(SocketRef* socket, int32_t type, const char* data, int32_t length,
                                   const NetSockaddr* to, void* hookData);

struct SocketRef {
  SocketRef* next;      // the back-end's open list
  SocketRef* nextFree;  // closed records awaiting release
  int32_t family;
  int32_t type;
  int32_t protocol;
  int8_t connectionState;  // streams: 0 not known, 1 connected, -1 failed
  uint8_t imported;
  int16_t shutdownDirections;
  int32_t nativeId;  // -1 when there is none
  NetSockaddr boundAddress;
  NetSockaddr peerAddress;
  int32_t callbackFlags;
  uint32_t lastCallbackTime;  // -1 while the callback runs
  int32_t callbackInterval;   // ms; 0: no callback
  void* callbackUserData;
  SocketCallbackFunc callback;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(SocketRef) == 80);
#endif

struct SocketLookupRec {
  int32_t state;     // 0 pending, 1 done, -1 failed
  uint32_t address;  // host order
  int32_t (*done)(SocketLookupRec* lookup);  // answers the state
  void (*free)(SocketLookupRec* lookup);     // cancels and frees the record
  char name[64];
  int32_t semaphore;  // 0 when no thread serves the record
  int32_t resolverId;
  int32_t timeout;  // ms
  int32_t memGroup;
};

struct SocketBackendOps {
  int32_t (*startup)(int32_t threadPriority, int32_t poolSize);
  void (*shutdown)();
  SocketRef* (*open)(int32_t family, int32_t type, int32_t protocol);
  int32_t (*close)(SocketRef* socket);
  SocketRef* (*import)(intptr_t reference);
  void (*release)(SocketRef* socket);
  int32_t (*shutdownDirection)(SocketRef* socket, int32_t how);
  int32_t (*bind)(SocketRef* socket, const NetSockaddr* address, int32_t length);
  int32_t (*connect)(SocketRef* socket, const NetSockaddr* address, int32_t length);
  int32_t (*listen)(SocketRef* socket, int32_t backlog);
  SocketRef* (*accept)(SocketRef* socket, NetSockaddr* address, int32_t* length);
  int32_t (*sendto)(SocketRef* socket, const char* data, int32_t length, int32_t flags,
                    const NetSockaddr* to, int32_t toLength);
  int32_t (*recvfrom)(SocketRef* socket, char* buffer, int32_t length, int32_t flags,
                      NetSockaddr* from, int32_t* fromLength);
  int32_t (*info)(SocketRef* socket, NetFourCC selector, int32_t value, void* buffer, int32_t length);
  int32_t (*callback)(SocketRef* socket, int32_t flags, int32_t interval, void* userData,
                      SocketCallbackFunc function);
  int32_t (*control)(SocketRef* socket, NetFourCC selector, int32_t value, void* pointer, void* pointer2);
  uint32_t (*localAddress)();
  SocketLookupRec* (*lookup)(const char* text, int32_t timeout);
  int32_t (*translate)(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input,
                       int32_t inputLength);
};

inline constexpr int32_t SOCKET_POOL_DEFAULT = 0x20000;

int32_t SocketCreate(int32_t threadPriority);
int32_t SocketDestroy(uint32_t flags);
SocketRef* SocketOpen(int32_t family, int32_t type, int32_t protocol);
int32_t SocketClose(SocketRef* socket);
SocketRef* SocketImport(intptr_t reference);
void SocketRelease(SocketRef* socket);
int32_t SocketShutdown(SocketRef* socket, int32_t how);
int32_t SocketBind(SocketRef* socket, const NetSockaddr* address, int32_t length);
int32_t SocketConnect(SocketRef* socket, const NetSockaddr* address, int32_t length);
int32_t SocketListen(SocketRef* socket, int32_t backlog);
SocketRef* SocketAccept(SocketRef* socket, NetSockaddr* address, int32_t* length);
int32_t SocketSendto(SocketRef* socket, const char* data, int32_t length, int32_t flags,
                     const NetSockaddr* to, int32_t toLength);
int32_t SocketRecvfrom(SocketRef* socket, char* buffer, int32_t length, int32_t flags, NetSockaddr* from,
                       int32_t* fromLength);
int32_t SocketInfo(SocketRef* socket, NetFourCC selector, int32_t value, void* buffer, int32_t length);
int32_t SocketCallback(SocketRef* socket, int32_t flags, int32_t interval, void* userData,
                       SocketCallbackFunc function);
int32_t SocketControl(SocketRef* socket, NetFourCC selector, int32_t value, void* pointer, void* pointer2);
uint32_t SocketGetLocalAddr();
SocketLookupRec* SocketLookup(const char* text, int32_t timeout);
int32_t SocketTranslateAddr(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input,
                            int32_t inputLength);
