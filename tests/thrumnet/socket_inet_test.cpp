// The infrastructure back-end over loopback: streams, datagrams, receive callbacks, lookups,
// address translation and the access point's link states.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/net_apctl.h"
#include "platform/net_inet.h"
#include "platform/net_wlan.h"
#include "socket_support.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/socket/socket_inet.h"
#include "thrumnet/socket/socket_push.h"

namespace {

using sockettest::BoundPort;
using sockettest::LinkState;
using sockettest::Loopback;
using sockettest::WaitFor;

// The fixture's helpers build loopback sockets through the library, and host or platform calls
// step in where a test needs something the library doesn't offer, such as a forced reset.
// Connects, accepts and receives don't block, so a test repeats the call until its answer changes.
// Link events, lookups and receive callbacks finish on other threads; logs with atomic fields and
// a manual clock make their effects countable. Pushed datagrams take a separate queue that a
// receive empties before it asks the host socket.
class InetSocketTest : public sockettest::InetLayerTest {
 protected:
  SocketRef* Listener() {
    SocketRef* listener = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
    // Port 0 lets the host pick a free port; tests read it back with BoundPort.
    NetSockaddr address = Loopback(0);
    EXPECT_EQ(SocketBind(listener, &address, sizeof(address)), 0);
    EXPECT_EQ(SocketListen(listener, 4), 0);
    return listener;
  }
  // Accept answers null while no connection is pending, so it is repeated. The result is null if
  // the wait runs out, which callers have to check before using it.
  SocketRef* AcceptOne(SocketRef* listener) {
    SocketRef* accepted = nullptr;
    NetSockaddr peer;
    int32_t length = sizeof(peer);
    WaitFor([&] { return (accepted = SocketAccept(listener, &peer, &length)) != nullptr; });
    return accepted;
  }
  // A connected pair: client through the library, server side accepted by the library.
  void Connect(SocketRef** client, SocketRef** server) {
    SocketRef* listener = Listener();
    *client = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
    NetSockaddr address = Loopback(BoundPort(listener));
    // A result of 0 may only mean that the connect has begun. Accepting the other end below is
    // what shows that the connection exists.
    EXPECT_EQ(SocketConnect(*client, &address, sizeof(address)), 0);
    *server = AcceptOne(listener);
    // The accepted socket stands on its own, so the listener can go once the pair is connected.
    SocketClose(listener);
  }
};

TEST_F(InetSocketTest, StreamConnectsThenStatReadsOne) {
  SocketRef* listener = Listener();
  SocketRef* client = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
  ASSERT_NE(client, nullptr);
  NetSockaddr address = Loopback(BoundPort(listener));
  EXPECT_EQ(SocketConnect(client, &address, sizeof(address)), 0);
  SocketRef* server = AcceptOne(listener);
  ASSERT_NE(server, nullptr);
  // An accepted socket counts as connected from the start, while the client learns of it only by
  // polling 'stat'.
  EXPECT_EQ(server->connectionState, 1);
  EXPECT_TRUE(WaitFor([&] { return SocketInfo(client, NetCode("stat"), 0, nullptr, 0) == 1; }));
  NetSockaddr peer;
  EXPECT_EQ(SocketInfo(client, NetCode("peer"), 0, &peer, sizeof(peer)), 0);
  EXPECT_EQ(SockaddrCompare(&peer, &address), 0);
  EXPECT_EQ(SocketInfo(client, NetCode("type"), 0, nullptr, 0), SOCKET_TYPE_STREAM);
  EXPECT_EQ(SocketInfo(client, NetCode("conn"), 0, nullptr, 0), 0);
  EXPECT_EQ(SocketClose(client), 0);
  EXPECT_EQ(SocketClose(server), 0);
  EXPECT_EQ(SocketClose(listener), 0);
}

TEST_F(InetSocketTest, ReceiveIsZeroWhenIdleAndMinusOneAfterThePeerCloses) {
  SocketRef *client, *server;
  Connect(&client, &server);
  ASSERT_NE(server, nullptr);
  char buffer[64];
  // 0 says that no data is waiting on an open connection, and -1 that the connection is over. A
  // caller that mixed them up would drop idle peers.
  EXPECT_EQ(SocketRecvfrom(server, buffer, sizeof(buffer), 0, nullptr, nullptr), 0);
  EXPECT_EQ(SocketSendto(client, "hello", 5, 0, nullptr, 0), 5);
  int32_t received = 0;
  EXPECT_TRUE(WaitFor([&] { return (received = SocketRecvfrom(server, buffer, sizeof(buffer), 0, nullptr, nullptr)) != 0; }));
  ASSERT_EQ(received, 5);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
  SocketClose(client);
  EXPECT_TRUE(WaitFor([&] { return SocketRecvfrom(server, buffer, sizeof(buffer), 0, nullptr, nullptr) == -1; }));
  SocketClose(server);
}

TEST_F(InetSocketTest, ReceiveAfterAResetReadsAsClosed) {
  SocketRef* listener = Listener();
  // The peer is a plain host socket, because the test needs its linger option to force a reset.
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(BoundPort(listener));
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  SocketRef* server = AcceptOne(listener);
  ASSERT_NE(server, nullptr);
  char buffer[16];
  EXPECT_EQ(SocketRecvfrom(server, buffer, sizeof(buffer), 0, nullptr, nullptr), 0);
  // Lingering for zero seconds makes close drop the connection with a reset in place of the normal
  // shutdown.
  linger abort{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(peer);  // sends a reset
  // InetErrorMap turns a connection reset into 0, which would read as idle for good. The receive
  // path has to report the reset as -1 all the same.
  EXPECT_TRUE(WaitFor([&] { return SocketRecvfrom(server, buffer, sizeof(buffer), 0, nullptr, nullptr) == -1; }));
  SocketClose(server);
  SocketClose(listener);
}

TEST_F(InetSocketTest, RefusedConnectMakesStatNegative) {
  SocketRef* listener = Listener();
  // The port has to be read while the listener is open. Once it closes, the number leads to a port
  // that refuses.
  uint16_t port = BoundPort(listener);
  SocketClose(listener);  // nobody listens there any more
  SocketRef* client = SocketOpen(NET_AF_INET, SOCKET_TYPE_STREAM, 0);
  NetSockaddr address = Loopback(port);
  int32_t result = SocketConnect(client, &address, sizeof(address));
  // The refusal may arrive during the call or afterwards, so both answers are right. The later
  // 'stat' query is what has to turn negative.
  EXPECT_TRUE(result == 0 || result == SOCKET_ERROR_REFUSED) << result;
  EXPECT_TRUE(WaitFor([&] { return SocketInfo(client, NetCode("stat"), 0, nullptr, 0) < 0; }));
  EXPECT_EQ(SocketInfo(client, NetCode("stat"), 0, nullptr, 0), -1) << "a failed state stays failed";
  SocketClose(client);
}

TEST_F(InetSocketTest, DatagramsCarryTheSenderAndTheReceiveTime) {
  SocketRef* a = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  SocketRef* b = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr any = Loopback(0);
  ASSERT_EQ(SocketBind(a, &any, sizeof(any)), 0);
  ASSERT_EQ(SocketBind(b, &any, sizeof(any)), 0);
  // A datagram socket needs no connection and answers ready at once.
  EXPECT_EQ(SocketInfo(a, NetCode("stat"), 0, nullptr, 0), 1);
  NetSockaddr to = Loopback(BoundPort(b));
  EXPECT_EQ(SocketSendto(a, "datagram", 8, 0, &to, sizeof(to)), 8);
  char buffer[32];
  NetSockaddr from;
  int32_t fromLength = 0;
  int32_t received = 0;
  EXPECT_TRUE(WaitFor([&] { return (received = SocketRecvfrom(b, buffer, sizeof(buffer), 0, &from, &fromLength)) != 0; }));
  uint32_t now = NetClockMs();
  ASSERT_EQ(received, 8);
  EXPECT_EQ(std::memcmp(buffer, "datagram", 8), 0);
  EXPECT_EQ(fromLength, 16);
  EXPECT_EQ(from.family, NET_AF_INET);
  EXPECT_EQ(SockaddrInGetAddr(&from), 0x7F000001u);
  EXPECT_EQ(SockaddrInGetPort(&from), BoundPort(a));
  // The receive time is in the sender's misc field. The subtraction is unsigned, so a time later
  // than now would wrap to a huge number and fail too.
  EXPECT_LE(now - SockaddrInGetMisc(&from), 1000u);
  EXPECT_EQ(SocketRecvfrom(b, buffer, sizeof(buffer), 0, &from, &fromLength), 0);
  SocketClose(a);
  SocketClose(b);
}

TEST_F(InetSocketTest, SocketWithoutNativeIdAnswersItsErrors) {
  SocketRef* odd = SocketOpen(NET_AF_INET, 7, 0);
  // Type 7 is neither stream nor datagram. The open still yields a record, but one without a host
  // socket behind it, so later calls have to check for a native id of -1.
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->nativeId, -1);
  NetSockaddr address = Loopback(0);
  char buffer[4];
  EXPECT_EQ(SocketBind(odd, &address, sizeof(address)), SOCKET_ERROR_NO_NATIVE);
  EXPECT_EQ(SocketSendto(odd, "x", 1, 0, &address, sizeof(address)), -1);
  EXPECT_EQ(SocketRecvfrom(odd, buffer, sizeof(buffer), 0, nullptr, nullptr), -1);
  EXPECT_EQ(SocketInfo(odd, NetCode("type"), 0, nullptr, 0), -2);
  EXPECT_EQ(SocketClose(odd), 0);
  // The second close passes a pointer that is no longer in the list of open sockets, and it must
  // be refused for that reason.
  EXPECT_EQ(SocketClose(odd), -1) << "no longer an open socket";
}

struct CallbackLog {
  // Atomic because the callback runs on the idle thread while the test reads the counts. The
  // socket pointer needs no such care: it is set before the callback is registered.
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastTime{0};
  SocketRef* socket = nullptr;
  std::atomic<bool> wrongArguments{false};
};

int32_t LogCallback(SocketRef* socket, int32_t event, void* userData) {
  auto* log = static_cast<CallbackLog*>(userData);
  // During the call, lastCallbackTime holds 0xFFFFFFFF as a mark that the callback is running; the
  // time is stored when it returns.
  if (socket != log->socket || event != 0 || socket->lastCallbackTime != 0xFFFFFFFFu) log->wrongArguments = true;
  log->lastTime = NetClockMs();
  ++log->calls;
  return 0;
}

TEST_F(InetSocketTest, ReceiveCallbackRunsAfterItsIntervalFromTheIdleThread) {
  CallbackLog log;
  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  log.socket = socket;
  {
    PlatformManualClock clock;
    clock.advance(1000000);  // past the first interval since the clock's start
    // Once the idle thread is asleep again, it has finished with the jump in time. Registering
    // earlier could let a pass still under way make the first call.
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));  // "NetLibIdle" between passes
    EXPECT_EQ(SocketCallback(socket, 2, 100, &log, LogCallback), 0);
    // The interval counts from the end of the previous call; passes come every 50 ms.
    int expected[] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4};
    // The first pass calls at once, since the interval passed long ago. Passes 2 and 3 come 50 and
    // 100 ms later and don't call, as 100 ms has to be exceeded; pass 4 at 150 ms makes the second
    // call.
    for (int step : expected) {
      clock.advance(NETLIB_IDLE_PERIOD_US);
      // Waiting for the sleeper makes sure that the pass has ended before the count is read.
      ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
      EXPECT_EQ(log.calls.load(), step);
    }
    EXPECT_EQ(socket->lastCallbackTime, log.lastTime.load());
  }
  EXPECT_FALSE(log.wrongArguments.load());
  SocketClose(socket);
}

