// MD5 digest (RFC 1321) over a caller-owned context. A copy of a running context
// can be finished for an intermediate digest while the original goes on.
#pragma once
#include <cstdint>

struct Md5Context {
  uint8_t block[64 + 8];  // the slack absorbs the padding's overrun in Md5Final
  uint32_t byteCount;
  uint32_t chain[4];
};

void Md5Init(Md5Context* context);
// A negative length hashes data as a zero-terminated text, without the terminator.
void Md5Update(Md5Context* context, const void* data, int32_t length);
// outputLength above 32: 32 lower-case hex characters and a zero (33 bytes);
// otherwise the first min(outputLength, 16) raw digest bytes. Init again before reuse.
void Md5Final(Md5Context* context, void* output, int32_t outputLength);
