/*
 * Checks the controller module, which turns platform samples into held buttons, newly pressed
 * buttons and a stick position. Tests feed a sample to the platform layer, call CTRL_poll and read
 * the shared state through CTRL_getState. A press is found by comparing a sample with the one
 * before it, so every fixture test starts from an idle poll. The later tests drive the same input
 * from timed text scripts, and also check how those scripts are parsed and how a setting names
 * one.
 */
#include "tusk/ctrl.h"

#include "platform/clock.h"
#include "platform/ctrl.h"
#include "platform/settings.h"
#include "tusk/timer.h"

#include "file_test_support.h"

#include <string>
#include <vector>

namespace {

constexpr uint32_t kCross = PLATFORM_BUTTON_CROSS;
constexpr uint32_t kCircle = PLATFORM_BUTTON_CIRCLE;
constexpr uint32_t kUp = PLATFORM_BUTTON_UP;

// Both the module and the platform layer keep state between tests, so each is reset before and
// after every test.
class CtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlatformCtrlReset();
        sceCtrlSetSamplingMode(PLATFORM_CTRL_MODE_ANALOG);
        settle();
    }
    void TearDown() override
    {
        CTRL_resetForTests();
        PlatformCtrlReset();
    }

    // An idle poll on a fresh module.
    static void settle()
    {
        // The reset comes first, so the idle sample becomes the one that the next poll is compared
        // with. Without it, a button left over from an earlier test could hide a press.
        CTRL_resetForTests();
        PlatformCtrlFeed(0, PLATFORM_STICK_CENTRE, PLATFORM_STICK_CENTRE);
        CTRL_poll();
    }

    static void pollWith(uint32_t buttons, uint8_t x = PLATFORM_STICK_CENTRE, uint8_t y = PLATFORM_STICK_CENTRE)
    {
        PlatformCtrlFeed(buttons, x, y);
        CTRL_poll();
    }
};

TEST_F(CtrlTest, HeldAndPressedOverASequence)
{
    struct Step {
        uint32_t buttons;
        uint16_t held, pressed;
    };
    // The order matters, since pressed depends on the row before. In the third row cross is
    // already down, so only circle counts as pressed; in the last row nothing was held before, so
    // all 16 low bits do.
    const Step steps[] = {
        {kCross, kCross, kCross},                   // pressed on the first poll only
        {kCross, kCross, 0},
        {kCross | kCircle, kCross | kCircle, kCircle},
        {kCircle, kCircle, 0},                      // a release shows in neither mask
        {0, 0, 0},
        {kUp | PLATFORM_BUTTON_HOME, kUp, kUp},     // bits above the low 16 never appear
        {PLATFORM_BUTTON_HOME | PLATFORM_BUTTON_HOLD, 0, 0},
        {0xFFFFFFFFu, 0xFFFF, 0xFFFF},
    };
    for (const Step& step : steps) {
        pollWith(step.buttons, 17, 240);
        const CtrlState* state = CTRL_getState();
        EXPECT_EQ(state->held, step.held) << std::hex << step.buttons;
        EXPECT_EQ(state->pressed, step.pressed) << std::hex << step.buttons;
        EXPECT_EQ(state->analogX, 17);
        EXPECT_EQ(state->analogY, 240);
    }
}

TEST_F(CtrlTest, ReleaseAndPressBetweenPollsIsNotSeen)
{
    pollWith(kCross);
    PlatformCtrlFeed(0, PLATFORM_STICK_CENTRE, PLATFORM_STICK_CENTRE);
    // Two samples arrive before one poll. Only the newer is used, and it matches the last polled
    // one, so the button looks as if it was never let go.
    PlatformCtrlFeed(kCross, PLATFORM_STICK_CENTRE, PLATFORM_STICK_CENTRE);
    CTRL_poll();
    EXPECT_EQ(CTRL_getState()->held, kCross);
    EXPECT_EQ(CTRL_getState()->pressed, 0);
}

TEST_F(CtrlTest, WithoutANewSampleTheLastOneRepeats)
{
    pollWith(kCircle, 3, 250);
    ASSERT_EQ(CTRL_getState()->pressed, kCircle);
    // With nothing new to read, the poll still runs its comparison against the same buttons, which
    // clears pressed while held and the stick stay.
    PlatformCtrlFeedNothing();
    CTRL_poll();
    const CtrlState* state = CTRL_getState();
    EXPECT_EQ(state->held, kCircle);
    EXPECT_EQ(state->pressed, 0);
    EXPECT_EQ(state->analogX, 3);
    EXPECT_EQ(state->analogY, 250);
}

TEST_F(CtrlTest, AnErrorLeavesTheStateAsItWas)
{
    pollWith(kCross, 40, 50);
    // A failed read changes nothing at all, so even pressed keeps its bit, unlike a poll that
    // merely finds no new sample.
    PlatformCtrlFeedError(int32_t(0x80000023u));
    CTRL_poll();
    const CtrlState* state = CTRL_getState();
    EXPECT_EQ(state->held, kCross);
    EXPECT_EQ(state->pressed, kCross);
    EXPECT_EQ(state->analogX, 40);
    // The sample after the error is compared with the one before it.
    pollWith(kCross);
    EXPECT_EQ(CTRL_getState()->pressed, 0);
}

