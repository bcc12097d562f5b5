/*
 * Opens and reads files on the UMD by sector address, found through a table in memory. UMD_start
 * brings up the drive, then UMD_buildPrecache walks the disc into that table, sorted by path hash
 * for the lookups. UMD_startRead hands a read to the read thread, if the settings ask for one, or
 * to pollRead, which advances it in steps; UMD_completeStep, run from the periodic update or
 * UMD_waitRead, follows it until FILESYS_completeRead has the result. Both ways share gUmd and
 * plant a pattern in the buffer to catch reads that claim data but leave it untouched.
 */
#include "tusk/umd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/kernel_callback.h"
#include "platform/kernel_thread.h"
#include "platform/umd.h"
#include "tusk/file_device.h"
#include "tusk/file_internal.h"
#include "tusk/file_queue.h"
#include "tusk/file_settings.h"
#include "tusk/log.h"
#include "tusk/thread.h"
#include "tusk/timer.h"
#include "tusk/umd_emu.h"

namespace {

// The pattern covers the first 32 bytes as two halves of 16, so shorter reads go without this
// check.
constexpr int kSentinelBytes = 32;
constexpr int kSentinelHalf = 16;
constexpr uint32_t kHalfA[4] = {0x5A17C0DE, 0xE11A0B5E, 0x0DDBA11F, 0x7E57AB1E};
constexpr uint32_t kHalfB[4] = {0xB0A710AD, 0x5EC70125, 0xCA11AB1E, 0x0FF1CE42};
constexpr uint32_t kRetrySleepUs = 1'000'000;
constexpr uint32_t kDriveSleepUs = 1000;
constexpr uint32_t kPollSleepUs = 2000;
constexpr int kThreadPriority = 21;
constexpr int kThreadStack = 0x3000;

// With the read thread, UMD_startRead sets kRequested, the thread sets kReading and then
// kFinished, and UMD_completeStep takes the result and goes back to kIdle. These changes are made
// under stateMutex.
enum RequestState { kIdle = 0, kRequested = 1, kReading = 2, kFinished = 3 };

struct Request {
    int descriptor = -1;
    void* buffer = nullptr;
    int32_t count = 0;
    int32_t offset = 0;
};

// The read that pollRead carries without a thread. Its steps are 0 idle, 1 begin, 2 wait for the
// drive, 3 seek, 4 wait for the seek, 5 plant the pattern and read, 6 wait for the data, 7 hold
// the result until UMDEMU_timeElapsed agrees.
struct PolledRead {
    int step = 0;
    Request request;
    int insist = 0;
    int slot = 0;
    bool restart = false;
    int retries = 0;
    int64_t result = 0;
    int64_t readySince = -1;
};

struct UmdState {
    bool started = false;
    int openCount = 0;
    UmdPrecacheEntry* table = nullptr;
    int count = 0;
    uint32_t* nameOffsets = nullptr;
    char* names = nullptr;
    Request request;
    int requestState = kIdle;
    // Where both are held, requestMutex is taken first and stateMutex second; the read thread
    // keeps requestMutex through the whole read.
    TuskMutex requestMutex{};
    TuskMutex stateMutex{};
    int32_t threadResult = 0;
    KernelUid readThread = -1;
    PolledRead polled;
    int arrangement = 0;
};

UmdState gUmd;

bool driveReady()
{
    return (sceUmdGetDriveStat() & UMD_STATE_READY) != 0;
}

[[noreturn]] void haltWithDump(const char* line)
{
    LOG_alert("%s", line);
    FILESYS_dump();
    SYS_fatalf("HALTING CODE!!!\n");
}

// Waits for a ready drive; false when the service hook asks to give up (and insist is 0). A
// drive that stays not ready for UMD_READY_WAIT_LIMIT_US is a fault that stops the module.
bool waitForReady(int insist)
{
    const int64_t start = sceKernelGetSystemTimeWide();
    while (!driveReady()) {
        if (FILESYS_service() < 0 && !insist)
            return false;
        if (sceKernelGetSystemTimeWide() - start > UMD_READY_WAIT_LIMIT_US)
            haltWithDump("VODAVIRO:: ERROR! The UMD drive never became ready. Current state:\n");
        sceKernelDelayThreadCB(kDriveSleepUs);
    }
    return true;
}

void waitForState(int bits)
{
    while (!(sceUmdGetDriveStat() & bits)) {
        FILESYS_service();
        sceKernelDelayThreadCB(kDriveSleepUs);
    }
}

const uint32_t* firstHalf()
{
    return gUmd.arrangement ? kHalfB : kHalfA;
}

const uint32_t* secondHalf()
{
    return gUmd.arrangement ? kHalfA : kHalfB;
}

void fillSentinel(void* buffer)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::memcpy(bytes, firstHalf(), kSentinelHalf);
    std::memcpy(bytes + kSentinelHalf, secondHalf(), kSentinelHalf);
}

