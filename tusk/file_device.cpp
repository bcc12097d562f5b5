/*
 * Offers each file request to a fixed chain of devices: hooks, archive streams, the disc simulator
 * and last the direct device, which takes whatever is left. An open first normalises the path and
 * finds its device number, which the handle then carries next to a low part: a descriptor, a
 * stream or a slot. Reads only start here; the devices' wait and poll methods, called under one
 * mutex, see them through to completion. FILEDEV_init must run before other calls, as it sets up
 * the slots, the mutexes and the mode for paths without a device name.
 */
#include "tusk/file_device.h"

#include <cstring>
#include <strings.h>

#include "platform/file.h"
#include "platform/kernel_callback.h"
#include "platform/kernel_thread.h"
#include "tusk/file_internal.h"
#include "tusk/file_qload.h"
#include "tusk/file_queue.h"
#include "tusk/file_settings.h"
#include "tusk/log.h"
#include "tusk/thread.h"
#include "tusk/timer.h"
#include "tusk/umd.h"
#include "tusk/umd_emu.h"

namespace {

constexpr const char kDefaultDiscRoot[] = "disc0:/PSP_GAME/USRDIR/";
constexpr int kOpenKindUmd = 1;

// The one file really open in single-handle mode, where handles carry slot numbers instead of
// descriptors. kind decides how it is closed. A descriptor with slot -1 is a file whose slot was
// released but which stays open until the next switch.
struct SingleHandleState {
    int descriptor = -1;
    int kind = 0;
    int slot = -1;
};

// The host or memory-stick read in progress; there is room for one. A non-zero error means that it
// never started and that the next wait or poll has to fail its op.
struct DirectRead {
    bool busy = false;
    int descriptor = -1;
    int32_t count = 0;
    int32_t error = 0;
};

int gMode = FILEDEV_MODE_HOST;
const char* gHostPrefix = "host1:";
FileHandleSlot* gSlots = nullptr;
int gSlotCount = 0;
SingleHandleState gSingle;
DirectRead gRead;
int gHostOpen = 0;
int gMemstickOpen = 0;
TuskMutex gDeviceMutex;
TuskMutex gUmdIoMutex;

bool singleHandleMode()
{
    return FILESYS_settings().singleHandle != 0;
}

// Appends to a 256-byte path buffer; false when it would not fit.
class PathWriter {
public:
    explicit PathWriter(char* out) : out_(out) { out_[0] = '\0'; }
    bool append(const char* text)
    {
        const size_t length = std::strlen(text);
        // The terminator needs a byte too, so 255 characters is the longest path. Text that does
        // not fit is left out whole, and fits_ stays false even if a later, shorter piece goes in.
        if (used_ + length >= size_t(FILE_PATH_SIZE)) {
            fits_ = false;
            return false;
        }
        std::memcpy(out_ + used_, text, length + 1);
        used_ += length;
        return true;
    }
    bool fits() const { return fits_; }

private:
    char* out_;
    size_t used_ = 0;
    bool fits_ = true;
};

void lowerInPlace(char* path)
{
    for (; *path; ++path) {
        if (*path >= 'A' && *path <= 'Z')
            *path = char(*path - 'A' + 'a');
    }
}

// Turns backslashes into slashes and collapses runs of them, so a\b//c becomes a/b/c. Working in
// place is possible because write never gets ahead of read.
void tidySeparators(char* out)
{
    char* write = out;
    for (const char* read = out; *read; ++read) {
        const char c = *read == '\\' ? '/' : *read;
        if (c == '/' && write > out && write[-1] == '/')
            continue;
        *write++ = c;
    }
    *write = '\0';
}

void writeDiscRoot(PathWriter& writer)
{
    const char* root = FILESYS_discRoot();
    writer.append(root ? root : kDefaultDiscRoot);
    if (const char* sub = FILESYS_settings().discSubfolder)
        writer.append(sub);
}

[[noreturn]] void haltOnOpenLimit(const char* line)
{
    LOG_alert("%s", line);
    FILESYS_dump();
    SYS_fatalf("HALTING CODE!!!\n");
}

// Closes whatever file the single-handle state holds open.
void closeSingleOpen()
{
    if (gSingle.descriptor < 0)
        return;
    if (gSingle.kind == kOpenKindUmd)
        UMD_close(gSingle.descriptor);
    else
        sceIoClose(gSingle.descriptor);
    gSingle = SingleHandleState{};
}

int platformMode(uint32_t flags)
{
    // Only the low three bits choose the mode: flags of 65 give 65 & 7 = 1, read-only like plain
    // 1. Combinations not listed are refused with -1.
    switch (flags & 7) {
    case 0: return IO_O_RDWR;
    case 1: return IO_O_RDONLY;
    case 2: return IO_O_RDWR | IO_O_CREAT;
    case 6: return IO_O_RDWR | IO_O_CREAT | IO_O_TRUNC;
    default: return -1;
    }
}

int openPlatform(const char* path, int mode)
{
    const int fd = sceIoOpen(path, mode, 0644);
    if (fd >= 0)
        sceIoChangeAsyncPriority(fd, FILEDEV_ASYNC_PRIORITY);
    return fd;
}

// Makes the slot's host or memory-stick file the one actually open.
int switchToHostSlot(int slot, uint8_t device)
{
    if (gSingle.slot == slot && gSingle.descriptor >= 0)
        return gSingle.descriptor;
    closeSingleOpen();
    // Host and memory-stick slots already hold the platform mode in flags, because openHostFile
    // registers them that way. Disc slots hold the caller's flags instead, so the two kinds must
    // not be mixed up.
    const int fd = openPlatform(gSlots[slot].path, int(gSlots[slot].flags));
    if (fd >= 0)
        gSingle = SingleHandleState{fd, device, slot};
    return fd;
}

void completeDirectRead(int64_t delivered)
{
    // Cleared before the completion is reported, so that a read started from within it can set
    // busy again without this function undoing that.
    gRead.busy = false;
    if (delivered > 0)
        FILESYS_completeRead(1, int32_t(delivered));
    else
        FILESYS_completeRead(0, 0);
}

class HookFileDevice final : public FileDevice {
public:
    // The hook table is never filled, so this device declines every request.
    int open(const char*, const char*, uint8_t, uint32_t, uint32_t*, int*, uint32_t) override { return 0; }
    int read(uint32_t, void*, int32_t, int32_t, int*, uint32_t) override { return 0; }
    int close(uint32_t, int*, uint32_t) override { return 0; }
    int size(uint32_t, const char*, int32_t*, uint32_t) override { return 0; }
    void wait() override {}
    void poll() override {}
};

// Serves files out of the archive stream cache. Opens and reads flagged FILEDEV_CALL_STREAM are
// declined and so reach the devices further down the chain.
class ArchiveFileDevice final : public FileDevice {
public:
    int open(const char*, const char* normalised, uint8_t device, uint32_t, uint32_t* handle, int* result,
             uint32_t callFlags) override
    {
        if ((callFlags & FILEDEV_CALL_STREAM) || !QLOAD_switches().streamCache)
            return 0;
        // With the cache on, a path without a stream still counts as handled: the result is 0 and
        // the later devices are not tried.
        const uint32_t stream = QLOAD_openStream(normalised);
        *handle = stream ? FILEDEV_makeHandle(device, stream) : 0;
        *result = stream ? 1 : 0;
        return 1;
    }
    int read(uint32_t handle, void* buffer, int32_t offset, int32_t count, int* result,
             uint32_t callFlags) override
    {
        const uint32_t low = FILEDEV_handleLow(handle);
        if ((callFlags & FILEDEV_CALL_STREAM) || (!QLOAD_isStreamHandle(low) && !QLOAD_switches().streamCache))
            return 0;
        if (QLOAD_switches().loadListRecording)
            QLOAD_recordRead(int(low), offset, count);
        // Makes wait and poll serve requests until QLOAD_requestActive reports none left.
        pending_ = true;
        *result = QLOAD_readStream(QLOAD_isStreamHandle(low) ? low : handle, buffer, offset, count);
        return 1;
    }
    int close(uint32_t handle, int* result, uint32_t) override
    {
        const uint32_t low = FILEDEV_handleLow(handle);
        if (QLOAD_isStreamHandle(low)) {
            *result = QLOAD_closeStream(low);
            return 1;
        }
        // A handle that is no stream belongs to another device. Only its tracking entry is dropped
        // here, and the 0 returned lets that device do the closing.
        if (QLOAD_switches().trackHandles)
            QLOAD_releaseTrack(int(low));
        return 0;
    }
    int size(uint32_t handle, const char*, int32_t* size, uint32_t) override
    {
        const uint32_t low = FILEDEV_handleLow(handle);
        if (!QLOAD_isStreamHandle(low))
            return 0;
        *size = QLOAD_streamSize(low);
        return 1;
    }
    void wait() override
    {
        // Tries at once, then sleeps 1 ms and after that 5 ms between tries. One served request
        // ends the wait, even when pending_ is still set afterwards.
        for (int sleepMs = 1; pending_ && !serve(); sleepMs = 5)
            THREAD_sleep(sleepMs);
    }
    void poll() override
    {
        if (pending_)
            serve();
    }

private:
    bool serve()
    {
        if (!QLOAD_serveRequest())
            return false;
        pending_ = QLOAD_requestActive() != 0;
        return true;
    }
    bool pending_ = false;
};

class SimFileDevice final : public FileDevice {
public:
    int open(const char*, const char* normalised, uint8_t device, uint32_t, uint32_t* handle, int* result,
             uint32_t) override
    {
        if (!UMDEMU_switches().simulator || device != FILEDEV_DISC)
            return 0;
        int descriptor = -1;
        *result = UMDSIM_open(normalised, &descriptor);
        *handle = *result ? FILEDEV_makeHandle(device, uint32_t(descriptor)) : 0;
        return 1;
    }
    int read(uint32_t handle, void* buffer, int32_t offset, int32_t count, int* result, uint32_t) override
    {
        if (!owns(handle))
            return 0;
        busy_ = true;
        *result = UMDSIM_read(int(FILEDEV_handleLow(handle)), offset, buffer, count);
        // A read that did not start will never show up in a poll, so its op is completed with 0
        // right here; otherwise anyone waiting for it would hang.
        if (!*result) {
            busy_ = false;
            FILESYS_completeOp(0);
        }
        return 1;
    }
    int close(uint32_t handle, int* result, uint32_t) override
    {
        if (!owns(handle))
            return 0;
        *result = UMDSIM_close(int(FILEDEV_handleLow(handle)));
        return 1;
    }
    int size(uint32_t handle, const char*, int32_t* size, uint32_t) override
    {
        if (!owns(handle))
            return 0;
        *size = UMDSIM_size(int(FILEDEV_handleLow(handle)));
        return 1;
    }
    void wait() override
    {
        while (busy_ && !finish()) {
            // Gives kernel callbacks pending for this thread a chance to run between two polls.
            sceKernelCheckCallback();
            THREAD_sleep(5);
        }
    }
    void poll() override
    {
        if (busy_)
            finish();
    }

private:
    // Simulator descriptors fill a range of UMDEMU_HANDLES numbers from UMDSIM_DESCRIPTOR_BASE, so
    // the low part alone tells them from the direct device's. With the simulator switched off no
    // handle is owned.
    static bool owns(uint32_t handle)
    {
        const uint32_t low = FILEDEV_handleLow(handle);
        return UMDEMU_switches().simulator && low >= UMDSIM_DESCRIPTOR_BASE &&
               low < UMDSIM_DESCRIPTOR_BASE + UMDEMU_HANDLES;
    }
    bool finish()
    {
        const int32_t result = UMDSIM_pollResult();
        // Negative means still running. 0 ends the op as a failure, and a positive value is the
        // number of bytes read.
        if (result < 0)
            return false;
        busy_ = false;
        FILESYS_completeRead(result > 0, result);
        return true;
    }
    bool busy_ = false;
};

// End of the chain: its open, read, close and size always report the request as handled. It reads
// discs through the UMD layer, and host and memory-stick files through the platform's asynchronous
// calls.
class DirectFileDevice final : public FileDevice {
public:
    int open(const char*, const char* normalised, uint8_t device, uint32_t flags, uint32_t* handle, int* result,
             uint32_t callFlags) override
    {
        *result = 0;
        if (device == FILEDEV_DISC)
            *result = openDisc(normalised, flags, handle, callFlags);
        else if (device == FILEDEV_HOST || device == FILEDEV_MEMSTICK)
            *result = openHostFile(normalised, device, flags, handle, callFlags);
        return 1;
    }

