// Numbers that files store byte by byte, read at any alignment.
#pragma once

#include <cstdint>

// A big-endian number of width bytes (0 to 4).
inline uint32_t BYTES_readBigEndian(const uint8_t* p, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

inline uint32_t BYTES_readLe16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

inline uint32_t BYTES_readLe32(const uint8_t* p)
{
    return BYTES_readLe16(p) | BYTES_readLe16(p + 2) << 16;
}
