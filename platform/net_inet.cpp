/*
 * Carries the platform's socket calls out on host sockets, translating on the way in and out.
 * Socket numbers are the host's own descriptors; addresses, socket types, options, poll events and
 * error numbers go through the small converters at the top. A failing call ends in fail or
 * hostResult, which store a platform error number for the calling thread and answer -1. The core
 * must be started before the internet part, and new sockets need the internet part running.
 */
#include "platform/net_inet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/settings.h"

namespace {

// The start and stop calls use exchange on these flags, which tests and sets in one step: of two
// threads starting at once, one gets 0 and the other the error.
std::atomic<bool> gCoreStarted{false};
std::atomic<bool> gInetStarted{false};
// One per thread, so a failure on one thread does not overwrite the number another is about to
// read. Success leaves it as it was.
thread_local int tErrno = 0;

struct ErrnoPair {
  int host;
  int platform;
};

// The two numberings overlap with different meanings, so a host number must not pass through
// untranslated. On Linux EINPROGRESS is 115, which on the platform is ENETDOWN; the table turns it
// into 119. EPERM has no number of its own here and shares EACCES.
constexpr ErrnoPair ERRNO_MAP[] = {
    {EINTR, NET_INET_EINTR},
    {EBADF, NET_INET_EBADF},
    {EAGAIN, NET_INET_EAGAIN},
    {ENOMEM, NET_INET_ENOMEM},
    {EACCES, NET_INET_EACCES},
    {EPERM, NET_INET_EACCES},
    {EINVAL, NET_INET_EINVAL},
    {EPIPE, NET_INET_EPIPE},
    {ECONNRESET, NET_INET_ECONNRESET},
    {ENOBUFS, NET_INET_ENOBUFS},
    {EAFNOSUPPORT, NET_INET_EAFNOSUPPORT},
    {ENOTSOCK, NET_INET_ENOTSOCK},
    {ENOPROTOOPT, NET_INET_ENOPROTOOPT},
    {ECONNREFUSED, NET_INET_ECONNREFUSED},
    {EADDRINUSE, NET_INET_EADDRINUSE},
    {ECONNABORTED, NET_INET_ECONNABORTED},
    {ENETUNREACH, NET_INET_ENETUNREACH},
    {ENETDOWN, NET_INET_ENETDOWN},
    {ETIMEDOUT, NET_INET_ETIMEDOUT},
    {EHOSTUNREACH, NET_INET_EHOSTUNREACH},
    {EINPROGRESS, NET_INET_EINPROGRESS},
    {EALREADY, NET_INET_EALREADY},
    {EMSGSIZE, NET_INET_EMSGSIZE},
    {EPROTONOSUPPORT, NET_INET_EPROTONOSUPPORT},
    {EADDRNOTAVAIL, NET_INET_EADDRNOTAVAIL},
    {EISCONN, NET_INET_EISCONN},
    {ENOTCONN, NET_INET_ENOTCONN},
};

// Lets a caller record the error and return -1 in one statement.
int fail(int platformErrno) {
  tErrno = platformErrno;
  return -1;
}

// Keeps the host's error number, translated, when a host call failed.
int hostResult(int result) {
  if (result >= 0) return result;
  // Read at once, since a further library call could change errno. Callers must likewise make no
  // other call between the failing one and this function. A number absent from the table becomes
  // EINVAL.
  int host = errno;
  for (const ErrnoPair& pair : ERRNO_MAP) {
    if (pair.host == host) return fail(pair.platform);
  }
  return fail(NET_INET_EINVAL);
}

bool toHost(const NetInetSockaddr* address, uint32_t length, sockaddr_in* host) {
  if (!address || length < sizeof(NetInetSockaddr) || address->family != NET_INET_AF_INET) return false;
  std::memset(host, 0, sizeof(*host));
  host->sin_family = AF_INET;
  std::memcpy(&host->sin_port, address->data, 2);
  std::memcpy(&host->sin_addr, address->data + 2, 4);
  return true;
}

// Does nothing when either pointer is null, so callers may pass null for an address they don't
// want.
void fromHost(const sockaddr_in& host, NetInetSockaddr* address, uint32_t* length) {
  if (!address || !length) return;
  NetInetSockaddr converted{};
  converted.length = sizeof(NetInetSockaddr);
  converted.family = host.sin_family == AF_INET ? NET_INET_AF_INET : uint8_t(host.sin_family);
  std::memcpy(converted.data, &host.sin_port, 2);
  std::memcpy(converted.data + 2, &host.sin_addr, 4);
  // A short buffer gets the leading bytes, yet the length is then set to the full 16. A caller
  // that passed 8 gets 8 bytes and can tell from the 16 that the address was cut.
  uint32_t copied = *length < sizeof(converted) ? *length : uint32_t(sizeof(converted));
  std::memcpy(address, &converted, copied);
  *length = sizeof(converted);
}

int hostType(int type) {
  switch (type) {
    case NET_INET_SOCK_STREAM: return SOCK_STREAM;
    case NET_INET_SOCK_DGRAM: return SOCK_DGRAM;
    case NET_INET_SOCK_RAW: return SOCK_RAW;
    default: return -1;
  }
}

// The reverse of hostType, for reading SO_TYPE back. An unknown type passes unchanged.
int platformType(int type) {
  switch (type) {
    case SOCK_STREAM: return NET_INET_SOCK_STREAM;
    case SOCK_DGRAM: return NET_INET_SOCK_DGRAM;
    case SOCK_RAW: return NET_INET_SOCK_RAW;
    default: return type;
  }
}

struct HostOption {
  int level;
  int option;
};

// Host level and option for a platform one; level -1 when there is none.
HostOption hostOption(int level, int option) {
  if (level == NET_INET_SOL_SOCKET) {
    switch (option) {
      case NET_INET_SO_REUSEADDR: return {SOL_SOCKET, SO_REUSEADDR};
      case NET_INET_SO_BROADCAST: return {SOL_SOCKET, SO_BROADCAST};
      case NET_INET_SO_SNDBUF: return {SOL_SOCKET, SO_SNDBUF};
      case NET_INET_SO_RCVBUF: return {SOL_SOCKET, SO_RCVBUF};
      case NET_INET_SO_TYPE: return {SOL_SOCKET, SO_TYPE};
      default: break;
    }
  } else if (level == NET_INET_IPPROTO_IP && option == NET_INET_IP_HDRINCL) {
    return {IPPROTO_IP, IP_HDRINCL};
  }
  // SO_NONBLOCK also ends here, as the host keeps it as a descriptor flag and not a socket option.
  // The set and get calls must handle it before they ask for a host option.
  return {-1, -1};
}

bool readFlag(const void* value, uint32_t length) {
  int flag = 0;
  // Copies at most four bytes over a zeroed int, so a one-byte value is accepted without reading
  // past its end.
  std::memcpy(&flag, value, length < sizeof(flag) ? length : sizeof(flag));
  return flag != 0;
}

int setNonBlocking(int socket, bool on) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and just
  // O_NONBLOCK is changed.
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return hostResult(-1);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return hostResult(fcntl(socket, F_SETFL, flags) < 0 ? -1 : 0);
}

}  // namespace

