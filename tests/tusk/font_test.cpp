/*
 * Draws and measures text with small fonts and compares the result with positions worked out by
 * hand. Recording functions stand in for the renderer and callback tables and append to one global
 * list, which placed() flattens into glyph codes and coordinates. Fonts come from JSON
 * descriptions passed through the Python builder, or from the font built into the module. The
 * renderer and callback tables are global to the font module, so the fixtures install them before
 * a test and remove what they installed afterwards.
 */
#include "tusk/font.h"

#include "tusk/shape.h"

#include "file_test_support.h"

#include <cmath>
#include <string>
#include <vector>

using filetest::Bytes;

namespace {

// Everything the font module hands to the renderer and callback tables, in order.
struct Call {
    std::string what;  // "begin", "glyph", "batch", "list", "end", "create", "destroy"
    FontImage* font = nullptr;
    float x = 0, y = 0;
    std::vector<FontGlyphPosition> positions;
    void* list = nullptr;
    // Holds the flag passed to the list operation; -1 marks calls that carry no such flag.
    int first = -1;
};

// Shared by the recorders. The fixtures empty it in SetUp, and tests with several phases clear it
// again in between.
std::vector<Call> gCalls;

void recordGlyph(FontImage* font, const GlyphEntry* glyph, float x, float y)
{
    // The glyph is also stored as a list of one position, so placed() treats single glyphs and
    // batches alike.
    gCalls.push_back({"glyph", font, x, y, {{glyph, x, y}}, nullptr, -1});
}
void recordBegin(FontImage* font, float x, float y) { gCalls.push_back({"begin", font, x, y, {}, nullptr, -1}); }
void recordEnd(FontImage* font) { gCalls.push_back({"end", font, 0, 0, {}, nullptr, -1}); }
void recordCreate(FontImage* font) { gCalls.push_back({"create", font, 0, 0, {}, nullptr, -1}); }
void recordDestroy(FontImage* font) { gCalls.push_back({"destroy", font, 0, 0, {}, nullptr, -1}); }
void recordBatch(FontImage* font, const FontGlyphPosition* positions, int count)
{
    // The positions are copied so that a test can look at them after the draw call has returned.
    gCalls.push_back({"batch", font, 0, 0, {positions, positions + count}, nullptr, -1});
}
void recordList(FontImage* font, const FontGlyphPosition* positions, int count, void* list, int first)
{
    gCalls.push_back({"list", font, 0, 0, {positions, positions + count}, list, first});
}
// The odd formula makes the hook recognisable: 4 characters give 13, and even an empty text gives
// 1, which differs from the 0 returned when no hook is installed.
int wordsForCharacters(int characters) { return 3 * characters + 1; }
void recordDrawList(void* list, float x, float y) { gCalls.push_back({"drawlist", nullptr, x, y, {}, list, -1}); }

constexpr FontRendererTable kRecorder = {recordGlyph, recordBegin, recordEnd, recordCreate, recordDestroy};
// The leading number is the table's size in bytes, which decides how many of the following words
// take effect. This table has a batch operation only; the next one adds the length, list and
// draw-list hooks.
constexpr FontCallbackTable kBatching = {28, recordBatch, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr FontCallbackTable kCaching = {28, recordBatch, wordsForCharacters, recordList, nullptr, nullptr,
                                        recordDrawList};

// The glyphs drawn, one per position, in order, with their codes.
struct Placed {
    uint32_t code;
    float x, y;
};

// Calls without positions, such as begin and end, add nothing, so the result is the same sequence
// whether glyphs arrived singly, in batches or through a list.
std::vector<Placed> placed()
{
    std::vector<Placed> out;
    for (const Call& call : gCalls)
        for (const FontGlyphPosition& p : call.positions)
            out.push_back({p.glyph->code, p.x, p.y});
    return out;
}

std::u16string u16(const std::u16string& text) { return text; }
// The pointer refers to the string's own storage, so the string has to be a named variable that
// lives through the draw call.
const uint16_t* units(const std::u16string& text) { return reinterpret_cast<const uint16_t*>(text.c_str()); }

class FontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = filetest::makeScratchDir("font");
        gCalls.clear();
        FONT_setRenderer(&kRecorder);
        FONT_setCallbacks(nullptr);
    }
    void TearDown() override
    {
        FONT_setRenderer(nullptr);
        FONT_setCallbacks(nullptr);
        filetest::removeTree(scratch);
    }

