// The queue loader, a development facility switched off in this program: load-list recording,
// track handles, and the stream cache that serves listed files from chains of 16 KB blocks.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int QLOAD_TRACK_HANDLES = 16;
inline constexpr int32_t QLOAD_BLOCK_SIZE = 16384;
inline constexpr uint32_t QLOAD_STREAM_BASE = 0xCA4A00;
inline constexpr uint32_t QLOAD_STREAM_END = 0xCA4B00;
inline constexpr int QLOAD_STREAM_SLOTS = 256;

struct QloadSwitches {
    bool loadListRecording;
    bool trackHandles;
    bool streamCache;
};
QloadSwitches& QLOAD_switches();

struct StreamBlock {
    uint8_t* data;
    StreamBlock* next;
    int32_t offset;
};

struct LoadListEntry {
    int32_t size;  // -1: listed but not streamed
    uint8_t noCache;
    uint16_t hash;
    int32_t remaining;
    uint8_t release;
    const char* path;
    StreamBlock* blocks;
};

uint16_t QLOAD_hashPath(const char* path);
int QLOAD_pathsEqual(const char* a, const char* b);

// Recording buffer in memory (the caller owns it).
void QLOAD_setRecordingBuffer(uint8_t* start, size_t capacity);
size_t QLOAD_recordingLength();
void QLOAD_recordLoad(const char* path, int32_t size, uint32_t lbn);
void QLOAD_recordRead(int descriptor, int32_t offset, int32_t count);
// A recorded entry's fields, null when the path has none.
struct LoadListRecord {
    const char* path;
    uint8_t openCount;
    uint32_t size;
    uint32_t lbn;
    uint32_t lastBlock;
    uint32_t sequential;
    uint32_t totalRead;
    const uint8_t* blocks;
};
bool QLOAD_findRecord(const char* path, LoadListRecord* record);

void QLOAD_addTrack(int descriptor, const char* path);
void QLOAD_releaseTrack(int descriptor);

// The stream cache's load list and its free blocks (the caller owns both).
void QLOAD_setLoadList(LoadListEntry* entries, int count);
void QLOAD_addFreeBlock(StreamBlock* block);
int QLOAD_freeBlockCount();
uint32_t QLOAD_openStream(const char* path);
int QLOAD_readStream(uint32_t handle, void* buffer, int32_t offset, int32_t count);
int QLOAD_closeStream(uint32_t handle);
int32_t QLOAD_streamSize(uint32_t handle);
int QLOAD_isStreamHandle(uint32_t handle);
// One step of the pending request; 1 when it is done.
int QLOAD_serveRequest();
int QLOAD_requestActive();

// Back to the start-up state (switches off, nothing recorded or listed).
void QLOAD_reset();
