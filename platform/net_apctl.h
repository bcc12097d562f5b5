// Access-point control, emulated: a connect walks the state machine to "got IP" on the host's
// address; every event is delivered from the control's own thread after a short delay
// (setting "net.apctl.delay_ms", default 20), never from the caller's thread.
#pragma once

#include <cstdint>

enum NetApctlState : int {
  NET_APCTL_STATE_DISCONNECTED = 0,
  NET_APCTL_STATE_SCANNING = 1,
  NET_APCTL_STATE_JOINING = 2,
  NET_APCTL_STATE_GETTING_IP = 3,
  NET_APCTL_STATE_GOT_IP = 4,
};

enum NetApctlEvent : int {
  NET_APCTL_EVENT_CONNECT_REQUEST = 0,
  NET_APCTL_EVENT_SCAN_REQUEST = 1,
  NET_APCTL_EVENT_SCAN_COMPLETE = 2,
  NET_APCTL_EVENT_ESTABLISHED = 3,
  NET_APCTL_EVENT_GET_IP = 4,
  NET_APCTL_EVENT_DISCONNECT_REQUEST = 5,
  NET_APCTL_EVENT_ERROR = 6,
};

// Information items.
inline constexpr int NET_APCTL_INFO_PROFILE_NAME = 0;
inline constexpr int NET_APCTL_INFO_SSID = 2;
inline constexpr int NET_APCTL_INFO_STRENGTH = 5;  // one byte, percent
inline constexpr int NET_APCTL_INFO_IP_ADDRESS = 8;  // dotted text

inline constexpr int NET_APCTL_CONFIG_COUNT = 10;
inline constexpr int32_t NET_APCTL_ERROR_NOT_INITIALISED = int32_t(0x80410A01);
inline constexpr int32_t NET_APCTL_ERROR_BUSY = int32_t(0x80410A02);
inline constexpr int32_t NET_APCTL_ERROR_BAD_CONFIG = int32_t(0x80410A03);
inline constexpr int32_t NET_APCTL_ERROR_BAD_ARGUMENT = int32_t(0x80410A04);
inline constexpr int32_t NET_APCTL_ERROR_NOT_CONNECTED = int32_t(0x80410A05);
inline constexpr int32_t NET_APCTL_ERROR_TOO_MANY_HANDLERS = int32_t(0x80410A0C);

union NetApctlInfo {
  char text[128];
  uint8_t bytes[128];
};

using NetApctlHandler = void (*)(int oldState, int newState, int event, int error, void* argument);

int sceNetApctlInit(int stackSize, int priority);
int sceNetApctlTerm();
int sceNetApctlAddHandler(NetApctlHandler handler, void* argument);  // handler id
int sceNetApctlDelHandler(int handlerId);
int sceNetApctlConnect(int configNumber);
int sceNetApctlDisconnect();
int sceNetApctlGetState(int* state);
int sceNetApctlGetInfo(int item, NetApctlInfo* info);

// Test control: the next connect fails with an error event carrying this code.
void PlatformApctlInjectFailure(int32_t errorCode);
