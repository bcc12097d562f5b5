/*
 * Checks the layout of shape records: how many bits each type takes, how many bytes an image or a
 * whole chain needs, where a given pixel lies, and how a reader steps from record to record. The
 * expected numbers are written out by hand, so the sizes SHAPE_allocSize promises, the chain
 * SHAPE_init lays down and the sizes SHAPE_recordSize measures are held to the same arithmetic.
 * Chains come from two places: lay() builds them in memory, and the ShapeContainer fixture has
 * make_shape.py write a container file that is read back. Address tests mostly use a bare header
 * on the stack, because they compare addresses and do not read pixels.
 */
#include "tusk/shape.h"

#include "file_test_support.h"

#include <cstring>
#include <string>
#include <vector>

using filetest::Bytes;

namespace {

// A chain laid out by SHAPE_init in an ordinary buffer of SHAPE_allocSize bytes.
struct Laid {
    // Owns the memory that chain points into, so chain is good only while this vector lives and is
    // not resized. Moving a Laid keeps the buffer and the pointer together; a copy's chain would
    // still point into the original.
    std::vector<uint8_t> block;
    ShapeRecord* chain = nullptr;
};

// Asks SHAPE_allocSize for the size and passes the same arguments to SHAPE_init, so a test that
// compares the chain with block.size() compares the two functions. The buffer is filled with 0xEE
// first, which lets a test tell bytes that SHAPE_init wrote from bytes it left alone.
Laid lay(int width, int height, int format, int paletteFormat = 0, int mips = 0, int comment = 0, int extra = 0)
{
    Laid laid;
    const int32_t size = SHAPE_allocSize(width, height, format, paletteFormat, mips, comment, extra);
    EXPECT_GT(size, 0);
    laid.block.assign(size_t(size), 0xEE);
    laid.chain = SHAPE_init(laid.block.data(), width, height, format, paletteFormat, mips, comment, extra);
    return laid;
}

// Builds a record with no chain and no pixels behind it. The mip count shares the flags word with
// the flag bits, so it is shifted into place and combined with them. Width and height are cut to
// 16 bits, so 65535 is the largest value that survives.
ShapeRecord header(int type, int width, int height, int mips = 0, uint32_t flags = 0)
{
    ShapeRecord record{};
    record.type = uint8_t(type);
    record.width = uint16_t(width);
    record.height = uint16_t(height);
    record.flags = flags | uint32_t(mips) << SHAPE_MIP_SHIFT;
    return record;
}

// The result is signed: it is positive when the second address is the later one.
ptrdiff_t bytesBetween(const void* from, const void* to)
{
    return static_cast<const uint8_t*>(to) - static_cast<const uint8_t*>(from);
}

// A bit count of 0 marks a type that has no pixel size. Such types are neither palettes nor images
// here, and no type in the table is both.
TEST(ShapeTypes, BitCountsAndKinds)
{
    struct Case {
        int type, bits;
        bool palette, image;
    };
    const Case cases[] = {
        {0x5C, 4, false, true},  {0x45, 4, false, true},  {0x5D, 8, false, true},   {0x46, 8, false, true},
        {0x1C, 12, false, true}, {0x59, 15, false, true}, {0x39, 15, true, false},  {0x58, 16, false, true},
        {0x38, 16, true, false}, {0x22, 24, true, false}, {0x5B, 32, false, true},  {0x3B, 32, true, false},
        {0xDB, 32, false, true}, {0x07, 0, false, false}, {0x23, 0, false, false},  {0x69, 0, false, false},
        {0x6F, 0, false, false}, {0x7C, 0, false, false}, {0x00, 0, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SHAPE_typeBits(c.type), c.bits) << std::hex << c.type;
        EXPECT_EQ(SHAPE_isPaletteType(c.type), c.palette) << std::hex << c.type;
        EXPECT_EQ(SHAPE_isImageType(c.type), c.image) << std::hex << c.type;
    }
    for (int type : {0x69, 0x6E, 0x6F, 0x70, 0x7C})
        EXPECT_TRUE(SHAPE_isMetadataType(type));
    // 0x5A is checked through a record rather than by type number, so the path that reads the type
    // from the header is covered too.
    const ShapeRecord record = header(0x5A, 1, 1);
    EXPECT_EQ(SHAPE_bitsPerPixel(&record), 16);
}

// Formats are decimal names for pixel layouts, and several may share one type: 555 and 1555 both
// give 0x59. Only 15, 16 and 32 give a palette type in this table, so 565 can describe an image
// but not a palette. An unknown format such as 7 or 24 gives 0 from all three functions.
TEST(ShapeTypes, FormatTables)
{
    struct Case {
        int format, type, paletteType, bits;
    };
    const Case cases[] = {
        {4, 0x5C, 0, 4},      {8, 0x5D, 0, 8},       {15, 0x59, 0x39, 15}, {555, 0x59, 0, 15},
        {1555, 0x59, 0, 15},  {16, 0x58, 0x38, 16},  {565, 0x58, 0, 16},   {4444, 0x5A, 0, 16},
        {32, 0x5B, 0x3B, 32}, {8888, 0x5B, 0, 32},   {7, 0, 0, 0},         {24, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SHAPE_typeForFormat(c.format), c.type) << c.format;
        EXPECT_EQ(SHAPE_paletteTypeForFormat(c.format), c.paletteType) << c.format;
        EXPECT_EQ(SHAPE_bitsForFormat(c.format), c.bits) << c.format;
    }
    // Format 0 counts as 32 bits, unlike other unlisted formats, which give 0.
    EXPECT_EQ(SHAPE_bitsForFormat(0), 32);
    // Only 4-bit and 8-bit indices have a palette: 2^4 is 16 entries and 2^8 is 256. At 16 bits
    // the answer is 0, meaning none.
    EXPECT_EQ(SHAPE_paletteEntries(4), 16);
    EXPECT_EQ(SHAPE_paletteEntries(8), 256);
    EXPECT_EQ(SHAPE_paletteEntries(16), 0);
}

// Pixel bytes exclude the record header, and 0 means the size was refused.
TEST(ShapeSizes, PixelBytes)
{
    struct Case {
        int width, height, format, mips;
        int32_t bytes;
    };
    // Each level is its padded row size times its height, and each dimension halves down to no
    // less than 1. For 16 by 16 at 8 bits, level 0 is 16 * 16 = 256 bytes; level 1 has 8-byte rows
    // padded to 16, so 8 * 16 = 128. For 8 by 1 at 32 bits the rows are 32, 16, 8 and 4 bytes,
    // padded to 32, 16, 16 and 16. The largest accepted case is one row short of 2^31 bytes.
    const Case cases[] = {
        {8, 8, 8, 0, 128},
        {3, 1, 32, 0, 16},                   // rows are padded to 16 bytes
        {16, 16, 8, 4, 256 + 128 + 64 + 32 + 16},
        {4, 4, 32, 10, 64 + 32 + 16},        // stops after the 1x1 level
        {8, 1, 32, 5, 32 + 16 + 16 + 16},
        {5, 3, 555, 0, 3 * 16},
        {65536, 1, 8, 0, 65536},
        {65536, 8191, 32, 0, 65536 * 4 * 8191},
        // Refused.
        {65537, 1, 32, 0, 0},
        {40000, 40000, 32, 0, 0},            // more than 1,000,000,000 pixels
        {40000, 25000, 32, 0, 0},            // 4,000,000,000 bytes: above INT32_MAX
        {65536, 8192, 32, 0, 0},             // exactly 2^31 bytes
        {0, 8, 32, 0, 0},
        {8, 0, 32, 0, 0},
        {8, 8, 7, 0, 0},
        {8, 8, 32, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SHAPE_pixelBytes(c.width, c.height, c.format, c.mips), c.bytes)
            << c.width << "x" << c.height << " format " << c.format << " mips " << c.mips;
    EXPECT_EQ(SHAPE_pixelBytes(8, 8, 0, 0), SHAPE_pixelBytes(8, 8, 32, 0));
}

// A block is the sum of its records. For 8 by 8 at 8 bits with a 32-bit palette, the image takes
// 16 + 8 * 16 = 144 bytes and the palette 16 + 256 * 4 = 1040, together 1184. A comment adds 8
// bytes plus its length, so 5 gives 13, and an extra part adds 16 plus its length, so 64 gives 80.
// A length of 0 adds no record.
TEST(ShapeSizes, AllocSize)
{
    EXPECT_EQ(SHAPE_allocSize(8, 8, 8, 32, 0, 0, 0), 16 + 128 + 1024 + 16);
    EXPECT_EQ(SHAPE_allocSize(8, 8, 4, 16, 0, 0, 0), 144 + 32 + 16);
    EXPECT_EQ(SHAPE_allocSize(8, 8, 8, 32, 0, 5, 64), 1184 + 13 + 80);
    EXPECT_EQ(SHAPE_allocSize(8, 8, 32, 32, 0, 0, 0), 16 + 256);  // no palette above 8 bits
    EXPECT_EQ(SHAPE_allocSize(8, 8, 8, 0, 0, 0, 0), 16 + 128);
    // A 1,000,000,000-byte image fits; a comment that pushes the block past INT32_MAX does not.
    EXPECT_GT(SHAPE_allocSize(40000, 25000, 8, 32, 0, 0, 0), 1000000000);
    EXPECT_EQ(SHAPE_allocSize(40000, 25000, 8, 32, 0, 1200000000, 0), 0);
    EXPECT_EQ(SHAPE_allocSize(65537, 1, 8, 32, 0, 0, 0), 0);
    EXPECT_EQ(SHAPE_allocSize(8, 8, 8, 24, 0, 0, 0), 0);  // a palette format without a type
    EXPECT_EQ(SHAPE_allocSize(8, 8, 8, 32, 0, -1, 0), 0);
    EXPECT_EQ(SHAPE_allocSize(8, 8, 8, 32, 0, 0, 0x10000), 0);  // more than the record can describe
}

// Unlike SHAPE_pixelBytes, these sizes include the 16-byte header, and they start from a type
// rather than a format. A size that cannot be given is 0, without the header.
TEST(ShapeSizes, ImageBytes)
{
    struct Case {
        int type, width, height, levels;
        bool swizzled;
        int32_t bytes;
    };
    // Swizzled images are counted in blocks of 128 bytes, 16 bytes wide and 8 rows high, so a
    // block is 4 pixels wide at 32 bits and 32 pixels wide at 4 bits. The 64 by 16 case at 4 bits
    // has 2 * 2 blocks at level 0 and one at level 1. The 0x45 case is widened to 8 pixels, which
    // are 4 bytes, and each of its 4 rows is then padded to 16 bytes, giving 64.
    const Case cases[] = {
        {0x5D, 8, 8, 0, false, 16 + 128},
        {0x5B, 2, 2, 3, false, 16 + 32 + 16 + 16 + 16},  // counts every level, even past 1x1
        {0x3B, 256, 1, 0, false, 16 + 1024},
        {0x38, 1, 1, 0, false, 16 + 16},
        {0x45, 4, 4, 0, false, 16 + 16 * 4},     // width aligned to 8, height to 4
        {0x46, 6, 6, 0, false, 16 + 16 * 8},     // both aligned to 4
        {0x5B, 32, 8, 0, true, 16 + 8 * 128},
        {0x5C, 64, 16, 1, true, 16 + 2 * 2 * 128 + 1 * 1 * 128},
        {0x5B, 4, 8, 3, true, 16 + 3 * 128},     // partial blocks count whole; a level 0 wide holds nothing
        {0x04, 16, 16, 0, true, 0},              // 24 bits cannot be swizzled
        {0x07, 16, 16, 0, false, 0},             // no bit count
        {0x5B, 65535, 65535, 0, false, 0},       // above INT32_MAX
    };
    for (const Case& c : cases)
        EXPECT_EQ(SHAPE_imageBytes(c.type, c.width, c.height, c.levels, c.swizzled), c.bytes)
            << std::hex << c.type << std::dec << " " << c.width << "x" << c.height << " levels " << c.levels
            << (c.swizzled ? " swizzled" : "");
}

// The smallest paletted chain, checked field by field. The image record is 16 + 128 bytes, so the
// palette header must start at byte 144, and the palette ends the chain.
TEST(ShapeInit, PalettedImageWithGreyRamp)
{
    Laid laid = lay(8, 8, 8, 32);
    ASSERT_EQ(laid.block.size(), 1184u);
    ShapeRecord* image = laid.chain;
    EXPECT_EQ(image->type, 0x5D);
    EXPECT_EQ(SHAPE_nextOffset(image), 144u);
    EXPECT_EQ(image->width, 8);
    EXPECT_EQ(image->height, 8);
    EXPECT_EQ(SHAPE_rowBytes(image), 16);
    EXPECT_EQ(SHAPE_data(image), laid.block.data() + 16);
    ShapeRecord* palette = SHAPE_next(image);
    ASSERT_EQ(palette, SHAPE_findPalette(image));
    EXPECT_EQ(palette->type, 0x3B);
    EXPECT_EQ(palette->width, 256);
    EXPECT_EQ(palette->height, 1);
    EXPECT_EQ(SHAPE_next(palette), nullptr);
    // With a 32-bit palette, entry i is written as i, i, i, 255: an opaque grey ramp, so an index
    // shows up as its own brightness.
    const uint8_t* entries = SHAPE_data(palette);
    for (int i = 0; i < 256; ++i) {
        const uint8_t expected[4] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
        ASSERT_EQ(std::memcmp(entries + 4 * i, expected, 4), 0) << i;
    }
    EXPECT_EQ(laid.block[16], 0xEE);  // pixels are not cleared
    EXPECT_EQ(SHAPE_validate(image), 1);
}

// Walks each chain twice over: by the links between records and by the sizes computed from the
// headers. Both must agree, and the last record must end exactly where the block does.
TEST(ShapeInit, ChainsMeasureToTheirBlock)
{
    struct Case {
        int width, height, format, paletteFormat, mips, comment, extra;
        int records;
    };
    // The 64 by 32 case has pixel levels of 2048, 512, 128 and 64 bytes, so its image record is
    // 2768 bytes; with a 1040-byte palette and an 80-byte extra record the block is 3888. No case
    // asks for levels beyond 1x1, because SHAPE_pixelBytes stops there while SHAPE_imageBytes goes
    // on counting. A new case should keep to that: 16 by 16 with 4 mips reaches 1x1 exactly.
    const Case cases[] = {
        {8, 8, 8, 32, 0, 0, 0, 2},   {8, 8, 4, 16, 0, 0, 0, 2},    {33, 7, 4, 15, 0, 9, 0, 3},
        {64, 32, 8, 32, 3, 0, 64, 3}, {16, 16, 8, 16, 4, 7, 20, 4}, {13, 5, 32, 0, 2, 3, 64, 3},
        {1, 1, 0, 0, 0, 0, 0, 1},    {100, 3, 4444, 0, 5, 1, 1, 3},
    };
    for (const Case& c : cases) {
        Laid laid = lay(c.width, c.height, c.format, c.paletteFormat, c.mips, c.comment, c.extra);
        int records = 0;
        int64_t measured = 0;
        for (const ShapeRecord* r = laid.chain; r; r = SHAPE_next(r)) {
            ++records;
            const int32_t size = SHAPE_recordSize(r);
            const ShapeRecord* next = SHAPE_next(r);
            if (next) {
                EXPECT_EQ(bytesBetween(r, next), size) << "record " << records << " of case " << c.width;
            }
            // Overwritten on each pass, so after the loop it holds the end of the last record,
            // whose size no link can confirm.
            measured = bytesBetween(laid.block.data(), r) + size;
        }
        EXPECT_EQ(records, c.records) << c.width;
        EXPECT_EQ(measured, int64_t(laid.block.size())) << c.width;
        EXPECT_EQ(SHAPE_validate(laid.chain), 1);
        EXPECT_EQ(SHAPE_mipCount(laid.chain), c.mips);
    }
}

// Palettes of 15 and 16 bits get no grey ramp; every bit is set instead. Both store an entry in 2
// bytes, so the 16 entries of a 4-bit image fill the 32 bytes checked here.
TEST(ShapeInit, PaletteBelowThirtyTwoBitsIsOpaqueWhite)
{
    for (int format : {15, 16}) {
        Laid laid = lay(4, 4, 4, format);
        const ShapeRecord* palette = SHAPE_findPalette(laid.chain);
        ASSERT_NE(palette, nullptr);
        EXPECT_EQ(palette->width, 16);
        const uint8_t* entries = SHAPE_data(palette);
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(entries[i], 0xFF);
    }
}

// A level starts after all the larger ones, padding included. Level 0 is 256 bytes and level 1 has
// 8 rows of 16, so level 2 starts at 384. Inside a level the address is the row times the padded
// row size plus the column: (5, 1) in level 1 is 256 + 16 + 5.
TEST(ShapeAddress, LinearMipLevels)
{
    Laid laid = lay(16, 16, 8, 32, 3);
    const uint8_t* data = SHAPE_data(laid.chain);
    EXPECT_EQ(SHAPE_pixelAddress(laid.chain, 0, 0, 2), data + 256 + 128);
    EXPECT_EQ(SHAPE_pixelAddress(laid.chain, 3, 2, 0), data + 2 * 16 + 3);
    EXPECT_EQ(SHAPE_pixelAddress(laid.chain, 5, 1, 1), data + 256 + 16 + 5);
    const ShapeRecord narrow = header(0x5B, 3, 4);
    EXPECT_EQ(SHAPE_rowBytes(&narrow), 16);
    // Offsets here are in bits: two padded rows of 128 bits plus one 32-bit pixel.
    EXPECT_EQ(SHAPE_pixelBitOffset(&narrow, 1, 2, 0), 2 * 128 + 32);
    // Four-bit pixels can start in the middle of a byte, which is why a bit offset is needed:
    // pixel 3 starts at bit 12 of its row.
    const ShapeRecord nibbles = header(0x5C, 8, 2);
    EXPECT_EQ(SHAPE_pixelBitOffset(&nibbles, 3, 1, 0), 128 + 12);
}

// At 32 bits a block holds 4 by 8 pixels, and its rows of 16 bytes lie one after another. Stepping
// 4 pixels right therefore moves 128 bytes, while one row down moves only 16. Pixel (5, 9) is in
// block column 1 of block row 1; with 8 blocks to a row that is block 9, and inside it the pixel
// is at (1, 1), adding 16 + 4 bytes.
TEST(ShapeAddress, Swizzled)
{
    const ShapeRecord image = header(0x5B, 32, 16, 1, SHAPE_FLAG_SWIZZLED);
    const uint8_t* data = SHAPE_data(&image);
    EXPECT_EQ(SHAPE_pixelAddress(&image, 4, 0, 0) - data, 128);
    EXPECT_EQ(SHAPE_pixelAddress(&image, 0, 1, 0) - data, 16);
    EXPECT_EQ(SHAPE_pixelAddress(&image, 1, 0, 0) - data, 4);
    EXPECT_EQ(SHAPE_pixelAddress(&image, 0, 8, 0) - data, 8 * 128);  // second block row
    EXPECT_EQ(SHAPE_pixelAddress(&image, 5, 9, 0) - data, 9 * 128 + 16 + 4);
    EXPECT_EQ(SHAPE_pixelAddress(&image, 0, 0, 1) - data, 16 * 128);  // after level 0's 16 blocks
    // The arguments are x, y, width, height and bits per pixel, and a block is 1024 bits. At 8
    // bits a block is 16 pixels wide, so x 17 is pixel 1 of block 1.
    EXPECT_EQ(SHAPE_swizzleBitOffset(17, 3, 64, 8, 8), 1 * 1024 + 3 * 128 + 1 * 8);
    EXPECT_EQ(SHAPE_swizzleBitOffset(33, 0, 64, 8, 4), 1 * 1024 + 4);
    // 15-bit pixels are placed as 16-bit ones: a block is 8 pixels wide and the step between
    // pixels is 16 bits.
    EXPECT_EQ(SHAPE_swizzleBitOffset(9, 0, 64, 8, 15), 1 * 1024 + 16);
    // 24 bits has no swizzled layout, so the offset is 0 whatever the position.
    EXPECT_EQ(SHAPE_swizzleBitOffset(9, 5, 64, 8, 24), 0);
}

// Block formats store 4 by 4 pixel blocks, so the address is that of the block holding the pixel:
// (5, 3) on 0x45 gives the start of the second block. A 0x45 block takes 8 bytes and a 0x47 block
// 16. The 12 by 8 image of type 0x47 has 3 blocks across and 2 down, so its level 1 starts at 2 *
// 3 * 16 = 96.
TEST(ShapeAddress, BlockFormats)
{
    const ShapeRecord dxt1 = header(0x45, 16, 16, 2);
    const uint8_t* data = SHAPE_data(&dxt1);
    EXPECT_EQ(SHAPE_pixelAddress(&dxt1, 5, 3, 0) - data, 8);     // second 64-bit block
    EXPECT_EQ(SHAPE_pixelAddress(&dxt1, 0, 4, 0) - data, 32);    // a row of four blocks
    EXPECT_EQ(SHAPE_pixelAddress(&dxt1, 0, 0, 1) - data, 128);
    const ShapeRecord narrowDxt1 = header(0x45, 4, 8);
    EXPECT_EQ(SHAPE_pixelAddress(&narrowDxt1, 0, 4, 0) - SHAPE_data(&narrowDxt1), 16);  // width aligned to 8
    const ShapeRecord dxt5 = header(0x47, 12, 8, 1);
    EXPECT_EQ(SHAPE_pixelAddress(&dxt5, 9, 0, 0) - SHAPE_data(&dxt5), 2 * 16);
    EXPECT_EQ(SHAPE_pixelAddress(&dxt5, 0, 4, 0) - SHAPE_data(&dxt5), 3 * 16);
    EXPECT_EQ(SHAPE_pixelAddress(&dxt5, 0, 0, 1) - SHAPE_data(&dxt5), 2 * 3 * 16);
}

// The start of level n must equal the size of levels 0 to n - 1, less the 16-byte header that
// SHAPE_imageBytes adds.
TEST(ShapeAddress, LevelStartsAgreeWithImageBytes)
{
    struct Case {
        int type, width, height;
        bool swizzled;
    };
    // For 0x45 and 0x46, sizes are counted in pixel rows padded to 16 bytes while addresses go by
    // packed blocks, and the two meet only when rows need no padding. The widths are chosen for
    // that: 128 pixels of type 0x45 are 64 bytes a row, then 32, then 16 at level 2, the last
    // level measured.
    const Case cases[] = {{0x5D, 64, 32, false}, {0x5C, 128, 64, false}, {0x5B, 16, 64, false},
                          {0x58, 40, 24, false}, {0x45, 128, 128, false}, {0x46, 64, 64, false},
                          {0x5D, 128, 64, true}, {0x5B, 64, 64, true},   {0x5C, 256, 128, true}};
    for (const Case& c : cases) {
        const ShapeRecord image = header(c.type, c.width, c.height, 3, c.swizzled ? SHAPE_FLAG_SWIZZLED : 0);
        for (int level = 1; level <= 3; ++level)
            EXPECT_EQ(SHAPE_pixelAddress(&image, 0, 0, level) - SHAPE_data(&image),
                      SHAPE_imageBytes(c.type, c.width, c.height, level - 1, c.swizzled) - 16)
                << std::hex << c.type << std::dec << " level " << level;
    }
}

// With SHAPE_FLAG_DATA_OFFSET set, the 32-bit word right after the header says where the pixels
// are, counted from the start of the record. The word must therefore directly follow head in the
// struct. Pixel (2, 1) then lies one 16-byte row and 2 bytes beyond that point.
TEST(ShapeAddress, DataAtAnOffset)
{
    struct Indirect {
        ShapeRecord head;
        uint32_t dataOffset;
    } indirect{header(0x5D, 16, 4, 0, SHAPE_FLAG_DATA_OFFSET), 4096};
    EXPECT_EQ(SHAPE_data(&indirect.head), reinterpret_cast<uint8_t*>(&indirect) + 4096);
    EXPECT_EQ(SHAPE_pixelAddress(&indirect.head, 2, 1, 0), reinterpret_cast<uint8_t*>(&indirect) + 4096 + 18);
}

// Gives each test its own scratch directory and removes it afterwards. Tests describe a container
// in JSON, make() turns it into bytes, and chainOf() finds an entry's first record in them.
class ShapeContainer : public ::testing::Test {
protected:
    void SetUp() override { scratch = filetest::makeScratchDir("shape"); }
    void TearDown() override { filetest::removeTree(scratch); }

    // Writes the description to a file, runs make_shape.py on it and returns the bytes of the
    // result. Both file names are fixed, so a second call in one test replaces the files of the
    // first; the bytes already returned are not affected.
    Bytes make(const std::string& description)
    {
        const std::string in = scratch + "/shapes.json";
        const std::string out = scratch + "/shapes.shpm";
        filetest::writeFile(in, Bytes(description.begin(), description.end()));
        EXPECT_EQ(filetest::run(filetest::tool("make_shape.py") + " " + in + " " + out), 0);
        return filetest::readFile(out);
    }

    // Entry offsets count from the start of the container. The result points into the container's
    // bytes, so the container must outlive it.
    static const ShapeRecord* chainOf(const Bytes& container, int k)
    {
        const auto* shpm = reinterpret_cast<const ShpmContainer*>(container.data());
        return reinterpret_cast<const ShapeRecord*>(container.data() + SHPM_entries(shpm)[k].offset);
    }

    // Copies the four characters as they lie in memory, so the word compares equal to a name read
    // from the file on any byte order.
    static uint32_t fourCC(const char* name)
    {
        uint32_t word;
        std::memcpy(&word, name, 4);
        return word;
    }

    std::string scratch;
};

// Types are decimal in JSON: 93 is 0x5D and 56 is 0x38. The image record takes bytes 32 to 175 and
// the palette 32 bytes more, up to 208; pad_to then brings the file to 224.
TEST_F(ShapeContainer, DefaultTexture)
{
    const Bytes container = make(R"({"group": "G359", "filler": "00000000", "pad_to": 224,
        "entries": [{"name": "0000", "records": [{"type": 93, "width": 8, "height": 8},
                                                 {"type": 56, "width": 1, "height": 1}]}]})");
    ASSERT_EQ(container.size(), 224u);
    const auto* shpm = reinterpret_cast<const ShpmContainer*>(container.data());
    EXPECT_EQ(std::memcmp(shpm->magic, "SHPM", 4), 0);
    ASSERT_EQ(shpm->entryCount, 1u);
    EXPECT_EQ(SHPM_entries(shpm)[0].offset, 32u);
    // Starts at a value the name cannot have, so the check below proves that the call wrote it.
    uint32_t name = 0xFFFFFFFF;
    EXPECT_EQ(SHPM_getEntryName(shpm, 0, &name), &name);
    EXPECT_EQ(name, fourCC("0000"));
    const ShapeRecord* image = chainOf(container, 0);
    ASSERT_EQ(SHAPE_validate(image), 1);
    EXPECT_EQ(image->type, 0x5D);
    EXPECT_EQ(SHAPE_nextOffset(image), 144u);
    EXPECT_EQ(SHAPE_recordSize(image), 144);
    const ShapeRecord* palette = SHAPE_findPalette(image);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->type, 0x38);
    // A search that starts on a palette finds that same record, so the search includes its
    // starting point.
    EXPECT_EQ(SHAPE_findPalette(palette), palette);
    // One 16-bit entry is 2 bytes, padded to a 16-byte row, plus the 16-byte header.
    EXPECT_EQ(SHAPE_recordSize(palette), 32);
}

