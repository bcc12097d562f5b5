// The runtime's start-up block and the table of host callbacks: the only way
// the script engine reaches memory, files, text, sound and the clock.
#pragma once

#include <cstddef>
#include <cstdint>

// Forward declarations are enough, since these types appear below only behind pointers.
struct VexObject;
struct MovieFile;
struct VexTextDescription;
struct DateFields;

// Sizes of the runtime's fixed tables; every word is a signed count.
struct VexInitParams {
  // kVexDefaultInitParams fills this struct by position, so a field moved or inserted here needs
  // the same change there. Counting along, the ninth initializer, 384, is valueStackCapacity and
  // the thirteenth, 128, is registerCount.
  int32_t buttonListCapacity;        // 0
  int32_t keyEventListCapacity;      // 1
  int32_t keyListenerCapacity;       // 2
  int32_t actionQueueCapacity;       // 3
  int32_t intervalCount;             // 4
  int32_t renderedButtonCapacity;    // 5
  int32_t newInstanceCapacity;       // 6
  int32_t inputQueueCapacity;        // 7
  int32_t valueStackCapacity;        // 8
  int32_t auxStackCapacity;          // 9
  int32_t delayedReleaseCapacity;    // 10
  int32_t internBucketCount;         // 11
  int32_t registerCount;             // 12
  int32_t removedLevelCapacity;      // 13
  // The two flags are single bytes behind fourteen 4-byte words, which puts them at offsets 56 and
  // 57.
  uint8_t textFieldDefaultFlag;      // kept, never acted on
  uint8_t spareFlag;                 // kept, never acted on
};

// Word index times four gives the offset: word 8 is at byte 32, word 12 at byte 48.
static_assert(offsetof(VexInitParams, valueStackCapacity) == 32);
static_assert(offsetof(VexInitParams, registerCount) == 48);
static_assert(offsetof(VexInitParams, removedLevelCapacity) == 52);
static_assert(offsetof(VexInitParams, textFieldDefaultFlag) == 56);
static_assert(offsetof(VexInitParams, spareFlag) == 57);
// The fields end at byte 58; the 4-byte alignment of int32_t rounds the size up to 60.
static_assert(sizeof(VexInitParams) == 60);

// The defaults used when the host gives no block.
inline constexpr VexInitParams kVexDefaultInitParams = {
    512, 512, 64, 256, 64, 256, 384, 64, 384, 32, 256, 1024, 128, 8, 0, 0};

