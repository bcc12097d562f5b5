/*
 * Compares the memory routines with the C library over many alignments, lengths and overlaps. Each
 * case fills two equal patterned buffers, runs the routine on one and memcpy, memmove or memset on
 * the other, and then compares the buffers whole, so a stray write into the guard bytes fails as
 * surely as a wrong byte in the range. A few tests use small fixed arrays whose expected bytes can
 * be read off directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tusk/memops.h"

namespace {

constexpr int kSlack = 64;      // guard bytes around every range
constexpr int kMaxLength = 200;

// Two buffers with a known pattern; the C library's result is the reference.
struct Buffers {
  alignas(64) uint8_t mine[kMaxLength + 3 * kSlack];
  alignas(64) uint8_t reference[kMaxLength + 3 * kSlack];
  Buffers() {
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and a byte taken from a
    // nearby wrong place differs from the right one.
    for (size_t index = 0; index < sizeof mine; ++index) mine[index] = reference[index] = uint8_t(index * 7 + 3);
  }
  bool same() const { return std::memcmp(mine, reference, sizeof mine) == 0; }
};

// Offsets 0 to 7 on both sides cover each pairing of source and destination within a word, and
// lengths start at 0.
TEST(MemCopy, MatchesTheCLibraryOverAlignmentsAndLengths) {
  std::vector<uint8_t> source(kMaxLength + 2 * kSlack);
  for (size_t index = 0; index < source.size(); ++index) source[index] = uint8_t(index * 13 + 1);
  for (int sourceOffset = 0; sourceOffset < 8; ++sourceOffset) {
    for (int destinationOffset = 0; destinationOffset < 8; ++destinationOffset) {
      for (int length = 0; length <= kMaxLength; ++length) {
        Buffers buffers;
        MEM_copy(buffers.mine + kSlack + destinationOffset, source.data() + sourceOffset, length);
        std::memcpy(buffers.reference + kSlack + destinationOffset, source.data() + sourceOffset, length);
        ASSERT_TRUE(buffers.same()) << sourceOffset << " " << destinationOffset << " " << length;
      }
    }
  }
}

TEST(MemCopy, NegativeCountCopiesNothing) {
  Buffers buffers;
  const uint8_t source[4] = {9, 9, 9, 9};
  // The count has to be handled as signed: -4 turned into an unsigned size would be a huge copy.
  MEM_copy(buffers.mine + kSlack, source, -4);
  MEM_copyPrefetch(buffers.mine + kSlack, source, -4);
  MEM_move(buffers.mine + kSlack, source, -4);
  MEM_fill(buffers.mine + kSlack, 0xFFFFFFFF, -4);
  EXPECT_TRUE(buffers.same());
}

// A source at 1 (mod 4) and a destination at 2 (mod 4): after three head bytes the two
// can never be word aligned together, so the rest goes byte by byte.
TEST(MemCopy, MisalignedPairCopiesEveryByte) {
  alignas(16) uint8_t source[64];
  alignas(16) uint8_t destination[64] = {};
  for (int index = 0; index < 64; ++index) source[index] = uint8_t(index + 1);
  MEM_copy(destination + 2, source + 1, 50);
  EXPECT_EQ(std::memcmp(destination + 2, source + 1, 50), 0);
  // The copy covers indices 2 to 51, so the bytes at 1 and 52 must keep their zeros.
  EXPECT_EQ(destination[1], 0);
  EXPECT_EQ(destination[52], 0);
}

TEST(MemMove, MatchesTheCLibraryForOverlapsBothWays) {
  // With a positive shift the destination overlaps the source from above, with a negative one from
  // below, and 0 moves a range onto itself.
  for (int shift = -9; shift <= 9; ++shift) {
    for (int start = 0; start < 4; ++start) {
      for (int length = 0; length <= 100; ++length) {
        Buffers buffers;
        uint8_t* mineSource = buffers.mine + kSlack + start;
        uint8_t* referenceSource = buffers.reference + kSlack + start;
        MEM_move(mineSource + shift, mineSource, length);
        std::memmove(referenceSource + shift, referenceSource, length);
        ASSERT_TRUE(buffers.same()) << shift << " " << start << " " << length;
      }
    }
  }
}

TEST(MemMove, ShiftUpByOneDoesNotSmear) {
  uint8_t bytes[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  MEM_move(bytes + 1, bytes, 10);
  // Copying upwards byte by byte would reread what it had just written and spread the first 0 over
  // the whole range. Index 11 lies outside the move and stays 11.
  const uint8_t expected[12] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

TEST(MemFill, MatchesTheCLibraryOverAlignmentsAndLengths) {
  // In each pattern the four bytes are equal, so memset with the low byte is a valid reference at
  // whatever alignment the fill starts.
  for (uint32_t pattern : {0u, 0xFFFFFFFFu, 0xCBCBCBCBu}) {
    for (int offset = 0; offset < 16; ++offset) {
      for (int length = 0; length <= kMaxLength; ++length) {
        Buffers buffers;
        MEM_fill(buffers.mine + kSlack + offset, pattern, length);
        std::memset(buffers.reference + kSlack + offset, int(pattern & 0xFF), length);
        ASSERT_TRUE(buffers.same()) << std::hex << pattern << std::dec << " " << offset << " " << length;
      }
    }
  }
}

TEST(MemFill, OddAddressesGetExactlyTheirBytes) {
  // Lengths just below, at and above 64 combined with odd starts make head and tail bytes
  // necessary on both sides.
  for (int length : {1, 2, 3, 63, 64, 65}) {
    for (int offset : {1, 3, 5, 7}) {
      Buffers buffers;
      MEM_fill(buffers.mine + kSlack + offset, 0xCBCBCBCB, length);
      std::memset(buffers.reference + kSlack + offset, 0xCB, length);
      EXPECT_TRUE(buffers.same()) << offset << " " << length;
    }
  }
}

TEST(MemZero, ClearsTheRange) {
  Buffers buffers;
  MEM_zero(buffers.mine + kSlack + 3, 77);
  std::memset(buffers.reference + kSlack + 3, 0, 77);
  EXPECT_TRUE(buffers.same());
}

TEST(MemCopyPrefetch, MatchesTheCLibraryForEvenCountsBetweenWordAddresses) {
  std::vector<uint32_t> words(kMaxLength);
  // Multiplying by an odd constant gives 200 distinct words, so a word copied from the wrong index
  // is noticed.
  for (size_t index = 0; index < words.size(); ++index) words[index] = uint32_t(index * 0x9E3779B9u);
  const auto* source = reinterpret_cast<const uint8_t*>(words.data());
  for (int sourceOffset : {0, 4, 8}) {
    for (int destinationOffset : {0, 4, 12}) {
      // Counts rise in steps of 2 and the addresses are multiples of 4; odd counts and unaligned
      // addresses are not covered here.
      for (int length = 0; length <= 2 * kMaxLength; length += 2) {
        std::vector<uint8_t> mine(length + 64, 0x5A), reference(length + 64, 0x5A);
        MEM_copyPrefetch(mine.data() + destinationOffset, source + sourceOffset, length);
        std::memcpy(reference.data() + destinationOffset, source + sourceOffset, length);
        ASSERT_EQ(mine, reference) << sourceOffset << " " << destinationOffset << " " << length;
      }
    }
  }
}

}  // namespace
