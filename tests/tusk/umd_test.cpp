/*
 * Builds a real disc image once per suite and checks that lookups, reads and retries on it agree
 * with the source files and with the listing isoinfo prints. addFile stores each file's contents,
 * readListing supplies sector and size, and the tests compare both with what the disc layer
 * returns. A test first changes its settings, then calls startDisc, which starts the file system
 * and sets the root for relative paths. Faults are injected through the platform layer, whose
 * counters show how many opens and reads were issued.
 */
#include "file_fixture.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace {

using filetest::Bytes;

struct DiscEntry {
    uint32_t lbn;
    uint32_t size;
};

// A disc image made by a real mastering tool, with its listing as the tool's reader prints it.
struct Disc {
    std::string dir;
    std::string image;
    std::map<std::string, Bytes> files;          // "a/b/c" -> contents
    // Holds folders as well as files, so it has more entries than the map above.
    std::map<std::string, DiscEntry> listing;    // "/A/B/C" -> as listed
};

Disc& disc()
{
    static Disc d;
    return d;
}

// The folder path is put between single quotes in a shell command, so it must not contain one. A
// file at the top, such as empty.bin, just gets the root folder itself.
void addFile(const std::string& path, const Bytes& data)
{
    const std::string full = disc().dir + "/root/" + path;
    filetest::run("mkdir -p '" + full.substr(0, full.rfind('/')) + "'");
    filetest::writeFile(full, data);
    disc().files[path] = data;
}

// Parses lines "<mode> .. <size> <month> <day> <year> [ <lbn> <flags>]  <name>".
std::map<std::string, DiscEntry> readListing(const std::string& image)
{
    std::map<std::string, DiscEntry> listing;
    FILE* pipe = popen(("isoinfo -l -i '" + image + "'").c_str(), "r");
    // An empty listing makes the size check in SetUpTestSuite fail, so a missing isoinfo does not
    // go unnoticed.
    if (!pipe)
        return listing;
    const std::string header = "Directory listing of ";
    std::string folder;
    char line[1024];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        // For a line with nothing but blanks the search gives npos, and npos + 1 is 0, so the
        // whole text is erased.
        text.erase(text.find_last_not_of("\r\n ") + 1);
        if (text.rfind(header, 0) == 0) {
            // The folder is printed with its closing slash, so folder + name gives the full path.
            folder = text.substr(header.size());
            continue;
        }
        const size_t open = text.find('[');
        const size_t close = text.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream before(text.substr(0, open));
        std::vector<std::string> tokens;
        for (std::string token; before >> token;)
            tokens.push_back(token);
        std::istringstream inside(text.substr(open + 1, close - open - 1));
        unsigned long lbn = 0;
        inside >> lbn;
        const std::string name = text.substr(text.find_first_not_of(' ', close + 1));
        // The entries for the folder itself and its parent would only repeat folders that are
        // listed elsewhere.
        if (tokens.size() < 4 || name == "." || name == "..")
            continue;
        // The size is found from the end: year, day and month follow it, which makes it the fourth
        // token from last however many columns come before.
        listing[folder + name] = DiscEntry{uint32_t(lbn), uint32_t(std::stoul(tokens[tokens.size() - 4]))};
    }
    pclose(pipe);
    return listing;
}

class UmdTest : public filetest::FileSystemTest {
protected:
    static void SetUpTestSuite()
    {
        Disc& d = disc();
        d.dir = filetest::makeScratchDir("disc");
        addFile("PSP_GAME/USRDIR/ZOVU/bundle.big", filetest::randomData(300000, 1));
        addFile("PSP_GAME/USRDIR/ZOVU/Locale/english.loc", filetest::randomData(5000, 2));
        addFile("PSP_GAME/USRDIR/ZOVU/a", filetest::randomData(1, 3));
        addFile("PSP_GAME/USRDIR/ZOVU/abc.txt", filetest::randomData(2048, 4));
        // One byte more than two sectors of 2048, so the last sector is almost empty.
        addFile("deep/one/two/three/leaf.bin", filetest::randomData(4097, 5));
        // One byte below the 32 from which a read gets a sentinel.
        addFile("odd/x.y", filetest::randomData(31, 6));
        addFile("empty.bin", {});
        // Data that begins with single words of the read sentinel, in both arrangements.
        Bytes words = filetest::randomData(64, 99);
        std::memcpy(words.data(), UMD_sentinelHalf(0), 4);
        std::memcpy(words.data() + 16, UMD_sentinelHalf(0), 4);
        addFile("sentinel/word.bin", words);
        // Names that share a path hash.
        addFile("col/xra", filetest::randomData(100, 7));
        addFile("col/x0c", filetest::randomData(200, 8));
        // Enough names for the folder to span several directory sectors.
        for (int i = 0; i < 70; ++i)
            addFile("many/entry_with_a_long_name_" + std::to_string(i) + ".dat", filetest::randomData(10 + i, 9 + i));
        d.image = d.dir + "/disc.iso";
        // An ASSERT, since no test can work without the image; genisoimage has to be installed.
        ASSERT_EQ(filetest::run("genisoimage -quiet -iso-level 4 -N -relaxed-filenames -allow-lowercase -XA -o '" +
                                d.image + "' '" + d.dir + "/root'"),
                  0);
        d.listing = readListing(d.image);
        ASSERT_GT(d.listing.size(), d.files.size());
    }
    static void TearDownTestSuite() { filetest::removeTree(disc().dir); }

