// The disc layer: a precache table from one walk of the disc's ISO 9660 tree, opens by
// logical block number, and sentinel-guarded reads (blocking, polled or on a read thread).
#pragma once

#include <cstddef>
#include <cstdint>

struct UmdPrecacheEntry {
    uint32_t hash;
    uint32_t lbn;
    uint32_t size;
};
static_assert(sizeof(UmdPrecacheEntry) == 12);

struct IsoWalkRecord {
    char path[256];
    uint32_t lbn;
    uint32_t size;
    int16_t parent;
    int16_t firstChild;
    int16_t nextSibling;
    int16_t folder;
};
static_assert(sizeof(IsoWalkRecord) == 272 && offsetof(IsoWalkRecord, lbn) == 256 &&
              offsetof(IsoWalkRecord, parent) == 264 && offsetof(IsoWalkRecord, folder) == 270);

inline constexpr uint32_t UMD_HASH_SEED = 5381;
inline constexpr int UMD_MAX_OPEN_FILES = 10;
inline constexpr int UMD_SECTOR_SIZE = 2048;
// Drive faults and sentinel failures are retried this many times before the fatal stop.
inline constexpr int UMD_RETRY_LIMIT = 8;
// Clock time a ready-wait may last before it counts as a drive fault.
inline constexpr int64_t UMD_READY_WAIT_LIMIT_US = 30'000'000;

uint32_t UMD_hashPath(const char* path, uint32_t seed);
// The read sentinel's two 16-byte halves (which: 0 or 1), as four 32-bit words each.
const uint32_t* UMD_sentinelHalf(int which);

int UMD_start(UmdPrecacheEntry* table, int capacity);
int UMD_isStarted();
int UMD_openLbn(const char* path, uint32_t flags, int* descriptor);
void UMD_close(int descriptor);
int UMD_openCount();
int32_t UMD_getPrecachedSize(const char* path);
int UMD_findPrecached(const char* path, int32_t* size, uint32_t* lbn);
const UmdPrecacheEntry* UMD_findEntry(const char* path);
int UMD_precacheCount();

int UMD_startRead(int descriptor, void* buffer, int32_t offset, int32_t count);
int32_t UMD_readBlocking(int descriptor, void* buffer, int32_t count, int32_t offset, int insist);
int UMD_completeStep();
int UMD_pollStep(int argument, int lateness);
int UMD_waitRead();
int UMD_openRetry(const char* path, int flags, int mode);

// Builds the sorted table; returns the entry count.
int UMD_buildPrecache(int capacity, uint32_t seed, UmdPrecacheEntry* table);
int ISO_walkDisc(const char* root, int capacity, IsoWalkRecord* records);
int ISO_readSectors(uint32_t lbn, int count, void* buffer);