TEST_F(InetSocketTest, LookupOfLocalhostCompletes) {
  SocketLookupRec* lookup = SocketLookup("localhost", 5000);
  ASSERT_NE(lookup, nullptr);
  // The name is resolved on another thread, so the record is polled until done answers nonzero. It
  // goes back through its own free function.
  EXPECT_TRUE(WaitFor([&] { return lookup->done(lookup) != 0; }));
  EXPECT_EQ(lookup->done(lookup), 1);
  EXPECT_EQ(lookup->address, 0x7F000001u);
  EXPECT_STREQ(lookup->name, "localhost");
  lookup->free(lookup);
}

TEST_F(InetSocketTest, LookupOfADottedAddressNeedsNoThread) {
  SocketLookupRec* lookup = SocketLookup("192.168.1.20", 1000);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->done(lookup), 1);
  EXPECT_EQ(lookup->address, 0xC0A80114u);
  // No semaphore was made, so no thread ran: the address was parsed in the call itself and done
  // answers 1 at once.
  EXPECT_EQ(lookup->semaphore, 0);
  lookup->free(lookup);
  // A negative time-out is refused with null, even for a name that resolves.
  EXPECT_EQ(SocketLookup("localhost", -1), nullptr);
}

TEST_F(InetSocketTest, LookupFreedMidwayIsReleasedByItsThread) {
  // Freed at once, and again after the resolver may have started: each thread frees its
  // record, so the heap comes back to where it was.
  const int32_t freeBefore = MEM_getFreeBytes(0);
  for (int round = 0; round < 4; ++round) {
    SocketLookupRec* lookup = SocketLookup("localhost", 5000);
    ASSERT_NE(lookup, nullptr);
    ASSERT_NE(lookup->semaphore, 0);
    // Odd rounds give the resolver 300 microseconds to start; even rounds free the record straight
    // away. The two cover a free before and during the thread's work.
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    lookup->free(lookup);
  }
  // The thread does the final release, so the heap recovers some time after free returns.
  EXPECT_TRUE(WaitFor([&] { return MEM_getFreeBytes(0) == freeBefore; }));
}

