/*
 * Serves the console's file calls from host files: device prefixes map to host folders, and disc
 * paths map to a byte window or to whole sectors of one disc image. An open fills a slot in a
 * fixed table, and later calls find that slot by descriptor number. Asynchronous reads and seeks
 * are carried out at once; the result is parked in the slot until a poll or wait collects it.
 * gLock guards the table, counters and test settings, and the helpers expect it to be held.
 */
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/kernel_callback.h"
#include "platform/settings.h"

namespace {

constexpr int kMaxDescriptors = 64;
// Slot i is descriptor i + 3, so the numbers run from 3 to 66.
constexpr int kFirstDescriptor = 3;
constexpr const char kLbnPrefix[] = "sce_lbn0x";

// DiscWindow is a byte range of the image and DiscRaw the whole image counted in sectors; both are
// read-only.
enum class Kind { Host, DiscWindow, DiscRaw };

// The result of an operation already carried out, waiting to be collected. pollsLeft is how many
// more polls will still report it as running.
struct AsyncOp {
    bool pending = false;
    int64_t result = 0;
    int pollsLeft = 0;
};

// windowStart and windowSize are in bytes. position counts bytes in a window but sectors on the
// raw disc, and goes unused for host files, whose offset the operating system keeps. The slot owns
// hostFd.
struct Descriptor {
    bool used = false;
    Kind kind = Kind::Host;
    int hostFd = -1;
    int64_t windowStart = 0;
    int64_t windowSize = 0;
    int64_t position = 0;
    int priority = -1;
    AsyncOp async;
};

// A test's order to make the next count operations go wrong with the given code.
struct Injection {
    int32_t code = 0;
    int count = 0;