    void SetUp() override
    {
        FileSystemTest::SetUp();
        PlatformSetSetting("disc_image", disc().image.c_str());
        // This and the image path must be set before start(). Starting is left to the test, so
        // that it can still change settings such as singleHandle.
        settings.useUmd = 1;
    }

    void startDisc()
    {
        start();
        FILESYS_setDiscRoot("disc0:/PSP_GAME/USRDIR/ZOVU/");
    }

    static std::string discPath(const std::string& path) { return "disc0:/" + path; }

    Bytes loadDisc(const std::string& path)
    {
        int32_t size = 0;
        void* buffer = FILE_loadAllocSize(path.c_str(), &size, 0);
        // A failed load and an empty file both come back as empty bytes, so a caller that must
        // tell them apart needs another check, such as FILE_exists.
        if (!buffer)
            return {};
        Bytes data(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
        filetest::testFree(buffer);
        return data;
    }
};

TEST_F(UmdTest, PrecacheTableMatchesTheDiscListing)
{
    startDisc();
    EXPECT_EQ(FILEDEV_mode(), FILEDEV_MODE_DISC);
    EXPECT_EQ(PlatformUmdActivations(), 1);
    EXPECT_EQ(UMD_precacheCount(), int(disc().listing.size()));
    // The two files with the same hash are 100 and 200 bytes long, so a lookup that went by hash
    // alone would give one of them the wrong size.
    for (const auto& [path, entry] : disc().listing) {
        SCOPED_TRACE(path);
        int32_t size = -1;
        uint32_t lbn = 0;
        ASSERT_EQ(UMD_findPrecached(("disc0:" + path).c_str(), &size, &lbn), 1);
        EXPECT_EQ(lbn, entry.lbn);
        EXPECT_EQ(uint32_t(size), entry.size);
    }
    EXPECT_EQ(UMD_getPrecachedSize("disc0:/nothing/here"), 0);
    EXPECT_EQ(UMD_hashPath("disc0:/PSP_GAME/USRDIR/", UMD_HASH_SEED),
              UMD_hashPath("disc0:/psp_game/usrdir/", UMD_HASH_SEED));
    EXPECT_EQ(UMD_hashPath("disc0:/col/xra", UMD_HASH_SEED), UMD_hashPath("disc0:/col/x0c", UMD_HASH_SEED));
    // The walk's records and sector chunks are all given back.
    EXPECT_EQ(filetest::allocations().live.size(), 2u);  // the name table
}

TEST_F(UmdTest, ReadsByPathAndByBlockNumberEqualTheSources)
{
    startDisc();
    for (const auto& [path, data] : disc().files) {
        SCOPED_TRACE(path);
        if (data.empty()) {
            EXPECT_EQ(FILE_exists(discPath(path).c_str()), 1);
            continue;
        }
        EXPECT_EQ(loadDisc(discPath(path)), data);
    }
    // Relative paths go under the disc root, in any letter case.
    EXPECT_EQ(loadDisc("LOCALE\\English.LOC"), disc().files["PSP_GAME/USRDIR/ZOVU/Locale/english.loc"]);

    // The index operator would insert an empty entry for a missing key, so the path must match the
    // listing exactly.
    const DiscEntry leaf = disc().listing["/deep/one/two/three/leaf.bin"];
    char name[80];
    std::snprintf(name, sizeof(name), "%ssce_lbn0x%X_size0x%X", "disc0:/", leaf.lbn, leaf.size);
    const int fd = sceIoOpen(name, IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    Bytes buffer(8192, 0);
    // The file's 4097 bytes occupy three sectors, 6144 bytes, yet the read stops at the size given
    // in the name.
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 8192), int(leaf.size));
    buffer.resize(leaf.size);
    EXPECT_EQ(buffer, disc().files["deep/one/two/three/leaf.bin"]);
    sceIoClose(fd);
}

TEST_F(UmdTest, MissingPathOpensNothingOnThePlatform)
{
    startDisc();
    const int discOpens = PlatformIoGetCounters().discOpens;
    int descriptor = 0;
    // A failed open overwrites the descriptor with -1, and the unchanged open counter shows that
    // the platform was never asked.
    EXPECT_EQ(UMD_openLbn("disc0:/not/there", 1, &descriptor), 0);
    EXPECT_EQ(descriptor, -1);
    EXPECT_EQ(FILE_exists("disc0:/col/xb0"), 0);
    EXPECT_EQ(PlatformIoGetCounters().discOpens, discOpens);
}

