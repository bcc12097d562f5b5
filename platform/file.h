// Kernel file services on host files.
//   "host0:", "host1:"  host folders (settings "host0", "host1"; defaults ./host0, ./host1)
//   "ms0:", "fatms0:"   the memory-stick folder (setting "ms0"; default ./ms0)
//   "umd0:"             the disc image (setting "disc_image"; default ./disc.iso), read and
//                       positioned in 2048-byte sectors
//   "disc0:/sce_lbn0x%X_size0x%X"  the byte window [LBN * 2048, + size) of the disc image
// A path with a ".." component is refused. Asynchronous operations complete on a later poll
// or wait.
#pragma once

#include <cstdint>

inline constexpr int IO_O_RDONLY = 0x0001;
inline constexpr int IO_O_WRONLY = 0x0002;
inline constexpr int IO_O_RDWR = 0x0003;
inline constexpr int IO_O_APPEND = 0x0100;
inline constexpr int IO_O_CREAT = 0x0200;
inline constexpr int IO_O_TRUNC = 0x0400;

inline constexpr int IO_SEEK_SET = 0;
inline constexpr int IO_SEEK_CUR = 1;
inline constexpr int IO_SEEK_END = 2;

inline constexpr int IO_SECTOR_SIZE = 2048;

// Failures: 0x80010000 plus an error number.
inline constexpr int32_t ioError(uint32_t code) { return static_cast<int32_t>(code); }
inline constexpr int32_t IO_ERROR_NOT_FOUND = ioError(0x80010002);
inline constexpr int32_t IO_ERROR_IO = ioError(0x80010005);
inline constexpr int32_t IO_ERROR_BAD_FILE = ioError(0x80010009);
inline constexpr int32_t IO_ERROR_NO_MEMORY = ioError(0x8001000C);
inline constexpr int32_t IO_ERROR_ACCESS = ioError(0x8001000D);
inline constexpr int32_t IO_ERROR_BUSY = ioError(0x80010010);
inline constexpr int32_t IO_ERROR_NO_DEVICE = ioError(0x80010013);
inline constexpr int32_t IO_ERROR_INVALID = ioError(0x80010016);
inline constexpr int32_t IO_ERROR_TOO_MANY_FILES = ioError(0x80010018);
inline constexpr int32_t IO_ERROR_NAME_TOO_LONG = ioError(0x8001005B);
inline constexpr int32_t IO_ERROR_NO_ASYNC_OP = ioError(0x80010086);

// Descriptor (0 or more) or a failure code.
int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);
// Bytes (sectors on "umd0:") read or written, or a failure code.
int sceIoRead(int fd, void* data, uint32_t size);
int sceIoWrite(int fd, const void* data, uint32_t size);
// The new position, or a failure code.
int64_t sceIoLseek(int fd, int64_t offset, int whence);

// One asynchronous operation per descriptor; its result (as the synchronous form's) is
// collected by a poll or wait.
int sceIoReadAsync(int fd, void* data, uint32_t size);
int sceIoLseekAsync(int fd, int64_t offset, int whence);
// 0 with the result when the operation has ended, 1 while it runs, a failure code when the
// descriptor has no operation.
int sceIoPollAsync(int fd, int64_t* result);
int sceIoWaitAsync(int fd, int64_t* result);
int sceIoWaitAsyncCB(int fd, int64_t* result);
int sceIoChangeAsyncPriority(int fd, int priority);

// Test control and inspection.
struct PlatformIoCounters {
    int opens;      // every sceIoOpen call
    int discOpens;  // of those, the ones on the disc
    int reads;      // synchronous and asynchronous reads
    int openFiles;  // descriptors open now
};
PlatformIoCounters PlatformIoGetCounters();
// The number of polls that report "running" before an asynchronous operation ends (default 1).
void PlatformIoSetAsyncPolls(int polls);
// The asynchronous priority last set on the descriptor (-1 when unknown).
int PlatformIoGetAsyncPriority(int fd);
// Injections on the disc ("umd0:" and "disc0:"): the next `count` opens fail with `code`; the
// next `count` reads fail with `code`, or (code 0) report success without delivering data.
void PlatformIoFailDiscOpens(int32_t code, int count);
void PlatformIoFailDiscReads(int32_t code, int count);
// Closes every descriptor and clears injections and counters.
void PlatformIoReset();
