/*
 * Checks the reading of BIG archives, first on small images written out byte by byte and then on
 * archives packed by make_big.py. The parameterised fixture writes four input files, packs them in
 * the form under test and keeps both the inputs and the archive's bytes, so lookups by name, by
 * index and by pointer can be compared with what went in. The hand-made images pin down edge
 * cases: a foreign signature, fields of zero width and text that almost makes a trailer.
 */
#include "tusk/bigfile.h"

#include "file_test_support.h"

#include <cstring>
#include <string>

using filetest::Bytes;

namespace {

TEST(BigFile, SmallFormOneIndex)
{
    // Bytes 2 and 3 hold 0x000A, the header bytes that follow them, so the full header is 10 + 4 =
    // 14. Next come a two-byte count of 1, a three-byte offset of 0x000010 = 16, a three-byte size
    // of 5 and the name with its NUL. Two padding bytes bring the data from 14 to 16.
    const Bytes image = {0xC0, 0xFB, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x05, 'a', 0x00,
                         0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(BIGFILE_headerType(image.data()), 1);
    EXPECT_EQ(BIGFILE_headerLength(image.data()), 14);
    EXPECT_EQ(BIGFILE_getCount(image.data()), 1);
    uint32_t offset = 0, size = 0;
    // Asking for "A" finds "a", and the returned pointer is to the name as stored, not as asked
    // for.
    const char* name = BIGFILE_findEntry(image.data(), "A", 0, &offset, &size);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(offset, 16u);
    EXPECT_EQ(size, 5u);
    Bytes copy = image;
    EXPECT_EQ(BIGFILE_lookupInImage(copy.data(), "a"), copy.data() + 16);
}

TEST(BigFile, NotABigFile)
{
    const Bytes junk = {'B', 'I', 'G', 'X', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 32};
    EXPECT_EQ(BIGFILE_headerType(junk.data()), 0);
    EXPECT_EQ(BIGFILE_headerLength(junk.data()), 0);
    EXPECT_EQ(BIGFILE_getCount(junk.data()), 0);
    // Starting both at 9 shows that a failed lookup still writes zeros to its outputs.
    uint32_t offset = 9, size = 9;
    EXPECT_EQ(BIGFILE_findEntry(junk.data(), "x", 0, &offset, &size), nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
}

struct FormCase {
    const char* options;
    int32_t type;
    bool trailer;
};

// Builds one archive for each FormCase, in a scratch directory that lasts only as long as the
// test.
class BigFileArchiveTest : public ::testing::TestWithParam<FormCase> {
protected:
    void SetUp() override
    {
        scratch = filetest::makeScratchDir("big");
        contents = {{"Movies/Main.vex", filetest::randomData(3000, 1)},
                    {"fonts/a.mfn", filetest::randomData(77, 2)},
                    {"Empty.txt", {}},
                    {"deep/er/still/z.o", filetest::randomData(1000, 3)}};
        std::string args;
        for (size_t i = 0; i < contents.size(); ++i) {
            const std::string path = scratch + "/in" + std::to_string(i);
            filetest::writeFile(path, contents[i].second);
            // Each argument pairs the name inside the archive with the input file, as in
            // 'Empty.txt=<scratch>/in2'.
            args += " '" + contents[i].first + "=" + path + "'";
        }
        // A fatal failure in SetUp keeps the test body from running, so no test reads an image
        // that was not built.
        ASSERT_EQ(filetest::run(filetest::tool("make_big.py") + " " + GetParam().options + " " + scratch +
                                "/out.big" + args),
                  0);
        image = filetest::readFile(scratch + "/out.big");
        ASSERT_FALSE(image.empty());
    }
    void TearDown() override { filetest::removeTree(scratch); }

    // Gives the name as the archive holds it: "fonts/a.mfn" becomes "fonts\a.mfn", with its case
    // kept.
    static std::string stored(std::string name)
    {
        for (auto& c : name)
            c = c == '/' ? '\\' : c;
        return name;
    }

    std::string scratch;
    std::vector<std::pair<std::string, Bytes>> contents;
    Bytes image;
};

TEST_P(BigFileArchiveTest, EveryEntryByNameAndIndex)
{
    EXPECT_EQ(BIGFILE_headerType(image.data()), GetParam().type);
    EXPECT_EQ(BIGFILE_getCount(image.data()), int32_t(contents.size()));
    int32_t version = -1;
    uint32_t number = 0;
    // The eight bytes are four characters such as V102 and a four-byte number. V102 and q102 both
    // give version 102.
    EXPECT_EQ(BIGFILE_trailerLength(image.data(), &version, &number), GetParam().trailer ? 8 : 0);
    if (GetParam().trailer) {
        EXPECT_EQ(version, 102);
        EXPECT_EQ(number, 4242u);
    }
    for (size_t i = 0; i < contents.size(); ++i) {
        const auto& [name, data] = contents[i];
        SCOPED_TRACE(name);
        uint32_t offset = 0, size = 0;
        // Lookup by name must ignore case, yet the name handed back must keep the stored spelling.
        std::string upper = stored(name);
        for (auto& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        const char* found = BIGFILE_findEntry(image.data(), upper.c_str(), 0, &offset, &size);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found, stored(name));
        EXPECT_EQ(size, data.size());
        // Must hold before the comparison below, which would otherwise run past the end of the
        // image.
        ASSERT_LE(offset + size, image.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + offset));
        EXPECT_GE(offset, uint32_t(BIGFILE_headerLength(image.data())));
        EXPECT_EQ(BIGFILE_getOffset(image.data(), stored(name).c_str()), offset);
        EXPECT_EQ(BIGFILE_findInImage(image.data(), stored(name).c_str()), image.data() + offset);

        // With a null name the index selects the entry, and it must lead to the very same name
        // pointer.
        uint32_t byIndexOffset = 0, byIndexSize = 0;
        EXPECT_EQ(BIGFILE_findEntry(image.data(), nullptr, int32_t(i), &byIndexOffset, &byIndexSize), found);
        EXPECT_EQ(byIndexOffset, offset);
        EXPECT_EQ(byIndexSize, size);
    }
    // The entry count is the first index out of range, and it has to clear both outputs.
    uint32_t offset = 1, size = 1;
    EXPECT_EQ(BIGFILE_findEntry(image.data(), nullptr, int32_t(contents.size()), &offset, &size), nullptr);
    EXPECT_EQ(offset + size, 0u);
    EXPECT_EQ(BIGFILE_findInImage(image.data(), "missing"), nullptr);
    EXPECT_EQ(BIGFILE_getOffset(image.data(), nullptr), 0u);
    // A name that is a prefix of an entry's name is not that entry.
    EXPECT_EQ(BIGFILE_findInImage(image.data(), "fonts\\a.mf"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, BigFileArchiveTest,
                         ::testing::Values(FormCase{"--form 1", 1, false}, FormCase{"--form 2", 2, false},
                                           FormCase{"--form 2 --trailer V102 4242", 2, true},
                                           FormCase{"--form 3 --digit 3", 3, false},
                                           FormCase{"--form 3 --digit 5 --trailer q102 4242", 3, true},
                                           FormCase{"--form 3 --digit 4 --align 2048", 3, false}),
                         // Stable names: ctest lists the cases before it runs them.
                         [](const ::testing::TestParamInfo<FormCase>& info) { return "Form" + std::to_string(info.index); });

TEST(BigFile, EntryAtOffsetZeroIsNotFoundInImage)
{
    // BIG0: offset and size fields of 0 bytes.
    Bytes image = {'B', 'I', 'G', '0', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 18, 'n', 0};
    // The entry exists, so findEntry succeeds with zeros, but findInImage takes offset 0 as "not
    // found" and returns null.
    uint32_t offset = 5, size = 5;
    EXPECT_NE(BIGFILE_findEntry(image.data(), "n", 0, &offset, &size), nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(BIGFILE_findInImage(image.data(), "n"), nullptr);
}

TEST(BigFile, TrailerNeedsALetterAndThreeDigits)
{
    // The header length of 34 is the 26 bytes here plus 8 for the trailer. The data offset of 40
    // lies past the image, which does no harm because only header fields are read.
    const Bytes base = {'B', 'I', 'G', 'F', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 34,
                        0,   0,   0,   40,  0, 0, 0, 2, 'x', 0};
    const std::pair<std::string, int32_t> cases[] = {{"V102", 8}, {"1102", 0}, {"V1x2", 0}, {"z999", 8}};
    for (const auto& [text, expected] : cases) {
        Bytes image = base;
        image.insert(image.end(), text.begin(), text.end());
        image.insert(image.end(), {0, 0, 0, 7, 0});  // NUL: a name when it is no trailer
        SCOPED_TRACE(text);
        EXPECT_EQ(BIGFILE_trailerLength(image.data(), nullptr, nullptr), expected);
        // Without a trailer its bytes are read as one more entry name.
        EXPECT_NE(BIGFILE_findEntry(image.data(), "x", 0, nullptr, nullptr), nullptr);
    }
}

}  // namespace
