// File devices: paths are normalised and tagged with a device number, then the four devices
// are asked in order; the first that takes a request carries it out.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t FILEDEV_NONE = 0;
inline constexpr uint8_t FILEDEV_DISC = 1;
inline constexpr uint8_t FILEDEV_HOST = 2;
inline constexpr uint8_t FILEDEV_MEMSTICK = 4;

inline constexpr int FILEDEV_MODE_DISC = 1;
inline constexpr int FILEDEV_MODE_HOST = 2;

inline constexpr int FILEDEV_MAX_HOST_FILES = 10;
inline constexpr int FILEDEV_MAX_MEMSTICK_FILES = 5;
inline constexpr int FILEDEV_ASYNC_PRIORITY = 21;

// Bit 0 of the call flags: a call the stream cache makes for its own files.
inline constexpr uint32_t FILEDEV_CALL_STREAM = 1;

inline uint32_t FILEDEV_makeHandle(uint8_t device, uint32_t low) { return (uint32_t(device) << 24) | (low & 0xFFFFFF); }
inline uint8_t FILEDEV_handleDevice(uint32_t handle) { return uint8_t(handle >> 24); }
inline uint32_t FILEDEV_handleLow(uint32_t handle) { return handle & 0xFFFFFF; }

struct UmdPrecacheEntry;

struct FileHandleSlot {
    char path[256];
    uint32_t flags;
    uint8_t inUse;
};
static_assert(offsetof(FileHandleSlot, flags) == 256 && offsetof(FileHandleSlot, inUse) == 260);

// The interface each device implements; non-zero when the device took the request.
class FileDevice {
public:
    virtual int open(const char* path, const char* normalised, uint8_t device, uint32_t flags, uint32_t* handle,
                     int* result, uint32_t callFlags) = 0;
    virtual int read(uint32_t handle, void* buffer, int32_t offset, int32_t count, int* result,
                     uint32_t callFlags) = 0;
    virtual int close(uint32_t handle, int* result, uint32_t callFlags) = 0;
    virtual int size(uint32_t handle, const char* path, int32_t* size, uint32_t callFlags) = 0;
    virtual void wait() = 0;
    virtual void poll() = 0;

protected:
    ~FileDevice() = default;
};

void FILEDEV_init(int fileCount, int useUmd, UmdPrecacheEntry* precache, FileHandleSlot* handles,
                  int precacheCount);
// False (with an empty out buffer) when the path names no known device or does not fit.
bool FILEDEV_normalisePath(char* path, char* out, uint8_t* device);
void FILEDEV_getRoot(char* out);
int FILEDEV_mode();

int FILEDEV_open(char* path, uint32_t flags, uint32_t* handle, uint32_t callFlags);
int FILEDEV_read(uint32_t handle, void* buffer, int32_t offset, int32_t count, uint32_t callFlags);
int FILEDEV_close(uint32_t handle, uint32_t callFlags);
int32_t FILEDEV_size(uint32_t handle, char* path, uint32_t callFlags);
int FILEDEV_waitAll();
int FILEDEV_pollAll();
int FILEDEV_pollUpdate(int argument, int lateness);
// 1 when every byte was written; a disc handle writes nothing and gives 0.
int FILEDEV_write(uint32_t handle, const void* buffer, int32_t offset, int32_t count);

int FILEDEV_registerHandle(const char* path, uint32_t flags);
void FILEDEV_releaseHandle(int slot);
int FILEDEV_currentSlot();
void FILEDEV_switchToSlot(int slot);

const char* FILEDEV_hostPrefix();
void FILEDEV_setHostPrefix(const char* prefix);
int FILEDEV_openCount(uint8_t device);