    // Builds a font image from a JSON description and returns it in place, without copying. The
    // image belongs to the fixture and is writable, so tests set scale and spacing directly in it.
    FontImage* make(const std::string& description)
    {
        const std::string in = scratch + "/font.json";
        const std::string out = scratch + "/font.mfn";
        filetest::writeFile(in, Bytes(description.begin(), description.end()));
        EXPECT_EQ(filetest::run(filetest::tool("make_font.py") + " " + in + " " + out), 0);
        // Growing the outer vector moves the byte vectors but not their heap storage, so fonts
        // made earlier in the same test stay valid.
        images.push_back(filetest::readFile(out));
        // A failed build reads back as an empty image, which this catches.
        EXPECT_GE(images.back().size(), sizeof(FontImage));
        return reinterpret_cast<FontImage*>(images.back().data());
    }

    std::string scratch;
    std::vector<Bytes> images;
};

// Upper-case letters, '?', 127 and a few more, each 6 wide with advance 7 and offsets (1, -2).
const char* const kLetters = R"({"line": [9, 3], "kerning": [[65, -2, 86], [86, -1, 65], [65, 3, 0]], "glyphs": [
    {"code": 65, "w": 6, "h": 8, "advance": 7, "dx": 1, "dy": -2},
    {"code": 86, "w": 6, "h": 8, "advance": 7, "dx": 1, "dy": -2},
    {"code": 66, "w": 6, "h": 8, "advance": 7, "dx": 1, "dy": -2},
    {"code": 201, "w": 6, "h": 10, "advance": 7, "dx": 1, "dy": -4},
    {"code": 127, "w": 5, "h": 5, "advance": 6},
    {"code": 256, "w": 6, "h": 8, "advance": 7, "kerning_count": 1}]})";

TEST_F(FontTest, CaseFallbackDrawsThePartnerAndKernsAfterIt)
{
    FontImage* font = make(kLetters);
    FONT_setCallbacks(&kBatching);
    // The font has no lower-case letters, so each 'a' is drawn with the glyph for 'A'. The pair
    // (A, V) is -2 and (V, A) is -1, which puts the glyphs at 10, 15 and 21.
    FONT_drawText8(font, "aVa", 10.0f, 20.0f);
    const std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[0].code, 65u);
    EXPECT_FLOAT_EQ(glyphs[0].x, 10.0f);
    EXPECT_EQ(glyphs[1].code, 86u);
    EXPECT_FLOAT_EQ(glyphs[1].x, 10.0f + 7 - 2);  // 'A' counts as the previous character
    EXPECT_EQ(glyphs[2].code, 65u);
    EXPECT_FLOAT_EQ(glyphs[2].x, 10.0f + 7 - 2 + 7 - 1);
    for (const Placed& g : glyphs)
        EXPECT_FLOAT_EQ(g.y, 20.0f);
}

TEST_F(FontTest, MissingCharactersFallBackTo127OrAreSkipped)
{
    FontImage* font = make(kLetters);
    // There is no '#', so glyph 127 takes its place and its advance of 6 counts: 'B' lands at 7 +
    // 6 = 13.
    FONT_drawText8(font, "A#B", 0.0f, 0.0f);
    std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[1].code, 127u);
    EXPECT_FLOAT_EQ(glyphs[2].x, 7.0f + 6.0f);

    // This font lacks glyph 127 as well, so the unknown character has nothing to fall back on and
    // is left out.
    FontImage* sparse = make(R"({"glyphs": [{"code": 65, "w": 6, "h": 8, "advance": 7},
                                            {"code": 86, "w": 6, "h": 8, "advance": 7}],
                                 "kerning": [[65, -2, 86]]})");
    gCalls.clear();
    FONT_drawText8(sparse, "A#V", 0.0f, 0.0f);
    glyphs = placed();
    ASSERT_EQ(glyphs.size(), 2u);
    EXPECT_EQ(glyphs[1].code, 86u);
    EXPECT_FLOAT_EQ(glyphs[1].x, 7.0f - 2.0f);  // neither the pen nor the previous character moved
}

