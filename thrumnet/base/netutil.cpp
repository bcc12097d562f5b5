/*
 * Provides bounded string routines, byte swapping and the packing and parsing of IPv4 socket
 * addresses. In a NetSockaddr the port lies in data[0..1] and the address in data[2..5], most
 * significant byte first, while callers pass and receive host-order integers. The text conversions
 * go through the accessors for those bytes, and NetParseAddrPort handles the looser form with
 * ports. Failures show in return values.
 */
#include "thrumnet/base/netutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Folds ASCII letters only. Bytes from 0x80 up count as negative and so sort before the
// terminator.
int foldCase(char byte) {
  int value = static_cast<signed char>(byte);
  return (value >= 'A' && value <= 'Z') ? value + ('a' - 'A') : value;
}

bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }

char gAddrText[20];

}  // namespace

// The size must be at least 1, since the first and last bytes are written unconditionally. The
// result is the length of the untruncated text, so a value of size or more means it was cut.
int32_t NetFormat(char* buffer, int32_t size, const char* format, ...) {
  buffer[0] = 0;
  va_list arguments;
  va_start(arguments, format);
  int32_t length = std::vsnprintf(buffer, size_t(size), format, arguments);
  va_end(arguments);
  buffer[size - 1] = 0;
  return length;
}

// An empty pattern finds nothing, unlike with strstr.
char* NetStrIStr(const char* text, const char* pattern) {
  if (!text || !pattern || !*text || !*pattern) return nullptr;
  size_t patternLength = std::strlen(pattern);
  for (; *text; ++text) {
    if (NetStrNICmp(text, pattern, uint32_t(patternLength)) == 0) return const_cast<char*>(text);
  }
  return nullptr;
}

int32_t NetStrICmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int difference = foldCase(*a) - foldCase(*b);
    if (difference != 0 || *a == 0) return difference;
  }
}

int32_t NetStrNICmp(const char* a, const char* b, uint32_t count) {
  for (; count > 0; --count, ++a, ++b) {
    int difference = foldCase(*a) - foldCase(*b);
    if (difference != 0 || *a == 0) return difference;
  }
  return 0;
}

char* NetStrCopy(char* destination, const char* source, int32_t size) {
  if (size < 1) return destination;
  std::strncpy(destination, source, size_t(size));
  // strncpy leaves no terminator when the source fills the buffer.
  destination[size - 1] = 0;
  return destination;
}

int32_t NetStrCopyN(char* destination, int32_t size, const char* source, int32_t count) {
  if (size < 1) return 0;
  // One byte is reserved for the terminator. A negative count copies nothing and leaves an empty
  // string.
  int32_t limit = count < size - 1 ? count : size - 1;
  int32_t copied = 0;
  while (copied < limit && source[copied] != 0) {
    destination[copied] = source[copied];
    ++copied;
  }
  destination[copied] = 0;
  return copied;
}

// The size is the whole capacity of the destination, not the room left: "ab" plus "cdef" with size
// 5 gives "abcd" and returns 4.
int32_t NetStrCat(char* destination, const char* source, int32_t size) {
  if (size < 1) return 0;
  int32_t length = 0;
  while (length < size - 1 && destination[length] != 0) ++length;
  while (length < size - 1 && *source != 0) destination[length++] = *source++;
  destination[length] = 0;
  return length;
}

// Swaps unconditionally, which fits a little-endian host. A swap undoes itself, so the opposite
// direction calls the same function.
uint16_t SocketHtons(uint16_t value) { return uint16_t((value << 8) | (value >> 8)); }
uint16_t SocketNtohs(uint16_t value) { return SocketHtons(value); }
uint32_t SocketHtonl(uint32_t value) { return __builtin_bswap32(value); }
uint32_t SocketNtohl(uint32_t value) { return SocketHtonl(value); }

void SockaddrInit(NetSockaddr* address, uint16_t family) {
  std::memset(address, 0, sizeof(*address));
  address->family = family;
}

uint16_t SockaddrInGetPort(const NetSockaddr* address) {
  return uint16_t((address->data[0] << 8) | address->data[1]);
}

void SockaddrInSetPort(NetSockaddr* address, uint16_t port) {
  address->data[0] = uint8_t(port >> 8);
  address->data[1] = uint8_t(port);
}

static uint32_t readBigEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

