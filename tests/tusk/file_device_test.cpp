/*
 * Checks the device layer under the file calls: how paths are normalised and matched to a device,
 * which open flags are accepted, and how many files may be open at once. Tests change the
 * fixture's settings and then call start, which puts them into effect. The last tests expect the
 * process to halt, so their failing step runs in a child process.
 */
#include "file_fixture.h"

namespace {

using filetest::Bytes;

class FileDeviceTest : public filetest::FileSystemTest {};

struct PathCase {
    const char* path;
    bool discMode;
    bool ok;
    const char* normalised;
    uint8_t device;
};

TEST_F(FileDeviceTest, PathNormalisation)
{
    settings.discSubfolder = nullptr;
    start();
    static const char kRoot[] = "disc0:/PSP_GAME/USRDIR/ZOVU/";
    FILESYS_setDiscRoot(kRoot);
    // Paths without a device get the host prefix and lose a leading "/" or "./". Case, backslashes
    // and doubled slashes are evened out, as in "HOST1:a//b" to "host1:a/b". An unknown device
    // fails with empty output.
    const PathCase cases[] = {
        {"Data\\Movies//A.VEX", false, true, "host1:data/movies/a.vex", FILEDEV_HOST},
        {"/x.bin", false, true, "host1:x.bin", FILEDEV_HOST},
        {"./y.bin", false, true, "host1:y.bin", FILEDEV_HOST},
        {"MS0:/SAVE/DATA.BIN", false, true, "ms0:/save/data.bin", FILEDEV_MEMSTICK},
        {"fatms0:/save/data.bin", false, false, "", FILEDEV_NONE},
        {"dish:/anything", false, true, "dish:/anything", FILEDEV_DISC},
        {"HOST1:a//b", false, true, "host1:a/b", FILEDEV_HOST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The path is copied to a writable array because normalisePath lowers its input in place,
        // as the "ABC" check below shows.
        char path[256];
        std::strcpy(path, c.path);
        char out[256];
        uint8_t device = FILEDEV_NONE;
        EXPECT_EQ(FILEDEV_normalisePath(path, out, &device), c.ok);
        EXPECT_STREQ(out, c.normalised);
        EXPECT_EQ(device, c.device);
    }
    char lowered[] = "ABC";
    char out[256];
    FILEDEV_normalisePath(lowered, out, nullptr);
    EXPECT_STREQ(lowered, "abc");
}

TEST_F(FileDeviceTest, OpenFlagsChooseThePlatformMode)
{
    start();
    writeHost("r.bin", Bytes(8, 1));
    OpenFile* file = nullptr;
    ASSERT_EQ(FILE_openWait("r.bin", 1, 100, &file), 1);
    // Read-only: a write does not reach the file.
    EXPECT_EQ(FILEDEV_write(uint32_t(file->device), "zz", 0, 2), 0);
    EXPECT_EQ(PlatformIoGetAsyncPriority(int(FILEDEV_handleLow(uint32_t(file->device)))), FILEDEV_ASYNC_PRIORITY);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);

    ASSERT_EQ(FILE_openWait("new.bin", 6, 100, &file), 1);
    // The result is 1 for success, not the number of bytes written.
    EXPECT_EQ(FILEDEV_write(uint32_t(file->device), "hello", 0, 5), 1);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);
    EXPECT_EQ(filetest::readFile(hostPath("new.bin")), Bytes({'h', 'e', 'l', 'l', 'o'}));

    // These flags are refused before the platform is asked, which the unchanged open count shows;
    // the file itself exists.
    for (uint32_t flags : {3u, 4u, 5u, 7u}) {
        const int opens = PlatformIoGetCounters().opens;
        EXPECT_EQ(FILE_openWait("r.bin", flags, 100, &file), 0);
        EXPECT_EQ(PlatformIoGetCounters().opens, opens);
    }
    EXPECT_EQ(FILE_openWait("../host1/r.bin", 1, 100, &file), 0);
    EXPECT_EQ(FILE_openWait("missing.bin", 1, 100, &file), 0);
}