    int read(uint32_t handle, void* buffer, int32_t offset, int32_t count, int* result, uint32_t) override
    {
        const uint8_t device = FILEDEV_handleDevice(handle);
        const int low = int(FILEDEV_handleLow(handle));
        if (device == FILEDEV_DISC) {
            int descriptor = low;
            // In single-handle mode low is a slot, and its file may have been closed in favour of
            // another. If reopening fails, descriptor is -1.
            if (singleHandleMode()) {
                FILEDEV_switchToSlot(low);
                descriptor = gSingle.descriptor;
            }
            *result = UMD_startRead(descriptor, buffer, offset, count);
            return 1;
        }
        const int fd = singleHandleMode() ? switchToHostSlot(low, device) : low;
        *result = startHostRead(fd, buffer, offset, count);
        return 1;
    }

    int close(uint32_t handle, int* result, uint32_t) override
    {
        const uint8_t device = FILEDEV_handleDevice(handle);
        const int low = int(FILEDEV_handleLow(handle));
        *result = 0;
        // Only the slot is given back here; the file itself stays open until another slot needs
        // the single handle.
        if (singleHandleMode()) {
            FILEDEV_releaseHandle(low);
        } else if (device == FILEDEV_DISC) {
            UMD_close(low);
        } else {
            // Pairs with the increment at the end of openHostFile. Single-handle opens are never
            // counted, so they must not reach this line.
            --(device == FILEDEV_HOST ? gHostOpen : gMemstickOpen);
            sceIoClose(low);
        }
        return 1;
    }

