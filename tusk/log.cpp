/*
 * Formats log lines and passes them to output sinks, using two fixed tables of channels and sinks.
 * Logging and the enabling calls first make sure LOG_init has put both tables in their starting
 * state. A line passes its channel's enable flag, is formatted once, and then reaches each enabled
 * sink that has a function.
 */
#include "tusk/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t kOnCore = LOG_CHANNEL_ENABLED | LOG_CHANNEL_CORE_GROUP;

LogChannel gChannels[LOG_CHANNEL_COUNT] = {
    {"all", kOnCore},           {"tusk", LOG_CHANNEL_CORE_GROUP},    {"alert", kOnCore},
    {"general", LOG_CHANNEL_CORE_GROUP}, {"memory", LOG_CHANNEL_CORE_GROUP}, {"connection", LOG_CHANNEL_CORE_GROUP},
    {"graphics", LOG_CHANNEL_CORE_GROUP}, {"file", LOG_CHANNEL_CORE_GROUP}, {"input", LOG_CHANNEL_CORE_GROUP},
    {"system", LOG_CHANNEL_CORE_GROUP}, {"3d", LOG_CHANNEL_CORE_GROUP},  {"font", LOG_CHANNEL_CORE_GROUP},
    {"codec", LOG_CHANNEL_CORE_GROUP},  {"math", LOG_CHANNEL_CORE_GROUP}, {"qygl", LOG_CHANNEL_CORE_GROUP},
    {"capture", LOG_CHANNEL_CORE_GROUP},
};

LogSink gSinks[LOG_SINK_COUNT] = {
    {"", nullptr, 0},
    {"", nullptr, 0},
    {"debugger", LOG_debuggerSink, LOG_SINK_ENABLED},
};

std::atomic<bool> gInitialised{false};

bool validChannel(int channel) { return channel >= 0 && channel < LOG_CHANNEL_COUNT; }
bool validSink(int sink) { return sink >= 0 && sink < LOG_SINK_COUNT; }

void ensureInit() {
  // The acquire load pairs with the release store in LOG_init, so a thread that sees true also
  // sees the finished tables.
  if (!gInitialised.load(std::memory_order_acquire)) LOG_init();
}

}  // namespace

// Resets the initialisers above: afterwards only the alert channel and the debugger sink are
// enabled, and channels from 14 up have no name or group. The lambda edits the tables directly,
// since LOG_enableChannel would come back here through ensureInit and wait on the same once_flag.
void LOG_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (LogSink& sink : gSinks) sink.flags &= ~LOG_SINK_ENABLED;
    for (LogChannel& channel : gChannels) channel.flags &= ~LOG_CHANNEL_ENABLED;
    for (int sink = 4; sink < LOG_SINK_COUNT; ++sink) gSinks[sink] = LogSink{nullptr, nullptr, gSinks[sink].flags};
    for (int channel = 14; channel < LOG_CHANNEL_COUNT; ++channel) {
      gChannels[channel].name = nullptr;
      gChannels[channel].flags &= ~LOG_CHANNEL_CORE_GROUP;
    }
    gChannels[LOG_ALERT].flags |= LOG_CHANNEL_ENABLED;
    gSinks[LOG_SINK_DEBUGGER].flags |= LOG_SINK_ENABLED;
    gInitialised.store(true, std::memory_order_release);
  });
}

void LOG_vprintf(int channel, const char* format, va_list arguments) {
  ensureInit();
  // Tested before formatting, so a disabled channel costs no vsnprintf.
  if (!validChannel(channel) || !(gChannels[channel].flags & LOG_CHANNEL_ENABLED)) return;
  char line[LOG_LINE_SIZE];
  // Text beyond 8191 characters is cut off to leave room for the terminator; a null format gives
  // an empty line.
  std::vsnprintf(line, sizeof line, format ? format : "", arguments);
  for (const LogSink& sink : gSinks) {
    if ((sink.flags & LOG_SINK_ENABLED) && sink.function) sink.function(channel, line);
  }
}

void LOG_printf(int channel, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LOG_vprintf(channel, format, arguments);
  va_end(arguments);
}

void LOG_alert(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LOG_vprintf(LOG_ALERT, format, arguments);
  va_end(arguments);
}

void LOG_enableChannel(int selector, int on) {
  ensureInit();
  auto apply = [on](LogChannel& channel) {
    channel.flags = on ? (channel.flags | LOG_CHANNEL_ENABLED) : (channel.flags & ~LOG_CHANNEL_ENABLED);
  };
  // The selectors 0 and 1 win over the channels with those ids, so passing LOG_TUSK switches the
  // whole core group.
  if (selector == LOG_SELECT_ALL) {
    for (LogChannel& channel : gChannels) apply(channel);
  } else if (selector == LOG_SELECT_CORE_GROUP) {
    for (LogChannel& channel : gChannels) {
      if (channel.flags & LOG_CHANNEL_CORE_GROUP) apply(channel);
    }
  } else if (validChannel(selector)) {
    apply(gChannels[selector]);
  }
}

void LOG_enableSink(int sink, int on) {
  ensureInit();
  if (!validSink(sink) || !gSinks[sink].function) return;
  // Only bit 0 of the argument counts: 1 enables, 2 disables. LOG_enableChannel accepts any
  // nonzero value.
  gSinks[sink].flags = (gSinks[sink].flags & ~LOG_SINK_ENABLED) | (uint32_t(on) & LOG_SINK_ENABLED);
}

// Skips the channel and sink enable flags and the line buffer, so the text arrives whole even at a
// disabled sink.
void LOG_writeSink(int sink, int channel, const char* text) {
  ensureInit();
  if (validSink(sink) && gSinks[sink].function) gSinks[sink].function(channel, text);
}

void LOG_debuggerSink(int /*channel*/, const char* text) {
  // fputs adds no line break, so callers end their lines themselves.
  std::fputs(text, stdout);
}

void SYS_dumpBegin() {}

void SYS_dumpEnd() {}
