// The disc-timing model and the read capture; every entry returns at once while switched off.
#include "tusk/umd_emu.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/kernel_thread.h"
#include "tusk/file_device.h"
#include "tusk/file_internal.h"
#include "tusk/file_settings.h"
#include "tusk/umd.h"

namespace {

// Sectors past this one are folded back by kMirror, which is twice its value: sector 442560
// becomes 885088 - 442560 = 442528.
constexpr int32_t kLayerEnd = 442544;
constexpr int32_t kMirror = 885088;
// This and the other model times are in microseconds, as they are added up and compared with the
// system clock.
constexpr int32_t kSeekOverhead = 85000;
constexpr int32_t kBlockOverhead = 4500;
constexpr int32_t kBlockBytes = 32768;
constexpr int32_t kFastAhead = 9;
constexpr int32_t kAhead = 64;

struct Handle {
    bool used = false;
    int descriptor = -1;
    char path[256] = {};
    UmdPrecacheEntry entry{};
};

// The modelled drive. head is the next block to be read, fastEnd and aheadEnd bound how far it may
// read on, and the remaining fields describe the latest read for endRead's report.
struct Emulation {
    int32_t head = 0;
    int32_t fastEnd = 0;
    int32_t aheadEnd = 0;
    // The last blocks read, oldest overwritten first. Unused places hold -1, because a zero would
    // make block 0 look cached.
    int32_t ring[UMDEMU_RING_SIZE];
    int ringNext = 0;
    // Modelled cost of the current read. push also adds to it during idle reading, so beginRead
    // must zero it after idleProgress.
    int64_t accumulated = 0;
    int64_t seekTotal = 0;
    int64_t idleBudget = 0;
    int64_t lastReadTick = 0;
    bool active = false;
    Handle handles[UMDEMU_HANDLES];
    char path[256] = {};
    int32_t lba = 0;
    int32_t bytes = 0;
    int32_t offset = 0;
    int32_t seekFrom = 0;
    int32_t seekTo = 0;
    int32_t hitRate = 0;
    int64_t preIdleMs = 0;

    Emulation() { std::fill(std::begin(ring), std::end(ring), -1); }
};

UmdEmuSwitches gSwitches{false, false, false, -1};
Emulation gEmu;
UmdCaptureRecord gCapture[UMDEMU_HANDLES];
UmdCaptureSink gSink = nullptr;

int64_t now()
{
    return sceKernelGetSystemTimeWide();
}

int32_t mirrorForRead(int32_t s)
{
    return s > kLayerEnd ? kMirror - s : s;
}

// Folds like mirrorForRead; the different comparison changes nothing, since the layer end maps to
// itself.
int32_t mirrorForSeek(int32_t s)
{
    return s >= kLayerEnd ? kMirror - s : s;
}

void push(int32_t block)
{
    gEmu.ring[gEmu.ringNext] = block;
    gEmu.ringNext = (gEmu.ringNext + 1) % UMDEMU_RING_SIZE;
    gEmu.accumulated += UMDEMU_blockTime(block);
}

bool inRing(int32_t block)
{
    return std::find(std::begin(gEmu.ring), std::end(gEmu.ring), block) != std::end(gEmu.ring);
}

// Moves head through the fast window until block has been read. On a miss the whole window has
// been read and charged, and head stands at fastEnd.
int readAhead(int32_t block)
{
    while (gEmu.head < gEmu.fastEnd) {
        const int32_t pushed = gEmu.head++;
        push(pushed);
        if (pushed == block)
            return 1;
    }
    return 0;
}

Handle* findHandle(int descriptor)
{
    for (auto& h : gEmu.handles) {
        if (h.used && h.descriptor == descriptor)
            return &h;
    }
    return nullptr;
}

}  // namespace

UmdEmuSwitches& UMDEMU_switches()
{
    return gSwitches;
}