TEST_F(FontTest, LineBreakReturnsToTheStartWithoutKerning)
{
    FontImage* font = make(kLetters);
    // The line step is (9 + 3) x 1.5 = 18, so the second line sits at 30 + 18 = 48.
    font->scaleY = 1.5f;
    FONT_drawText8(font, "BA\nV", 4.0f, 30.0f);
    const std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[2].code, 86u);
    EXPECT_FLOAT_EQ(glyphs[2].x, 4.0f);                     // no (A, V) kerning across the break
    EXPECT_FLOAT_EQ(glyphs[2].y, 30.0f + std::trunc(12 * 1.5f));  // (9 + 3) x 1.5, truncated
}

TEST_F(FontTest, ScaleAndLetterSpacing)
{
    FontImage* font = make(kLetters);
    font->scaleX = 2.0f;
    // Spacing is added after scaling and is not scaled itself, while kerning is. 'V' lands at 14 +
    // 0.5 - 4 = 10.5 and 'B' at 10.5 + 14.5 = 25.
    font->letterSpacing = 0.5f;
    FONT_drawText8(font, "AVB", 0.0f, 0.0f);
    const std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_FLOAT_EQ(glyphs[1].x, 7 * 2.0f + 0.5f - 2 * 2.0f);
    EXPECT_FLOAT_EQ(glyphs[2].x, glyphs[1].x + 7 * 2.0f + 0.5f);
}

TEST_F(FontTest, ShortRecordKerningNeverAppliesAboveCode255)
{
    FontImage* font = make(kLetters);
    // Code 256 has a low byte of 0, the same as the right-hand byte of the pair (A, +3, 0). A
    // comparison of low bytes alone would wrongly move the glyph to 10.
    const std::u16string text = u16(u"A\u0100A");
    FONT_drawText16(font, units(text), 0.0f, 0.0f);
    const std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[1].code, 256u);
    EXPECT_FLOAT_EQ(glyphs[1].x, 7.0f);  // the pair (A, +3, right byte 0) does not reach code 256
    // Asks for the kerning directly as well, so the rule is checked apart from the drawing loop.
    const GlyphEntry* wide = FONT_findGlyph(256, reinterpret_cast<uint8_t*>(font) + font->glyphTableOffset,
                                            font->glyphCount, FONT_SHORT_GLYPH_SIZE);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(FONT_getKerning(font, wide, 'A'), 0);
}

TEST_F(FontTest, LongRecordsUseTheirOwnPairsAndWideAdvances)
{
    // The shared table also lists (V, A) with +9. It is there to be ignored: long records carry
    // their own pairs, keyed by the previous character.
    FontImage* font = make(R"({"long": true, "kerning": [[86, 9, 65]], "glyphs": [
        {"code": 65, "w": 8, "h": 8, "advance": 300, "pairs": [[86, -3], [66, 4]]},
        {"code": 66, "w": 8, "h": 8, "advance": -20},
        {"code": 86, "w": 8, "h": 8, "advance": 10}]})");
    ASSERT_TRUE(font->flags & FONT_FLAG_LONG_GLYPHS);
    // The pen goes 0, 300, 310 - 3 = 307, 307 + 300 = 607 and 607 - 20 + 4 = 591. The advances of
    // 300 and -20 need a signed field wider than one byte.
    FONT_drawText8(font, "AVABA", 0.0f, 0.0f);
    const std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 5u);
    EXPECT_FLOAT_EQ(glyphs[1].x, 300.0f);              // V has no pairs of its own
    EXPECT_FLOAT_EQ(glyphs[2].x, 310.0f - 3.0f);       // (V, A): A's own pair, not the table's first
    EXPECT_FLOAT_EQ(glyphs[3].x, 607.0f);              // (A, B): B has no pairs
    EXPECT_FLOAT_EQ(glyphs[4].x, 607.0f - 20 + 4);
}