    int size(uint32_t handle, const char* path, int32_t* size, uint32_t) override
    {
        const uint8_t device = FILEDEV_handleDevice(handle);
        if (device == FILEDEV_DISC) {
            char normalised[FILE_PATH_SIZE];
            char copy[FILE_PATH_SIZE];
            // FILEDEV_normalisePath lowers its input in place, so it gets a copy and the caller's
            // path stays as it is. A disc file's size comes from the precache table by path, not
            // from the handle.
            std::strncpy(copy, path, sizeof(copy) - 1);
            copy[sizeof(copy) - 1] = '\0';
            *size = FILEDEV_normalisePath(copy, normalised, nullptr) ? UMD_getPrecachedSize(normalised) : 0;
            return 1;
        }
        const int low = int(FILEDEV_handleLow(handle));
        if (singleHandleMode()) {
            // Measured on a separate, short-lived open, so the file held in gSingle and its
            // position are not disturbed.
            const int fd = openPlatform(gSlots[low].path, int(gSlots[low].flags));
            *size = fd >= 0 ? int32_t(sceIoLseek(fd, 0, IO_SEEK_END)) : 0;
            if (fd >= 0)
                sceIoClose(fd);
        } else {
            const int64_t end = sceIoLseek(low, 0, IO_SEEK_END);
            *size = end < 0 ? 0 : int32_t(end);
        }
        return 1;
    }

