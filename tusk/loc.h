// Localized string tables (".loc"): UCS-2 texts addressed by number, used in place.
#pragma once

#include <cstdint>

// Header fields, all little-endian and read byte by byte (images need no alignment).
inline constexpr int LOC_HEADER_REMAP_OFFSET = 4;
inline constexpr int LOC_HEADER_FLAGS = 8;
inline constexpr int LOC_HEADER_SELECTOR = 14;
inline constexpr int LOC_HEADER_SECTIONS = 16;
inline constexpr uint32_t LOC_FLAG_REMAP = 1u << 0;

inline constexpr int LOC_SECTION_COUNT = 12;
inline constexpr int LOC_SECTION_OFFSETS = 16;
inline constexpr int LOC_REMAP_COUNT = 8;
inline constexpr int LOC_REMAP_ENTRIES = 16;

// Checks once after loading that every offset of the image lies inside its size bytes and every
// string ends there; returns the image, or null for an image that would send a lookup outside it.
void* LOC_prepareImage(void* image, int32_t size);

// The string of that number inside the image, or null. The text may sit at an odd address:
// read it with LOC_readUnit. A null image gives null.
const uint16_t* LOC_getString(const void* image, int32_t number);

// String index for a 16-bit message number in a remap section, or -1.
int32_t LOC_remapId(uint32_t number, const void* remapSection);

// Number of 16-bit units before the terminating 0.
int32_t LOC_wcslen(const uint16_t* text);

// Unit i of a text at any alignment.
uint16_t LOC_readUnit(const uint16_t* text, int32_t index);