// True when a whole half of the pattern is still in place; flips the arrangement either way.
bool sentinelSurvived(const void* buffer)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const bool survived = std::memcmp(bytes, firstHalf(), kSentinelHalf) == 0 ||
                          std::memcmp(bytes + kSentinelHalf, secondHalf(), kSentinelHalf) == 0;
    // Swapping the halves lets a file that really holds the pattern through. Data that starts with
    // kHalfA looks untouched under arrangement 0; under 1 kHalfB is expected first, so the next
    // try passes unless bytes 16 to 31 match as well.
    gUmd.arrangement ^= 1;
    return survived;
}

// Only a read that claims to have filled the first 32 bytes can be caught by the pattern.
bool sentinelCovered(int32_t count, int64_t result)
{
    return count >= kSentinelBytes && result >= kSentinelBytes;
}

void countRetry(int* retries, int64_t code)
{
    if (++*retries < UMD_RETRY_LIMIT)
        return;
    LOG_alert("VODAVIRO:: ERROR! UMD read failed %d times (0x%08x). Current state:\n", *retries, unsigned(code));
    FILESYS_dump();
    SYS_fatalf("HALTING CODE!!!\n");
}

bool isFatalOpenCode(int code)
{
    switch (uint32_t(code)) {
    case 0x8001B002: case 0x80010013: case 0x8001000C: case 0x80010016: case 0x8001005B:
        return true;
    default:
        return false;
    }
}

int64_t runAsyncRead(int descriptor, void* buffer, int32_t count)
{
    const int started = sceIoReadAsync(descriptor, buffer, uint32_t(count));
    if (started < 0)
        return started;
    int64_t result = 0;
    int state = 0;
    while ((state = sceIoPollAsync(descriptor, &result)) == 1)
        sceKernelDelayThread(kPollSleepUs);
    // The poll answers 1 while the read runs. A negative state is a failure of the poll itself; a
    // finished read leaves its byte count or its own error in result.
    return state < 0 ? state : result;
}

int driveCallback(int, int state, void*)
{
    if ((state & UMD_STATE_INITING) && !(state & (UMD_STATE_INITED | UMD_STATE_READY)) && sceUmdCheckMedium())
        sceUmdGetErrorStat();
    return 0;
}

void finishPolled(bool success, int64_t result)
{
    // Step and state are reset before FILESYS_completeRead, so a completion that starts the next
    // read does not get its new request wiped here.
    gUmd.polled.step = 0;
    {
        MutexHold state(&gUmd.stateMutex);
        gUmd.requestState = kIdle;
    }
    UMDEMU_endRead(success ? 0 : 1, 0);
    FILESYS_completeRead(success && result > 0, int32_t(result));
}

