/*
 * Reads archive headers held in memory and finds their entries by name or by index. The leading
 * bytes are first turned into one common description of lengths and field widths, so the lookup
 * needs no separate code for each form. Entries are then walked one after another, and the offset
 * and image lookups are thin layers over that walk. No state is kept between calls and no buffer
 * length is passed, so the caller must have the whole header in memory.
 */
#include "tusk/bigfile.h"

#include <cstring>

#include "tusk/byte_order.h"

namespace {

// One letter, three digits and a 4-byte number.
constexpr int32_t kTrailerLength = 8;

// A type of 0 marks an unrecognised header, and all other members are then 0 too.
struct Form {
    int32_t type;
    int32_t headerLength;
    int32_t count;
    int32_t firstEntry;
    int32_t offsetWidth;
    int32_t sizeWidth;
};

// Wider fields give their last 4 bytes; a field of 0 bytes gives 0.
uint32_t readOffsetField(const uint8_t* p, int32_t width)
{
    return width > 4 ? BYTES_readBigEndian(p + width - 4, 4) : BYTES_readBigEndian(p, width);
}

uint32_t readSizeField(const uint8_t* p, int32_t width)
{
    return (width >= 1 && width <= 4) ? BYTES_readBigEndian(p, width) : 0;
}

Form readForm(const uint8_t* h)
{
    // In this form the stored length leaves out the first 4 bytes, so a stored 100 means a header
    // of 104.
    if (h[0] == 0xC0 && h[1] == 0xFB)
        return {1, int32_t(BYTES_readBigEndian(h + 2, 2)) + 4, int32_t(BYTES_readBigEndian(h + 4, 2)), 6, 3, 3};
    if (std::memcmp(h, "BIGF", 4) == 0)
        return {2, int32_t(BYTES_readBigEndian(h + 12, 4)), int32_t(BYTES_readBigEndian(h + 8, 4)), 16, 4, 4};
    if (std::memcmp(h, "BIG", 3) == 0 && h[3] >= '0' && h[3] <= '9') {
        // The digit is the width of the offset field, while sizes stop at 4 bytes. "BIG7" has
        // 7-byte offsets and 4-byte sizes, so a name starts 11 bytes into its entry.
        const int32_t digits = h[3] - '0';
        return {3, int32_t(BYTES_readBigEndian(h + 12, 4)), int32_t(BYTES_readBigEndian(h + 8, 4)), 16, digits,
                digits < 5 ? digits : 4};
    }
    return {0, 0, 0, 0, 0, 0};
}

bool isLetter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool namesEqual(const char* a, const char* b)
{
    // Equal bytes that are both zero end the loop with a match; "ab" against "abc" stops at zero
    // versus 'c' and fails.
    for (; lower(*a) == lower(*b); ++a, ++b) {
        if (*a == '\0')
            return true;
    }
    return false;
}

const char* notFound(uint32_t* offset, uint32_t* size)
{
    // Outputs are zeroed on a miss, so a caller that ignores the null result does not read old
    // values.
    if (offset)
        *offset = 0;
    if (size)
        *size = 0;
    return nullptr;
}

}  // namespace

int32_t BIGFILE_headerType(const void* header)
{
    return readForm(static_cast<const uint8_t*>(header)).type;
}

int32_t BIGFILE_headerLength(const void* header)
{
    return readForm(static_cast<const uint8_t*>(header)).headerLength;
}

int32_t BIGFILE_getCount(const void* header)
{
    return readForm(static_cast<const uint8_t*>(header)).count;
}

int32_t BIGFILE_trailerLength(const void* header, int32_t* version, uint32_t* number)
{
    const auto* h = static_cast<const uint8_t*>(header);
    const Form form = readForm(h);
    // A header too short to hold the trailer behind the start of its entries has none, which also
    // keeps t from pointing in front of them.
    if (form.type == 0 || form.headerLength < form.firstEntry + kTrailerLength)
        return 0;
    const uint8_t* t = h + form.headerLength - kTrailerLength;
    if (!isLetter(t[0]) || !isDigit(t[1]) || !isDigit(t[2]) || !isDigit(t[3]))
        return 0;
    // "L123" gives version 123. Both outputs are optional and stay untouched when no trailer is
    // found.
    if (version)
        *version = (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (number)
        *number = BYTES_readBigEndian(t + 4, 4);
    return kTrailerLength;
}

const char* BIGFILE_findEntry(const void* header, const char* name, int32_t index, uint32_t* offset,
                              uint32_t* size)
{
    const auto* h = static_cast<const uint8_t*>(header);
    const Form form = readForm(h);
    if (form.type == 0)
        return notFound(offset, size);
    const uint8_t* entry = h + form.firstEntry;
    // The trailer is left out of the range, or its bytes would be read as one more entry. This
    // end, not the stored count, bounds the walk.
    const uint8_t* end = h + form.headerLength - BIGFILE_trailerLength(header, nullptr, nullptr);
    for (int32_t i = 0; entry < end; ++i) {
        const auto* entryName = reinterpret_cast<const char*>(entry + form.offsetWidth + form.sizeWidth);
        // A given name takes priority and index is then ignored; among duplicate names the first
        // wins.
        if (name ? namesEqual(entryName, name) : i == index) {
            if (offset)
                *offset = readOffsetField(entry, form.offsetWidth);
            if (size)
                *size = readSizeField(entry + form.offsetWidth, form.sizeWidth);
            return entryName;
        }
        // Entries have no fixed size: with two 4-byte fields, "a.bin" takes 8 + 5 + 1 = 14 bytes.
        entry = reinterpret_cast<const uint8_t*>(entryName + std::strlen(entryName) + 1);
    }
    return notFound(offset, size);
}

uint32_t BIGFILE_getOffset(const void* header, const char* name)
{
    // Zero also stands for a null or unknown name.
    uint32_t offset = 0;
    if (name)
        BIGFILE_findEntry(header, name, 0, &offset, nullptr);
    return offset;
}

void* BIGFILE_findInImage(void* image, const char* name)
{
    const uint32_t offset = BIGFILE_getOffset(image, name);
    // Offsets count from the start of the image, and 0 is treated as not found, not as the header
    // itself.
    return offset ? static_cast<uint8_t*>(image) + offset : nullptr;
}

void* BIGFILE_lookupInImage(void* image, const char* name)
{
    return BIGFILE_findInImage(image, name);
}
