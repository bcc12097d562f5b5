#pragma once
// Big-file archives: an index of named entries followed by their bytes.
// Lookups work on the index (or the whole archive) held in memory.

#include <cstdint>

// 1 (0xC0 0xFB), 2 ("BIGF"), 3 ("BIG" and a digit), 0 for no big file.
int32_t BIGFILE_headerType(const void* header);
int32_t BIGFILE_headerLength(const void* header);
int32_t BIGFILE_getCount(const void* header);
// 8 with a valid trailer (filling the outs when given), else 0.
int32_t BIGFILE_trailerLength(const void* header, int32_t* version, uint32_t* number);

// With a name: the first entry with that name (ASCII case ignored); with a
// null name: the entry at index. Returns the entry's name inside the header,
// or null with both outs 0.
const char* BIGFILE_findEntry(const void* header, const char* name, int32_t index, uint32_t* offset,
                              uint32_t* size);
uint32_t BIGFILE_getOffset(const void* header, const char* name);

// Address of the named entry inside a whole archive in memory; null when
// absent or at offset 0.
void* BIGFILE_findInImage(void* image, const char* name);
void* BIGFILE_lookupInImage(void* image, const char* name);