struct TranslateCase {
  uint16_t family;
  uint32_t address;
  uint16_t port;
  int32_t result;
  uint32_t expectedAddress;
  uint16_t expectedPort;
};

TEST_F(InetSocketTest, TranslateKeepsWildcardAndLoopbackNetwork) {
  ASSERT_TRUE(BringLinkUp());
  const uint32_t local = SocketGetLocalAddr();
  EXPECT_EQ(local, 0x7F000001u);
  const TranslateCase cases[] = {
      {NET_AF_INET, 0x0A000005, 80, 0, local, 0},
      {NET_AF_INET, 0, 80, 0, 0, 80},
      {NET_AF_INET, 0x7F000000, 81, 0, 0x7F000000, 81},
      {0, 0x0A000005, 80, SOCKET_ERROR_NOT_IPV4, 0, 0},
  };
  for (const TranslateCase& c : cases) {
    NetSockaddr input, output;
    SockaddrInit(&input, c.family);
    SockaddrInSetAddr(&input, c.address);
    SockaddrInSetPort(&input, c.port);
    // The 0xEE fill makes a field that the call failed to write stand out from one set to zero.
    std::memset(&output, 0xEE, sizeof(output));
    EXPECT_EQ(SocketTranslateAddr(&output, sizeof(output), &input, sizeof(input)), c.result);
    EXPECT_EQ(SockaddrInGetAddr(&output), c.expectedAddress);
    EXPECT_EQ(SockaddrInGetPort(&output), c.expectedPort);
  }
  NetSockaddr input = Loopback(1), output;
  // Eight bytes can't hold an address, so the call refuses.
  EXPECT_EQ(SocketTranslateAddr(&output, 8, &input, sizeof(input)), -1);
}

