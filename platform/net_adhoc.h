// The ad-hoc service and ad-hoc control over an emulated air on loopback UDP. A console's
// station is the loopback address 127.m3.m4.m5 made of the last three bytes of its MAC
// address; its datagram port p is the UDP port p there. Control frames (group hellos and
// scans) are broadcast to 127.255.255.255 on the air port (setting "net.adhoc.air_port",
// default 42400). Nothing leaves 127.0.0.0/8. Events come from the control's own thread.
#pragma once

#include <cstdint>

inline constexpr int NET_ADHOC_GROUP_SIZE = 8;

struct NetAdhocProduct {
  int32_t type;
  char code[9];
  char padding[3];
};
static_assert(sizeof(NetAdhocProduct) == 16);

struct NetAdhocScanRecord {
  uint32_t next;
  int32_t channel;
  char groupName[NET_ADHOC_GROUP_SIZE];
  uint8_t hostMac[6];
  uint8_t padding[2];
  int32_t mode;
};
static_assert(sizeof(NetAdhocScanRecord) == 28);
static_assert(__builtin_offsetof(NetAdhocScanRecord, groupName) == 8);

enum NetAdhocctlEvent : int {
  NET_ADHOCCTL_EVENT_ERROR = 0,
  NET_ADHOCCTL_EVENT_CONNECT = 1,
  NET_ADHOCCTL_EVENT_DISCONNECT = 2,
  NET_ADHOCCTL_EVENT_SCAN = 3,
};

inline constexpr int32_t NET_ADHOC_ERROR_BAD_ARGUMENT = int32_t(0x80410701);
inline constexpr int32_t NET_ADHOC_ERROR_BAD_MAC = int32_t(0x80410702);
inline constexpr int32_t NET_ADHOC_ERROR_BAD_ID = int32_t(0x80410704);
inline constexpr int32_t NET_ADHOC_ERROR_PORT_IN_USE = int32_t(0x80410708);
inline constexpr int32_t NET_ADHOC_ERROR_WOULD_BLOCK = int32_t(0x80410709);
inline constexpr int32_t NET_ADHOC_ERROR_NOT_CONNECTED = int32_t(0x8041070B);
inline constexpr int32_t NET_ADHOC_ERROR_NOT_INITIALISED = int32_t(0x80410712);
inline constexpr int32_t NET_ADHOC_ERROR_REFUSED = int32_t(0x80410718);
inline constexpr int32_t NET_ADHOCCTL_ERROR_BUSY = int32_t(0x80410B07);
inline constexpr int32_t NET_ADHOCCTL_ERROR_NOT_INITIALISED = int32_t(0x80410B08);
inline constexpr int32_t NET_ADHOCCTL_ERROR_BAD_ARGUMENT = int32_t(0x80410B0A);

inline constexpr int NET_ADHOC_NONBLOCK = 1;

using NetAdhocctlHandler = void (*)(int event, int error, void* argument);

int PlatformAdhocInit();
int PlatformAdhocTerm();
// A datagram port on the own MAC address; answers its id (above 0) or an error.
int PlatformAdhocPdpCreate(const uint8_t mac[6], uint16_t port, uint32_t bufferSize, int flags);
int PlatformAdhocPdpDelete(int id, int flags);
// 0 when sent; the broadcast MAC address reaches every member of the group.
int PlatformAdhocPdpSend(int id, const uint8_t destinationMac[6], uint16_t port, const void* data, int length,
                         uint32_t timeoutUs, int flags);
// 0 with *length set to the bytes stored, or NET_ADHOC_ERROR_WOULD_BLOCK.
int PlatformAdhocPdpRecv(int id, uint8_t sourceMac[6], uint16_t* port, void* buffer, int* length,
                         uint32_t timeoutUs, int flags);

int PlatformAdhocctlInit(int stackSize, int priority, const NetAdhocProduct* product);
int PlatformAdhocctlTerm();
int PlatformAdhocctlAddHandler(NetAdhocctlHandler handler, void* argument);  // handler id
int PlatformAdhocctlDelHandler(int handlerId);
int PlatformAdhocctlConnect(const char* groupName);
int PlatformAdhocctlCreate(const char* groupName);
int PlatformAdhocctlJoin(const NetAdhocScanRecord* record);
int PlatformAdhocctlScan();
// *length: in, the buffer's bytes; out, the bytes of the records (all of them with a null buffer).
int PlatformAdhocctlGetScanInfo(int* length, NetAdhocScanRecord* buffer);
int PlatformAdhocctlDisconnect();

// Test control: an error event with this code comes from the control's thread.
void PlatformAdhocctlInjectError(int32_t errorCode);
