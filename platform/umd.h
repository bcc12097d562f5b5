// The UMD drive service: medium check, activation, drive and error state, and the drive
// callback. The drive answers "ready" by default; tests script its states and errors.
#pragma once

#include <cstdint>

#include "platform/kernel_types.h"

// Drive state bits.
inline constexpr int UMD_STATE_NOT_PRESENT = 0x01;
inline constexpr int UMD_STATE_PRESENT = 0x02;
inline constexpr int UMD_STATE_CHANGED = 0x04;
inline constexpr int UMD_STATE_INITING = 0x08;
inline constexpr int UMD_STATE_INITED = 0x10;
inline constexpr int UMD_STATE_READY = 0x20;
inline constexpr int UMD_STATE_DEFAULT = UMD_STATE_PRESENT | UMD_STATE_INITED | UMD_STATE_READY;

// 1 when a disc is in the drive.
int sceUmdCheckMedium();
int sceUmdActivate(int mode, const char* drive);
int sceUmdGetDriveStat();
int sceUmdGetErrorStat();
// The callback is notified with the drive state whenever the state changes.
int sceUmdRegisterUMDCallBack(KernelUid cbid);
int sceUmdUnRegisterUMDCallBack(KernelUid cbid);

// Test control. Each sceUmdGetDriveStat call takes the next scripted state; the last one
// stays. Activation sets the state given to it (when non-zero) from then on.
void PlatformUmdScriptStates(const int* states, int count, int stateAfterActivation);
void PlatformUmdSetErrorStat(int error);
int PlatformUmdActivations();
// Back to a ready drive with no script, no error and no callback.
void PlatformUmdReset();
