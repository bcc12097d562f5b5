/*
 * Turns text into positioned glyphs and sends them to the installed renderer, or in batches to the
 * callback table. Drawing and measuring share one layout walk, so a measured box follows the same
 * kerning, line breaks and glyph substitutions as the drawn text. The renderer and the callbacks
 * are shared by all fonts. The renderer table is kept by pointer and must outlive its use, while
 * the callback table is copied.
 */
#include "tusk/font.h"

#include "tusk/loc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// drawGlyph needs a real function here because drawText calls it without a test; the null entries
// are tested before each call.
constexpr FontRendererTable kDefaultRenderer = {FONT_nullDrawGlyph, nullptr, nullptr, nullptr, nullptr};

const FontRendererTable* gRenderer = &kDefaultRenderer;
FontCallbackTable gCallbacks = {};

const uint8_t* bytesOf(const FontImage* font)
{
    return reinterpret_cast<const uint8_t*>(font);
}

int recordSize(const FontImage* font)
{
    return (font->flags & FONT_FLAG_LONG_GLYPHS) ? FONT_LONG_GLYPH_SIZE : FONT_SHORT_GLYPH_SIZE;
}

const GlyphEntry* glyphAt(const FontImage* font, int index)
{
    return reinterpret_cast<const GlyphEntry*>(bytesOf(font) + font->glyphTableOffset + index * recordSize(font));
}

// Codes from 32 up sit at index code - 32 in a font without gaps; others are searched for.
const GlyphEntry* lookUp(const FontImage* font, uint32_t code)
{
    // The signed 64-bit type keeps codes under 32 negative instead of wrapping: 10 gives -22 and
    // goes to the search, while 65 gives index 33.
    const int64_t direct = int64_t(code) - 32;
    if (direct >= 0 && direct < font->glyphCount && glyphAt(font, int(direct))->code == code)
        return glyphAt(font, int(direct));
    return FONT_findGlyph(code, bytesOf(font) + font->glyphTableOffset, font->glyphCount, recordSize(font));
}

const GlyphEntry* fallbackGlyph(const FontImage* font)
{
    constexpr int index = FONT_FALLBACK_CODE - 32;
    if (font->glyphCount > index && glyphAt(font, index)->code == FONT_FALLBACK_CODE)
        return glyphAt(font, index);
    return FONT_findGlyph(FONT_FALLBACK_CODE, bytesOf(font) + font->glyphTableOffset, font->glyphCount,
                          recordSize(font));
}

int advanceOf(const FontImage* font, const GlyphEntry* glyph)
{
    return (font->flags & FONT_FLAG_LONG_GLYPHS) ? glyph->longAdvance : glyph->shortAdvance;
}

const KerningPair* kerningPairs(const FontImage* font, uint32_t* count)
{
    const uint8_t* table = bytesOf(font) + font->kerningTableOffset;
    // The table opens with a four-byte pair count, so the pairs begin at offset 4.
    std::memcpy(count, table, 4);
    return reinterpret_cast<const KerningPair*>(table + 4);
}

// Walks a text glyph by glyph, handing each glyph's pen position to place(glyph, x, y).
template <typename Char, typename Place>
void layOut(const FontImage* font, const Char* text, float startX, float startY, Place place)
{
    float x = startX;
    float y = startY;
    uint32_t previous = 0;
    for (; *text; ++text) {
        const uint32_t code = uint32_t(*text);
        const GlyphEntry* glyph = lookUp(font, code);
        // A newline breaks the line only if the font has no glyph for code 10. The step down is
        // cut to a whole number: height 20 plus gap 3 at scale 0.75 is 17.25, so y grows by 17.
        // Clearing previous stops kerning across the break.
        if (!glyph && code == '\n') {
            x = startX;
            y += float(int(float(font->lineHeight + font->lineGap) * font->scaleY));
            previous = 0;
            continue;
        }
        if (!glyph)
            glyph = lookUp(font, FONT_swapCaseLatin1(code));
        if (!glyph)
            glyph = fallbackGlyph(font);
        // A character with no substitute either leaves x and previous alone, so the next glyph is
        // kerned against the last one placed.
        if (!glyph)
            continue;
        // Kerning moves this glyph, so it comes before place; the advance only affects the next
        // one. From x 10 at scale 1, with kerning -1, advance 8 and spacing 1, the glyph lands at
        // 9 and the pen ends at 18. Letter spacing is not scaled.
        x += float(FONT_getKerning(font, glyph, previous)) * font->scaleX;
        place(glyph, x, y);
        x += float(advanceOf(font, glyph)) * font->scaleX + font->letterSpacing;
        // Takes the code of the glyph used, not of the text, so kerning stays right after a case
        // swap or fallback.
        previous = glyph->code;
    }
}

