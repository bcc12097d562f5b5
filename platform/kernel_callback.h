// Callbacks belong to the thread that created them and run only on it, during
// sceKernelCheckCallback or a wait or delay "with callbacks".
#pragma once

#include "platform/kernel_types.h"

// Called with (notification count, last notify argument, common); a non-zero result deletes it.
using KernelCallbackFunction = int (*)(int count, int argument, void* common);

KernelUid sceKernelCreateCallback(const char* name, KernelCallbackFunction function, void* common);
int sceKernelDeleteCallback(KernelUid cbid);
int sceKernelNotifyCallback(KernelUid cbid, int argument);  // from any thread
int sceKernelCheckCallback();  // runs the caller's notified callbacks; returns how many ran
