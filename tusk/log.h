// Log channels and output sinks: a line goes to every enabled sink when its channel is enabled.
#pragma once

#include <cstdarg>
#include <cstdint>

inline constexpr int LOG_CHANNEL_COUNT = 64;
inline constexpr int LOG_SINK_COUNT = 8;
// Includes the terminating 0. The buffer lives on the stack of each LOG_vprintf call, so raising
// this costs stack in every logging thread.
inline constexpr int LOG_LINE_SIZE = 8192;

inline constexpr uint32_t LOG_CHANNEL_ENABLED = 1u << 0;
// Marks the channels that LOG_SELECT_CORE_GROUP switches together; after LOG_init these are ids 0
// to 13.
inline constexpr uint32_t LOG_CHANNEL_CORE_GROUP = 1u << 1;
inline constexpr uint32_t LOG_SINK_ENABLED = 1u << 0;

// Channel ids.
enum : int {
  LOG_ALL = 0,
  LOG_TUSK = 1,
  LOG_ALERT = 2,
  LOG_GENERAL = 3,
  LOG_MEMORY = 4,
  LOG_CONNECTION = 5,
  LOG_GRAPHICS = 6,
  LOG_FILE = 7,
  LOG_INPUT = 8,
  LOG_SYSTEM = 9,
  LOG_3D = 10,
  LOG_FONT = 11,
  LOG_CODEC = 12,
  LOG_MATH = 13,
};

// Selectors of LOG_enableChannel besides a channel id.
inline constexpr int LOG_SELECT_ALL = 0;
inline constexpr int LOG_SELECT_CORE_GROUP = 1;

// An index into the sink table, so it has to match the position of the debugger entry there.
inline constexpr int LOG_SINK_DEBUGGER = 2;

using LogSinkFunction = void (*)(int channel, const char* text);

struct LogChannel {
  const char* name;
  uint32_t flags;
};

struct LogSink {
  const char* name;
  // A null function marks an unused slot: LOG_enableSink and LOG_writeSink ignore it.
  LogSinkFunction function;
  uint32_t flags;
};

void LOG_init();
// The caller keeps ownership of the argument list and still has to call va_end.
void LOG_vprintf(int channel, const char* format, va_list arguments);
void LOG_printf(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LOG_alert(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LOG_enableChannel(int selector, int on);
void LOG_enableSink(int sink, int on);
void LOG_writeSink(int sink, int channel, const char* text);
void LOG_debuggerSink(int channel, const char* text);

void SYS_dumpBegin();
void SYS_dumpEnd();
