/*
 * Builds blocking file calls out of queued operations: each step queues an op, waits for it and
 * takes its result. The path-based loaders put their arguments in a LoadRequest and run through
 * FILESYS_runAtPriority, with the steps after the open queued at a priority number one lower than
 * the open's. Reads go out in chunks, and the completion callback of one chunk queues the next, so
 * the waiting side only follows the current op handle until it becomes 0.
 */
#include "tusk/file.h"

#include <algorithm>
#include <cstring>

#include "tusk/lzpack.h"

namespace {

constexpr uint32_t kReadOnly = 1;
constexpr uint32_t kReadOnlyNoClip = 65;
constexpr int32_t kNoLimit = 0x7FFFFFFF;
constexpr int32_t kHeaderProbe = 128;
constexpr int32_t kSectorAlign = 2048;

struct ChunkedRead {
    OpenFile* file;
    int32_t offset;
    int32_t remaining;
    int32_t total;
    int32_t requested;
    uint8_t* write;
    int32_t priority;
    uint32_t op;
};

// Completion callback of each chunk. It clears op first, so every early return leaves 0 there,
// which ends the loop in FILE_readWait.
void chunkDone(uint32_t handle, int32_t result, void* userData)
{
    auto* read = static_cast<ChunkedRead*>(userData);
    const auto bytes = int32_t(FILESYS_takeOpResult(handle));
    read->op = 0;
    if (result != FILEOP_DONE) {
        read->remaining = 0;
        return;
    }
    read->offset += bytes;
    read->total += bytes;
    read->write += bytes;
    // A chunk shorter than requested means the end of the data. With a chunk size of 1000 and 2500
    // bytes wanted, the requests are 1000, 1000 and 500; if the second delivers 300, the total
    // stops at 1300.
    read->remaining = bytes < read->requested ? 0 : read->remaining - bytes;
    if (read->remaining <= 0)
        return;
    read->requested = std::min(read->remaining, FILE_chunkSize());
    const uint32_t op = FILESYS_read(read->file, read->offset, read->write, read->requested, read->priority, read);
    if (!op) {
        read->remaining = 0;
        return;
    }
    // Stored before the callback is attached; the other way round, a completion could clear op and
    // then have a finished handle written over the 0.
    read->op = op;
    FILESYS_setOpCallback(op, chunkDone);
}

struct LoadRequest {
    const char* path;
    uint32_t heapFlags;
    int32_t* size;
    void* buffer;
    int32_t limit;
};

intptr_t loadAllocAt(int32_t priority, void* userData)
{
    auto* request = static_cast<LoadRequest*>(userData);
    const bool aligned = request->heapFlags & FILE_HEAP_ALIGN_SECTORS;
    OpenFile* file = nullptr;
    if (!FILE_openWait(request->path, aligned ? kReadOnlyNoClip : kReadOnly, priority, &file))
        return 0;
    const int32_t size = FILE_sizeWait(file, priority - 1);
    // Rounds up to whole 2048-byte sectors, so 5000 becomes 6144. The read asks for the rounded
    // count and the buffer must hold it, while success is judged by the real size.
    const int32_t bytes = aligned ? (size + kSectorAlign - 1) / kSectorAlign * kSectorAlign : size;
    void* buffer = FILESYS_alloc(file->path, bytes, request->heapFlags);
    if (!buffer) {
        FILE_closeWait(file, priority - 1);
        return 0;
    }
    const int32_t got = FILE_readWait(file, 0, buffer, bytes, priority - 1);
    FILE_closeWait(file, priority - 1);
    if (got < size) {
        FILESYS_free(buffer);
        return 0;
    }
    if (request->size)
        *request->size = size;
    return reinterpret_cast<intptr_t>(buffer);
}

intptr_t loadIntoAt(int32_t priority, void* userData)
{
    auto* request = static_cast<LoadRequest*>(userData);
    OpenFile* file = nullptr;
    if (!FILE_openWait(request->path, kReadOnly, priority, &file))
        return 0;
    // A limit of 0 or less means no limit, so the buffer must then have room for the whole file.
    const int32_t limit = request->limit > 0 ? request->limit : kNoLimit;
    const int32_t expected = std::min(limit, file->size);
    const int32_t got = FILE_readWait(file, 0, request->buffer, limit, priority - 1);
    FILE_closeWait(file, priority - 1);
    return got < expected ? 0 : got;
}

intptr_t sizeAt(int32_t priority, void* userData)
{
    auto* request = static_cast<LoadRequest*>(userData);
    OpenFile* file = nullptr;
    if (!FILE_openWait(request->path, kReadOnly, priority, &file))
        return 0;
    const int32_t size = FILE_sizeWait(file, priority - 1);
    FILE_closeWait(file, priority - 1);
    return size;
}

// The request is a by-value parameter whose address is passed on, so the function must have
// finished with it before this returns.
intptr_t runBlocking(FilePriorityFunction function, LoadRequest request)
{
    return FILESYS_runAtPriority(function, nullptr, FILE_defaultPriority, &request);
}

}  // namespace

