/*
 * Checks in a forked child that a fatal halt prints its message and source location, then the
 * hook's output, before dying.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/halt.h"

namespace {

void hooksSayGoodbye() { std::fprintf(stderr, "hooks ran\n"); }

TEST(HaltDeathTest, ReportsMessageFileAndLineThenRunsTheHooksAndTraps) {
  EXPECT_DEATH(PlatformHalt("disc gone\n", "umd.cpp", 42, hooksSayGoodbye),
               "FATAL: disc gone\n  at umd.cpp:42\nhooks ran");
}

}  // namespace