TEST_F(FontTest, BatchesOf128WithAndWithoutAList)
{
    FontImage* font = make(kLetters);
    // 300 glyphs split into 128 + 128 + 44, so begin and end make five calls in total.
    const std::string text(300, 'B');
    FONT_setCallbacks(&kBatching);
    FONT_drawText8(font, text.c_str(), 1.0f, 2.0f);
    ASSERT_EQ(gCalls.size(), 5u);
    EXPECT_EQ(gCalls[0].what, "begin");
    EXPECT_FLOAT_EQ(gCalls[0].x, 1.0f);
    EXPECT_FLOAT_EQ(gCalls[0].y, 2.0f);
    const size_t sizes[] = {128, 128, 44};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gCalls[1 + i].what, "batch");
        EXPECT_EQ(gCalls[1 + i].positions.size(), sizes[i]);
    }
    EXPECT_EQ(gCalls[4].what, "end");
    const std::vector<Placed> glyphs = placed();
    // The pen must carry on across batch borders: glyph 128, the first of the second batch, lies
    // at 1 + 7 x 128 = 897.
    for (size_t i = 0; i < glyphs.size(); ++i)
        ASSERT_FLOAT_EQ(glyphs[i].x, 1.0f + 7.0f * float(i)) << i;

    gCalls.clear();
    FONT_setCallbacks(&kCaching);
    const std::u16string wide(300, u'B');
    int list = 0;
    // Drawing into a list takes no position, so the coordinates start at 0.
    FONT_drawText16To(font, &list, units(wide));
    ASSERT_EQ(gCalls.size(), 5u);
    EXPECT_FLOAT_EQ(gCalls[0].x, 0.0f);
    // Only the first batch of a text carries the flag, which lets the receiver tell the start of a
    // list from its continuation.
    const int firstFlags[] = {1, 0, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gCalls[1 + i].what, "list");
        EXPECT_EQ(gCalls[1 + i].list, &list);
        EXPECT_EQ(gCalls[1 + i].first, firstFlags[i]);
        EXPECT_EQ(gCalls[1 + i].positions.size(), sizes[i]);
    }
    EXPECT_FLOAT_EQ(gCalls[1].positions[0].x, 0.0f);
}

TEST_F(FontTest, WithoutABatchOperationGlyphsGoOneByOne)
{
    FontImage* font = make(kLetters);
    // 130 glyphs are more than one batch of 128 would hold. Together with begin and end they must
    // give 132 calls.
    const std::u16string text(130, u'A');
    int list = 0;
    FONT_drawText16To(font, &list, units(text));  // no batch operation: drawn at once, list untouched
    ASSERT_EQ(gCalls.size(), 132u);
    EXPECT_EQ(gCalls.front().what, "begin");
    EXPECT_EQ(gCalls.back().what, "end");
    for (size_t i = 1; i + 1 < gCalls.size(); ++i)
        ASSERT_EQ(gCalls[i].what, "glyph");
    EXPECT_FLOAT_EQ(gCalls[2].x, 7.0f);
}

TEST_F(FontTest, EmptyTextStillBeginsAndEnds)
{
    FontImage* font = make(kLetters);
    // Run with and without a batch operation. With one, an empty text must not produce an empty
    // batch either.
    for (const FontCallbackTable* table : {static_cast<const FontCallbackTable*>(nullptr), &kBatching}) {
        gCalls.clear();
        FONT_setCallbacks(table);
        FONT_drawText8(font, "", 3.0f, 4.0f);
        ASSERT_EQ(gCalls.size(), 2u);
        EXPECT_EQ(gCalls[0].what, "begin");
        EXPECT_EQ(gCalls[1].what, "end");
    }
    // The values start at 9 so that the zeros checked below must have been written by the call.
    float values[4] = {9, 9, 9, 9};
    FONT_measureText8(font, "", &values[0], &values[1], &values[2], &values[3]);
    for (float v : values)
        EXPECT_EQ(v, 0.0f);
}

