/*
 * Checks how a string table image is validated and searched in memory, without the file API. Most
 * tests describe a table in JSON, let make_loc.py build it, pass it to LOC_prepareImage and
 * compare what LOC_getString returns; the bisection test lays out a remap section by hand for
 * LOC_remapId instead. The last two tests damage good images and expect LOC_prepareImage to return
 * null. Lookups without a remap take the number as a string index, while a remap first translates
 * its low 16 bits.
 */
#include "tusk/loc.h"

#include "file_test_support.h"

#include <cstring>
#include <string>
#include <vector>

using filetest::Bytes;

namespace {

// Builds a table with the test-side writer, whose UTF-16-LE encoding is Python's own.
class LocTable : public ::testing::Test {
protected:
    void SetUp() override { scratch = filetest::makeScratchDir("loc"); }
    void TearDown() override { filetest::removeTree(scratch); }

    // A failed run of the tool is reported with EXPECT, since GoogleTest's ASSERT macros cannot be
    // used in a method that returns a value. Each call overwrites the previous table in the
    // scratch directory, but the returned bytes are independent of it.
    Bytes make(const std::string& description)
    {
        const std::string in = scratch + "/table.json";
        const std::string out = scratch + "/table.loc";
        filetest::writeFile(in, Bytes(description.begin(), description.end()));
        EXPECT_EQ(filetest::run(filetest::tool("make_loc.py") + " " + in + " " + out), 0);
        return filetest::readFile(out);
    }

    // Units are fetched through LOC_readUnit because the image may start at an odd address, where
    // reading a uint16_t directly would be misaligned.
    static std::u16string text(const uint16_t* found)
    {
        std::u16string result;
        for (int32_t i = 0; i < LOC_wcslen(found); ++i)
            result.push_back(char16_t(LOC_readUnit(found, i)));
        return result;
    }

    std::string scratch;
};

const std::vector<std::u16string> kTexts = {u"Sign in", u"", u"Mot de passe incorrect \u00e9", u"\u30ed\u30b0\u30a4\u30f3",
                                            u"x\U0001F600y"};
// The same five strings as kTexts, in the same order, because the tests compare them index by
// index. The last one spells U+1F600 as its surrogate pair, D83D DE00, the way JSON escapes it.
const char* const kTextsJson =
    R"(["Sign in", "", "Mot de passe incorrect \u00e9", "\u30ed\u30b0\u30a4\u30f3", "x\ud83d\ude00y"])";

TEST_F(LocTable, PlainLookupsByNumber)
{
    Bytes image = make(std::string(R"({"sections": [)") + kTextsJson + "]}");
    ASSERT_EQ(LOC_prepareImage(image.data(), int32_t(image.size())), image.data());
    for (size_t i = 0; i < kTexts.size(); ++i) {
        const uint16_t* found = LOC_getString(image.data(), int32_t(i));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(text(found), kTexts[i]) << i;
        const auto* at = reinterpret_cast<const uint8_t*>(found);
        // The result points into the image itself, not to a copy. It can't equal the image's
        // start, where the header lies.
        EXPECT_TRUE(at > image.data() && at < image.data() + image.size());
    }
    // An empty string is still a found string: the pointer is valid and its length is 0, unlike
    // the null of a missing one.
    EXPECT_EQ(LOC_wcslen(LOC_getString(image.data(), 1)), 0);
    EXPECT_EQ(LOC_wcslen(LOC_getString(image.data(), 4)), 4);  // a surrogate pair is two units
    EXPECT_EQ(LOC_getString(image.data(), int32_t(kTexts.size())), nullptr);
    EXPECT_EQ(LOC_getString(image.data(), -1), nullptr);
    // The low 16 bits of INT32_MIN are 0, so a lookup that cut the number down would wrongly
    // return "Sign in". Without a remap the whole number counts.
    EXPECT_EQ(LOC_getString(image.data(), INT32_MIN), nullptr);
    EXPECT_EQ(LOC_getString(nullptr, 0), nullptr);
}

TEST_F(LocTable, SelectorPicksTheSectionInUse)
{
    // The selector counts from zero, so 2 means the third section. The sections differ in length,
    // which shows that the limit comes from the selected one: index 2 exists only there, and 3 is
    // just past its end.
    Bytes image = make(R"({"select": 2, "sections": [["zero"], ["one", "uno"], ["two", "deux", "zwei"]]})");
    ASSERT_NE(LOC_prepareImage(image.data(), int32_t(image.size())), nullptr);
    EXPECT_EQ(text(LOC_getString(image.data(), 0)), u"two");
    EXPECT_EQ(text(LOC_getString(image.data(), 2)), u"zwei");
    EXPECT_EQ(LOC_getString(image.data(), 3), nullptr);
}

TEST_F(LocTable, RemappedLookups)
{
    // The pairs are listed out of numeric order on purpose of the lookup: 700 comes before 5, yet
    // both have to be found. Index 3 is one past the three strings, so number 9 is present in the
    // remap but still yields null.
    Bytes image = make(R"({"sections": [["first", "second", "third"]],
                           "remap": [[700, 0], [5, 2], [65535, 1], [9, 3]]})");
    ASSERT_NE(LOC_prepareImage(image.data(), int32_t(image.size())), nullptr);
    struct Case {
        int32_t number;
        const char16_t* expected;  // null: no string
    };
    const Case cases[] = {
        {700, u"first"},     // larger than the string count, found through the remap
        {5, u"third"},       {0x10005, u"third"},  // only the low 16 bits are looked up
        {65535, u"second"},  {-1, u"second"},      // -1 & 0xFFFF
        {0, nullptr},        {2, nullptr},         // numbers missing from the remap
        {9, nullptr},                              // remapped past the string count
    };
    for (const Case& c : cases) {
        const uint16_t* found = LOC_getString(image.data(), c.number);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr) << c.number;
        } else {
            ASSERT_NE(found, nullptr) << c.number;
            EXPECT_EQ(text(found), c.expected) << c.number;
        }
    }
}

