// The read simulator: serves disc opens and reads from a capture held in memory.
#include <cstdio>
#include <cstring>

#include "tusk/file_device.h"
#include "tusk/file_internal.h"
#include "tusk/file_qload.h"
#include "tusk/umd.h"
#include "tusk/umd_emu.h"

namespace {

// One read's result on its way to the caller: pending until the bytes are copied, then done until
// pollResult takes it.
struct Delivery {
    void* buffer = nullptr;
    const uint8_t* data = nullptr;
    int32_t bytes = 0;
    int32_t result = 0;
    bool pending = false;
    bool done = false;
};

// The slots and position point into the capture itself, which must stay in memory while the
// simulator is in use.
struct Simulator {
    const uint8_t* start = nullptr;
    const uint8_t* position = nullptr;
    const uint8_t* end = nullptr;
    const UmdCaptureRecord* slots[UMDEMU_HANDLES] = {};
    Delivery delivery;
};

Simulator gSim;

const char* skipLeadingSeparator(const char* path)
{
    return (*path == '/' || *path == '\\') ? path + 1 : path;
}

// Same rounding as the padding captureRead writes; if the two differed, every later header would
// be misread.
size_t alignedData(const UmdCaptureRecord* r)
{
    return (size_t(r->dataLength) + 3) & ~size_t(3);
}

// Walks the records from the read position; calls match(record) until it answers true.
template <typename Match>
const UmdCaptureRecord* findRecord(Match match, const uint8_t** after)
{
    const uint8_t* at = gSim.position;
    // Ends when no whole header is left; at is null when no capture was loaded.
    while (at && size_t(gSim.end - at) >= sizeof(UmdCaptureRecord)) {
        const auto* r = reinterpret_cast<const UmdCaptureRecord*>(at);
        const uint8_t* next = at + sizeof(UmdCaptureRecord) + alignedData(r);
        // A record whose data would run past the end of the capture ends the search.
        if (next > gSim.end)
            break;
        if (match(r)) {
            if (after)
                *after = next;
            return r;
        }
        at = next;
    }
    return nullptr;
}

// Answers -1 for descriptors outside the simulator's range and for closed slots, which makes
// close, size and read harmless on them.
int slotOf(int descriptor)
{
    const int slot = descriptor - int(UMDSIM_DESCRIPTOR_BASE);
    return (slot >= 0 && slot < UMDEMU_HANDLES && gSim.slots[slot]) ? slot : -1;
}

}  // namespace

// Runs from the last character to the first, so swapping the order would no longer match the
// hashes in stored captures. An empty path yields the seed.
uint32_t UMDSIM_hashPath(const char* path, uint32_t seed)
{
    path = skipLeadingSeparator(path);
    uint32_t h = seed;
    for (size_t i = std::strlen(path); i-- > 0;)
        h = h * 33 + uint32_t(int32_t(static_cast<signed char>(FILE_canonicalPathChar(path[i]))));
    return h;
}

int UMDSIM_pathsEqual(const char* a, const char* b)
{
    return QLOAD_pathsEqual(skipLeadingSeparator(a), skipLeadingSeparator(b));
}

// Drops all open slots and any delivery along with the old capture.
void UMDSIM_loadCapture(const uint8_t* start, size_t length)
{
    gSim = Simulator{};
    gSim.start = start;
    gSim.position = start;
    gSim.end = start + length;
}

// Searches from the read position onward, so a file whose records have all been passed cannot be
// opened any more.
int UMDSIM_open(const char* path, int* descriptor)
{
    int slot = 0;
    while (slot < UMDEMU_HANDLES && gSim.slots[slot])
        ++slot;
    if (slot == UMDEMU_HANDLES) {
        std::printf("Warning: Out of simulation handles!\n");
        return 0;
    }
    const char* relative = FILEDEV_relativeToRoot(path);
    const uint32_t hash = UMDSIM_hashPath(relative, UMD_HASH_SEED);
    const UmdCaptureRecord* r = findRecord(
        [&](const UmdCaptureRecord* c) { return c->hash == hash && UMDSIM_pathsEqual(c->path, relative); }, nullptr);
    if (!r) {
        std::printf("Warning: File not found in simulator file: %s\n", path);
        return 0;
    }
    // Any record of the file will do, since only its hash, path and file size are used later.
    gSim.slots[slot] = r;
    *descriptor = int(UMDSIM_DESCRIPTOR_BASE) + slot;
    return 1;
}

int UMDSIM_close(int descriptor)
{
    const int slot = slotOf(descriptor);
    if (slot >= 0)
        gSim.slots[slot] = nullptr;
    return 0;
}

int32_t UMDSIM_size(int descriptor)
{
    const int slot = slotOf(descriptor);
    return slot >= 0 ? int32_t(gSim.slots[slot]->fileSize) : 0;
}

// Serves a read only if a record from the current position on has the same file, offset and exact
// byte count. A return of 1 means the data was delivered; the byte count comes from
// UMDSIM_pollResult.
int UMDSIM_read(int descriptor, int32_t offset, void* buffer, int32_t count)
{
    const int slot = slotOf(descriptor);
    if (slot < 0)
        return 0;
    const UmdCaptureRecord* opened = gSim.slots[slot];
    const uint8_t* after = nullptr;
    const UmdCaptureRecord* r = findRecord(
        [&](const UmdCaptureRecord* c) {
            // A record never delivers more than the data stored behind it.
            return c->hash == opened->hash && c->bytesRead == uint32_t(count) && c->bytesRead <= c->dataLength &&
                   c->offset == uint32_t(offset) && UMDSIM_pathsEqual(c->path, opened->path);
        },
        &after);
    if (!r) {
        std::printf("Error: Read data not found for simulation from %s!  Halting read..\n", opened->path);
        return 0;
    }
    // Moves past the match for all descriptors, so records skipped on the way are not served later
    // and reads must follow the captured order.
    gSim.position = after;
    gSim.delivery = Delivery{buffer, reinterpret_cast<const uint8_t*>(r + 1), int32_t(r->bytesRead),
                             int32_t(r->bytesRead), true, false};
    UMDSIM_deliver();
    return 1;
}

void UMDSIM_deliver()
{
    Delivery& d = gSim.delivery;
    if (!d.pending)
        return;
    std::memcpy(d.buffer, d.data, size_t(d.bytes));
    d.pending = false;
    d.done = true;
}

int32_t UMDSIM_pollResult()
{
    // A delivered read of zero bytes answers 0, so -1 is left to mean that nothing is ready.
    if (!gSim.delivery.done)
        return -1;
    gSim.delivery.done = false;
    return gSim.delivery.result;
}
