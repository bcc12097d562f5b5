// The file API: blocking calls, waiting forms of the single ops and the asynchronous load
// service, all on the file operation queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tusk/file_queue.h"
#include "tusk/file_settings.h"

inline constexpr int32_t FILE_defaultPriority = 100;
inline constexpr int32_t FILE_unpackMargin = 1028;
inline constexpr uint32_t FILE_HEAP_ALIGN_SECTORS = 0x40;
inline constexpr int ASYNCFILE_MAX_NODES = 256;

int FILE_exists(const char* path);
int32_t FILE_getSize(const char* path);
int32_t FILE_sizeOf(const char* path);
void* FILE_loadAlloc(const char* path, uint32_t heapFlags);
void* FILE_loadAllocSize(const char* path, int32_t* size, uint32_t heapFlags);
// Bytes read; 0 when the open fails or fewer bytes than the file holds (up to limit) arrived.
int32_t FILE_loadInto(const char* path, void* buffer, int32_t limit);
int32_t FILE_readInto(const char* path, void* buffer, int32_t limit);
int32_t FILE_getUnpackedSize(const char* path);
// Loads the file into the buffer, unpacking LzPack data; returns the bytes in the buffer or 0.
int32_t FILE_loadUnpacked(const char* path, void* buffer, int32_t capacity);

int FILE_openWait(const char* path, uint32_t openFlags, int32_t priority, OpenFile** file);
int32_t FILE_readWait(OpenFile* file, int32_t offset, void* buffer, int32_t count, int32_t priority);
int FILE_closeWait(OpenFile* file, int32_t priority);
int32_t FILE_sizeWait(OpenFile* file, int32_t priority);
// The chunk size in force (the default when the settings hold none).
int32_t FILE_chunkSize();

struct AsyncFileNode {
    uint32_t handle;
    AsyncFileNode* next;
    int32_t total;
    int32_t waiting;
    int32_t cancelled;
    void* buffer;
    uint32_t runningOp;
    OpenFile* file;
    int32_t offset;
    int32_t limit;
    uint8_t* write;
    uint32_t heapFlags;
    int32_t expected;
    int32_t failed;
};
// The fields the load service shares with its callers come first, in this order.
static_assert(offsetof(AsyncFileNode, next) == 4 && offsetof(AsyncFileNode, buffer) == 20 &&
              offsetof(AsyncFileNode, runningOp) == 24 && offsetof(AsyncFileNode, offset) == 32 &&
              offsetof(AsyncFileNode, write) == 40);

int ASYNCFILE_init(int count, uint32_t heapFlags);
uint32_t ASYNCFILE_load(const char* path, uint32_t heapFlags);
uint32_t ASYNCFILE_loadInto(const char* path, void* buffer, int32_t limit);
int ASYNCFILE_getStatus(uint32_t handle);
// 1 with the loaded bytes; -1 for an unknown, cancelled or failed load (null buffer, size 0).
int ASYNCFILE_wait(uint32_t handle, void** buffer, int32_t* size);
int ASYNCFILE_cancel(uint32_t handle);
