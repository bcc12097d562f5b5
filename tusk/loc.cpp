/*
 * Checks localized string images once and then looks texts up in place, without copying.
 * LOC_prepareImage knows the image size and tests the offsets; LOC_getString gets no size and
 * relies on that check having passed. A lookup optionally maps the message number through the
 * remap section, then indexes the string section the header selects.
 */
#include "tusk/loc.h"

#include "tusk/byte_order.h"
#include "tusk/log.h"

namespace {

const uint8_t* bytesOf(const void* p)
{
    return static_cast<const uint8_t*>(p);
}

// The header holds a row of 32-bit section offsets from byte 16 on; selector 2 reads the one at 16
// + 4 * 2 = 24. The result counts from the image start.
const uint8_t* stringSection(const uint8_t* image)
{
    const uint32_t selector = BYTES_readLe16(image + LOC_HEADER_SELECTOR);
    return image + BYTES_readLe32(image + LOC_HEADER_SECTIONS + 4 * selector);
}

// Offsets are checked in 64 bits so that no sum of file values can wrap.
bool fits(uint64_t offset, uint64_t length, int32_t size)
{
    return offset + length <= uint64_t(size);
}

// Both bytes of a unit must lie inside, so a text that reaches the end with one odd byte left
// fails.
bool stringEndsInside(const uint8_t* image, uint64_t offset, int32_t size)
{
    for (; fits(offset, 2, size); offset += 2) {
        if (BYTES_readLe16(image + offset) == 0)
            return true;
    }
    return false;
}

// The 16-byte head must fit before its count is read. A count of 3 then needs 16 + 4 * 3 = 28
// bytes.
bool remapSectionFits(const uint8_t* image, int32_t size)
{
    const uint64_t remap = BYTES_readLe32(image + LOC_HEADER_REMAP_OFFSET);
    if (!fits(remap, LOC_REMAP_ENTRIES, size))
        return false;
    return fits(remap + LOC_REMAP_ENTRIES, 4ull * BYTES_readLe32(image + remap + LOC_REMAP_COUNT), size);
}

// Each check covers the bytes the next read touches, so the order matters. Only the selected
// section is examined.
bool stringSectionFits(const uint8_t* image, int32_t size)
{
    const uint64_t selector = BYTES_readLe16(image + LOC_HEADER_SELECTOR);
    if (!fits(LOC_HEADER_SECTIONS + 4 * selector, 4, size))
        return false;
    const uint64_t section = BYTES_readLe32(image + LOC_HEADER_SECTIONS + 4 * selector);
    if (!fits(section, LOC_SECTION_OFFSETS, size))
        return false;
    const uint32_t count = BYTES_readLe32(image + section + LOC_SECTION_COUNT);
    // The 64-bit product matters: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
    // pass.
    if (!fits(section + LOC_SECTION_OFFSETS, 4ull * count, size))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        // Text offsets count from the section, not from the image.
        const uint64_t text = section + BYTES_readLe32(image + section + LOC_SECTION_OFFSETS + 4 * i);
        if (!stringEndsInside(image, text, size))
            return false;
    }
    return true;
}

} // namespace

void* LOC_prepareImage(void* image, int32_t size)
{
    const uint8_t* bytes = bytesOf(image);
    if (!bytes || !fits(LOC_HEADER_SECTIONS, 0, size))
        return nullptr;
    const bool remapped = BYTES_readLe32(bytes + LOC_HEADER_FLAGS) & LOC_FLAG_REMAP;
    if (!stringSectionFits(bytes, size) || (remapped && !remapSectionFits(bytes, size))) {
        LOG_printf(LOG_TUSK, "LOC: string table of %d bytes has offsets outside it\n", int(size));
        return nullptr;
    }
    return image;
}

const uint16_t* LOC_getString(const void* image, int32_t number)
{
    const uint8_t* bytes = bytesOf(image);
    if (!bytes)
        return nullptr;
    // Remapping keeps only the low 16 bits, so -1 is looked up as 65535. A number without an entry
    // comes back as -1 and ends at the test below.
    if (BYTES_readLe32(bytes + LOC_HEADER_FLAGS) & LOC_FLAG_REMAP)
        number = LOC_remapId(uint32_t(number) & 0xFFFF, bytes + BYTES_readLe32(bytes + LOC_HEADER_REMAP_OFFSET));
    if (number < 0)
        return nullptr;
    const uint8_t* section = stringSection(bytes);
    if (uint32_t(number) >= BYTES_readLe32(section + LOC_SECTION_COUNT))
        return nullptr;
    const uint8_t* text = section + BYTES_readLe32(section + LOC_SECTION_OFFSETS + 4 * uint32_t(number));
    return reinterpret_cast<const uint16_t*>(text);
}

// Binary search over 4-byte entries, message number then string index, which must be sorted by
// number. Among 10, 20, 30, a search for 30 tries 20, then 30. A count of 0 makes high -1 and
// skips the loop.
int32_t LOC_remapId(uint32_t number, const void* remapSection)
{
    const uint8_t* section = bytesOf(remapSection);
    const uint8_t* entries = section + LOC_REMAP_ENTRIES;
    const int32_t key = int32_t(number & 0xFFFF);
    int32_t low = 0;
    int32_t high = int32_t(BYTES_readLe32(section + LOC_REMAP_COUNT)) - 1;
    while (low <= high) {
        const int32_t middle = low + (high - low) / 2;
        const int32_t difference = int32_t(BYTES_readLe16(entries + 4 * middle)) - key;
        if (difference == 0)
            return int32_t(BYTES_readLe16(entries + 4 * middle + 2));
        if (difference < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

uint16_t LOC_readUnit(const uint16_t* text, int32_t index)
{
    return uint16_t(BYTES_readLe16(reinterpret_cast<const uint8_t*>(text) + 2 * index));
}

int32_t LOC_wcslen(const uint16_t* text)
{
    int32_t length = 0;
    while (LOC_readUnit(text, length) != 0)
        ++length;
    return length;
}