TEST_F(CtrlTest, InitOnceRegistersThePollAsAnUpdate)
{
    PlatformCtrlReset();
    // A cycle other than 0 and a state that is not empty are set up first, so that what CTRL_init
    // changes can be seen.
    sceCtrlSetSamplingCycle(5);
    pollWith(kCircle, 5, 6);
    CTRL_init();
    EXPECT_EQ(PlatformCtrlSamplingMode(), PLATFORM_CTRL_MODE_ANALOG);
    EXPECT_EQ(PlatformCtrlSamplingCycle(), 0);
    // The pointer is fetched once and read again after later polls: it refers to the live state,
    // not to a copy.
    const CtrlState* state = CTRL_getState();
    EXPECT_EQ(state->held, 0);     // the state is cleared
    EXPECT_EQ(state->analogX, 0);

    PlatformCtrlFeed(kCross, 90, 91);
    // No direct CTRL_poll here; the sample can reach the state only through the update that
    // CTRL_init registered.
    SYS_runUpdates(0);
    EXPECT_EQ(state->held, kCross);
    EXPECT_EQ(state->analogX, 90);
    CTRL_init();  // already initialised: the state is not cleared again
    EXPECT_EQ(state->held, kCross);

    // One registration: after removing it the updates no longer poll.
    SYS_removeUpdate(CTRL_poll);
    // A different button and stick position are fed, so a poll that still ran would change held
    // from cross to circle.
    PlatformCtrlFeed(kCircle, 1, 1);
    for (int i = 0; i < 3; ++i)
        SYS_runUpdates(0);
    EXPECT_EQ(state->held, kCross);
}

TEST_F(CtrlTest, DigitalModeLeavesTheStickCentred)
{
    sceCtrlSetSamplingMode(PLATFORM_CTRL_MODE_DIGITAL);
    // The stick is fed at its extremes, so a centred reading shows that digital mode drops the
    // stick while the buttons still get through.
    pollWith(kUp, 0, 255);
    EXPECT_EQ(CTRL_getState()->held, kUp);
    EXPECT_EQ(CTRL_getState()->analogX, PLATFORM_STICK_CENTRE);
    EXPECT_EQ(CTRL_getState()->analogY, PLATFORM_STICK_CENTRE);
}

TEST_F(CtrlTest, PeekDoesNotConsumeAndRefusesBadCounts)
{
    PlatformCtrlFeed(kCross, 10, 20);
    CtrlSample first = {}, second = {};
    // Both peeks return the same sample, so reading does not use it up. A count of 0 or a null
    // buffer gives a negative result.
    ASSERT_EQ(sceCtrlPeekBufferPositive(&first, 1), 1);
    ASSERT_EQ(sceCtrlPeekBufferPositive(&second, 1), 1);
    EXPECT_EQ(first.buttons, kCross);
    EXPECT_EQ(second.buttons, kCross);
    EXPECT_EQ(second.stickY, 20);
    EXPECT_LT(sceCtrlPeekBufferPositive(&first, 0), 0);
    EXPECT_LT(sceCtrlPeekBufferPositive(nullptr, 1), 0);
}

TEST_F(CtrlTest, ScriptedSequenceOnTheSteppableClock)
{
    std::vector<CtrlScriptStep> steps;
    std::string error;
    ASSERT_TRUE(PlatformCtrlParseScript("# a press, a chord and the stick\n"
                                        "0 none\n"
                                        "100 cross\n"
                                        "250 cross+up stick=200,10\n"
                                        "400 none\n"
                                        "500 circle stick=128,128\n",
                                        &steps, &error))
        << error;
    // The clock is in place before the script starts and is not advanced in between, so script
    // times and frame times count from the same zero.
    PlatformManualClock clock;
    PlatformCtrlRunScript(steps);
    struct Frame {
        uint32_t atMs;
        uint16_t held, pressed;
        int x, y;
    };
    // Polls fall just before, on and after the script's steps. The step at 500 is first seen by
    // the poll at 520 and still counts as a press there.
    const Frame frames[] = {
        {0, 0, 0, 128, 128},
        {99, 0, 0, 128, 128},
        {100, kCross, kCross, 128, 128},
        {150, kCross, 0, 128, 128},
        {250, kCross | kUp, kUp, 200, 10},
        {399, kCross | kUp, 0, 200, 10},
        {400, 0, 0, 200, 10},  // the stick stays where the last step put it
        {520, kCircle, kCircle, 128, 128},
        {5000, kCircle, 0, 128, 128},
    };
    uint32_t nowMs = 0;
    for (const Frame& frame : frames) {
        // Advances by the difference in microseconds: from 400 to 520 is 120 ms, or 120000. Frame
        // times must not go down, because the unsigned subtraction would wrap to a huge step.
        clock.advance(uint64_t(frame.atMs - nowMs) * 1000);
        nowMs = frame.atMs;
        CTRL_poll();
        const CtrlState* state = CTRL_getState();
        EXPECT_EQ(state->held, frame.held) << frame.atMs;
        EXPECT_EQ(state->pressed, frame.pressed) << frame.atMs;
        EXPECT_EQ(state->analogX, frame.x) << frame.atMs;
        EXPECT_EQ(state->analogY, frame.y) << frame.atMs;
    }
}