int pollRead()
{
    PolledRead& p = gUmd.polled;
    int64_t result = 0;
    switch (p.step) {
    case 0:
        return 1;
    case 1:
        p.slot = FILEDEV_currentSlot();
        UMDEMU_beginRead(p.request.descriptor, p.request.count, p.request.offset);
        p.readySince = -1;
        p.step = 2;
        return 0;
    case 2:
        if (!driveReady()) {
            if (p.readySince < 0)
                p.readySince = sceKernelGetSystemTimeWide();
            if (FILESYS_service() >= 0 || p.insist) {
                if (sceKernelGetSystemTimeWide() - p.readySince > UMD_READY_WAIT_LIMIT_US)
                    haltWithDump("VODAVIRO:: ERROR! The UMD drive never became ready. Current state:\n");
                return 0;
            }
            finishPolled(false, 0);
            return 1;
        }
        p.readySince = -1;
        p.step = 3;
        FILEDEV_switchToSlot(p.slot);
        return 0;
    case 3:
        sceIoLseekAsync(p.request.descriptor, p.request.offset, IO_SEEK_SET);
        p.step = 4;
        return 0;
    case 4:
        // The read has to wait until the seek is polled to its end, because a descriptor carries
        // one asynchronous operation at a time.
        if (sceIoPollAsync(p.request.descriptor, &result) == 1)
            return 0;
        p.step = 5;
        return 0;
    case 5:
        if (p.request.count >= kSentinelBytes)
            fillSentinel(p.request.buffer);
        if (sceIoReadAsync(p.request.descriptor, p.request.buffer, uint32_t(p.request.count)) < 0) {
            countRetry(&p.retries, 0);
            p.step = 2;
            return 0;
        }
        p.step = 6;
        return 0;
    case 6: {
        const int state = sceIoPollAsync(p.request.descriptor, &result);
        if (state == 1)
            return 0;
        if (state < 0)
            result = state;
        const bool survived = sentinelCovered(p.request.count, result) && sentinelSurvived(p.request.buffer);
        if (result < 0) {
            countRetry(&p.retries, result);
            FILESYS_service();
            p.step = 2;
            return 0;
        }
        if (survived) {
            countRetry(&p.retries, result);
            p.step = 5;
            return 0;
        }
        // UMD_startRead sets this when a blocking read ran in between. The data is dropped and the
        // read goes back to step 2, so slot and seek are done again.
        if (p.restart) {
            p.restart = false;
            p.step = 2;
            return 0;
        }
        p.result = result;
        if (!UMDEMU_timeElapsed()) {
            p.step = 7;
            return 0;
        }
        finishPolled(true, result);
        return 1;
    }
    case 7:
        if (!UMDEMU_timeElapsed())
            return 0;
        finishPolled(true, p.result);
        return 1;
    default:
        return 1;
    }
}

int readThread(uint32_t, void*)
{
    for (;;) {
        // The kernel counts wakeups, so one sent before the thread sleeps is not lost. A wakeup
        // that finds no kRequested state leads back to sleep.
        sceKernelSleepThread();
        MutexHold request(&gUmd.requestMutex);
        MUTEX_lock(&gUmd.stateMutex);
        if (gUmd.requestState != kRequested) {
            MUTEX_unlock(&gUmd.stateMutex);
            continue;
        }
        gUmd.requestState = kReading;
        const Request r = gUmd.request;
        // Released before the read, so that UMD_completeStep can look at the state while the drive
        // works; r is a copy and needs no lock.
        MUTEX_unlock(&gUmd.stateMutex);
        const int32_t result = UMD_readBlocking(r.descriptor, r.buffer, r.count, r.offset, 1);
        MutexHold state(&gUmd.stateMutex);
        gUmd.threadResult = result;
        gUmd.requestState = kFinished;
    }
}

const UmdPrecacheEntry* findByName(const char* path)
{
    if (!gUmd.table || !path)
        return nullptr;
    // The search relies on the hash order that UMD_buildPrecache leaves, and on the table having
    // been built with this same seed.
    const uint32_t hash = UMD_hashPath(path, UMD_HASH_SEED);
    const UmdPrecacheEntry* end = gUmd.table + gUmd.count;
    const UmdPrecacheEntry* e = std::lower_bound(
        static_cast<const UmdPrecacheEntry*>(gUmd.table), end, hash, [](const UmdPrecacheEntry& a, uint32_t h) { return a.hash < h; });
    // Equal hashes are told apart by their names, so a colliding path never opens another file.
    for (; e != end && e->hash == hash; ++e) {
        if (strcasecmp(gUmd.names + gUmd.nameOffsets[e - gUmd.table], path) == 0)
            return e;
    }
    return nullptr;
}

}  // namespace

// Hashes from the last character to the first with ASCII capitals folded, so paths that differ
// only in the case of those letters share a hash. With seed 0, "aB" gives 98 for b, then 98 * 33 +
// 97 = 3331.
uint32_t UMD_hashPath(const char* path, uint32_t seed)
{
    uint32_t h = seed;
    for (size_t i = std::strlen(path); i-- > 0;) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        h = h * 33 + uint32_t(int32_t(static_cast<signed char>(c)));
    }
    return h;
}

const uint32_t* UMD_sentinelHalf(int which)
{
    return which ? kHalfB : kHalfA;
}

