/*
 * Checks the order in which queued file operations run and what their handles report. Tests that
 * need operations to stay queued first put a slow read in flight; waiting on that read pumps the
 * device, and its completion lets the queue move on. Other tests cover the priority ceiling,
 * wrapping of handle serials, clipping of reads, cancelling, a full operation table and names that
 * are too long. A finished operation keeps its slot until its result is taken, so the tests take
 * results even where the value does not matter.
 */
#include "file_fixture.h"

namespace {

using filetest::Bytes;

class FileQueueTest : public filetest::FileSystemTest {
protected:
    void SetUp() override
    {
        FileSystemTest::SetUp();
        writeHost("a.bin", filetest::randomData(120, 1));
        start();
    }

    // Starts a read that stays in flight until a wait pumps the device.
    uint32_t startSlowRead(OpenFile** file)
    {
        EXPECT_EQ(FILE_openWait("a.bin", 1, 100, file), 1);
        // Raised after the open has completed, so that the slowdown falls on the read. The read is
        // then still pending when its handle comes back, and operations issued next queue up
        // behind it.
        PlatformIoSetAsyncPolls(1000);
        const uint32_t op = FILESYS_read(*file, 0, buffer, 10, 100, nullptr);
        EXPECT_EQ(FILESYS_getOpStatus(op), FILEOP_PENDING);
        return op;
    }

    // The user data carries a small number instead of an address. Success appends it as it is and
    // any other result appends it negated, so operation 2 leaves 2 when done and -2 otherwise.
    // Numbering starts at 1 because zero would hide the sign.
    static void record(uint32_t, int32_t result, void* userData)
    {
        order().push_back(int(reinterpret_cast<intptr_t>(userData)) * (result == FILEOP_DONE ? 1 : -1));
    }
    // The list is static and outlives a test, so a test that uses it has to clear it first.
    static std::vector<int>& order()
    {
        static std::vector<int> o;
        return o;
    }

    uint8_t buffer[256] = {};
};

TEST_F(FileQueueTest, PendingOpsStartBySmallerPriorityThenQueueingOrder)
{
    order().clear();
    OpenFile* file = nullptr;
    const uint32_t read = startSlowRead(&file);
    // Operations 1 to 4 get these priorities in turn. The two at 99 go first in queueing order,
    // then the two at 100, which gives 2, 4, 1, 3.
    const int priorities[] = {100, 99, 100, 99};
    std::vector<uint32_t> ops;
    for (int i = 0; i < 4; ++i) {
        ops.push_back(FILESYS_exists("a.bin", priorities[i], reinterpret_cast<void*>(intptr_t(i + 1))));
        FILESYS_setOpCallback(ops.back(), record);
        EXPECT_EQ(FILESYS_getOpStatus(ops.back()), FILEOP_PENDING);
    }
    EXPECT_EQ(FILESYS_waitOp(read), FILEOP_DONE);
    for (uint32_t op : ops) {
        EXPECT_EQ(FILESYS_waitOp(op), FILEOP_DONE);
        EXPECT_EQ(FILESYS_takeOpResult(op), 1u);
    }
    EXPECT_EQ(order(), (std::vector<int>{2, 4, 1, 3}));
    EXPECT_EQ(FILESYS_takeOpResult(read), 10u);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);
}

TEST_F(FileQueueTest, OpQueuedFromACallbackStartsAfterTheCallbackReturns)
{
    struct Chain {
        uint32_t second = 0;
        int32_t statusInsideCallback = 99;
    } chain;
    OpenFile* file = nullptr;
    ASSERT_EQ(FILE_openWait("a.bin", 1, 100, &file), 1);
    PlatformIoSetAsyncPolls(1000);
    const uint32_t read = FILESYS_read(file, 0, buffer, 10, 100, &chain);
    // Set while the read is in flight, so the callback runs inside the completion.
    FILESYS_setOpCallback(read, [](uint32_t, int32_t, void* userData) {
        auto* c = static_cast<Chain*>(userData);
        // The read that triggered this callback is already finishing, yet the new operation must
        // not start here, or the queue would be re-entered from inside a completion.
        c->second = FILESYS_exists("a.bin", 100, nullptr);
        c->statusInsideCallback = FILESYS_getOpStatus(c->second);
    });
    EXPECT_EQ(FILESYS_waitOp(read), FILEOP_DONE);
    // Zero here would mean that the callback did not run or that the table had no room for the
    // second operation.
    ASSERT_NE(chain.second, 0u);
    EXPECT_EQ(chain.statusInsideCallback, FILEOP_PENDING);
    // Nothing waits on the second operation: the wait for the read must also have started it and
    // carried it through.
    EXPECT_EQ(FILESYS_getOpStatus(chain.second), FILEOP_DONE);
    EXPECT_EQ(FILESYS_takeOpResult(chain.second), 1u);
    EXPECT_EQ(FILESYS_takeOpResult(read), 10u);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);
}

