/*
 * Unpacks LZ-style streams and answers questions about them without unpacking: the declared size,
 * the packed length and the room an in-place unpack needs. A stream is a short header followed by
 * commands that mix literal bytes with copies from earlier output, up to an end command. Header
 * and command decoding sit in parseHeader and readCommand, while unpacking, length scan and lead
 * calculation each run their own loop on top of them. No state is kept between calls.
 */
#include "tusk/lzpack.h"

#include <climits>

#include "tusk/byte_order.h"

namespace {

constexpr uint8_t kMarker = 0xFB;
constexpr int32_t kUnbounded = INT32_MAX;

struct Header {
    int32_t length;
    int32_t unpackedSize;
};

struct Command {
    int32_t bytes;
    int32_t literals;
    int32_t copyLength;
    int32_t distance;
    bool end;
};

bool isAcceptedKind(uint8_t id)
{
    // The mask drops bits 0 and 7, which parseHeader reads as the layout of the size fields, so
    // 0x10, 0x11, 0x90 and 0x91 all count as kind 0x10.
    switch (id & 0x7E) {
    case 0x10: case 0x18: case 0x1A: case 0x1E: case 0x30: case 0x32: case 0x34: case 0x46:
        return true;
    default:
        return false;
    }
}

bool isDecodedId(uint8_t id)
{
    return id == 0x10 || id == 0x11 || id == 0x90 || id == 0x91;
}

// wideAllowed: the 4-byte flag is honoured (the length scan ignores it).
bool parseHeader(const uint8_t* s, int32_t available, bool wideAllowed, Header* header)
{
    // Bit 7 widens the size fields from 3 to 4 bytes and bit 0 puts an extra field in front of the
    // unpacked size. With wide fields allowed, 0x10 gives a 5-byte header, 0x11 gives 8, 0x90
    // gives 6 and 0x91 gives 10.
    const int width = (wideAllowed && (s[0] & 0x80)) ? 4 : 3;
    const int32_t length = 2 + ((s[0] & 0x01) ? width : 0) + width;
    if (available < length)
        return false;
    // The unpacked size is the last field, so it is addressed back from the header's end whether
    // or not the extra field is there.
    const uint32_t size = BYTES_readBigEndian(s + length - width, width);
    if (size > static_cast<uint32_t>(INT32_MAX))
        return false;
    header->length = length;
    header->unpackedSize = static_cast<int32_t>(size);
    return true;
}

bool readCommand(const uint8_t* s, int32_t available, Command* c)
{
    if (available < 1)
        return false;
    const uint32_t b0 = s[0];
    *c = Command{1, 0, 0, 0, false};
    if (b0 < 0x80) {
        c->bytes = 2;
    } else if (b0 < 0xC0) {
        c->bytes = 3;
    } else if (b0 < 0xE0) {
        c->bytes = 4;
    }
    // The first byte alone fixes the command's length, so this one test covers the operand bytes
    // read below.
    if (available < c->bytes)
        return false;
    if (b0 < 0x80) {
        // Short form: 0 to 3 literals, copy of 3 to 10, distance 1 to 1024. Bytes 0x25 0x10 give 1
        // literal, a copy of 4 and distance 256 + 16 + 1 = 273.
        c->literals = b0 & 3;
        c->copyLength = ((b0 >> 2) & 7) + 3;
        c->distance = ((b0 & 0x60) << 3) + s[1] + 1;
    } else if (b0 < 0xC0) {
        c->literals = s[1] >> 6;
        c->copyLength = (b0 & 0x3F) + 4;
        c->distance = ((s[1] & 0x3F) << 8) + s[2] + 1;
    } else if (b0 < 0xE0) {
        c->literals = b0 & 3;
        c->copyLength = ((b0 & 0x0C) << 6) + s[3] + 5;
        c->distance = ((b0 & 0x10) << 12) + (s[1] << 8) + s[2] + 1;
    } else if (b0 < 0xFC) {
        // Literals only, in multiples of four from 4 to 112; a remainder of 1 to 3 has to travel
        // in a copy command or the end command.
        c->literals = ((b0 & 0x1F) << 2) + 4;
    } else {
        c->literals = b0 & 3;
        c->end = true;
    }
    return true;
}

}  // namespace