TEST_F(FontTest, Measuring)
{
    FontImage* font = make(kLetters);
    float minX, minY, width, height;
    // 'A' spans 1 to 7. 'V' starts from pen 7 - 2 = 5 and spans 6 to 12. The box is therefore 12 -
    // 1 = 11 wide, and from -2 to 6 it is 8 high.
    FONT_measureText8(font, "AV", &minX, &minY, &width, &height);
    EXPECT_FLOAT_EQ(minX, 1.0f);
    EXPECT_FLOAT_EQ(minY, -2.0f);
    EXPECT_FLOAT_EQ(width, (7 - 2 + 1 + 6) - 1.0f);
    EXPECT_FLOAT_EQ(height, 8.0f);
    // A taller glyph found through the case swap, on a second line at double scale.
    font->scaleX = 2.0f;
    font->scaleY = 2.0f;
    // 0xE9 is 233, whose upper-case partner 201 is 10 high with offset -4. At double scale the
    // second line starts at 24, so that glyph runs from 16 to 36. The top of the box is -4, from
    // the 'B' above, and the height is 40.
    FONT_measureText8(font, "B\n\xe9", &minX, &minY, &width, &height);
    EXPECT_FLOAT_EQ(minX, 2.0f);
    EXPECT_FLOAT_EQ(minY, -4.0f);
    EXPECT_FLOAT_EQ(width, 12.0f);
    EXPECT_FLOAT_EQ(height, (24 - 8 + 20) - (-4.0f));
    // Results that are not wanted may be passed as null.
    FONT_measureText8(font, "B", nullptr, nullptr, &width, nullptr);
    EXPECT_FLOAT_EQ(width, 12.0f);
    // Line breaks alone place no glyph, so the box is empty even though the pen moved down.
    FONT_measureText8(font, "\n\n", &minX, &minY, &width, &height);
    EXPECT_EQ(width, 0.0f);
    EXPECT_EQ(height, 0.0f);
}

TEST_F(FontTest, FormattedText)
{
    FontImage* font = make(kLetters);
    // The text expands to "A7VB" before it is drawn.
    FONT_drawTextf(font, 5.0f, 6.0f, "%c%d%s", 'A', 7, "VB");
    const std::vector<Placed> glyphs = placed();
    ASSERT_EQ(glyphs.size(), 4u);  // '7' falls back to 127
    const uint32_t codes[] = {65, 127, 86, 66};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(glyphs[i].code, codes[i]);
    EXPECT_FLOAT_EQ(glyphs[0].x, 5.0f);
}

TEST_F(FontTest, CallbackTableIsCopiedWithinItsBounds)
{
    // A caller's table claiming more than the 28 bytes the module keeps.
    struct Oversized {
        FontCallbackTable table;
        uint32_t beyond[9];
    } oversized{{64, recordBatch, wordsForCharacters, recordList, nullptr, nullptr, recordDrawList},
                {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    // The table claims 64 bytes, and the array behind it gives a copy that trusted this number
    // other values to pick up. The hooks checked next must still be the ones from the table.
    FONT_setCallbacks(&oversized.table);
    const std::u16string text = u16(u"ABV\u00e9");
    // The last character is one 16-bit unit, so the length passed to the hook is 4 and the result
    // 13.
    EXPECT_EQ(FONT_callLengthHook(units(text)), wordsForCharacters(4));
    int list = 0;
    FONT_callPositionHook(&list, 3.0f, 4.0f);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "drawlist");
    EXPECT_EQ(gCalls[0].list, &list);
    EXPECT_FLOAT_EQ(gCalls[0].y, 4.0f);

    // A shorter table leaves the words it does not reach empty.
    const FontCallbackTable shortTable = {8, recordBatch, wordsForCharacters, nullptr, nullptr, nullptr,
                                          recordDrawList};
    // Installing a table replaces the previous one as a whole. The stated size of 8 ends before
    // the length and draw-list words, so they count as empty although the struct holds pointers
    // there.
    FONT_setCallbacks(&shortTable);
    gCalls.clear();
    // With no length hook the call yields 0, where the earlier table gave 13.
    EXPECT_EQ(FONT_callLengthHook(units(text)), 0);
    FONT_callPositionHook(&list, 0.0f, 0.0f);
    EXPECT_TRUE(gCalls.empty());
    FontImage* font = make(kLetters);
    FONT_drawText16To(font, &list, units(text));  // a batch operation but no list word: nothing drawn
    EXPECT_TRUE(placed().empty());
    // Drawing at a position needs just the batch operation, which the short table does reach, so
    // this still works.
    FONT_drawText8(font, "AB", 0.0f, 0.0f);
    ASSERT_EQ(gCalls.back().what, "end");
    EXPECT_EQ(placed().size(), 2u);
}

// In Latin-1 the two cases lie 32 apart. The cases take the ends of each range, the neighbours
// outside them, and the codes that must stay as they are: 215 and 247 are signs, 223 and 255 have
// no partner inside the set, and codes from 0x100 up are not touched.
TEST(FontLookup, SwapCaseLatin1)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {65, 97},   {90, 122},  {97, 65},   {122, 90},  {192, 224}, {214, 246}, {216, 248}, {222, 254},
        {224, 192}, {246, 214}, {248, 216}, {254, 222}, {215, 215}, {223, 223}, {247, 247}, {255, 255},
        {64, 64},   {91, 91},   {0x100, 0x100}, {0x3A9, 0x3A9}, {48, 48},
    };
    for (const auto& [code, swapped] : cases)
        EXPECT_EQ(FONT_swapCaseLatin1(code), swapped) << code;
}

