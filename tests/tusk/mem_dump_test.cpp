/*
 * Checks the text of a heap dump, line by line, against lines built here from the block headers.
 * The dump is written on the alert channel and captured from stdout, so the fixture switches that
 * channel and the debugger sink on first. The tests cover a fresh heap, used blocks with text and
 * damage, a heap that doesn't exist and the default RAM heap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "mem_test_support.h"
#include "tusk/crc16.h"
#include "tusk/log.h"
#include "tusk/mem.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const char kTitle[] = "Name                                Address        Size      Actual Type  CRC Sentinel\n";
const std::string kDashes = std::string(86, '-') + "\n";

// Rebuilds one row of the dump. The name is padded and cut to 34 characters, so the columns keep
// their places. Numbers are cast to unsigned long to match the format on platforms where the types
// differ.
std::string line(const char* name, uintptr_t data, uint32_t size, uint32_t span, unsigned flags, unsigned crc,
                 const char* state, const char* text) {
  char formatted[512];
  std::snprintf(formatted, sizeof formatted, "%-34.34s %08lx %11lu %11lu %04x %04x %3s %s\n", name, (unsigned long)data,
                (unsigned long)size, (unsigned long)span, flags, crc, state, text);
  return formatted;
}

// The total appears in decimal and in hex: 4096 gives "4096 ($00001000)". The leading line break
// makes the empty line above it.
std::string total(long bytes) {
  char text[128];
  std::snprintf(text, sizeof text, "\nTOTAL FREE MEMORY: %ld ($%08lx)\n", bytes, (unsigned long)bytes);
  return text;
}

// The dump goes to the alert channel; the debugger sink prints it on stdout.
class HeapDumpTest : public HeapTest {
 protected:
  void SetUp() override {
    LOG_init();
    LOG_enableChannel(LOG_SELECT_ALL, 0);
    LOG_enableChannel(LOG_ALERT, 1);
    LOG_enableSink(LOG_SINK_DEBUGGER, 1);
  }
  void TearDown() override {
    LOG_enableChannel(LOG_SELECT_ALL, 0);
    LOG_enableChannel(LOG_ALERT, 1);
    HeapTest::TearDown();
  }
  static std::string dump(int id) {
    CaptureStdout();
    MEM_dumpHeap(id);
    return GetCapturedStdout();
  }
  // The checksum of a free block leaves out its first 24 bytes, so a span of 100 is checked over
  // 76. The start value 0xFBEA is the same as for used blocks.
  static uint16_t freeCrc(const MemBlockHeader* block) {
    return CRC16_update(reinterpret_cast<const uint8_t*>(block) + 24, spanOf(block) - 24, 0xFBEA);
  }
};

TEST_F(HeapDumpTest, FreshHeapShowsTwoSentinelsAndOneSpace) {
  const int32_t span = makeHeap(4096);
  const MemBlockHeader* low = heap_->firstBlock;
  const MemBlockHeader* free = low->next;
  const MemBlockHeader* high = heap_->lastBlock;
  // The address column shows where a block's data begins, 16 bytes after its header's start. The
  // flags column combines the block's kind with the heap's id. For the free block, size and span
  // are the same number, and that number is also the total.
  const std::string expected = kTitle + kDashes +
                               line("", addressOf(low) + 16, 80, uint32_t(spanOf(low)), 0x8000 | kId, 0, "ok", "") +
                               line("   SPACE ", addressOf(free) + 16, uint32_t(span), uint32_t(span), 0x4000 | kId,
                                    freeCrc(free), "ok", "") +
                               line("", addressOf(high) + 16, 0, 0, 0x8100 | kId, 0, "ok", "") + total(span) +
                               kDashes;
  EXPECT_EQ(dump(kId), expected);
}

TEST_F(HeapDumpTest, UsedBlocksShowSizeSpanCrcAndTheirText) {
  makeHeap(4096, 16, 128, 8);
  auto* plain = static_cast<uint8_t*>(MEM_alloc("plain", 5, kFlags));
  std::memcpy(plain, "hello", 5);
  static const char* kLabel = "label";
  auto* labelled = static_cast<uint8_t*>(MEM_alloc("labelled", 4, kFlags | MEM_HAS_TEXT));
  std::memcpy(labelled, "abcd", 4);
  // The block's text is a pointer stored in the block behind its data, here 8 bytes in. The size
  // column and the checksum still cover only the four bytes "abcd".
  std::memcpy(labelled + 8, &kLabel, sizeof kLabel);
  void* empty = MEM_alloc("empty", 0, kFlags);
  // A changed tag must turn the state to BAD without ending the dump: the total is still expected
  // below.
  headerOf(empty)->tag = 0x5858;  // damaged

  const std::string text = dump(kId);
  EXPECT_NE(text.find(line("", addressOf(plain), 5, uint32_t(spanOf(headerOf(plain))), kId,
                           CRC16_update("hello", 5, 0xFBEA), "ok", "")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(line("", addressOf(labelled), 4, uint32_t(spanOf(headerOf(labelled))), kId | MEM_HAS_TEXT,
                           CRC16_update("abcd", 4, 0xFBEA), "ok", "label")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(line("", addressOf(empty), 0, uint32_t(spanOf(headerOf(empty))), kId, 0, "BAD", "")),
            std::string::npos)
      << text;
  // The empty block was allocated last, so the remaining free space follows it directly.
  const MemBlockHeader* free = headerOf(empty)->next;
  EXPECT_NE(text.find(total(spanOf(free))), std::string::npos) << text;
}

TEST_F(HeapDumpTest, MissingHeapSaysNotInitialized) {
  // The title and dashes still appear, but there is no total and no closing row of dashes.
  EXPECT_EQ(dump(kId), kTitle + kDashes + "Not initialized\n");
}

TEST_F(HeapDumpTest, FreshRamHeapDumpTotalsItsFreeSpan) {
  MEM_initRamHeap(MEM_RAM_HEAP_SIZE);
  CaptureStdout();
  MEM_dumpDefaultHeap();
  const std::string text = GetCapturedStdout();
  // MEM_getFreeBytes leaves out the 16 bytes of the free block's header, while the dump counts the
  // whole span: 1000 free bytes would be shown as 1016.
  const int32_t freeSpan = MEM_getFreeBytes(MEM_DEFAULT_HEAP) + 16;
  EXPECT_NE(text.find(total(freeSpan)), std::string::npos) << text;
  EXPECT_NE(text.find("   SPACE "), std::string::npos);
  EXPECT_EQ(text.find("BAD"), std::string::npos);
  // Title, dashes, three blocks, the empty line, the total and the dashes.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  // This test sets up the RAM heap itself, so it also releases it. The checks above use EXPECT,
  // which lets the test go on to this line after a failure.
  MEM_releaseAllHeaps();
}

}  // namespace