    void wait() override
    {
        if (!gRead.busy)
            return;
        if (failPendingError())
            return;
        int64_t delivered = 0;
        if (sceIoWaitAsync(gRead.descriptor, &delivered) < 0) {
            // The host never recovers a wait on a dead descriptor: fail the op, don't spin.
            completeDirectRead(0);
            return;
        }
        completeDirectRead(delivered);
    }

    void poll() override
    {
        if (!gRead.busy)
            return;
        if (failPendingError())
            return;
        int64_t delivered = 0;
        const int state = sceIoPollAsync(gRead.descriptor, &delivered);
        // 1 means that the read is still running, so busy stays set and a later poll asks again. A
        // negative state completes the op as failed.
        if (state == 1)
            return;
        completeDirectRead(state < 0 ? 0 : delivered);
    }

private:
    // Fails the op of a read that never started. Waiting on its descriptor would be wrong, as no
    // asynchronous operation is running there.
    static bool failPendingError()
    {
        if (gRead.error == 0)
            return false;
        gRead.error = 0;
        completeDirectRead(0);
        return true;
    }

    static int openDisc(const char* normalised, uint32_t flags, uint32_t* handle, uint32_t callFlags)
    {
        int descriptor = -1;
        if (!UMD_openLbn(normalised, flags, &descriptor))
            return 0;
        // Opens flagged as stream calls are neither tracked nor recorded.
        if (!(callFlags & FILEDEV_CALL_STREAM)) {
            if (QLOAD_switches().trackHandles)
                QLOAD_addTrack(descriptor, normalised);
            if (QLOAD_switches().loadListRecording) {
                const UmdPrecacheEntry* entry = UMD_findEntry(normalised);
                QLOAD_recordLoad(normalised, entry ? int32_t(entry->size) : 0, entry ? entry->lbn : 0);
            }
        }
        uint32_t low = uint32_t(descriptor);
        if (singleHandleMode() && descriptor >= 0) {
            // The open has shown that the file can be opened, which is all it is needed for. The
            // slot remembers path and flags, and FILEDEV_switchToSlot opens the file again at the
            // first read.
            UMD_close(descriptor);
            const int slot = FILEDEV_registerHandle(normalised, flags);
            if (slot < 0)
                return 0;
            low = uint32_t(slot);
        }
        *handle = FILEDEV_makeHandle(FILEDEV_DISC, low);
        return 1;
    }

