// The file operation queue: ops queued by priority, one running at a time through the devices.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int FILE_PATH_SIZE = 256;

// Op types (bits 20-23 of a handle).
enum : uint32_t {
    FILEOP_FREE = 0,
    FILEOP_TAKEN = 1,
    FILEOP_OPEN = 2,
    FILEOP_CLOSE = 3,
    FILEOP_READ = 4,
    FILEOP_WRITE = 5,
    FILEOP_SIZE = 6,
    FILEOP_EXISTS = 8,
    FILEOP_ADDBIG = 9,
    FILEOP_DELBIG = 10,
};

// Op results.
enum : int32_t {
    FILEOP_PENDING = 0,
    FILEOP_DONE = 1,
    FILEOP_CANCELLED = -1,
    FILEOP_FAILED = -2,
    FILEOP_NO_SUCH_OP = -3,
};

// Op errors.
enum : int32_t {
    FILEOP_ERROR_NO_FILE_RECORD = 2,
    FILEOP_ERROR_NO_FILE = 6,
};

using FileOpCallback = void (*)(uint32_t handle, int32_t result, void* userData);

struct OpenFile {
    uintptr_t device;  // device handle, the BigFileArchive of an archived file, 1 while opening, 0 free
    uint8_t* imageBase;
    int32_t size;
    int32_t archiveOffset;
    uint8_t clipReads;
    char path[FILE_PATH_SIZE];
};
static_assert(offsetof(OpenFile, imageBase) == 4 && offsetof(OpenFile, size) == 8 &&
              offsetof(OpenFile, archiveOffset) == 12 && offsetof(OpenFile, clipReads) == 16 &&
              offsetof(OpenFile, path) == 17);

struct BigFileArchive {
    const void* index;
    uint8_t* imageBase;
    OpenFile* file;
    BigFileArchive* next;
};
static_assert(sizeof(BigFileArchive) == 16 && offsetof(BigFileArchive, next) == 12);

struct FileOp {
    uint32_t handle;
    uint32_t cancelled;
    int32_t result;
    int32_t error;
    int32_t priority;
    void* userData;
    uint32_t value;
    int32_t count;
    void* buffer;
    OpenFile* file;
    FileOpCallback callback;
    FileOp* next;
};
static_assert(sizeof(FileOp) == 48 && offsetof(FileOp, userData) == 20 && offsetof(FileOp, value) == 24 &&
              offsetof(FileOp, buffer) == 32 && offsetof(FileOp, callback) == 40 && offsetof(FileOp, next) == 44);

int FILESYS_init(int openFiles, int precacheEntries, int ops);
int FILESYS_initPool(int openFiles, int precacheEntries, int ops, void* pool);
// Bytes of the pool that FILESYS_initPool needs for these counts.
int32_t FILESYS_poolSize(int openFiles, int precacheEntries, int ops);
void FILESYS_setDiscRoot(const char* path);
const char* FILESYS_discRoot();

uint32_t FILESYS_exists(const char* path, int32_t priority, void* userData);
uint32_t FILESYS_open(const char* path, uint32_t openFlags, int32_t priority, void* userData);
uint32_t FILESYS_close(OpenFile* file, int32_t priority, void* userData);
uint32_t FILESYS_read(OpenFile* file, int32_t offset, void* buffer, int32_t count, int32_t priority,
                      void* userData);
uint32_t FILESYS_size(OpenFile* file, int32_t priority, void* userData);

int32_t FILESYS_getOpStatus(uint32_t handle);
void FILESYS_setOpCallback(uint32_t handle, FileOpCallback callback);
void FILESYS_cancelOp(uint32_t handle);
int32_t FILESYS_waitOp(uint32_t handle);
// The done op's value (the OpenFile, a byte count, a size or an answer; 0 when it failed), then
// frees the op.
uintptr_t FILESYS_takeOpResult(uint32_t handle);

using FilePriorityFunction = intptr_t (*)(int32_t priority, void* userData);
intptr_t FILESYS_runAtPriority(FilePriorityFunction function, void* ignored, int32_t priority, void* userData);

void FILESYS_dispatch(FileOp* op);
// Ends the running op's device work; a read reports the bytes it delivered.
void FILESYS_completeOp(int success);
void FILESYS_completeRead(int success, int32_t delivered);
void FILESYS_dump();

// Registered archives (the list stays empty in this program; tests register directly).
BigFileArchive** FILESYS_archiveList();
