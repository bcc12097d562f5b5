/*
 * Keeps the one settings block of the file system and serves everything from it. Callers swap it
 * in and out as sized copies, while the service, allocation and free wrappers look up their hook
 * in it on each call, so a newly stored hook takes effect at once.
 */
#include "tusk/file_settings.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/kernel_callback.h"
#include "tusk/file_device.h"
#include "tusk/thread.h"

namespace {

FileSysSettings defaultSettings()
{
    FileSysSettings s{};
    s.size = sizeof(FileSysSettings);
    s.hostPrefix = "host1:";
    s.chunkSize = FILE_DEFAULT_CHUNK_SIZE;
    return s;
}

FileSysSettings gSettings = defaultSettings();
std::atomic<int32_t> gServiceDepth{0};

uint32_t copiedBytes(uint32_t size)
{
    return std::min<uint32_t>(size, sizeof(FileSysSettings));
}

}  // namespace

FileSysSettings& FILESYS_settings()
{
    return gSettings;
}

int FILESYS_getSettings(FileSysSettings* block)
{
    gSettings.hostPrefix = FILEDEV_hostPrefix();
    if (block->size > sizeof(FileSysSettings))
        std::memset(static_cast<void*>(block), 0, block->size);
    const uint32_t callerSize = block->size;
    std::memcpy(static_cast<void*>(block), &gSettings, copiedBytes(callerSize));
    return 1;
}

int FILESYS_setSettings(const FileSysSettings* block)
{
    // Clearing first means fields past the end of a shorter block become zero instead of keeping
    // their earlier values. A 28-byte block stops just before chunkSize, which then reads 0, not
    // 0x20000.
    if (block->size < sizeof(FileSysSettings))
        std::memset(static_cast<void*>(&gSettings), 0, sizeof(gSettings));
    std::memcpy(static_cast<void*>(&gSettings), block, copiedBytes(block->size));
    FILEDEV_setHostPrefix(gSettings.hostPrefix);
    if (gSettings.chunkSize > FILE_MAX_CHUNK_SIZE)
        SYS_fatalf("Error: Your file chunk size is too large (max 1024K).\n");
    return 1;
}

int32_t FILESYS_service()
{
    if (!gSettings.serviceHook) {
        sceKernelCheckCallback();
        return 0;
    }
    // A counter rather than a flag, so a hook that pumps again brings it to 2 and the inner return
    // still leaves it above 0.
    ++gServiceDepth;
    const int32_t answer = gSettings.serviceHook(0, 0);
    --gServiceDepth;
    return answer;
}

int32_t FILESYS_serviceDepth()
{
    return gServiceDepth;
}

int32_t FILESYS_askService(int32_t fallback)
{
    return gSettings.serviceHook ? gSettings.serviceHook(1, 0) : fallback;
}

void* FILESYS_alloc(const char* name, int32_t size, uint32_t heapFlags)
{
    return gSettings.allocHook ? gSettings.allocHook(name, size, heapFlags) : nullptr;
}

void FILESYS_free(void* block)
{
    if (block && gSettings.freeHook)
        gSettings.freeHook(block);
}
