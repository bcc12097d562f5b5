/*
 * Builds a complete bitmap font at compile time from text drawings and offers it as the debug
 * font. makeBuiltinImage fills one struct that holds header, glyph records, kerning count, atlas
 * and palette in a row, so the header's offsets are plain offsetof values. FONT_initBuiltin passes
 * that image to FONT_createTextures, keeps the result in FONT_builtinFont and registers an exit
 * hook; FONT_releaseBuiltin undoes these steps. The pointer doubles as the set-up flag, so
 * FONT_initBuiltin has to run before the font is used.
 */
#include "tusk/font.h"

#include "tusk/shape.h"
#include "tusk/thread.h"

#include <array>

namespace {

// Index i stands for code 32 + i in kBitmaps, in the record table and in the atlas alike, so 'A'
// (65) is index 33 in all three. Adding or removing a drawing means changing the count and keeping
// the codes contiguous.
constexpr int kFirstCode = 32;
constexpr int kGlyphCount = 111;  // codes 32 to 142
constexpr int kCell = 8;
// With 8-pixel cells the atlas holds 128 / 8 = 16 glyphs per row, so 111 glyphs take 7 rows, the
// top 56 of the 128 pixel lines.
constexpr int kAtlasSide = 128;
constexpr int kAtlasRowBytes = kAtlasSide * 4 / 8;
constexpr int kPaletteEntries = 16;

// Each glyph: 8 rows of 5 columns ('#' set), drawn one column in from the cell's left edge.
constexpr const char* kBitmaps[kGlyphCount] = {
    "..... ..... ..... ..... ..... ..... ..... .....",  // 32
    "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#.. .....",  // 33 '!'
    ".#.#. .#.#. .#.#. ..... ..... ..... ..... .....",  // 34 '"'
    ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#. .....",  // 35 '#'
    "..#.. .#### #.#.. .###. ..#.# ####. ..#.. .....",  // 36 '$'
    "##... ##..# ...#. ..#.. .#... #..## ...## .....",  // 37 '%'
    ".##.. #..#. #.#.. .#... #.#.# #..#. .##.# .....",  // 38 '&'
    "..#.. ..#.. .#... ..... ..... ..... ..... .....",  // 39 '''
    "...#. ..#.. .#... .#... .#... ..#.. ...#. .....",  // 40 '('
    ".#... ..#.. ...#. ...#. ...#. ..#.. .#... .....",  // 41 ')'
    "..... ..#.. #.#.# .###. #.#.# ..#.. ..... .....",  // 42 '*'
    "..... ..#.. ..#.. ##### ..#.. ..#.. ..... .....",  // 43 '+'
    "..... ..... ..... ..... ..... .##.. ..#.. .#...",  // 44 ','
    "..... ..... ..... ##### ..... ..... ..... .....",  // 45 '-'
    "..... ..... ..... ..... ..... .##.. .##.. .....",  // 46 '.'
    "..... ....# ...#. ..#.. .#... #.... ..... .....",  // 47 '/'
    ".###. #...# #..## #.#.# ##..# #...# .###. .....",  // 48 '0'
    "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###. .....",  // 49 '1'
    ".###. #...# ....# ...#. ..#.. .#... ##### .....",  // 50 '2'
    "##### ...#. ..#.. ...#. ....# #...# .###. .....",  // 51 '3'
    "...#. ..##. .#.#. #..#. ##### ...#. ...#. .....",  // 52 '4'
    "##### #.... ####. ....# ....# #...# .###. .....",  // 53 '5'
    "..##. .#... #.... ####. #...# #...# .###. .....",  // 54 '6'
    "##### ....# ...#. ..#.. .#... .#... .#... .....",  // 55 '7'
    ".###. #...# #...# .###. #...# #...# .###. .....",  // 56 '8'
    ".###. #...# #...# .#### ....# ...#. .##.. .....",  // 57 '9'
    "..... .##.. .##.. ..... .##.. .##.. ..... .....",  // 58 ':'
    "..... .##.. .##.. ..... .##.. ..#.. .#... .....",  // 59 ';'
    "...#. ..#.. .#... #.... .#... ..#.. ...#. .....",  // 60 '<'
    "..... ..... ##### ..... ##### ..... ..... .....",  // 61 '='
    ".#... ..#.. ...#. ....# ...#. ..#.. .#... .....",  // 62 '>'
    ".###. #...# ....# ...#. ..#.. ..... ..#.. .....",  // 63 '?'
    ".###. #...# ....# .##.# #.#.# #.#.# .###. .....",  // 64 '@'
    ".###. #...# #...# ##### #...# #...# #...# .....",  // 65 'A'
    "####. #...# #...# ####. #...# #...# ####. .....",  // 66 'B'
    ".###. #...# #.... #.... #.... #...# .###. .....",  // 67 'C'
    "###.. #..#. #...# #...# #...# #..#. ###.. .....",  // 68 'D'
    "##### #.... #.... ####. #.... #.... ##### .....",  // 69 'E'
    "##### #.... #.... ####. #.... #.... #.... .....",  // 70 'F'
    ".###. #...# #.... #.### #...# #...# .#### .....",  // 71 'G'
    "#...# #...# #...# ##### #...# #...# #...# .....",  // 72 'H'
    ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###. .....",  // 73 'I'
    "..### ...#. ...#. ...#. ...#. #..#. .##.. .....",  // 74 'J'
    "#...# #..#. #.#.. ##... #.#.. #..#. #...# .....",  // 75 'K'
    "#.... #.... #.... #.... #.... #.... ##### .....",  // 76 'L'
    "#...# ##.## #.#.# #.#.# #...# #...# #...# .....",  // 77 'M'
    "#...# #...# ##..# #.#.# #..## #...# #...# .....",  // 78 'N'
    ".###. #...# #...# #...# #...# #...# .###. .....",  // 79 'O'
    "####. #...# #...# ####. #.... #.... #.... .....",  // 80 'P'
    ".###. #...# #...# #...# #.#.# #..#. .##.# .....",  // 81 'Q'
    "####. #...# #...# ####. #.#.. #..#. #...# .....",  // 82 'R'
    ".#### #.... #.... .###. ....# ....# ####. .....",  // 83 'S'
    "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. .....",  // 84 'T'
    "#...# #...# #...# #...# #...# #...# .###. .....",  // 85 'U'
    "#...# #...# #...# #...# #...# .#.#. ..#.. .....",  // 86 'V'
    "#...# #...# #...# #.#.# #.#.# #.#.# .#.#. .....",  // 87 'W'
    "#...# #...# .#.#. ..#.. .#.#. #...# #...# .....",  // 88 'X'
    "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#.. .....",  // 89 'Y'
    "##### ....# ...#. ..#.. .#... #.... ##### .....",  // 90 'Z'
    ".###. .#... .#... .#... .#... .#... .###. .....",  // 91 '['
    "..... #.... .#... ..#.. ...#. ....# ..... .....",  // 92 '\\'
    ".###. ...#. ...#. ...#. ...#. ...#. .###. .....",  // 93 ']'
    "..#.. .#.#. #...# ..... ..... ..... ..... .....",  // 94 '^'
    "..... ..... ..... ..... ..... ..... ##### .....",  // 95 '_'
    ".#... ..#.. ...#. ..... ..... ..... ..... .....",  // 96 '`'
    "..... ..... .###. ....# .#### #...# .#### .....",  // 97 'a'
    "#.... #.... #.##. ##..# #...# #...# ####. .....",  // 98 'b'
    "..... ..... .###. #.... #.... #...# .###. .....",  // 99 'c'
    "....# ....# .##.# #..## #...# #...# .#### .....",  // 100 'd'
    "..... ..... .###. #...# ##### #.... .###. .....",  // 101 'e'
    "..##. .#..# .#... ###.. .#... .#... .#... .....",  // 102 'f'
    "..... ..... .#### #...# #...# .#### ....# .###.",  // 103 'g'
    "#.... #.... #.##. ##..# #...# #...# #...# .....",  // 104 'h'
    "..#.. ..... .##.. ..#.. ..#.. ..#.. .###. .....",  // 105 'i'
    "...#. ..... ..##. ...#. ...#. ...#. #..#. .##..",  // 106 'j'
    "#.... #.... #..#. #.#.. ##... #.#.. #..#. .....",  // 107 'k'
    ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###. .....",  // 108 'l'
    "..... ..... ##.#. #.#.# #.#.# #...# #...# .....",  // 109 'm'
    "..... ..... #.##. ##..# #...# #...# #...# .....",  // 110 'n'
    "..... ..... .###. #...# #...# #...# .###. .....",  // 111 'o'
    "..... ..... ####. #...# #...# ####. #.... #....",  // 112 'p'
    "..... ..... .#### #...# #...# .#### ....# ....#",  // 113 'q'
    "..... ..... #.##. ##..# #.... #.... #.... .....",  // 114 'r'
    "..... ..... .###. #.... .###. ....# ####. .....",  // 115 's'
    ".#... .#... ###.. .#... .#... .#..# ..##. .....",  // 116 't'
    "..... ..... #...# #...# #...# #..## .##.# .....",  // 117 'u'
    "..... ..... #...# #...# #...# .#.#. ..#.. .....",  // 118 'v'
    "..... ..... #...# #...# #.#.# #.#.# .#.#. .....",  // 119 'w'
    "..... ..... #...# .#.#. ..#.. .#.#. #...# .....",  // 120 'x'
    "..... ..... #...# #...# #...# .#### ....# .###.",  // 121 'y'
    "..... ..... ##### ...#. ..#.. .#... ##### .....",  // 122 'z'
    "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#. .....",  // 123 '{'
    "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. .....",  // 124 '|'
    ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#... .....",  // 125 '}'
    "..... ..... .#... #.#.# ...#. ..... ..... .....",  // 126 '~'
    "##### #...# #...# #...# #...# #...# ##### .....",  // 127
    "..#.. .###. #.#.# ..#.. ..#.. ..#.. ..#.. .....",  // 128
    "..#.. ..#.. ..#.. ..#.. #.#.# .###. ..#.. .....",  // 129
    "..... ..#.. .#... ##### .#... ..#.. ..... .....",  // 130
    "..... ..#.. ...#. ##### ...#. ..#.. ..... .....",  // 131
    "..... .###. #...# #...# #...# .###. ..... .....",  // 132
    "..... #...# .#.#. ..#.. .#.#. #...# ..... .....",  // 133
    "..... ##### #...# #...# #...# ##### ..... .....",  // 134
    "..... ..#.. .#.#. #...# #...# ##### ..... .....",  // 135
    "..... .###. ##### ##### ##### .###. ..... .....",  // 136
    "##### ##### ##### ##### ##### ##### ##### .....",  // 137
    "#.#.# .#.#. #.#.# .#.#. #.#.# .#.#. #.#.# .....",  // 138
    "..... ..... ..... ..#.. ..... ..... ..... .....",  // 139
    "..#.. .###. ##### ##### ##### .###. ..#.. .....",  // 140
    "#.... ##... ###.. ####. ###.. ##... #.... .....",  // 141
    "....# ...## ..### .#### ..### ...## ....# .....",  // 142
};

// Member order is the layout of the font image itself: offsets in the header and in the atlas
// record are taken from it, so a member that moves or grows moves the data those offsets reach.
struct BuiltinFontImage {
    FontImage header;
    uint8_t glyphs[kGlyphCount * FONT_SHORT_GLYPH_SIZE];
    // Stays 0, which makes a kerning table with no pairs after it.
    uint32_t kerningPairCount;
    // The records before it end at 128 + 111 * 12 = 1460 and the count at 1464, so the alignment
    // pads the atlas to offset 1472. It also aligns the whole struct to 16, so the atlas address
    // is a multiple of 16 as well.
    alignas(16) ShapeRecord atlas;
    uint8_t pixels[kAtlasRowBytes * kAtlasSide];
    ShapeRecord palette;
    uint8_t paletteEntries[kPaletteEntries * 4];
};
static_assert(offsetof(BuiltinFontImage, glyphs) == sizeof(FontImage));
static_assert(offsetof(BuiltinFontImage, atlas) % 16 == 0);
// The palette has to follow the last pixel byte without padding: 16 header bytes plus 64 * 128
// pixel bytes put it 8208 bytes after the atlas record.
static_assert(offsetof(BuiltinFontImage, palette) == offsetof(BuiltinFontImage, atlas) + 16 + sizeof(BuiltinFontImage::pixels));

// Stores the low byte first. Going byte by byte keeps this usable in a constant expression, where
// the record bytes could not be reinterpreted as a GlyphEntry.
constexpr void put16(uint8_t* at, int value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// The link to the next record is split into three bytes, low byte first, so it must stay below
// 2^24; the atlas passes 8208 (0x2010), stored as 10 20 00. It counts from this record's own
// start, not from the image's.
constexpr ShapeRecord shapeHeader(int type, int width, int height, uint32_t next)
{
    ShapeRecord record{};
    record.type = uint8_t(type);
    record.nextOffset[0] = uint8_t(next);
    record.nextOffset[1] = uint8_t(next >> 8);
    record.nextOffset[2] = uint8_t(next >> 16);
    record.width = uint16_t(width);
    record.height = uint16_t(height);
    return record;
}

// Fills the 12 bytes of a short GlyphEntry by position: code at 0, width at 2, height at 3, atlas
// x at 4, atlas y at 6, advance at 8. Bytes 9 to 11 are not written and rely on the image having
// been zeroed.
constexpr void writeGlyphRecord(uint8_t* record, int index)
{
    const int code = kFirstCode + index;
    // A space gets a 0 by 0 cell but still receives the full advance below, so it moves the pen
    // without covering any pixels.
    const int size = code == ' ' ? 0 : kCell;
    put16(record, code);
    record[2] = uint8_t(size);
    record[3] = uint8_t(size);
    // Cells run left to right, then down. 'A' is index 33: 33 % 16 = 1 gives x 8, and 33 / 16 = 2
    // gives y 16.
    put16(record + 4, index % (kAtlasSide / kCell) * kCell);
    put16(record + 6, index / (kAtlasSide / kCell) * kCell);
    record[8] = kCell;  // advance; offsets 0 and no kerning pairs
}

// 4-bit pixels, the first of each pair in the low nibble; set pixels take palette entry 15.
constexpr void drawGlyph(uint8_t* pixels, int index)
{
    // This must follow the same cell arithmetic as writeGlyphRecord, or records would point at
    // another glyph's pixels. The extra 1 leaves the cell's first column blank, and the five drawn
    // columns leave two more blank at the right.
    const int left = index % (kAtlasSide / kCell) * kCell + 1;
    const int top = index / (kAtlasSide / kCell) * kCell;
    int row = 0, column = 0;
    // Spaces separate the rows of a drawing, so a space ends a row while '.' and '#' each advance
    // one column. A missing or doubled space would shift the rows below it.
    for (const char* p = kBitmaps[index]; *p; ++p) {
        if (*p == ' ') {
            ++row;
            column = 0;
            continue;
        }
        if (*p == '#') {
            const int x = left + column;
            // The OR keeps the neighbouring pixel in the same byte. In 'A' the first set pixel is
            // column 1 of row 0: x = 9 + 1 = 10, so it goes into the low nibble of byte 16 * 64 +
            // 5 = 1029, and x = 11 fills the high nibble of that byte.
            pixels[(top + row) * kAtlasRowBytes + x / 2] |= uint8_t(x % 2 ? 0xF0 : 0x0F);
        }
        ++column;
    }
}

constexpr BuiltinFontImage makeBuiltinImage()
{
    // Zeroing everything first matters: the flags stay 0, which selects 12-byte glyph records, and
    // drawGlyph only ORs bits into the pixels.
    BuiltinFontImage image{};
    FontImage& font = image.header;
    font.magic[0] = 'F';
    font.magic[1] = 'n';
    font.magic[2] = 't';
    font.magic[3] = 'M';
    font.imageSize = sizeof(BuiltinFontImage);
    font.glyphCount = kGlyphCount;
    // The gap stays 0, so a line break moves down 10 units at scale 1, two more than the cell
    // height.
    font.lineHeight = 10;
    font.glyphTableOffset = offsetof(BuiltinFontImage, glyphs);
    font.kerningTableOffset = offsetof(BuiltinFontImage, kerningPairCount);
    font.atlasOffset = offsetof(BuiltinFontImage, atlas);
    font.colour = 0xFFFFFFFF;
    // The zeroed image has scales of 0, and a vertical scale of 0 would make line breaks move by
    // nothing, so the scales are set to 1.
    font.uScale = 1.0f;
    font.scaleX = 1.0f;
    font.scaleY = 1.0f;
    font.page0VScale = 1.0f;
    font.page1VScale = 1.0f;
    for (int i = 0; i < kGlyphCount; ++i) {
        writeGlyphRecord(image.glyphs + i * FONT_SHORT_GLYPH_SIZE, i);
        drawGlyph(image.pixels, i);
    }
    image.atlas = shapeHeader(0x5C, kAtlasSide, kAtlasSide, offsetof(BuiltinFontImage, palette) - offsetof(BuiltinFontImage, atlas));
    image.palette = shapeHeader(0x3B, kPaletteEntries, 1, 0);
    for (int i = 0; i < kPaletteEntries; ++i) {
        uint8_t* entry = image.paletteEntries + 4 * i;
        entry[0] = entry[1] = entry[2] = 0xFF;
        // The fourth byte rises evenly from 0 for entry 0 to 17 * 15 = 255 for entry 15. Glyph
        // pixels use only those two ends: background 0 and set pixels 15.
        entry[3] = uint8_t(17 * i);
    }
    return image;
}

// Not const, because the header's working fields are written at run time. constinit guarantees
// that the image is complete before dynamic initialisers run.
constinit BuiltinFontImage gBuiltinImage = makeBuiltinImage();

} // namespace

FontImage* FONT_builtinFont = nullptr;

// Calls after the first return early while the font is set up, so the textures are not created
// twice and the hook is not added twice.
void FONT_initBuiltin()
{
    if (FONT_builtinFont)
        return;
    FONT_builtinFont = FONT_createTextures(&gBuiltinImage.header);
    SYS_addExitHook(FONT_releaseBuiltin);
}

// Serves both as the exit hook and as a direct call. The pointer is cleared so that a second call
// does nothing and a later FONT_initBuiltin sets the font up again.
void FONT_releaseBuiltin()
{
    if (!FONT_builtinFont)
        return;
    FONT_destroyTextures(FONT_builtinFont);
    FONT_builtinFont = nullptr;
    // After a direct release the hook has no work left, and the next FONT_initBuiltin adds it
    // again.
    SYS_removeExitHook(FONT_releaseBuiltin);
}
