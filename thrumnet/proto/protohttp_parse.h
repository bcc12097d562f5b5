// Text parsing for the HTTP client: URLs, response headers and chunk sizes.
#pragma once

#include <cstdint>

inline constexpr int32_t PROTOHTTP_SCHEME_SIZE = 8;
inline constexpr int32_t PROTOHTTP_HOST_SIZE = 256;

// Splits a URL into scheme (lower-case letters only), host and port (0 when
// absent); returns the path, the rest of the URL as it stands.
const char* ProtoHttpParseUrl(const char* url, char* scheme, char* host, int32_t* port);

// Offset just past the "\r\n\r\n" that ends a header within length bytes, or -1.
int32_t ProtoHttpFindHeaderEnd(const char* data, int32_t length);

// What the response header says about the body. Lengths are -1 when absent.
struct ProtoHttpHeaderInfo {
  int32_t statusCode;
  int32_t bodyLength;
  uint32_t lastModified;
  bool http10;
  bool chunked;
  bool close;
  bool malformed;  // a Content-Length that is not a number in range
};

// header: zero-terminated header text (the blank line already cut off).
ProtoHttpHeaderInfo ProtoHttpParseHeaderText(const char* header);

// Reads a hexadecimal chunk size; false when there is no digit or it is out of range.
bool ProtoHttpParseChunkSize(const char* text, int32_t length, int32_t* size);

// The value of "Location:" (at most size - 1 characters); false when absent.
bool ProtoHttpFindLocation(const char* header, char* url, int32_t size);
