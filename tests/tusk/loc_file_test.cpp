/*
 * Checks string tables end to end: a JSON description becomes a binary table through make_loc.py,
 * is stored as a file, loaded through the FILE_ calls and then searched in place. One test loads a
 * plain table with a remap, the other a packed table without one. An image has to pass
 * LOC_prepareImage before LOC_getString is used on it, and its buffer must outlive the lookups.
 */
#include "tusk/loc.h"

#include "file_fixture.h"

#include <string>

namespace {

using filetest::Bytes;

// String tables as the front-end and the save-data library get them: loaded through the file
// API, plain or LzPack-packed, then prepared and looked up in place.
class LocFileTest : public filetest::FileSystemTest {
protected:
    Bytes makeTable(const std::string& description)
    {
        const std::string in = scratch + "/table.json";
        const std::string out = scratch + "/table.bin";
        filetest::writeFile(in, Bytes(description.begin(), description.end()));
        EXPECT_EQ(filetest::run(filetest::tool("make_loc.py") + " " + in + " " + out), 0);
        return filetest::readFile(out);
    }

    // A null pointer gives an empty string, so a missing entry shows up as a failed comparison
    // instead of a crash.
    static std::u16string text(const uint16_t* found)
    {
        std::u16string result;
        for (int32_t i = 0; found && i < LOC_wcslen(found); ++i)
            result.push_back(char16_t(LOC_readUnit(found, i)));
        return result;
    }
};

// Each remap pair is a number and a string index: 4096 leads to index 1, "Password incorrect".
// Once a remap exists, plain indices stop working, so number 1 finds nothing.
const char* const kEnglish = R"({"sections": [["Sign In", "Password incorrect", "\u00a9 \u2122"]],
                                 "remap": [[4096, 1], [12, 0], [13, 2]]})";

TEST_F(LocFileTest, PlainTableLoadedWhole)
{
    start();
    const Bytes table = makeTable(kEnglish);
    writeHost("english.loc", table);
    int32_t size = 0;
    void* image = FILE_loadAllocSize("english.loc", &size, 0);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, int32_t(table.size()));
    ASSERT_EQ(LOC_prepareImage(image, size), image);
    EXPECT_EQ(text(LOC_getString(image, 4096)), u"Password incorrect");
    EXPECT_EQ(text(LOC_getString(image, 12)), u"Sign In");
    EXPECT_EQ(text(LOC_getString(image, 13)), u"\u00a9 \u2122");
    EXPECT_EQ(LOC_getString(image, 1), nullptr);
    // The caller owns the loaded image. It is freed after the last lookup because the strings are
    // read from inside it.
    filetest::testFree(image);
}

TEST_F(LocFileTest, PackedTableUnpackedOnLoad)
{
    start();
    std::string texts = R"({"sections": [[)";
    for (int i = 0; i < 200; ++i)
        texts += std::string(i ? ", " : "") + "\"Message number " + std::to_string(i) + " \\u00e9t\\u00e9\"";
    texts += "]]}";
    const Bytes table = makeTable(texts);
    writeHost("french.loc", filetest::lzpackEncode(scratch, table));
    const int32_t unpacked = FILE_getUnpackedSize("french.loc");
    ASSERT_EQ(unpacked, int32_t(table.size()));
    // Unpacking needs FILE_unpackMargin bytes beyond the result. The table itself fills only the
    // first part, which is why LOC_prepareImage below gets the unpacked size and not the buffer's.
    Bytes buffer(size_t(unpacked) + FILE_unpackMargin);
    ASSERT_EQ(FILE_loadUnpacked("french.loc", buffer.data(), int32_t(buffer.size())), unpacked);
    ASSERT_EQ(LOC_prepareImage(buffer.data(), unpacked), buffer.data());
    for (int i : {0, 57, 199}) {
        const std::string number = std::to_string(i);
        EXPECT_EQ(text(LOC_getString(buffer.data(), i)),
                  u"Message number " + std::u16string(number.begin(), number.end()) + u" \u00e9t\u00e9");
    }
    EXPECT_EQ(LOC_getString(buffer.data(), 200), nullptr);
}

} // namespace
