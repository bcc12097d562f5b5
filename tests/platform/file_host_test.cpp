/*
 * Checks the host-backed file functions on real files in a scratch folder. The fixture maps three
 * devices to folders under one root through settings; the tests write or read the same files
 * directly on the host and compare them with what the sceIo calls give. Asynchronous operations
 * take a number of polls that the test sets, so their progress is repeatable. PlatformIoReset
 * before and after a test keeps descriptors and counters from passing to the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/file.h"
#include "platform/settings.h"
#include "tests/tusk/file_test_support.h"

namespace {

using filetest::Bytes;

// Each host device points at its own scratch folder.
class HostFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlatformIoReset();
        root = filetest::makeScratchDir("hostio");
        for (const char* device : {"host0", "host1", "ms0"}) {
            const std::string folder = root + "/" + device;
            // The sub folder is made here because opening a file for creation is not expected to
            // make missing folders.
            filetest::run("mkdir -p '" + folder + "/sub'");
            PlatformSetSetting(device, folder.c_str());
        }
    }

    void TearDown() override
    {
        // Closes descriptors that a failed test left open, before their files are removed.
        PlatformIoReset();
        // Null removes the settings, so later tests do not get a path into the deleted tree.
        for (const char* device : {"host0", "host1", "ms0"})
            PlatformSetSetting(device, nullptr);
        filetest::removeTree(root);
    }

    std::string hostPath(const std::string& device, const std::string& name) const
    {
        return root + "/" + device + "/" + name;
    }

    std::string root;
};

TEST_F(HostFileTest, EachDeviceWritesAndReadsInItsOwnFolder)
{
    // The path as a program writes it, then the host folder and name where its data must land. The
    // spellings differ in the slash after the colon and in letter case, and fatms0 shares the
    // folder of ms0.
    const struct {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"host0:/a.bin", "host0", "a.bin"},
        {"host1:sub/b.bin", "host1", "sub/b.bin"},
        {"ms0:/sub/c.bin", "ms0", "sub/c.bin"},
        {"fatms0:/d.bin", "ms0", "d.bin"},
        {"HOST0:/e.bin", "host0", "e.bin"},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new seed for each case, so that reading another case's file would show as different
        // data.
        const Bytes data = filetest::randomData(3000, seed++);
        int fd = sceIoOpen(c.path, IO_O_WRONLY | IO_O_CREAT | IO_O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sceIoWrite(fd, data.data(), uint32_t(data.size())), int(data.size()));
        EXPECT_EQ(sceIoClose(fd), 0);
        // Read directly on the host, which proves the folder; reading back through the same device
        // would not.
        EXPECT_EQ(filetest::readFile(hostPath(c.folder, c.name)), data);

        fd = sceIoOpen(c.path, IO_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        Bytes back(data.size());
        EXPECT_EQ(sceIoRead(fd, back.data(), uint32_t(back.size())), int(back.size()));
        EXPECT_EQ(back, data);
        EXPECT_EQ(sceIoClose(fd), 0);
    }
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST_F(HostFileTest, FolderComesFromTheEnvironmentOrTheWorkingFolder)
{
    // A setting wins over the environment, so the one from SetUp has to go first.
    PlatformSetSetting("host1", nullptr);
    filetest::writeFile(hostPath("host1", "env.bin"), {1, 2});
    setenv("FRONTEND_HOST1", (root + "/host1").c_str(), 1);
    int fd = sceIoOpen("host1:/env.bin", IO_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    sceIoClose(fd);
    unsetenv("FRONTEND_HOST1");

    // Without either, "host1" under the working folder.
    char previous[4096];
    // The working folder belongs to the whole process, so it is saved here and restored below.
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    fd = sceIoOpen("host1:/env.bin", IO_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    sceIoClose(fd);
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(HostFileTest, SeeksAndShortReadsAtTheEnd)
{
    const Bytes data = filetest::randomData(1000, 7);
    filetest::writeFile(hostPath("host0", "f.bin"), data);
    const int fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_END), 1000);
    EXPECT_EQ(sceIoLseek(fd, 990, IO_SEEK_SET), 990);
    Bytes buffer(64, 0);
    // 64 bytes are asked for at position 990 of 1000: 10 remain, and the short read is not an
    // error.
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 64), 10);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Bytes(data.end() - 10, data.end()));
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 64), 0);
    // The reads left the position at 1000, so -100 leads to 900.
    EXPECT_EQ(sceIoLseek(fd, -100, IO_SEEK_CUR), 900);
    EXPECT_EQ(sceIoRead(fd, buffer.data(), 4), 4);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes(data.begin() + 900, data.begin() + 904));
    EXPECT_EQ(sceIoLseek(fd, -1, IO_SEEK_SET), IO_ERROR_INVALID);
    EXPECT_EQ(sceIoClose(fd), 0);
}

TEST_F(HostFileTest, PathsThatLeaveTheFolderAreRefused)
{
    // The target exists, so a refusal cannot be mistaken for a missing file.
    filetest::writeFile(root + "/outside.bin", {1, 2, 3});
    filetest::writeFile(hostPath("host0", "..dots"), {4});
    filetest::writeFile(hostPath("host0", "a..b"), {5});
    filetest::writeFile(hostPath("host0", "sub/a..b"), {6});
    // A ".." part is refused even where the path would end inside: "host0:/sub/./../a..b" would
    // lead to the a..b written above. Backslashes count as separators too.
    for (const char* path : {"host0:../outside.bin", "host0:/../outside.bin", "host0:/sub/../../outside.bin",
                             "host0:sub\\..\\..\\outside.bin", "host0:/sub/..", "ms0:/..", "host1:..",
                             "host0:/sub/./../a..b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sceIoOpen(path, IO_O_RDONLY, 0), IO_ERROR_ACCESS);
        // Creating must be refused as well, or a file could appear outside the folder.
        EXPECT_EQ(sceIoOpen(path, IO_O_WRONLY | IO_O_CREAT, 0644), IO_ERROR_ACCESS);
    }
    // Names that merely contain dots stay inside.
    for (const char* path : {"host0:/..dots", "host0:a..b", "host0:/sub/./a..b"}) {
        SCOPED_TRACE(path);
        const int fd = sceIoOpen(path, IO_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        sceIoClose(fd);
    }
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST_F(HostFileTest, FailuresHaveTheirCodes)
{
    EXPECT_EQ(sceIoOpen(nullptr, IO_O_RDONLY, 0), IO_ERROR_INVALID);
    EXPECT_EQ(sceIoOpen("flash0:/x", IO_O_RDONLY, 0), IO_ERROR_NO_DEVICE);
    EXPECT_EQ(sceIoOpen("plain/path", IO_O_RDONLY, 0), IO_ERROR_NO_DEVICE);
    EXPECT_EQ(sceIoOpen("host0:/missing.bin", IO_O_RDONLY, 0), IO_ERROR_NOT_FOUND);
    // IO_O_CREAT makes a file but not the folder it belongs in.
    EXPECT_EQ(sceIoOpen("host0:/nofolder/x.bin", IO_O_WRONLY | IO_O_CREAT, 0644), IO_ERROR_NOT_FOUND);
    uint8_t byte = 0;
    // No file is open at this point, so negative, small and large descriptors must give the same
    // error, in the synchronous and the asynchronous calls alike.
    for (int fd : {-1, 0, 2, 3, 66, 1000}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(sceIoRead(fd, &byte, 1), IO_ERROR_BAD_FILE);
        EXPECT_EQ(sceIoWrite(fd, &byte, 1), IO_ERROR_BAD_FILE);
        EXPECT_EQ(sceIoLseek(fd, 0, IO_SEEK_SET), IO_ERROR_BAD_FILE);
        EXPECT_EQ(sceIoClose(fd), IO_ERROR_BAD_FILE);
        EXPECT_EQ(sceIoReadAsync(fd, &byte, 1), IO_ERROR_BAD_FILE);
        EXPECT_EQ(sceIoPollAsync(fd, nullptr), IO_ERROR_BAD_FILE);
        EXPECT_EQ(sceIoWaitAsync(fd, nullptr), IO_ERROR_BAD_FILE);
    }
    // A closed descriptor is no longer valid.
    filetest::writeFile(hostPath("host0", "f.bin"), {9});
    const int fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sceIoClose(fd), 0);
    EXPECT_EQ(sceIoClose(fd), IO_ERROR_BAD_FILE);
    EXPECT_EQ(sceIoRead(fd, &byte, 1), IO_ERROR_BAD_FILE);
}

TEST_F(HostFileTest, DescriptorTableRunsOutAndRecovers)
{
    filetest::writeFile(hostPath("host0", "f.bin"), {1});
    std::vector<int> open;
    int fd = 0;
    // The failing open leaves its error in fd for the check below. The bound of 1000 ends the loop
    // if the table does not run out.
    while ((fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0)) >= 0 && open.size() < 1000)
        open.push_back(fd);
    EXPECT_EQ(fd, IO_ERROR_TOO_MANY_FILES);
    EXPECT_GE(open.size(), 16u);
    EXPECT_EQ(PlatformIoGetCounters().openFiles, int(open.size()));
    // One freed slot has to be enough for the next open.
    ASSERT_EQ(sceIoClose(open.back()), 0);
    open.pop_back();
    fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    open.push_back(fd);
    for (int each : open)
        EXPECT_EQ(sceIoClose(each), 0);
    EXPECT_EQ(PlatformIoGetCounters().openFiles, 0);
}

TEST_F(HostFileTest, AsynchronousReadEndsOnALaterPoll)
{
    const Bytes data = filetest::randomData(500, 3);
    filetest::writeFile(hostPath("host0", "f.bin"), data);
    // The number of polls that report a pending operation before the one that delivers: with 4,
    // four polls return 1 and the fifth returns 0; with 0, the first poll delivers.
    for (int polls : {0, 1, 4}) {
        SCOPED_TRACE(polls);
        PlatformIoSetAsyncPolls(polls);
        const int fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        // Marks an untouched result: polls on a pending read must not write to it, which is
        // checked after the loop.
        int64_t result = -7;
        EXPECT_EQ(sceIoPollAsync(fd, &result), IO_ERROR_NO_ASYNC_OP);
        Bytes buffer(600, 0);
        ASSERT_EQ(sceIoReadAsync(fd, buffer.data(), 600), 0);
        // A descriptor carries one operation at a time, so a second read and a seek are both
        // refused while the first read is pending.
        EXPECT_EQ(sceIoReadAsync(fd, buffer.data(), 600), IO_ERROR_BUSY);
        EXPECT_EQ(sceIoLseekAsync(fd, 0, IO_SEEK_SET), IO_ERROR_BUSY);
        for (int i = 0; i < polls; ++i)
            EXPECT_EQ(sceIoPollAsync(fd, &result), 1);
        EXPECT_EQ(result, -7);
        EXPECT_EQ(sceIoPollAsync(fd, &result), 0);
        EXPECT_EQ(result, 500);
        // 600 bytes were asked for but the file has 500, so the unused tail is cut before
        // comparing.
        buffer.resize(500);
        EXPECT_EQ(buffer, data);
        // The result is collected once.
        EXPECT_EQ(sceIoPollAsync(fd, &result), IO_ERROR_NO_ASYNC_OP);
        EXPECT_EQ(sceIoWaitAsync(fd, &result), IO_ERROR_NO_ASYNC_OP);
        sceIoClose(fd);
    }
}

TEST_F(HostFileTest, WaitEndsAnOperationAtOnceAndSeeksRunAsynchronously)
{
    const Bytes data = filetest::randomData(300, 4);
    filetest::writeFile(hostPath("host1", "f.bin"), data);
    // Five polls would have to pass first, so a result after one wait shows that waiting does not
    // depend on polling.
    PlatformIoSetAsyncPolls(5);
    const int fd = sceIoOpen("host1:/f.bin", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    int64_t result = 0;
    ASSERT_EQ(sceIoLseekAsync(fd, 250, IO_SEEK_SET), 0);
    EXPECT_EQ(sceIoWaitAsync(fd, &result), 0);
    EXPECT_EQ(result, 250);
    Bytes buffer(100, 0);
    ASSERT_EQ(sceIoReadAsync(fd, buffer.data(), 100), 0);
    EXPECT_EQ(sceIoPollAsync(fd, &result), 1);
    EXPECT_EQ(sceIoWaitAsyncCB(fd, &result), 0);
    // The read starts at 250, where the asynchronous seek left the position, and 300 - 250 = 50
    // bytes remain.
    EXPECT_EQ(result, 50);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 50), Bytes(data.begin() + 250, data.end()));
    // A failed seek is reported through the operation's result.
    ASSERT_EQ(sceIoLseekAsync(fd, -1, IO_SEEK_SET), 0);
    EXPECT_EQ(sceIoWaitAsync(fd, &result), 0);
    EXPECT_EQ(result, IO_ERROR_INVALID);

    // A descriptor whose priority has not been changed reports -1.
    EXPECT_EQ(PlatformIoGetAsyncPriority(fd), -1);
    EXPECT_EQ(sceIoChangeAsyncPriority(fd, 17), 0);
    EXPECT_EQ(PlatformIoGetAsyncPriority(fd), 17);
    EXPECT_EQ(sceIoChangeAsyncPriority(99, 17), IO_ERROR_BAD_FILE);
    sceIoClose(fd);
}

TEST_F(HostFileTest, ResetClosesEverythingAndClearsCounters)
{
    filetest::writeFile(hostPath("host0", "f.bin"), {1, 2});
    const int fd = sceIoOpen("host0:/f.bin", IO_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    sceIoRead(fd, &byte, 1);
    // This open fails but is still counted, which is why opens is 2 below while openFiles is 1.
    sceIoOpen("host0:/missing", IO_O_RDONLY, 0);
    const PlatformIoCounters before = PlatformIoGetCounters();
    EXPECT_EQ(before.opens, 2);
    EXPECT_EQ(before.discOpens, 0);
    EXPECT_EQ(before.reads, 1);
    EXPECT_EQ(before.openFiles, 1);
    PlatformIoReset();
    const PlatformIoCounters after = PlatformIoGetCounters();
    EXPECT_EQ(after.opens, 0);
    EXPECT_EQ(after.reads, 0);
    EXPECT_EQ(after.openFiles, 0);
    // The reset must really close the descriptor, not just set the counter to zero.
    EXPECT_EQ(sceIoRead(fd, &byte, 1), IO_ERROR_BAD_FILE);
}

}  // namespace
