// One walk of the disc's ISO 9660 tree into walk records.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "tusk/byte_order.h"
#include "tusk/file_internal.h"
#include "tusk/file_settings.h"
#include "tusk/umd.h"

namespace {

constexpr int kBufferSectors = 4;
constexpr int kBufferBytes = kBufferSectors * UMD_SECTOR_SIZE;
// The cache spans 64 chunks of 32 sectors from here, which is sectors 16 to 2063.
constexpr uint32_t kCacheFirstLbn = 16;
constexpr int kCacheChunks = 64;
constexpr int kChunkSectors = 32;
constexpr int kChunkBytes = kChunkSectors * UMD_SECTOR_SIZE;
constexpr int kVolumeDescriptorLbn = 16;
// 33 bytes precede the name, and a name has at least one byte.
constexpr int kMinRecordLength = 34;
constexpr int kErrorWalkedBefore = -4;
constexpr int kErrorFull = -1;

// State of one walk. The buffer is shared by all levels of the recursion, so its contents do not
// survive a descent.
struct Walk {
    IsoWalkRecord* records = nullptr;
    int capacity = 0;
    int count = 0;
    uint8_t buffer[kBufferBytes] = {};
};

bool gWalked = false;
uint8_t* gChunks[kCacheChunks] = {};
// Chunks are filled strictly in order: those below this index hold data.
int gFilledChunks = 0;

bool fillChunk(int k)
{
    if (!gChunks[k])
        gChunks[k] = static_cast<uint8_t*>(FILESYS_alloc("umdvd fs chunk", kChunkBytes, 256));
    if (!gChunks[k])
        return false;
    // Bytes the read leaves unwritten stay zero, which walkDirectory takes as the end of a
    // sector's records.
    std::memset(gChunks[k], 0, kChunkBytes);
    const int fd = UMD_openRetry("umd0:", IO_O_RDONLY, 0);
    if (fd < 0)
        return false;
    // The umd0: device is addressed in sectors, so both the count and the offset are sector
    // numbers, not bytes.
    UMD_readBlocking(fd, gChunks[k], kChunkSectors, int32_t(kCacheFirstLbn + k * kChunkSectors), 1);
    sceIoClose(fd);
    return true;
}

void freeCache()
{
    for (auto& chunk : gChunks) {
        FILESYS_free(chunk);
        chunk = nullptr;
    }
    gFilledChunks = 0;
}

// Copies the identifier (by its length byte), without a ";1"-style version suffix.
void copyIdentifier(const uint8_t* record, char* out, size_t outSize)
{
    size_t length = std::min<size_t>(record[32], outSize - 1);
    std::memcpy(out, record + 33, length);
    out[length] = '\0';
    if (char* version = std::strchr(out, ';'))
        *version = '\0';
}

// Appends one record and links it into the tree. Indexes are stored as int16_t, so the capacity
// must not exceed 32768. A full table is an error that ends the walk.
int addRecord(Walk& walk, const char* prefix, int parent, int* previous, const uint8_t* r)
{
    if (walk.count >= walk.capacity)
        return kErrorFull;
    char name[256];
    copyIdentifier(r, name, sizeof(name));
    IsoWalkRecord& record = walk.records[walk.count];
    if (std::snprintf(record.path, sizeof(record.path), "%s%s", prefix, name) >= int(sizeof(record.path)))
        return 0;  // a path that does not fit is left out
    // ISO 9660 stores these numbers in both byte orders, the little-endian copy first.
    record.lbn = BYTES_readLe32(r + 2);
    record.size = BYTES_readLe32(r + 10);
    record.parent = int16_t(parent);
    record.firstChild = -1;
    record.nextSibling = -1;
    record.folder = (r[25] & 2) ? 1 : 0;
    // The first entry hangs from its parent, later ones from the sibling before. A left-out path
    // does not change previous, so the chain simply passes over it.
    if (*previous < 0)
        walk.records[parent].firstChild = int16_t(walk.count);
    else
        walk.records[*previous].nextSibling = int16_t(walk.count);
    *previous = walk.count++;
    return 0;
}

// Records all entries of one folder, then descends into its subfolders. Entries of a folder
// therefore lie next to each other in the table, ahead of anything deeper.
int walkDirectory(Walk& walk, const char* prefix, int index)
{
    const uint32_t lbn = walk.records[index].lbn;
    const int sectors = int((walk.records[index].size + UMD_SECTOR_SIZE - 1) / UMD_SECTOR_SIZE);
    int seen = 0;
    int previous = -1;
    for (int s = 0; s < sectors; s += kBufferSectors) {
        const int n = std::min(kBufferSectors, sectors - s);
        ISO_readSectors(lbn + uint32_t(s), n, walk.buffer);
        int pos = 0;
        const int end = n * UMD_SECTOR_SIZE;
        while (pos < end) {
            const int length = walk.buffer[pos];
            const int sectorEnd = (pos / UMD_SECTOR_SIZE + 1) * UMD_SECTOR_SIZE;
            // A zero length (or a record that would cross the sector) ends this sector's records.
            if (length == 0 || length < kMinRecordLength || pos + length > sectorEnd ||
                33 + walk.buffer[pos + 32] > length) {
                pos = sectorEnd;
                continue;
            }
            // The first two records of a folder stand for the folder itself and its parent;
            // recording them would make the recursion endless.
            if (++seen > 2) {
                const int added = addRecord(walk, prefix, index, &previous, walk.buffer + pos);
                if (added < 0)
                    return added;
            }
            pos += length;
        }
    }
    // Starts only after the last sector has been parsed, because the recursive call overwrites
    // walk.buffer.
    for (int child = walk.records[index].firstChild; child >= 0; child = walk.records[child].nextSibling) {
        if (!walk.records[child].folder)
            continue;
        char childPrefix[256];
        // A folder whose path has no room for the slash keeps its own record, but its contents are
        // left out.
        if (std::snprintf(childPrefix, sizeof(childPrefix), "%s/", walk.records[child].path) >= int(sizeof(childPrefix)))
            continue;
        const int result = walkDirectory(walk, childPrefix, child);
        if (result < 0)
            return result;
    }
    return 0;
}

// The root folder's LBN and length through the type-L path table.
bool findRoot(Walk& walk, uint32_t tableLbn, uint32_t tableSize, uint32_t* lbn, uint32_t* size)
{
    const int sectors = std::min<int>(kBufferSectors, int((tableSize + UMD_SECTOR_SIZE - 1) / UMD_SECTOR_SIZE));
    if (sectors <= 0)
        return false;
    ISO_readSectors(tableLbn, sectors, walk.buffer);
    const uint8_t* root = walk.buffer;
    // The root's record: a name of length 1, parent 1.
    if (root[0] != 1 || BYTES_readLe16(root + 6) != 1)
        return false;
    *lbn = BYTES_readLe32(root + 2);
    // A path table entry has no length, so it comes from the root folder's first record, which
    // describes the folder itself. This read overwrites the table that root points into.
    ISO_readSectors(*lbn, 1, walk.buffer);
    *size = BYTES_readLe32(walk.buffer + 10);
    return true;
}

}  // namespace

