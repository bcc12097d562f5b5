/*
 * Checks which log text reaches stdout, depending on channel switches, sink switches and the line
 * buffer's size. The switches are state shared by the whole process, so the fixture sets them
 * before each test and leaves only the alert channel on afterwards. Text printed through a channel
 * needs both that channel and the debugger sink on, while LOG_writeSink goes past both switches.
 * The start state before LOG_init is checked in a child process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tusk/log.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test starts from the state the application leaves: initialised, all channels off,
// the debugger sink on.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    LOG_init();
    LOG_enableChannel(LOG_SELECT_ALL, 0);
    LOG_enableSink(LOG_SINK_DEBUGGER, 1);
  }
  void TearDown() override {
    LOG_enableChannel(LOG_SELECT_ALL, 0);
    LOG_enableChannel(LOG_ALERT, 1);
  }
  // The text is passed as an argument to "%s", so percent signs in it are not read as a format.
  static std::string printed(int channel, const char* text) {
    CaptureStdout();
    LOG_printf(channel, "%s", text);
    return GetCapturedStdout();
  }
};

TEST_F(Log, ADisabledChannelPrintsNothing) {
  EXPECT_EQ(printed(LOG_FILE, "quiet"), "");
  LOG_enableChannel(LOG_FILE, 1);
  EXPECT_EQ(printed(LOG_FILE, "loud"), "loud");
}

TEST_F(Log, TheCoreGroupHoldsChannelsZeroToThirteenAfterInit) {
  LOG_enableChannel(LOG_SELECT_CORE_GROUP, 1);
  for (int channel = 0; channel <= 13; ++channel) EXPECT_EQ(printed(channel, "x"), "x") << channel;
  EXPECT_EQ(printed(14, "qygl"), "");
  EXPECT_EQ(printed(15, "capture"), "");
  EXPECT_EQ(printed(40, "other"), "");
}

TEST_F(Log, SelectorZeroSwitchesEveryChannel) {
  LOG_enableChannel(LOG_SELECT_ALL, 1);
  EXPECT_EQ(printed(14, "a"), "a");
  EXPECT_EQ(printed(63, "b"), "b");
  LOG_enableChannel(LOG_SELECT_ALL, 0);
  EXPECT_EQ(printed(LOG_ALERT, "c"), "");
  // Any non-zero value switches on.
  LOG_enableChannel(LOG_ALERT, 2);
  EXPECT_EQ(printed(LOG_ALERT, "d"), "d");
}

TEST_F(Log, AlertWritesOnChannelTwoAndTextIsNeverFormattedAgain) {
  LOG_enableChannel(LOG_ALERT, 1);
  CaptureStdout();
  LOG_alert("%s and %d", "100%s", 7);
  EXPECT_EQ(GetCapturedStdout(), "100%s and 7");
}

TEST_F(Log, SinksSwitchByTheLowestBitAndOnlyWithAFunction) {
  LOG_enableChannel(LOG_MEMORY, 1);
  LOG_enableSink(LOG_SINK_DEBUGGER, 2);  // lowest bit clear: off
  EXPECT_EQ(printed(LOG_MEMORY, "x"), "");
  // 3 has its lowest bit set and switches the sink on, though 2 did not. Channels differ: there 2
  // counts as on.
  LOG_enableSink(LOG_SINK_DEBUGGER, 3);
  EXPECT_EQ(printed(LOG_MEMORY, "y"), "y");
  LOG_enableSink(LOG_SINK_DEBUGGER, 0);
  LOG_enableSink(5, 1);  // no function: no effect
  // With the debugger sink off, output could only come from sinks 5 or 1, so an empty result shows
  // that neither took effect.
  LOG_enableSink(1, 1);
  EXPECT_EQ(printed(LOG_MEMORY, "z"), "");
}

TEST_F(Log, WriteSinkIgnoresTheSwitchesButNeedsAFunction) {
  LOG_enableSink(LOG_SINK_DEBUGGER, 0);
  CaptureStdout();
  // Channel 40 is off as well, and the "%s" has to come out unchanged because this text is not a
  // format.
  LOG_writeSink(LOG_SINK_DEBUGGER, 40, "direct %s\n");
  LOG_writeSink(1, 2, "nowhere");  // the profiler's sink 1 has no function
  EXPECT_EQ(GetCapturedStdout(), "direct %s\n");
}

TEST_F(Log, LongLinesAreCutToTheBuffer) {
  LOG_enableChannel(LOG_GENERAL, 1);
  std::string longLine(LOG_LINE_SIZE + 100, 'q');
  // One place in the buffer goes to the terminating zero, so LOG_LINE_SIZE - 1 characters remain.
  EXPECT_EQ(printed(LOG_GENERAL, longLine.c_str()), std::string(LOG_LINE_SIZE - 1, 'q'));
}

TEST_F(Log, OutOfRangeIdsAreIgnored) {
  LOG_enableChannel(64, 1);
  LOG_enableChannel(-4, 1);
  LOG_enableSink(8, 1);
  LOG_writeSink(-1, 0, "x");
  EXPECT_EQ(printed(64, "x"), "");
  EXPECT_EQ(printed(-1, "x"), "");
}

TEST_F(Log, DumpHooksDoNothing) {
  CaptureStdout();
  SYS_dumpBegin();
  SYS_dumpEnd();
  EXPECT_EQ(GetCapturedStdout(), "");
}

// Before anyone calls LOG_init, the first use brings the start state: only "alert" on.
TEST(LogStartDeathTest, FirstUseInitialisesWithOnlyTheAlertChannelOn) {
  // The statement runs in a child process, so its switches don't leak into other tests. GoogleTest
  // runs suites named DeathTest first, before a fixture has called LOG_init. The matcher reads
  // stderr, hence the dup2 of descriptor 2 onto stdout, unbuffered.
  EXPECT_EXIT(
      {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        dup2(2, 1);
        LOG_printf(LOG_ALL, "all ");  // channel 0 starts on in the table, LOG_init clears it
        LOG_printf(LOG_ALERT, "alert ");
        LOG_printf(LOG_TUSK, "tusk ");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^alert $");
}

}  // namespace