TEST_F(FileQueueTest, LoweredCeilingHoldsBackLargerPriorities)
{
    struct Probe {
        uint32_t late = 0;
        int32_t statusInside = 99;
    } probe;
    probe.late = 0;
    const auto inside = [](int32_t priority, void* userData) -> intptr_t {
        auto* p = static_cast<Probe*>(userData);
        // Priority 150 lies above the ceiling of 100 that holds during this call, so the operation
        // has to stay queued even though the device is idle.
        p->late = FILESYS_exists("a.bin", 150, nullptr);
        const uint32_t near = FILESYS_exists("a.bin", priority, nullptr);
        // Finishing an operation at the ceiling itself proves that the queue is still moving, so
        // the pending state read below comes from the ceiling and not from a stalled queue.
        FILESYS_waitOp(near);
        FILESYS_takeOpResult(near);
        p->statusInside = FILESYS_getOpStatus(p->late);
        return 7;
    };
    EXPECT_EQ(FILESYS_runAtPriority(inside, nullptr, 100, &probe), 7);
    EXPECT_EQ(probe.statusInside, FILEOP_PENDING);
    // Once the ceiling is back up, the held operation completes without a wait of its own.
    EXPECT_EQ(FILESYS_getOpStatus(probe.late), FILEOP_DONE);
    EXPECT_EQ(FILESYS_takeOpResult(probe.late), 1u);
}

TEST_F(FileQueueTest, SerialWrapsToOneAndStaleHandlesAreRefused)
{
    uint32_t previous = 0;
    uint32_t first = 0;
    // The low 20 bits of a handle are its serial. They run up to 0xFFFFF and then continue at 1,
    // so 0x100000 operations are enough to meet the wrap wherever counting began.
    for (uint32_t i = 0; i < 0x100000; ++i) {
        OpenFile* none = nullptr;
        const uint32_t op = FILESYS_size(none, 100, nullptr);
        ASSERT_NE(op, 0u);
        if (i == 0)
            first = op;
        // The very first operation may carry serial 1 itself, so it does not count as a wrap.
        if ((op & 0xFFFFF) == 1 && i > 0) {
            EXPECT_EQ(previous & 0xFFFFF, 0xFFFFFu);
            FILESYS_takeOpResult(op);
            // The result of the first operation was taken long ago, so its handle must no longer
            // match anything, even after the serials have started over.
            EXPECT_EQ(FILESYS_getOpStatus(first), FILEOP_NO_SUCH_OP);
            EXPECT_EQ(FILESYS_waitOp(first), FILEOP_NO_SUCH_OP);
            return;
        }
        previous = op;
        // Taking the result frees the slot; without this the table would fill after 16 rounds.
        FILESYS_takeOpResult(op);
    }
    FAIL() << "the serial never wrapped";
}

