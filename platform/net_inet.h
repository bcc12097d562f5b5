// The network stack's core and internet sockets on the host's BSD sockets. Addresses use the
// platform's layout (length byte, family byte); option levels and numbers, poll events and
// error numbers are the platform's and are translated to and from the host's. A datagram to
// the broadcast address 255.255.255.255 goes to the stand-in of setting "net.broadcast"
// (127.255.255.255 unless set): broadcasts never leave the host.
#pragma once

#include <cstdint>

inline constexpr const char* NET_INET_BROADCAST_SETTING = "net.broadcast";
inline constexpr uint32_t NET_INET_BROADCAST_DEFAULT = 0x7FFFFFFF;  // 127.255.255.255

struct NetInetSockaddr {
  uint8_t length;  // 16
  uint8_t family;  // 2: IPv4
  uint8_t data[14];  // port and address most significant byte first, then zeros
};
static_assert(sizeof(NetInetSockaddr) == 16);

struct NetInetPollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
static_assert(sizeof(NetInetPollFd) == 8);

inline constexpr int NET_INET_AF_INET = 2;
inline constexpr int NET_INET_SOCK_STREAM = 1;
inline constexpr int NET_INET_SOCK_DGRAM = 2;
inline constexpr int NET_INET_SOCK_RAW = 3;

inline constexpr int NET_INET_SOL_SOCKET = 0xFFFF;
inline constexpr int NET_INET_SO_REUSEADDR = 0x0004;
inline constexpr int NET_INET_SO_BROADCAST = 0x0020;
inline constexpr int NET_INET_SO_SNDBUF = 0x1001;
inline constexpr int NET_INET_SO_RCVBUF = 0x1002;
inline constexpr int NET_INET_SO_TYPE = 0x1008;
inline constexpr int NET_INET_SO_NONBLOCK = 0x1009;
inline constexpr int NET_INET_IPPROTO_IP = 0;
inline constexpr int NET_INET_IP_HDRINCL = 2;

inline constexpr int16_t NET_INET_POLLIN = 0x01;
inline constexpr int16_t NET_INET_POLLOUT = 0x04;
inline constexpr int16_t NET_INET_POLLERR = 0x80;

// Shut-down directions.
inline constexpr int NET_INET_SHUT_RD = 0;
inline constexpr int NET_INET_SHUT_WR = 1;
inline constexpr int NET_INET_SHUT_RDWR = 2;

// Error numbers in the platform C library's numbering.
inline constexpr int NET_INET_EINTR = 4;
inline constexpr int NET_INET_EBADF = 9;
inline constexpr int NET_INET_EAGAIN = 11;
inline constexpr int NET_INET_ENOMEM = 12;
inline constexpr int NET_INET_EACCES = 13;
inline constexpr int NET_INET_EINVAL = 22;
inline constexpr int NET_INET_EPIPE = 32;
inline constexpr int NET_INET_ECONNRESET = 104;
inline constexpr int NET_INET_ENOBUFS = 105;
inline constexpr int NET_INET_EAFNOSUPPORT = 106;
inline constexpr int NET_INET_ENOTSOCK = 108;
inline constexpr int NET_INET_ENOPROTOOPT = 109;
inline constexpr int NET_INET_ECONNREFUSED = 111;
inline constexpr int NET_INET_EADDRINUSE = 112;
inline constexpr int NET_INET_ECONNABORTED = 113;
inline constexpr int NET_INET_ENETUNREACH = 114;
inline constexpr int NET_INET_ENETDOWN = 115;
inline constexpr int NET_INET_ETIMEDOUT = 116;
inline constexpr int NET_INET_EHOSTUNREACH = 118;
inline constexpr int NET_INET_EINPROGRESS = 119;
inline constexpr int NET_INET_EALREADY = 120;
inline constexpr int NET_INET_EMSGSIZE = 122;
inline constexpr int NET_INET_EPROTONOSUPPORT = 123;
inline constexpr int NET_INET_EADDRNOTAVAIL = 125;
inline constexpr int NET_INET_EISCONN = 127;
inline constexpr int NET_INET_ENOTCONN = 128;

// Results of the network stack's own calls.
inline constexpr int32_t NET_ERROR_NOT_INITIALISED = int32_t(0x80410001);
inline constexpr int32_t NET_ERROR_ALREADY_INITIALISED = int32_t(0x80410002);
inline constexpr int32_t NET_ERROR_BAD_ARGUMENT = int32_t(0x80410003);

int sceNetInit(int poolSize, int calloutPriority, int calloutStack, int interruptPriority,
               int interruptStack);
int sceNetTerm();
int sceNetInetInit();
int sceNetInetTerm();

// Socket calls answer -1 on failure and leave the error number for sceNetInetGetErrno.
int sceNetInetSocket(int family, int type, int protocol);
int sceNetInetBind(int socket, const NetInetSockaddr* address, uint32_t length);
int sceNetInetConnect(int socket, const NetInetSockaddr* address, uint32_t length);
int sceNetInetListen(int socket, int backlog);
int sceNetInetAccept(int socket, NetInetSockaddr* address, uint32_t* length);
int sceNetInetSend(int socket, const void* data, uint32_t length, int flags);
int sceNetInetSendto(int socket, const void* data, uint32_t length, int flags,
                     const NetInetSockaddr* to, uint32_t toLength);
int sceNetInetRecv(int socket, void* buffer, uint32_t length, int flags);
int sceNetInetRecvfrom(int socket, void* buffer, uint32_t length, int flags, NetInetSockaddr* from,
                       uint32_t* fromLength);
int sceNetInetShutdown(int socket, int how);
int sceNetInetClose(int socket);
int sceNetInetPoll(NetInetPollFd* fds, uint32_t count, int timeoutMs);
int sceNetInetSetsockopt(int socket, int level, int option, const void* value, uint32_t length);
int sceNetInetGetsockopt(int socket, int level, int option, void* value, uint32_t* length);
int sceNetInetGetsockname(int socket, NetInetSockaddr* address, uint32_t* length);
int sceNetInetGetpeername(int socket, NetInetSockaddr* address, uint32_t* length);
// The calling thread's last error number.
int sceNetInetGetErrno();
