/*
 * Answers controller polls from one shared Controller, whose source field decides where the sample
 * comes from: idle, a timed script, a fed sample, no sample or an error. The public functions lock
 * the controller, and the helpers expect that lock to be held already. The script setting is read
 * lazily, by the first poll or mode change, unless a test has chosen a source before that. A poll
 * then picks the sample, centres the stick outside analogue mode and stamps the time.
 */
#include "platform/ctrl.h"

#include "platform/clock.h"
#include "platform/settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

enum class Source { Idle, Script, Fed, Nothing, Error };

struct Controller {
    std::mutex lock;
    // True once the setting has been tried or a test has taken over; either way the setting must
    // not replace the source any more.
    bool settingRead = false;
    int mode = PLATFORM_CTRL_MODE_DIGITAL;
    // Stored and handed back only; the samples do not depend on it.
    int cycle = 0;
    Source source = Source::Idle;
    std::vector<CtrlScriptStep> script;
    // Script step times count from this system time, so a script follows the manual clock too.
    int64_t scriptStartUs = 0;
    CtrlSample fed = {};
    int32_t error = 0;
};

Controller& controller()
{
    static Controller* instance = new Controller;  // never destroyed: other threads may still poll at exit
    return *instance;
}

CtrlSample idleSample()
{
    CtrlSample sample = {};
    sample.stickX = PLATFORM_STICK_CENTRE;
    sample.stickY = PLATFORM_STICK_CENTRE;
    return sample;
}

// Replaces whatever source stood before, a fed sample or an error included; an empty list leaves
// the controller idle.
void startScript(Controller& c, std::vector<CtrlScriptStep> steps)
{
    c.script = std::move(steps);
    c.scriptStartUs = sceKernelGetSystemTimeWide();
    c.source = c.script.empty() ? Source::Idle : Source::Script;
}

// The host program names its script with the "ctrl_script" setting; a bad one is reported and
// leaves the controller idle.
void readScriptSetting(Controller& c)
{
    if (c.settingRead)
        return;
    // Set before the attempt, so an unreadable or malformed script is reported once and not on
    // every poll.
    c.settingRead = true;
    const char* path = PlatformSetting("ctrl_script", nullptr);
    if (!path || !*path)
        return;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ctrl: cannot read the input script %s\n", path);
        return;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<CtrlScriptStep> steps;
    std::string error;
    if (!PlatformCtrlParseScript(text, &steps, &error)) {
        std::fprintf(stderr, "ctrl: input script %s: %s\n", path, error.c_str());
        return;
    }
    startScript(c, std::move(steps));
}

// Plays the last step whose time has come. With steps at 0, 500 and 1200 ms and 700 ms elapsed,
// the step at 500 holds. Before the first step the sample is idle, and the final step holds for
// good.
CtrlSample scriptedSample(const Controller& c)
{
    CtrlSample sample = idleSample();
    const int64_t elapsedMs = (sceKernelGetSystemTimeWide() - c.scriptStartUs) / 1000;
    for (const CtrlScriptStep& step : c.script) {
        // Relies on steps in rising time order. The parser enforces it, but a list given to
        // PlatformCtrlRunScript is not checked.
        if (int64_t(step.timeMs) > elapsedMs)
            break;
        sample.buttons = step.buttons;
        sample.stickX = step.stickX;
        sample.stickY = step.stickY;
    }
    return sample;
}

} // namespace

int sceCtrlSetSamplingMode(int mode)
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    // Reading the setting here means a script can start running at the mode change, ahead of the
    // first poll.
    readScriptSetting(c);
    const int previous = c.mode;
    // Stored unchecked; a value other than PLATFORM_CTRL_MODE_ANALOG makes polls report a centred
    // stick.
    c.mode = mode;
    return previous;
}

int sceCtrlSetSamplingCycle(int cycle)
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    const int previous = c.cycle;
    c.cycle = cycle;
    return previous;
}

int sceCtrlPeekBufferPositive(CtrlSample* samples, int count)
{
    if (!samples || count < 1)
        return PLATFORM_CTRL_ERROR_INVALID_COUNT;
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    readScriptSetting(c);
    CtrlSample sample = idleSample();
    switch (c.source) {
    case Source::Idle: break;
    case Source::Script: sample = scriptedSample(c); break;
    case Source::Fed: sample = c.fed; break;
    // These two cases return early and leave the caller's buffer untouched.
    case Source::Nothing: return 0;
    case Source::Error: return c.error;
    }
    // The stick is only sampled in analogue mode.
    if (c.mode != PLATFORM_CTRL_MODE_ANALOG) {
        sample.stickX = PLATFORM_STICK_CENTRE;
        sample.stickY = PLATFORM_STICK_CENTRE;
    }
    // Stamped at the poll for fed samples too, so repeated polls of one fed sample carry fresh
    // times.
    sample.timeStamp = sceKernelGetSystemTimeLow();
    // One record is written however large count is.
    samples[0] = sample;
    return 1;
}

void PlatformCtrlRunScript(const std::vector<CtrlScriptStep>& steps)
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    // Keeps a later poll from loading the setting's script over this one; the feed functions do
    // the same.
    c.settingRead = true;
    startScript(c, steps);
}

void PlatformCtrlFeed(uint32_t buttons, uint8_t stickX, uint8_t stickY)
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    c.settingRead = true;
    c.fed = idleSample();
    c.fed.buttons = buttons;
    c.fed.stickX = stickX;
    c.fed.stickY = stickY;
    c.source = Source::Fed;
}

void PlatformCtrlFeedNothing()
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    c.settingRead = true;
    c.source = Source::Nothing;
}

void PlatformCtrlFeedError(int32_t error)
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    c.settingRead = true;
    c.error = error;
    c.source = Source::Error;
}

void PlatformCtrlReset()
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    // The next poll or mode change reads the setting afresh and starts its script from that
    // moment. The old fed sample and error may stay, since an idle source never looks at them.
    c.settingRead = false;
    c.script.clear();
    c.source = Source::Idle;
    c.mode = PLATFORM_CTRL_MODE_DIGITAL;
    c.cycle = 0;
}

int PlatformCtrlSamplingMode()
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.mode;
}

int PlatformCtrlSamplingCycle()
{
    Controller& c = controller();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.cycle;
}