    // Uses up one of the ordered failures; false, with code_out untouched, once none are left.
    bool take(int32_t* code_out)
    {
        if (count <= 0)
            return false;
        --count;
        *code_out = code;
        return true;
    }
};

std::mutex gLock;
Descriptor gDescriptors[kMaxDescriptors];
PlatformIoCounters gCounters;
int gAsyncPolls = 1;
Injection gDiscOpenFailures;
Injection gDiscReadFailures;

int32_t errorFromErrno(int error)
{
    switch (error) {
    case ENOENT: case ENOTDIR: return IO_ERROR_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return IO_ERROR_ACCESS;
    case EMFILE: case ENFILE: return IO_ERROR_TOO_MANY_FILES;
    case ENAMETOOLONG: return IO_ERROR_NAME_TOO_LONG;
    case EISDIR: case EINVAL: return IO_ERROR_INVALID;
    case ENOMEM: return IO_ERROR_NO_MEMORY;
    default: return IO_ERROR_IO;
    }
}

bool startsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Looks for a path component that is exactly "..", with either slash as separator: "a/../b" and
// "a\\.." are caught, "a..b" is not.
bool leavesItsFolder(const std::string& rest)
{
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = rest.size();
        if (rest.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The host folder a device prefix maps to, or null when it is no host device.
const char* hostFolder(const char* path, size_t* prefixLength)
{
    static const struct {
        const char* prefix;
        const char* setting;
        const char* fallback;
    } devices[] = {{"host0:", "host0", "host0"}, {"host1:", "host1", "host1"},
                   {"fatms0:", "ms0", "ms0"}, {"ms0:", "ms0", "ms0"}};
    for (const auto& device : devices) {
        if (startsWithNoCase(path, device.prefix)) {
            *prefixLength = std::strlen(device.prefix);
            return PlatformSetting(device.setting, device.fallback);
        }
    }
    return nullptr;
}

int linuxFlags(int flags)
{
    int result = 0;
    // IO_O_RDWR doubles as the mask for the access mode; when neither write mode matches, the file
    // is opened for reading.
    switch (flags & IO_O_RDWR) {
    case IO_O_WRONLY: result = O_WRONLY; break;
    case IO_O_RDWR: result = O_RDWR; break;
    default: result = O_RDONLY; break;
    }
    if (flags & IO_O_CREAT)
        result |= O_CREAT;
    if (flags & IO_O_TRUNC)
        result |= O_TRUNC;
    if (flags & IO_O_APPEND)
        result |= O_APPEND;
    return result | O_CLOEXEC;
}

// Copies d into the lowest free slot, so the number of a closed file is soon given out again. With
// all 64 slots taken it returns -1 and the caller still owns the host file and has to close it.
int takeDescriptor(const Descriptor& d)
{
    for (int i = 0; i < kMaxDescriptors; ++i) {
        if (!gDescriptors[i].used) {
            gDescriptors[i] = d;
            gDescriptors[i].used = true;
            ++gCounters.openFiles;
            return kFirstDescriptor + i;
        }
    }
    return -1;
}

Descriptor* findDescriptor(int fd)
{
    const int index = fd - kFirstDescriptor;
    if (index < 0 || index >= kMaxDescriptors || !gDescriptors[index].used)
        return nullptr;
    return &gDescriptors[index];
}

int openHost(const char* path, int flags, int mode)
{
    size_t prefixLength = 0;
    const char* folder = hostFolder(path, &prefixLength);
    if (!folder)
        return IO_ERROR_NO_DEVICE;
    std::string rest = path + prefixLength;
    // Checked before the host open, so a refused path creates no file even with IO_O_CREAT.
    if (leavesItsFolder(rest))
        return IO_ERROR_ACCESS;
    const int hostFd = ::open((std::string(folder) + "/" + rest).c_str(), linuxFlags(flags), mode);
    if (hostFd < 0)
        return errorFromErrno(errno);
    Descriptor d;
    d.hostFd = hostFd;
    const int fd = takeDescriptor(d);
    if (fd < 0)
        ::close(hostFd);
    return fd < 0 ? IO_ERROR_TOO_MANY_FILES : fd;
}

// Reads a name that gives its place on the disc: "/sce_lbn0x10_size0x800" starts at 16 *
// IO_SECTOR_SIZE and is 2048 bytes long.
bool parseLbnName(const char* name, int64_t* start, int64_t* size)
{
    while (*name == '/')
        ++name;
    // sscanf does not count %n among its conversions, hence the 2 below. used is the length
    // matched after the prefix, and the name must end right there, so trailing text is refused.
    unsigned lbn = 0, bytes = 0;
    int used = 0;
    if (!startsWithNoCase(name, kLbnPrefix) ||
        std::sscanf(name + std::strlen(kLbnPrefix), "%X_size0x%X%n", &lbn, &bytes, &used) != 2 ||
        name[std::strlen(kLbnPrefix) + used] != '\0')
        return false;
    *start = int64_t(lbn) * IO_SECTOR_SIZE;
    *size = bytes;
    return true;
}

int openDisc(const char* path, int flags)
{
    ++gCounters.discOpens;
    int32_t injected = 0;
    // Taken before flags and path are looked at, so a disc open that would have failed anyway uses
    // up an ordered failure too.
    if (gDiscOpenFailures.take(&injected))
        return injected;
    if ((flags & IO_O_RDWR) != IO_O_RDONLY)
        return IO_ERROR_ACCESS;
    Descriptor d;
    if (startsWithNoCase(path, "umd0:")) {
        // The raw disc has no files: only "umd0:" and "umd0:/" open it.
        if (path[5] != '\0' && std::strcmp(path + 5, "/") != 0)
            return IO_ERROR_NOT_FOUND;
        d.kind = Kind::DiscRaw;
    } else {
        if (!parseLbnName(path + std::strlen("disc0:"), &d.windowStart, &d.windowSize))
            return IO_ERROR_NOT_FOUND;
        d.kind = Kind::DiscWindow;
    }
    // Each disc descriptor opens the image for itself, so closing one leaves the others working.
    d.hostFd = ::open(PlatformSetting("disc_image", "disc.iso"), O_RDONLY | O_CLOEXEC);
    if (d.hostFd < 0)
        return IO_ERROR_NO_DEVICE;
    const int fd = takeDescriptor(d);
    if (fd < 0)
        ::close(d.hostFd);
    return fd < 0 ? IO_ERROR_TOO_MANY_FILES : fd;
}

// Takes and returns sizes in the descriptor's own unit: bytes for host files and windows, sectors
// for the raw disc. Asynchronous reads come through here too.
int64_t readDescriptor(Descriptor* d, void* data, uint32_t size)
{
    ++gCounters.reads;
    if (d->kind == Kind::Host) {
        const ssize_t got = ::read(d->hostFd, data, size);
        return got < 0 ? errorFromErrno(errno) : got;
    }
    int32_t injected = 0;
    const bool inject = gDiscReadFailures.take(&injected);
    // A nonzero code is returned as the error; code 0 orders the silent failure below, where the
    // read claims success.
    if (inject && injected != 0)
        return injected;
    // On the raw disc, size 2 asks for 2 * IO_SECTOR_SIZE bytes.
    const int64_t unit = d->kind == Kind::DiscRaw ? IO_SECTOR_SIZE : 1;
    int64_t want = int64_t(size) * unit;
    // Stops at the end of the window: with 5000 bytes, position 4096 and a request for 2048, 904
    // are left. A position past the end gives 0 rather than a negative length.
    if (d->kind == Kind::DiscWindow)
        want = std::clamp<int64_t>(d->windowSize - d->position, 0, want);
    if (inject) {
        // The drive reports the read as done but leaves the buffer and its position as they were.
        return want / unit;
    }
    // pread leaves the host file's own offset alone, so position is the only cursor for disc
    // descriptors. For the raw disc windowStart is 0.
    const ssize_t got = ::pread(d->hostFd, data, size_t(want), d->windowStart + d->position * unit);
    if (got < 0)
        return errorFromErrno(errno);
    d->position += got / unit;
    return got / unit;
}

// Returns the new position in the descriptor's unit. Disc positions may go beyond the end, where
// window reads then return 0; only negative ones are refused.
int64_t seekDescriptor(Descriptor* d, int64_t offset, int whence)
{
    if (d->kind == Kind::Host) {
        const off_t at = ::lseek(d->hostFd, off_t(offset), whence);
        return at < 0 ? errorFromErrno(errno) : at;
    }
    int64_t end = d->windowSize;
    // Moving the host offset to find the size does no harm, because disc reads use pread.
    if (d->kind == Kind::DiscRaw)
        end = ::lseek(d->hostFd, 0, SEEK_END) / IO_SECTOR_SIZE;
    // An unknown whence falls through to end here and is rejected on the next line.
    const int64_t base = whence == IO_SEEK_SET ? 0 : whence == IO_SEEK_CUR ? d->position : end;
    if (whence < IO_SEEK_SET || whence > IO_SEEK_END || base + offset < 0)
        return IO_ERROR_INVALID;
    d->position = base + offset;
    return d->position;
}

// 0 when the descriptor is open and has (pending) or lacks (!pending) an operation, else the failure.
int32_t asyncStateError(const Descriptor* d, bool pending)
{
    if (!d)
        return IO_ERROR_BAD_FILE;
    // Starting an operation needs pending to be false and reports busy otherwise; polling and
    // waiting need it to be true. A descriptor thus holds one uncollected result at a time.
    if (d->async.pending != pending)
        return pending ? IO_ERROR_NO_ASYNC_OP : IO_ERROR_BUSY;
    return 0;
}

// Returns 0 even when the operation failed, since the error code travels in the parked result and
// reaches the caller on collection.
int startAsync(Descriptor* d, int64_t result)
{
    d->async.pending = true;
    d->async.result = result;
    // Copied at the start, so a later PlatformIoSetAsyncPolls affects only operations begun after
    // it.
    d->async.pollsLeft = gAsyncPolls;
    return 0;
}

// Hands over the parked result, or drops it when result is null, and clears the slot for the next
// operation.
int finishAsync(Descriptor* d, int64_t* result)
{
    if (result)
        *result = d->async.result;
    d->async = AsyncOp{};
    return 0;
}

}  // namespace

int sceIoOpen(const char* path, int flags, int mode)
{
    std::lock_guard<std::mutex> lock(gLock);
    // Counts failed attempts too, a null path included; disc opens are counted here and again in
    // discOpens.
    ++gCounters.opens;
    if (!path)
        return IO_ERROR_INVALID;
    if (startsWithNoCase(path, "umd0:") || startsWithNoCase(path, "disc0:"))
        return openDisc(path, flags);
    return openHost(path, flags, mode);
}

int sceIoClose(int fd)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (!d)
        return IO_ERROR_BAD_FILE;
    ::close(d->hostFd);
    *d = Descriptor{};
    --gCounters.openFiles;
    return 0;
}

// Counts are bytes, or sectors on a "umd0:" descriptor.
int sceIoRead(int fd, void* data, uint32_t size)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    return d ? int(readDescriptor(d, data, size)) : IO_ERROR_BAD_FILE;
}