TEST(FontLookup, BisectionOverBothRecordSizes)
{
    for (int size : {FONT_SHORT_GLYPH_SIZE, FONT_LONG_GLYPH_SIZE}) {
        std::vector<uint8_t> table;
        std::vector<uint16_t> codes;
        // Gives 5, 8, 13, 20, 31 and so on. Neighbours are at least 3 apart, so code + 1 is never
        // in the table and serves as a near miss below.
        for (uint32_t code = 5; code < 60000; code = code * 3 / 2 + 1)
            codes.push_back(uint16_t(code));
        for (uint16_t code : codes) {
            // The filler after the two code bytes makes a search with the wrong record size read
            // 0xABAB instead of a real code.
            std::vector<uint8_t> record(size_t(size), 0xAB);
            record[0] = uint8_t(code);
            record[1] = uint8_t(code >> 8);
            table.insert(table.end(), record.begin(), record.end());
        }
        const int count = int(codes.size());
        for (int i = 0; i < count; ++i) {
            const GlyphEntry* found = FONT_findGlyph(codes[i], table.data(), count, size);
            // Compares addresses, so the search must return the record inside the table and not
            // merely one with the same code.
            ASSERT_EQ(reinterpret_cast<const uint8_t*>(found), table.data() + i * size) << codes[i];
            EXPECT_EQ(FONT_findGlyph(codes[i] + 1u, table.data(), count, size), nullptr);
        }
        // 0 lies below the smallest code, and a count of 0 must give no match even though the data
        // is there.
        EXPECT_EQ(FONT_findGlyph(0, table.data(), count, size), nullptr);
        EXPECT_EQ(FONT_findGlyph(codes[0], table.data(), 0, size), nullptr);
    }
}

class BuiltinFont : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCalls.clear();
        FONT_setRenderer(&kRecorder);
    }
    void TearDown() override
    {
        // Released while the recorder is still installed, because releasing calls the renderer's
        // destroy operation. Calling it again after a test has released the font does nothing.
        FONT_releaseBuiltin();
        FONT_setRenderer(nullptr);
    }
};