// Collects glyph positions into batches of up to 128 and hands each full or final batch on.
class GlyphBatch {
public:
    GlyphBatch(FontImage* font, void* list) : font_(font), list_(list) {}

    void add(const GlyphEntry* glyph, float x, float y)
    {
        entries_[count_++] = {glyph, x, y};
        if (count_ == FONT_BATCH_SIZE)
            flush();
    }

    void flush()
    {
        // After exactly 128 glyphs add has already flushed, and the closing flush must not send an
        // empty batch.
        if (count_ == 0)
            return;
        if (!list_)
            gCallbacks.batchDraw(font_, entries_, count_);
        else if (gCallbacks.batchIntoList)
            gCallbacks.batchIntoList(font_, entries_, count_, list_, first_);
        // Only the first batch of a text carries 1: 300 glyphs go out as 128, 128 and 44 with
        // flags 1, 0, 0.
        first_ = 0;
        count_ = 0;
    }

private:
    FontImage* font_;
    void* list_;
    FontGlyphPosition entries_[FONT_BATCH_SIZE];
    int count_ = 0;
    int first_ = 1;
};

template <typename Char>
void drawText(FontImage* font, void* list, const Char* text, float x, float y)
{
    if (gRenderer->beginText)
        gRenderer->beginText(font, x, y);
    if (gCallbacks.batchDraw) {
        GlyphBatch batch(font, list);
        layOut(font, text, x, y, [&](const GlyphEntry* glyph, float gx, float gy) { batch.add(glyph, gx, gy); });
        // The batch has no destructor to send leftovers, so without this call a final partial
        // batch would be lost.
        batch.flush();
    } else {
        layOut(font, text, x, y,
               [&](const GlyphEntry* glyph, float gx, float gy) { gRenderer->drawGlyph(font, glyph, gx, gy); });
    }
    if (gRenderer->endText)
        gRenderer->endText(font);
}

} // namespace

void FONT_nullDrawGlyph(FontImage*, const GlyphEntry*, float, float) {}

void FONT_setRenderer(const FontRendererTable* table)
{
    gRenderer = table ? table : &kDefaultRenderer;
}

void FONT_setCallbacks(const FontCallbackTable* table)
{
    // Cleared first so that a table with a smaller size leaves the later callbacks null, which
    // turns those features off.
    gCallbacks = {};
    if (!table)
        return;
    const size_t size = table->size < sizeof(gCallbacks) ? table->size : sizeof(gCallbacks);
    std::memcpy(&gCallbacks, table, size);
}

FontImage* FONT_createTextures(FontImage* font)
{
    if (gRenderer->createTextures)
        gRenderer->createTextures(font);
    return font;
}

void FONT_destroyTextures(FontImage* font)
{
    if (gRenderer->destroyTextures)
        gRenderer->destroyTextures(font);
}