int sceNetInit(int poolSize, int, int, int, int) {
  if (poolSize <= 0) return NET_ERROR_BAD_ARGUMENT;
  if (gCoreStarted.exchange(true)) return NET_ERROR_ALREADY_INITIALISED;
  return 0;
}

int sceNetTerm() {
  if (!gCoreStarted.exchange(false)) return NET_ERROR_NOT_INITIALISED;
  return 0;
}

int sceNetInetInit() {
  // Checked before the exchange, so a refused start leaves the internet flag untouched.
  if (!gCoreStarted.load()) return NET_ERROR_NOT_INITIALISED;
  if (gInetStarted.exchange(true)) return NET_ERROR_ALREADY_INITIALISED;
  return 0;
}

int sceNetInetTerm() {
  if (!gInetStarted.exchange(false)) return NET_ERROR_NOT_INITIALISED;
  return 0;
}

int sceNetInetSocket(int family, int type, int protocol) {
  if (!gInetStarted.load()) return fail(NET_INET_ENETDOWN);
  if (family != NET_INET_AF_INET) return fail(NET_INET_EAFNOSUPPORT);
  int host = hostType(type);
  if (host < 0) return fail(NET_INET_EPROTONOSUPPORT);
  // The close-on-exec flag is added after the type is translated; it keeps the descriptor from
  // leaking into programs the process starts.
  return hostResult(::socket(AF_INET, host | SOCK_CLOEXEC, protocol));
}

