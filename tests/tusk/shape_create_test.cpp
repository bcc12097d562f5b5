/*
 * Checks how a chain of shape records is created and freed, on a private heap inside a vector.
 * Allocation hooks log each request and each free, so a test can tell a size refused before the
 * heap was asked from a request the heap could not meet. Successful chains are then walked record
 * by record and measured against the one block that holds them.
 */
#include "tusk/shape.h"

#include "tusk/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kHeap = 41;
constexpr uint32_t kAlignment = 64;

struct HookLog {
    std::vector<MemHookInfo> allocations;
    std::vector<std::string> names;
    std::vector<void*> frees;
};
// Global because the hooks get no context argument; SetUp replaces it with an empty log for each
// test.
HookLog gLog;

void beforeAlloc(MemHookInfo* info)
{
    gLog.allocations.push_back(*info);
    // The text is copied, since the record holds just a pointer to it. A null name becomes an
    // empty string because std::string cannot be built from null.
    gLog.names.push_back(info->name ? info->name : "");
}
void beforeFree(MemHookInfo* info) { gLog.frees.push_back(info->data); }

// SHAPE_create and SHAPE_free on a heap of their own, watched through the allocation hooks.
class ShapeCreate : public ::testing::Test {
protected:
    void SetUp() override
    {
        arena.assign(256 * 1024, 0);
        ASSERT_GT(MEM_createHeap(kHeap, "shape", arena.data(), int32_t(arena.size()), kAlignment, kAlignment, 0, 0,
                                 0, 0),
                  0);
        // Measured, and the hooks set, only once the heap exists, so the log holds nothing but the
        // test's own requests.
        freeAtStart = MEM_getFreeBytes(kHeap);
        gLog = HookLog{};
        MEM_setHooks(beforeAlloc, nullptr, beforeFree, nullptr);
    }
    void TearDown() override
    {
        // Hooks come off before the heap goes, and the heap goes before the arena under it is
        // destroyed with the fixture.
        MEM_setHooks(nullptr, nullptr, nullptr, nullptr);
        MEM_destroyHeap(kHeap);
    }

    std::vector<uint8_t> arena;
    int32_t freeAtStart = 0;
};

TEST_F(ShapeCreate, PalettedImageInOneAlignedBlock)
{
    ShapeRecord* chain = SHAPE_create(8, 8, 8, 32, 0, kHeap, 0, 0);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(gLog.allocations.size(), 1u);
    EXPECT_EQ(gLog.names[0], "SHP8x8x8");
    // The image record takes 144 bytes, and the palette the other 1040: a 16-byte header and 256
    // entries of 4 bytes.
    EXPECT_EQ(gLog.allocations[0].length, 1184);
    EXPECT_EQ(gLog.allocations[0].alignment, 0);
    // Alignment 0 takes the heap's default of 64, and the offset of 16 applies it to the address
    // 16 bytes into the chain, not to its start.
    EXPECT_EQ(gLog.allocations[0].offset, 16);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(chain) + 16) % kAlignment, 0u);
    EXPECT_EQ(MEM_getBlockSize(chain), 1184);
    EXPECT_EQ(chain->type, 0x5D);
    EXPECT_EQ(SHAPE_nextOffset(chain), 144u);
    const ShapeRecord* palette = SHAPE_findPalette(chain);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->type, 0x3B);
    EXPECT_EQ(SHAPE_data(palette)[4 * 200], 200);
    EXPECT_EQ(SHAPE_data(palette)[4 * 200 + 3], 255);

    // All records share one block, so a single free of the first record's address returns the
    // whole chain.
    SHAPE_free(chain);
    ASSERT_EQ(gLog.frees.size(), 1u);
    EXPECT_EQ(gLog.frees[0], chain);
    EXPECT_EQ(MEM_getFreeBytes(kHeap), freeAtStart);
}

TEST_F(ShapeCreate, CommentAndExtraRecords)
{
    ShapeRecord* chain = SHAPE_create(20, 10, 4444, 0, 2, kHeap, 12, 64);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(gLog.names[0], "SHP20x10x4444");
    const ShapeRecord* comment = SHAPE_next(chain);
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment->type, SHAPE_TYPE_COMMENT);
    // 8 bytes in front of the 12 requested for the comment.
    EXPECT_EQ(SHAPE_recordSize(comment), 20);
    const ShapeRecord* extra = SHAPE_next(comment);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->type, SHAPE_TYPE_EXTRA);
    EXPECT_EQ(SHAPE_next(extra), nullptr);
    uint16_t fields[2];
    std::memcpy(fields, reinterpret_cast<const uint8_t*>(extra) + 4, 4);
    EXPECT_EQ(fields[0], 0);  // read as the default length of 64
    EXPECT_EQ(fields[1], SHAPE_EXTRA_SIZED);
    // The last record ends exactly where the block ends, so the computed size and the written
    // records agree.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(extra) + SHAPE_recordSize(extra),
              reinterpret_cast<const uint8_t*>(chain) + MEM_getBlockSize(chain));
    SHAPE_free(chain);
}

TEST_F(ShapeCreate, RefusedSizesAllocateNothing)
{
    struct Case {
        int width, height, format, paletteFormat, mips, comment, extra;
    };
    // At 4 bytes a pixel, 40000 x 40000 needs 6.4 billion bytes, which cut to 32 bits would be a
    // plausible positive 2,105,032,704. With the long comment, 1.0 and 1.2 billion each fit in an
    // int32_t but their sum does not.
    const Case cases[] = {
        {65536, 1, 8, 0, 0, 0, 0},          // the header cannot hold the width
        {1, 65536, 8, 0, 0, 0, 0},
        {65537, 1, 32, 0, 0, 0, 0},
        {40000, 40000, 32, 0, 0, 0, 0},
        {40000, 25000, 32, 0, 0, 0, 0},     // a size above INT32_MAX is refused, never cut short
        {40000, 25000, 8, 32, 0, 1200000000, 0},
        {0, 8, 8, 32, 0, 0, 0},
        {8, 8, 7, 0, 0, 0, 0},
        {8, 8, 8, 24, 0, 0, 0},
        {8, 8, 8, 32, -1, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SHAPE_create(c.width, c.height, c.format, c.paletteFormat, c.mips, kHeap, c.comment, c.extra),
                  nullptr)
            << c.width << "x" << c.height << " format " << c.format;
    EXPECT_TRUE(gLog.allocations.empty());
}

TEST_F(ShapeCreate, AllocationFailure)
{
    // 4 MiB of pixels cannot fit the 256 KiB arena. Unlike a refused size, this request reaches
    // the heap, so the hook logs it once.
    EXPECT_EQ(SHAPE_create(1024, 1024, 32, 0, 0, kHeap, 0, 0), nullptr);
    ASSERT_EQ(gLog.allocations.size(), 1u);
    EXPECT_EQ(gLog.names[0], "SHP1024x1024x32");
    EXPECT_EQ(MEM_getFreeBytes(kHeap), freeAtStart);
}

} // namespace
