/*
 * Holds the host's callback table and a sized free that does nothing while the plain free is
 * unset.
 */
#include "vex/runtime/host.h"

VexAuxCallbacks gVexAuxCallbacks = {};

void VexHostFreeUnsized(void* block, uint32_t) {
  if (gVexAuxCallbacks.free) {
    gVexAuxCallbacks.free(block);
  }
}
