/*
 * Runs file operations from a priority queue, one at a time unless the service lets a second start
 * while the first is parked. A request takes an op slot, gets its type and goes through
 * FILESYS_dispatch, which picks the next op and executes it against the file devices or an
 * archive. FILESYS_completeOp or FILESYS_completeRead then stores the result, calls the callback
 * and dispatches again. The caller polls or waits on the handle and must call FILESYS_takeOpResult
 * to free the slot. Ops, files, archives and the pending list hang off gFs, so initialisation
 * comes first.
 */
#include "tusk/file_queue.h"

#include <cstring>
#include <strings.h>

#include "platform/kernel_thread.h"
#include "tusk/bigfile.h"
#include "tusk/file_device.h"
#include "tusk/file_internal.h"
#include "tusk/file_settings.h"
#include "tusk/log.h"
#include "tusk/thread.h"
#include "tusk/timer.h"
#include "tusk/umd.h"

namespace {

constexpr int kDefaultOpenFiles = 16;
constexpr int kDefaultPrecache = 1000;
constexpr int kDefaultOps = 32;
constexpr int kDefaultCeiling = 255;
constexpr int32_t kPoolSpare = 64;
// Serials fill the low 20 bits of a handle, below the type in bits 20 to 23 and the slot in bits
// 24 to 31.
constexpr uint32_t kSerialLimit = 0x100000;
// Marks a file record as reserved before its open has run. Device 0 means free, so the record
// needs some other value meanwhile.
constexpr uintptr_t kFileTaken = 1;
// Open flag: leaves clipReads unset, so FILESYS_read passes the count on without limiting it to
// the file's size.
constexpr uint32_t kOpenNoClip = 0x40;
// Open flag: a path without a bar is not looked up in the archives when the devices do not have
// it.
constexpr uint32_t kOpenNoArchiveSearch = 0x80;
constexpr int32_t kErrorPathTooLong = 7;

// pending is sorted by priority and linked through next. running is the op being executed and
// parked is one set aside while another runs. completionDepth counts completions in progress.
struct FileSystem {
    int opCount = 0;
    int openCount = 0;
    int32_t priorityCeiling = kDefaultCeiling;
    int pendingCount = 0;
    FileOp* pending = nullptr;
    int completionDepth = 0;
    TuskMutex mutex{};
    FileOp* running = nullptr;
    FileOp* parked = nullptr;
    FileOp* ops = nullptr;
    OpenFile* files = nullptr;
    BigFileArchive* archives = nullptr;
    uint32_t serial = 1;
    const char* discRoot = nullptr;
};

FileSystem gFs;

uint32_t opType(uint32_t handle)
{
    return (handle >> 20) & 0xF;
}

// Slot 2, type 3 and serial 5 give 0x02300005. The type is part of the handle, so a handle taken
// before this call no longer matches the op.
void setType(FileOp* op, uint32_t type)
{
    op->handle = (op->handle & ~0xF00000u) | (type << 20);
}

struct Lock : MutexHold {
    Lock() : MutexHold(&gFs.mutex) {}
};

FileOp* takeOp()
{
    Lock lock;
    for (int i = 0; i < gFs.opCount; ++i) {
        FileOp* op = &gFs.ops[i];
        if (opType(op->handle) != FILEOP_FREE)
            continue;
        *op = FileOp{};
        op->handle = (uint32_t(i) << 24) | (FILEOP_TAKEN << 20) | gFs.serial;
        // The serial skips 0 when it wraps, so a handle is never 0, even in slot 0, and 0 can mean
        // failure.
        if (++gFs.serial == kSerialLimit)
            gFs.serial = 1;
        return op;
    }
    return nullptr;
}

OpenFile* takeFile()
{
    Lock lock;
    for (int i = 0; i < gFs.openCount; ++i) {
        OpenFile* file = &gFs.files[i];
        if (file->device == 0) {
            // Reserved under the lock so that two threads cannot be given the same record.
            file->device = kFileTaken;
            file->imageBase = nullptr;
            return file;
        }
    }
    return nullptr;
}

void freeFile(OpenFile* file)
{
    Lock lock;
    // Zeroing sets device to 0, which is what takeFile looks for. Pointers to this record that
    // callers still hold must not be used again.
    std::memset(static_cast<void*>(file), 0, sizeof(*file));
}

void freeOp(FileOp* op)
{
    Lock lock;
    *op = FileOp{};
}

// The op that the handle names, or null when the handle is zero or stale.
FileOp* liveOp(uint32_t handle)
{
    const uint32_t slot = handle >> 24;
    // The whole handle is compared, so one kept after its op was freed fails on the serial when
    // the slot is used again.
    if (handle == 0 || int(slot) >= gFs.opCount || gFs.ops[slot].handle != handle)
        return nullptr;
    return &gFs.ops[slot];
}

// The device field holds either a device handle or the address of an archive, and this list is
// what tells them apart. An archive must stay linked while its files are open, or its address
// would be passed on as a device handle.
BigFileArchive* archiveOf(const OpenFile* file)
{
    for (BigFileArchive* a = gFs.archives; a; a = a->next) {
        if (file->device == reinterpret_cast<uintptr_t>(a))
            return a;
    }
    return nullptr;
}

void queueOp(FileOp* op, uint32_t type, int32_t priority, void* userData)
{
    setType(op, type);
    op->priority = priority;
    op->userData = userData;
    FILESYS_dispatch(op);
}

void insertPending(FileOp* op)
{
    FileOp** link = &gFs.pending;
    // Lower numbers run first, and equal ones keep their order of arrival: a new 10 goes after an
    // existing 10 and before a 20.
    while (*link && (*link)->priority <= op->priority)
        link = &(*link)->next;
    op->next = *link;
    *link = op;
    ++gFs.pendingCount;
}

// Picks the op to start; null when none may start now.
FileOp* selectNext(FileOp* op)
{
    Lock lock;
    if (op)
        insertPending(op);
    if (gFs.running || gFs.completionDepth > 0) {
        // Something is running or completing. Another op may start just when the service agrees
        // and nothing is parked yet, since there is one parking place.
        if (FILESYS_askService(0) <= 0 || gFs.parked)
            return nullptr;
        gFs.parked = gFs.running;
        gFs.running = nullptr;
    } else if (FILESYS_askService(kDefaultCeiling) <= 0 && gFs.parked) {
        return nullptr;
    }
    // The head has the lowest number, so if it is above the ceiling the rest are too. A ceiling of
    // 50 lets priority 50 start and holds back 51.
    if (gFs.pending && gFs.pending->priority <= gFs.priorityCeiling) {
        gFs.running = gFs.pending;
        gFs.pending = gFs.running->next;
        gFs.running->next = nullptr;
        --gFs.pendingCount;
    }
    return gFs.running;
}

bool openInArchives(OpenFile* file)
{
    const char* path = file->path;
    const char* bar = std::strchr(path, '|');
    char archiveName[FILE_PATH_SIZE] = {};
    // The text before the bar names one archive and the rest is the entry to find in it. A bar at
    // the very start leaves archiveName empty, so each archive is searched.
    if (bar && bar != path)
        std::memcpy(archiveName, path, size_t(bar - path));
    char name[FILE_PATH_SIZE];
    std::strcpy(name, bar ? bar + 1 : path);
    // Archive lookups are made with backslashes, whichever way the caller wrote the path.
    for (char* c = name; *c; ++c) {
        if (*c == '/')
            *c = '\\';
    }
    for (BigFileArchive* a = gFs.archives; a; a = a->next) {
        if (archiveName[0] && strcasecmp(a->file->path, archiveName) != 0)
            continue;
        uint32_t offset = 0, size = 0;
        if (BIGFILE_findEntry(a->index, name, 0, &offset, &size)) {
            file->device = reinterpret_cast<uintptr_t>(a);
            file->size = int32_t(size);
            file->archiveOffset = int32_t(offset);
            // A non-null image lets executeRead copy from memory instead of asking a device.
            file->imageBase = a->imageBase;
            return true;
        }
    }
    return false;
}

void executeOpen(FileOp* op)
{
    OpenFile* file = op->file;
    // queueOpenOp may have failed to get a file record, so this test must come before file is
    // used.
    if (op->error) {
        FILESYS_completeOp(0);
        return;
    }
    const bool isExists = opType(op->handle) == FILEOP_EXISTS;
    const bool hasBar = std::strchr(file->path, '|') != nullptr;
    bool found = false;
    if (!hasBar) {
        // The devices are tried first, so a separate file hides an archive entry of the same name.
        uint32_t handle = 0;
        if (FILEDEV_open(file->path, op->value, &handle, 0)) {
            found = true;
            file->device = handle;
            if (isExists)
                FILEDEV_close(handle, 0);
            else
                file->size = FILEDEV_size(handle, file->path, 0);
        }
    }
    // A path with a bar goes straight to the archives. Others fall back to them when flag bit 0 is
    // set and 0x80 is not.
    if (!found && (hasBar || ((op->value & 1) && !(op->value & kOpenNoArchiveSearch))))
        found = openInArchives(file);
    if (found && !(op->value & kOpenNoClip))
        file->clipReads = 1;
    if (isExists) {
        freeFile(file);
        op->file = nullptr;
        // value held the open flags until here and now carries the answer for
        // FILESYS_takeOpResult.
        op->value = found ? 1 : 0;
    }
    FILESYS_completeOp(found ? 1 : 0);
}

void executeClose(FileOp* op)
{
    // Stays at 1 when the op has no file, so such a close reports failure.
    int error = 1;
    if (OpenFile* file = op->file) {
        // A file inside an archive has no device handle of its own; the archive's file stays open
        // for the others.
        error = archiveOf(file) ? 0 : FILEDEV_close(uint32_t(file->device), 0);
        freeFile(file);
        op->file = nullptr;
    }
    FILESYS_completeOp(error == 0);
}

void executeRead(FileOp* op)
{
    OpenFile* file = op->file;
    // A count of 0, as left by clipping at the end of the file, succeeds without reaching a
    // device.
    if (op->error || op->count <= 0) {
        FILESYS_completeOp(op->error == 0);
        return;
    }
    // A read at 10 in a file at 1000 of an archive that itself lies at 5000 in another archive
    // becomes 1010, then 6010 in the outer archive's file.
    int32_t offset = int32_t(op->value) + file->archiveOffset;
    // Files inside archives read from the archive's own file, at most two levels out.
    for (int level = 0; level < 2; ++level) {
        BigFileArchive* archive = archiveOf(file);
        if (!archive)
            break;
        if (file->imageBase) {
            std::memcpy(op->buffer, file->imageBase + offset, size_t(op->count));
            FILESYS_completeRead(1, op->count);
            return;
        }
        file = archive->file;
        offset += file->archiveOffset;
    }
    // The op is not completed here on a started read; that happens when FILESYS_completeRead is
    // called.
    const int started = FILEDEV_read(uint32_t(file->device), op->buffer, offset, op->count, 0);
    if (started < 0)
        op->error = started;
}

void execute(FileOp* op)
{
    // Covers an op cancelled while it was still pending: its work is skipped, but it completes
    // normally so that callbacks and waiters hear of it.
    if (op->cancelled) {
        FILESYS_completeOp(0);
        return;
    }
    switch (opType(op->handle)) {
    case FILEOP_OPEN:
    case FILEOP_EXISTS:
        executeOpen(op);
        break;
    case FILEOP_CLOSE:
        executeClose(op);
        break;
    case FILEOP_READ:
        executeRead(op);
        break;
    case FILEOP_SIZE:
        op->value = op->file ? uint32_t(op->file->size) : 0;
        FILESYS_completeOp(1);
        break;
    default:
        FILESYS_completeOp(op->error == 0);
        break;
    }
}

void finishRunning(int success, bool isRead, int32_t delivered)
{
    FileOpCallback callback = nullptr;
    uint32_t handle = 0;
    int32_t result = 0;
    void* userData = nullptr;
    {
        Lock lock;
        // While this is above 0, ops queued by the callback stay pending unless the service admits
        // them. A callback should therefore not wait for an op it has just queued.
        ++gFs.completionDepth;
        FileOp* op = gFs.running;
        if (op) {
            // The running op is finished ahead of the parked one, so a completion reaches the
            // parked op once nothing else is running.
            gFs.running = nullptr;
        } else {
            op = gFs.parked;
            gFs.parked = nullptr;
        }
        if (!op) {
            --gFs.completionDepth;
            return;
        }
        // Cancelling wins over the outcome, even when the device work succeeded.
        op->result = op->cancelled ? FILEOP_CANCELLED : success ? FILEOP_DONE : FILEOP_FAILED;
        if (isRead && opType(op->handle) == FILEOP_READ)
            op->count = success ? delivered : 0;
        // Copied out under the lock because the callback, or another thread, may take the result
        // and free the op.
        callback = op->callback;
        handle = op->handle;
        result = op->result;
        userData = op->userData;
    }
    if (callback)
        callback(handle, result, userData);
    bool last = false;
    {
        Lock lock;
        last = --gFs.completionDepth == 0;
    }
    // The outermost completion alone restarts the queue, after its callback has returned.
    if (last)
        FILESYS_dispatch(nullptr);
}

// Returns 0 just when no op slot is free. A missing or overlong path, or no free file record, is
// noted on the op and shows up as a failed result later.
uint32_t queueOpenOp(const char* path, uint32_t flags, uint32_t type, int32_t priority, void* userData)
{
    FileOp* op = takeOp();
    if (!op)
        return 0;
    op->file = takeFile();
    op->value = flags;
    if (!op->file) {
        // Checked first because the path is copied into the file record.
        op->error = FILEOP_ERROR_NO_FILE_RECORD;
    } else if (!path || std::strlen(path) >= size_t(FILE_PATH_SIZE)) {
        op->error = path ? kErrorPathTooLong : FILEOP_ERROR_NO_FILE;
    } else {
        std::strcpy(op->file->path, path);
    }
    // Read before queueOp, because the op may already have run to its end when that returns.
    const uint32_t handle = op->handle;
    queueOp(op, type, priority, userData);
    return (handle & ~0xF00000u) | (type << 20);
}

const char* opPath(const FileOp& op)
{
    return op.file ? op.file->path : "";
}

void dumpOp(int slot, const FileOp& op)
{
    if (&op == gFs.running)
        LOG_alert("The following op is currently executing:\n");
    switch (opType(op.handle)) {
    case FILEOP_FREE: LOG_alert("FILEOP %d is not used.\n", slot); break;
    case FILEOP_OPEN: LOG_alert("open: %s, priority: %d\n", opPath(op), op.priority); break;
    case FILEOP_CLOSE: LOG_alert("close: %s, priority: %d\n", opPath(op), op.priority); break;
    case FILEOP_READ:
        LOG_alert("read: %s, offset: %d, bytes: %d, priority: %d\n", opPath(op), int(op.value), op.count,
                  op.priority);
        break;
    case FILEOP_WRITE:
    case FILEOP_SIZE: LOG_alert("size: %s, priority: %d\n", opPath(op), op.priority); break;
    case FILEOP_ADDBIG: LOG_alert("addbig: %s, priority: %d\n", opPath(op), op.priority); break;
    case FILEOP_DELBIG: LOG_alert("delbig: %s, priority: %d\n", opPath(op), op.priority); break;
    default: break;
    }
}

}  // namespace