    static int openHostFile(const char* normalised, uint8_t device, uint32_t flags, uint32_t* handle,
                            uint32_t callFlags)
    {
        const int mode = platformMode(flags);
        if (mode < 0) {
            *handle = uint32_t(-1);
            return 0;
        }
        int fd = openPlatform(normalised, mode);
        const bool record = QLOAD_switches().loadListRecording && !(callFlags & FILEDEV_CALL_STREAM);
        if (fd < 0) {
            if (record)
                QLOAD_recordLoad(normalised, 0, 0);
            *handle = 0;
            return 0;
        }
        // Finding the size for the load list moves the file position to the end, so the file is
        // closed and opened afresh. Only read-only opens are treated this way; reopening with
        // truncation, for instance, would repeat its effect.
        if (record && mode == IO_O_RDONLY) {
            const int32_t size = int32_t(sceIoLseek(fd, 0, IO_SEEK_END));
            sceIoClose(fd);
            fd = openPlatform(normalised, mode);
            QLOAD_recordLoad(normalised, size, 0);
            if (fd < 0)
                return 0;
        }
        if (singleHandleMode()) {
            sceIoClose(fd);
            // The slot stores the converted mode, not the caller's flags, because switchToHostSlot
            // passes it straight to the platform.
            const int slot = FILEDEV_registerHandle(normalised, uint32_t(mode));
            if (slot < 0)
                return 0;
            *handle = FILEDEV_makeHandle(device, uint32_t(slot));
            return 1;
        }
        // ignoreOpenLimit lifts the host limit only; the memory-stick limit below holds
        // regardless. Going over either one halts the program after dumping the open files.
        if (device == FILEDEV_HOST && gHostOpen >= FILEDEV_MAX_HOST_FILES && !FILESYS_settings().ignoreOpenLimit)
            haltOnOpenLimit("VODAVIRO:: ERROR! You CANNOT have more then 10 files open on the HD. Current state:\n");
        if (device == FILEDEV_MEMSTICK && gMemstickOpen >= FILEDEV_MAX_MEMSTICK_FILES)
            haltOnOpenLimit(
                "VODAVIRO:: ERROR! You CANNOT have more then 5 files open on the Memory Stick. Current state:\n");
        ++(device == FILEDEV_HOST ? gHostOpen : gMemstickOpen);
        *handle = FILEDEV_makeHandle(device, uint32_t(fd));
        return 1;
    }

