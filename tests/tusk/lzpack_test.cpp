/*
 * Checks the LzPack decoder on streams written out byte by byte and on streams from the test-side
 * encoder. A stream is a header with the unpacked size, then commands that carry literals and
 * copies from earlier output, then an end command. The hand-made streams pin down header forms,
 * overlapping copies and refusals, which give a result of 0. The encoded ones cover round trips,
 * the length scan and unpacking inside a single buffer, where LZPACK_inPlaceLead tells how far the
 * stream must lie behind the output's start.
 */
#include "tusk/lzpack.h"

#include "file_test_support.h"

#include <cstring>

using filetest::Bytes;

namespace {

class LzPackTest : public ::testing::Test {
protected:
    void SetUp() override { scratch = filetest::makeScratchDir("lzpack"); }
    void TearDown() override { filetest::removeTree(scratch); }
    std::string scratch;
};

TEST(LzPack, SingleByteRepeatedByACopyOfDistanceOne)
{
    // The header gives size 4. Command 01 00 means one literal, then a copy of 3 bytes from
    // distance 1, so the "a" (0x61) is followed by three more. FC ends the stream: 5 + 2 + 1 + 1
    // makes 9 bytes consumed.
    const Bytes stream = {0x10, 0xFB, 0x00, 0x00, 0x04, 0x01, 0x00, 0x61, 0xFC};
    Bytes out(4, 0);
    int32_t consumed = -1;
    EXPECT_EQ(LZPACK_unpackStream(out.data(), stream.data(), &consumed), 4);
    EXPECT_EQ(consumed, 9);
    EXPECT_EQ(std::string(out.begin(), out.end()), "aaaa");
}

TEST(LzPack, EmptyStreamAndNullStream)
{
    // The size is 0 and the end command follows at once, so 6 bytes are consumed and the output
    // keeps its 7s. A null stream also sets the consumed count, from 6 back to 0.
    const Bytes empty = {0x10, 0xFB, 0x00, 0x00, 0x00, 0xFC};
    uint8_t out[4] = {7, 7, 7, 7};
    int32_t consumed = -1;
    EXPECT_EQ(LZPACK_unpackStream(out, empty.data(), &consumed), 0);
    EXPECT_EQ(consumed, 6);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(LZPACK_unpackStream(out, nullptr, &consumed), 0);
    EXPECT_EQ(consumed, 0);
}

TEST(LzPack, EndCommandCarriesUpToThreeLiterals)
{
    // The low two bits of the end command count its literals: FC has none, FF has three.
    const Bytes stream = {0x10, 0xFB, 0x00, 0x00, 0x03, 0xFF, 'x', 'y', 'z'};
    char out[3] = {};
    EXPECT_EQ(LZPACK_decode(stream.data(), out), 3);
    EXPECT_EQ(std::string(out, 3), "xyz");
}

TEST(LzPack, CopyOverlappingItsOwnOutputRepeatsCyclically)
{
    // Literals "abc" on a 2-byte command: L=3, N=10, D=3.
    const uint8_t b0 = static_cast<uint8_t>(((10 - 3) << 2) | 3);
    // b0 comes to 0x1F, and the byte after it holds the distance minus one, so 2 means 3. The copy
    // is longer than its distance and must run forward byte by byte, reading bytes it has just
    // written; a block copy would miss them. 3 literals and 10 copied bytes make 13.
    const Bytes stream = {0x10, 0xFB, 0x00, 0x00, 13, b0, 2, 'a', 'b', 'c', 0xFC};
    char out[13] = {};
    EXPECT_EQ(LZPACK_decode(stream.data(), out), 13);
    EXPECT_EQ(std::string(out, 13), "abcabcabcabca");
}

// headerSize is what the header states, decodedSize what decoding yields. They differ for kinds
// whose size can be read but whose data is not decoded.
struct HeaderCase {
    Bytes stream;
    int32_t headerSize;
    int32_t decodedSize;
};

TEST(LzPack, HeaderFormsAndKinds)
{
    // The decodable streams end in FE, an end command with two literals, "hi". Sizes are
    // big-endian: 00 01 00 is 256. The packed size counts the whole stream, header included: 0x0B
    // is 11 bytes for id 0x11, and 0x0D is 13 for id 0x91.
    const HeaderCase cases[] = {
        // id 0x11: packed size in bytes 2-4, unpacked in 5-7.
        {{0x11, 0xFB, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x02, 0xFE, 'h', 'i'}, 2, 2},
        // id 0x91: both fields 4 bytes wide.
        {{0x91, 0xFB, 0, 0, 0, 0x0D, 0, 0, 0, 0x02, 0xFE, 'h', 'i'}, 2, 2},
        // id 0x90: a 4-byte unpacked size only.
        {{0x90, 0xFB, 0, 0, 0, 0x02, 0xFE, 'h', 'i'}, 2, 2},
        // Other kinds have a size but are not decoded.
        {{0x1E, 0xFB, 0x00, 0x01, 0x00, 0xFC}, 256, 0},
        {{0xC6, 0xFB, 0, 0, 0, 9, 0xFC}, 9, 0},
        // Not LzPack at all.
        {{0x10, 0xFA, 0x00, 0x00, 0x02, 0xFE, 'h', 'i'}, 0, 0},
        {{0x12, 0xFB, 0x00, 0x00, 0x02, 0xFE, 'h', 'i'}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << std::hex << int(c.stream[0]));
        EXPECT_EQ(LZPACK_readHeaderSize(c.stream.data()), c.headerSize);
        EXPECT_EQ(LZPACK_getUnpackedSize(c.stream.data()), c.headerSize);
        // The buffer holds just two bytes, though one header states 256. Kinds that aren't decoded
        // must leave the dashes untouched.
        char out[2] = {'-', '-'};
        EXPECT_EQ(LZPACK_decompress(c.stream.data(), out), c.decodedSize);
        EXPECT_EQ(std::string(out, 2), c.decodedSize ? "hi" : "--");
    }
}

TEST(LzPack, MalformedStreamsStopWithZero)
{
    // In the first stream, 00 04 has no literals and copies 3 bytes from distance 5, with nothing
    // written yet. In the second, FF brings three literals where the header allows two.
    const Bytes cases[] = {
        // Distance 5 before anything was written.
        {0x10, 0xFB, 0x00, 0x00, 0x03, 0x00, 0x04, 0xFC},
        // Output beyond the header's size.
        {0x10, 0xFB, 0x00, 0x00, 0x02, 0xFF, 'a', 'b', 'c'},
    };
    for (const auto& stream : cases) {
        uint8_t out[8] = {};
        EXPECT_EQ(LZPACK_unpackStream(out, stream.data(), nullptr), 0);
    }
    // A stream cut before its end command.
    const Bytes cut = {0x10, 0xFB, 0x00, 0x00, 0x08, 0xE1, 'a', 'b', 'c', 'd', 'e'};
    uint8_t out[8] = {};
    // Command E1 announces 8 literals, matching the header's size, but only 5 bytes follow. The
    // bounded call knows the stream's length and must stop there.
    EXPECT_EQ(LZPACK_unpackBounded(out, 8, cut.data(), static_cast<int32_t>(cut.size()), nullptr), 0);
    // An output buffer smaller than the unpacked size.
    const Bytes fine = {0x10, 0xFB, 0x00, 0x00, 0x04, 0x01, 0x00, 0x61, 0xFC};
    EXPECT_EQ(LZPACK_unpackBounded(out, 3, fine.data(), static_cast<int32_t>(fine.size()), nullptr), 0);
    // A capacity equal to the unpacked size is enough; no spare byte is needed.
    EXPECT_EQ(LZPACK_unpackBounded(out, 4, fine.data(), static_cast<int32_t>(fine.size()), nullptr), 4);
}

TEST_F(LzPackTest, EncoderRoundTripsForEveryHeaderId)
{
    // The long one reaches the far distances of the 4-byte copy form.
    const std::pair<const char*, size_t> cases[] = {{"0x10", 160000}, {"0x11", 20000}, {"0x90", 20000}, {"0x91", 20000}};
    for (const auto& [id, size] : cases) {
        SCOPED_TRACE(id);
        const Bytes data = filetest::compressibleData(size, 11);
        const Bytes packed = filetest::lzpackEncode(scratch, data, std::string("--id ") + id);
        ASSERT_GT(packed.size(), 8u);
        // Packing to less than half shows that the encoder really used copies, so the round trip
        // exercises more than literal runs.
        EXPECT_LT(packed.size(), data.size() / 2);
        Bytes out(data.size());
        int32_t consumed = 0;
        EXPECT_EQ(LZPACK_unpackStream(out.data(), packed.data(), &consumed), int32_t(data.size()));
        EXPECT_EQ(consumed, int32_t(packed.size()));
        EXPECT_EQ(out, data);
    }
}

TEST_F(LzPackTest, LengthScanWalksCommandsWithoutExpanding)
{
    for (const Bytes& data : {filetest::compressibleData(50000, 3), filetest::randomData(999, 4), Bytes{}}) {
        const Bytes packed = filetest::lzpackEncode(scratch, data);
        Bytes padded = packed;
        // The padding consists of end commands, so a scan that ran past the first one would report
        // a length that is too large.
        padded.insert(padded.end(), 16, 0xFC);  // bytes after the stream are not counted
        int32_t length = 0;
        EXPECT_EQ(LZPACK_scanLength(padded.data(), &length), int32_t(data.size()));
        EXPECT_EQ(length, int32_t(packed.size()));
        EXPECT_EQ(LZPACK_scanLength(padded.data(), nullptr), int32_t(data.size()));
    }
    EXPECT_EQ(LZPACK_scanLength(nullptr, nullptr), 0);
}

TEST_F(LzPackTest, InPlaceUnpackWithTheComputedLead)
{
    for (const Bytes& data : {filetest::compressibleData(60000, 5), filetest::randomData(5000, 6)}) {
        const Bytes packed = filetest::lzpackEncode(scratch, data);
        // The lead is the least distance from the output's start to the stream's start at which
        // writing never overtakes the bytes still to be read. With less, the decoder would
        // overwrite commands before using them.
        const int32_t lead = LZPACK_inPlaceLead(packed.data(), int32_t(packed.size()));
        ASSERT_GE(lead, 0);
        // Stream at the end of a buffer that leaves exactly the lead in front of it.
        const size_t capacity = std::max(data.size(), size_t(lead) + packed.size());
        // The stream sits flush with the buffer's end while the output grows from the front, so
        // the two overlap as unpacking proceeds.
        const size_t position = capacity - packed.size();
        ASSERT_GE(position, size_t(lead));
        Bytes buffer(capacity, 0);
        std::memcpy(buffer.data() + position, packed.data(), packed.size());
        EXPECT_EQ(LZPACK_unpackBounded(buffer.data(), int32_t(capacity), buffer.data() + position,
                                       int32_t(packed.size()), nullptr),
                  int32_t(data.size()));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    }
}

TEST_F(LzPackTest, IncompressibleDataNeedsMoreLeadThanItsHeader)
{
    const Bytes data = filetest::randomData(4096, 8);
    const Bytes packed = filetest::lzpackEncode(scratch, data, "--literals-only");
    // Literal runs cost one command byte per 112 bytes, so the output gains on the input.
    EXPECT_GT(packed.size(), data.size());
    // 4096 literals need 37 runs of at most 112, each with its own command byte. Reading therefore
    // stays ahead of writing, and the stream may start where the output does.
    EXPECT_EQ(LZPACK_inPlaceLead(packed.data(), int32_t(packed.size())), 0);
    const Bytes matched = filetest::lzpackEncode(scratch, Bytes(4096, 'q'));
    // A repeated byte is the other extreme: few stream bytes expand to 4096, so the stream must
    // start almost that far behind the output's start.
    EXPECT_GT(LZPACK_inPlaceLead(matched.data(), int32_t(matched.size())), 4000);
    // Without its last byte the stream has no complete end, and the lead is reported as -1.
    EXPECT_EQ(LZPACK_inPlaceLead(matched.data(), int32_t(matched.size()) - 1), -1);
}

}  // namespace
