// The asynchronous load service: whole files read in the background by chaining file ops from
// their completion callbacks.
#include <algorithm>
#include <cstring>

#include "tusk/file.h"
#include "tusk/file_internal.h"
#include "tusk/thread.h"

namespace {

constexpr int32_t kChainPriority = 99;
constexpr int32_t kOpenPriority = 100;
constexpr uint32_t kSerialStep = 256;
// The buffer field before the size is known.
void* const kBufferToAllocate = reinterpret_cast<void*>(uintptr_t{1});

// Free nodes form a queue from head to tail; a node in use is on no list. A handle joins a serial
// in the upper 24 bits with the slot number in the low 8, which is why there can be no more than
// 256 nodes.
struct LoadService {
    AsyncFileNode* nodes = nullptr;
    int count = 0;
    AsyncFileNode* head = nullptr;
    AsyncFileNode* tail = nullptr;
    uint32_t serial = 0;
    TuskMutex mutex{};
};

LoadService gService;

struct Lock : MutexHold {
    Lock() : MutexHold(&gService.mutex) {}
};

bool ownsBuffer(const AsyncFileNode* node)
{
    return node->buffer && node->buffer != kBufferToAllocate;
}

// A free node's handle is just its slot number, so an old handle such as 0x503 no longer matches
// slot 3 once that is freed. Values below 256 are refused because they would match free nodes.
// Callers hold the lock.
AsyncFileNode* findNode(uint32_t handle)
{
    const uint32_t slot = handle & 0xFF;
    if (handle < kSerialStep || int(slot) >= gService.count || gService.nodes[slot].handle != handle)
        return nullptr;
    return &gService.nodes[slot];
}

void freeNode(AsyncFileNode* node, bool releaseBuffer)
{
    Lock lock;
    if (releaseBuffer && ownsBuffer(node))
        FILESYS_free(node->buffer);
    node->handle &= 0xFF;
    node->buffer = nullptr;
    node->runningOp = 0;
    node->next = nullptr;
    // Freed nodes go to the tail and are taken from the head, so a slot rests as long as possible
    // before it is used again.
    if (gService.tail)
        gService.tail->next = node;
    else
        gService.head = node;
    gService.tail = node;
}

AsyncFileNode* takeNode()
{
    Lock lock;
    AsyncFileNode* node = gService.head;
    if (!node)
        return nullptr;
    gService.head = node->next;
    if (!gService.head)
        gService.tail = nullptr;
    node->next = nullptr;
    gService.serial += kSerialStep;
    // Serial 0 is skipped on wrap-around: it would give handles below 256, which findNode refuses,
    // and for slot 0 the value 0 that means a failed start.
    if (gService.serial == 0)
        gService.serial = kSerialStep;
    node->handle = gService.serial | (node->handle & 0xFF);
    return node;
}

// Every started load ends here. Clearing runningOp is what tells ASYNCFILE_wait and
// ASYNCFILE_getStatus that no further op follows.
void finish(AsyncFileNode* node)
{
    bool release = false;
    {
        Lock lock;
        node->runningOp = 0;
        if (node->total < node->expected)
            node->failed = 1;
        // A cancelled load that someone waits for is freed by the waiter, which still reads the
        // node; without a waiter this is the last chance to free it.
        release = node->cancelled && !node->waiting;
    }
    if (release)
        freeNode(node, true);
}

void closed(uint32_t handle, int32_t, void* userData);
void readDone(uint32_t handle, int32_t result, void* userData);
void sized(uint32_t handle, int32_t result, void* userData);

// Chains the next op; without one the load finishes.
void chain(AsyncFileNode* node, uint32_t op, FileOpCallback next)
{
    if (!op) {
        node->failed = 1;
        finish(node);
        return;
    }
    {
        Lock lock;
        node->runningOp = op;
    }
    FILESYS_setOpCallback(op, next);
}

void closeFile(AsyncFileNode* node)
{
    chain(node, FILESYS_close(node->file, kChainPriority, node), closed);
}

void readNext(AsyncFileNode* node)
{
    const int32_t count = std::min(node->limit, FILE_chunkSize());
    chain(node, FILESYS_read(node->file, node->offset, node->write, count, kChainPriority, node), readDone);
}

// First callback of a load. With the marker in buffer the size is fetched next and memory
// allocated; with a caller's buffer reading starts at once, limited by the smaller of limit and
// file size.
void opened(uint32_t handle, int32_t, void* userData)
{
    auto* node = static_cast<AsyncFileNode*>(userData);
    node->file = reinterpret_cast<OpenFile*>(FILESYS_takeOpResult(handle));
    node->runningOp = 0;
    if (!node->file) {
        node->failed = 1;
        finish(node);
    } else if (node->cancelled) {
        closeFile(node);
    } else if (node->buffer == kBufferToAllocate) {
        chain(node, FILESYS_size(node->file, kChainPriority, node), sized);
    } else {
        node->expected = std::min(node->limit, node->file->size);
        readNext(node);
    }
}

void sized(uint32_t handle, int32_t, void* userData)
{
    auto* node = static_cast<AsyncFileNode*>(userData);
    const auto size = int32_t(FILESYS_takeOpResult(handle));
    node->runningOp = 0;
    node->limit = size;
    node->expected = size;
    if (node->cancelled) {
        closeFile(node);
        return;
    }
    void* buffer = FILESYS_alloc("ASYNCFILEBUF", size, node->heapFlags);
    if (!buffer) {
        node->buffer = nullptr;
        node->failed = 1;
        closeFile(node);
        return;
    }
    node->buffer = buffer;
    node->write = static_cast<uint8_t*>(buffer);
    readNext(node);
}

void readDone(uint32_t handle, int32_t result, void* userData)
{
    auto* node = static_cast<AsyncFileNode*>(userData);
    const auto bytes = int32_t(FILESYS_takeOpResult(handle));
    node->runningOp = 0;
    // A cancelled read is not marked as failed, since the node's own cancelled flag already
    // decides its fate.
    if (result != FILEOP_DONE && result != FILEOP_CANCELLED)
        node->failed = 1;
    node->total += bytes;
    node->write += bytes;
    // Only a chunk below the full size ends the reading, so 2000 bytes in chunks of 1000 lead to a
    // third read with count 0.
    if (bytes < FILE_chunkSize() || node->cancelled || node->failed) {
        closeFile(node);
        return;
    }
    node->offset += bytes;
    node->limit -= bytes;
    readNext(node);
}

void closed(uint32_t handle, int32_t, void* userData)
{
    auto* node = static_cast<AsyncFileNode*>(userData);
    FILESYS_takeOpResult(handle);
    finish(node);
}

uint32_t startLoad(const char* path, void* buffer, int32_t limit, uint32_t heapFlags)
{
    AsyncFileNode* node = takeNode();
    if (!node)
        return 0;
    node->total = 0;
    node->waiting = 0;
    node->cancelled = 0;
    node->failed = 0;
    node->expected = 0;
    // Null marks a caller's buffer, which freeNode then never frees; only write points to it.
    node->buffer = buffer ? nullptr : kBufferToAllocate;
    node->offset = 0;
    node->limit = limit;
    node->heapFlags = heapFlags;
    node->write = static_cast<uint8_t*>(buffer);
    node->file = nullptr;
    const uint32_t handle = node->handle;
    const uint32_t op = FILESYS_open(path, 1, kOpenPriority, node);
    if (!op) {
        freeNode(node, false);
        return 0;
    }
    {
        Lock lock;
        node->runningOp = op;
    }
    FILESYS_setOpCallback(op, opened);
    return handle;
}

}  // namespace