    // Returns 1 when the read is under way, else the negative error. A failed start still leaves
    // busy set with the error stored, so the op is completed by the next wait or poll and not from
    // inside this call.
    static int startHostRead(int fd, void* buffer, int32_t offset, int32_t count)
    {
        const int64_t at = sceIoLseek(fd, offset, IO_SEEK_SET);
        if (at < 0) {
            gRead = DirectRead{true, fd, count, int32_t(at)};
            return int32_t(at);
        }
        gRead = DirectRead{true, fd, count, 0};
        const int started = sceIoReadAsync(fd, buffer, uint32_t(count));
        if (started < 0) {
            gRead.error = started;
            return started;
        }
        return 1;
    }
};

HookFileDevice gHookDevice;
ArchiveFileDevice gArchiveDevice;
SimFileDevice gSimDevice;
DirectFileDevice gDirectDevice;
// The order matters, since the first device to accept a request ends the search. The direct device
// accepts everything and so has to stay last.
FileDevice* const gDevices[] = {&gHookDevice, &gArchiveDevice, &gSimDevice, &gDirectDevice};

int yieldUpdate(int, int)
{
    sceKernelDelayThread(0);
    return 0;
}

}  // namespace

TuskMutex* FILEDEV_umdIoMutex()
{
    return &gUmdIoMutex;
}

void FILEDEV_init(int fileCount, int useUmd, UmdPrecacheEntry* precache, FileHandleSlot* handles,
                  int precacheCount)
{
    FileSysSettings& settings = FILESYS_settings();
    if (settings.useHost0 == 1)
        gHostPrefix = "host0:";
    MUTEX_create(&gDeviceMutex);
    MUTEX_create(&gUmdIoMutex);
    gSlots = handles;
    gSlotCount = fileCount;
    for (int i = 0; i < fileCount; ++i)
        gSlots[i].inUse = 0;
    gMode = FILEDEV_MODE_HOST;
    if (useUmd) {
        // singleHandleMode reads this setting on every call, so it is switched off for the whole
        // of UMD_start and then put back. If the disc does not start, the mode stays at host.
        const uint8_t singleHandle = settings.singleHandle;
        settings.singleHandle = 0;
        if (UMD_start(precache, precacheCount))
            gMode = FILEDEV_MODE_DISC;
        settings.singleHandle = singleHandle;
    }
    gRead = DirectRead{};
    SYS_addUpdate(yieldUpdate, 0, 0);
    SYS_addUpdate(FILEDEV_pollUpdate, 0, 0);
}