int UMD_start(UmdPrecacheEntry* table, int capacity)
{
    gUmd.requestState = kIdle;
    gUmd.polled = PolledRead{};
    MUTEX_create(&gUmd.requestMutex);
    MUTEX_create(&gUmd.stateMutex);
    // The callback is registered before activation because the waits below sleep with callbacks
    // enabled, which is when it can run; it goes away once the drive is ready.
    const KernelUid callback = sceKernelCreateCallback("ZUREZA_SAMPLE", driveCallback, nullptr);
    sceUmdRegisterUMDCallBack(callback);
    if (!sceUmdCheckMedium())
        waitForState(UMD_STATE_PRESENT);
    sceUmdActivate(1, "disc0:");
    waitForState(UMD_STATE_READY);
    sceUmdUnRegisterUMDCallBack(callback);
    sceKernelDeleteCallback(callback);
    gUmd.table = table;
    gUmd.count = UMD_buildPrecache(capacity, UMD_HASH_SEED, table);
    if (FILESYS_settings().threadedUmdReads) {
        gUmd.readThread = sceKernelCreateThread("ZUREZA_READ", readThread, kThreadPriority, kThreadStack, 0, nullptr);
        if (gUmd.readThread < 0 || sceKernelStartThread(gUmd.readThread, 0, nullptr) < 0)
            SYS_fatalf("Error creating file read thread!\n");
    }
    SYS_addUpdate(UMD_pollStep, 0, 0);
    gUmd.started = true;
    return 1;
}

void UMD_shutdownForTests()
{
    // The update and the thread are stopped first, since both use the mutexes and names that are
    // released below.
    SYS_removeUpdate(UMD_pollStep);
    if (gUmd.readThread >= 0)
        sceKernelTerminateDeleteThread(gUmd.readThread);
    if (gUmd.started) {
        MUTEX_destroy(&gUmd.requestMutex);
        MUTEX_destroy(&gUmd.stateMutex);
    }
    FILESYS_free(gUmd.nameOffsets);
    FILESYS_free(gUmd.names);
    gUmd = UmdState{};
    ISO_resetForTests();
}

int UMD_isStarted()
{
    return gUmd.started ? 1 : 0;
}

int UMD_openCount()
{
    return gUmd.openCount;
}

int UMD_precacheCount()
{
    return gUmd.count;
}

const UmdPrecacheEntry* UMD_findEntry(const char* path)
{
    return findByName(path);
}

int UMD_openLbn(const char* path, uint32_t, int* descriptor)
{
    const UmdPrecacheEntry* entry = findByName(path);
    if (!entry) {
        *descriptor = -1;
        return 0;
    }
    if (gUmd.openCount >= UMD_MAX_OPEN_FILES && !FILESYS_settings().ignoreOpenLimit)
        haltWithDump("VODAVIRO:: ERROR! You CANNOT have more than 10 files open on a DVD/UMD. Current state:\n");
    char name[64];
    // The name addresses a range of sectors instead of a directory entry: lbn 22912 and size 4096
    // give "disc0:/sce_lbn0x5980_size0x1000".
    std::snprintf(name, sizeof(name), "%ssce_lbn0x%X_size0x%X", "disc0:/", unsigned(entry->lbn),
                  unsigned(entry->size));
    const int fd = UMD_openRetry(name, IO_O_RDONLY, 0644);
    *descriptor = fd;
    if (fd < 0)
        return 0;
    ++gUmd.openCount;
    const int priority = sceKernelGetThreadCurrentPriority();
    // A smaller number is more urgent, so the file's asynchronous work runs 4 levels ahead of the
    // opening thread: 32 gives 28. A thread at 20 or less gets a fixed 17.
    sceIoChangeAsyncPriority(fd, priority <= 20 ? 17 : priority - 4);
    UMDEMU_registerHandle(path, fd, entry);
    return 1;
}

void UMD_close(int descriptor)
{
    if (descriptor == -1)
        return;
    // The handle is released while the descriptor still belongs to this file; after the close its
    // number may be given out again.
    UMDEMU_releaseHandle(descriptor);
    sceIoClose(descriptor);
    --gUmd.openCount;
}

int32_t UMD_getPrecachedSize(const char* path)
{
    const UmdPrecacheEntry* entry = findByName(path);
    return entry ? int32_t(entry->size) : 0;
}

int UMD_findPrecached(const char* path, int32_t* size, uint32_t* lbn)
{
    const UmdPrecacheEntry* entry = findByName(path);
    *size = entry ? int32_t(entry->size) : 0;
    *lbn = entry ? entry->lbn : 0;
    return entry ? 1 : 0;
}

