// The heap's integrity walk and its text dump.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "tusk/crc16.h"
#include "tusk/log.h"
#include "tusk/mem.h"
#include "tusk/mem_internal.h"

namespace {

// Bounds one MEM_dumpPrint call: 511 characters plus the terminator, with the rest cut off by
// vsnprintf.
constexpr int kDumpPieceSize = 512;

// The heap test comes before the tag is read, since a damaged link may point at memory that is not
// a node at all.
bool isFreeOrSentinelNode(const MemHeap* heap, const MemFreeBlock* node) {
  return node && memIsHeapNode(heap, node) &&
         (node->header.tag == MEM_TAG_FREE || node->header.tag == MEM_TAG_SENTINEL);
}

// Expects memPassesTagTest to have accepted the block first: the free case follows both ring links
// unchecked, while the used case checks its neighbours before reading through them.
bool passesLinkTest(const MemHeap* heap, const MemBlockHeader* block) {
  switch (block->tag) {
    case MEM_TAG_SENTINEL:
      return (block->flags & MEM_IS_SENTINEL) != 0;
    case MEM_TAG_FREE: {
      auto* free = reinterpret_cast<const MemFreeBlock*>(block);
      return free->nextFree->previousFree == free && free->previousFree->nextFree == free;
    }
    case MEM_TAG_USED:
      return block->next && block->previous && memIsHeapNode(heap, block->next) &&
             memIsHeapNode(heap, block->previous) && block->next->previous == block &&
             block->previous->next == block;
    default:
      return false;
  }
}

// The ring from the head forward over free blocks must come back to a sentinel-tagged node,
// and the walk back from there must reach the head. The steps are bounded by the number
// of free blocks the address walk met.
bool ringIsSound(const MemHeap* heap, int freeBlocks) {
  const MemFreeBlock* head = &heap->freeHead;
  const MemFreeBlock* node = head->nextFree;
  // Runs one step more than the count so that the node after the last free block is examined too.
  // With free blocks A and B it passes A and B and breaks on the sentinel; links that circle
  // without a sentinel use up the steps and fail the test below.
  for (int steps = 0; steps <= freeBlocks; ++steps) {
    if (!node || !memIsHeapNode(heap, node)) return false;
    if (node->header.tag != MEM_TAG_FREE || (node->header.flags & MEM_ON_FREE_LIST) == 0) break;
    node = node->nextFree;
  }
  if (!node || node->header.tag != MEM_TAG_SENTINEL) return false;
  node = node->previousFree;
  for (int steps = 0; steps <= freeBlocks; ++steps) {
    if (node == head) return true;
    if (!node || !memIsHeapNode(heap, node) || node->header.tag != MEM_TAG_FREE) return false;
    node = node->previousFree;
  }
  return false;
}

void printBlockLine(const char* name, const MemBlockHeader* block, uint32_t size, uint32_t span, uint16_t crc,
                    bool sound, const char* text) {
  // The address column shows where the data starts, 16 bytes past the header, and the name is
  // padded or cut to 34 characters to keep the columns in line.
  MEM_dumpPrint("%-34.34s %08lx %11lu %11lu %04x %04x %3s %s\n", name,
                static_cast<unsigned long>(memAddress(block) + MEM_HEADER_SIZE), static_cast<unsigned long>(size),
                static_cast<unsigned long>(span), unsigned(block->flags), unsigned(crc), sound ? "ok" : "BAD",
                text);
}

void printDashes() { MEM_dumpPrint("%s\n", std::string(86, '-').c_str()); }

}  // namespace