TEST_F(LocTable, ImageAtAnOddAddressReadsCorrectly)
{
    const Bytes image = make(std::string(R"({"remap": [[3, 4], [1, 0]], "sections": [)") + kTextsJson + "]}");
    // Both shifts leave the image at an odd address, at different distances from a 4-byte
    // boundary, so the 16-bit and 32-bit fields are all read unaligned.
    for (size_t shift : {1, 3}) {
        std::vector<uint8_t> buffer(image.size() + shift);
        std::memcpy(buffer.data() + shift, image.data(), image.size());
        uint8_t* odd = buffer.data() + shift;
        ASSERT_EQ(LOC_prepareImage(odd, int32_t(image.size())), odd);
        EXPECT_EQ(text(LOC_getString(odd, 1)), kTexts[0]);
        EXPECT_EQ(text(LOC_getString(odd, 3)), kTexts[4]);
        EXPECT_EQ(LOC_getString(odd, 2), nullptr);
    }
}

TEST(LocRemap, BisectionFindsEveryEntryAndNothingElse)
{
    // Entries at every third number, including both ends of the 16-bit range.
    std::vector<uint8_t> section(16);
    // Numbers go in ascending order, as a bisection requires. 65535 is 3 * 21845, so the list
    // holds 21846 entries and ends exactly on the top of the range. The loop counter is 32 bits
    // wide because a 16-bit one would wrap and never end.
    std::vector<uint16_t> numbers;
    for (uint32_t n = 0; n <= 0xFFFF; n += 3)
        numbers.push_back(uint16_t(n));
    const uint32_t count = uint32_t(numbers.size());
    std::memcpy(&section[LOC_REMAP_COUNT], &count, 4);
    for (size_t k = 0; k < numbers.size(); ++k) {
        // The stored index is the position XOR 0x5555, so returning the position or the number
        // itself would be noticed: number 3 at position 1 must give 0x5554. The results stay below
        // 0x8000 and can't be mistaken for -1.
        const uint16_t entry[2] = {numbers[k], uint16_t(k ^ 0x5555)};
        section.insert(section.end(), reinterpret_cast<const uint8_t*>(entry),
                       reinterpret_cast<const uint8_t*>(entry) + 4);
    }
    for (uint32_t n = 0; n <= 0xFFFF; ++n) {
        const int32_t expected = n % 3 == 0 ? int32_t((n / 3) ^ 0x5555) : -1;
        ASSERT_EQ(LOC_remapId(n, section.data()), expected) << n;
    }
    // The entries stay in place and only the count becomes 0. Number 0 is still the first entry,
    // so a search that looked at it before checking the count would return 0x5555.
    const uint32_t empty = 0;
    std::memcpy(&section[LOC_REMAP_COUNT], &empty, 4);
    EXPECT_EQ(LOC_remapId(0, section.data()), -1);
}