int UMD_openRetry(const char* path, int flags, int mode)
{
    for (int attempt = 1;; ++attempt) {
        if (!waitForReady(0))
            return -1;
        int fd = 0;
        {
            // Held for the open alone and not for the sleep between attempts, so other users of
            // this mutex can get in.
            MutexHold io(FILEDEV_umdIoMutex());
            fd = sceIoOpen(path, flags, mode);
        }
        if (fd >= 0)
            return fd;
        if (isFatalOpenCode(fd)) {
            LOG_alert("*** FATAL ERROR: sceIoOpen(0x%08x)\n", unsigned(fd));
            FILESYS_dump();
            SYS_fatalf("HALTING CODE!!!\n");
        }
        if (attempt >= UMD_RETRY_LIMIT) {
            LOG_alert("VODAVIRO:: ERROR! UMD open of %s failed %d times (0x%08x). Current state:\n", path, attempt,
                      unsigned(fd));
            FILESYS_dump();
            SYS_fatalf("HALTING CODE!!!\n");
        }
        sceKernelDelayThread(kRetrySleepUs);
        FILESYS_service();
    }
}

int32_t UMD_readBlocking(int descriptor, void* buffer, int32_t count, int32_t offset, int insist)
{
    // The caller's slot is noted here and selected again under the mutex on each attempt, as
    // another read may have switched it meanwhile.
    const int slot = FILEDEV_currentSlot();
    const bool sentinel = count >= kSentinelBytes;
    UMDEMU_beginRead(descriptor, count, offset);
    for (int retries = 0;;) {
        if (!waitForReady(insist)) {
            // Giving up returns 0, which UMD_startRead reports as a failed read because it asks
            // for a result above 0.
            UMDEMU_endRead(1, 1);
            return 0;
        }
        if (sentinel)
            fillSentinel(buffer);
        int64_t result = 0;
        {
            MutexHold io(FILEDEV_umdIoMutex());
            FILEDEV_switchToSlot(slot);
            if (offset != -1)
                sceIoLseek(descriptor, offset, IO_SEEK_SET);
            result = runAsyncRead(descriptor, buffer, count);
        }
        if (sentinel && sentinelCovered(count, result) && sentinelSurvived(buffer))
            result = -1;
        if (result >= 0) {
            UMDEMU_endRead(0, 1);
            return int32_t(result);
        }
        countRetry(&retries, result);
        sceKernelDelayThread(kRetrySleepUs);
        FILESYS_service();
    }
}

int UMD_startRead(int descriptor, void* buffer, int32_t offset, int32_t count)
{
    // On an answer above 0 the read is done here, and its completion is reported before this
    // returns. A polled read in steps 3 to 6 has already chosen its slot, and this read can change
    // that, so it is marked to start over; steps 1 and 2 come before that point.
    if (FILESYS_askService(0) > 0) {
        if (gUmd.polled.step >= 3 && gUmd.polled.step <= 6)
            gUmd.polled.restart = true;
        const int32_t result = UMD_readBlocking(descriptor, buffer, count, offset, 0);
        FILESYS_completeRead(result > 0, result);
        return 1;
    }
    {
        // The thread holds requestMutex until its result is stored, so this waits for a running
        // read to end before the request is replaced.
        MutexHold request(&gUmd.requestMutex);
        MutexHold state(&gUmd.stateMutex);
        gUmd.request = Request{descriptor, buffer, count, offset};
        gUmd.requestState = kRequested;
        if (gUmd.readThread <= 0) {
            gUmd.polled = PolledRead{};
            gUmd.polled.request = gUmd.request;
            gUmd.polled.step = 1;
        }
    }
    if (gUmd.readThread > 0)
        sceKernelWakeupThread(gUmd.readThread);
    else
        pollRead();
    return 1;
}