// 42 slots, filled by the host before the pools are made. A slot that the
// runtime tests before calling is optional; the others must be set.
struct VexAuxCallbacks {
  // The number behind each slot is its word index, so slot n sits at byte 4 * n. A new slot goes
  // at the end, or the later ones all move.
  void* (*alloc)(uint32_t size);                                         // 0
  void (*free)(void* block);                                             // 1
  // VexHostFreeUnsized has this signature, so it can be stored here directly.
  void (*freeSized)(void* block, uint32_t size);                         // 2
  void (*assertFail)();                                                  // 3
  void (*setBackgroundColor)(uint32_t rgb);                              // 4
  // Variadic arguments are promoted by the language: a float passed here reaches the host as a
  // double, and a char or short as an int.
  void (*print)(const char* format, ...);                                // 5
  int (*recordInputBytes)(const void* bytes, int32_t count);             // 6
  void (*recordInputNote)(const char* text);                             // 7
  void (*loadMovieFile)(const char* path, MovieFile* file);              // 8
  void (*releaseMovieData)(void* hostLevel);                             // 9
  void (*movieFileLoaded)(const void* constants);                        // 10
  void (*movieAttached)(const char* moviePath, const char* targetPath);  // 11
  int (*fsCommand)(const char* command, const char* argument);           // 12
  VexObject* (*loadVariables)(const char* url);                          // 13
  VexObject* (*loadVariablesNoUrl)();                                    // 14
  void (*setExternVariable)(const char* name, const char* value);        // 15
  VexObject* (*getExternVariable)(const char* name);                     // 16
  int (*sendVariables)(const char* url, const char* window, const char* method,
                       const char* variables, int kind);                 // 17
  // Text, sound, bitmap and shape handles are all plain void pointers, so the compiler won't
  // notice one kind passed to another kind's slot.
  void* (*createText)(VexTextDescription* description);                  // 18
  void (*releaseText)(void* text, uint32_t flags);                       // 19
  void (*drawText)(void* text, int mode);                                // 20
  void* (*findSound)(void* hostLevel, int32_t character, const char* exportName);  // 21
  void (*releaseSound)(void* sound);                                     // 22
  int (*playSound)(void* sound, const char* exportName);                 // 23
  void (*playLevelSound)();                                              // 24
  void* (*makeBitmap)(void* hostLevel, int32_t character);               // 25
  void (*releaseBitmap)(void* image);                                    // 26
  int (*bindBitmap)(void* hostLevel, int32_t character, void* image);    // 27
  void* (*makeShape)(void* hostLevel, int32_t character);                // 28
  void (*releaseShape)(void* shape);                                     // 29
  // The pointer carries no length. This slot and the next have the same type but differ in how
  // many floats they name, six against eight, so swapping them compiles and makes the reader run
  // past the end of the shorter array.
  void (*setMatrix)(const float* sixFloats);                             // 30
  void (*setColorTransform)(const float* eightFloats);                   // 31
  void (*drawShape)(void* shape, int mode);                              // 32
  void (*renderCustomControl)(const char* type, const char* targetPath, void* renderObject,
                              const char* members);                      // 33
  int (*customControlWantsMembers)(void* renderObject);                  // 34
  int (*hitTestShape)(VexObject* instance, float x, float y);            // 35
  void (*getDateTime)(DateFields* record, int local);                    // 36
  // The total comes before the loaded count, and both slots share one signature; a table filled by
  // position must keep that order.
  int32_t (*getBytesTotal)(const char* moviePath, int kind);             // 37
  int32_t (*getBytesLoaded)(const char* moviePath, int kind);            // 38
  void (*dollarVariableNotice)(const char* name);                        // 39
  // Height comes before width, the reverse of the usual order, and the types can't tell them
  // apart.
  float (*getStageHeight)();                                             // 40
  float (*getStageWidth)();                                              // 41
};

// The offsets below also take function pointers to be 4 bytes wide; a 64-bit build stops here
// first, with a readable message.
static_assert(sizeof(void*) == 4, "the runtime's records are laid out for 32-bit words");
// These checks pin chosen slots. An insertion shifts the next pinned slot and fails the build, but
// the order of the slots between two pinned ones has to be kept by hand.
static_assert(offsetof(VexAuxCallbacks, freeSized) == 2 * 4);
static_assert(offsetof(VexAuxCallbacks, print) == 5 * 4);
static_assert(offsetof(VexAuxCallbacks, fsCommand) == 12 * 4);
static_assert(offsetof(VexAuxCallbacks, createText) == 18 * 4);
static_assert(offsetof(VexAuxCallbacks, makeBitmap) == 25 * 4);
static_assert(offsetof(VexAuxCallbacks, setMatrix) == 30 * 4);
static_assert(offsetof(VexAuxCallbacks, getDateTime) == 36 * 4);
static_assert(offsetof(VexAuxCallbacks, dollarVariableNotice) == 39 * 4);
static_assert(offsetof(VexAuxCallbacks, getStageWidth) == 41 * 4);
// Catches a slot added behind the last pinned one: 42 slots make 168 bytes, and a forty-third
// would make 172.
static_assert(sizeof(VexAuxCallbacks) == 42 * 4);

// The one table the host fills; empty at program start.
extern VexAuxCallbacks gVexAuxCallbacks;

// Slot 2 when the host leaves it empty: forwards to slot 1 and drops the size.
void VexHostFreeUnsized(void* block, uint32_t size);