void FILEDEV_shutdownForTests()
{
    // The updates go first, so that no later poll locks a destroyed mutex.
    SYS_removeUpdate(yieldUpdate);
    SYS_removeUpdate(FILEDEV_pollUpdate);
    if (gSlots)
        closeSingleOpen();
    MUTEX_destroy(&gDeviceMutex);
    MUTEX_destroy(&gUmdIoMutex);
    gMode = FILEDEV_MODE_HOST;
    gHostPrefix = "host1:";
    gSlots = nullptr;
    gSlotCount = 0;
    gSingle = SingleHandleState{};
    gRead = DirectRead{};
    gHostOpen = 0;
    gMemstickOpen = 0;
}

// Lowers path in place, so it must be writable, and out needs FILE_PATH_SIZE bytes. In disc mode
// with the default root and no subfolder, \Data\A.BIG becomes disc0:/PSP_GAME/USRDIR/data/a.big.
// An unknown device name or a path that is too long gives false and an empty out.
bool FILEDEV_normalisePath(char* path, char* out, uint8_t* device)
{
    PathWriter writer(out);
    uint8_t number = uint8_t(gMode);
    lowerInPlace(path);
    const char* rest = path;
    if (std::strchr(path, ':')) {
        if (std::strncmp(path, "dis", 3) == 0)
            number = FILEDEV_DISC;
        else if (std::strncmp(path, gHostPrefix, std::strlen(gHostPrefix)) == 0)
            number = FILEDEV_HOST;
        else if (std::strncmp(path, "ms0:", 4) == 0)
            number = FILEDEV_MEMSTICK;
        else
            return false;
    } else {
        if (number == FILEDEV_DISC)
            writeDiscRoot(writer);
        else if (number == FILEDEV_HOST || number == FILEDEV_MEMSTICK)
            writer.append(gHostPrefix);
        // Drops one leading separator or tilde, as the root comes before it. In ~/x the slash
        // remains, and tidySeparators merges it with the one that ends the default disc root.
        if (*rest == '/' || *rest == '\\' || *rest == '~')
            ++rest;
    }
    if (rest[0] == '.' && (rest[1] == '/' || rest[1] == '\\'))
        rest += 2;
    writer.append(rest);
    if (!writer.fits()) {
        out[0] = '\0';
        return false;
    }
    tidySeparators(out);
    if (device)
        *device = number;
    return true;
}

void FILEDEV_getRoot(char* out)
{
    PathWriter writer(out);
    if (gMode == FILEDEV_MODE_HOST)
        writer.append(gHostPrefix);
    else if (gMode == FILEDEV_MODE_DISC)
        writeDiscRoot(writer);
}

// The result points into path itself, at its start when the root does not match or is empty. Case
// is ignored because normalised paths are lower case while the root may hold capitals.
const char* FILEDEV_relativeToRoot(const char* path)
{
    char root[FILE_PATH_SIZE];
    FILEDEV_getRoot(root);
    const size_t length = std::strlen(root);
    return (length && strncasecmp(path, root, length) == 0) ? path + length : path;
}

int FILEDEV_mode()
{
    return gMode;
}

// Takes the answer of the first device that accepts, even when that answer is a failure. The
// caller's path is lowered on the way.
int FILEDEV_open(char* path, uint32_t flags, uint32_t* handle, uint32_t callFlags)
{
    char normalised[FILE_PATH_SIZE];
    uint8_t device = FILEDEV_NONE;
    if (!FILEDEV_normalisePath(path, normalised, &device))
        return 0;
    for (FileDevice* d : gDevices) {
        int result = 0;
        if (d->open(path, normalised, device, flags, handle, &result, callFlags))
            return result;
    }
    return 0;
}

int FILEDEV_read(uint32_t handle, void* buffer, int32_t offset, int32_t count, uint32_t callFlags)
{
    for (FileDevice* d : gDevices) {
        int result = 0;
        if (d->read(handle, buffer, offset, count, &result, callFlags))
            return result;
    }
    return 0;
}

int FILEDEV_close(uint32_t handle, uint32_t callFlags)
{
    for (FileDevice* d : gDevices) {
        int result = 0;
        if (d->close(handle, &result, callFlags))
            return result;
    }
    return 0;
}

