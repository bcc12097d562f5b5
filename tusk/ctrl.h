// The controller as the core library sees it: the stick and two button masks, refreshed by a poll.
#pragma once

#include <cstdint>

struct CtrlState {
    int32_t analogX;  // stick x byte of the last sample, 128 the centre
    int32_t analogY;
    uint16_t held;     // the low 16 bits of the last sample's button word
    uint16_t pressed;  // held now but not in the sample before
};
static_assert(sizeof(CtrlState) == 12);

// Once: analogue sampling, cycle 0, a cleared state and CTRL_poll as a periodic update.
void CTRL_init();
// A periodic update's signature, so that CTRL_init can register it; returns 0.
int CTRL_poll(int argument = 0, int lateness = 0);
CtrlState* CTRL_getState();
// Tests: back to before CTRL_init, the periodic update removed.
void CTRL_resetForTests();
