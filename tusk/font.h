// Bitmap fonts: ".mfn" images used in place, glyph lookup with fallbacks, kerning, measuring and
// drawing through the renderer and callback tables the application installs.
#pragma once

#include <cstddef>
#include <cstdint>

struct ShapeRecord;

inline constexpr uint32_t FONT_FLAG_LONG_GLYPHS = 0x40000;  // 16-byte records with a kerning list each
inline constexpr int FONT_SHORT_GLYPH_SIZE = 12;
inline constexpr int FONT_LONG_GLYPH_SIZE = 16;
inline constexpr int FONT_BATCH_SIZE = 128;
inline constexpr int FONT_TEXTF_SIZE = 8192;
inline constexpr uint16_t FONT_FALLBACK_CODE = 127;

struct FontImage {
    char magic[4];  // "FntM"
    uint32_t imageSize;
    uint16_t reserved8;
    uint16_t glyphCount;
    uint32_t flags;
    uint16_t reserved16;
    uint8_t lineHeight;  // a line break moves down by (lineHeight + lineGap) x scaleY, truncated
    uint8_t lineGap;
    uint32_t glyphTableOffset;
    uint32_t kerningTableOffset;
    uint32_t atlasOffset;  // a SHAPE chain inside the image

    // Working fields, written at run time by the text layer and the glyph renderer; the font module
    // itself reads only the two scales and the letter spacing.
    uint32_t colour;  // ABGR, the graphics engine's order
    float uOffset;
    float vOffset;
    uint32_t filter;     // 1: linear, else nearest
    uint32_t depthMode;  // 0: no depth writes, 1: depth writes
    float uScale;
    float scaleX;
    float scaleY;
    float page0VScale;
    float page1VScale;
    void* page0Texture;  // the glyph renderer's texture objects
    void* page1Texture;  // none when the atlas fits one page
    float letterSpacing;  // added, unscaled, after every glyph's advance
    ShapeRecord* splitHeaders[2];  // headers over the atlas's two pages, when it has two
    uint8_t spare[36];
};
static_assert(sizeof(FontImage) == 128);
static_assert(offsetof(FontImage, glyphCount) == 10 && offsetof(FontImage, flags) == 12 &&
              offsetof(FontImage, lineHeight) == 18 && offsetof(FontImage, lineGap) == 19 &&
              offsetof(FontImage, glyphTableOffset) == 20 && offsetof(FontImage, kerningTableOffset) == 24 &&
              offsetof(FontImage, atlasOffset) == 28 && offsetof(FontImage, colour) == 32 &&
              offsetof(FontImage, scaleX) == 56 && offsetof(FontImage, scaleY) == 60 &&
              offsetof(FontImage, letterSpacing) == 80);
static_assert(offsetof(FontImage, uOffset) == 36 && offsetof(FontImage, vOffset) == 40 &&
              offsetof(FontImage, filter) == 44 && offsetof(FontImage, depthMode) == 48 &&
              offsetof(FontImage, uScale) == 52 && offsetof(FontImage, page0VScale) == 64 &&
              offsetof(FontImage, page1VScale) == 68 && offsetof(FontImage, page0Texture) == 72 &&
              offsetof(FontImage, page1Texture) == 76 && offsetof(FontImage, splitHeaders) == 84);

// A glyph record; short records (12 bytes) end after kerningCount.
struct GlyphEntry {
    uint16_t code;
    uint8_t width;
    uint8_t height;
    uint16_t atlasX;
    uint16_t atlasY;  // 512 and above: the atlas's second page
    int8_t shortAdvance;
    int8_t xOffset;
    int8_t yOffset;
    uint8_t kerningCount;
    uint16_t firstKerning;  // long records only
    int16_t longAdvance;    // long records only
};
static_assert(sizeof(GlyphEntry) == 16 && offsetof(GlyphEntry, shortAdvance) == 8 &&
              offsetof(GlyphEntry, kerningCount) == 11 && offsetof(GlyphEntry, firstKerning) == 12 &&
              offsetof(GlyphEntry, longAdvance) == 14);

// The kerning table is a 32-bit pair count followed by the pairs.
struct KerningPair {
    uint16_t left;
    int8_t adjustment;
    uint8_t right;
};
static_assert(sizeof(KerningPair) == 4);

struct FontGlyphPosition {
    const GlyphEntry* glyph;
    float x;  // pen position; the renderer applies the glyph's offsets
    float y;
};
static_assert(sizeof(FontGlyphPosition) == 12);

struct FontRendererTable {
    void (*drawGlyph)(FontImage* font, const GlyphEntry* glyph, float x, float y);  // always present
    void (*beginText)(FontImage* font, float x, float y);
    void (*endText)(FontImage* font);
    void (*createTextures)(FontImage* font);
    void (*destroyTextures)(FontImage* font);
};
static_assert(sizeof(FontRendererTable) == 20);

struct FontCallbackTable {
    uint32_t size;  // bytes of the table, this word included
    void (*batchDraw)(FontImage* font, const FontGlyphPosition* positions, int count);
    int (*glyphListSize)(int characters);  // 32-bit words a glyph list for that many characters needs
    void (*batchIntoList)(FontImage* font, const FontGlyphPosition* positions, int count, void* list, int first);
    void* unused4;
    void* unused5;
    void (*drawList)(void* list, float x, float y);
};
static_assert(sizeof(FontCallbackTable) == 28 && offsetof(FontCallbackTable, drawList) == 24);

void FONT_nullDrawGlyph(FontImage* font, const GlyphEntry* glyph, float x, float y);
// Null restores the default table, whose glyph drawing does nothing.
void FONT_setRenderer(const FontRendererTable* table);
// Copies the table's first word of bytes, at most the 28 bytes of the kept table; words the
// table does not reach are cleared. Null clears them all.
void FONT_setCallbacks(const FontCallbackTable* table);

FontImage* FONT_createTextures(FontImage* font);
void FONT_destroyTextures(FontImage* font);

// The built-in 8 by 8 debug font, null until FONT_initBuiltin.
extern FontImage* FONT_builtinFont;
void FONT_initBuiltin();
void FONT_releaseBuiltin();

const GlyphEntry* FONT_findGlyph(uint32_t code, const void* table, int count, int recordSize);
uint32_t FONT_swapCaseLatin1(uint32_t code);
int FONT_getKerning(const FontImage* font, const GlyphEntry* glyph, uint32_t previousCode);

// Each out pointer may be null.
void FONT_measureText8(FontImage* font, const char* text, float* minX, float* minY, float* width, float* height);
void FONT_drawText8(FontImage* font, const char* text, float x, float y);
void FONT_drawText16(FontImage* font, const uint16_t* text, float x, float y);
// Lays the text out from (0, 0) into a caller's glyph list through the callback table's
// batch-into-list word; without a batch operation the glyphs are drawn at once and the list stays
// untouched; with a batch operation but no batch-into-list word nothing is drawn.
void FONT_drawText16To(FontImage* font, void* list, const uint16_t* text);
void FONT_drawTextf(FontImage* font, float x, float y, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// 0 when the callback table has no glyph-list size word.
int FONT_callLengthHook(const uint16_t* text);
// Nothing when the callback table has no draw-list word.
void FONT_callPositionHook(void* list, float x, float y);