// Mixes swizzled, block and linear images with metadata records, so the distance the tool wrote
// can be compared with the size computed from each header. The first image, 64 by 32 at 4 bits,
// has 8, 2 and 1 blocks in its three levels: 11 * 128 + 16 = 1424 bytes.
TEST_F(ShapeContainer, EntriesWalkAndMeasure)
{
    const Bytes container = make(R"({"entries": [
        {"name": "0001", "records": [{"type": 92, "width": 64, "height": 32, "mips": 2, "swizzled": true},
                                     {"type": 57, "width": 16, "height": 1}, {"comment": "made by a test"}]},
        {"name": "0002", "records": [{"type": 69, "width": 20, "height": 12, "mips": 3},
                                     {"name": "ab"}, {"table": 3}, {"extra": 0}, {"extra": 24}]},
        {"name": "0003", "records": [{"type": 91, "width": 5, "height": 5, "mips": 4}]},
        {"name": "0004", "records": [{"type": 70, "width": 36, "height": 8, "mips": 1}, {"type": 7, "width": 1, "height": 1}]}
    ]})");
    const auto* shpm = reinterpret_cast<const ShpmContainer*>(container.data());
    ASSERT_EQ(shpm->entryCount, 4u);
    const char* const names[] = {"0001", "0002", "0003", "0004"};
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t name = 0;
        SHPM_getEntryName(shpm, k, &name);
        EXPECT_EQ(name, fourCC(names[k]));
    }
    // Index 4 is one past the last entry: the name is overwritten with 0 rather than left as it
    // was.
    uint32_t past = 0xFFFFFFFF;
    SHPM_getEntryName(shpm, 4, &past);
    EXPECT_EQ(past, 0u);
    // Stops before the fourth entry, whose chain is expected to fail validation below. The inner
    // loop leaves out each chain's last record, which has no following record to measure against.
    for (int k = 0; k < 3; ++k) {
        const ShapeRecord* chain = chainOf(container, k);
        ASSERT_EQ(SHAPE_validate(chain), 1) << k;
        for (const ShapeRecord* r = chain; SHAPE_next(r); r = SHAPE_next(r))
            EXPECT_EQ(SHAPE_recordSize(r), int32_t(SHAPE_nextOffset(r))) << "entry " << k << " type " << int(r->type);
    }
    EXPECT_EQ(SHAPE_findPalette(chainOf(container, 1)), nullptr);
    // The second record of the last chain has a type without a bit count.
    EXPECT_EQ(SHAPE_validate(chainOf(container, 3)), 0);
    EXPECT_EQ(SHAPE_validate(nullptr), 0);
}

