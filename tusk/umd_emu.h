// Development facilities of the disc layer, all switched off in this program: the disc-timing
// emulation, the read capture and the read simulator that serves reads from a capture.
#pragma once

#include <cstddef>
#include <cstdint>

struct UmdPrecacheEntry;

struct UmdCaptureRecord {
    char path[256];
    uint32_t fileSize;
    uint32_t lbn;
    uint32_t hash;
    uint32_t bytesRead;
    uint32_t dataLength;
    uint32_t offset;
    uint8_t inUse;
    uint8_t undefined[3];
};
static_assert(sizeof(UmdCaptureRecord) == 284);
static_assert(offsetof(UmdCaptureRecord, fileSize) == 256 && offsetof(UmdCaptureRecord, hash) == 264 &&
              offsetof(UmdCaptureRecord, offset) == 276 && offsetof(UmdCaptureRecord, inUse) == 280);

inline constexpr int UMDEMU_RING_SIZE = 121;
inline constexpr int UMDEMU_HANDLES = 16;
inline constexpr int UMDEMU_BLOCK_SECTORS = 16;
inline constexpr int64_t UMDEMU_IDLE_CAP = 10'000'000;
inline constexpr uint32_t UMDSIM_DESCRIPTOR_BASE = 0xAD2300;

struct UmdEmuSwitches {
    bool emulation;
    bool capture;
    bool simulator;
    int32_t reportThresholdMs;  // -1: never report
};
UmdEmuSwitches& UMDEMU_switches();

// The drive model.
int32_t UMDEMU_blockTime(int32_t block);
int32_t UMDEMU_seekTime(int32_t block);
int UMDEMU_accessBlock(int32_t block);
void UMDEMU_idleProgress();
int32_t UMDEMU_headBlock();
int64_t UMDEMU_accumulatedTime();
int32_t UMDEMU_hitRatePercent();

// Hooks of the disc layer.
void UMDEMU_registerHandle(const char* path, int descriptor, const UmdPrecacheEntry* entry);
void UMDEMU_releaseHandle(int descriptor);
void UMDEMU_beginRead(int descriptor, int32_t count, int32_t offset);
void UMDEMU_endRead(int abort, int wait);
int UMDEMU_timeElapsed();
// Back to the start-up state (switches off, head 0, empty ring).
void UMDEMU_reset();

// Capture: records are written through this sink (none: nothing is written).
using UmdCaptureSink = void (*)(const void* data, size_t length);
void UMDSIM_setCaptureSink(UmdCaptureSink sink);
uint32_t UMDSIM_hashPath(const char* path, uint32_t seed);
int UMDSIM_pathsEqual(const char* a, const char* b);
void UMDSIM_captureRead(int descriptor, int32_t count, int32_t offset);

// Simulator over a capture held in memory.
void UMDSIM_loadCapture(const uint8_t* start, size_t length);
int UMDSIM_open(const char* path, int* descriptor);
int UMDSIM_close(int descriptor);
int32_t UMDSIM_size(int descriptor);
int UMDSIM_read(int descriptor, int32_t offset, void* buffer, int32_t count);
// Copies the pending delivery into its buffer and marks it done.
void UMDSIM_deliver();
// The delivered result once done (then cleared), else -1.
int32_t UMDSIM_pollResult();
