/*
 * Asks a server over HTTP for the address of a peer and sends UDP probes when the server's answer
 * demands them. After a start call the caller polls NatHelperUpdate, which collects the answer and
 * passes it to HandleAnswer; that stores the peer, fails, or probes and sends the next lookup.
 * NatHelperResult fetches the outcome and returns the helper to idle. NatHelperReport can then
 * tell the server how the connection went, polled the same way. Lookups and reports share one
 * ProtoHttp client, so only one of them can run at a time.
 */
#include "thrumnet/proto/protonat.h"

#include <cstdlib>
#include <cstring>

#include "thrumnet/base/netutil.h"
#include "thrumnet/proto/protohttp.h"
#include "thrumnet/socket/socket.h"

namespace {
// The reply field has one byte more. ProtoHttpRecvAll reports a full buffer at 1024 bytes, so an
// answer may have up to 1023; a longer one fails the lookup.
constexpr int32_t kReplySize = 1024;
}

// The session, server and local address are kept here because each further lookup builds its URL
// and cookie from them again.
struct NatHelperRef {
  ProtoHttpRef* http;
  // Socket of the latest probe: either one opened here or the same pointer as imported, so it must
  // be compared before it is closed.
  SocketRef* probe;
  SocketRef* imported;
  int32_t memGroup;
  uint32_t localAddress;
  uint16_t localPort;
  uint32_t peerAddress;
  uint16_t peerPort;
  char session[64];
  char gameFeatureId[32];
  char server[64];
  uint16_t serverPort;
  // Kind of the last answer: 0 success, 1 probe, 2 failure, -1 anything else.
  int32_t statusIndex;
  int32_t state;
  uint16_t probeCounter;
  char reply[kReplySize + 1];
};