// Counts are used as given: 0 makes no room here, while FILESYS_initPool turns 0 into a default. A
// caller with its own pool must size it with the real counts.
int32_t FILESYS_poolSize(int openFiles, int precacheEntries, int ops)
{
    return ops * int32_t(sizeof(FileOp)) + openFiles * int32_t(sizeof(OpenFile)) +
           precacheEntries * int32_t(sizeof(UmdPrecacheEntry)) + openFiles * int32_t(sizeof(FileHandleSlot)) +
           kPoolSpare;
}

// Returns 0 when already initialised or when the pool cannot be allocated.
int FILESYS_init(int openFiles, int precacheEntries, int ops)
{
    if (gFs.opCount)
        return 0;
    openFiles = openFiles ? openFiles : kDefaultOpenFiles;
    precacheEntries = precacheEntries ? precacheEntries : kDefaultPrecache;
    ops = ops ? ops : kDefaultOps;
    void* pool = FILESYS_alloc("File Sys", FILESYS_poolSize(openFiles, precacheEntries, ops), 0);
    if (!pool)
        return 0;
    return FILESYS_initPool(openFiles, precacheEntries, ops, pool);
}

int FILESYS_initPool(int openFiles, int precacheEntries, int ops, void* pool)
{
    if (gFs.opCount)
        return 0;
    openFiles = openFiles ? openFiles : kDefaultOpenFiles;
    precacheEntries = precacheEntries ? precacheEntries : kDefaultPrecache;
    ops = ops ? ops : kDefaultOps;
    gFs.opCount = ops;
    gFs.openCount = openFiles;
    gFs.priorityCeiling = kDefaultCeiling;
    MUTEX_create(&gFs.mutex);
    // Zeroed file records read as free, since their device is 0.
    std::memset(pool, 0, size_t(FILESYS_poolSize(openFiles, precacheEntries, ops)));
    auto* bytes = static_cast<uint8_t*>(pool);
    // The arrays lie in the order ops, files, precache entries, handle slots, and their lengths
    // must match the sum in FILESYS_poolSize.
    gFs.ops = reinterpret_cast<FileOp*>(bytes);
    bytes += ops * sizeof(FileOp);
    gFs.files = reinterpret_cast<OpenFile*>(bytes);
    bytes += openFiles * sizeof(OpenFile);
    auto* precache = reinterpret_cast<UmdPrecacheEntry*>(bytes);
    bytes += precacheEntries * sizeof(UmdPrecacheEntry);
    auto* handles = reinterpret_cast<FileHandleSlot*>(bytes);
    FILEDEV_init(openFiles, FILESYS_settings().useUmd, precache, handles, precacheEntries);
    return 1;
}