TEST_F(UmdTest, ReadThatDeliversNothingIsIssuedAgain)
{
    startDisc();
    const std::string path = "PSP_GAME/USRDIR/ZOVU/abc.txt";
    // The next two disc reads return 0 bytes, so the load needs a third, the one that succeeds.
    PlatformIoFailDiscReads(0, 2);
    const int reads = PlatformIoGetCounters().reads;
    EXPECT_EQ(loadDisc(discPath(path)), disc().files[path]);
    EXPECT_EQ(PlatformIoGetCounters().reads - reads, 3);
    // Below 32 bytes there is no sentinel: the empty read stands.
    PlatformIoFailDiscReads(0, 1);
    EXPECT_NE(loadDisc(discPath("odd/x.y")), disc().files["odd/x.y"]);
    // A failed read is retried too.
    PlatformIoFailDiscReads(IO_ERROR_IO, 2);
    EXPECT_EQ(loadDisc(discPath(path)), disc().files[path]);
}

TEST_F(UmdTest, DataThatMatchesOneSentinelWordIsNotReadAgain)
{
    startDisc();
    for (int i = 0; i < 2; ++i) {  // both arrangements of the pattern
        const int reads = PlatformIoGetCounters().reads;
        EXPECT_EQ(loadDisc(discPath("sentinel/word.bin")), disc().files["sentinel/word.bin"]);
        // Taking one matching word for an untouched buffer would cause a second read and raise
        // this to 2.
        EXPECT_EQ(PlatformIoGetCounters().reads - reads, 1);
    }
}

TEST_F(UmdTest, ThreadedReads)
{
    settings.threadedUmdReads = 1;
    startDisc();
    const std::string path = "PSP_GAME/USRDIR/ZOVU/bundle.big";
    EXPECT_EQ(loadDisc(discPath(path)), disc().files[path]);
}

TEST_F(UmdTest, SingleHandleModeOnTheDisc)
{
    settings.singleHandle = 1;
    startDisc();
    OpenFile* a = nullptr;
    OpenFile* b = nullptr;
    ASSERT_EQ(FILE_openWait("disc0:/odd/x.y", 1, 100, &a), 1);
    // The first file is still open here, and the reads then go to one file after the other, so the
    // single platform handle has to change files in between.
    ASSERT_EQ(FILE_openWait("disc0:/col/x0c", 1, 100, &b), 1);
    Bytes ba(31), bb(200);
    EXPECT_EQ(FILE_readWait(a, 0, ba.data(), 31, 99), 31);
    EXPECT_EQ(FILE_readWait(b, 0, bb.data(), 200, 99), 200);
    EXPECT_EQ(ba, disc().files["odd/x.y"]);
    EXPECT_EQ(bb, disc().files["col/x0c"]);
    EXPECT_LE(UMD_openCount(), 1);
    FILE_closeWait(a, 99);
    FILE_closeWait(b, 99);
}

TEST_F(UmdTest, DriveStatesAreWaitedForAtStart)
{
    // The drive reports these three states first and the default one after that. A filled precache
    // table shows that the start waited until the disc could be read.
    const int states[] = {UMD_STATE_NOT_PRESENT, UMD_STATE_NOT_PRESENT, UMD_STATE_PRESENT | UMD_STATE_INITING};
    PlatformUmdScriptStates(states, 3, UMD_STATE_DEFAULT);
    startDisc();
    EXPECT_EQ(PlatformUmdActivations(), 1);
    EXPECT_GT(UMD_precacheCount(), 0);
}

using UmdDeathTest = UmdTest;

TEST_F(UmdDeathTest, LimitsAndPersistentFaultsHalt)
{
    // In this style the child process runs the test binary again from the start, including the
    // building of the image. Faults set inside EXPECT_DEATH stay in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startDisc();
    // The halt must come by the eleventh open. An open that merely fails leads to abort, which
    // does not print the expected text, so the test would fail.
    const auto openEleven = [] {
        for (int i = 0; i < 11; ++i) {
            int descriptor = -1;
            if (!UMD_openLbn("disc0:/odd/x.y", 1, &descriptor))
                std::abort();
        }
    };
    EXPECT_DEATH(openEleven(), "HALTING CODE!!!");
    // A thousand failing reads outlast the retries, while for an open a single failure is enough
    // to halt.
    EXPECT_DEATH(
        {
            PlatformIoFailDiscReads(0, 1000);
            loadDisc(discPath("PSP_GAME/USRDIR/ZOVU/abc.txt"));
        },
        "HALTING CODE!!!");
    EXPECT_DEATH(
        {
            PlatformIoFailDiscOpens(IO_ERROR_INVALID, 1);
            loadDisc(discPath("odd/x.y"));
        },
        "HALTING CODE!!!");
}

}  // namespace