namespace {

// The value of NAME=VALUE in a line-based answer, up to the end of its line; false when absent.
bool FindValue(const char* text, const char* name, char* out, int32_t size) {
  // Names are compared only at line starts and must be followed directly by '=', so a longer name
  // with the same beginning does not match.
  const size_t length = std::strlen(name);
  for (const char* line = text; line && *line;) {
    if (std::strncmp(line, name, length) == 0 && line[length] == '=') {
      const char* value = line + length + 1;
      int32_t count = 0;
      while (value[count] && value[count] != '\r' && value[count] != '\n') ++count;
      NetStrCopyN(out, size, value, count);
      return true;
    }
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return false;
}

// The value of NAME-i in a probe block, where i is the digit after the first '-' behind NAME.
bool FindIndexed(const char* block, const char* name, char digit, char* out, int32_t size) {
  const size_t length = std::strlen(name);
  // A blank line ends the search, which keeps it from taking a value out of the next probe block.
  for (const char* line = block; line && *line && !(line[0] == '\n' || (line[0] == '\r' && line[1] == '\n'));) {
    if (std::strncmp(line, name, length) == 0 && line[length] == '-' && line[length + 1] == digit &&
        line[length + 2] == '=') {
      const char* value = line + length + 3;
      int32_t count = 0;
      while (value[count] && value[count] != '\r' && value[count] != '\n') ++count;
      NetStrCopyN(out, size, value, count);
      return true;
    }
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return false;
}

// Closes only a socket opened for probing. The imported one belongs to the caller and just has its
// reference released, so the comparison has to come before either pointer is cleared.
void ReleaseSockets(NatHelperRef* helper) {
  if (helper->probe && helper->probe != helper->imported) {
    SocketShutdown(helper->probe, 3);
    SocketClose(helper->probe);
  }
  helper->probe = nullptr;
  if (helper->imported) SocketRelease(helper->imported);
  helper->imported = nullptr;
}

// The cookie must be set first, since ProtoHttpGet builds the header at once. A request that fails
// there is noticed by the next NatHelperUpdate.
void SendLookup(NatHelperRef* helper) {
  char header[128];
  NetFormat(header, sizeof(header), "Cookie: sessionID=%s\r\n", helper->session);
  ProtoHttpControl(helper->http, NetCode("apnd"), 0, header);
  char url[256];
  NetFormat(url, sizeof(url), "http://%s:%d/getPeerAddress?myIP=%s&myPort=%d&version=1.0", helper->server,
            helper->serverPort, SocketAddrToText(helper->localAddress), helper->localPort);
  ProtoHttpGet(helper->http, url, 0);
  helper->state = NATHELPER_LOOKUP;
}

uint16_t BoundPort(SocketRef* socket) {
  NetSockaddr bound{};
  SocketInfo(socket, NetCode("bind"), 0, &bound, sizeof(bound));
  return SockaddrInGetPort(&bound);
}

// One probe block; false when it is invalid (ends the probing), sets failed when its socket
// cannot be had.
bool Probe(NatHelperRef* helper, const char* block, bool* failed) {
  // The first dash in the block sets the index for all its fields: "targetIP-1=" makes '1' the
  // digit, and a "tag-2=" line in the same block is then ignored.
  const char* dash = std::strchr(block, '-');
  if (dash == nullptr) return false;
  const char digit = dash[1];
  char target[32], targetPort[16], tag[64], sendCount[16], sourcePort[16];
  if (!FindIndexed(block, "targetIP", digit, target, sizeof(target)) ||
      !FindIndexed(block, "targetPort", digit, targetPort, sizeof(targetPort)) ||
      !FindIndexed(block, "tag", digit, tag, sizeof(tag)) ||
      !FindIndexed(block, "sendCount", digit, sendCount, sizeof(sendCount))) {
    return false;
  }
  const uint32_t address = SocketTextToAddr(target);
  const int32_t port = std::atoi(targetPort);
  const int32_t count = std::atoi(sendCount);
  // Text that is not a number becomes 0 in atoi and is refused here along with values out of
  // range. The count must be 2 to 31.
  if (address == 0 || port <= 0 || port > 0xFFFF || count < 2 || count > 31) return false;
  // The source port is optional; 0 leaves the choice to the probe counter.
  const int32_t source = FindIndexed(block, "sourcePort", digit, sourcePort, sizeof(sourcePort)) ? std::atoi(sourcePort) : 0;
  // At most one socket of the helper's own is open at a time, so the previous probe's socket goes
  // before the next is opened.
  if (helper->probe && helper->probe != helper->imported) {
    SocketShutdown(helper->probe, 3);
    SocketClose(helper->probe);
  }
  helper->probe = nullptr;
  // When the server wants the probe from the local port of the imported socket, that socket itself
  // sends it.
  if (helper->imported && source == helper->localPort) {
    helper->probe = helper->imported;
  } else {
    helper->probe = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    if (helper->probe == nullptr) {
      *failed = true;
      return false;
    }
    uint16_t bindPort = uint16_t(source);
    if (source == 0) {
      // Takes the port after the counter but keeps the high byte: 5000 gives 5001, and the counter
      // goes to 5002. At 0x12FF the low byte wraps, giving 0x1200, and the counter goes to 0x1301.
      bindPort = uint16_t((helper->probeCounter & 0xFF00) | ((helper->probeCounter + 1) & 0xFF));
      helper->probeCounter = uint16_t(helper->probeCounter + 2);
    }
    NetSockaddr local;
    SockaddrInit(&local, NET_AF_INET);
    SockaddrInSetPort(&local, bindPort);
    SocketBind(helper->probe, &local, sizeof(local));
  }
  // The probe text names the port the socket itself reports, not the one asked for above.
  const uint16_t bound = BoundPort(helper->probe);
  NetSockaddr to;
  SockaddrInit(&to, NET_AF_INET);
  SockaddrInSetAddr(&to, address);
  SockaddrInSetPort(&to, uint16_t(port));
  // Each datagram carries its own number, from 0 to count - 1, as sendCount. The extra byte in the
  // length sends the terminating zero along.
  for (int32_t number = 0; number < count; ++number) {
    char text[256];
    const int32_t length = NetFormat(text, sizeof(text), "sourceIP=%s\r\nsourcePort=%d\r\ntag=%s\r\nsendCount=%d\r\n",
                                     SocketAddrToText(helper->localAddress), bound, tag, number);
    SocketSendto(helper->probe, text, length + 1, 0, &to, sizeof(to));
  }
  return true;
}

// Decides what follows a complete answer. An answer without a status line, which includes an empty
// one, fails the lookup.
void HandleAnswer(NatHelperRef* helper) {
  char word[16];
  if (!FindValue(helper->reply, "status", word, sizeof(word))) {
    helper->state = NATHELPER_FAILED;
    return;
  }
  // The remaining fields start on the line behind the status. Without a further line the rest is
  // empty, so a bare success then fails for want of a peer address.
  const char* rest = std::strstr(helper->reply, "status=");
  rest = rest ? std::strchr(rest, '\n') : nullptr;
  rest = rest ? rest + 1 : "";
  // Only the beginning of the word is compared, so anything behind it on the line does not matter.
  helper->statusIndex = std::strncmp(word, "success", 7) == 0   ? 0
                        : std::strncmp(word, "probe", 5) == 0   ? 1
                        : std::strncmp(word, "failure", 7) == 0 ? 2
                                                                : -1;
  if (helper->statusIndex == 0) {
    char address[32], port[16];
    const bool haveAddress = FindValue(rest, "peerIP", address, sizeof(address));
    const bool havePort = FindValue(rest, "peerPort", port, sizeof(port));
    const uint32_t peer = haveAddress ? SocketTextToAddr(address) : 0;
    if (peer == 0 || !havePort) {
      helper->state = NATHELPER_FAILED;
      return;
    }
    helper->peerAddress = peer;
    helper->peerPort = uint16_t(std::atoi(port));
    helper->state = NATHELPER_FOUND;
    return;
  }
  if (helper->statusIndex != 1) {
    helper->state = NATHELPER_FAILED;
    return;
  }
  bool failed = false;
  // An invalid block ends the probing but not the lookup: the server is still asked again below.
  // Only a socket that cannot be opened makes the whole attempt fail.
  for (const char* block = rest; block && *block;) {
    if (!Probe(helper, block, &failed)) break;
    const char* empty = std::strstr(block, "\n\n");
    const char* emptyCrLf = std::strstr(block, "\r\n\r\n");
    // Blocks may be separated by blank lines of either style, so the nearer one is taken and its
    // own length skipped, 4 characters or 2.
    if (emptyCrLf && (!empty || emptyCrLf < empty)) {
      block = emptyCrLf + 4;
    } else {
      block = empty ? empty + 2 : nullptr;
    }
  }
  if (failed) {
    helper->state = NATHELPER_FAILED;
    return;
  }
  // The new request resets ProtoHttp's received count, so the next answer is written to the start
  // of reply again.
  SendLookup(helper);
}

}  // namespace

// Returns null when memory for the helper or its HTTP client is missing. Null texts are stored as
// empty ones.
NatHelperRef* NatHelperCreate(const char* server, uint16_t serverPort, const char* gameFeatureId,
                              uint16_t probePortStart) {
  const int32_t group = NetMemGroupCurrent();
  auto* helper = static_cast<NatHelperRef*>(NetMemAlloc(sizeof(NatHelperRef), NATHELPER_MEMTAG, group));
  if (helper == nullptr) return nullptr;
  std::memset(helper, 0, sizeof(*helper));
  helper->memGroup = group;
  NetMemGroupPush(group);
  // Asks for 2048 bytes, which ProtoHttpCreate raises to its minimum of 4096.
  helper->http = ProtoHttpCreate(kReplySize * 2);
  NetMemGroupPop();
  if (helper->http == nullptr) {
    NetMemFree(helper, NATHELPER_MEMTAG, group);
    return nullptr;
  }
  NetStrCopy(helper->server, server ? server : "", sizeof(helper->server));
  helper->serverPort = serverPort;
  NetStrCopy(helper->gameFeatureId, gameFeatureId ? gameFeatureId : "", sizeof(helper->gameFeatureId));
  helper->probeCounter = probePortStart;
  return helper;
}

// The helper must not be null. Its own memory goes last because the calls before still read its
// fields.
void NatHelperDestroy(NatHelperRef* helper) {
  ReleaseSockets(helper);
  ProtoHttpDestroy(helper->http);
  NetMemFree(helper, NATHELPER_MEMTAG, helper->memGroup);
}

void NatHelperStart(NatHelperRef* helper, uint16_t localPort, const char* session) {
  helper->localAddress = SocketGetLocalAddr();
  helper->localPort = localPort;
  NetStrCopy(helper->session, session ? session : "", sizeof(helper->session));
  // Drops a connection left from earlier use, so the first lookup opens a new one.
  ProtoHttpControl(helper->http, NetCode("disc"), 0, nullptr);
  SendLookup(helper);
}

// Uses an existing socket, whose bound port becomes the local port sent to the server. If the
// import fails, nothing is started and the state stays as it was.
void NatHelperStartSocket(NatHelperRef* helper, SocketRef* socket, const char* session) {
  SocketRef* imported = SocketImport(reinterpret_cast<intptr_t>(socket));
  if (imported == nullptr) return;
  helper->imported = imported;
  NatHelperStart(helper, BoundPort(imported), session);
}

void NatHelperUpdate(NatHelperRef* helper) {
  if (helper->state == NATHELPER_LOOKUP) {
    ProtoHttpUpdate(helper->http);
    const int32_t got = ProtoHttpRecvAll(helper->http, helper->reply, sizeof(helper->reply));
    if (got < 0) {
      // All negative results end the lookup, an answer too long for the buffer included.
      helper->state = NATHELPER_FAILED;
    } else if (got > 0 || ProtoHttpStatus(helper->http, NetCode("done"), nullptr, 0) == 1) {
      // A result of 0 can mean waiting or an empty body, so the "done" status was asked as well.
      // The count is at most 1023 here, inside the reply.
      helper->reply[got] = 0;
      HandleAnswer(helper);
    }
  } else if (helper->state == NATHELPER_REPORT) {
    ProtoHttpUpdate(helper->http);
    const int32_t done = ProtoHttpStatus(helper->http, NetCode("done"), nullptr, 0);
    if (done < 0) helper->state = NATHELPER_FAILED;
    if (done > 0) {
      // Only code 200 counts as an accepted report. The found state is used again, so
      // NatHelperResult returns 1 with the peer stored earlier.
      helper->state = ProtoHttpStatus(helper->http, NetCode("code"), nullptr, 0) == 200 ? NATHELPER_FOUND
                                                                                       : NATHELPER_FAILED;
    }
  }
}

// Returns 0 while a lookup or report runs, 1 when it succeeded and -1 otherwise. The result can be
// fetched once: the state goes back to idle, and a second call gives -1.
int32_t NatHelperResult(NatHelperRef* helper, uint32_t* address, uint16_t* port) {
  if (helper->state == NATHELPER_LOOKUP || helper->state == NATHELPER_REPORT) return 0;
  if (helper->state == NATHELPER_FOUND) {
    // Closes the probe socket and releases the imported one before the peer address is handed out.
    ReleaseSockets(helper);
    if (address && port) {
      *address = helper->peerAddress;
      *port = helper->peerPort;
    }
    helper->state = NATHELPER_IDLE;
    return 1;
  }
  helper->state = NATHELPER_IDLE;
  return -1;
}

// Outcome 0 reports "connected" and 1 "failed"; any other value returns -1 without sending. The
// session cookie of the last start is used again.
int32_t NatHelperReport(NatHelperRef* helper, int32_t outcome, int32_t latency) {
  if (outcome != 0 && outcome != 1) return -1;
  char body[256];
  int32_t length = NetFormat(body, sizeof(body), "myIP=%s&myPort=%d&version=1.0&status=%s&gameFeatureID=%s\n",
                             SocketAddrToText(helper->localAddress), helper->peerPort,
                             outcome == 0 ? "connected" : "failed", helper->gameFeatureId);
  if (latency >= 0) NetFormat(body + length, int32_t(sizeof(body)) - length, "&latency=%d", latency);
  char header[160];
  NetFormat(header, sizeof(header),
            "Cookie: sessionID=%s\r\nContent-Type: application/x-www-form-urlencoded\r\n", helper->session);
  ProtoHttpControl(helper->http, NetCode("apnd"), 0, header);
  char url[160];
  NetFormat(url, sizeof(url), "http://%s:%d/%s", helper->server, helper->serverPort, "connectionStatus");
  // Length 0 makes ProtoHttpPost measure the terminated text itself.
  ProtoHttpPost(helper->http, url, body, 0, 0);
  helper->state = NATHELPER_REPORT;
  return 0;
}

int32_t NatHelperControl(NatHelperRef* helper, NetFourCC selector, int32_t value) {
  if (selector == NetCode("time")) {
    // Passed on to the HTTP client, where it counts from the next time a deadline is set.
    ProtoHttpControl(helper->http, NetCode("time"), value, nullptr);
    return 0;
  }
  return -1;
}

int32_t NatHelperStatus(NatHelperRef* helper, NetFourCC selector) {
  if (selector == NetCode("idle")) return helper->state == NATHELPER_IDLE ? 1 : 0;
  // Returns 1 when the current HTTP request ran into its timeout, which tells that case from other
  // failures.
  if (selector == NetCode("time")) return ProtoHttpStatus(helper->http, NetCode("time"), nullptr, 0);
  if (selector == NetCode("stte")) return helper->state;
  return -1;
}