void FILESYS_shutdownForTests()
{
    // No op may be in progress: the mutex goes first, then the state it guards. The pool's memory
    // is not freed here.
    MUTEX_destroy(&gFs.mutex);
    gFs = FileSystem{};
}

void FILESYS_setDiscRoot(const char* path)
{
    // Keeps the pointer, not a copy, so the string must outlive its use.
    gFs.discRoot = path;
}

const char* FILESYS_discRoot()
{
    return gFs.discRoot;
}

uint32_t FILESYS_exists(const char* path, int32_t priority, void* userData)
{
    // Flag bit 0 lets the check fall back to the archives.
    return queueOpenOp(path, 1, FILEOP_EXISTS, priority, userData);
}

uint32_t FILESYS_open(const char* path, uint32_t openFlags, int32_t priority, void* userData)
{
    return queueOpenOp(path, openFlags, FILEOP_OPEN, priority, userData);
}

// The file record is freed when the close executes, so the caller must not use the pointer after
// this call, even for other reads.
uint32_t FILESYS_close(OpenFile* file, int32_t priority, void* userData)
{
    FileOp* op = takeOp();
    if (!op)
        return 0;
    op->file = file;
    const uint32_t handle = (op->handle & ~0xF00000u) | (FILEOP_CLOSE << 20);
    queueOp(op, FILEOP_CLOSE, priority, userData);
    return handle;
}