TEST_F(FileQueueTest, ReadsAreClippedAtTheEndUnlessOpenedWith0x40)
{
    OpenFile* file = nullptr;
    ASSERT_EQ(FILE_openWait("a.bin", 1, 100, &file), 1);
    const uint32_t size = FILESYS_size(file, 100, nullptr);
    EXPECT_EQ(FILESYS_getOpStatus(size), FILEOP_DONE);
    EXPECT_EQ(FILESYS_takeOpResult(size), 120u);
    // The file holds 120 bytes, so a request for 100 at offset 50 is cut to 120 - 50 = 70.
    const uint32_t read = FILESYS_read(file, 50, buffer, 100, 100, nullptr);
    EXPECT_EQ(FILESYS_waitOp(read), FILEOP_DONE);
    EXPECT_EQ(FILESYS_takeOpResult(read), 70u);
    // An offset past the end leaves nothing to read, and the result is 0 bytes.
    const uint32_t past = FILESYS_read(file, 500, buffer, 10, 100, nullptr);
    FILESYS_waitOp(past);
    EXPECT_EQ(FILESYS_takeOpResult(past), 0u);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);

    // Unclipped, the device reports the short read as the bytes it delivered.
    ASSERT_EQ(FILE_openWait("a.bin", 65, 100, &file), 1);
    // Mode 65 is 0x41, the mode 1 used above with 0x40 added, so the full 100 bytes are requested.
    const uint32_t unclipped = FILESYS_read(file, 50, buffer, 100, 100, nullptr);
    EXPECT_EQ(FILESYS_waitOp(unclipped), FILEOP_DONE);
    EXPECT_EQ(FILESYS_takeOpResult(unclipped), 70u);
    const uint32_t beyond = FILESYS_read(file, 500, buffer, 10, 100, nullptr);
    // Without clipping, the out-of-range offset reaches the device and the operation fails, where
    // the clipped read above merely gave no bytes.
    EXPECT_EQ(FILESYS_waitOp(beyond), FILEOP_FAILED);
    EXPECT_EQ(FILESYS_takeOpResult(beyond), 0u);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);
}

TEST_F(FileQueueTest, CancelledPendingOpenCompletesWithoutTouchingTheDevice)
{
    OpenFile* file = nullptr;
    const uint32_t read = startSlowRead(&file);
    // Taken after the slow read has opened its own file, so any increase would come from the
    // cancelled open.
    const int opensBefore = PlatformIoGetCounters().opens;
    const uint32_t open = FILESYS_open("a.bin", 1, 100, nullptr);
    FILESYS_cancelOp(open);
    EXPECT_EQ(FILESYS_waitOp(open), FILEOP_CANCELLED);
    EXPECT_EQ(FILESYS_takeOpResult(open), 0u);
    EXPECT_EQ(PlatformIoGetCounters().opens, opensBefore);
    FILESYS_waitOp(read);
    FILESYS_takeOpResult(read);
    EXPECT_EQ(FILE_closeWait(file, 100), 1);
}

TEST_F(FileQueueTest, OpsWithoutAFileFailAndFullOpTableGivesNoHandle)
{
    const uint32_t read = FILESYS_read(nullptr, 0, buffer, 4, 100, nullptr);
    EXPECT_EQ(FILESYS_waitOp(read), FILEOP_FAILED);
    FILESYS_takeOpResult(read);
    const uint32_t close = FILESYS_close(nullptr, 100, nullptr);
    EXPECT_EQ(FILESYS_waitOp(close), FILEOP_FAILED);
    FILESYS_takeOpResult(close);

    std::vector<uint32_t> held;
    // The fixture starts with 16 operations. These have no file to measure, but their untaken
    // results fill the table, so the next request gets handle 0.
    for (int i = 0; i < 16; ++i)
        held.push_back(FILESYS_size(nullptr, 100, nullptr));
    EXPECT_EQ(FILESYS_exists("a.bin", 100, nullptr), 0u);
    OpenFile* file = nullptr;
    // The waiting open needs a slot as well, so it reports failure and leaves the file pointer
    // null.
    EXPECT_EQ(FILE_openWait("a.bin", 1, 100, &file), 0);
    EXPECT_EQ(file, nullptr);
    for (uint32_t op : held)
        FILESYS_takeOpResult(op);
    EXPECT_EQ(FILESYS_getOpStatus(0), FILEOP_NO_SUCH_OP);
}

TEST_F(FileQueueTest, PathThatDoesNotFitFailsTheOpen)
{
    const std::string longName(300, 'x');
    OpenFile* file = nullptr;
    EXPECT_EQ(FILE_openWait(longName.c_str(), 1, 100, &file), 0);
    // Fits the record, but not behind the root: the normaliser refuses it.
    const std::string nearly(250, 'y');
    EXPECT_EQ(FILE_openWait(nearly.c_str(), 1, 100, &file), 0);
    // Both names were refused before the device was asked to open anything.
    EXPECT_EQ(PlatformIoGetCounters().opens, 0);
}

}  // namespace
