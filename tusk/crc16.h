// CRC-16 over the reflected polynomial 0xA001, no final XOR (start value 0: CRC-16/ARC).
#pragma once

#include <cstdint>

uint16_t CRC16_update(const void* data, int32_t count, uint16_t start);