uint32_t FILESYS_read(OpenFile* file, int32_t offset, void* buffer, int32_t count, int32_t priority,
                      void* userData)
{
    FileOp* op = takeOp();
    if (!op)
        return 0;
    if (!file) {
        op->error = FILEOP_ERROR_NO_FILE;
    } else if (file->clipReads && int64_t(offset) + count > file->size) {
        // Size 1000, offset 900 and count 200 leave 100 bytes; an offset past the end leaves 0.
        // The test above adds in 64 bits so that a large offset plus count cannot overflow.
        count = file->size > offset ? file->size - offset : 0;
    }
    op->file = file;
    op->value = uint32_t(offset);
    op->buffer = buffer;
    op->count = count;
    const uint32_t handle = (op->handle & ~0xF00000u) | (FILEOP_READ << 20);
    queueOp(op, FILEOP_READ, priority, userData);
    return handle;
}

// Answers from the size stored at open, so the op is finished on return and never enters the
// queue. Its slot must still be freed with FILESYS_takeOpResult.
uint32_t FILESYS_size(OpenFile* file, int32_t priority, void* userData)
{
    FileOp* op = takeOp();
    if (!op)
        return 0;
    Lock lock;
    setType(op, FILEOP_SIZE);
    op->priority = priority;
    op->userData = userData;
    op->file = file;
    if (file) {
        op->value = uint32_t(file->size);
        op->result = FILEOP_DONE;
    } else {
        op->error = FILEOP_ERROR_NO_FILE;
        op->result = FILEOP_FAILED;
    }
    return op->handle;
}