int UMD_completeStep()
{
    // While the service is active the request is left alone: the step lets callbacks run, sleeps
    // 10 ms and answers 1, which also ends the loop in UMD_waitRead.
    if (FILESYS_serviceDepth() > 0) {
        sceKernelCheckCallback();
        sceKernelDelayThread(10'000);
        FILESYS_service();
        return 1;
    }
    if (gUmd.readThread <= 0) {
        FILESYS_service();
        return pollRead();
    }
    int answer = 0;
    bool finished = false;
    int32_t result = 0;
    {
        MutexHold state(&gUmd.stateMutex);
        if (gUmd.requestState == kFinished) {
            finished = true;
            result = gUmd.threadResult;
            gUmd.requestState = kIdle;
            answer = 1;
        } else if (gUmd.requestState == kIdle) {
            answer = 1;
        }
    }
    // Called after stateMutex is released. A completion that starts another read takes
    // requestMutex; doing so with stateMutex held would reverse the lock order, and this thread
    // and the read thread could wait for each other.
    if (finished)
        FILESYS_completeRead(result > 0, result);
    FILESYS_service();
    return answer;
}

int UMD_pollStep(int, int)
{
    if (gUmd.started)
        UMD_completeStep();
    return 0;
}

int UMD_waitRead()
{
    if (!gUmd.started)
        return 0;
    while (!UMD_completeStep())
        sceKernelDelayThread(kPollSleepUs);
    return 1;
}

int UMD_buildPrecache(int capacity, uint32_t seed, UmdPrecacheEntry* table)
{
    auto* records = static_cast<IsoWalkRecord*>(
        FILESYS_alloc("filesys file", capacity * int32_t(sizeof(IsoWalkRecord)), 256));
    const int walked = records ? ISO_walkDisc("/", capacity, records) : 0;
    if (walked <= 0) {
        FILESYS_free(records);
        SYS_fatalf("VODAVIRO:: ERROR! Unable to parse ISO9660 file tabler. Please increase the file precache "
                   "number passed into FILESYS_init()\n");
    }
    // The first record of the walk gets no entry, so indexes shift by one: 5 records give 4
    // entries, and records[1] becomes table[0].
    const int count = walked - 1;
    int32_t nameBytes = 0;
    for (int i = 1; i < walked; ++i)
        nameBytes += int32_t(std::strlen(records[i].path)) + 1;
    auto* offsets = static_cast<uint32_t*>(FILESYS_alloc("filesys names", (count + 1) * 4, 256));
    char* names = static_cast<char*>(FILESYS_alloc("filesys names", nameBytes + 1, 256));
    auto* order = static_cast<uint32_t*>(FILESYS_alloc("filesys names", (count + 1) * 4, 256));
    if (!offsets || !names || !order)
        SYS_fatalf("VODAVIRO:: ERROR! No memory for the UMD file table.\n");
    uint32_t at = 0;
    for (int i = 0; i < count; ++i) {
        const IsoWalkRecord& r = records[i + 1];
        table[i] = UmdPrecacheEntry{UMD_hashPath(r.path, seed), r.lbn, r.size};
        std::strcpy(names + at, r.path);
        offsets[i] = at;
        at += uint32_t(std::strlen(r.path)) + 1;
        order[i] = uint32_t(i);
    }
    FILESYS_free(records);
    // A full record array cannot be told from one that was cut short, so it stops too: with
    // capacity 100, 99 records pass and 100 do not.
    if (walked >= capacity)
        SYS_fatalf("VODAVIRO:: Warning! Some UMD files may not have been cached. Please increase the number of "
                   "files to precache \n");
    // Indexes are sorted instead of entries, so the name offsets can follow the same order; equal
    // hashes keep the order of the walk.
    std::stable_sort(order, order + count, [table](uint32_t a, uint32_t b) { return table[a].hash < table[b].hash; });
    // Permute the entries and their name offsets into hash order.
    auto* sorted = static_cast<UmdPrecacheEntry*>(FILESYS_alloc("filesys names", (count + 1) * 12, 256));
    if (!sorted)
        SYS_fatalf("VODAVIRO:: ERROR! No memory for the UMD file table.\n");
    for (int i = 0; i < count; ++i)
        sorted[i] = table[order[i]];
    for (int i = 0; i < count; ++i) {
        table[i] = sorted[i];
        // Entry i has been copied back, so its lbn field is free to hold the moved offset. Writing
        // straight into offsets would destroy values still to be read. With order {2, 0, 1},
        // offsets {0, 5, 9} become {9, 0, 5}.
        sorted[i].lbn = offsets[order[i]];
    }
    for (int i = 0; i < count; ++i)
        offsets[i] = sorted[i].lbn;
    FILESYS_free(sorted);
    FILESYS_free(order);
    for (int i = 1; i < count; ++i) {
        if (table[i].hash == table[i - 1].hash)
            LOG_alert("VODAVIRO:: Warning! %s and %s share a path hash\n", names + offsets[i - 1], names + offsets[i]);
    }
    // The names of an earlier build are freed before the new ones take their place. The table
    // stays the caller's memory and must remain valid as long as lookups use it.
    FILESYS_free(gUmd.nameOffsets);
    FILESYS_free(gUmd.names);
    gUmd.nameOffsets = offsets;
    gUmd.names = names;
    gUmd.table = table;
    gUmd.count = count;
    return count;
}