int sceIoWrite(int fd, const void* data, uint32_t size)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (!d)
        return IO_ERROR_BAD_FILE;
    if (d->kind != Kind::Host)
        return IO_ERROR_ACCESS;
    const ssize_t put = ::write(d->hostFd, data, size);
    return put < 0 ? errorFromErrno(errno) : int(put);
}

int64_t sceIoLseek(int fd, int64_t offset, int whence)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    return d ? seekDescriptor(d, offset, whence) : IO_ERROR_BAD_FILE;
}

int sceIoReadAsync(int fd, void* data, uint32_t size)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (const int32_t error = asyncStateError(d, false))
        return error;
    // The buffer is already filled when this returns, although polls may still say the read is
    // running.
    return startAsync(d, readDescriptor(d, data, size));
}

int sceIoLseekAsync(int fd, int64_t offset, int whence)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (const int32_t error = asyncStateError(d, false))
        return error;
    return startAsync(d, seekDescriptor(d, offset, whence));
}

int sceIoPollAsync(int fd, int64_t* result)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (const int32_t error = asyncStateError(d, true))
        return error;
    // With the default of 1, the first poll returns 1 and the second returns 0 with the result.
    if (d->async.pollsLeft > 0) {
        --d->async.pollsLeft;
        return 1;
    }
    return finishAsync(d, result);
}

