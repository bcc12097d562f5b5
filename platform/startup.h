// The module start-up, played by the host's main: settings from the command line, the
// start-up thread "user_main", the module's argument words, then the module's main.
#pragma once

#include <cstdint>

inline constexpr int PLATFORM_MAX_ARGUMENT_WORDS = 20;

using ModuleMain = int (*)(int argc, char** argv);

// Splits an argument block of NUL-separated words, in place; the byte after the block is a
// zero (as in a thread's copy of its argument block), so the last word may lack its NUL.
// Empty words are skipped; at most PLATFORM_MAX_ARGUMENT_WORDS are kept, then a null entry
// (words has room for PLATFORM_MAX_ARGUMENT_WORDS + 1). Returns the count.
int PlatformSplitArgumentWords(char* block, uint32_t length, char** words);

// The host main: takes the "--name=value" settings out of the command line, packs the rest
// (the program first) into the argument block and runs the module's main on "user_main".
// Returns the module main's result.
int PlatformRunModule(int hostArgc, char** hostArgv, ModuleMain moduleMain);