// The inner division truncates, so the time moves in steps of 100. Block 1000 is sector 16000:
// 234000 / 90000 gives 2, and the result is 17200 + 200 = 17400.
int32_t UMDEMU_blockTime(int32_t block)
{
    const int64_t s = mirrorForRead(block * UMDEMU_BLOCK_SECTORS);
    if (s < 10000)
        return 21100;
    if (s < 100000)
        return int32_t(17200 + 100 * ((39 * s - 390000) / 90000));
    if (s < 200000)
        return int32_t(15000 + 100 * ((22 * s - 2200000) / 100000));
    if (s < 300000)
        return int32_t(12800 + 100 * ((22 * s - 4400000) / 100000));
    if (s < 400000)
        return int32_t(11400 + 100 * ((14 * s - 4200000) / 100000));
    return 11400;
}

// Piecewise linear in the distance from head, each piece starting at the value where the one
// before it ends. From head 0 to block 100, c is 3200, t is 301 + 636 = 937 and the result is
// 93700.
int32_t UMDEMU_seekTime(int32_t block)
{
    const int64_t a = mirrorForSeek(block * UMDEMU_BLOCK_SECTORS);
    const int64_t h = mirrorForSeek(gEmu.head * UMDEMU_BLOCK_SECTORS);
    // Two units per 2048-byte sector make c a distance in KB, and e the same distance in MB.
    const int64_t c = 2 * std::llabs(a - h);
    const int64_t e = c / 1024;
    int64_t t = 0;
    if (c < 512) t = 150 * c / 512;
    else if (c < 1024) t = 150 + (151 * c - 77312) / 512;
    else if (c < 4096) t = 301 + (899 * c - 920576) / 3072;
    else if (c < 8192) t = 1200 + (774 * c - 3170304) / 4096;
    else if (c < 16384) t = 1974 + (2131 * c - 17457152) / 8192;
    else if (c < 32768) t = 4105 + (1778 * e - 28448) / 16;
    else if (c < 65536) t = 5883 + (870 * e - 27840) / 32;
    else if (c < 131072) t = 6753 + (1864 * e - 119296) / 64;
    else if (c < 262144) t = 8617 + (1471 * e - 188288) / 128;
    else if (c < 409600) t = 10088;
    else if (c < 614400) t = 10088 + (2500 * e - 1000000) / 200;
    else if (c < 819200) t = 12588 + (2412 * e - 1447200) / 200;
    else t = 15000;
    return int32_t(100 * t);
}

// Answers 1 only for a block already in the ring; a block that has to be read answers 0, with its
// cost added to accumulated.
int UMDEMU_accessBlock(int32_t block)
{
    if (inRing(block))
        return 1;
    if (readAhead(block))
        return 0;
    // Reading on at the head costs no seek. This includes the block just past the fast window,
    // because the failed readAhead has left head there.
    if (block == gEmu.head) {
        push(gEmu.head++);
        gEmu.aheadEnd = gEmu.head + kAhead;
        return 0;
    }
    const int32_t seek = UMDEMU_seekTime(block);
    gEmu.accumulated += seek + kSeekOverhead;
    gEmu.seekTotal += seek;
    gEmu.head = block;
    gEmu.fastEnd = block + kFastAhead;
    gEmu.aheadEnd = block + kAhead;
    // The window was just opened at block, so this reads exactly that block and leaves head one
    // past it.
    readAhead(block);
    return 0;
}

// Turns the time since the last read into blocks read ahead, which later accesses find in the
// ring. The fast window is filled first at plain block cost, then the blocks up to aheadEnd with
// the overhead added.
void UMDEMU_idleProgress()
{
    // Zero means no read has been timed yet, so there is no idle span to measure.
    if (gEmu.lastReadTick == 0)
        return;
    gEmu.idleBudget = std::min<int64_t>(now() - gEmu.lastReadTick, UMDEMU_IDLE_CAP);
    gEmu.preIdleMs = gEmu.idleBudget / 1000;
    while (gEmu.head < gEmu.fastEnd && gEmu.idleBudget >= UMDEMU_blockTime(gEmu.head)) {
        gEmu.idleBudget -= UMDEMU_blockTime(gEmu.head);
        push(gEmu.head++);
    }
    while (gEmu.head < gEmu.aheadEnd && gEmu.idleBudget >= UMDEMU_blockTime(gEmu.head) + kBlockOverhead) {
        gEmu.idleBudget -= UMDEMU_blockTime(gEmu.head) + kBlockOverhead;
        push(gEmu.head++);
    }
}

