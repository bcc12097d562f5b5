#include "platform/kernel_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/kernel_callback.h"

namespace {

std::atomic<KernelUid> gExitCallback{0};

}  // namespace

int sceKernelRegisterExitCallback(KernelUid cbid) {
  gExitCallback = cbid;
  return 0;
}

void sceKernelExitGame() {
  // Other threads may still run: no static destructors under their feet.
  std::fflush(nullptr);
  _exit(0);
}

int PlatformRequestExit() {
  KernelUid callback = gExitCallback.load();
  if (callback == 0) return KERNEL_ERROR_UNKNOWN_CBID;
  return sceKernelNotifyCallback(callback, 0);
}