TEST_F(BuiltinFont, CreatedOnceAndReleased)
{
    // Holds only if earlier tests released the font, which TearDown takes care of.
    ASSERT_EQ(FONT_builtinFont, nullptr);
    FONT_initBuiltin();
    FontImage* font = FONT_builtinFont;
    ASSERT_NE(font, nullptr);
    // A second init must keep the existing font, so the list still holds a single create call.
    FONT_initBuiltin();
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "create");
    EXPECT_EQ(gCalls[0].font, font);
    FONT_releaseBuiltin();
    EXPECT_EQ(FONT_builtinFont, nullptr);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].what, "destroy");
    FONT_releaseBuiltin();
    EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(BuiltinFont, ImageAsDescribed)
{
    FONT_initBuiltin();
    FontImage* font = FONT_builtinFont;
    ASSERT_NE(font, nullptr);
    // Codes 32 to 142 without gaps make 142 - 32 + 1 = 111 glyphs.
    EXPECT_EQ(font->glyphCount, 111);
    EXPECT_FALSE(font->flags & FONT_FLAG_LONG_GLYPHS);
    EXPECT_EQ(font->lineHeight + font->lineGap, 10);
    EXPECT_EQ(font->colour, 0xFFFFFFFFu);
    EXPECT_EQ(font->scaleX, 1.0f);
    EXPECT_EQ(font->scaleY, 1.0f);
    EXPECT_EQ(font->letterSpacing, 0.0f);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(font);
    for (uint32_t code = 32; code <= 142; ++code) {
        const GlyphEntry* glyph = FONT_findGlyph(code, base + font->glyphTableOffset, 111, FONT_SHORT_GLYPH_SIZE);
        ASSERT_NE(glyph, nullptr) << code;
        EXPECT_EQ(glyph->width, code == 32 ? 0 : 8) << code;
        EXPECT_EQ(glyph->height, code == 32 ? 0 : 8) << code;
        EXPECT_EQ(glyph->shortAdvance, 8) << code;
        EXPECT_EQ(glyph->kerningCount, 0) << code;
    }
    const auto* atlas = reinterpret_cast<const ShapeRecord*>(base + font->atlasOffset);
    ASSERT_EQ(SHAPE_validate(atlas), 1);
    EXPECT_EQ(atlas->type, 0x5C);
    EXPECT_EQ(atlas->width, 128);
    EXPECT_EQ(atlas->height, 128);
    // The atlas size worked out from its fields must equal the stored offset to the next record,
    // which is how the palette behind it is reached.
    EXPECT_EQ(SHAPE_recordSize(atlas), int32_t(SHAPE_nextOffset(atlas)));
    const ShapeRecord* palette = SHAPE_findPalette(atlas);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->width, 16);
    EXPECT_EQ(SHAPE_bitsPerPixel(palette), 32);
    const uint8_t* entries = SHAPE_data(palette);
    for (int i = 0; i < 16; ++i) {
        // The entries are all white and differ in the fourth byte, which climbs in steps of 17
        // from 0 to 255, so a pixel's index acts as its opacity.
        EXPECT_EQ(entries[4 * i], 255);
        EXPECT_EQ(entries[4 * i + 1], 255);
        EXPECT_EQ(entries[4 * i + 2], 255);
        EXPECT_EQ(entries[4 * i + 3], 17 * i);
    }
    // Every visible glyph has ink inside its own cell; the space has none.
    for (uint32_t code = 32; code <= 142; ++code) {
        const GlyphEntry* glyph = FONT_findGlyph(code, base + font->glyphTableOffset, 111, FONT_SHORT_GLYPH_SIZE);
        int ink = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const int px = glyph->atlasX + x;
                const uint8_t byte = *SHAPE_pixelAddress(atlas, px, glyph->atlasY + y, 0);
                // Two pixels share a byte: an even column is in the low four bits and an odd one
                // in the high four. Index 0 is fully transparent and does not count as ink.
                ink += ((px & 1) ? byte >> 4 : byte & 15) != 0;
            }
        // Works both ways: a visible glyph without ink fails, and so does a space that has some.
        EXPECT_EQ(ink > 0, code != 32) << code;
    }
}

TEST_F(BuiltinFont, MeasuresAnExclamationMark)
{
    FONT_initBuiltin();
    // Starting at -1 shows that zeros found afterwards were really written.
    float minX = -1, minY = -1, width = -1, height = -1;
    FONT_measureText8(FONT_builtinFont, "!", &minX, &minY, &width, &height);
    EXPECT_EQ(minX, 0.0f);
    EXPECT_EQ(minY, 0.0f);
    EXPECT_EQ(width, 8.0f);
    EXPECT_EQ(height, 8.0f);
    // The longer line has 5 characters of 8 each. The height is one line step of 10 plus a glyph
    // of 8, without the gap below the last line.
    FONT_measureText8(FONT_builtinFont, "Hi\nthere", nullptr, nullptr, &width, &height);
    EXPECT_EQ(width, 5 * 8.0f);
    EXPECT_EQ(height, 18.0f);
}

} // namespace
