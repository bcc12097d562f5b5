/*
 * Builds, measures and walks chains of image, palette and metadata records that lie in one block
 * of memory and are linked by byte offsets. A format number is turned into a type code, and the
 * type code into a bit count, on which the size and address calculations rest. SHAPE_allocSize and
 * SHAPE_init work as a pair: the first validates the arguments and gives the block size, the
 * second lays the records out in the same order and spacing. The readers take everything from the
 * record's header, and 0 or null stands for an unknown type, a refused size or the end of a chain.
 */
#include "tusk/shape.h"

#include "tusk/lzpack.h"

#include <array>
#include <cstring>

namespace {

struct BitsGroup {
    int bits;
    std::initializer_list<int> types;
};

// Codes missing from the groups keep 0 bits, which the rest of the file reads as "not a pixel
// type". The metadata codes are among them.
constexpr std::array<uint8_t, 128> makeBitsTable()
{
    std::array<uint8_t, 128> table{};
    const BitsGroup groups[] = {
        {4, {0x01, 0x10, 0x18, 0x1E, 0x40, 0x45, 0x5C, 0x60, 0x79, 0x7A}},
        {8, {0x02, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x12, 0x19, 0x41, 0x46, 0x47, 0x5D,
             0x61, 0x62, 0x64, 0x7B}},
        {12, {0x1C, 0x6C}},
        {15, {0x03, 0x15, 0x20, 0x2D, 0x32, 0x39, 0x42, 0x59, 0x7E}},
        {16, {0x06, 0x13, 0x14, 0x1A, 0x29, 0x30, 0x31, 0x38, 0x3A, 0x58, 0x5A, 0x65, 0x67, 0x68, 0x6D, 0x78}},
        {24, {0x04, 0x22, 0x24, 0x43, 0x66, 0x7F}},
        {32, {0x05, 0x16, 0x21, 0x2A, 0x2C, 0x2E, 0x33, 0x3B, 0x5B, 0x6A, 0x7D}},
    };
    for (const BitsGroup& group : groups)
        for (int type : group.types)
            table[size_t(type)] = uint8_t(group.bits);
    return table;
}

constexpr std::array<uint8_t, 128> kTypeBits = makeBitsTable();

struct FormatType {
    int format;
    int type;
};

// Several format numbers may share a type: 15, 555 and 1555 all give 0x59.
constexpr FormatType kImageTypes[] = {{4, 0x5C},   {8, 0x5D},    {15, 0x59}, {555, 0x59}, {1555, 0x59},
                                      {16, 0x58},  {565, 0x58},  {4444, 0x5A}, {32, 0x5B}, {8888, 0x5B}};
constexpr FormatType kPaletteTypes[] = {{15, 0x39}, {16, 0x38}, {32, 0x3B}};

template <size_t N>
int lookUp(const FormatType (&table)[N], int format)
{
    for (const FormatType& entry : table)
        if (entry.format == format)
            return entry.type;
    // 0 is not a listed type and has 0 bits, so an unknown format ends up as a bit count of 0.
    return 0;
}

// A 15-bit pixel takes up 16 bits in memory, so size calculations must use this value and not the
// nominal one.
int sizingBits(int bits)
{
    return bits == 15 ? 16 : bits;
}

int normalFormat(int format)
{
    return format == 0 ? 32 : format;
}

const uint8_t* bytesOf(const ShapeRecord* record)
{
    return reinterpret_cast<const uint8_t*>(record);
}

// Metadata records may start at any address, so header fields are read byte-wise.
uint32_t load16(const void* at)
{
    uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

uint32_t load32(const void* at)
{
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

void store16(void* at, uint32_t value)
{
    const uint16_t narrow = uint16_t(value);
    std::memcpy(at, &narrow, 2);
}

void store32(void* at, uint32_t value)
{
    std::memcpy(at, &value, 4);
}

int recordType(const ShapeRecord* record)
{
    return bytesOf(record)[0];
}

int recordWidth(const ShapeRecord* record)
{
    return int(load16(bytesOf(record) + offsetof(ShapeRecord, width)));
}

int recordHeight(const ShapeRecord* record)
{
    return int(load16(bytesOf(record) + offsetof(ShapeRecord, height)));
}

uint32_t recordFlags(const ShapeRecord* record)
{
    return load32(bytesOf(record) + offsetof(ShapeRecord, flags));
}

// Divides instead of masking, so the unit need not be a power of two; the value must not be
// negative.
int64_t alignUp(int64_t value, int64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

int64_t ceilDiv(int64_t value, int64_t unit)
{
    return (value + unit - 1) / unit;
}

// Rows are padded to whole 16-byte units: 10 pixels of 15 bits take 160 bits, which round up to
// two units, or 32 bytes.
int64_t rowBytesFor(int bits, int64_t width)
{
    return ceilDiv(int64_t(sizingBits(bits)) * width, 128) * 16;
}

int32_t refuseAboveInt32(int64_t total)
{
    return total > INT32_MAX ? 0 : int32_t(total);
}

// Pixels per 16-byte block row of a swizzled surface; 0 for bit counts it cannot hold.
int swizzleUnit(int bits)
{
    // Each result is 128 bits divided by the pixel size; 24-bit pixels fall to the default.
    switch (sizingBits(bits)) {
    case 4: return 32;
    case 8: return 16;
    case 16: return 8;
    case 32: return 4;
    default: return 0;
    }
}

int64_t swizzledLevelBytes(int bits, int64_t width, int64_t height)
{
    const int unit = swizzleUnit(bits);
    // A swizzle block is 16 bytes by 8 rows, 128 bytes in all. An 8-bit level of 20 by 10 needs 2
    // by 2 blocks, or 512 bytes.
    return unit == 0 ? 0 : ceilDiv(width, unit) * ceilDiv(height, 8) * 128;
}

bool isBlockType(int type)
{
    return type == SHAPE_TYPE_BLOCK4 || type == SHAPE_TYPE_BLOCK8A || type == SHAPE_TYPE_BLOCK8B;
}

int64_t linearLevelBytes(int type, int bits, int64_t width, int64_t height)
{
    // Block types store whole 4x4 blocks, so both sides are rounded up before measuring. The
    // 64-bit kind pads its width to 8 pixels, since two such blocks fill 16 bytes.
    if (type == SHAPE_TYPE_BLOCK4) {
        width = alignUp(width, 8);
        height = alignUp(height, 4);
    } else if (isBlockType(type)) {
        width = alignUp(width, 4);
        height = alignUp(height, 4);
    }
    return rowBytesFor(bits, width) * height;
}

// A side of 1 stays 1, so a long, thin image keeps at least one row or column in its small levels.
int halve(int size)
{
    return size >= 2 ? size >> 1 : size;
}

// Bits of one linear level in the addressing walk, g being the bits per pixel or per block.
int64_t linearLevelBits(int type, int g, int64_t width, int64_t height)
{
    // Counts rows of blocks, not of pixels. For 10 by 6 the 64-bit kind has 2 rows of 4 blocks, or
    // 512 bits; the 128-bit kind has 2 rows of 3, or 768 bits.
    if (type == SHAPE_TYPE_BLOCK4)
        return ceilDiv(height, 4) * alignUp(g * alignUp(width, 8) / 4, 128);
    if (isBlockType(type))
        return ceilDiv(height, 4) * alignUp(g * ceilDiv(width, 4), 128);
    return height * alignUp(g * width, 128);
}

// For block types the unit is a whole 4x4 block, so coordinates must be divided by 4 before they
// are multiplied by it.
int addressingUnitBits(int type, int bits)
{
    if (type == SHAPE_TYPE_BLOCK4)
        return 64;
    if (isBlockType(type))
        return 128;
    return sizingBits(bits);
}

int32_t metadataSize(const ShapeRecord* record)
{
    const uint8_t* at = bytesOf(record);
    // Each metadata kind has its own header size: comment and table 8 bytes, name 4 plus the
    // string and its terminator, extra 16. The 32-bit lengths are widened first so that the sum
    // cannot wrap before it is compared with INT32_MAX.
    switch (recordType(record)) {
    case SHAPE_TYPE_COMMENT: return refuseAboveInt32(8 + int64_t(load32(at + 4)));
    case SHAPE_TYPE_NAME: return refuseAboveInt32(5 + int64_t(std::strlen(reinterpret_cast<const char*>(at + 4))));
    case SHAPE_TYPE_TABLE: return refuseAboveInt32(8 + 8 * int64_t(load32(at + 4)));
    case SHAPE_TYPE_EXTRA: {
        if (!(load16(at + 6) & SHAPE_EXTRA_SIZED))
            return 16;
        // A stored length of 0 stands for 64, so such a record measures 80 bytes.
        const uint32_t length = load16(at + 4);
        return 16 + int32_t(length ? length : SHAPE_EXTRA_DEFAULT_LENGTH);
    }
    default: return 16;
    }
}

} // namespace

uint32_t SHAPE_nextOffset(const ShapeRecord* record)
{
    // The type is the lowest byte of the first little-endian word and the offset fills the 24 bits
    // above it.
    return load32(record) >> 8;
}

void SHAPE_setNextOffset(ShapeRecord* record, uint32_t offset)
{
    // Keeps the type byte. The offset must fit in 24 bits, because the shift drops anything
    // higher: type 0x5B with offset 0x1230 is stored as 0x0012305B.
    store32(record, (load32(record) & 0xFF) | offset << 8);
}

ShapeRecord* SHAPE_next(const ShapeRecord* record)
{
    const uint32_t offset = SHAPE_nextOffset(record);
    if (offset == 0)
        return nullptr;
    // The offset counts from this record, not from the start of the chain.
    return reinterpret_cast<ShapeRecord*>(const_cast<uint8_t*>(bytesOf(record)) + offset);
}

int SHAPE_mipCount(const ShapeRecord* record)
{
    return int(recordFlags(record) >> SHAPE_MIP_SHIFT);
}

uint8_t* SHAPE_data(const ShapeRecord* record)
{
    uint8_t* at = const_cast<uint8_t*>(bytesOf(record));
    // With the flag set, the word right after the header holds the distance from the record's
    // first byte to its data.
    if (recordFlags(record) & SHAPE_FLAG_DATA_OFFSET)
        return at + load32(at + sizeof(ShapeRecord));
    return at + sizeof(ShapeRecord);
}

int SHAPE_typeBits(int type)
{
    // The mask drops the packed bit, so 0xDB has the bits of 0x5B, and it also keeps the index
    // inside the table.
    return kTypeBits[size_t(type) & 0x7F];
}

int SHAPE_bitsPerPixel(const ShapeRecord* record)
{
    return SHAPE_typeBits(recordType(record));
}

bool SHAPE_isPaletteType(int type)
{
    switch (type) {
    case 0x20: case 0x21: case 0x22: case 0x24: case 0x29: case 0x2A: case 0x2C: case 0x2D: case 0x2E:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x38: case 0x39: case 0x3A: case 0x3B:
        return true;
    default:
        return false;
    }
}

bool SHAPE_isMetadataType(int type)
{
    return type == SHAPE_TYPE_EXTRA || type == SHAPE_TYPE_N || type == SHAPE_TYPE_COMMENT ||
           type == SHAPE_TYPE_NAME || type == SHAPE_TYPE_TABLE;
}

bool SHAPE_isImageType(int type)
{
    return SHAPE_typeBits(type) != 0 && !SHAPE_isPaletteType(type);
}

int SHAPE_typeForFormat(int format)
{
    return lookUp(kImageTypes, format);
}

int SHAPE_paletteTypeForFormat(int paletteFormat)
{
    return lookUp(kPaletteTypes, paletteFormat);
}

int SHAPE_bitsForFormat(int format)
{
    return SHAPE_typeBits(SHAPE_typeForFormat(normalFormat(format)));
}

int SHAPE_paletteEntries(int bits)
{
    return bits == 4 ? 16 : bits == 8 ? 256 : 0;
}

int32_t SHAPE_pixelBytes(int width, int height, int format, int mipCount)
{
    const int bits = SHAPE_bitsForFormat(format);
    // Capping the area at a thousand million pixels keeps the 64-bit sums far from overflow. The
    // zero bit count refuses unknown formats.
    if (width < 1 || width > 65536 || height < 1 || height > 65536 || int64_t(width) * height > 1000000000 ||
        bits == 0 || mipCount < 0)
        return 0;
    int64_t total = 0;
    // The count excludes the first level, hence the inclusive test. For 4 by 4 pixels of 32 bits
    // and a count of 2, the levels take 64, 32 and 16 bytes, 112 in all. The limit of 31 keeps the
    // shifts below the width of an int.
    for (int level = 0; level <= mipCount && level < 31; ++level) {
        const int levelWidth = width >> level;
        const int levelHeight = height >> level;
        total = alignUp(total, 16) + rowBytesFor(bits, levelWidth > 1 ? levelWidth : 1) *
                                         (levelHeight > 1 ? levelHeight : 1);
        // Stops after the 1 by 1 level, so a larger mip count adds nothing more.
        if (levelWidth < 2 && levelHeight < 2)
            break;
    }
    return refuseAboveInt32(total);
}

int32_t SHAPE_allocSize(int width, int height, int format, int paletteFormat, int mipCount, int commentLength,
                        int extraLength)
{
    const int64_t pixels = SHAPE_pixelBytes(width, height, format, mipCount);
    // An extra record keeps its length in a 16-bit field, hence the upper limit.
    if (pixels == 0 || commentLength < 0 || extraLength < 0 || extraLength > 0xFFFF)
        return 0;
    int64_t size = pixels + 16;
    const int bits = SHAPE_bitsForFormat(format);
    if (bits < 9 && paletteFormat != 0) {
        if (SHAPE_paletteTypeForFormat(paletteFormat) == 0)
            return 0;
        // The palette header goes on the first 16-byte boundary after the image header and pixels.
        // With 112 pixel bytes that is 128; 256 entries of 32 bits then add 1024 and the header
        // 16, making 1168.
        size = ((pixels + 31) & ~int64_t(15)) + sizingBits(paletteFormat) * SHAPE_paletteEntries(bits) / 8 + 16;
    }
    if (commentLength > 0)
        size += int64_t(commentLength) + 8;
    if (extraLength > 0)
        size += int64_t(extraLength) + 16;
    return refuseAboveInt32(size);
}

namespace {

void fillPalette(uint8_t* entries, int count, int paletteFormat)
{
    // Entries narrower than 32 bits start with every bit set; 32-bit ones form an opaque grey
    // ramp, entry 5 being 5, 5, 5, 255.
    if (paletteFormat < 32) {
        std::memset(entries, 0xFF, size_t(count) * size_t(sizingBits(paletteFormat)) / 8);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t grey[4] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
        std::memcpy(entries + 4 * i, grey, 4);
    }
}

ShapeRecord* startRecord(uint8_t* at, int type, int width, int height)
{
    // Clearing the header leaves a next offset of 0, so a new record ends the chain until another
    // is linked to it. Only these 16 bytes are cleared, not the data behind them.
    std::memset(at, 0, sizeof(ShapeRecord));
    at[0] = uint8_t(type);
    store16(at + offsetof(ShapeRecord, width), uint32_t(width));
    store16(at + offsetof(ShapeRecord, height), uint32_t(height));
    return reinterpret_cast<ShapeRecord*>(at);
}

// Links the current record to a new one at the free position.
uint8_t* appendAt(uint8_t* block, ShapeRecord*& current, int64_t freePosition)
{
    uint8_t* at = block + freePosition;
    // Must run before the caller moves current on, since the offset is written into the older
    // record and measured from it.
    SHAPE_setNextOffset(current, uint32_t(at - reinterpret_cast<uint8_t*>(current)));
    return at;
}

} // namespace

// Checks none of its arguments: they must be the ones for which SHAPE_allocSize gave a size other
// than 0, and the block must be that large. Pixels are left as they were in the block.
ShapeRecord* SHAPE_init(void* block, int width, int height, int format, int paletteFormat, int mipCount,
                        int commentLength, int extraLength)
{
    format = normalFormat(format);
    uint8_t* bytes = static_cast<uint8_t*>(block);
    ShapeRecord* image = startRecord(bytes, SHAPE_typeForFormat(format), width, height);
    store32(bytes + offsetof(ShapeRecord, flags), uint32_t(mipCount) << SHAPE_MIP_SHIFT);
    const int64_t pixels = SHAPE_pixelBytes(width, height, format, mipCount);
    ShapeRecord* current = image;
    int64_t freePosition = 16 + pixels;
    // Format numbers below 9 are 4 and 8, the same cases that SHAPE_allocSize selects by bit
    // count.
    if (format < 9 && paletteFormat != 0) {
        const int entries = SHAPE_paletteEntries(SHAPE_bitsForFormat(format));
        const int64_t at = (pixels + 31) & ~int64_t(15);
        SHAPE_setNextOffset(image, uint32_t(at));
        current = startRecord(bytes + at, SHAPE_paletteTypeForFormat(paletteFormat), entries, 1);
        fillPalette(bytes + at + 16, entries, paletteFormat);
        freePosition = at + 16 + entries * sizingBits(paletteFormat) / 8;
    }
    // The comment's text is zeroed for the caller to fill in. Its length is not rounded, so 5
    // characters move the free position by 13 and the extra record may start at an odd address.
    if (commentLength > 0) {
        uint8_t* at = appendAt(bytes, current, freePosition);
        std::memset(at, 0, size_t(commentLength) + 8);
        at[0] = SHAPE_TYPE_COMMENT;
        store32(at + 4, uint32_t(commentLength));
        current = reinterpret_cast<ShapeRecord*>(at);
        freePosition += int64_t(commentLength) + 8;
    }
    if (extraLength > 0) {
        uint8_t* at = appendAt(bytes, current, freePosition);
        std::memset(at, 0, size_t(extraLength) + 16);
        at[0] = SHAPE_TYPE_EXTRA;
        // 0 reads as the default length; any other length is stored so the record measures true.
        store16(at + 4, extraLength == SHAPE_EXTRA_DEFAULT_LENGTH ? 0 : uint32_t(extraLength));
        store16(at + 6, SHAPE_EXTRA_SIZED);
    }
    return image;
}

int32_t SHAPE_rowBytes(const ShapeRecord* record)
{
    return refuseAboveInt32(rowBytesFor(SHAPE_bitsPerPixel(record), recordWidth(record)));
}

ShapeRecord* SHAPE_findPalette(const ShapeRecord* chain)
{
    // The search includes the first record, so a chain that starts with a palette returns that
    // record.
    for (const ShapeRecord* record = chain; record; record = SHAPE_next(record))
        if (SHAPE_isPaletteType(recordType(record)))
            return const_cast<ShapeRecord*>(record);
    return nullptr;
}

int32_t SHAPE_imageBytes(int type, int width, int height, int levels, bool swizzled)
{
    const int bits = SHAPE_typeBits(type);
    int64_t total = 0;
    for (int level = 0; level <= levels && level < 31; ++level) {
        const int levelWidth = width >> level;
        const int levelHeight = height >> level;
        if (swizzled) {
            total += swizzledLevelBytes(bits, levelWidth, levelHeight);
        } else {
            total = alignUp(total, 16) + linearLevelBytes(type, bits, levelWidth > 1 ? levelWidth : 1,
                                                          levelHeight > 1 ? levelHeight : 1);
        }
    }
    // The 16 added here are the header. A total of 0, as for a type without bits, stays 0 so that
    // it cannot pass for an empty record.
    return total == 0 ? 0 : refuseAboveInt32(16 + total);
}

int32_t SHAPE_recordSize(const ShapeRecord* record)
{
    const int type = recordType(record);
    // Metadata goes first because its header fields hold other things than width, height and
    // flags. A packed record is measured from its stream, since its dimensions describe the
    // unpacked pixels.
    if (SHAPE_isMetadataType(type))
        return metadataSize(record);
    if (type & SHAPE_TYPE_PACKED) {
        int32_t length = 0;
        if (LZPACK_scanLength(bytesOf(record) + sizeof(ShapeRecord), &length) == 0)
            return 0;
        return 16 + length;
    }
    return SHAPE_imageBytes(type, recordWidth(record), recordHeight(record), SHAPE_mipCount(record),
                            recordFlags(record) & SHAPE_FLAG_SWIZZLED);
}

int32_t SHAPE_swizzleBitOffset(int x, int y, int width, int /*height*/, int bits)
{
    const int unit = swizzleUnit(bits);
    if (unit == 0)
        return 0;
    // Finds the block, then the row and pixel within it. For 8 bits, width 32 and pixel (20, 10),
    // that is block 3, row 2, column 4: 3072 + 256 + 32 = 3360 bits, or byte 420.
    const int64_t block = int64_t(width / unit) * (y / 8) + x / unit;
    return refuseAboveInt32(block * 1024 + (y & 7) * 128 + (x % unit) * sizingBits(bits));
}

int64_t SHAPE_pixelBitOffset(const ShapeRecord* record, int x, int y, int level)
{
    const int type = recordType(record);
    const int bits = SHAPE_bitsPerPixel(record);
    const int g = addressingUnitBits(type, bits);
    const bool swizzled = recordFlags(record) & SHAPE_FLAG_SWIZZLED;
    int64_t offset = 0;
    int width = recordWidth(record);
    int height = recordHeight(record);
    // Adds up the levels before the requested one, leaving width and height at the size of that
    // level.
    for (int i = 0; i < level; ++i) {
        if (swizzled)
            offset += swizzledLevelBytes(bits, width, height) * 8;
        else
            offset += linearLevelBits(type, g, width, height);
        width = halve(width);
        height = halve(height);
    }
    int elementBits = sizingBits(bits);
    // From here on, coordinates and sizes count blocks, so the 16 pixels of a block share one
    // offset. In a 128-bit type 64 pixels wide, pixel (9, 5) is block (2, 1), at 2048 + 256 = 2304
    // bits.
    if (isBlockType(type)) {
        x /= 4;
        y /= 4;
        width = type == SHAPE_TYPE_BLOCK4 ? int(alignUp(width, 8) / 4) : int(ceilDiv(width, 4));
        height = int(ceilDiv(height, 4));
        elementBits = type == SHAPE_TYPE_BLOCK4 ? 4 : 8;
    }
    if (swizzled)
        return offset + SHAPE_swizzleBitOffset(x, y, width, height, elementBits);
    // Linear rows are padded to 128 bits: at 16 bits and width 10 a row takes 256, which puts
    // pixel (3, 2) at 560 bits.
    return offset + alignUp(int64_t(g) * width, 128) * y + int64_t(g) * x;
}

uint8_t* SHAPE_pixelAddress(const ShapeRecord* record, int x, int y, int level)
{
    // The division drops the bit position, so two neighbouring 4-bit pixels can share an address
    // and the caller has to pick the half.
    return SHAPE_data(record) + SHAPE_pixelBitOffset(record, x, y, level) / 8;
}

int SHAPE_validate(const ShapeRecord* chain)
{
    if (!chain)
        return 0;
    for (const ShapeRecord* record = chain; record; record = SHAPE_next(record)) {
        const int type = recordType(record);
        // Tests type codes only, not sizes or offsets. Packed types pass through the bit count of
        // their base type, and metadata needs its own test because it has none.
        if (SHAPE_typeBits(type) == 0 && !SHAPE_isMetadataType(type))
            return 0;
    }
    return 1;
}

// Entry k lies 16 + 8 * k bytes into the container, and the count is compared before that entry is
// read.
uint32_t* SHPM_getEntryName(const ShpmContainer* container, uint32_t k, uint32_t* out)
{
    *out = k < container->entryCount ? SHPM_entries(container)[k].name : 0;
    return out;
}
