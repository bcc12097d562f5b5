/*
 * Checks the emulated disc: opening and reading an image through the file calls, and the state of
 * the drive. The image tests master one real ISO for the whole suite, find two known files in it
 * by content, and compare what the file calls return with the image's own bytes. The raw device
 * counts in sectors, while a window named by start sector and size counts in bytes. Injected
 * failures, counters, settings and drive scripts are process-wide, so the fixtures reset them
 * around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/kernel_callback.h"
#include "platform/settings.h"
#include "platform/umd.h"
#include "tests/tusk/file_test_support.h"

namespace {

using filetest::Bytes;

constexpr size_t kSector = IO_SECTOR_SIZE;

// A disc image mastered by a real tool, with two files whose places the test finds by content.
struct Image {
    std::string dir;
    std::string path;
    Bytes bytes;
    Bytes big;    // several sectors, not a sector multiple
    Bytes small;  // under one sector
    size_t bigLbn = 0;
    size_t smallLbn = 0;
};

// One image shared by the whole suite: SetUpTestSuite fills it, and the tests read it.
Image& image()
{
    static Image i;
    return i;
}

// Files on an ISO 9660 disc begin on a sector boundary, so just sector starts are compared and the
// first match wins. Comparing at + part.size() with the whole avoids an unsigned underflow when
// the part is longer. No match is recorded as a failure, and 0 is returned.
size_t sectorOf(const Bytes& whole, const Bytes& part)
{
    for (size_t at = 0; at + part.size() <= whole.size(); at += kSector) {
        if (std::equal(part.begin(), part.end(), whole.begin() + at))
            return at / kSector;
    }
    ADD_FAILURE() << "file not found in the image";
    return 0;
}

// Start sector and size are written in upper-case hex: sector 26 and 77 bytes give
// disc0:/sce_lbn0x1A_size0x4D.
std::string windowName(size_t lbn, size_t size)
{
    char name[64];
    std::snprintf(name, sizeof(name), "disc0:/sce_lbn0x%X_size0x%X", unsigned(lbn), unsigned(size));
    return name;
}

class DiscImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Image& i = image();
        i.dir = filetest::makeScratchDir("umdhost");
        // Three full sectors and 123 bytes take up four sectors on the disc, the last one mostly
        // padding.
        i.big = filetest::randomData(3 * kSector + 123, 11);
        i.small = filetest::randomData(77, 12);
        filetest::run("mkdir -p '" + i.dir + "/root/Folder/deeper'");
        filetest::writeFile(i.dir + "/root/Folder/deeper/big.bin", i.big);
        filetest::writeFile(i.dir + "/root/small.bin", i.small);
        i.path = i.dir + "/disc.iso";
        // The test host needs genisoimage; without it the suite setup fails here.
        ASSERT_EQ(filetest::run("genisoimage -quiet -iso-level 4 -N -relaxed-filenames -allow-lowercase -XA -o '" +
                                i.path + "' '" + i.dir + "/root'"),
                  0);
        i.bytes = filetest::readFile(i.path);
        // The sector arithmetic in the tests needs an image made of whole sectors.
        ASSERT_EQ(i.bytes.size() % kSector, 0u);
        i.bigLbn = sectorOf(i.bytes, i.big);
        i.smallLbn = sectorOf(i.bytes, i.small);
    }
    static void TearDownTestSuite() { filetest::removeTree(image().dir); }

    void SetUp() override
    {
        // Tests compare exact counter values and use up injections, so each one starts from a
        // clean state.
        PlatformIoReset();
        PlatformSetSetting("disc_image", image().path.c_str());
    }
    void TearDown() override
    {
        PlatformIoReset();
        PlatformSetSetting("disc_image", nullptr);
    }

    // The reference for sector reads: count sectors from the image as read directly from the host,
    // beginning at sector first.
    static Bytes sectors(size_t first, size_t count)
    {
        const Bytes& all = image().bytes;
        return Bytes(all.begin() + first * kSector, all.begin() + (first + count) * kSector);
    }
};

TEST_F(DiscImageTest, RawDeviceReadsAndSeeksInSectors)
{
    const int fd = sceIoOpen("umd0:", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const int64_t total = int64_t(image().bytes.size() / kSector);
    // Positions on the raw device are sector numbers, so seeking to the end gives the number of
    // sectors and not of bytes.
    EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_END), total);
    EXPECT_EQ(sceIoLseek(fd, 16, IO_SEEK_SET), 16);  // the volume descriptor
    Bytes buffer(2 * kSector, 0);
    // The count is in sectors too, so a count of 2 fills 2 * kSector bytes, and the buffer must be
    // that large.
    ASSERT_EQ(sceIoRead(fd, buffer.data(), 2), 2);
    EXPECT_EQ(buffer, sectors(16, 2));
    // ISO 9660 puts the identifier CD001 at byte 1 of the volume descriptor in sector 16.
    EXPECT_EQ(std::string(buffer.begin() + 1, buffer.begin() + 6), "CD001");
    // The read moved the position on by the two sectors it returned: 16 + 2 = 18.
    EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_CUR), 18);

    EXPECT_EQ(sceIoLseek(fd, int64_t(image().bigLbn), IO_SEEK_SET), int64_t(image().bigLbn));
    Bytes file(4 * kSector, 0);
    ASSERT_EQ(sceIoRead(fd, file.data(), 4), 4);
    // The fourth sector is just partly used by the file, so the padding is cut off before
    // comparing.
    file.resize(image().big.size());
    EXPECT_EQ(file, image().big);

    // At the end only the sectors that are there are read.
    EXPECT_EQ(sceIoLseek(fd, -1, IO_SEEK_END), total - 1);
    // One sector is left, so a request for two returns 1, and the next returns 0 instead of an
    // error.
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 2), 1);
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 2), 0);
    EXPECT_EQ(sceIoLseek(fd, -1, IO_SEEK_SET), IO_ERROR_INVALID);
    EXPECT_EQ(sceIoClose(fd), 0);

    // The device name is accepted in upper case and with a slash behind it. This descriptor is
    // left open on purpose of the count below: it is the one open file.
    EXPECT_GE(sceIoOpen("UMD0:/", IO_O_RDONLY, 0), 0);
    EXPECT_EQ(sceIoOpen("umd0:/file.bin", IO_O_RDONLY, 0), IO_ERROR_NOT_FOUND);
    const PlatformIoCounters counters = PlatformIoGetCounters();
    // The refused open of file.bin counts too: two that worked and one that failed.
    EXPECT_EQ(counters.discOpens, 3);
    EXPECT_EQ(counters.openFiles, 1);
}

TEST_F(DiscImageTest, BlockWindowIsTheFileItNames)
{
    const std::pair<size_t, Bytes> files[] = {{image().bigLbn, image().big}, {image().smallLbn, image().small}};
    for (const auto& [lbn, data] : files) {
        SCOPED_TRACE(lbn);
        const int fd = sceIoOpen(windowName(lbn, data.size()).c_str(), IO_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        // Unlike the raw device, a window is measured in bytes.
        EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_END), int64_t(data.size()));
        EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_SET), 0);
        // A read never runs past the window, though the image goes on.
        Bytes buffer(data.size() + 5000, 0);
        // The request is 5000 bytes longer than the file, so the result must be cut to the window,
        // and the check after it looks for bytes written beyond that.
        ASSERT_EQ(sceIoRead(fd, buffer.data(), uint32_t(buffer.size())), int(data.size()));
        EXPECT_TRUE(std::all_of(buffer.begin() + long(data.size()), buffer.end(), [](uint8_t b) { return b == 0; }));
        buffer.resize(data.size());
        EXPECT_EQ(buffer, data);
        EXPECT_EQ(sceIoRead(fd, buffer.data(), 10), 0);
        // Byte positions inside the window.
        EXPECT_EQ(sceIoLseek(fd, -20, IO_SEEK_END), int64_t(data.size() - 20));
        Bytes tail(64, 0);
        ASSERT_EQ(sceIoRead(fd, tail.data(), 64), 20);
        EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 20, data.end() - 20));
        // Past the end reads nothing.
        EXPECT_EQ(sceIoLseek(fd, 10, IO_SEEK_END), int64_t(data.size() + 10));
        // The position may lie beyond the end, at 87 for the 77-byte file; a read there gives 0
        // and no error.
        EXPECT_EQ(sceIoRead(fd, tail.data(), 64), 0);
        EXPECT_EQ(sceIoClose(fd), 0);
    }
}

TEST_F(DiscImageTest, WindowNamesThatDoNotParseAreNotFound)
{
    const unsigned lbn = unsigned(image().smallLbn);
    char lower[64];
    // Lower-case hex digits and a missing slash after the colon are accepted as well.
    std::snprintf(lower, sizeof(lower), "disc0:sce_lbn0x%x_size0x%x", lbn, 77u);
    const int fd = sceIoOpen(lower, IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    Bytes buffer(77, 0);
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 77), 77);
    EXPECT_EQ(buffer, image().small);
    sceIoClose(fd);

    // The names lack the size, carry text after it, have no digits for the sector, name an
    // ordinary file or nothing at all, or misspell the size part. A file's own path does not open
    // on disc0:, just a window does.
    for (const char* name : {"disc0:/sce_lbn0x10", "disc0:/sce_lbn0x10_size0x20junk", "disc0:/sce_lbn0x_size0x20",
                             "disc0:/small.bin", "disc0:/", "disc0:/sce_lbn0x10_sz0x20"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sceIoOpen(name, IO_O_RDONLY, 0), IO_ERROR_NOT_FOUND);
    }
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST_F(DiscImageTest, DiscIsReadOnlyAndNeedsItsImage)
{
    // Each flag set that includes writing is refused at open, on the raw device and on a window
    // alike.
    for (int flags : {IO_O_WRONLY, IO_O_RDWR, IO_O_WRONLY | IO_O_CREAT}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(sceIoOpen("umd0:", flags, 0), IO_ERROR_ACCESS);
        EXPECT_EQ(sceIoOpen(windowName(20, 10).c_str(), flags, 0), IO_ERROR_ACCESS);
    }
    const int fd = sceIoOpen("umd0:", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    // A descriptor opened for reading refuses the write as well, so the disc is guarded at both
    // points.
    EXPECT_EQ(sceIoWrite(fd, &byte, 1), IO_ERROR_ACCESS);
    sceIoClose(fd);

    // The new image path takes effect at the next open, without a reset. A missing image is
    // reported as a missing device and not as a missing file.
    PlatformSetSetting("disc_image", (image().dir + "/no_such.iso").c_str());
    EXPECT_EQ(sceIoOpen("umd0:", IO_O_RDONLY, 0), IO_ERROR_NO_DEVICE);
    EXPECT_EQ(sceIoOpen(windowName(20, 10).c_str(), IO_O_RDONLY, 0), IO_ERROR_NO_DEVICE);
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST_F(DiscImageTest, InjectedOpenFailuresComeFirstThenOpensWork)
{
    // The two failures are shared by both ways of opening the disc: the raw device takes the first
    // and the window the second.
    PlatformIoFailDiscOpens(IO_ERROR_IO, 2);
    EXPECT_EQ(sceIoOpen("umd0:", IO_O_RDONLY, 0), IO_ERROR_IO);
    EXPECT_EQ(sceIoOpen(windowName(image().smallLbn, 77).c_str(), IO_O_RDONLY, 0), IO_ERROR_IO);
    const int fd = sceIoOpen("umd0:", IO_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    // Injected failures count as opens, but they leave no file open.
    EXPECT_EQ(PlatformIoGetCounters().discOpens, 3);
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 1);
}

TEST_F(DiscImageTest, InjectedReadFailuresAndReadsWithoutData)
{
    const int fd = sceIoOpen(windowName(image().bigLbn, image().big.size()).c_str(), IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    Bytes buffer(100, 0xEE);

    PlatformIoFailDiscReads(IO_ERROR_IO, 1);
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 100), IO_ERROR_IO);
    // A failed read must leave the position where it was.
    EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_CUR), 0);

    // "Done" without data: the count comes back, the buffer and position stay.
    PlatformIoFailDiscReads(0, 2);
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 100), 100);
    // The filler 0xEE would be overwritten by a real read, so finding it intact shows that no data
    // was delivered.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_CUR), 0);
    // The asynchronous read takes the second of the two injections, so both kinds of read draw on
    // the same count.
    ASSERT_EQ(sceIoReadAsync(fd, buffer.data(), 100), 0);
    int64_t result = 0;
    EXPECT_EQ(sceIoWaitAsync(fd, &result), 0);
    EXPECT_EQ(result, 100);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    // The injections are used up.
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 100), 100);
    // The position never moved, so the first real read starts at the beginning of the file.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image().big.begin()));
    // The counter includes the failed read, the two without data, one of them asynchronous, and
    // the real one.
    EXPECT_EQ(PlatformIoGetCounters().reads, 4);
    sceIoClose(fd);
}

TEST_F(DiscImageTest, DiscInjectionsLeaveHostFilesAlone)
{
    // The folder is made after the image was mastered, so it is not on the disc, and it goes away
    // with the scratch directory.
    const std::string folder = image().dir + "/host";
    filetest::run("mkdir -p '" + folder + "'");
    filetest::writeFile(folder + "/f.bin", {1, 2, 3});
    PlatformSetSetting("host0", folder.c_str());
    // No disc is opened in this test, so the injections are never used up; the reset in TearDown
    // clears them.
    PlatformIoFailDiscOpens(IO_ERROR_IO, 5);
    PlatformIoFailDiscReads(IO_ERROR_IO, 5);
    const int fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    uint8_t bytes[3] = {};
    EXPECT_EQ(sceIoRead(fd, bytes, 3), 3);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(PlatformIoGetCounters().discOpens, 0);
    sceIoClose(fd);
    PlatformSetSetting("host0", nullptr);
}

TEST_F(DiscImageTest, AsynchronousSectorReadEndsOnALaterPoll)
{
    // Each asynchronous operation now stays pending for two polls: poll answers 1 twice, then 0
    // with the result filled in.
    PlatformIoSetAsyncPolls(2);
    const int fd = sceIoOpen("umd0:", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    int64_t result = 0;
    ASSERT_EQ(sceIoLseekAsync(fd, int64_t(image().smallLbn), IO_SEEK_SET), 0);
    EXPECT_EQ(sceIoPollAsync(fd, &result), 1);
    EXPECT_EQ(sceIoPollAsync(fd, &result), 1);
    EXPECT_EQ(sceIoPollAsync(fd, &result), 0);
    EXPECT_EQ(result, int64_t(image().smallLbn));
    Bytes buffer(kSector, 0);
    ASSERT_EQ(sceIoReadAsync(fd, buffer.data(), 1), 0);
    EXPECT_EQ(sceIoPollAsync(fd, &result), 1);
    // One pending poll is still left, and waiting completes the read without it. The result is 1
    // because the raw device counts sectors.
    EXPECT_EQ(sceIoWaitAsync(fd, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(buffer, sectors(image().smallLbn, 1));
    sceIoClose(fd);
}

// What the drive callback was told: how often it ran and the latest state.
struct Notified {
    int runs = 0;
    int state = 0;
};

// The common pointer is the one given to sceKernelCreateCallback, and the second argument carries
// the new drive state.
int recordState(int, int argument, void* common)
{
    auto* notified = static_cast<Notified*>(common);
    ++notified->runs;
    notified->state = argument;
    return 0;
}

class UmdDriveTest : public ::testing::Test {
protected:
    // The drive's state, script and activation count are process-wide, so they are reset on both
    // sides of a test.
    void SetUp() override { PlatformUmdReset(); }
    void TearDown() override { PlatformUmdReset(); }
};

TEST_F(UmdDriveTest, ReadyByDefault)
{
    EXPECT_EQ(sceUmdCheckMedium(), 1);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_DEFAULT);
    EXPECT_EQ(sceUmdGetErrorStat(), 0);
    EXPECT_EQ(sceUmdActivate(1, "disc0:"), 0);
    EXPECT_EQ(PlatformUmdActivations(), 1);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_DEFAULT);
}

TEST_F(UmdDriveTest, ScriptedStatesComeInOrderAndTheLastStays)
{
    const int states[] = {UMD_STATE_NOT_PRESENT, UMD_STATE_PRESENT | UMD_STATE_INITING, UMD_STATE_DEFAULT};
    // The last argument is the state that an activation would set; nothing is activated here, so
    // it does not come into play.
    PlatformUmdScriptStates(states, 3, 0);
    EXPECT_EQ(sceUmdCheckMedium(), 0);  // peeks the next state without taking it
    EXPECT_EQ(sceUmdCheckMedium(), 0);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_NOT_PRESENT);
    // The absent state has now been taken, so the check looks at the next one, which has the disc
    // present.
    EXPECT_EQ(sceUmdCheckMedium(), 1);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_PRESENT | UMD_STATE_INITING);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_DEFAULT);
    // The script has run out, so its last state is repeated.
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_DEFAULT);

    PlatformUmdSetErrorStat(int(0x80010005));
    EXPECT_EQ(sceUmdGetErrorStat(), int(0x80010005));
}

TEST_F(UmdDriveTest, ActivationSetsTheStateItWasGiven)
{
    const int states[] = {UMD_STATE_PRESENT};
    PlatformUmdScriptStates(states, 1, UMD_STATE_DEFAULT);
    // Reading the one scripted state twice shows that reading alone does not bring the drive to
    // the activation state.
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_PRESENT);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_PRESENT);
    // A wrong mode, another drive name and a null name. A refusal must neither count as an
    // activation nor change the state.
    const std::pair<int, const char*> refused[] = {{0, "disc0:"}, {1, "umd0:"}, {1, nullptr}};
    for (const auto& [mode, drive] : refused) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(sceUmdActivate(mode, drive), int(0x80010016));
    }
    EXPECT_EQ(PlatformUmdActivations(), 0);
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_PRESENT);
    EXPECT_EQ(sceUmdActivate(1, "disc0:"), 0);
    // The successful activation moves the drive to the state given as the script's last argument.
    EXPECT_EQ(sceUmdGetDriveStat(), UMD_STATE_DEFAULT);
    EXPECT_EQ(PlatformUmdActivations(), 1);
}

TEST_F(UmdDriveTest, CallbackHearsEachChangeOfState)
{
    // The callback writes into this local, so it is deleted before the test returns.
    Notified notified;
    const KernelUid callback = sceKernelCreateCallback("umd", recordState, &notified);
    ASSERT_GT(callback, 0);
    ASSERT_EQ(sceUmdRegisterUMDCallBack(callback), 0);
    // Starting from the default, these three readings contain just one change, from the first to
    // the second.
    const int states[] = {UMD_STATE_DEFAULT, UMD_STATE_NOT_PRESENT, UMD_STATE_NOT_PRESENT};
    PlatformUmdScriptStates(states, 3, 0);
    sceUmdGetDriveStat();  // no change from the default
    EXPECT_EQ(sceKernelCheckCallback(), 0);
    sceUmdGetDriveStat();
    // The check returns 1 when a notification was waiting and 0 when there was none.
    EXPECT_EQ(sceKernelCheckCallback(), 1);
    EXPECT_EQ(notified.state, UMD_STATE_NOT_PRESENT);
    sceUmdGetDriveStat();  // the same again
    EXPECT_EQ(sceKernelCheckCallback(), 0);

    // An id that is not the registered one is refused and leaves the registration in place for the
    // next call.
    EXPECT_EQ(sceUmdUnRegisterUMDCallBack(callback + 1), int(0x80010016));
    EXPECT_EQ(sceUmdUnRegisterUMDCallBack(callback), 0);
    // Going back from absent to the default is a real change, so the silence that follows comes
    // from the unregistering.
    PlatformUmdScriptStates(states, 1, 0);
    sceUmdGetDriveStat();
    EXPECT_EQ(sceKernelCheckCallback(), 0);
    EXPECT_EQ(notified.runs, 1);
    sceKernelDeleteCallback(callback);
}

}  // namespace