TEST_F(InetSocketTest, AccessPointConnectsAndDisconnects) {
  // The link state is 0 until a first connect, which differs from NET_LINK_DOWN after a
  // disconnect. There is no local address in that time either.
  EXPECT_EQ(LinkState(), 0u);
  EXPECT_EQ(SocketGetLocalAddr(), 0u);
  EXPECT_EQ(SocketInfo(nullptr, NetCode("wire"), 0, nullptr, 0), -1);
  ASSERT_TRUE(BringLinkUp());
  EXPECT_EQ(SocketInfo(nullptr, NetCode("wire"), 0, nullptr, 0), 100);
  EXPECT_EQ(SocketGetLocalAddr(), 0x7F000001u);
  EXPECT_EQ(SocketControl(nullptr, NetCode("disc"), 0, nullptr, nullptr), 0);
  EXPECT_EQ(LinkState(), NET_LINK_DISCONNECTING);
  EXPECT_TRUE(WaitFor([] { return LinkState() == NET_LINK_DOWN; }));
  EXPECT_EQ(SocketControl(nullptr, NetCode("disc"), 0, nullptr, nullptr), 0);
  EXPECT_EQ(LinkState(), NET_LINK_DOWN) << "not online: nothing to drop";
}

TEST_F(InetSocketTest, UnknownNetworkConfigurationFailsAtOnce) {
  // The unknown configuration is found during the call, so the error comes back directly and the
  // link state can be read without waiting.
  int32_t result = SocketControl(nullptr, NetCode("conn"), 0, nullptr, const_cast<char*>("-inet -cfg=99"));
  EXPECT_LT(result, 0);
  EXPECT_EQ(LinkState(), NetCode("-cfg"));
  EXPECT_EQ(SocketControl(nullptr, NetCode("nope"), 0, nullptr, nullptr), -1);
}