int sceNetInetBind(int socket, const NetInetSockaddr* address, uint32_t length) {
  sockaddr_in host;
  if (!toHost(address, length, &host)) return fail(NET_INET_EINVAL);
  return hostResult(::bind(socket, reinterpret_cast<sockaddr*>(&host), sizeof(host)));
}

int sceNetInetConnect(int socket, const NetInetSockaddr* address, uint32_t length) {
  sockaddr_in host;
  if (!toHost(address, length, &host)) return fail(NET_INET_EINVAL);
  return hostResult(::connect(socket, reinterpret_cast<sockaddr*>(&host), sizeof(host)));
}

int sceNetInetListen(int socket, int backlog) { return hostResult(::listen(socket, backlog)); }

int sceNetInetAccept(int socket, NetInetSockaddr* address, uint32_t* length) {
  // Zeroed so that fromHost never reads indeterminate bytes if the host fills in less than a full
  // address.
  sockaddr_in host{};
  socklen_t hostLength = sizeof(host);
  // On Linux the accepted socket does not inherit the listener's non-blocking mode; it starts out
  // blocking until the caller sets SO_NONBLOCK on it.
  int accepted = hostResult(::accept4(socket, reinterpret_cast<sockaddr*>(&host), &hostLength, SOCK_CLOEXEC));
  if (accepted >= 0) fromHost(host, address, length);
  return accepted;
}

int sceNetInetSend(int socket, const void* data, uint32_t length, int) {
  // Without MSG_NOSIGNAL, sending on a stream whose peer has closed would raise SIGPIPE and by
  // default end the process. With it the call fails and the caller reads EPIPE.
  return hostResult(int(::send(socket, data, length, MSG_NOSIGNAL)));
}

// Broadcasts must not leave the machine: the setting names the address that stands in
// (a test's own namespace link, say); a text that is no IPv4 address gives the default.
namespace {
in_addr_t broadcastStandIn() {
  in_addr address{};
  if (inet_pton(AF_INET, PlatformSetting(NET_INET_BROADCAST_SETTING, ""), &address) == 1) return address.s_addr;
  // Both returns are in network byte order: inet_pton writes it that way, while the constant is in
  // host order and needs htonl.
  return htonl(NET_INET_BROADCAST_DEFAULT);
}
}  // namespace

int sceNetInetSendto(int socket, const void* data, uint32_t length, int, const NetInetSockaddr* to,
                     uint32_t toLength) {
  sockaddr_in host;
  if (!toHost(to, toLength, &host)) return fail(NET_INET_EINVAL);
  if (host.sin_addr.s_addr == htonl(INADDR_BROADCAST)) host.sin_addr.s_addr = broadcastStandIn();
  return hostResult(int(::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&host), sizeof(host))));
}

int sceNetInetRecv(int socket, void* buffer, uint32_t length, int) {
  return hostResult(int(::recv(socket, buffer, length, 0)));
}

int sceNetInetRecvfrom(int socket, void* buffer, uint32_t length, int, NetInetSockaddr* from,
                       uint32_t* fromLength) {
  sockaddr_in host{};
  socklen_t hostLength = sizeof(host);
  // On a stream socket the host may supply no sender; the zeroed address then comes back with
  // family 0.
  int received = hostResult(int(::recvfrom(socket, buffer, length, 0, reinterpret_cast<sockaddr*>(&host), &hostLength)));
  if (received >= 0) fromHost(host, from, fromLength);
  return received;
}

int sceNetInetShutdown(int socket, int how) {
  int host;
  switch (how) {
    case NET_INET_SHUT_RD: host = SHUT_RD; break;
    case NET_INET_SHUT_WR: host = SHUT_WR; break;
    case NET_INET_SHUT_RDWR: host = SHUT_RDWR; break;
    default: return fail(NET_INET_EINVAL);
  }
  return hostResult(::shutdown(socket, host));
}

int sceNetInetClose(int socket) { return hostResult(::close(socket)); }

