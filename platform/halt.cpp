/*
 * Prints a fatal message to stderr, runs the exit hooks at most once per process, flushes the open
 * output streams and aborts.
 */
#include "platform/halt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void PlatformHalt(const char* message, const char* file, int line, void (*runExitHooks)()) {
  static std::atomic<bool> halting{false};
  const char* text = message ? message : "";
  // Trailing line breaks are cut through the printed length, so "lost\r\n" comes out as "lost".
  int length = static_cast<int>(std::strlen(text));
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  std::fprintf(stderr, "FATAL: %.*s\n  at %s:%d\n", length, text, file ? file : "?", line);
  std::fflush(stderr);
  // A fatal stop inside an exit hook goes straight to the trap.
  if (!halting.exchange(true) && runExitHooks) runExitHooks();
  std::fflush(nullptr);
  std::abort();
}
