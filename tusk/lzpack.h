#pragma once
// LzPack: the LZ-style compression of the data files.

#include <cstdint>

// Unpacks a whole stream; returns the header's unpacked size (0 for a null or
// malformed stream) and, when consumed is given, the stream bytes read.
int32_t LZPACK_unpackStream(void* output, const void* stream, int32_t* consumed);

// As LZPACK_unpackStream, but never writes more than outputCapacity bytes nor
// reads more than streamLength bytes; a stream that would gives 0.
int32_t LZPACK_unpackBounded(void* output, int32_t outputCapacity, const void* stream,
                             int32_t streamLength, int32_t* consumed);

// Kind 0x10 only; 0 for anything else.
int32_t LZPACK_decode(const void* stream, void* output);
int32_t LZPACK_decompress(const void* stream, void* output);

// Unpacked size for every recognised kind, 0 when not LzPack.
int32_t LZPACK_readHeaderSize(const void* stream);
int32_t LZPACK_getUnpackedSize(const void* stream);
// As LZPACK_readHeaderSize, reading no more than streamLength bytes; 0 when the header doesn't fit.
int32_t LZPACK_readHeaderSizeBounded(const void* stream, int32_t streamLength);

// Unpacked size from a 3-byte header; when length is given, the stream's
// total length in bytes.
int32_t LZPACK_scanLength(const void* stream, int32_t* length);

// Lead (bytes between the output start and the packed stream) that an in-place
// unpack of this stream needs so the output never overtakes the unread input;
// -1 when the stream is malformed or runs past streamLength.
int32_t LZPACK_inPlaceLead(const void* stream, int32_t streamLength);
