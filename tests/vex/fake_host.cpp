/*
 * Backs the script engine with a host that records its allocations, frees and printed text, and
 * builds and dismantles the runtime around each test. The callbacks reach the active host through
 * one static pointer, so one host can be installed at a time. Tear-down releases the runtime in
 * stages, with flushes in between, and then compares the pool counts and the host's block map with
 * empty.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "vex/classes/string_class.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/convert.h"
#include "vex/runtime/function.h"
#include "vex/runtime/host.h"
#include "vex/runtime/names.h"
#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

// The callbacks are plain functions without a context argument, so they find their host here; it
// must be set before the engine allocates.
FakeHost* FakeHost::current = nullptr;

namespace {

void* HostAlloc(uint32_t size) {
  FakeHost* host = FakeHost::current;
  // A failAfter of 2 lets two allocations through and refuses from the third on; a negative value
  // is never counted down.
  if (host->failAfter == 0) {
    return nullptr;
  }
  if (host->failAfter > 0) {
    --host->failAfter;
  }
  void* block = std::malloc(size);
  host->liveBlocks[block] = size;
  ++host->allocations;
  return block;
}

void HostFreeSized(void* block, uint32_t size) {
  FakeHost* host = FakeHost::current;
  auto it = host->liveBlocks.find(block);
  // An unrecorded block is counted but not passed to free, so the test can go on and report it at
  // tear-down.
  if (it == host->liveBlocks.end()) {
    ++host->unknownFrees;
    return;
  }
  // The wrong size is only recorded; the block is still freed, because the host knows it by its
  // address.
  if (it->second != size) {
    ++host->wrongSizeFrees;
  }
  host->liveBlocks.erase(it);
  std::free(block);
}

void HostFree(void* block) {
  FakeHost* host = FakeHost::current;
  auto it = host->liveBlocks.find(block);
  if (it == host->liveBlocks.end()) {
    ++host->unknownFrees;
    return;
  }
  host->liveBlocks.erase(it);
  std::free(block);
}

void HostPrint(const char* format, ...) {
  // Longer text is cut to 511 characters plus the terminator.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  FakeHost::current->printed += text;
  std::fputs(text, stderr);
}

}  // namespace

void FakeHost::Install(bool sizedFree) {
  current = this;
  gVexAuxCallbacks = {};
  gVexAuxCallbacks.alloc = HostAlloc;
  gVexAuxCallbacks.free = HostFree;
  gVexAuxCallbacks.freeSized = sizedFree ? HostFreeSized : VexHostFreeUnsized;
  gVexAuxCallbacks.print = HostPrint;
}

void FakeHost::Uninstall() {
  gVexAuxCallbacks = {};
  current = nullptr;
}

void VexRuntimeTest::Flush() { gVexDelayedRelease->Flush(); }

void VexRuntimeTest::SetUp() {
  host.Install();
  VexRuntime::SetMovieVersion(6);
  VexCreatePools(0x4000, 0x4000, 0x4000, 0x4000);
  gVexDelayedRelease = VexDelayedReleaseList::Create(kVexDefaultInitParams.delayedReleaseCapacity);
  UndefinedValue::Create();
  VexNames::Build(64);
  VexVM::Create(&gVexVM, kVexDefaultInitParams);
  Flush();
}

void VexRuntimeTest::TearDown() {
  // Values left by a test still hold references, so they are popped before the flush that destroys
  // them.
  while (gVexVM.values.top > 0) {
    gVexVM.Pop();
  }
  if (gVexCurrentActivation != nullptr) {
    gVexCurrentActivation->Release();
    gVexCurrentActivation = nullptr;
  }
  Flush();
  StringClass::ReleaseNatives();
  Flush();
  VexInternTable::Destroy();
  VexVM::Destroy(&gVexVM);
  Flush();
  UndefinedValue::Destroy();
  Flush();
  // The list goes after the last Flush, which dereferences it.
  VexDelayedReleaseList::Destroy(gVexDelayedRelease, true);
  gVexDelayedRelease = nullptr;
  // Recycled cells still count as live in their pool, so the free lists are emptied before the
  // leak checks.
  NumberValue::FreeList::Destroy();
  IntegerValue::FreeList::Destroy();
  BooleanValue::FreeList::Destroy();
  StringValue::FreeList::Destroy();
  EXPECT_EQ(gVexStringPool->liveCount, 0) << "string/value pool blocks leaked";
  EXPECT_EQ(gVexObjectPool->liveCount, 0) << "object pool blocks leaked";
  VexDestroyPools();
  // Checked after the pools are destroyed, since their own memory has to be back with the host by
  // then.
  EXPECT_TRUE(host.liveBlocks.empty()) << host.liveBlocks.size() << " host blocks not returned";
  EXPECT_EQ(host.wrongSizeFrees, 0);
  EXPECT_EQ(host.unknownFrees, 0);
  VexRuntime::SetMovieVersion(0);
  host.Uninstall();
}
