// Random bytes from the operating system, for key material and padding.
#pragma once

#include <cstdint>

// Fills all length bytes; false when the system source fails.
bool SysRandomFill(uint8_t* bytes, int32_t length);
