/*
 * Starts and stops the socket layer around one global record, answers status queries by selector,
 * and runs a table of idle functions from the caller's loop. Startup puts the link poll into that
 * table, so the cached link state behind "conn" and "onln" moves only when the idle functions run.
 * Apart from "actv" and "open", status queries give -1 until startup has made the record. Shutdown
 * clears the idle table first, because the poll entry points at the record that is freed last.
 */
#include "thrumnet/netconn/netconn.h"

#include <cstring>

#include "platform/kernel.h"
#include "platform/net_wlan.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/socket/socket.h"

namespace {

// A null function marks a free slot.
struct IdleEntry {
  NetConnIdleFunc function;
  void* userData;
};

NetConnRecord* gRecord = nullptr;
IdleEntry gIdle[NETCONN_IDLE_MAX];
// 0 means no due time is set, so the next NetConnIdle runs the functions at once.
uint32_t gNextDue = 0;
char gMacText[14];

constexpr int32_t NETLIB_PRIORITY = 16;

int32_t startedStatus(NetFourCC selector, void* buffer, int32_t length) {
  if (selector == NetCode("addr")) return int32_t(SocketGetLocalAddr());
  if (selector == NetCode("bbnd")) return 1;
  if (selector == NetCode("conn")) return int32_t(gRecord->linkState);
  if (selector == NetCode("ethr") || selector == NetCode("macx")) {
    return SocketInfo(nullptr, NetCode("ethr"), 0, buffer, length);
  }
  if (selector == NetCode("mode")) return SocketInfo(nullptr, NetCode("mode"), 0, nullptr, 0);
  if (selector == NetCode("onln")) return gRecord->linkState == NET_LINK_ONLINE ? 1 : 0;
  if (selector == NetCode("scan")) return SocketInfo(nullptr, NetCode("scan"), 0, buffer, length);
  if (selector == NetCode("type")) return 4;
  if (selector == NetCode("wpwr")) return PlatformWlanGetSwitchState();
  return -1;
}

}  // namespace

int32_t NetConnStartup(const char* options) {
  if (gRecord) return -1;
  // An earlier shutdown with NETCONN_SHUTDOWN_NOWAIT may have returned while the socket layer was
  // still active.
  NetConnWaitIdle();
  int32_t memGroup = NetMemGroupCurrent();
  auto* record = static_cast<NetConnRecord*>(NetMemAlloc(sizeof(NetConnRecord), NETCONN_MEMTAG, memGroup));
  if (!record) return -2;
  std::memset(record, 0, sizeof(*record));
  record->memGroup = memGroup;
  // The option counts wherever it stands in the text; null options select "ahoc".
  bool infrastructure = options && std::strstr(options, "-inet");
  SocketControl(nullptr, infrastructure ? NetCode("inet") : NetCode("ahoc"), 0, nullptr, nullptr);
  SocketCreate(NETLIB_PRIORITY);
  NetConnIdleAdd(NetConnLinkPoll, record);
  gRecord = record;
  return 0;
}

int32_t NetConnShutdown(uint32_t flags) {
  if (!gRecord) return 0;
  // This drops the application's own idle functions too, so they must be added again after the
  // next startup.
  NetConnIdleClear();
  NetConnDisconnect();
  SocketDestroy(0);
  if (!(flags & NETCONN_SHUTDOWN_NOWAIT)) NetConnWaitIdle();
  NetConnRecord* record = gRecord;
  gRecord = nullptr;
  NetMemFree(record, NETCONN_MEMTAG, record->memGroup);
  return 0;
}

int32_t NetConnDisconnect() {
  SocketControl(nullptr, NetCode("disc"), 0, nullptr, nullptr);
  return 0;
}

int32_t NetConnStatus(NetFourCC selector, void* buffer, int32_t length) {
  if (selector == NetCode("actv")) return SocketInfo(nullptr, NetCode("actv"), 0, nullptr, 0);
  if (selector == NetCode("open")) return gRecord ? 1 : 0;
  if (!gRecord) return -1;
  return startedStatus(selector, buffer, length);
}

void NetConnIdle() {
  if (gRecord) {
    // With a record, the functions run at most once per period: a run at 1000 ms sets 1005, so a
    // call at 1003 returns and one at 1005 runs. Without a record there is no such limit.
    uint32_t now = NetClockMs();
    // Wrap-safe: a due time just past the wrap is still in the future.
    if (gNextDue != 0 && int32_t(now - gNextDue) < 0) return;
    gNextDue = NetClockMs() + NETCONN_IDLE_PERIOD_MS;
  }
  NetConnIdleCall();
}

int32_t NetConnIdleAdd(NetConnIdleFunc function, void* userData) {
  for (IdleEntry& entry : gIdle) {
    if (entry.function == function && entry.userData == userData) return -1;
    if (!entry.function) {
      entry = {function, userData};
      return 0;
    }
  }
  // All NETCONN_IDLE_MAX slots are taken.
  return -2;
}

int32_t NetConnIdleRemove(NetConnIdleFunc function, void* userData) {
  for (IdleEntry& entry : gIdle) {
    if (entry.function && entry.function == function && entry.userData == userData) {
      // The hole stays where it is and a later add may fill it, so the calling order need not be
      // the order of adding.
      entry = {nullptr, nullptr};
      return 0;
    }
  }
  return -1;
}

void NetConnIdleClear() {
  for (IdleEntry& entry : gIdle) entry = {nullptr, nullptr};
  gNextDue = 0;
}

void NetConnIdleCall() {
  for (IdleEntry& entry : gIdle) {
    // Read the pair first: the function may remove itself.
    IdleEntry call = entry;
    if (call.function) call.function(call.userData, NetClockMs());
  }
}

const char* NetConnMacText() {
  // The text is built once and kept: '$', twelve hex digits and the zero fill the 14 bytes, and a
  // byte 0x1f becomes "1f". If the address cannot be had, the text stays empty and the next call
  // tries again.
  if (gMacText[0] == 0) {
    uint8_t mac[16];
    if (NetConnStatus(NetCode("macx"), mac, sizeof(mac)) > 0) {
      static constexpr char DIGITS[] = "0123456789abcdef";
      gMacText[0] = '$';
      for (int index = 0; index < 6; ++index) {
        gMacText[1 + index * 2] = DIGITS[mac[index] >> 4];
        gMacText[2 + index * 2] = DIGITS[mac[index] & 15];
      }
      gMacText[13] = 0;
    }
  }
  return gMacText;
}

void NetConnLinkPoll(void* record, uint32_t) {
  // The record comes in as userData because startup registers this function before it sets
  // gRecord.
  static_cast<NetConnRecord*>(record)->linkState = NetFourCC(SocketInfo(nullptr, NetCode("conn"), 0, nullptr, 0));
}

void NetConnWaitIdle() {
  while (SocketInfo(nullptr, NetCode("actv"), 0, nullptr, 0) != 0) sceKernelDelayThread(1);
}
