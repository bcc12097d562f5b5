// The tick timer, the high-resolution time, the periodic updates and the vertical-blank hook.
#pragma once

#include <cstdint>

// TIMER_getTime units per second.
inline constexpr uint32_t TIMER_timeFrequency = 222000000;
inline constexpr int TIMER_DEFAULT_RATE = 100;

// Starts the tick alarm once (rate 0: 100 Hz); returns the rate in use.
int TIMER_start(int rate);
int TIMER_getRate();  // 0 before TIMER_start
uint32_t TIMER_getTicks();
uint32_t TIMER_getElapsedTicks();
uint64_t TIMER_getTime();

inline constexpr int SYS_UPDATE_SLOTS = 16;

// Called with (the argument of SYS_runUpdates, ticks since it was due); results are ORed.
using SysUpdateFunction = int (*)(int argument, int lateness);

// Period -1: every call of SYS_runUpdates; 0: at most once per tick; else every period ticks.
void SYS_addUpdate(SysUpdateFunction function, int period, int firstDelay);
void SYS_removeUpdate(SysUpdateFunction function);
int SYS_runUpdates(int argument);

using VblankHandler = int (*)(int subIntr, void* argument);

// Registers and enables the handler on the vertical blank's sub-interrupt; null releases it.
void VBLANK_setHandler(int subIntr, VblankHandler handler, void* argument);
