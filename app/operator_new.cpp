// The program-wide object allocation: every new-expression of the module's executable ends in
// the core heap. Linked into the executable only; tests and libraries keep the language's own.
//
// On the host the layer that stands in for the console's kernel is C++ too, and it allocates
// before main has made the heap "RAM" (static constructors, the user-memory map that the heap
// itself comes from). Until that heap exists the C library serves; delete tells the two apart
// by address, since the core heap lies in user memory.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "app/allocators.h"
#include "platform/memmap.h"
#include "tusk/mem.h"
#include "tusk/memops.h"
#include "tusk/thread.h"

namespace {

bool fromCoreHeap(const void* object) {
  const MemoryRegion user = PlatformUserMemory();
  return object >= static_cast<const void*>(user.base) && object < static_cast<const void*>(user.base + user.size);
}

void* newObject(size_t size, size_t alignment) {
  if (!MEM_heapExists(MEM_DEFAULT_HEAP)) {
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    return alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, rounded ? rounded : alignment)
                                                 : std::malloc(size ? size : 1);
  }
  if (alignment <= alignof(std::max_align_t)) return AppNewObject(size);
  if (size > size_t(INT32_MAX) || alignment > size_t(INT32_MAX)) return nullptr;
  void* object = MEM_allocAligned("object", int32_t(size), int32_t(alignment), 0, 0);
  if (object) MEM_fill(object, APP_OBJECT_FILL, int32_t(size));
  return object;
}

// A throwing new may not return null, and the program runs without exceptions: an object
// the heap cannot supply stops the program.
void* newOrStop(size_t size, size_t alignment) {
  void* object = newObject(size, alignment);
  if (!object) SYS_fatalf("operator new: no memory for %u bytes\n", unsigned(size));
  return object;
}

void deleteObject(void* object) {
  if (!object) return;
  if (fromCoreHeap(object)) {
    AppDeleteObject(object);
  } else {
    std::free(object);
  }
}

constexpr size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) { return newOrStop(size, kPlain); }
void* operator new[](size_t size) { return newOrStop(size, kPlain); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return newObject(size, kPlain); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return newObject(size, kPlain); }
void* operator new(size_t size, std::align_val_t alignment) { return newOrStop(size, size_t(alignment)); }
void* operator new[](size_t size, std::align_val_t alignment) { return newOrStop(size, size_t(alignment)); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return newObject(size, size_t(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return newObject(size, size_t(alignment));
}

void operator delete(void* object) noexcept { deleteObject(object); }
void operator delete[](void* object) noexcept { deleteObject(object); }
void operator delete(void* object, size_t) noexcept { deleteObject(object); }
void operator delete[](void* object, size_t) noexcept { deleteObject(object); }
void operator delete(void* object, const std::nothrow_t&) noexcept { deleteObject(object); }
void operator delete[](void* object, const std::nothrow_t&) noexcept { deleteObject(object); }
void operator delete(void* object, std::align_val_t) noexcept { deleteObject(object); }
void operator delete[](void* object, std::align_val_t) noexcept { deleteObject(object); }
void operator delete(void* object, size_t, std::align_val_t) noexcept { deleteObject(object); }
void operator delete[](void* object, size_t, std::align_val_t) noexcept { deleteObject(object); }