struct FailureCase {
  uint32_t error;
  const char* link;
};

std::atomic<int> gErrorEvents{0};

void CountErrorEvents(int, int, int event, int, void*) {
  // Other link events reach this handler as well; counting them would end the wait before the
  // failure had arrived.
  if (event == NET_APCTL_EVENT_ERROR) ++gErrorEvents;
}

TEST_F(InetSocketTest, AccessPointFailuresMapToLinkStates) {
  const FailureCase cases[] = {
      {0x80410A06, "-off"}, {0x80410A07, "-lst"}, {0x80410A08, "-dis"}, {0x80410A0B, "-tim"},
      {0x80410D02, "-try"}, {0x80410D03, "-scn"}, {0x80410D04, "-inv"}, {0x80410D0C, "-pwr"},
      {0x80410A09, "-err"}, {0x80410A0A, "-err"}, {0x80410D05, "-err"}, {0x80410D0B, "-err"},
  };
  int counter = sceNetApctlAddHandler(CountErrorEvents, nullptr);
  ASSERT_GE(counter, 0);
  for (const FailureCase& c : cases) {
    // The count is taken first and the failure set up before the connect, so the attempt can't
    // finish before the test is ready to notice it.
    int before = gErrorEvents.load();
    PlatformApctlInjectFailure(int32_t(c.error));
    // The connect itself answers 0 although it is bound to fail: the failure arrives later as an
    // event and is seen in the link state alone.
    ASSERT_EQ(SocketControl(nullptr, NetCode("conn"), 0, nullptr, nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return gErrorEvents.load() > before; })) << std::hex << c.error;
    NetFourCC wanted = NetCode(c.link);
    EXPECT_EQ(LinkState(), wanted) << std::hex << c.error;
  }
  sceNetApctlDelHandler(counter);
}

TEST_F(InetSocketTest, InfoAnswersTheMacAndFindsSocketsByPort) {
  // Two bytes more than a MAC, to show that the whole buffer is cleared first. Five bytes are too
  // few, and the query answers 0.
  uint8_t mac[8];
  EXPECT_EQ(SocketInfo(nullptr, NetCode("ethr"), 0, mac, sizeof(mac)), 1);
  uint8_t expected[6];
  PlatformWlanGetEtherAddr(expected);
  EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
  EXPECT_EQ(mac[6], 0) << "the buffer is cleared first";
  EXPECT_EQ(SocketInfo(nullptr, NetCode("ethr"), 0, mac, 5), 0);

  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr address = Loopback(0);
  SocketBind(socket, &address, sizeof(address));
  SocketRef* found = nullptr;
  // With no socket given, 'bind' looks through the open sockets for the port and writes the
  // pointer it finds into the buffer.
  EXPECT_EQ(SocketInfo(nullptr, NetCode("bind"), BoundPort(socket), &found, sizeof(found)), 0);
  EXPECT_EQ(found, socket);
  SocketClose(socket);
  EXPECT_EQ(SocketInfo(nullptr, NetCode("bind"), 1, &found, sizeof(found)), -1);
  EXPECT_EQ(SocketInfo(nullptr, NetCode("what"), 0, nullptr, 0), -1);
}