int32_t FILESYS_getOpStatus(uint32_t handle)
{
    Lock lock;
    const FileOp* op = liveOp(handle);
    return op ? op->result : FILEOP_NO_SUCH_OP;
}

void FILESYS_setOpCallback(uint32_t handle, FileOpCallback callback)
{
    int32_t result = 0;
    void* userData = nullptr;
    {
        Lock lock;
        FileOp* op = liveOp(handle);
        if (!op)
            return;
        op->callback = callback;
        // finishRunning sets the result and reads the callback under this same lock. So either it
        // sees the new callback, or the result is already seen here and the call is made below on
        // this thread.
        result = op->result;
        userData = op->userData;
    }
    if (result != FILEOP_PENDING && callback)
        callback(handle, result, userData);
}

void FILESYS_cancelOp(uint32_t handle)
{
    Lock lock;
    FileOp* op = liveOp(handle);
    const uint32_t type = opType(handle);
    // Just sets a mark: a pending op is then skipped, and a running one still finishes its work. A
    // close is exempt because skipping it would leave the file open.
    if (op && type != FILEOP_CLOSE && type != FILEOP_DELBIG)
        op->cancelled = 1;
}

int32_t FILESYS_waitOp(uint32_t handle)
{
    bool inMemory = false;
    {
        Lock lock;
        const FileOp* op = liveOp(handle);
        if (!op)
            return FILEOP_NO_SUCH_OP;
        if (op->result != FILEOP_PENDING)
            return op->result;
        // A read from an archive image needs no device, so the loop below leaves the devices
        // alone.
        inMemory = op->file && archiveOf(op->file) && op->file->imageBase;
    }
    for (;;) {
        if (THREAD_isCurrent(nullptr)) {
            SYS_runUpdates(0);
            if (!inMemory) {
                FILEDEV_waitAll();
                UMD_waitRead();
            }
            sceKernelDelayThread(0);
        } else {
            THREAD_sleep(1);
            if (!inMemory) {
                FILEDEV_pollAll();
                UMD_pollStep(0, 0);
            }
        }
        // If another thread takes the result meanwhile, the handle goes stale and
        // FILEOP_NO_SUCH_OP ends the wait.
        const int32_t status = FILESYS_getOpStatus(handle);
        if (status != FILEOP_PENDING)
            return status;
    }
}