int32_t FILE_chunkSize()
{
    const int32_t chunk = FILESYS_settings().chunkSize;
    return chunk > 0 ? chunk : FILE_DEFAULT_CHUNK_SIZE;
}

int FILE_exists(const char* path)
{
    const uint32_t op = FILESYS_exists(path, FILE_defaultPriority, nullptr);
    if (!op)
        return 0;
    FILESYS_waitOp(op);
    return FILESYS_takeOpResult(op) ? 1 : 0;
}

int32_t FILE_getSize(const char* path)
{
    return int32_t(runBlocking(sizeAt, LoadRequest{path, 0, nullptr, nullptr, 0}));
}

int32_t FILE_sizeOf(const char* path)
{
    return FILE_getSize(path);
}

void* FILE_loadAlloc(const char* path, uint32_t heapFlags)
{
    return reinterpret_cast<void*>(runBlocking(loadAllocAt, LoadRequest{path, heapFlags, nullptr, nullptr, 0}));
}

void* FILE_loadAllocSize(const char* path, int32_t* size, uint32_t heapFlags)
{
    return reinterpret_cast<void*>(runBlocking(loadAllocAt, LoadRequest{path, heapFlags, size, nullptr, 0}));
}

int32_t FILE_loadInto(const char* path, void* buffer, int32_t limit)
{
    return int32_t(runBlocking(loadIntoAt, LoadRequest{path, 0, nullptr, buffer, limit}));
}

int32_t FILE_readInto(const char* path, void* buffer, int32_t limit)
{
    return FILE_loadInto(path, buffer, limit);
}

int32_t FILE_getUnpackedSize(const char* path)
{
    uint8_t header[kHeaderProbe] = {};
    if (!FILE_readInto(path, header, kHeaderProbe))
        return 0;
    return LZPACK_readHeaderSize(header);
}

int32_t FILE_loadUnpacked(const char* path, void* buffer, int32_t capacity)
{
    const int32_t n = FILE_sizeOf(path);
    if (n <= 0 || n > capacity)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // Puts the packed bytes at the end of the buffer, on a 4-byte boundary, so that output can
    // grow from the start towards them: capacity 1000 and n 301 give position 696.
    const int32_t position = (capacity - n) & ~3;
    uint8_t* packed = out + position;
    if (FILE_loadInto(path, packed, capacity - position) != n)
        return 0;
    if (LZPACK_readHeaderSizeBounded(packed, n) <= 0) {
        // Plain data only has to slide down to the start. The two ranges overlap when n is larger
        // than position, hence memmove.
        if (position)
            std::memmove(out, packed, size_t(n));
        return n;
    }
    const int32_t lead = LZPACK_inPlaceLead(packed, n);
    if (lead < 0)
        return 0;
    if (position >= lead)
        return LZPACK_unpackBounded(out, capacity, packed, n, nullptr);
    // Not enough lead to unpack in place: unpack from a copy of the packed bytes.
    void* copy = FILESYS_alloc("FILE unpack", n, 0);
    if (!copy)
        return 0;
    std::memcpy(copy, packed, size_t(n));
    const int32_t unpacked = LZPACK_unpackBounded(out, capacity, copy, n, nullptr);
    FILESYS_free(copy);
    return unpacked;
}

int FILE_openWait(const char* path, uint32_t openFlags, int32_t priority, OpenFile** file)
{
    *file = nullptr;
    const uint32_t op = FILESYS_open(path, openFlags, priority, nullptr);
    if (!op)
        return 0;
    FILESYS_waitOp(op);
    *file = reinterpret_cast<OpenFile*>(FILESYS_takeOpResult(op));
    return *file ? 1 : 0;
}

int32_t FILE_readWait(OpenFile* file, int32_t offset, void* buffer, int32_t count, int32_t priority)
{
    ChunkedRead read{file, offset, count, 0, std::min(count, FILE_chunkSize()), static_cast<uint8_t*>(buffer),
                     priority, 0};
    const uint32_t op = FILESYS_read(file, offset, buffer, read.requested, priority, &read);
    if (!op)
        return 0;
    read.op = op;
    FILESYS_setOpCallback(op, chunkDone);
    // The callback swaps op for the next chunk's handle or for 0, so the handle is read again on
    // each round. The ChunkedRead lives on this stack and must not be left while an op still
    // points to it.
    while (read.op)
        FILESYS_waitOp(read.op);
    return read.total;
}

int FILE_closeWait(OpenFile* file, int32_t priority)
{
    const uint32_t op = FILESYS_close(file, priority, nullptr);
    if (!op)
        return 0;
    const int32_t result = FILESYS_waitOp(op);
    FILESYS_takeOpResult(op);
    return result == FILEOP_DONE ? 1 : 0;
}

int32_t FILE_sizeWait(OpenFile* file, int32_t priority)
{
    const uint32_t op = FILESYS_size(file, priority, nullptr);
    if (!op)
        return 0;
    FILESYS_waitOp(op);
    return int32_t(FILESYS_takeOpResult(op));
}