TEST_F(InetSocketTest, ImportWrapsANativeSocketAndReleaseLeavesItOpen) {
  int native = sceNetInetSocket(NET_INET_AF_INET, NET_INET_SOCK_DGRAM, 0);
  ASSERT_GE(native, 0);
  NetSockaddr address = Loopback(0);
  NetInetSockaddr nativeAddress;
  std::memcpy(&nativeAddress, &address, sizeof(address));
  // The native address starts with a length and a family where the library's has its own family
  // field, so both are set after the copy. Port and address are taken over as copied.
  nativeAddress.length = 16;
  nativeAddress.family = 2;
  ASSERT_EQ(sceNetInetBind(native, &nativeAddress, sizeof(nativeAddress)), 0);
  SocketRef* imported = SocketImport(native);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->imported, 1);
  EXPECT_EQ(imported->type, SOCKET_TYPE_DATAGRAM);
  EXPECT_EQ(imported->boundAddress.family, NET_AF_INET);
  EXPECT_NE(SockaddrInGetPort(&imported->boundAddress), 0);
  // A pointer to a socket that is already open is recognised and returned as it is, without a
  // second record.
  EXPECT_EQ(SocketImport(reinterpret_cast<intptr_t>(imported)), imported);
  // An imported socket belongs to whoever made it, so releasing the record must leave the native
  // one open. The test then closes it itself.
  SocketRelease(imported);
  EXPECT_GE(fcntl(native, F_GETFD), 0) << "still open";
  sceNetInetClose(native);
  EXPECT_EQ(SocketImport(native), nullptr) << "closed: no type to read";
}

struct HookLog {
  int calls = 0;
  int32_t type = 0;
};

int32_t SendHook(SocketRef*, int32_t type, const char*, int32_t length, const NetSockaddr*, void* data) {
  auto* log = static_cast<HookLog*>(data);
  ++log->calls;
  log->type = type;
  // Answers for three-byte sends only. Any other length yields 0, which hands the send back to the
  // socket.
  return length == 3 ? 3 : 0;
}

TEST_F(InetSocketTest, SendHookAnswersInPlaceOfTheSocket) {
  HookLog log;
  EXPECT_EQ(SocketControl(nullptr, NetCode("sdcb"), 0, reinterpret_cast<void*>(SendHook), &log), 0);
  // A socket with no native id can't send, so the 3 below can only have come from the hook, and
  // the -1 shows that the send went on to the socket.
  SocketRef* odd = SocketOpen(NET_AF_INET, 7, 0);
  EXPECT_EQ(SocketSendto(odd, "abc", 3, 0, nullptr, 0), 3);
  EXPECT_EQ(SocketSendto(odd, "ab", 2, 0, nullptr, 0), -1) << "a hook answering 0 lets the send go on";
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(log.type, 7);
  // The hook is set for the whole layer and points at a log on this test's stack, so it has to be
  // removed before the test returns.
  SocketControl(nullptr, NetCode("sdcb"), 0, nullptr, nullptr);
  SocketClose(odd);
}

struct ErrorCase {
  int error;
  int32_t result;
};

