// The exit callback (the system's exit request) and leaving the game.
#pragma once

#include "platform/kernel_types.h"

int sceKernelRegisterExitCallback(KernelUid cbid);
// Ends the process at once with status 0, without exit hooks or static destructors.
[[noreturn]] void sceKernelExitGame();
// The host's exit request: notifies the registered exit callback; 0, or an error when none is registered.
int PlatformRequestExit();
