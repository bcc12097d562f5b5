// The file system's settings block and its service hook.
#pragma once

#include <cstddef>
#include <cstdint>

using FileAllocHook = void* (*)(const char* name, int32_t size, uint32_t heapFlags);
using FileFreeHook = void (*)(void* block);
// Mode 0: a disc wait is pumping (negative: give up); mode 1: may work be done synchronously now.
using FileServiceHook = int32_t (*)(int32_t mode, int32_t zero);

struct FileSysSettings {
    uint32_t size;
    FileAllocHook allocHook;
    FileFreeHook freeHook;
    FileServiceHook serviceHook;
    const char* hostPrefix;
    const char* discSubfolder;
    uint8_t useUmd;
    uint8_t singleHandle;
    uint8_t unused[2];
    int32_t chunkSize;
    uint8_t threadedUmdReads;
    uint8_t ignoreOpenLimit;
    uint8_t useHost0;
    uint8_t pad;
};
static_assert(sizeof(FileSysSettings) == 36);
static_assert(offsetof(FileSysSettings, hostPrefix) == 16 && offsetof(FileSysSettings, useUmd) == 24 &&
              offsetof(FileSysSettings, chunkSize) == 28 && offsetof(FileSysSettings, useHost0) == 34);

inline constexpr int32_t FILE_DEFAULT_CHUNK_SIZE = 0x20000;
inline constexpr int32_t FILE_MAX_CHUNK_SIZE = 0x100000;

int FILESYS_getSettings(FileSysSettings* block);
int FILESYS_setSettings(const FileSysSettings* block);
// The stored block, for the file system's own modules.
FileSysSettings& FILESYS_settings();

// Pumps the service hook (or, without one, the kernel callbacks); returns its answer.
int32_t FILESYS_service();
// Above 0 while a service hook call is in progress.
int32_t FILESYS_serviceDepth();
// The service hook's answer to (1, 0), or `fallback` without a hook.
int32_t FILESYS_askService(int32_t fallback);

// Allocation through the installed hooks (null without an alloc hook).
void* FILESYS_alloc(const char* name, int32_t size, uint32_t heapFlags);
void FILESYS_free(void* block);