TEST(InetErrorMap, PlatformErrorNumbersToSocketResults) {
  // Conditions that may pass, such as no data yet or a connect in progress, map to 0 so that
  // callers simply try again. The others map to negative results.
  const ErrorCase cases[] = {
      {NET_INET_EAGAIN, 0}, {NET_INET_ECONNRESET, 0}, {NET_INET_EINPROGRESS, 0}, {NET_INET_ENETUNREACH, -5},
      {NET_INET_EHOSTUNREACH, -5}, {NET_INET_ENOTCONN, -2}, {NET_INET_ECONNREFUSED, -6}, {NET_INET_EBADF, -7},
      {NET_INET_EINVAL, -7},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(InetErrorMap(-1, c.error), c.result) << c.error;
  // The error number counts only when the call failed; a result of 12 is returned whatever error
  // is left over.
  EXPECT_EQ(InetErrorMap(12, NET_INET_EINVAL), 12);
}

// Control 'push' (how the tunnel delivers): injected datagrams are read before the host
// socket's own, with their own sender and the receive time.
NetSockaddr Sender(uint32_t address, uint16_t port) {
  NetSockaddr sender;
  SockaddrInit(&sender, NET_AF_INET);
  SockaddrInSetAddr(&sender, address);
  SockaddrInSetPort(&sender, port);
  return sender;
}

// Hands one datagram to the socket's push queue: 0 when it is accepted, negative when it is
// refused. The cast is needed because the control takes a plain pointer.
int32_t Push(SocketRef* socket, const char* data, int32_t length, NetSockaddr* sender) {
  return SocketControl(socket, NetCode("push"), length, const_cast<char*>(data), sender);
}

TEST_F(InetSocketTest, PushedDatagramsAreReadBeforeTheHostSocketsOwn) {
  SocketRef* a = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  SocketRef* b = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr any = Loopback(0);
  ASSERT_EQ(SocketBind(a, &any, sizeof(any)), 0);
  ASSERT_EQ(SocketBind(b, &any, sizeof(any)), 0);
  NetSockaddr to = Loopback(BoundPort(b));
  // Sent before the two pushes, yet expected last, so the order below can't be explained by
  // arrival time.
  ASSERT_EQ(SocketSendto(a, "real", 4, 0, &to, sizeof(to)), 4);
  NetSockaddr sender = Sender(0x0A010203, 4000);
  ASSERT_EQ(Push(b, "injected", 8, &sender), 0);
  ASSERT_EQ(Push(b, "cut-short", 9, &sender), 0);

  char buffer[32] = {};
  NetSockaddr from{};
  int32_t fromLength = 0;
  ASSERT_EQ(SocketRecvfrom(b, buffer, sizeof(buffer), 0, &from, &fromLength), 8);
  EXPECT_EQ(std::string(buffer, 8), "injected");
  EXPECT_EQ(fromLength, 16);
  EXPECT_EQ(from.family, NET_AF_INET);
  EXPECT_EQ(SockaddrInGetAddr(&from), 0x0A010203u);
  EXPECT_EQ(SockaddrInGetPort(&from), 4000);
  EXPECT_LE(NetClockMs() - SockaddrInGetMisc(&from), 1000u);
  // Like a host datagram, what the buffer cannot hold is lost.
  ASSERT_EQ(SocketRecvfrom(b, buffer, 3, 0, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(buffer, 3), "cut");

  int32_t received = 0;
  // The rest of "cut-short" doesn't come back: with the push queue empty, the next read goes to
  // the host socket and finds "real" from the other socket.
  EXPECT_TRUE(WaitFor([&] { return (received = SocketRecvfrom(b, buffer, sizeof(buffer), 0, &from, &fromLength)) != 0; }));
  ASSERT_EQ(received, 4);
  EXPECT_EQ(std::string(buffer, 4), "real");
  EXPECT_EQ(SockaddrInGetPort(&from), BoundPort(a));
  SocketClose(a);
  SocketClose(b);
}

TEST_F(InetSocketTest, PushQueueIsBoundedAndRefusesWhatItCannotHold) {
  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr sender = Sender(0x0A000001, 1);
  for (int index = 0; index < SOCKET_PUSH_QUEUE_MAX; ++index) {
    // The index is the content, so the reading loop can check the order as well as the number.
    const char byte = char(index);
    ASSERT_EQ(Push(socket, &byte, 1, &sender), 0) << index;
  }
  const char extra = 'x';
  EXPECT_LT(Push(socket, &extra, 1, &sender), 0) << "the queue is full";
  // One byte over the largest datagram is refused, while exactly the largest is accepted on the
  // same socket. A second socket is used because the first one's queue is full.
  std::vector<char> big(SOCKET_PUSH_DATAGRAM_MAX + 1, 'b');
  SocketRef* other = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  EXPECT_LT(Push(other, big.data(), int32_t(big.size()), &sender), 0);
  EXPECT_EQ(Push(other, big.data(), SOCKET_PUSH_DATAGRAM_MAX, &sender), 0);
  EXPECT_LT(Push(other, big.data(), 0, &sender), 0) << "an empty datagram would read as nothing";
  // A push needs a socket to queue on, so null is refused.
  EXPECT_LT(Push(nullptr, &extra, 1, &sender), 0);
  // The queue keeps its order and each socket reads only its own.
  char buffer[8];
  for (int index = 0; index < SOCKET_PUSH_QUEUE_MAX; ++index) {
    ASSERT_EQ(SocketRecvfrom(socket, buffer, sizeof(buffer), 0, nullptr, nullptr), 1);
    EXPECT_EQ(buffer[0], char(index));
  }
  EXPECT_EQ(SocketRecvfrom(socket, buffer, sizeof(buffer), 0, nullptr, nullptr), 0)
      << "the injected queue is empty again";
  SocketClose(other);
  SocketClose(socket);
}

TEST_F(InetSocketTest, ClosingASocketFreesItsPushedDatagrams) {
  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr sender = Sender(0x0A000001, 1);
  std::vector<char> data(1000, 'd');
  const int32_t before = MEM_getFreeBytes(0);
  for (int index = 0; index < 3; ++index) ASSERT_EQ(Push(socket, data.data(), int32_t(data.size()), &sender), 0);
  // Three datagrams of 1000 bytes take more than 3000 from the heap, because each needs some
  // bookkeeping besides its data.
  EXPECT_LT(MEM_getFreeBytes(0), before - 3000);
  SocketClose(socket);
  // The record itself may be freed by now as well; the datagrams certainly are.
  EXPECT_GE(MEM_getFreeBytes(0), before);
  // Closing ends the socket's life for the caller. The push must turn the old pointer away instead
  // of queuing data that nobody would free.
  EXPECT_LT(Push(socket, data.data(), 1, &sender), 0) << "a closed socket takes no more";
}

struct PushCallbackLog {
  std::atomic<int> calls{0};
  std::atomic<int> received{0};
};

int32_t ReadPushed(SocketRef* socket, int32_t, void* userData) {
  auto* log = static_cast<PushCallbackLog*>(userData);
  char buffer[16];
  while (SocketRecvfrom(socket, buffer, sizeof(buffer), 0, nullptr, nullptr) > 0) ++log->received;
  // Raised after the reads, so a test that sees the new call count also sees what that call
  // received.
  ++log->calls;
  return 0;
}

TEST_F(InetSocketTest, PushMakesTheReceiveCallbackDueAtTheNextIdlePass) {
  PushCallbackLog log;
  SocketRef* socket = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
  NetSockaddr any = Loopback(0);
  ASSERT_EQ(SocketBind(socket, &any, sizeof(any)), 0);
  {
    PlatformManualClock clock;
    clock.advance(10'000'000);  // past the first 5 s interval since the clock's start
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
    // With 10 s already on the clock, the 5 s interval has passed and the first pass calls at
    // once. That call finds nothing, so the single datagram counted at the end belongs to the
    // second one.
    SocketCallback(socket, 2, 5000, &log, ReadPushed);
    clock.advance(NETLIB_IDLE_PERIOD_US);
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
    ASSERT_EQ(log.calls.load(), 1);
    clock.advance(NETLIB_IDLE_PERIOD_US);
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
    EXPECT_EQ(log.calls.load(), 1) << "the 5 s interval has not passed";
    NetSockaddr sender = Sender(0x0A000001, 1);
    // Only 50 ms of the 5 s interval have gone by. The push itself makes the callback due, so the
    // next pass delivers the datagram instead of one almost 5 s later.
    ASSERT_EQ(Push(socket, "now", 3, &sender), 0);
    clock.advance(NETLIB_IDLE_PERIOD_US);
    ASSERT_TRUE(PlatformClockAwaitSleepers(1, 5000));
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(log.received.load(), 1);
  }
  SocketClose(socket);
}

}  // namespace
