#include "thrumnet/base/netmem.h"

namespace {

// Word 0 holds the default group and is never popped.
int32_t gGroups[NET_MEMGROUP_DEPTH + 1] = {NET_MEMGROUP_DEFAULT};
int gPushed = 0;

}  // namespace

void NetMemGroupPush(int32_t memGroup) {
  if (gPushed >= NET_MEMGROUP_DEPTH) return;
  gGroups[++gPushed] = memGroup;
}

void NetMemGroupPop() {
  if (gPushed > 0) --gPushed;
}

int32_t NetMemGroupCurrent() { return gGroups[gPushed]; }