// Succeeds once, for 1 to 256 nodes; a second call returns 0 and leaves the running service as it
// is.
int ASYNCFILE_init(int count, uint32_t heapFlags)
{
    if (gService.nodes || count <= 0 || count > ASYNCFILE_MAX_NODES)
        return 0;
    auto* nodes = static_cast<AsyncFileNode*>(FILESYS_alloc("ASYNCFILE", count * int32_t(sizeof(AsyncFileNode)), heapFlags));
    if (!nodes)
        return 0;
    std::memset(static_cast<void*>(nodes), 0, size_t(count) * sizeof(AsyncFileNode));
    gService.nodes = nodes;
    gService.count = count;
    for (int i = 0; i < count; ++i) {
        nodes[i].handle = uint32_t(i);
        nodes[i].next = i + 1 < count ? &nodes[i + 1] : nullptr;
    }
    gService.head = &nodes[0];
    gService.tail = &nodes[count - 1];
    MUTEX_create(&gService.mutex);
    return 1;
}

void ASYNCFILE_shutdownForTests()
{
    if (gService.nodes) {
        MUTEX_destroy(&gService.mutex);
        FILESYS_free(gService.nodes);
    }
    gService = LoadService{};
}

uint32_t ASYNCFILE_load(const char* path, uint32_t heapFlags)
{
    return startLoad(path, nullptr, 0, heapFlags);
}

uint32_t ASYNCFILE_loadInto(const char* path, void* buffer, int32_t limit)
{
    return startLoad(path, buffer, limit, 0);
}

// Returns 1 for any load without a running op, a failed one included, so only ASYNCFILE_wait tells
// whether the bytes arrived.
int ASYNCFILE_getStatus(uint32_t handle)
{
    Lock lock;
    const AsyncFileNode* node = findNode(handle);
    if (!node)
        return -1;
    return node->runningOp ? 0 : 1;
}

int ASYNCFILE_wait(uint32_t handle, void** buffer, int32_t* size)
{
    AsyncFileNode* node = nullptr;
    {
        Lock lock;
        node = findNode(handle);
        if (!node || node->cancelled)
            return -1;
        // Keeps finish and ASYNCFILE_cancel from freeing the node while the loop below reads it.
        // This call frees it instead, so a handle can be waited for only once.
        node->waiting = 1;
    }
    // Each completion may chain another op, so one wait is not enough: open, size, reads and close
    // pass through runningOp in turn.
    for (;;) {
        uint32_t op = 0;
        {
            Lock lock;
            op = node->runningOp;
        }
        if (!op)
            break;
        FILESYS_waitOp(op);
    }
    if (node->cancelled || node->failed) {
        *buffer = nullptr;
        *size = 0;
        freeNode(node, true);
        return -1;
    }
    *buffer = node->write - node->total;
    *size = node->total;
    // write has moved on by total bytes, so their difference gave the start for both kinds of
    // buffer. An allocated buffer now belongs to the caller.
    freeNode(node, false);
    return 1;
}

int ASYNCFILE_cancel(uint32_t handle)
{
    uint32_t op = 0;
    bool freeNow = false;
    AsyncFileNode* node = nullptr;
    {
        Lock lock;
        node = findNode(handle);
        if (!node || node->cancelled)
            return -1;
        op = node->runningOp;
        // The load is over and its waiter is about to take the result, so there is nothing left to
        // cancel.
        if (!op && node->waiting)
            return -1;
        node->cancelled = 1;
        // A finished load that nobody waits for is freed here together with its allocated buffer,
        // so cancelling is also how to drop an unwanted result.
        freeNow = !op && !node->waiting;
    }
    if (op)
        FILESYS_cancelOp(op);
    if (freeNow)
        freeNode(node, true);
    return 1;
}