// Frees the op, so a second call with the same handle gives 0. A pending op is left in place and
// also gives 0. An empty file's size or a read of no bytes is 0 as well, so check the status first
// to tell these from failure.
uintptr_t FILESYS_takeOpResult(uint32_t handle)
{
    FileOp* op = nullptr;
    {
        Lock lock;
        op = liveOp(handle);
    }
    if (!op || op->result == FILEOP_PENDING)
        return 0;
    uintptr_t value = 0;
    const uint32_t type = opType(handle);
    if (op->result == FILEOP_DONE) {
        switch (type) {
        case FILEOP_OPEN:
        case FILEOP_ADDBIG: value = reinterpret_cast<uintptr_t>(op->file); break;
        case FILEOP_READ:
        case FILEOP_WRITE: value = uintptr_t(op->count); break;
        case FILEOP_SIZE:
        case FILEOP_EXISTS: value = op->value; break;
        default: value = 1; break;
        }
    } else if (type == FILEOP_OPEN && op->file) {
        // A cancelled open whose device had opened the file closes it there too.
        if (op->file->device != kFileTaken && !archiveOf(op->file))
            FILEDEV_close(uint32_t(op->file->device), 0);
        // An open that did not succeed gives its file record back here, so its result must be
        // taken too or the record stays in use.
        freeFile(op->file);
    }
    freeOp(op);
    return value;
}

