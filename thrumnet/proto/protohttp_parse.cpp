// Text parsing for the HTTP client.
#include "thrumnet/proto/protohttp_parse.h"

#include <cstring>

#include "thrumnet/base/netutil.h"

namespace {

constexpr int32_t kMaxDecimal = 0x7FFFFFFF;

// Blanks here are all characters below '!', control characters included; the terminator ends the
// loop.
const char* SkipBlanks(const char* text) {
  while (*text != 0 && static_cast<unsigned char>(*text) < '!') {
    ++text;
  }
  return text;
}

// The terminator is below '!' too, so the host loop cannot run past the end of the URL.
bool EndsHost(unsigned char c) { return c < '!' || c == '/' || c == ':' || c == '?' || c >= 0x80; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads decimal digits; false when there is none or the value passes 2^31 - 1.
bool ReadDecimal(const char* text, int32_t* value) {
  if (*text < '0' || *text > '9') {
    return false;
  }
  // The value is at most 2^31 - 1 before each step, so multiplying by ten cannot overflow 64 bits
  // and the check can follow the addition.
  int64_t number = 0;
  while (*text >= '0' && *text <= '9') {
    number = number * 10 + (*text++ - '0');
    if (number > kMaxDecimal) {
      return false;
    }
  }
  *value = static_cast<int32_t>(number);
  return true;
}

}  // namespace

// For "https:" followed by "//h:81/a" the scheme is "https", the host "h", the port 81, and the
// result points at "/a". The outputs must have the sizes given by the constants in the header.
const char* ProtoHttpParseUrl(const char* url, char* scheme, char* host, int32_t* port) {
  url = SkipBlanks(url);
  scheme[0] = 0;
  int32_t letters = 0;
  while (url[letters] >= 'a' && url[letters] <= 'z') {
    ++letters;
  }
  if (letters > 0 && letters < PROTOHTTP_SCHEME_SIZE && url[letters] == ':') {
    std::memcpy(scheme, url, letters);
    scheme[letters] = 0;
    url += letters + 1;
  }
  url = SkipBlanks(url);
  if (url[0] == '/' && url[1] == '/') {
    url += 2;
  }
  int32_t length = 0;
  while (!EndsHost(static_cast<unsigned char>(url[length]))) {
    // A host that is too long is cut at 255 characters, but length keeps counting so that the URL
    // position ends up behind the whole name.
    if (length < PROTOHTTP_HOST_SIZE - 1) {
      host[length] = url[length];
    }
    ++length;
  }
  host[length < PROTOHTTP_HOST_SIZE - 1 ? length : PROTOHTTP_HOST_SIZE - 1] = 0;
  url += length;
  *port = 0;
  if (*url == ':') {
    ++url;
    int32_t value = 0;
    while (*url >= '0' && *url <= '9') {
      value = value * 10 + (*url++ - '0');
      if (value > 0xFFFF) {
        value = 0xFFFF + 1;  // keeps reading the digits without overflowing
      }
    }
    *port = value > 0xFFFF ? 0 : value;
  }
  return SkipBlanks(url);
}

int32_t ProtoHttpFindHeaderEnd(const char* data, int32_t length) {
  // Needs all four bytes within length, so a header end split over two reads is found after the
  // second.
  for (int32_t i = 0; i + 4 <= length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
      return i + 4;
    }
  }
  return -1;
}

// Each field is searched with a leading line feed, so its name matches only at the start of a
// line.
ProtoHttpHeaderInfo ProtoHttpParseHeaderText(const char* header) {
  ProtoHttpHeaderInfo info{};
  info.http10 = std::strncmp(header, "HTTP/1.0", 8) == 0;

  const char* code = header;
  while (*code != 0 && *code != ' ') {
    ++code;
  }
  while (*code == ' ') {
    ++code;
  }
  info.statusCode = 0;
  // The limit stops after six digits at most, which keeps the number within 32 bits. An answer
  // without digits gives 0.
  while (*code >= '0' && *code <= '9' && info.statusCode < 100000) {
    info.statusCode = info.statusCode * 10 + (*code++ - '0');
  }

  info.bodyLength = -1;
  if (const char* field = NetStrIStr(header, "\nContent-Length:")) {
    const char* value = field + std::strlen("\nContent-Length:");
    // Steps over printable characters up to the first digit. The CR of an empty value stops it
    // too, and ReadDecimal then reports the field as malformed.
    while ((*value >= ' ' && *value <= '/') || (*value >= ':' && *value < 0x7F)) {
      ++value;
    }
    info.malformed = !ReadDecimal(value, &info.bodyLength);
    if (info.malformed) {
      info.bodyLength = -1;
    }
  }
  if (const char* field = NetStrIStr(header, "\nLast-Modified:")) {
    info.lastModified = NetParseHttpDate(field + std::strlen("\nLast-Modified:"));
  }
  info.chunked = NetStrIStr(header, "\nTransfer-Encoding: chunked") != nullptr;
  info.close = NetStrIStr(header, "\nConnection: close") != nullptr;
  return info;
}

bool ProtoHttpParseChunkSize(const char* text, int32_t length, int32_t* size) {
  if (length <= 0 || HexDigit(text[0]) < 0) {
    return false;
  }
  int64_t value = 0;
  // Stops at the first character that is no hexadecimal digit, so an extension behind the size is
  // ignored: "1A;x" gives 26.
  for (int32_t i = 0; i < length && HexDigit(text[i]) >= 0; ++i) {
    value = value * 16 + HexDigit(text[i]);
    if (value > kMaxDecimal) {
      return false;
    }
  }
  *size = static_cast<int32_t>(value);
  return true;
}

bool ProtoHttpFindLocation(const char* header, char* url, int32_t size) {
  const char* field = NetStrIStr(header, "\nLocation:");
  if (field == nullptr) {
    return false;
  }
  const char* value = field + std::strlen("\nLocation:");
  while (*value == ' ') {
    ++value;
  }
  int32_t length = 0;
  // The value ends at the first blank, control character or terminator. The size must be at least
  // 1 for the closing zero.
  while (static_cast<unsigned char>(value[length]) >= '!' && length < size - 1) {
    url[length] = value[length];
    ++length;
  }
  url[length] = 0;
  return true;
}