int32_t UMDEMU_headBlock()
{
    return gEmu.head;
}

int64_t UMDEMU_accumulatedTime()
{
    return gEmu.accumulated;
}

int32_t UMDEMU_hitRatePercent()
{
    return gEmu.hitRate;
}

// Capture records are indexed by the descriptor itself, while emulation takes the first free
// handle. With all handles taken nothing is stored, and beginRead then leaves reads on that
// descriptor untimed.
void UMDEMU_registerHandle(const char* path, int descriptor, const UmdPrecacheEntry* entry)
{
    if (gSwitches.capture && descriptor >= 0 && descriptor < UMDEMU_HANDLES) {
        UmdCaptureRecord& r = gCapture[descriptor];
        r = UmdCaptureRecord{};
        std::snprintf(r.path, sizeof(r.path), "%s", FILEDEV_relativeToRoot(path));
        r.hash = UMDSIM_hashPath(r.path, UMD_HASH_SEED);
        r.lbn = entry->lbn;
        r.fileSize = entry->size;
        r.inUse = 1;
    }
    if (!gSwitches.emulation)
        return;
    for (auto& h : gEmu.handles) {
        if (!h.used) {
            h.used = true;
            h.descriptor = descriptor;
            std::snprintf(h.path, sizeof(h.path), "%s", path);
            h.entry = *entry;
            return;
        }
    }
}

void UMDEMU_releaseHandle(int descriptor)
{
    // Only the mark is cleared; it is enough to make captureRead refuse the descriptor.
    if (gSwitches.capture && descriptor >= 0 && descriptor < UMDEMU_HANDLES)
        gCapture[descriptor].inUse = 0;
    if (Handle* h = gSwitches.emulation ? findHandle(descriptor) : nullptr)
        *h = Handle{};
}

// Models the whole cost of a read up front; endRead or timeElapsed then holds completion back
// until that time has passed. Capture takes precedence and leaves the read untimed.
void UMDEMU_beginRead(int descriptor, int32_t count, int32_t offset)
{
    gEmu.active = false;
    if (gSwitches.capture) {
        UMDSIM_captureRead(descriptor, count, offset);
        return;
    }
    const Handle* h = gSwitches.emulation ? findHandle(descriptor) : nullptr;
    if (!h)
        return;
    gEmu.active = true;
    // A read reaching past the end of the file is charged only for the bytes that exist.
    int32_t n = std::min<int32_t>(count, int32_t(h->entry.size) - offset);
    std::snprintf(gEmu.path, sizeof(gEmu.path), "%s", h->path);
    gEmu.lba = int32_t(h->entry.lbn) + offset / UMD_SECTOR_SIZE;
    gEmu.bytes = n;
    gEmu.offset = offset;
    gEmu.seekFrom = UMDEMU_BLOCK_SECTORS * gEmu.head;
    // Must run before lastReadTick is renewed, since it measures from the old value, and before
    // accumulated is cleared, so that idle blocks are not charged to this read.
    UMDEMU_idleProgress();
    gEmu.lastReadTick = now();
    gEmu.accumulated = 0;
    gEmu.seekTotal = 0;
    int hits = 0;
    const int32_t first = gEmu.lba / UMDEMU_BLOCK_SECTORS;
    // The end is rounded up to a whole block. For lba 100 and 5000 bytes, three sectors give (100
    // + 3 + 15) / 16 = 7, so only block 6 is visited.
    const int32_t end = (gEmu.lba + (n + UMD_SECTOR_SIZE - 1) / UMD_SECTOR_SIZE + 15) / UMDEMU_BLOCK_SECTORS;
    for (int32_t block = first; block < end; ++block) {
        hits += UMDEMU_accessBlock(block);
        // A full 32768-byte block adds 4500 + 1500; a last piece of 16384 bytes adds 4500 + 750.
        gEmu.accumulated += kBlockOverhead + (int64_t(std::min(n, kBlockBytes)) * 1500) / kBlockBytes;
        n -= kBlockBytes;
    }
    if (end > first)
        gEmu.hitRate = 100 * hits / (end - first);
    gEmu.seekTo = UMDEMU_BLOCK_SECTORS * gEmu.head;
}

