/*
 * Checks a timing model of disc reads, a capture of such reads that can be served back later, and
 * a loader that records opens and reads or serves listed files from memory blocks. Switches select
 * the behaviour, and a test sets them before the calls they affect. The capture test goes full
 * circle: UMDEMU_beginRead passes a record and its bytes to the sink, and the collected bytes are
 * then loaded and read through UMDSIM_open, UMDSIM_read and UMDSIM_pollResult.
 */
#include "file_fixture.h"
#include "platform/clock.h"

namespace {

using filetest::Bytes;

class UmdEmuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UMDEMU_reset();
        UMDEMU_switches().emulation = true;
        // The file starts at sector 1600. A block is 16 sectors of 2048 bytes, 32768 in all, so
        // this is block 100 of the disc.
        entry = UmdPrecacheEntry{0, 16 * 100, 1 << 20};
        UMDEMU_registerHandle("disc0:/f.bin", 5, &entry);
    }
    void TearDown() override { UMDEMU_reset(); }
    UmdPrecacheEntry entry{};
};

TEST_F(UmdEmuTest, SecondReadOfABlockIsARingHit)
{
    // The arguments are handle, byte count and offset in the file.
    UMDEMU_beginRead(5, 32768, 0);
    const int64_t first = UMDEMU_accumulatedTime();
    EXPECT_EQ(UMDEMU_hitRatePercent(), 0);
    EXPECT_GT(first, 85000);
    UMDEMU_beginRead(5, 32768, 0);
    // The rate covers the latest read alone; over both reads it would be 50. The accumulated time
    // also starts afresh with each read, or it would still include the first one.
    EXPECT_EQ(UMDEMU_hitRatePercent(), 100);
    EXPECT_EQ(UMDEMU_accumulatedTime(), 4500 + 1500);
}

TEST_F(UmdEmuTest, ModelTablesAndMirroring)
{
    EXPECT_EQ(UMDEMU_blockTime(0), 21100);
    // Both mirrored pairs add up to 885088: 480000 + 405088 and 442560 + 442528. The mirror point
    // is therefore sector 442544, and blocks 27660 and 27658 lie on either side of it.
    EXPECT_EQ(UMDEMU_blockTime(30000), 11400);  // sector 480000 mirrors to 405088
    // Sector 442560 mirrors to 442528 for the seek model: the same as block 27658 (442528).
    EXPECT_EQ(UMDEMU_seekTime(442560 / 16), UMDEMU_seekTime(442528 / 16));
    EXPECT_EQ(UMDEMU_seekTime(0), 0);
    EXPECT_LT(UMDEMU_seekTime(100), UMDEMU_seekTime(10000));
}

TEST_F(UmdEmuTest, SwitchedOffTheTimeHasAlwaysElapsed)
{
    UMDEMU_switches().emulation = false;
    UMDEMU_beginRead(5, 32768, 0);
    EXPECT_EQ(UMDEMU_timeElapsed(), 1);
    UMDEMU_switches().emulation = true;
    // From here time stands still until advanced, so the emulated read cannot finish by itself
    // between the two checks.
    PlatformManualClock manual;
    UMDEMU_beginRead(5, 32768, 0);
    EXPECT_EQ(UMDEMU_timeElapsed(), 0);
    manual.advance(uint64_t(UMDEMU_accumulatedTime()) + 1);
    EXPECT_EQ(UMDEMU_timeElapsed(), 1);
}

TEST_F(UmdEmuTest, IdleTimeReadsAhead)
{
    PlatformManualClock manual;
    manual.advance(1000);  // a last-read time of 0 means "no read yet"
    UMDEMU_beginRead(5, 2048, 0);  // seek to block 100
    UMDEMU_endRead(1, 0);
    manual.advance(10'000'000);
    // The idle budget reads ahead up to 64 blocks past the seek; such a block is then a hit.
    UMDEMU_beginRead(5, 2048, 20 * 32768);
    // Offset 20 * 32768 is block 120 of the disc, 20 past the seek to block 100 and so within the
    // 64.
    EXPECT_EQ(UMDEMU_hitRatePercent(), 100);
}

// The sink lambda captures nothing, so it reaches its buffer through this function. The buffer
// lasts for the whole process, which is why the test clears it first.
std::vector<uint8_t>& captured()
{
    static std::vector<uint8_t> c;
    return c;
}

class UmdSimTest : public filetest::FileSystemTest {};

