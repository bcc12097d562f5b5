// The controller service of the host layer: sampling mode and cycle, and the non-consuming read of
// the newest sample. Samples come from a scripted input source (the "ctrl_script" setting names a
// script file, see PlatformCtrlParseScript) or, in tests, are fed directly; with neither the
// controller is idle: no buttons, stick centred.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CtrlSample {
    uint32_t timeStamp;  // system time (low 32 bits, microseconds) of the sample
    uint32_t buttons;    // positive logic: a set bit is a button down
    uint8_t stickX;      // 0 to 255, 128 the centre
    uint8_t stickY;
    uint8_t reserved[6];
};
static_assert(sizeof(CtrlSample) == 16);

inline constexpr int PLATFORM_CTRL_MODE_DIGITAL = 0;
inline constexpr int PLATFORM_CTRL_MODE_ANALOG = 1;
inline constexpr uint8_t PLATFORM_STICK_CENTRE = 128;

// Button bits of the console's button word.
inline constexpr uint32_t PLATFORM_BUTTON_SELECT = 0x000001;
inline constexpr uint32_t PLATFORM_BUTTON_START = 0x000008;
inline constexpr uint32_t PLATFORM_BUTTON_UP = 0x000010;
inline constexpr uint32_t PLATFORM_BUTTON_RIGHT = 0x000020;
inline constexpr uint32_t PLATFORM_BUTTON_DOWN = 0x000040;
inline constexpr uint32_t PLATFORM_BUTTON_LEFT = 0x000080;
inline constexpr uint32_t PLATFORM_BUTTON_L = 0x000100;
inline constexpr uint32_t PLATFORM_BUTTON_R = 0x000200;
inline constexpr uint32_t PLATFORM_BUTTON_TRIANGLE = 0x001000;
inline constexpr uint32_t PLATFORM_BUTTON_CIRCLE = 0x002000;
inline constexpr uint32_t PLATFORM_BUTTON_CROSS = 0x004000;
inline constexpr uint32_t PLATFORM_BUTTON_SQUARE = 0x008000;
inline constexpr uint32_t PLATFORM_BUTTON_HOME = 0x010000;
inline constexpr uint32_t PLATFORM_BUTTON_HOLD = 0x020000;

inline constexpr int32_t PLATFORM_CTRL_ERROR_INVALID_COUNT = int32_t(0x80000104u);

// Both return the previous setting.
int sceCtrlSetSamplingMode(int mode);
int sceCtrlSetSamplingCycle(int cycle);
// Copies the newest sample into up to count records without consuming it: 1, 0 when there is
// no sample, or a negative error.
int sceCtrlPeekBufferPositive(CtrlSample* samples, int count);

// One step of an input script: from time (milliseconds after the script starts) on, these
// buttons are held and the stick stands here, until the next step.
struct CtrlScriptStep {
    uint32_t timeMs;
    uint32_t buttons;
    uint8_t stickX;
    uint8_t stickY;
};

// The script text: one step a line, "TIME BUTTON+BUTTON... [stick=X,Y]", with "none" for no
// buttons; button names: cross circle square triangle up down left right l r start select home
// hold, or a number (0x... allowed) for raw bits. Times never go back; '#' starts a comment. The
// stick keeps its last position when a step names none. False, with the line in error, for a
// malformed script.
bool PlatformCtrlParseScript(const std::string& text, std::vector<CtrlScriptStep>* steps, std::string* error);

// Test and host control. Loading a script starts it at the current system time; an empty step
// list removes it. A fed sample, an empty peek or an error stands until the next feed or reset.
void PlatformCtrlRunScript(const std::vector<CtrlScriptStep>& steps);
void PlatformCtrlFeed(uint32_t buttons, uint8_t stickX, uint8_t stickY);
void PlatformCtrlFeedNothing();
void PlatformCtrlFeedError(int32_t error);
// Back to the idle controller, without a script; the "ctrl_script" setting is read again.
void PlatformCtrlReset();
int PlatformCtrlSamplingMode();
int PlatformCtrlSamplingCycle();