TEST(CtrlScript, ParsesButtonsNumbersAndSticks)
{
    std::vector<CtrlScriptStep> steps;
    std::string error;
    // Covers what the parser lets through: leading spaces, comments, blank lines, CRLF endings,
    // hexadecimal numbers, two steps at the same time, and buttons joined by '+' or by spaces.
    ASSERT_TRUE(PlatformCtrlParseScript("  10 square+triangle   # comment\n\n"
                                        "20 0x10000+l+r\r\n"
                                        "20 stick=0,255\n"
                                        "0x40 start select\n",
                                        &steps, &error))
        << error;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].timeMs, 10u);
    EXPECT_EQ(steps[0].buttons, PLATFORM_BUTTON_SQUARE | PLATFORM_BUTTON_TRIANGLE);
    EXPECT_EQ(steps[0].stickX, PLATFORM_STICK_CENTRE);
    EXPECT_EQ(steps[1].buttons, PLATFORM_BUTTON_HOME | PLATFORM_BUTTON_L | PLATFORM_BUTTON_R);
    // Buttons do not carry over: a line that sets only the stick releases them all, while a line
    // without a stick keeps its last position.
    EXPECT_EQ(steps[2].buttons, 0u);
    EXPECT_EQ(steps[2].stickX, 0);
    EXPECT_EQ(steps[2].stickY, 255);
    EXPECT_EQ(steps[3].timeMs, 64u);
    EXPECT_EQ(steps[3].buttons, PLATFORM_BUTTON_START | PLATFORM_BUTTON_SELECT);
    EXPECT_EQ(steps[3].stickY, 255);  // carried over
    // An empty script is valid, and it clears the four steps left from the parse before.
    EXPECT_TRUE(PlatformCtrlParseScript("", &steps, &error));
    EXPECT_TRUE(steps.empty());
}

TEST(CtrlScript, RefusesMalformedScripts)
{
    const char* const bad[] = {
        "cross\n",                     // no time
        "10 jump\n",                   // unknown button
        "10\n",                        // nothing to set
        "10 cross+\n",                 // dangling '+'
        "10 stick=256,0\n",            // out of range
        "10 stick=5\n",
        "10 stick=1,2 stick=3,4\n",
        "-5 cross\n",
        "100 cross\n50 none\n",        // time going back
    };
    for (const char* script : bad) {
        std::vector<CtrlScriptStep> steps;
        std::string error;
        EXPECT_FALSE(PlatformCtrlParseScript(script, &steps, &error)) << script;
        // No steps are handed out on failure, even when earlier lines were good, as in the case
        // where time goes back.
        EXPECT_TRUE(steps.empty()) << script;
        EXPECT_NE(error.find("line "), std::string::npos) << script;
    }
}

TEST_F(CtrlTest, ScriptNamedBySetting)
{
    const std::string scratch = filetest::makeScratchDir("ctrl");
    const std::string good = scratch + "/input.txt";
    const std::string junk = scratch + "/junk.txt";
    // The step is at time 0, so it is already due when the first sample is read.
    const std::string goodText = "0 cross stick=1,2\n";
    const std::string junkText = "0 warp\n";
    filetest::writeFile(good, filetest::Bytes(goodText.begin(), goodText.end()));
    filetest::writeFile(junk, filetest::Bytes(junkText.begin(), junkText.end()));
    struct Case {
        std::string path;
        uint32_t buttons;
    };
    // A script that does not parse or does not exist must not stop input: a sample still comes,
    // with no buttons down.
    const Case cases[] = {{good, kCross}, {junk, 0}, {scratch + "/missing.txt", 0}};
    for (const Case& c : cases) {
        PlatformSetSetting("ctrl_script", c.path.c_str());
        // The reset makes the platform layer take up the new setting.
        PlatformCtrlReset();
        CtrlSample sample = {};
        ASSERT_EQ(sceCtrlPeekBufferPositive(&sample, 1), 1) << c.path;
        EXPECT_EQ(sample.buttons, c.buttons) << c.path;
    }
    // Cleared and reset again, so that the script does not press buttons in later tests.
    PlatformSetSetting("ctrl_script", nullptr);
    PlatformCtrlReset();
    CtrlSample idle = {};
    ASSERT_EQ(sceCtrlPeekBufferPositive(&idle, 1), 1);
    EXPECT_EQ(idle.buttons, 0u);  // no script, no buttons
    filetest::removeTree(scratch);
}

} // namespace