TEST_F(FileDeviceTest, HostPrefixFollowsTheSettings)
{
    settings.useHost0 = 1;
    start();
    filetest::writeFile(scratch + "/host0/h0.bin", Bytes(3, 9));
    EXPECT_STREQ(FILEDEV_hostPrefix(), "host0:");
    EXPECT_EQ(FILE_getSize("h0.bin"), 3);
    FileSysSettings read{};
    read.size = sizeof(read);
    FILESYS_getSettings(&read);
    EXPECT_STREQ(read.hostPrefix, "host0:");
}

TEST_F(FileDeviceTest, DiscWritesAreRefused)
{
    start();
    // The handle is put together by hand with no file open, so the device alone decides the
    // refusal.
    EXPECT_EQ(FILEDEV_write(FILEDEV_makeHandle(FILEDEV_DISC, 3), "x", 0, 1), 0);
}

TEST_F(FileDeviceTest, SingleHandleModeKeepsOnePlatformFileOpen)
{
    settings.singleHandle = 1;
    start();
    writeHost("a.bin", filetest::randomData(64, 1));
    writeHost("b.bin", filetest::randomData(64, 2));
    OpenFile* a = nullptr;
    OpenFile* b = nullptr;
    ASSERT_EQ(FILE_openWait("a.bin", 1, 100, &a), 1);
    ASSERT_EQ(FILE_openWait("b.bin", 1, 100, &b), 1);
    EXPECT_EQ(a->size, 64);
    uint8_t bufA[64], bufB[64];
    // Opening b came after a, so this read must bring a's platform file back, and the next one
    // must do the same for b.
    EXPECT_EQ(FILE_readWait(a, 0, bufA, 64, 99), 64);
    EXPECT_EQ(FILE_readWait(b, 0, bufB, 64, 99), 64);
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 1);
    EXPECT_EQ(Bytes(bufA, bufA + 64), filetest::readFile(hostPath("a.bin")));
    EXPECT_EQ(Bytes(bufB, bufB + 64), filetest::readFile(hostPath("b.bin")));
    // Both closes succeed although at most one of the two has a platform file open.
    EXPECT_EQ(FILE_closeWait(a, 100), 1);
    EXPECT_EQ(FILE_closeWait(b, 100), 1);
}

using FileDeviceDeathTest = FileDeviceTest;

// Leaves its files open on purpose, to fill the device's limit. A plain failure to open aborts
// without the halt message, so a death test cannot mistake it for the halt.
void openMany(const char* prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        OpenFile* file = nullptr;
        const std::string path = std::string(prefix) + "f" + std::to_string(i);
        if (!FILE_openWait(path.c_str(), 2, 100, &file))
            std::abort();
    }
}

TEST_F(FileDeviceDeathTest, EleventhHostFileHalts)
{
    // In this style the child process runs the test again from its start, so it opens the ten
    // files itself before the step that halts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    openMany("", 10);
    EXPECT_EQ(FILEDEV_openCount(FILEDEV_HOST), 10);
    EXPECT_DEATH(openMany("x", 1), "HALTING CODE!!!");
}

TEST_F(FileDeviceDeathTest, OpenLimitCanBeLiftedForTheHostOnly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings.ignoreOpenLimit = 1;
    start();
    openMany("", 12);
    EXPECT_EQ(FILEDEV_openCount(FILEDEV_HOST), 12);
    // The memory stick keeps its limit: five files open, and the sixth halts even with the host's
    // limit lifted.
    openMany("ms0:/", 5);
    EXPECT_DEATH(openMany("ms0:/x", 1), "HALTING CODE!!!");
}

TEST_F(FileDeviceDeathTest, ChunkSizeAboveOneMegabyteHalts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One byte above 0x100000. The settings call itself halts, so the file system need not be
    // started.
    settings.chunkSize = 0x100001;
    EXPECT_DEATH(FILESYS_setSettings(&settings), "chunk size is too large");
}

}  // namespace
