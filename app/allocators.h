// The application's allocation routines handed to the libraries; every block comes from the
// core heap. NetMemAlloc and NetMemFree (thrumnet/base/netmem.h) are defined here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thrumnet/base/netmem.h"

// New and freed objects read as this byte until written or reused.
inline constexpr uint32_t APP_OBJECT_FILL = 0xCBCBCBCB;

// The bodies of the global operator new and delete: a block named "object", filled with
// 0xCB on allocation and on release. Null when the heap cannot supply the block.
void* AppNewObject(size_t size);
void AppDeleteObject(void* object);  // null is ignored

void* AppAlloc(int32_t size, const char* name);
// The flags are the core allocator's heap-flags word (callers pass 0x400).
void* AppAllocAligned(int32_t size, const char* name, uint32_t flags);
void AppFreeSized(void* block, int32_t size);  // the size is not used
void AppFree(void* block);