// Translates the requests into a host array, polls, and writes the answers back. A failed poll
// leaves the caller's revents untouched; a timeout answers 0 and clears them all.
int sceNetInetPoll(NetInetPollFd* fds, uint32_t count, int timeoutMs) {
  constexpr uint32_t POLL_MAX = 64;
  // The host array has a fixed size on the stack, so a larger count must be turned away before the
  // loop fills it.
  if (count > POLL_MAX) return fail(NET_INET_EINVAL);
  pollfd host[POLL_MAX];
  for (uint32_t index = 0; index < count; ++index) {
    short events = 0;
    if (fds[index].events & NET_INET_POLLIN) events |= POLLIN;
    if (fds[index].events & NET_INET_POLLOUT) events |= POLLOUT;
    host[index] = {fds[index].fd, events, 0};
  }
  int ready = hostResult(::poll(host, count, timeoutMs));
  if (ready < 0) return ready;
  for (uint32_t index = 0; index < count; ++index) {
    int16_t revents = 0;
    if (host[index].revents & POLLIN) revents |= NET_INET_POLLIN;
    if (host[index].revents & POLLOUT) revents |= NET_INET_POLLOUT;
    // A hang-up or an error (a refused connect) is the platform's error event.
    if (host[index].revents & (POLLERR | POLLHUP | POLLNVAL)) revents |= NET_INET_POLLERR;
    // Errors are reported whether asked for or not; the other bits are limited to those requested.
    // With POLLIN requested and the host answering POLLIN and POLLHUP, the result is 0x81.
    fds[index].revents = int16_t(revents & (fds[index].events | NET_INET_POLLERR));
  }
  return ready;
}

int sceNetInetSetsockopt(int socket, int level, int option, const void* value, uint32_t length) {
  if (!value || length == 0) return fail(NET_INET_EINVAL);
  if (level == NET_INET_SOL_SOCKET && option == NET_INET_SO_NONBLOCK) {
    return setNonBlocking(socket, readFlag(value, length));
  }
  HostOption host = hostOption(level, option);
  if (host.level < 0) return fail(NET_INET_ENOPROTOOPT);
  int flag = 0;
  // The host always gets a full int: a shorter value is padded with zeros, and of a longer one the
  // first four bytes count.
  std::memcpy(&flag, value, length < sizeof(flag) ? length : sizeof(flag));
  return hostResult(::setsockopt(socket, host.level, host.option, &flag, sizeof(flag)));
}

int sceNetInetGetsockopt(int socket, int level, int option, void* value, uint32_t* length) {
  // Results are written as a whole int, so a smaller buffer is refused, not partly filled.
  if (!value || !length || *length < sizeof(int)) return fail(NET_INET_EINVAL);
  int result = 0;
  if (level == NET_INET_SOL_SOCKET && option == NET_INET_SO_NONBLOCK) {
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return hostResult(-1);
    result = (flags & O_NONBLOCK) ? 1 : 0;
  } else {
    HostOption host = hostOption(level, option);
    if (host.level < 0) return fail(NET_INET_ENOPROTOOPT);
    socklen_t hostLength = sizeof(result);
    // hostResult has already stored the error number, so -1 is returned directly. Buffer sizes
    // come back as the host reports them, and Linux reports twice the size that was set.
    if (hostResult(::getsockopt(socket, host.level, host.option, &result, &hostLength)) < 0) return -1;
    // The level is compared too because option numbers are unique just within a level: on Linux
    // SO_TYPE and IP_HDRINCL are both 3.
    if (host.option == SO_TYPE && host.level == SOL_SOCKET) result = platformType(result);
  }
  std::memcpy(value, &result, sizeof(result));
  *length = sizeof(result);
  return 0;
}

// After a bind to port 0 this is how the caller learns the port the host picked.
int sceNetInetGetsockname(int socket, NetInetSockaddr* address, uint32_t* length) {
  sockaddr_in host{};
  socklen_t hostLength = sizeof(host);
  int result = hostResult(::getsockname(socket, reinterpret_cast<sockaddr*>(&host), &hostLength));
  if (result == 0) fromHost(host, address, length);
  return result;
}

int sceNetInetGetpeername(int socket, NetInetSockaddr* address, uint32_t* length) {
  sockaddr_in host{};
  socklen_t hostLength = sizeof(host);
  int result = hostResult(::getpeername(socket, reinterpret_cast<sockaddr*>(&host), &hostLength));
  if (result == 0) fromHost(host, address, length);
  return result;
}

// Meaningful right after a call on this thread answered -1. Reading does not clear the number, so
// it can't be used to test whether a call failed.
int sceNetInetGetErrno() { return tErrno; }