// Never blocks: the result is already there, so any remaining polls are skipped.
int sceIoWaitAsync(int fd, int64_t* result)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (const int32_t error = asyncStateError(d, true))
        return error;
    return finishAsync(d, result);
}

int sceIoWaitAsyncCB(int fd, int64_t* result)
{
    // Comes before sceIoWaitAsync takes gLock. The mutex is not recursive, so a callback that used
    // these file functions under the lock would hang.
    sceKernelCheckCallback();
    return sceIoWaitAsync(fd, result);
}

int sceIoChangeAsyncPriority(int fd, int priority)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    if (!d)
        return IO_ERROR_BAD_FILE;
    // Only remembered for PlatformIoGetAsyncPriority; it changes nothing about how operations run.
    d->priority = priority;
    return 0;
}

PlatformIoCounters PlatformIoGetCounters()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gCounters;
}

void PlatformIoSetAsyncPolls(int polls)
{
    std::lock_guard<std::mutex> lock(gLock);
    // 0 makes the first poll deliver the result; negative values count as 0.
    gAsyncPolls = std::max(polls, 0);
}

int PlatformIoGetAsyncPriority(int fd)
{
    std::lock_guard<std::mutex> lock(gLock);
    Descriptor* d = findDescriptor(fd);
    // -1 also means that no priority has been set on an open descriptor.
    return d ? d->priority : -1;
}

void PlatformIoFailDiscOpens(int32_t code, int count)
{
    std::lock_guard<std::mutex> lock(gLock);
    gDiscOpenFailures = Injection{code, count};
}

// A code of 0 makes the next count disc reads report success without filling the buffer or moving
// the position. Host reads use up none of the count.
void PlatformIoFailDiscReads(int32_t code, int count)
{
    std::lock_guard<std::mutex> lock(gLock);
    gDiscReadFailures = Injection{code, count};
}

// Closes the host files still open and frees their slots, uncollected results included. Descriptor
// numbers held from before become invalid and may be given to new files.
void PlatformIoReset()
{
    std::lock_guard<std::mutex> lock(gLock);
    for (auto& d : gDescriptors) {
        if (d.used)
            ::close(d.hostFd);
        d = Descriptor{};
    }
    gCounters = PlatformIoCounters{};
    gAsyncPolls = 1;
    gDiscOpenFailures = Injection{};
    gDiscReadFailures = Injection{};
}