void ISO_resetForTests()
{
    freeCache();
    gWalked = false;
}

// Answers the number of sectors read, or 0 when the device cannot be opened or a chunk cannot be
// filled. Only a range wholly inside the cached span uses the cache.
int ISO_readSectors(uint32_t lbn, int count, void* buffer)
{
    const uint32_t cacheEnd = kCacheFirstLbn + kCacheChunks * kChunkSectors;
    if (lbn >= kCacheFirstLbn && lbn + uint32_t(count) <= cacheEnd) {
        const int last = int((lbn + uint32_t(count) - 1 - kCacheFirstLbn) / kChunkSectors);
        // All chunks up to the last one needed are loaded: sector 1000 gives 984 / 32 = 30, so
        // chunks 0 to 30 are filled.
        while (gFilledChunks <= last) {
            if (!fillChunk(gFilledChunks))
                return 0;
            ++gFilledChunks;
        }
        for (int i = 0; i < count; ++i) {
            const uint32_t at = lbn + uint32_t(i) - kCacheFirstLbn;
            std::memcpy(static_cast<uint8_t*>(buffer) + i * UMD_SECTOR_SIZE,
                        gChunks[at / kChunkSectors] + (at % kChunkSectors) * UMD_SECTOR_SIZE, UMD_SECTOR_SIZE);
        }
        return count;
    }
    const int fd = UMD_openRetry("umd0:", IO_O_RDONLY, 0);
    if (fd < 0)
        return 0;
    std::memset(buffer, 0, size_t(count) * UMD_SECTOR_SIZE);
    const int32_t got = UMD_readBlocking(fd, buffer, count, int32_t(lbn), 1);
    sceIoClose(fd);
    return got;
}

int ISO_walkDisc(const char*, int capacity, IsoWalkRecord* records)
{
    if (gWalked)
        return kErrorWalkedBefore;
    // Set before anything can fail, so a failed walk also makes later calls answer
    // kErrorWalkedBefore.
    gWalked = true;
    // Being static, the 8 KB buffer takes no stack space.
    static Walk walk;
    walk.records = records;
    walk.capacity = capacity;
    walk.count = 0;
    ISO_readSectors(kVolumeDescriptorLbn, 1, walk.buffer);
    const uint32_t tableSize = BYTES_readLe32(walk.buffer + 132);
    const uint32_t tableLbn = BYTES_readLe32(walk.buffer + 140);
    uint32_t rootLbn = 0, rootSize = 0;
    int result = 0;
    if (capacity < 1 || !findRoot(walk, tableLbn, tableSize, &rootLbn, &rootSize)) {
        result = -2;
    } else {
        // Record 0 is the root, with an empty path; its children get the disc0:/ prefix directly.
        records[0] = IsoWalkRecord{};
        records[0].lbn = rootLbn;
        records[0].size = rootSize;
        records[0].firstChild = -1;
        records[0].nextSibling = -1;
        records[0].folder = 1;
        walk.count = 1;
        result = walkDirectory(walk, "disc0:/", 0);
    }
    // Runs on failure too. A later read in the cached span would fill the chunks again from the
    // first.
    freeCache();
    return result < 0 ? result : walk.count;
}
