/*
 * Checks loading whole files through the blocking and the asynchronous calls, from the host
 * directory and from inside registered archives. The fixture starts the file system on a scratch
 * directory and counts allocations, open files and reads, so tests can check what a load leaves
 * behind as well as the bytes it returns. Blocking calls hand back a size or a buffer at once.
 * Asynchronous ones return a handle that a wait turns into a buffer and size, and a buffer
 * allocated by a load belongs to the caller, who frees it.
 */
#include "file_fixture.h"

#include "tusk/bigfile.h"
#include "tusk/lzpack.h"

namespace {

using filetest::Bytes;

class FileApiTest : public filetest::FileSystemTest {
protected:
    // Copies the loaded bytes out for comparison; the buffer itself stays with the caller.
    Bytes load(void* buffer, int32_t size)
    {
        auto* bytes = static_cast<uint8_t*>(buffer);
        return Bytes(bytes, bytes + size);
    }
};

TEST_F(FileApiTest, LoadAllocAlignsToSectorsWith0x40)
{
    start();
    const Bytes data = filetest::randomData(3000, 7);
    writeHost("f.bin", data);
    int32_t size = 0;
    void* plain = FILE_loadAllocSize("f.bin", &size, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(size, 3000);
    EXPECT_EQ(load(plain, size), data);
    // The allocation carries the path of the file it was made for.
    EXPECT_EQ(filetest::allocations().names.back(), "f.bin");
    filetest::testFree(plain);

    // Two sizes of allocation: 3000 plain, 4096 aligned; the read fills what the file has.
    void* aligned = FILE_loadAllocSize("f.bin", &size, FILE_HEAP_ALIGN_SECTORS);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(load(aligned, 3000), data);
    filetest::testFree(aligned);
    EXPECT_EQ(FILE_loadAlloc("none.bin", 0), nullptr);
    EXPECT_EQ(FILE_exists("f.bin"), 1);
    EXPECT_EQ(FILE_exists("none.bin"), 0);
    EXPECT_EQ(FILE_getSize("f.bin"), 3000);
    EXPECT_EQ(FILE_getSize("none.bin"), 0);
    // Nothing may stay allocated, neither by the size queries nor by the load of a missing file.
    EXPECT_TRUE(filetest::allocations().live.empty());
}

TEST_F(FileApiTest, LoadIntoWithAndWithoutLimit)
{
    start();
    const Bytes data = filetest::randomData(5000, 8);
    writeHost("f.bin", data);
    Bytes buffer(6000, 0);
    // A limit of 0 means no limit, so the buffer must hold the whole file; here 5000 bytes go into
    // 6000.
    EXPECT_EQ(FILE_loadInto("f.bin", buffer.data(), 0), 5000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    Bytes small(100, 0);
    // With a limit the file is cut rather than refused: the first 100 of 5000 bytes arrive.
    EXPECT_EQ(FILE_readInto("f.bin", small.data(), 100), 100);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
    EXPECT_EQ(FILE_loadInto("none.bin", buffer.data(), 0), 0);
}

TEST_F(FileApiTest, ChunkedReadIssuesChunkSizedOpsAndStopsShort)
{
    start();
    const Bytes data = filetest::randomData(200000, 9);
    writeHost("f.bin", data);
    OpenFile* file = nullptr;
    ASSERT_EQ(FILE_openWait("f.bin", 65, 100, &file), 1);
    Bytes buffer(300000, 0);
    // Counted from after the open, so only the reads of this call are compared.
    const int readsBefore = PlatformIoGetCounters().reads;
    // Asks for more than the file holds. The second chunk comes back short, 200000 - 131072 =
    // 68928, and that ends the loop without a third read.
    EXPECT_EQ(FILE_readWait(file, 0, buffer.data(), 300000, 99), 200000);
    EXPECT_EQ(PlatformIoGetCounters().reads - readsBefore, 2);  // 131072, then 68928 of 131072
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(FILE_sizeWait(file, 99), 200000);
    EXPECT_EQ(FILE_closeWait(file, 99), 1);

    // A chunk size of 0 selects the default.
    settings.chunkSize = 0;
    FILESYS_setSettings(&settings);
    EXPECT_EQ(FILE_chunkSize(), FILE_DEFAULT_CHUNK_SIZE);
}

TEST_F(FileApiTest, LoadUnpackedPackedAndPlain)
{
    start();
    const Bytes data = filetest::compressibleData(40000, 10);
    const Bytes packed = filetest::lzpackEncode(scratch, data);
    writeHost("p.bin", packed);
    writeHost("u.bin", data);

    const int32_t unpackedSize = FILE_getUnpackedSize("p.bin");
    EXPECT_EQ(unpackedSize, 40000);
    // 0 means "not packed", not "empty", so a caller cannot size a buffer for a plain file with
    // it.
    EXPECT_EQ(FILE_getUnpackedSize("u.bin"), 0);
    // The margin beyond the unpacked size is what lets packed input and unpacked output share one
    // buffer.
    Bytes buffer(size_t(unpackedSize + FILE_unpackMargin), 0);
    EXPECT_EQ(FILE_loadUnpacked("p.bin", buffer.data(), int32_t(buffer.size())), 40000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));

    // The 13 spare bytes would expose a plain file left anywhere but at the start of the buffer.
    Bytes plain(40000 + 13, 0);
    EXPECT_EQ(FILE_loadUnpacked("u.bin", plain.data(), int32_t(plain.size())), 40000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));

    // Packed data larger than the buffer fails instead of landing in front of it.
    Bytes tiny(16, 0xEE);
    EXPECT_EQ(FILE_loadUnpacked("p.bin", tiny.data(), 16), 0);
}

TEST_F(FileApiTest, LoadUnpackedReadsNoHeaderBytesPastAShortFile)
{
    start();
    // Files that begin like a packed header but end before its size fields: they load as they are,
    // and the header probe stays inside a buffer of exactly their size.
    const Bytes cases[] = {{0x10}, {0x10, 0xFB}, {0x10, 0xFB, 0x00, 0x01}, {0x91, 0xFB, 0, 0, 0, 0, 0, 0, 0}};
    for (const Bytes& data : cases) {
        SCOPED_TRACE(data.size());
        writeHost("short.bin", data);
        // The fill value differs from every byte in the cases, so a byte that was never loaded
        // shows up in the comparison.
        Bytes buffer(data.size(), 0xEE);
        EXPECT_EQ(FILE_loadUnpacked("short.bin", buffer.data(), int32_t(buffer.size())), int32_t(data.size()));
        EXPECT_EQ(buffer, data);
    }
}

TEST_F(FileApiTest, LoadUnpackedWithoutEnoughLeadUnpacksFromACopy)
{
    start();
    // One literal then long copies: the output races far ahead of the input.
    const Bytes data(20000, 'q');
    const Bytes packed = filetest::lzpackEncode(scratch, data);
    // States what the test depends on: the input would need a longer lead than the margin gives.
    // If the encoder's output changed, this would fail instead of letting the test pass by the
    // ordinary route.
    ASSERT_GT(LZPACK_inPlaceLead(packed.data(), int32_t(packed.size())), int32_t(FILE_unpackMargin));
    writeHost("p.bin", packed);
    Bytes buffer(20000 + FILE_unpackMargin, 0);
    EXPECT_EQ(FILE_loadUnpacked("p.bin", buffer.data(), int32_t(buffer.size())), 20000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    // The temporary copy must be gone once the load returns.
    EXPECT_TRUE(filetest::allocations().live.empty());
}

TEST_F(FileApiTest, AsyncLoadOfExactlyOneChunk)
{
    startWithAsync();
    // Exactly one full chunk is the edge case, as the first read is not short and so does not
    // itself show the end of the file.
    const Bytes data = filetest::randomData(131072, 11);
    writeHost("c.bin", data);
    const uint32_t handle = ASYNCFILE_load("c.bin", 0);
    ASSERT_GE(handle, 256u);
    void* buffer = nullptr;
    int32_t size = 0;
    EXPECT_EQ(ASYNCFILE_wait(handle, &buffer, &size), 1);
    EXPECT_EQ(size, 131072);
    EXPECT_EQ(load(buffer, size), data);
    EXPECT_EQ(filetest::allocations().names.back(), "ASYNCFILEBUF");
    filetest::testFree(buffer);
    // The successful wait used up the handle, so its status is now -1, the same as for 5, which
    // lies below the range of real handles.
    EXPECT_EQ(ASYNCFILE_getStatus(handle), -1);
    EXPECT_EQ(ASYNCFILE_getStatus(5), -1);
}

TEST_F(FileApiTest, AsyncLoadsRunSideBySide)
{
    startWithAsync();
    const Bytes a = filetest::randomData(300000, 12);
    const Bytes b = filetest::randomData(1000, 13);
    writeHost("a.bin", a);
    writeHost("b.bin", b);
    // Makes each operation take several polls, so that both loads are still under way together.
    PlatformIoSetAsyncPolls(3);
    const uint32_t ha = ASYNCFILE_load("a.bin", 0);
    Bytes into(2000, 0);
    const uint32_t hb = ASYNCFILE_loadInto("b.bin", into.data(), 2000);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(ASYNCFILE_getStatus(ha), 0);
    void* buffer = nullptr;
    int32_t size = 0;
    // The second load is waited for first: the order of waiting need not follow the order of
    // starting.
    EXPECT_EQ(ASYNCFILE_wait(hb, &buffer, &size), 1);
    // Loading into the caller's memory hands that same pointer back, so only the other load's
    // buffer is freed.
    EXPECT_EQ(buffer, into.data());
    EXPECT_EQ(load(buffer, size), b);
    EXPECT_EQ(ASYNCFILE_wait(ha, &buffer, &size), 1);
    EXPECT_EQ(load(buffer, size), a);
    filetest::testFree(buffer);
}

TEST_F(FileApiTest, AsyncLoadFailuresAreReportedAsFailures)
{
    startWithAsync();
    // Values that a failure must overwrite, so that a caller never sees a stale pointer or size.
    void* buffer = reinterpret_cast<void*>(1);
    int32_t size = 7;
    // A missing file does not fail at the call. The handle is valid, and the wait reports the
    // failure.
    const uint32_t missing = ASYNCFILE_load("missing.bin", 0);
    ASSERT_NE(missing, 0u);
    EXPECT_EQ(ASYNCFILE_wait(missing, &buffer, &size), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);

    writeHost("f.bin", filetest::randomData(5000, 14));
    // Only the load buffer's allocation is made to fail, by its name. The file must still be
    // closed, which the open-file count checks at the end.
    filetest::allocations().failNamed = true;
    filetest::allocations().failName = "ASYNCFILEBUF";
    const uint32_t noMemory = ASYNCFILE_load("f.bin", 0);
    EXPECT_EQ(ASYNCFILE_wait(noMemory, &buffer, &size), -1);
    EXPECT_EQ(buffer, nullptr);
    filetest::allocations().failNamed = false;
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST_F(FileApiTest, AsyncCancel)
{
    startWithAsync();
    writeHost("f.bin", filetest::randomData(300000, 15));
    // Keeps the load pending, so that the cancel meets an operation in progress.
    PlatformIoSetAsyncPolls(1000);
    const uint32_t handle = ASYNCFILE_load("f.bin", 0);
    EXPECT_EQ(ASYNCFILE_cancel(handle), 1);
    EXPECT_EQ(ASYNCFILE_cancel(handle), -1);
    void* buffer = nullptr;
    int32_t size = 0;
    EXPECT_EQ(ASYNCFILE_wait(handle, &buffer, &size), -1);
    // Pump the cancelled chain to its end: its node and buffer go back.
    PlatformIoSetAsyncPolls(0);
    // Bounded, so a chain that never closes its file fails the check below instead of hanging the
    // test.
    for (int i = 0; i < 20 && PlatformIoGetCounters().openFiles; ++i)
        FILEDEV_waitAll();
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
    EXPECT_EQ(filetest::allocations().live.size(), 1u);  // only the node array

    // A finished load that is waited for cannot be cancelled any more.
    const uint32_t done = ASYNCFILE_load("f.bin", 0);
    ASSERT_EQ(ASYNCFILE_wait(done, &buffer, &size), 1);
    EXPECT_EQ(ASYNCFILE_cancel(done), -1);
    // The wait came before the cancel, so the buffer had already passed to the caller.
    filetest::testFree(buffer);
}

TEST_F(FileApiTest, FilesInsideRegisteredArchives)
{
    startWithAsync();
    const Bytes inner = filetest::randomData(777, 16);
    const Bytes packedSource = filetest::compressibleData(9000, 17);
    const Bytes packed = filetest::lzpackEncode(scratch, packedSource);
    filetest::writeFile(scratch + "/inner.bin", inner);
    filetest::writeFile(scratch + "/packed.bin", packed);
    ASSERT_EQ(filetest::run(filetest::tool("make_big.py") + " --form 2 " + hostPath("bundle.big") +
                            " 'Movies/Main.vex=" + scratch + "/inner.bin' 'data/p.lz=" + scratch + "/packed.bin'"),
              0);
    const Bytes image = filetest::readFile(hostPath("bundle.big"));

    // The archive read through its own file, and the same archive held in memory.
    OpenFile* archiveFile = nullptr;
    ASSERT_EQ(FILE_openWait("bundle.big", 1, 100, &archiveFile), 1);
    Bytes inMemory = image;
    // No image pointer here, so entry data is read through archiveFile; only the header comes from
    // memory.
    BigFileArchive onDisk{image.data(), nullptr, archiveFile, nullptr};
    OpenFile memoryFile{};
    // The file object serves to carry the name that is matched against the text before the bar.
    std::strcpy(memoryFile.path, "memory.big");
    // The last member links to the next archive, so the list runs from held to onDisk and then
    // ends.
    BigFileArchive held{inMemory.data(), inMemory.data(), &memoryFile, &onDisk};
    *FILESYS_archiveList() = &held;

    Bytes buffer(1000, 0);
    EXPECT_EQ(FILE_loadInto("bundle.big|movies/main.vex", buffer.data(), 0), 777);
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), buffer.begin()));
    EXPECT_EQ(FILE_loadInto("memory.big|MOVIES\\MAIN.VEX", buffer.data(), 0), 777);
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), buffer.begin()));
    // With nothing before the bar, no particular archive is asked for and the registered ones are
    // searched.
    EXPECT_EQ(FILE_getSize("|movies/main.vex"), 777);
    // Without a bar the archives are searched once no device has the file.
    EXPECT_EQ(FILE_getSize("movies/main.vex"), 777);
    // The entry exists, but no registered archive has that name, so the search does not fall back
    // to the others.
    EXPECT_EQ(FILE_exists("other.big|movies/main.vex"), 0);

    Bytes unpacked(9000 + FILE_unpackMargin, 0);
    EXPECT_EQ(FILE_loadUnpacked("bundle.big|data/p.lz", unpacked.data(), int32_t(unpacked.size())), 9000);
    EXPECT_TRUE(std::equal(packedSource.begin(), packedSource.end(), unpacked.begin()));

    const uint32_t handle = ASYNCFILE_load("bundle.big|movies/main.vex", 0);
    void* loaded = nullptr;
    int32_t size = 0;
    EXPECT_EQ(ASYNCFILE_wait(handle, &loaded, &size), 1);
    EXPECT_EQ(load(loaded, size), inner);
    filetest::testFree(loaded);

    *FILESYS_archiveList() = nullptr;
    // Closed only after the list is emptied, because onDisk still reads through this file. The
    // archives are locals too, so the list must not outlive them.
    EXPECT_EQ(FILE_closeWait(archiveFile, 100), 1);
}

}  // namespace
