/*
 * Forwards the socket calls to one of two back-ends through the function table gTable, which
 * starts as the ad-hoc one and is switched with the 'ahoc' and 'inet' controls. The selectors
 * 'actv', 'mode' and 'pool' are handled here and do not reach the back-end. The pool size is read
 * when SocketCreate starts the back-end, so it has to be set before that. SocketDestroy stops the
 * back-end at once when no link is up, and otherwise hands the work to a thread that first waits
 * for the disconnect.
 */
#include <atomic>

#include "platform/kernel.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/socket/socket_internal.h"

namespace {

const SocketBackendOps* gTable = &gAdhocSocketOps;
// Stays 0 until SocketControl selects a back-end, although gTable already points at the ad-hoc
// one.
NetFourCC gMode = 0;
int32_t gPoolSize = SOCKET_POOL_DEFAULT;
std::atomic<int32_t> gStarted{0};

// A bounded wait for the disconnect, so that a link that never reports going down cannot keep
// the layer from stopping.
constexpr uint32_t DISCONNECT_WAIT_MS = 3000;

void shutDownBackend() {
  gTable->shutdown();
  gStarted = 0;
}

// Polls the link state with a one millisecond sleep between tries. The unsigned subtraction keeps
// the elapsed time right across a clock wrap: from 0xFFFFFFF0 to 0x10 it gives 32.
int destroyThread(uint32_t, void*) {
  uint32_t start = NetClockMs();
  while (uint32_t(gTable->info(nullptr, NetCode("conn"), 0, nullptr, 0)) ==
             NET_LINK_DISCONNECTING &&
         NetClockMs() - start < DISCONNECT_WAIT_MS) {
    sceKernelDelayThread(1000);
  }
  shutDownBackend();
  sceKernelExitDeleteThread(0);
  return 0;
}

}  // namespace

int32_t SocketCreate(int32_t threadPriority) {
  if (gStarted.load() != 1) {
    gTable->startup(threadPriority, gPoolSize);
    gStarted = 1;
  }
  return 0;
}

int32_t SocketDestroy(uint32_t) {
  if (gStarted.load() == 0) return 0;
  NetFourCC link = NetFourCC(gTable->info(nullptr, NetCode("conn"), 0, nullptr, 0));
  // The disconnect takes time, so the caller gets its answer at once and gStarted stays 1 until
  // the thread has shut the back-end down.
  if (link == NET_LINK_ONLINE || link == NET_LINK_DISCONNECTING) {
    gTable->control(nullptr, NetCode("disc"), 0, nullptr, nullptr);
    // If the thread cannot be created, control falls through to the direct shutdown below, without
    // the wait.
    KernelUid thread = sceKernelCreateThread("SocketDestroy", destroyThread, 49, 8192, 0, nullptr);
    if (thread >= 0) {
      sceKernelStartThread(thread, sizeof(thread), &thread);
      return 0;
    }
  }
  shutDownBackend();
  return 0;
}

SocketRef* SocketOpen(int32_t family, int32_t type, int32_t protocol) { return gTable->open(family, type, protocol); }
int32_t SocketClose(SocketRef* socket) { return gTable->close(socket); }
SocketRef* SocketImport(intptr_t reference) { return gTable->import(reference); }
void SocketRelease(SocketRef* socket) { gTable->release(socket); }
int32_t SocketShutdown(SocketRef* socket, int32_t how) { return gTable->shutdownDirection(socket, how); }

int32_t SocketBind(SocketRef* socket, const NetSockaddr* address, int32_t length) {
  return gTable->bind(socket, address, length);
}

int32_t SocketConnect(SocketRef* socket, const NetSockaddr* address, int32_t length) {
  return gTable->connect(socket, address, length);
}

int32_t SocketListen(SocketRef* socket, int32_t backlog) { return gTable->listen(socket, backlog); }

SocketRef* SocketAccept(SocketRef* socket, NetSockaddr* address, int32_t* length) {
  return gTable->accept(socket, address, length);
}

int32_t SocketSendto(SocketRef* socket, const char* data, int32_t length, int32_t flags, const NetSockaddr* to,
                     int32_t toLength) {
  return gTable->sendto(socket, data, length, flags, to, toLength);
}

int32_t SocketRecvfrom(SocketRef* socket, char* buffer, int32_t length, int32_t flags, NetSockaddr* from,
                       int32_t* fromLength) {
  return gTable->recvfrom(socket, buffer, length, flags, from, fromLength);
}

int32_t SocketInfo(SocketRef* socket, NetFourCC selector, int32_t value, void* buffer, int32_t length) {
  // Answered from gStarted, so it can be asked whether or not a back-end is running.
  if (selector == NetCode("actv")) return gStarted.load();
  if (selector == NetCode("mode")) return int32_t(gMode);
  return gTable->info(socket, selector, value, buffer, length);
}

int32_t SocketCallback(SocketRef* socket, int32_t flags, int32_t interval, void* userData,
                       SocketCallbackFunc function) {
  return gTable->callback(socket, flags, interval, userData, function);
}

int32_t SocketControl(SocketRef* socket, NetFourCC selector, int32_t value, void* pointer, void* pointer2) {
  if (selector == NetCode("ahoc") || selector == NetCode("inet")) {
    const SocketBackendOps* wanted = selector == NetCode("ahoc") ? &gAdhocSocketOps : &gInetSocketOps;
    // The mode is recorded even when the table stays the same. The result is 1 when the back-end
    // changed and 0 when it was already the selected one.
    gMode = selector;
    if (gTable == wanted) return 0;
    gTable = wanted;
    return 1;
  }
  if (selector == NetCode("pool")) {
    gPoolSize = value;
    return 0;
  }
  return gTable->control(socket, selector, value, pointer, pointer2);
}

uint32_t SocketGetLocalAddr() { return gTable->localAddress(); }
SocketLookupRec* SocketLookup(const char* text, int32_t timeout) { return gTable->lookup(text, timeout); }

int32_t SocketTranslateAddr(NetSockaddr* output, int32_t outputLength, const NetSockaddr* input,
                            int32_t inputLength) {
  return gTable->translate(output, outputLength, input, inputLength);
}