bool memPassesTagTest(const MemHeap* heap, const MemBlockHeader* block) {
  switch (block->tag) {
    case MEM_TAG_SENTINEL:
      return (block->flags & MEM_IS_SENTINEL) != 0;
    case MEM_TAG_FREE: {
      auto* free = reinterpret_cast<const MemFreeBlock*>(block);
      return (block->flags & MEM_ON_FREE_LIST) != 0 && isFreeOrSentinelNode(heap, free->nextFree) &&
             isFreeOrSentinelNode(heap, free->previousFree);
    }
    case MEM_TAG_USED:
      // A used block without the end marker flag passes on its tag alone. With the flag, the
      // marker text must directly follow the data, 36 bytes from the header for a size of 20, so a
      // write past the end is noticed here.
      if ((block->flags & MEM_END_MARKER) == 0) return true;
      return std::memcmp(reinterpret_cast<const uint8_t*>(block) + MEM_HEADER_SIZE + block->size,
                         MEM_END_MARKER_TEXT, sizeof MEM_END_MARKER_TEXT) == 0;
    default:
      return false;
  }
}

int MEM_checkHeap(int id) {
  MemHeap* heap = memHeapAt(id);
  if (!heap) return 0;
  MemHeapLock lock(heap);
  int freeBlocks = 0;
  const MemBlockHeader* block = heap->firstBlock;
  for (;;) {
    if (!memPassesTagTest(heap, block) || !passesLinkTest(heap, block)) return 0;
    if (block->tag == MEM_TAG_FREE) ++freeBlocks;
    const MemBlockHeader* next = memNextInOrder(heap, block);
    if (!next) break;
    block = next;
  }
  // The walk must have reached the high sentinel, not a broken link.
  if (block != heap->lastBlock || block->next) return 0;
  // The ring is walked last because its step limit needs the full count of free blocks.
  return ringIsSound(heap, freeBlocks) ? 1 : 0;
}

void MEM_checkAllHeaps() {
  for (int id = 0; id < MEM_HEAP_COUNT; ++id) {
    // Ids without a heap are skipped because MEM_checkHeap returns 0 for them as well, which would
    // end the loop.
    if (memHeapAt(id) && !MEM_checkHeap(id)) return;
  }
}

void MEM_dumpPrint(const char* format, ...) {
  char piece[kDumpPieceSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(piece, sizeof piece, format, arguments);
  va_end(arguments);
  // The finished text goes through "%s" so that a percent sign in it is not taken for another
  // format.
  LOG_printf(LOG_ALERT, "%s", piece);
}

void MEM_dumpHeap(int id) {
  MEM_dumpPrint("Name                                Address        Size      Actual Type  CRC Sentinel\n");
  printDashes();
  MemHeap* heap = memHeapAt(id);
  if (!heap) {
    MEM_dumpPrint("Not initialized\n");
    return;
  }
  MemHeapLock lock(heap);
  long totalFree = 0;
  for (MemBlockHeader* block = heap->firstBlock; block; block = memNextInOrder(heap, block)) {
    // Only the tag test runs here, so "ok" does not vouch for the links to neighbouring blocks.
    const bool sound = memPassesTagTest(heap, block);
    const int32_t span = memSpanOf(block);
    if (block->tag == MEM_TAG_FREE) {
      const int32_t hashed = span - int32_t(sizeof(MemFreeBlock));
      const uint16_t crc =
          span > MEM_HEADER_SIZE ? CRC16_update(memDataOf(block) + 8, hashed, MEM_DUMP_CRC_START) : 0;
      // Both size columns show the span, header included: a free block whose next header lies 80
      // bytes on adds 80 to the total.
      printBlockLine("   SPACE ", block, uint32_t(span), uint32_t(span), crc, sound, "");
      totalFree += span;
      continue;
    }
    const bool hashable = block->tag != MEM_TAG_SENTINEL && block->size > 0;
    const uint16_t crc = hashable ? CRC16_update(memDataOf(block), block->size, MEM_DUMP_CRC_START) : 0;
    const char* text = MEM_getBlockTag(memDataOf(block));
    // The last block has no next one to measure against, so its span means nothing and 0 is
    // printed.
    printBlockLine("", block, uint32_t(block->size), block->next ? uint32_t(span) : 0, crc, sound,
                   text ? text : "");
  }
  MEM_dumpPrint("\nTOTAL FREE MEMORY: %ld ($%08lx)\n", totalFree, static_cast<unsigned long>(totalFree));
  printDashes();
}

void MEM_dumpDefaultHeap() { MEM_dumpHeap(MEM_DEFAULT_HEAP); }