static void writeBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = uint8_t(value >> 24);
  bytes[1] = uint8_t(value >> 16);
  bytes[2] = uint8_t(value >> 8);
  bytes[3] = uint8_t(value);
}

uint32_t SockaddrInGetAddr(const NetSockaddr* address) { return readBigEndian32(address->data + 2); }
void SockaddrInSetAddr(NetSockaddr* address, uint32_t hostAddress) { writeBigEndian32(address->data + 2, hostAddress); }
uint32_t SockaddrInGetMisc(const NetSockaddr* address) { return readBigEndian32(address->data + 6); }
void SockaddrInSetMisc(NetSockaddr* address, uint32_t value) { writeBigEndian32(address->data + 6, value); }

int32_t SockaddrCompare(const NetSockaddr* a, const NetSockaddr* b) {
  if (a->family != b->family) return int32_t(a->family) - int32_t(b->family);
  // For IPv4 only port and address count; the receive time behind them would make two records of
  // the same peer differ.
  size_t compared = a->family == NET_AF_INET ? 6 : 14;
  return std::memcmp(a->data, b->data, compared);
}

// Parts collect in a local array, so the address is written only when all are read. A missing dot
// zeroes the address and returns -1; the port is kept either way. A part without digits counts as
// 0, and text after the fourth part is ignored.
int32_t SockaddrSetAddrText(NetSockaddr* address, const char* text) {
  uint8_t bytes[4];
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    while (isDigit(*text)) value = value * 10 + unsigned(*text++ - '0');
    bytes[part] = uint8_t(value);
    if (part < 3) {
      if (*text != '.') {
        std::memset(address->data + 2, 0, 4);
        return -1;
      }
      ++text;
    }
  }
  std::memcpy(address->data + 2, bytes, 4);
  return 0;
}

char* SockaddrGetAddrText(const NetSockaddr* address, char* buffer, int32_t size) {
  if (size <= 0) return nullptr;
  if (size < 16) {
    buffer[0] = 0;
    return nullptr;
  }
  const uint8_t* bytes = address->data + 2;
  std::snprintf(buffer, size_t(size), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return buffer;
}

const char* SocketAddrToText(uint32_t hostAddress) {
  NetSockaddr address;
  SockaddrInit(&address, NET_AF_INET);
  SockaddrInSetAddr(&address, hostAddress);
  SockaddrGetAddrText(&address, gAddrText, sizeof(gAddrText));
  return gAddrText;
}

uint32_t SocketTextToAddr(const char* text) {
  NetSockaddr address;
  SockaddrInit(&address, NET_AF_INET);
  if (SockaddrSetAddrText(&address, text) < 0) return 0;
  return SockaddrInGetAddr(&address);
}

int32_t SockaddrSetText(NetSockaddr* address, const char* text) {
  SockaddrInit(address, NET_AF_INET);
  uint32_t hostAddress = 0;
  uint16_t port = 0;
  int32_t result = NetParseAddrPort(&hostAddress, &port, nullptr, text);
  SockaddrInSetAddr(address, hostAddress);
  SockaddrInSetPort(address, port);
  return result;
}

static uint16_t readDecimal(const char*& text) {
  unsigned value = 0;
  while (isDigit(*text)) value = value * 10 + unsigned(*text++ - '0');
  // Keeps the low 16 bits, so 65537 reads as 1.
  return uint16_t(value);
}

int32_t NetParseAddrPort(uint32_t* address, uint16_t* port, uint16_t* secondPort, const char* text) {
  while (*text >= 1 && *text <= 32) ++text;
  uint32_t value = 0;
  for (; isDigit(*text) || *text == '.'; ++text) {
    if (*text == '.') {
      // Each dot moves the parts read so far up one byte: "10." makes 0x0A00.
      value <<= 8;
    } else {
      // The digit goes into the lowest byte; a carry runs into the next.
      value = (value & ~0xFFu) + (value & 0xFFu) * 10 + uint32_t(*text - '0');
    }
  }
  *address = value;
  int32_t result = value != 0 ? NET_PARSE_ADDR : 0;
  while (*text != 0 && *text != ':') ++text;
  *port = 0;
  if (*text == ':') {
    ++text;
    *port = readDecimal(text);
    result |= NET_PARSE_PORT;
  }
  if (secondPort) {
    *secondPort = 0;
    if (*text == ':') {
      ++text;
      *secondPort = readDecimal(text);
      result |= NET_PARSE_PORT2;
    }
  }
  return result;
}