// Binary search, so records must be in ascending code order. The stride is passed in, which lets
// one search serve both record sizes. A count of 0 makes high -1 and returns null.
const GlyphEntry* FONT_findGlyph(uint32_t code, const void* table, int count, int recordSize)
{
    const uint8_t* records = static_cast<const uint8_t*>(table);
    int low = 0;
    int high = count - 1;
    while (low <= high) {
        const int middle = low + (high - low) / 2;
        const auto* glyph = reinterpret_cast<const GlyphEntry*>(records + middle * recordSize);
        if (glyph->code == code)
            return glyph;
        if (glyph->code < code)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return nullptr;
}

// In Latin-1 the two cases lie 32 apart, as with 65 and 97. The gaps at 215 and 247 are the
// multiplication and division signs, and 223 and 255 have no partner in the set; all four return
// unchanged.
uint32_t FONT_swapCaseLatin1(uint32_t code)
{
    if ((code >= 65 && code <= 90) || (code >= 192 && code <= 214) || (code >= 216 && code <= 222))
        return code + 32;
    if ((code >= 97 && code <= 122) || (code >= 224 && code <= 246) || (code >= 248 && code <= 254))
        return code - 32;
    return code;
}

int FONT_getKerning(const FontImage* font, const GlyphEntry* glyph, uint32_t previousCode)
{
    if (glyph->kerningCount == 0)
        return 0;
    uint32_t count = 0;
    const KerningPair* pairs = kerningPairs(font, &count);
    if (font->flags & FONT_FLAG_LONG_GLYPHS) {
        // A long glyph owns a run of pairs starting at firstKerning, so only the left code is
        // compared. Short glyphs have the whole table scanned for both codes.
        const KerningPair* own = pairs + glyph->firstKerning;
        for (int i = 0; i < glyph->kerningCount; ++i)
            if (own[i].left == previousCode)
                return own[i].adjustment;
        return 0;
    }
    if (glyph->code > 255)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (pairs[i].left == previousCode && pairs[i].right == glyph->code)
            return pairs[i].adjustment;
    return 0;
}

void FONT_measureText8(FontImage* font, const char* text, float* minX, float* minY, float* width, float* height)
{
    // The bounds start inside out so the first glyph replaces them. If nothing is placed, right
    // stays below left and the results are 0.
    float left = 10000000.0f, top = 10000000.0f;
    float right = -10000000.0f, bottom = -10000000.0f;
    layOut(font, reinterpret_cast<const unsigned char*>(text), 0.0f, 0.0f,
           [&](const GlyphEntry* glyph, float x, float y) {
               const float glyphLeft = x + float(glyph->xOffset) * font->scaleX;
               const float glyphTop = y + float(glyph->yOffset) * font->scaleY;
               const float glyphRight = glyphLeft + float(glyph->width) * font->scaleX;
               const float glyphBottom = glyphTop + float(glyph->height) * font->scaleY;
               left = glyphLeft < left ? glyphLeft : left;
               top = glyphTop < top ? glyphTop : top;
               right = glyphRight > right ? glyphRight : right;
               bottom = glyphBottom > bottom ? glyphBottom : bottom;
           });
    const bool wide = right > left;
    const bool tall = bottom > top;
    if (minX)
        *minX = wide ? left : 0.0f;
    if (minY)
        *minY = tall ? top : 0.0f;
    if (width)
        *width = wide ? right - left : 0.0f;
    if (height)
        *height = tall ? bottom - top : 0.0f;
}

void FONT_drawText8(FontImage* font, const char* text, float x, float y)
{
    // Unsigned bytes keep codes above 127 intact: 233 stays 233, where a signed char would widen
    // to a huge code.
    drawText(font, nullptr, reinterpret_cast<const unsigned char*>(text), x, y);
}

void FONT_drawText16(FontImage* font, const uint16_t* text, float x, float y)
{
    drawText(font, nullptr, text, x, y);
}

void FONT_drawText16To(FontImage* font, void* list, const uint16_t* text)
{
    // Laid out from the origin; FONT_callPositionHook passes a position for a list separately.
    drawText(font, list, text, 0.0f, 0.0f);
}

void FONT_drawTextf(FontImage* font, float x, float y, const char* format, ...)
{
    char text[FONT_TEXTF_SIZE];
    va_list arguments;
    va_start(arguments, format);
    // Longer output is cut to FONT_TEXTF_SIZE - 1 characters and still terminated.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    FONT_drawText8(font, text, x, y);
}

int FONT_callLengthHook(const uint16_t* text)
{
    return gCallbacks.glyphListSize ? gCallbacks.glyphListSize(LOC_wcslen(text)) : 0;
}

void FONT_callPositionHook(void* list, float x, float y)
{
    if (gCallbacks.drawList)
        gCallbacks.drawList(list, x, y);
}
