// SHAPE images: chains of 16-byte-header records holding pixels with mip levels, palettes and
// metadata; and SHPM containers, which bundle chains under four-character names.
#pragma once

#include <cstddef>
#include <cstdint>

struct ShapeRecord {
    uint8_t type;
    uint8_t nextOffset[3];  // 24 bits from this record's first byte to the next; 0 for the last
    uint16_t width;         // palette: entry count
    uint16_t height;        // palette: 1
    uint32_t reserved;
    uint32_t flags;
};
static_assert(sizeof(ShapeRecord) == 16);
static_assert(offsetof(ShapeRecord, width) == 4 && offsetof(ShapeRecord, height) == 6 &&
              offsetof(ShapeRecord, flags) == 12);

inline constexpr uint32_t SHAPE_FLAG_DATA_OFFSET = 0x1000;  // data at record + the word at offset 16
inline constexpr uint32_t SHAPE_FLAG_SWIZZLED = 0x2000;
inline constexpr int SHAPE_MIP_SHIFT = 28;                 // bits 28-31: mip levels after the first
inline constexpr uint8_t SHAPE_TYPE_PACKED = 0x80;         // data is an LzPack stream

inline constexpr uint8_t SHAPE_TYPE_BLOCK4 = 0x45;   // 4x4 blocks of 64 bits
inline constexpr uint8_t SHAPE_TYPE_BLOCK8A = 0x46;  // 4x4 blocks of 128 bits
inline constexpr uint8_t SHAPE_TYPE_BLOCK8B = 0x47;
inline constexpr uint8_t SHAPE_TYPE_EXTRA = 0x69;    // 'i'
inline constexpr uint8_t SHAPE_TYPE_N = 0x6E;        // 'n'
inline constexpr uint8_t SHAPE_TYPE_COMMENT = 0x6F;  // 'o'
inline constexpr uint8_t SHAPE_TYPE_NAME = 0x70;     // 'p'
inline constexpr uint8_t SHAPE_TYPE_TABLE = 0x7C;    // '|'

// Extra record: bit 4 of the 16-bit field at offset 6 says the field at offset 4 holds its length.
inline constexpr uint16_t SHAPE_EXTRA_SIZED = 0x10;
inline constexpr int SHAPE_EXTRA_DEFAULT_LENGTH = 64;

// The header's 24-bit next offset and the record it leads to (null at the chain's end).
uint32_t SHAPE_nextOffset(const ShapeRecord* record);
void SHAPE_setNextOffset(ShapeRecord* record, uint32_t offset);
ShapeRecord* SHAPE_next(const ShapeRecord* record);
int SHAPE_mipCount(const ShapeRecord* record);
uint8_t* SHAPE_data(const ShapeRecord* record);

ShapeRecord* SHAPE_create(int width, int height, int format, int paletteFormat, int mipCount, int heapFlags,
                          int commentLength, int extraLength);
int32_t SHAPE_allocSize(int width, int height, int format, int paletteFormat, int mipCount, int commentLength,
                        int extraLength);
// Sizes are computed in 64 bits; a total above INT32_MAX gives 0.
int32_t SHAPE_pixelBytes(int width, int height, int format, int mipCount);
int SHAPE_paletteEntries(int bits);
int SHAPE_bitsForFormat(int format);
int SHAPE_typeForFormat(int format);
int SHAPE_paletteTypeForFormat(int paletteFormat);
// Lays a chain out in a block of SHAPE_allocSize bytes; returns the block as the chain.
ShapeRecord* SHAPE_init(void* block, int width, int height, int format, int paletteFormat, int mipCount,
                        int commentLength, int extraLength);

int SHAPE_bitsPerPixel(const ShapeRecord* record);
int SHAPE_typeBits(int type);  // 15: 16-bit pixels with one alpha bit
bool SHAPE_isPaletteType(int type);
bool SHAPE_isImageType(int type);
bool SHAPE_isMetadataType(int type);
int32_t SHAPE_rowBytes(const ShapeRecord* record);
ShapeRecord* SHAPE_findPalette(const ShapeRecord* chain);
int32_t SHAPE_recordSize(const ShapeRecord* record);
int32_t SHAPE_imageBytes(int type, int width, int height, int levels, bool swizzled);
int64_t SHAPE_pixelBitOffset(const ShapeRecord* record, int x, int y, int level);
uint8_t* SHAPE_pixelAddress(const ShapeRecord* record, int x, int y, int level);
int32_t SHAPE_swizzleBitOffset(int x, int y, int width, int height, int bits);
int SHAPE_validate(const ShapeRecord* chain);
void SHAPE_free(ShapeRecord* chain);

struct ShpmEntry {
    uint32_t name;    // four characters in memory order
    uint32_t offset;  // of the entry's first record from the container's first byte
};
struct ShpmContainer {
    char magic[4];  // "SHPM"
    uint32_t totalSize;
    uint32_t entryCount;
    uint32_t group;
    // entryCount ShpmEntry records follow
};
static_assert(sizeof(ShpmContainer) == 16 && offsetof(ShpmContainer, entryCount) == 8);
static_assert(sizeof(ShpmEntry) == 8);

inline const ShpmEntry* SHPM_entries(const ShpmContainer* container)
{
    return reinterpret_cast<const ShpmEntry*>(container + 1);
}

// Stores entry k's name through out, or 0 when k is past the entries; returns out.
uint32_t* SHPM_getEntryName(const ShpmContainer* container, uint32_t k, uint32_t* out);