// With neither abort nor wait the read stays active, and timeElapsed must be polled to finish it.
void UMDEMU_endRead(int abort, int wait)
{
    if (!gEmu.active || !gSwitches.emulation)
        return;
    if (abort) {
        gEmu.lastReadTick = now();
        gEmu.active = false;
        return;
    }
    const int64_t ms = gEmu.accumulated / 1000;
    if (gSwitches.reportThresholdMs != -1 && ms > gSwitches.reportThresholdMs) {
        std::printf("UMD Emu Access Time: %dms  2KB Lba Head Pos: %d  Read: %d  Lba Seek: %d -> %d  HW Cached Reads: "
                    "%0.2f%%  Pre-Idle: %dms  Seek Time: %dms  Read Time: %dms\n",
                    int(ms), gEmu.lba, gEmu.bytes, gEmu.seekFrom, gEmu.seekTo, double(gEmu.hitRate),
                    int(gEmu.preIdleMs), int(gEmu.seekTotal / 1000), int(ms - gEmu.seekTotal / 1000));
    }
    if (wait) {
        // Counted from beginRead, so time already spent since then shortens the wait.
        while (now() < gEmu.lastReadTick + gEmu.accumulated)
            sceKernelDelayThread(1000);
        // Idle time for the next read counts from completion, not from the start of this one.
        gEmu.lastReadTick = now();
        gEmu.active = false;
    }
}

// The polling counterpart of endRead's wait. It answers 1 when no emulated read is active, so
// callers are not held up while emulation is off.
int UMDEMU_timeElapsed()
{
    if (!gSwitches.emulation || !gEmu.active)
        return 1;
    if (now() < gEmu.lastReadTick + gEmu.accumulated)
        return 0;
    gEmu.lastReadTick = now();
    gEmu.active = false;
    return 1;
}

void UMDEMU_reset()
{
    gSwitches = UmdEmuSwitches{false, false, false, -1};
    gEmu = Emulation{};
    std::fill(std::begin(gCapture), std::end(gCapture), UmdCaptureRecord{});
    gSink = nullptr;
}

void UMDSIM_setCaptureSink(UmdCaptureSink sink)
{
    gSink = sink;
}

// Performs a read of its own into a temporary buffer and writes header, data and padding to the
// sink. The descriptor's file position is moved by it.
void UMDSIM_captureRead(int descriptor, int32_t count, int32_t offset)
{
    if (descriptor < 0 || descriptor >= UMDEMU_HANDLES || !gCapture[descriptor].inUse || count <= 0)
        return;
    auto* data = static_cast<uint8_t*>(FILESYS_alloc("UMDReadSim", count, 256));
    if (!data)
        return;
    sceIoLseek(descriptor, offset, IO_SEEK_SET);
    // A failed read counts as zero bytes, giving a record without data.
    const int got = std::max(sceIoRead(descriptor, data, uint32_t(count)), 0);
    UmdCaptureRecord& r = gCapture[descriptor];
    r.bytesRead = uint32_t(got);
    r.dataLength = uint32_t(got);
    r.offset = uint32_t(offset);
    std::printf("Writing: %s: LBA: %d Ofs: %d Read: %d\n", r.path, int(r.lbn), int(offset), got);
    if (gSink) {
        gSink(&r, sizeof(r));
        // Data is padded to four bytes, as the simulator expects when it steps to the next record:
        // 10 bytes are followed by 2 zeros.
        const size_t aligned = (size_t(got) + 3) & ~size_t(3);
        uint8_t padded[4] = {};
        gSink(data, size_t(got));
        if (aligned > size_t(got))
            gSink(padded, aligned - size_t(got));
    }
    FILESYS_free(data);
}
