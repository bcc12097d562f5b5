/*
 * Records which files are loaded and which 16 KB blocks are read from them, and serves reads of
 * listed files from chains of blocks in memory. Recording adds one variable-length entry per path
 * to the caller's buffer, and later loads and reads update that entry in place. Streaming hands
 * out slot handles: a stream read fills in the single pending request, and repeated calls of
 * QLOAD_serveRequest carry it out from the chain or, failing that, from the file devices. Both
 * halves share gLoader, and QLOAD_setLoadList must come before any block is freed because it
 * creates the block mutex.
 */
#include "tusk/file_qload.h"

#include <algorithm>
#include <cstring>

#include "tusk/file_device.h"
#include "tusk/file_internal.h"
#include "tusk/file_queue.h"
#include "tusk/log.h"
#include "tusk/thread.h"

namespace {

// One count byte, then five 32-bit fields at offsets 1, 5, 9, 13 and 17: size, lbn, last block,
// sequential flag and bytes read. One byte per block follows, so an entry's length depends on its
// size field.
constexpr int kFixedFields = 1 + 4 * 5;
constexpr uint16_t kHashStart = 40389;
constexpr uint16_t kHashMultiplier = 403;
// Replaces a hash that comes out as 0, so QLOAD_hashPath never returns 0.
constexpr uint16_t kHashForZero = 17767;

// A kListed slot reads from its entry's chain and a kDevice slot holds an open device handle.
// kDeviceToOpen marks a listed slot that gave up on the chain and opens its path on the next step.
enum SlotKind : uint8_t { kFree = 0, kListed = 1, kDevice = 2, kDeviceToOpen = 3 };

struct Track {
    bool used = false;
    int descriptor = -1;
    char path[256] = {};
};

struct StreamSlot {
    SlotKind kind = kFree;
    LoadListEntry* entry = nullptr;
    uint32_t device = 0;
    int32_t position = 0;
    char path[256] = {};
};

// The one pending read. direct and openFirst change when it falls back from the chain to the
// device, so progress survives between calls of QLOAD_serveRequest.
struct Request {
    bool active = false;
    bool direct = false;
    bool openFirst = false;
    int slot = 0;
    void* buffer = nullptr;
    int32_t offset = 0;
    int32_t count = 0;
    LoadListEntry* entry = nullptr;
    int32_t result = 0;
};

struct QueueLoader {
    QloadSwitches switches{false, false, false};
    Track tracks[QLOAD_TRACK_HANDLES];
    uint8_t* recording = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    LoadListEntry* list = nullptr;
    int listCount = 0;
    StreamBlock* freeBlocks = nullptr;
    TuskMutex blockMutex{};
    bool blockMutexMade = false;
    StreamSlot slots[QLOAD_STREAM_SLOTS];
    Request request;
};

QueueLoader gLoader;

uint32_t readLe32(const uint8_t* p)
{
    // The fields follow a path of any length and may be unaligned, hence memcpy. The bytes are
    // taken in the machine's own order.
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

void writeLe32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// Rounds up: 0 bytes need 0 blocks, 16384 need 1 and 16385 need 2.
size_t blockCount(uint32_t size)
{
    return (size + QLOAD_BLOCK_SIZE - 1) / QLOAD_BLOCK_SIZE;
}

// The recorded entry for the path: its start and the start of its fixed fields.
uint8_t* findEntry(const char* path, uint8_t** fields)
{
    for (size_t at = 0; at < gLoader.length;) {
        auto* name = reinterpret_cast<char*>(gLoader.recording + at);
        uint8_t* f = gLoader.recording + at + std::strlen(name) + 1;
        if (QLOAD_pathsEqual(name, path)) {
            *fields = f;
            return gLoader.recording + at;
        }
        // Entries carry no length of their own; the step is worked out from the stored size, so
        // that field must not change once the entry is written.
        at = size_t(f - gLoader.recording) + kFixedFields + blockCount(readLe32(f + 1));
    }
    return nullptr;
}

const char* trackPath(int descriptor)
{
    for (const Track& t : gLoader.tracks) {
        if (t.used && t.descriptor == descriptor)
            return t.path;
    }
    return nullptr;
}

LoadListEntry* findListed(const char* path)
{
    const uint16_t hash = QLOAD_hashPath(path);
    for (int i = 0; i < gLoader.listCount; ++i) {
        LoadListEntry& e = gLoader.list[i];
        // Different paths can share a 16-bit hash, so a match is confirmed on the paths
        // themselves.
        if (e.hash == hash && QLOAD_pathsEqual(e.path, path))
            return &e;
    }
    return nullptr;
}

// Moves the blocks from first up to, but not including, stop to the free list; a null stop takes
// the rest of the chain.
void releaseBlocks(StreamBlock* first, StreamBlock* stop)
{
    MutexHold hold(&gLoader.blockMutex);
    while (first != stop) {
        StreamBlock* next = first->next;
        first->next = gLoader.freeBlocks;
        gLoader.freeBlocks = first;
        first = next;
    }
}

// Copies the request's range from the entry's chain; false when the chain does not cover it.
bool copyFromChain(Request& r)
{
    // With offset 16000 and count 1000, the block at 0 gives min(384, 1000) = 384 bytes and the
    // block at 16384 gives the other 616. last is 16999, and the loop ends there because 16384 +
    // 616 is beyond it.
    const int32_t last = r.offset + r.count - 1;
    StreamBlock* first = r.entry->blocks;
    while (first && first->offset + QLOAD_BLOCK_SIZE <= r.offset)
        first = first->next;
    int32_t copied = 0;
    StreamBlock* block = first;
    for (; block && copied < r.count; block = block->next) {
        const int32_t from = r.offset + copied;
        // The chain has a gap here. Bytes already copied do no harm, as the next try starts again
        // from the beginning of the range.
        if (block->offset > from)
            return false;
        const int32_t take = std::min(block->offset + QLOAD_BLOCK_SIZE - from, r.count - copied);
        std::memcpy(static_cast<uint8_t*>(r.buffer) + copied, block->data + (from - block->offset), size_t(take));
        copied += take;
        // Leaves block on the one that held the last byte, not on its successor, so the partial
        // release below keeps it for a following read.
        if (from + take > last)
            break;
    }
    if (copied < r.count)
        return false;
    r.result = r.count;
    // QLOAD_readStream has already taken this read off remaining, so 0 means no more bytes are due
    // and the whole chain can go.
    if (r.entry->remaining <= 0) {
        releaseBlocks(r.entry->blocks, nullptr);
        r.entry->blocks = nullptr;
    } else if (r.entry->release) {
        releaseBlocks(r.entry->blocks, block);
        r.entry->blocks = block;
    }
    return true;
}

}  // namespace

QloadSwitches& QLOAD_switches()
{
    return gLoader.switches;
}

uint16_t QLOAD_hashPath(const char* path)
{
    uint16_t h = kHashStart;
    for (; *path; ++path) {
        // Each step keeps the low 16 bits. Canonical characters make paths that QLOAD_pathsEqual
        // treats as equal hash alike, which findListed depends on.
        h = uint16_t((h ^ uint8_t(FILE_canonicalPathChar(*path))) * kHashMultiplier);
    }
    return h ? h : kHashForZero;
}

int QLOAD_pathsEqual(const char* a, const char* b)
{
    // Ends at the first difference; meeting the terminator while still equal means both strings
    // ended together.
    for (; FILE_canonicalPathChar(*a) == FILE_canonicalPathChar(*b); ++a, ++b) {
        if (!*a)
            return 1;
    }
    return 0;
}

void QLOAD_setRecordingBuffer(uint8_t* start, size_t capacity)
{
    gLoader.recording = start;
    gLoader.capacity = capacity;
    gLoader.length = 0;
}

size_t QLOAD_recordingLength()
{
    return gLoader.length;
}

void QLOAD_recordLoad(const char* path, int32_t size, uint32_t lbn)
{
    if (!gLoader.switches.loadListRecording || !gLoader.recording)
        return;
    LOG_alert("Adding to queue: %s  size: %d  lba: %d\n", path, size, int(lbn));
    uint8_t* fields = nullptr;
    if (findEntry(path, &fields)) {
        // The count stops at 255 instead of wrapping to 0.
        if (fields[0] < 0xFF)
            ++fields[0];
        return;
    }
    const size_t name = std::strlen(path) + 1;
    // A 5-character path with size 20000 takes 6 + 21 + 2 = 29 bytes. A negative size is recorded
    // as 0 and gets no block bytes.
    const size_t bytes = name + kFixedFields + blockCount(uint32_t(std::max(size, 0)));
    // An entry that does not fit is left out whole, so findEntry never walks into a partial one.
    if (gLoader.length + bytes > gLoader.capacity)
        return;
    uint8_t* at = gLoader.recording + gLoader.length;
    std::memcpy(at, path, name);
    uint8_t* f = at + name;
    f[0] = 1;
    writeLe32(f + 1, uint32_t(std::max(size, 0)));
    writeLe32(f + 5, lbn);
    writeLe32(f + 9, 0);
    // The sequential flag starts at 1; QLOAD_recordRead clears it for good once a read starts in a
    // block before the last one recorded.
    writeLe32(f + 13, 1);
    writeLe32(f + 17, 0);
    std::memset(f + kFixedFields, 0, bytes - name - kFixedFields);
    gLoader.length += bytes;
}

void QLOAD_recordRead(int descriptor, int32_t offset, int32_t count)
{
    if (!gLoader.switches.loadListRecording)
        return;
    // The path comes from the tracks, so recording reads also needs trackHandles switched on
    // before the file is opened; otherwise the call below is fatal.
    const char* path = trackPath(descriptor);
    if (!path)
        SYS_fatalf("Error: Cannot write to load list when handle isn't opened. Possible library error.\n");
    uint8_t* f = nullptr;
    if (!findEntry(path, &f))
        return;
    const uint32_t first = uint32_t(offset) / QLOAD_BLOCK_SIZE;
    const uint32_t last = uint32_t(offset + count) / QLOAD_BLOCK_SIZE;
    if (first < readLe32(f + 9))
        writeLe32(f + 13, 0);
    writeLe32(f + 9, last);
    writeLe32(f + 17, readLe32(f + 17) + uint32_t(count));
    const size_t blocks = blockCount(readLe32(f + 1));
    // The bound on blocks keeps the marks inside this entry; beyond it lies the next entry's path.
    for (size_t b = first; b < blocks && b <= last; ++b)
        f[kFixedFields + b] = 1;
}

// The path and blocks pointers lead into the recording buffer itself, so they last no longer than
// that buffer, and later reads show through blocks.
bool QLOAD_findRecord(const char* path, LoadListRecord* record)
{
    uint8_t* f = nullptr;
    uint8_t* entry = findEntry(path, &f);
    if (!entry)
        return false;
    *record = LoadListRecord{reinterpret_cast<const char*>(entry), f[0], readLe32(f + 1), readLe32(f + 5),
                             readLe32(f + 9), readLe32(f + 13), readLe32(f + 17), f + kFixedFields};
    return true;
}

void QLOAD_addTrack(int descriptor, const char* path)
{
    if (!gLoader.switches.trackHandles)
        return;
    for (Track& t : gLoader.tracks) {
        if (!t.used) {
            t.used = true;
            t.descriptor = descriptor;
            // A free track's path is all zeros, so copying at most 255 characters leaves it
            // terminated.
            std::strncpy(t.path, path, sizeof(t.path) - 1);
            return;
        }
    }
    SYS_fatalf("Queue Loader: Out of Track Handles!\n");
}

// Ignores the trackHandles switch, so tracks made before it was turned off can still be released.
void QLOAD_releaseTrack(int descriptor)
{
    for (Track& t : gLoader.tracks) {
        if (t.used && t.descriptor == descriptor)
            t = Track{};
    }
}

void QLOAD_setLoadList(LoadListEntry* entries, int count)
{
    gLoader.list = entries;
    gLoader.listCount = count;
    // findListed compares these stored hashes, so an entry whose path changes after this call is
    // no longer found.
    for (int i = 0; i < count; ++i)
        entries[i].hash = QLOAD_hashPath(entries[i].path);
    if (!gLoader.blockMutexMade) {
        MUTEX_create(&gLoader.blockMutex);
        gLoader.blockMutexMade = true;
    }
}

void QLOAD_addFreeBlock(StreamBlock* block)
{
    // The block's own successor serves as the stop, so just this one block moves. If next is null
    // it also ends the loop.
    releaseBlocks(block, block->next);
}

int QLOAD_freeBlockCount()
{
    int count = 0;
    for (StreamBlock* b = gLoader.freeBlocks; b; b = b->next)
        ++count;
    return count;
}

int QLOAD_isStreamHandle(uint32_t handle)
{
    return handle >= QLOAD_STREAM_BASE && handle < QLOAD_STREAM_END;
}

// Returns 0 when the 256 slots are taken, when the path is listed with size -1, or when the device
// open fails. A path that is not listed goes straight to the devices.
uint32_t QLOAD_openStream(const char* path)
{
    int slot = 0;
    while (slot < QLOAD_STREAM_SLOTS && gLoader.slots[slot].kind != kFree)
        ++slot;
    if (slot == QLOAD_STREAM_SLOTS)
        return 0;
    StreamSlot& s = gLoader.slots[slot];
    if (LoadListEntry* entry = findListed(path)) {
        if (entry->size == -1)
            return 0;
        s = StreamSlot{kListed, entry, 0, 0, {}};
    } else {
        // FILEDEV_open takes a writable path, so it gets a copy.
        char copy[256];
        std::strncpy(copy, path, sizeof(copy) - 1);
        copy[sizeof(copy) - 1] = '\0';
        uint32_t device = 0;
        if (!FILEDEV_open(copy, 1, &device, FILEDEV_CALL_STREAM) || device == 0)
            return 0;
        s = StreamSlot{kDevice, nullptr, device, 0, {}};
    }
    // The slot was just rebuilt with a zeroed path, so this copy stays terminated.
    std::strncpy(s.path, path, sizeof(s.path) - 1);
    return QLOAD_STREAM_BASE + uint32_t(slot);
}

int QLOAD_readStream(uint32_t handle, void* buffer, int32_t offset, int32_t count)
{
    if (!QLOAD_isStreamHandle(handle))
        return FILEDEV_read(handle, buffer, offset, count, FILEDEV_CALL_STREAM);
    const int slot = int(handle - QLOAD_STREAM_BASE);
    StreamSlot& s = gLoader.slots[slot];
    // Offset -1 continues from the slot's position: two such reads of 4096 bytes on a new slot
    // start at 0 and 4096.
    if (offset == -1) {
        offset = s.position;
        s.position += count;
    } else {
        s.position = offset;
    }
    Request& r = gLoader.request;
    // There is a single request record, so a new read overwrites whatever was pending.
    r = Request{true, s.kind != kListed, s.kind == kDeviceToOpen, slot, buffer, offset, count, s.entry, 0};
    if (s.kind == kListed) {
        // With size 20000, offset 16384 and count 16384, 3616 bytes are left to read. An offset at
        // or past the end gives 0.
        r.count = std::max(0, std::min(count, s.entry->size - offset));
        s.entry->remaining = std::max(0, s.entry->remaining - r.count);
    }
    return 1;
}

// The handle is not range-checked and indexes the slots directly, so it must satisfy
// QLOAD_isStreamHandle.
int QLOAD_closeStream(uint32_t handle)
{
    StreamSlot& s = gLoader.slots[handle - QLOAD_STREAM_BASE];
    if (s.kind == kDevice)
        FILEDEV_close(s.device, FILEDEV_CALL_STREAM);
    s = StreamSlot{};
    return 0;
}

int32_t QLOAD_streamSize(uint32_t handle)
{
    StreamSlot& s = gLoader.slots[handle - QLOAD_STREAM_BASE];
    if (s.kind == kListed)
        return s.entry->size;
    return s.kind == kDevice ? FILEDEV_size(s.device, s.path, FILEDEV_CALL_STREAM) : 0;
}

int QLOAD_requestActive()
{
    return gLoader.request.active ? 1 : 0;
}

// Returns 0 while the request still needs another call, and 1 when it is finished, has been handed
// to the device, or none is pending.
int QLOAD_serveRequest()
{
    Request& r = gLoader.request;
    if (!r.active)
        return 1;
    if (r.count == 0) {
        r.active = false;
        r.result = 0;
        FILESYS_completeRead(0, 0);
        return 1;
    }
    if (!r.direct) {
        if (copyFromChain(r)) {
            // Cleared before the completion call, because FILESYS_completeRead may start the next
            // op, and a read begun there could refill this same record.
            r.active = false;
            FILESYS_completeRead(r.result > 0, r.result);
            return 1;
        }
        THREAD_sleep(1);
        // With no free block left, or an entry marked noCache, waiting for the chain is given up.
        // The next call opens the file by path, and the slot then stays on the device.
        if (!gLoader.freeBlocks || r.entry->noCache) {
            r.direct = true;
            r.openFirst = true;
            gLoader.slots[r.slot].kind = kDeviceToOpen;
        }
        return 0;
    }
    THREAD_sleep(1);
    StreamSlot& s = gLoader.slots[r.slot];
    if (r.openFirst || s.kind == kDeviceToOpen) {
        char copy[256];
        std::strncpy(copy, s.path, sizeof(copy) - 1);
        copy[sizeof(copy) - 1] = '\0';
        if (!FILEDEV_open(copy, 1, &s.device, FILEDEV_CALL_STREAM)) {
            r.active = false;
            FILESYS_completeRead(0, 0);
            return 1;
        }
        s.kind = kDevice;
    }
    r.active = false;
    FILEDEV_read(s.device, r.buffer, r.offset, r.count, FILEDEV_CALL_STREAM);
    return 1;
}

// Leaves the caller's recording buffer, list and blocks alone; just the pointers to them are
// dropped.
void QLOAD_reset()
{
    if (gLoader.blockMutexMade)
        MUTEX_destroy(&gLoader.blockMutex);
    gLoader = QueueLoader{};
}
