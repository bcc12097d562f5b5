#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tusk/log.h"
#include "tusk/thread.h"

namespace {

std::vector<int> gHookOrder;

template <int N>
void hook() {
  gHookOrder.push_back(N);
}

template <int N>
void announcingHook() {
  std::fprintf(stderr, "hook %d\n", N);
}

// The hook table is process-wide and other modules' hooks may stand in it: each case runs in a
// child process from an emptied table and reports the order in which its hooks ran.
template <typename Body>
[[noreturn]] void runAndReportHookOrder(Body body) {
  SYS_runExitHooks();
  gHookOrder.clear();
  body();
  SYS_runExitHooks();
  std::string order = "order:";
  for (int id : gHookOrder) order += " " + std::to_string(id);
  std::fprintf(stderr, "%s.\n", order.c_str());
  std::fflush(nullptr);
  _exit(0);
}

TEST(ExitHooksDeathTest, RunFromTheHighestSlotDownAndEmptyTheTable) {
  EXPECT_EXIT(runAndReportHookOrder([] {
                SYS_addExitHook(hook<1>);
                SYS_addExitHook(hook<2>);
                SYS_addExitHook(hook<1>);  // already there: one slot
                SYS_addExitHook(hook<3>);
                SYS_runExitHooks();
                SYS_runExitHooks();  // emptied: nothing runs twice
              }),
              ::testing::ExitedWithCode(0), "order: 3 2 1\\.");
}

TEST(ExitHooksDeathTest, OrderFollowsSlotsNotRegistrationTimes) {
  EXPECT_EXIT(runAndReportHookOrder([] {
                SYS_addExitHook(hook<1>);
                SYS_addExitHook(hook<2>);
                SYS_addExitHook(hook<3>);
                SYS_removeExitHook(hook<1>);
                SYS_removeExitHook(hook<9>);  // not there: nothing
                SYS_addExitHook(hook<4>);     // takes slot 0, the lowest empty one
              }),
              ::testing::ExitedWithCode(0), "order: 3 2 4\\.");
}

template <int... N>
void addAll(std::integer_sequence<int, N...>) {
  (SYS_addExitHook(hook<N + 100>), ...);
}

TEST(ExitHooksDeathTest, AFullTableDropsNewHooks) {
  std::string expected = "order:";
  for (int slot = SYS_EXIT_HOOK_SLOTS - 1; slot >= 0; --slot) expected += " " + std::to_string(100 + slot);
  EXPECT_EXIT(runAndReportHookOrder([] {
                addAll(std::make_integer_sequence<int, SYS_EXIT_HOOK_SLOTS>{});
                SYS_addExitHook(hook<1>);
              }),
              ::testing::ExitedWithCode(0), expected + "\\.");
}

// The fatal stop is visible on stderr with every log channel off, the text is never used as a
// format, and the hooks run from the top slot down before the trap.
TEST(FatalDeathTest, ReportsTheTextAndWhereThenRunsTheHooks) {
  EXPECT_DEATH(
      {
        LOG_init();
        LOG_enableChannel(LOG_SELECT_ALL, 0);
        SYS_addExitHook(announcingHook<1>);
        SYS_addExitHook(announcingHook<2>);
        SYS_fatalf("cannot open %s\n", "disc0:/100%s.big");
      },
      "FATAL: cannot open disc0:/100%s.big\n  at .*thread_fatal_test.cpp:[0-9]+\nhook 2\nhook 1\n");
}

TEST(FatalDeathTest, LogsTheErrorLineOnTheAlertChannelWhenItIsOn) {
  EXPECT_DEATH(
      {
        LOG_init();
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        LOG_enableChannel(LOG_ALERT, 1);
        LOG_enableSink(LOG_SINK_DEBUGGER, 1);
        dup2(2, 1);  // the debugger sink writes to stdout
        SYS_fatalf("%d files open", 11);
      },
      "ERROR: 11 files openFATAL: 11 files open");
}

TEST(FatalDeathTest, ANullFormatGivesTheEmptyTextAndLongTextsAreCut) {
  LOG_init();
  LOG_enableChannel(LOG_SELECT_ALL, 0);
  EXPECT_DEATH(SYS_fatalf(nullptr), "FATAL: \n  at ");
  std::string longText(600, 'x');
  EXPECT_DEATH(SYS_fatalf("%s", longText.c_str()), "FATAL: " + std::string(511, 'x') + "\n");
  LOG_enableChannel(LOG_ALERT, 1);
}

TEST(FatalDeathTest, HaltAloneReportsItsCaller) {
  EXPECT_DEATH(SYS_halt(), "FATAL: halt\n  at .*thread_fatal_test.cpp:");
}

}  // namespace
