// The host's halt: visible whatever the log settings are.
#pragma once

// Writes the message with its source file and line to stderr, runs the exit hooks, then aborts.
[[noreturn]] void PlatformHalt(const char* message, const char* file, int line, void (*runExitHooks)());
