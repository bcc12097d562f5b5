// The infrastructure back-end's own functions (its operations fill the socket layer's table).
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

// The socket result for a platform call's result and the platform error number.
int32_t InetErrorMap(int32_t result, int32_t error);
// Access-point events (old state, new state, event, error code, back-end state).
void ApctlHandler(int oldState, int newState, int event, int error, void* argument);
// The link state of an access-point error event.
NetFourCC ApctlErrorLinkState(uint32_t error);
// Body of the thread "SocketLookup"; its argument block holds the lookup record's pointer.
int SocketLookupThread(uint32_t argLength, void* argument);