// The ceiling is shared, so ops from other threads with higher numbers are held back as well while
// the function runs. Ops already running carry on.
intptr_t FILESYS_runAtPriority(FilePriorityFunction function, void*, int32_t priority, void* userData)
{
    int32_t previous = 0;
    {
        Lock lock;
        previous = gFs.priorityCeiling;
        gFs.priorityCeiling = priority;
    }
    const intptr_t result = function(priority, userData);
    {
        Lock lock;
        gFs.priorityCeiling = previous;
    }
    // Starts ops that the lower ceiling kept pending; without it they would wait for the next
    // request or completion.
    FILESYS_dispatch(nullptr);
    return result;
}

// A null op adds nothing and just tries to start what is already pending.
void FILESYS_dispatch(FileOp* op)
{
    if (FileOp* running = selectNext(op))
        execute(running);
}

void FILESYS_completeOp(int success)
{
    finishRunning(success, false, 0);
}

void FILESYS_completeRead(int success, int32_t delivered)
{
    finishRunning(success, true, delivered);
}

// Gives the address of the list head so that archives can be linked in and out. No lock is taken
// here.
BigFileArchive** FILESYS_archiveList()
{
    return &gFs.archives;
}

void FILESYS_dump()
{
    LOG_alert("FILE module information dump:\n");
    // Tested before locking because the mutex is created during initialisation.
    if (!gFs.opCount) {
        LOG_alert("FILE module has not been initialized yet.\n");
        return;
    }
    Lock lock;
    LOG_alert("Open files:\n");
    int open = 0;
    for (int i = 0; i < gFs.openCount; ++i) {
        const OpenFile& file = gFs.files[i];
        if (!file.device)
            continue;
        ++open;
        if (const BigFileArchive* archive = archiveOf(&file))
            LOG_alert("File %s in bigfile %s at offset %d\n", file.path, archive->file->path, file.archiveOffset);
        else
            LOG_alert("File %s\n", file.path);
    }
    LOG_alert("There are %d file(s) open out of a maximum of %d.\n\n", open, gFs.openCount);
    LOG_alert("Big files:\n");
    for (const BigFileArchive* a = gFs.archives; a; a = a->next)
        LOG_alert("%s with %d files in it.\n", a->file->path, BIGFILE_getCount(a->index));
    LOG_alert("\nFile ops:\n");
    for (int i = 0; i < gFs.opCount; ++i)
        dumpOp(i, gFs.ops[i]);
    LOG_alert("\nDump complete.\n\n");
}