TEST_F(UmdSimTest, CaptureThenServeFromTheCapture)
{
    const Bytes data = filetest::randomData(5000, 3);
    filetest::writeFile(scratch + "/disc.iso", Bytes(16 * 2048, 0));
    {
        // Sixteen empty sectors come first, so the data starts at sector 16, the 0x10 in the name
        // opened below; 0x1388 there is its length, 5000.
        Bytes image = filetest::readFile(scratch + "/disc.iso");
        image.insert(image.end(), data.begin(), data.end());
        filetest::writeFile(scratch + "/disc.iso", image);
    }
    PlatformSetSetting("disc_image", (scratch + "/disc.iso").c_str());
    start();
    captured().clear();
    UMDEMU_switches().capture = true;
    UMDSIM_setCaptureSink([](const void* bytes, size_t length) {
        auto* p = static_cast<const uint8_t*>(bytes);
        captured().insert(captured().end(), p, p + length);
    });
    const int fd = sceIoOpen("disc0:/sce_lbn0x10_size0x1388", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The descriptor doubles as the emulator's handle, so it has to lie below the handle limit.
    ASSERT_LT(fd, UMDEMU_HANDLES);
    const UmdPrecacheEntry entry{0, 16, 5000};
    UMDEMU_registerHandle("host1:movie.vex", fd, &entry);
    // The test issues no read of its own: with capture on, this call fetches the bytes, so the
    // file must still be open.
    UMDEMU_beginRead(fd, 1000, 100);
    sceIoClose(fd);
    ASSERT_EQ(captured().size(), sizeof(UmdCaptureRecord) + 1000);
    const auto* record = reinterpret_cast<const UmdCaptureRecord*>(captured().data());
    // The device prefix is dropped from the recorded path.
    EXPECT_STREQ(record->path, "movie.vex");
    EXPECT_EQ(record->offset, 100u);
    EXPECT_EQ(record->bytesRead, 1000u);
    EXPECT_TRUE(std::equal(data.begin() + 100, data.begin() + 1100, captured().begin() + sizeof(UmdCaptureRecord)));

    UMDEMU_switches().capture = false;
    UMDSIM_loadCapture(captured().data(), captured().size());
    int descriptor = 0;
    ASSERT_EQ(UMDSIM_open("/MOVIE.VEX", &descriptor), 1);
    EXPECT_EQ(uint32_t(descriptor), UMDSIM_DESCRIPTOR_BASE);
    // The size is that of the whole file from the precache entry, not the 1000 bytes captured.
    EXPECT_EQ(UMDSIM_size(descriptor), 5000);
    Bytes out(1000, 0);
    // The capture holds bytes 100 to 1099. A read of 999 to 1998 is only partly covered and is
    // refused, leaving -1 as its result.
    EXPECT_EQ(UMDSIM_read(descriptor, 999, out.data(), 1000), 0);
    EXPECT_EQ(UMDSIM_pollResult(), -1);
    ASSERT_EQ(UMDSIM_read(descriptor, 100, out.data(), 1000), 1);
    EXPECT_EQ(UMDSIM_pollResult(), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 100));
    EXPECT_EQ(UMDSIM_open("other.vex", &descriptor), 0);
}