TEST_F(LocTable, PrepareRefusesEveryTruncatedImage)
{
    for (const char* description : {R"({"sections": [["alpha", "beta"]]})",
                                    R"({"sections": [["alpha", "beta"]], "remap": [[1, 0], [2, 1]]})"}) {
        const Bytes image = make(description);
        // The whole image must be accepted first; otherwise the refusals below would prove nothing
        // about the cuts.
        ASSERT_NE(LOC_prepareImage(const_cast<uint8_t*>(image.data()), int32_t(image.size())), nullptr);
        for (size_t size = 0; size < image.size(); ++size) {
            // A fresh allocation of exactly the cut size, so that ASan sees any read past it.
            std::vector<uint8_t> cut(image.begin(), image.begin() + long(size));
            EXPECT_EQ(LOC_prepareImage(cut.data(), int32_t(size)), nullptr) << description << " " << size;
        }
    }
}

TEST_F(LocTable, PrepareRefusesOffsetsOutsideTheImage)
{
    const Bytes good = make(R"({"sections": [["alpha", "beta"]], "remap": [[1, 0]]})");
    // The section's offset is read from the table itself, so the corruptions below hit the right
    // fields wherever the tool placed the section.
    uint32_t section = 0;
    std::memcpy(&section, &good[LOC_HEADER_SECTIONS], 4);
    struct Corruption {
        const char* what;
        size_t at;
        uint32_t value;
    };
    // The values also probe 32-bit overflow. A count of 0x40000001 times 4 bytes per offset wraps
    // to 4, and 0xFFFFFFF0 plus 16 wraps to 0, so a careless sum would look small enough. The
    // remap offset starts inside the image but leaves only 8 bytes for the section.
    const Corruption corruptions[] = {
        {"selector past the header", LOC_HEADER_SELECTOR, 0x4000},
        {"string section far away", LOC_HEADER_SECTIONS, 0xFFFFFFF0u},
        {"huge string count", section + LOC_SECTION_COUNT, 0x40000001u},
        {"string offset outside", section + LOC_SECTION_OFFSETS + 4, uint32_t(good.size())},
        {"remap section outside", LOC_HEADER_REMAP_OFFSET, uint32_t(good.size() - 8)},
    };
    for (const Corruption& c : corruptions) {
        Bytes image = good;
        // The selector is a 16-bit little-endian field: 0x4000 is stored as 00 40. Copying four
        // bytes as in the other cases would also overwrite what follows it.
        if (c.at == LOC_HEADER_SELECTOR) {
            image[c.at] = uint8_t(c.value);
            image[c.at + 1] = uint8_t(c.value >> 8);
        } else {
            std::memcpy(&image[c.at], &c.value, 4);
        }
        EXPECT_EQ(LOC_prepareImage(image.data(), int32_t(image.size())), nullptr) << c.what;
    }
    Bytes unterminated = good;
    unterminated.resize(unterminated.size() + 6, 'z');  // a string running to the very end
    // String offsets count from the section's start, hence the subtraction. The second string now
    // begins at the six added bytes, three units of 0x7A7A with no zero unit after them. The
    // offset itself is inside the image, so only the missing terminator can cause the refusal.
    const uint32_t last = uint32_t(good.size()) - section;
    std::memcpy(&unterminated[section + LOC_SECTION_OFFSETS + 4], &last, 4);
    EXPECT_EQ(LOC_prepareImage(unterminated.data(), int32_t(unterminated.size())), nullptr);
}

} // namespace
