#include "tusk/shape.h"

#include "tusk/mem.h"

#include <cstdio>

namespace {

// The header keeps width and height in 16 bits.
constexpr int kLargestSide = 0xFFFF;

} // namespace

ShapeRecord* SHAPE_create(int width, int height, int format, int paletteFormat, int mipCount, int heapFlags,
                          int commentLength, int extraLength)
{
    if (width > kLargestSide || height > kLargestSide)
        return nullptr;
    const int32_t size = SHAPE_allocSize(width, height, format, paletteFormat, mipCount, commentLength, extraLength);
    if (size == 0)
        return nullptr;
    char name[40];
    std::snprintf(name, sizeof(name), "SHP%dx%dx%d", width, height, format);
    // Offset 16: the pixels after the header land on the heap's alignment.
    void* block = MEM_allocAligned(name, size, 0, sizeof(ShapeRecord), uint32_t(heapFlags));
    if (!block)
        return nullptr;
    return SHAPE_init(block, width, height, format, paletteFormat, mipCount, commentLength, extraLength);
}

void SHAPE_free(ShapeRecord* chain)
{
    if (!chain)
        return;
    chain->type = 0;
    MEM_free(chain);
}