TEST_F(UmdSimTest, RecordThatClaimsMoreThanItsDataIsNotServed)
{
    // A record whose byte count runs past the data stored behind it, at the capture's very end.
    UmdCaptureRecord record{};
    std::strcpy(record.path, "movie.vex");
    record.hash = UMDSIM_hashPath("movie.vex", UMD_HASH_SEED);
    record.fileSize = 5000;
    record.bytesRead = 1000;
    record.dataLength = 4;
    record.inUse = 1;
    // The filler differs from the zeros in the output buffer, so a single copied byte would show.
    // Opening still succeeds, because only the read needs the data.
    Bytes capture(sizeof(record) + 4, 0x5A);
    std::memcpy(capture.data(), &record, sizeof(record));
    UMDSIM_loadCapture(capture.data(), capture.size());
    int descriptor = 0;
    ASSERT_EQ(UMDSIM_open("movie.vex", &descriptor), 1);
    Bytes out(1000, 0);
    EXPECT_EQ(UMDSIM_read(descriptor, 0, out.data(), 1000), 0);
    EXPECT_EQ(UMDSIM_pollResult(), -1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(UmdSimPaths, HashAndCompareIgnoreSeparatorAndCase)
{
    EXPECT_EQ(UMDSIM_hashPath("/Data/A.VEX", 5381), UMDSIM_hashPath("data\\a.vex", 5381));
    EXPECT_TRUE(UMDSIM_pathsEqual("\\Data/A.vex", "data\\a.VEX"));
    EXPECT_FALSE(UMDSIM_pathsEqual("data/a.vex", "data/a.vexx"));
}

class QueueLoaderTest : public filetest::FileSystemTest {};

TEST_F(QueueLoaderTest, RecordingOpensAndReadBlocks)
{
    start();
    std::vector<uint8_t> recording(4096, 0);
    QLOAD_switches().loadListRecording = true;
    QLOAD_switches().trackHandles = true;
    QLOAD_setRecordingBuffer(recording.data(), recording.size());
    QLOAD_recordLoad("disc0:/a.big", 100000, 77);
    const size_t length = QLOAD_recordingLength();
    // The same file in other letter case and with the other separator: the open is counted in the
    // existing record, so the recording does not grow.
    QLOAD_recordLoad("DISC0:\\A.BIG", 100000, 77);
    EXPECT_EQ(QLOAD_recordingLength(), length);
    QLOAD_addTrack(9, "disc0:/a.big");
    QLOAD_recordRead(9, 0, 40000);
    LoadListRecord record{};
    ASSERT_TRUE(QLOAD_findRecord("disc0:/a.big", &record));
    EXPECT_EQ(record.openCount, 2);
    EXPECT_EQ(record.lbn, 77u);
    EXPECT_EQ(record.lastBlock, 2u);
    EXPECT_EQ(record.sequential, 1u);
    EXPECT_EQ(Bytes(record.blocks, record.blocks + 7), Bytes({1, 1, 1, 0, 0, 0, 0}));
    // Going back to offset 0 after a read that ended at 40000 breaks the sequence. The total
    // counts bytes read again: 40000 + 100.
    QLOAD_recordRead(9, 0, 100);
    ASSERT_TRUE(QLOAD_findRecord("disc0:/a.big", &record));
    EXPECT_EQ(record.sequential, 0u);
    EXPECT_EQ(record.totalRead, 40100u);
}

TEST_F(QueueLoaderTest, StreamCacheServesListedFilesFromBlocks)
{
    start();
    writeHost("direct.bin", filetest::randomData(50, 4));
    // Both blocks lie side by side in one buffer, so file offsets can be compared directly, even
    // for a read that crosses from one block into the next.
    std::vector<uint8_t> blockData(2 * QLOAD_BLOCK_SIZE);
    for (size_t i = 0; i < blockData.size(); ++i)
        blockData[i] = uint8_t(i * 7);
    StreamBlock second{blockData.data() + QLOAD_BLOCK_SIZE, nullptr, QLOAD_BLOCK_SIZE};
    StreamBlock first{blockData.data(), &second, 0};
    // No host file named listed.bin is written, so its data can only come from the blocks. The
    // entry with -1 is listed but cannot be opened.
    LoadListEntry entries[] = {{30000, 0, 0, 30000, 1, "host1:listed.bin", &first},
                               {-1, 0, 0, 0, 0, "host1:skipped.bin", nullptr}};
    QLOAD_setLoadList(entries, 2);
    QLOAD_switches().streamCache = true;
    OpenFile* file = nullptr;
    ASSERT_EQ(FILE_openWait("listed.bin", 1, 100, &file), 1);
    EXPECT_EQ(file->size, 30000);
    Bytes out(20000, 0);
    EXPECT_EQ(FILE_readWait(file, 10000, out.data(), 20000, 99), 20000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), blockData.begin() + 10000));
    // Blocks before the last one used go back to the free list, and the whole chain at the end.
    EXPECT_EQ(QLOAD_freeBlockCount(), 1);
    // Starts in the second block, since the first one has been given back and can no longer be
    // read.
    EXPECT_EQ(FILE_readWait(file, 20000, out.data(), 10000, 99), 10000);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10000, blockData.begin() + 20000));
    EXPECT_EQ(QLOAD_freeBlockCount(), 2);
    EXPECT_EQ(FILE_closeWait(file, 99), 1);
    EXPECT_EQ(FILE_openWait("skipped.bin", 1, 100, &file), 0);

    // Unlisted files are opened and read through the devices.
    ASSERT_EQ(FILE_openWait("direct.bin", 1, 100, &file), 1);
    EXPECT_EQ(FILE_readWait(file, 0, out.data(), 50, 99), 50);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 50, filetest::readFile(hostPath("direct.bin")).begin()));
    EXPECT_EQ(FILE_closeWait(file, 99), 1);
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST(QueueLoaderHash, SixteenBitHash)
{
    EXPECT_EQ(QLOAD_hashPath("A/B"), QLOAD_hashPath("a\\b"));
    EXPECT_NE(QLOAD_hashPath("a"), QLOAD_hashPath("b"));
    EXPECT_NE(QLOAD_hashPath(""), 0);
}

}  // namespace
