/*
 * Turns controller samples into stick values plus held and newly pressed button masks. CTRL_init
 * registers the poll as a periodic update, and callers read the one shared state in place.
 */
#include "tusk/ctrl.h"

#include "platform/ctrl.h"
#include "tusk/timer.h"

namespace {

CtrlState gState = {};
CtrlSample gLastSample = {};
bool gInitialised = false;

} // namespace

void CTRL_init()
{
    if (gInitialised)
        return;
    sceCtrlSetSamplingMode(PLATFORM_CTRL_MODE_ANALOG);
    sceCtrlSetSamplingCycle(0);
    gState = {};
    SYS_addUpdate(CTRL_poll, 0, 0);
    gInitialised = true;
}

int CTRL_poll(int, int)
{
    CtrlSample sample;
    const int read = sceCtrlPeekBufferPositive(&sample, 1);
    // On an error the state keeps its old contents, pressed included.
    if (read < 0)
        return 0;
    // No new sample: the last one stands, so held stays and nothing is newly pressed.
    if (read == 0)
        sample = gLastSample;
    gLastSample = sample;
    const uint16_t buttons = uint16_t(sample.buttons & 0xFFFF);
    // Must come before held is overwritten: held 0x0001 and buttons 0x0003 give pressed 0x0002.
    gState.pressed = uint16_t(buttons & ~gState.held);
    gState.held = buttons;
    gState.analogX = sample.stickX;
    gState.analogY = sample.stickY;
    return 0;
}

CtrlState* CTRL_getState()
{
    return &gState;
}

void CTRL_resetForTests()
{
    SYS_removeUpdate(CTRL_poll);
    gState = {};
    gLastSample = {};
    gInitialised = false;
}