// Metadata records have no pixels, so their sizes come from other rules than image sizes do.
TEST_F(ShapeContainer, MetadataSizes)
{
    const Bytes container = make(R"({"entries": [{"name": "meta", "records": [
        {"comment": "hello"}, {"name": "ab"}, {"table": 3}, {"extra": 0}, {"extra": 20}]}]})");
    // In the order of the records above. The comment is 8 bytes plus 5 characters, and the 20-byte
    // extra is 16 + 20. An extra given as 0 measures 80, the same as one of 64 bytes, so 0 does
    // not mean an empty record in the container.
    const int32_t expected[] = {13, 7, 32, 80, 36};
    const ShapeRecord* r = chainOf(container, 0);
    for (int32_t size : expected) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(SHAPE_recordSize(r), size) << int(r->type);
        r = SHAPE_next(r);
    }
    ShapeRecord unsized = header(0x69, 0, 0);
    EXPECT_EQ(SHAPE_recordSize(&unsized), 16);
}

// The size of a packed image cannot come from its width and height, since it depends on how well
// the data compressed. It must be 16 bytes of header plus the exact length of the stream, with no
// padding.
TEST_F(ShapeContainer, PackedRecordMeasuresItsStream)
{
    const Bytes stream = filetest::lzpackEncode(scratch, filetest::compressibleData(5000, 7));
    std::string hex;
    // JSON cannot hold raw bytes, so each byte is written as two hex digits, high half first.
    for (uint8_t byte : stream) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    // The comment record gives the packed one a successor, and so a link to compare its measured
    // size with.
    const Bytes container = make(R"({"entries": [{"name": "pack", "records": [{"packed": 221, "stream": ")" +
                                 hex + R"("}, {"comment": "after"}]}]})");
    const ShapeRecord* packed = chainOf(container, 0);
    EXPECT_EQ(packed->type, 0xDD);
    EXPECT_EQ(SHAPE_recordSize(packed), int32_t(16 + stream.size()));
    EXPECT_EQ(SHAPE_recordSize(packed), int32_t(SHAPE_nextOffset(packed)));
    EXPECT_EQ(SHAPE_validate(packed), 1);
}

} // namespace