int32_t LZPACK_unpackBounded(void* output, int32_t outputCapacity, const void* stream,
                             int32_t streamLength, int32_t* consumed)
{
    if (consumed)
        *consumed = 0;
    if (!stream)
        return 0;
    const auto* in = static_cast<const uint8_t*>(stream);
    auto* out = static_cast<uint8_t*>(output);
    Header header;
    if (!parseHeader(in, streamLength, true, &header) || header.unpackedSize > outputCapacity)
        return 0;
    const int32_t total = header.unpackedSize;
    int32_t r = header.length;
    int32_t o = 0;
    for (;;) {
        Command c;
        if (!readCommand(in + r, streamLength - r, &c))
            return 0;
        r += c.bytes;
        // Comparing with what is left, rather than adding to r or o, keeps the test from
        // overflowing when streamLength is kUnbounded.
        if (c.literals > streamLength - r || c.literals > total - o)
            return 0;
        // Byte by byte, forward: the stream may sit inside the output buffer.
        for (int32_t i = 0; i < c.literals; ++i)
            out[o++] = in[r++];
        // The end command's own 0 to 3 literals have been written by now, so the test has to come
        // after the literal loop.
        if (c.end)
            break;
        // A distance beyond o would read from before the output's start.
        if (c.distance > o || c.copyLength > total - o)
            return 0;
        // A distance shorter than the copy length repeats bytes written by this same loop:
        // distance 1 fills with the last byte. A memcpy would break that.
        for (int32_t i = 0; i < c.copyLength; ++i, ++o)
            out[o] = out[o - c.distance];
    }
    if (consumed)
        *consumed = r;
    return total;
}

int32_t LZPACK_unpackStream(void* output, const void* stream, int32_t* consumed)
{
    return LZPACK_unpackBounded(output, kUnbounded, stream, kUnbounded, consumed);
}

int32_t LZPACK_decode(const void* stream, void* output)
{
    const auto* in = static_cast<const uint8_t*>(stream);
    if (!in || in[1] != kMarker || !isDecodedId(in[0]))
        return 0;
    return LZPACK_unpackStream(output, stream, nullptr);
}

int32_t LZPACK_decompress(const void* stream, void* output)
{
    return LZPACK_decode(stream, output);
}

int32_t LZPACK_readHeaderSizeBounded(const void* stream, int32_t streamLength)
{
    const auto* in = static_cast<const uint8_t*>(stream);
    if (!in || streamLength < 2 || in[1] != kMarker || !isAcceptedKind(in[0]))
        return 0;
    Header header;
    return parseHeader(in, streamLength, true, &header) ? header.unpackedSize : 0;
}

int32_t LZPACK_readHeaderSize(const void* stream)
{
    return LZPACK_readHeaderSizeBounded(stream, kUnbounded);
}

int32_t LZPACK_getUnpackedSize(const void* stream)
{
    return LZPACK_readHeaderSize(stream);
}

int32_t LZPACK_scanLength(const void* stream, int32_t* length)
{
    if (!stream)
        return 0;
    const auto* in = static_cast<const uint8_t*>(stream);
    Header header;
    // Cannot fail here: a 3-byte size is at most 0xFFFFFF and the length is unbounded, so header
    // is filled in.
    parseHeader(in, kUnbounded, false, &header);
    if (length) {
        int32_t r = header.length;
        Command c;
        do {
            readCommand(in + r, kUnbounded, &c);
            // Copies take no stream bytes beyond the command itself, so copyLength is not counted.
            r += c.bytes + c.literals;
        } while (!c.end);
        *length = r;
    }
    return header.unpackedSize;
}

int32_t LZPACK_inPlaceLead(const void* stream, int32_t streamLength)
{
    const auto* in = static_cast<const uint8_t*>(stream);
    Header header;
    if (!in || !parseHeader(in, streamLength, true, &header))
        return -1;
    int32_t r = header.length;
    // 64 bits, because o is compared with the unpacked size only after a command's bytes have been
    // added.
    int64_t o = 0;
    int64_t lead = 0;
    for (;;) {
        Command c;
        if (!readCommand(in + r, streamLength - r, &c))
            return -1;
        r += c.bytes;
        if (c.literals > streamLength - r)
            return -1;
        r += c.literals;
        o += c.literals + c.copyLength;
        // Literals advance input and output equally, so the gap can only grow through a copy and
        // one look per command is enough. With 50 bytes out and 20 read, the stream must start at
        // least 30 bytes into the buffer.
        if (o - r > lead)
            lead = o - r;
        if (o > header.unpackedSize)
            return -1;
        if (c.end)
            break;
    }
    return static_cast<int32_t>(lead);
}
