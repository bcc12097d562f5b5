/*
 * Forwards allocation requests to the core heap; the object pair also stamps memory with a fill
 * pattern, while the remaining wrappers add nothing of their own.
 */
#include "app/allocators.h"

#include <climits>

#include "tusk/mem.h"
#include "tusk/memops.h"

void* AppNewObject(size_t size) {
  // The heap takes a signed 32-bit size, so a larger value would not survive the cast below.
  if (size > size_t(INT32_MAX)) return nullptr;
  void* object = MEM_alloc("object", int32_t(size), 0);
  if (object) MEM_fill(object, APP_OBJECT_FILL, int32_t(size));
  return object;
}

void AppDeleteObject(void* object) {
  if (!object) return;
  // Has to come before the free, and covers the size the heap reports because the caller passes
  // none.
  MEM_fill(object, APP_OBJECT_FILL, MEM_getBlockSize(object));
  MEM_free(object);
}

void* NetMemAlloc(int32_t size, NetMemTag, int32_t) { return MEM_alloc("Alloc", size, 0); }

void NetMemFree(void* pointer, NetMemTag, int32_t) { MEM_free(pointer); }

void* AppAlloc(int32_t size, const char* name) { return MEM_alloc(name, size, 0); }

void* AppAllocAligned(int32_t size, const char* name, uint32_t flags) { return MEM_alloc(name, size, flags); }

void AppFreeSized(void* block, int32_t) { MEM_free(block); }

void AppFree(void* block) { MEM_free(block); }