int32_t FILEDEV_size(uint32_t handle, char* path, uint32_t callFlags)
{
    for (FileDevice* d : gDevices) {
        int32_t size = 0;
        if (d->size(handle, path, &size, callFlags))
            return size;
    }
    return 0;
}

// Holds the mutex for the whole wait, so a poll from another thread blocks until the devices are
// done instead of completing the same read a second time.
int FILEDEV_waitAll()
{
    MutexHold hold(&gDeviceMutex);
    for (FileDevice* d : gDevices)
        d->wait();
    return 0;
}

int FILEDEV_pollAll()
{
    MutexHold hold(&gDeviceMutex);
    for (FileDevice* d : gDevices)
        d->poll();
    return 0;
}

int FILEDEV_pollUpdate(int, int)
{
    return FILEDEV_pollAll();
}

// Unlike reads, a write is finished when this returns. A partial write counts as a failure and
// gives 0.
int FILEDEV_write(uint32_t handle, const void* buffer, int32_t offset, int32_t count)
{
    const uint8_t device = FILEDEV_handleDevice(handle);
    if (device == FILEDEV_DISC) {
        LOG_alert("VODAVIRO:: WARNING! Write attempt made when using DVD/UMD. Please diable this call\n");
        return 0;
    }
    const int fd = int(FILEDEV_handleLow(handle));
    if (sceIoLseek(fd, offset, IO_SEEK_SET) < 0)
        return 0;
    return sceIoWrite(fd, buffer, uint32_t(count)) == count ? 1 : 0;
}

// Takes the first free slot and opens nothing; -1 means that all are in use. A path too long for
// the slot is cut off.
int FILEDEV_registerHandle(const char* path, uint32_t flags)
{
    for (int i = 0; i < gSlotCount; ++i) {
        if (!gSlots[i].inUse) {
            std::strncpy(gSlots[i].path, path, sizeof(gSlots[i].path) - 1);
            gSlots[i].path[sizeof(gSlots[i].path) - 1] = '\0';
            gSlots[i].flags = flags;
            gSlots[i].inUse = 1;
            return i;
        }
    }
    return -1;
}

void FILEDEV_releaseHandle(int slot)
{
    if (slot < 0 || slot >= gSlotCount)
        return;
    gSlots[slot].inUse = 0;
    // The slot number can soon stand for another path. If gSingle still named it, the next switch
    // would take the old file for the new one and skip the reopening.
    if (gSingle.slot == slot)
        gSingle.slot = -1;
}

int FILEDEV_currentSlot()
{
    return singleHandleMode() ? gSingle.slot : 0;
}

void FILEDEV_switchToSlot(int slot)
{
    if (!singleHandleMode() || slot < 0 || slot >= gSlotCount)
        return;
    if (gSingle.slot == slot && gSingle.descriptor >= 0)
        return;
    // If the open below fails, gSingle stays empty with descriptor -1, and the next call for this
    // slot tries again.
    closeSingleOpen();
    int descriptor = -1;
    if (UMD_openLbn(gSlots[slot].path, gSlots[slot].flags, &descriptor))
        gSingle = SingleHandleState{descriptor, kOpenKindUmd, slot};
}

const char* FILEDEV_hostPrefix()
{
    return gHostPrefix;
}

// Keeps the pointer, so the string must live as long as it is in use. It has to be lower case,
// because paths are lowered before they are compared with it.
void FILEDEV_setHostPrefix(const char* prefix)
{
    if (prefix)
        gHostPrefix = prefix;
}

// Host and memory-stick files opened in single-handle mode are missing from these counts, as they
// only occupy slots.
int FILEDEV_openCount(uint8_t device)
{
    if (device == FILEDEV_HOST)
        return gHostOpen;
    if (device == FILEDEV_MEMSTICK)
        return gMemstickOpen;
    return device == FILEDEV_DISC ? UMD_openCount() : 0;
}
