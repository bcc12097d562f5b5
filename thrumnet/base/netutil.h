// Stateless helpers of the network library: bounded text, byte order, socket addresses and
// their texts, calendar conversions and the HTTP date parser.
#pragma once

#include <cstddef>
#include <cstdint>

// The library's socket address: family (native order, 2 is IPv4), then port and IPv4
// address most significant byte first, then 8 bytes that are zero except after a receive,
// where bytes 8 to 11 of the record hold the receive time in milliseconds.
struct NetSockaddr {
  uint16_t family;
  uint8_t data[14];
};
static_assert(sizeof(NetSockaddr) == 16);

inline constexpr uint16_t NET_AF_INET = 2;

int32_t NetFormat(char* buffer, int32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
char* NetStrIStr(const char* text, const char* pattern);
int32_t NetStrICmp(const char* a, const char* b);
int32_t NetStrNICmp(const char* a, const char* b, uint32_t count);
char* NetStrCopy(char* destination, const char* source, int32_t size);
int32_t NetStrCopyN(char* destination, int32_t size, const char* source, int32_t count);
int32_t NetStrCat(char* destination, const char* source, int32_t size);

uint16_t SocketHtons(uint16_t value);
uint16_t SocketNtohs(uint16_t value);
uint32_t SocketHtonl(uint32_t value);
uint32_t SocketNtohl(uint32_t value);

// IPv4 fields of a NetSockaddr; addresses and ports in host order.
void SockaddrInit(NetSockaddr* address, uint16_t family);
uint16_t SockaddrInGetPort(const NetSockaddr* address);
void SockaddrInSetPort(NetSockaddr* address, uint16_t port);
uint32_t SockaddrInGetAddr(const NetSockaddr* address);
void SockaddrInSetAddr(NetSockaddr* address, uint32_t hostAddress);
// Receive time stored by a receive in bytes 8 to 11.
uint32_t SockaddrInGetMisc(const NetSockaddr* address);
void SockaddrInSetMisc(NetSockaddr* address, uint32_t value);

int32_t SockaddrCompare(const NetSockaddr* a, const NetSockaddr* b);
int32_t SockaddrSetAddrText(NetSockaddr* address, const char* text);
char* SockaddrGetAddrText(const NetSockaddr* address, char* buffer, int32_t size);
const char* SocketAddrToText(uint32_t hostAddress);  // static buffer, overwritten by each call
uint32_t SocketTextToAddr(const char* text);
int32_t SockaddrSetText(NetSockaddr* address, const char* text);

// Result bits of NetParseAddrPort.
inline constexpr int32_t NET_PARSE_ADDR = 1;
inline constexpr int32_t NET_PARSE_PORT = 2;
inline constexpr int32_t NET_PARSE_PORT2 = 4;
int32_t NetParseAddrPort(uint32_t* address, uint16_t* port, uint16_t* secondPort, const char* text);

// Peer address texts of the lobby and ping records ("$" and the infrastructure address in
// hexadecimal, or "$" and the MAC address in ad-hoc mode).
inline constexpr int32_t NET_ADDR_TEXT_SIZE = 64;
int32_t NetAddrFromText(void* output, int32_t size, const char* text);
int32_t NetAddrToText(char* output, const void* address);

struct NetCalendar {
  int32_t seconds;
  int32_t minutes;
  int32_t hours;
  int32_t monthDay;  // 1-31
  int32_t month;     // 0-11
  int32_t years;     // since 1900
  int32_t weekDay;   // 0 Sunday; not filled by NetTimeToCalendar
  int32_t yearDay;   // 0-365
  int32_t daylight;  // always 0
};
static_assert(sizeof(NetCalendar) == 36);

uint32_t NetTimeLocal();
NetCalendar* NetTimeToCalendar(NetCalendar* calendar, uint32_t seconds);
uint32_t NetCalendarToTime(const NetCalendar* calendar);
uint32_t NetParseHttpDate(const char* text);
