// NetConn: the application's handle on the network as a whole. It picks the socket back-end,
// starts and stops the socket layer, caches the link state and runs the functions that want
// to be called from the application's frame loop.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag NETCONN_MEMTAG = NetCode("ncon");
inline constexpr uint32_t NETCONN_SHUTDOWN_NOWAIT = 4;
inline constexpr int NETCONN_IDLE_MAX = 32;
inline constexpr uint32_t NETCONN_IDLE_PERIOD_MS = 5;

struct NetConnRecord {
  NetFourCC linkState;
  int32_t memGroup;
};

using NetConnIdleFunc = void (*)(void* userData, uint32_t now);

int32_t NetConnStartup(const char* options);
int32_t NetConnShutdown(uint32_t flags);
int32_t NetConnDisconnect();
int32_t NetConnStatus(NetFourCC selector, void* buffer, int32_t length);
void NetConnIdle();
int32_t NetConnIdleAdd(NetConnIdleFunc function, void* userData);
int32_t NetConnIdleRemove(NetConnIdleFunc function, void* userData);
void NetConnIdleClear();
void NetConnIdleCall();
const char* NetConnMacText();
void NetConnLinkPoll(void* record, uint32_t now);
void NetConnWaitIdle();
