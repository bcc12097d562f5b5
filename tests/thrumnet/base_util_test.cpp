// The library utilities: bounded text, addresses and their texts, calendar and HTTP dates
// (checked against Python's calendar and email.utils).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "thrumnet/base/netutil.h"

namespace {

// Runs tools/net_dates.py over the request lines; one answer line per request.
std::vector<std::string> ReferenceDates(const std::vector<std::string>& requests) {
  // The requests travel in a temporary file fed to the script's standard input, so their text
  // needs no shell quoting; mkstemp replaces the six X with a unique ending.
  char path[] = "/tmp/net_dates_XXXXXX";
  int fd = mkstemp(path);
  std::string input;
  for (const std::string& request : requests) input += request + "\n";
  EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
  close(fd);
  std::string command = std::string("/usr/bin/python3 ") + TOOLS_DIR + "/net_dates.py < " + path;
  // If the script cannot run, the answers come out short or empty, which the callers catch by
  // comparing the count before they index.
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> answers;
  char line[256];
  while (pipe && std::fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    answers.push_back(text);
  }
  if (pipe) pclose(pipe);
  unlink(path);
  return answers;
}

// Writes the fields in the order of the script's answer line, with years since 1900 and months
// from 0. The day of the week is left out because NetTimeToCalendar does not set it.
std::string CalendarLine(const NetCalendar& calendar) {
  char text[128];
  std::snprintf(text, sizeof(text), "%d %d %d %d %d %d %d", calendar.years, calendar.month, calendar.monthDay,
                calendar.hours, calendar.minutes, calendar.seconds, calendar.yearDay);
  return text;
}

TEST(NetFormat, TruncatesInsideTheBufferAndAnswersTheFullLength) {
  char buffer[8];
  // "abcdef-42" has nine characters. Seven fit beside the terminator, and the answer of 9, which
  // is not below the buffer size, is how a caller sees the cut.
  EXPECT_EQ(NetFormat(buffer, sizeof(buffer), "%s-%d", "abcdef", 42), 9);
  EXPECT_STREQ(buffer, "abcdef-");
  EXPECT_EQ(NetFormat(buffer, sizeof(buffer), "%d", 7), 1);
  EXPECT_STREQ(buffer, "7");
}

TEST(NetStrings, CaseInsensitiveSearch) {
  const char* header = "Content-Length: 5";
  EXPECT_EQ(NetStrIStr(header, "content-length"), header);
  const char* twoLines = "Host: x\r\nContent-Type: a";
  EXPECT_EQ(NetStrIStr(twoLines, "content-TYPE"), twoLines + 9);
  // Unlike strstr, an empty pattern finds nothing.
  EXPECT_EQ(NetStrIStr(header, ""), nullptr);
  EXPECT_EQ(NetStrIStr("", "a"), nullptr);
  EXPECT_EQ(NetStrIStr(nullptr, "a"), nullptr);
  EXPECT_EQ(NetStrIStr(header, "length: 6"), nullptr);
}

TEST(NetStrings, CaseInsensitiveCompare) {
  EXPECT_EQ(NetStrICmp("HeLLo", "hello"), 0);
  // The answer is the difference of the first two characters that differ, in lower case. A string
  // that ends first counts as zero there, so "ab" against "abc" gives 0 - 'c'.
  EXPECT_EQ(NetStrICmp("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(NetStrICmp("ab", "abc"), -'c');
  EXPECT_EQ(NetStrNICmp("GET /x", "get /y", 5), 0);
  EXPECT_LT(NetStrNICmp("GET /x", "get /y", 6), 0);
  EXPECT_EQ(NetStrNICmp("a", "b", 0), 0);
}

TEST(NetStrings, BoundedCopiesAlwaysTerminate) {
  char buffer[6];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(NetStrCopy(buffer, "abcdefgh", sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "abcde");
  NetStrCopy(buffer, "ab", sizeof(buffer));
  // The unused rest is filled with zeros, as strncpy does; otherwise the d and e of the earlier
  // copy would still be there.
  EXPECT_EQ(std::memcmp(buffer, "ab\0\0\0\0", 6), 0);

  // The second argument bounds the buffer and the last one the source: the copy stops at the
  // smaller of the count and size - 1. So 3 gives 3, and 100 gives 5 in a buffer of six.
  EXPECT_EQ(NetStrCopyN(buffer, sizeof(buffer), "abcdefgh", 3), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(NetStrCopyN(buffer, sizeof(buffer), "abcdefgh", 100), 5);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(NetStrCopyN(buffer, sizeof(buffer), "ab", 100), 2);
  buffer[0] = 'q';
  EXPECT_EQ(NetStrCopyN(buffer, 0, "ab", 2), 0);
  EXPECT_EQ(buffer[0], 'q');

  NetStrCopy(buffer, "ab", sizeof(buffer));
  EXPECT_EQ(NetStrCat(buffer, "cd", sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "abcd");
  // The answer is the length now in the buffer, not the length wanted: "abcd" plus "efgh" stops at
  // 5, where NetFormat would answer 8.
  EXPECT_EQ(NetStrCat(buffer, "efgh", sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(NetStrCat(buffer, "z", 0), 0);
}

TEST(NetByteOrder, SwapsReverseTheBytes) {
  EXPECT_EQ(SocketHtons(0x1234), 0x3412);
  EXPECT_EQ(SocketNtohs(0x3412), 0x1234);
  EXPECT_EQ(SocketHtonl(0x01020304u), 0x04030201u);
  EXPECT_EQ(SocketNtohl(0x04030201u), 0x01020304u);
}

TEST(NetSockaddr, FieldsAreMostSignificantByteFirst) {
  NetSockaddr address;
  SockaddrInit(&address, NET_AF_INET);
  SockaddrInSetPort(&address, 3658);
  SockaddrInSetAddr(&address, 0xC0A80114);
  const uint8_t expected[16] = {2, 0, 0x0E, 0x4A, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&address, expected, 16), 0);
  EXPECT_EQ(SockaddrInGetPort(&address), 3658);
  EXPECT_EQ(SockaddrInGetAddr(&address), 0xC0A80114u);
}

TEST(NetSockaddr, CompareIgnoresTheReceiveTime) {
  NetSockaddr a, b;
  SockaddrSetText(&a, "10.0.0.1:80");
  SockaddrSetText(&b, "10.0.0.1:80");
  SockaddrInSetMisc(&b, 12345);
  EXPECT_EQ(SockaddrCompare(&a, &b), 0);
  SockaddrInSetPort(&b, 81);
  EXPECT_LT(SockaddrCompare(&a, &b), 0);
  b.family = 3;
  EXPECT_EQ(SockaddrCompare(&a, &b), -1);
}

TEST(NetSockaddr, DottedTexts) {
  NetSockaddr address;
  SockaddrInit(&address, NET_AF_INET);
  EXPECT_EQ(SockaddrSetAddrText(&address, "192.168.1.20"), 0);
  EXPECT_EQ(SockaddrInGetAddr(&address), 0xC0A80114u);
  char text[16];
  EXPECT_STREQ(SockaddrGetAddrText(&address, text, sizeof(text)), "192.168.1.20");
  // The text is 12 characters long and would fit into 15 bytes, but the call wants room for the
  // longest dotted text, 15 characters and a terminator, whatever the address.
  EXPECT_EQ(SockaddrGetAddrText(&address, text, 15), nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(SockaddrGetAddrText(&address, text, 0), nullptr);

  EXPECT_EQ(SockaddrSetAddrText(&address, "10.1"), -1);
  EXPECT_EQ(SockaddrInGetAddr(&address), 0u);

  EXPECT_STREQ(SocketAddrToText(0x7F000001), "127.0.0.1");
  EXPECT_EQ(SocketTextToAddr("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(SocketTextToAddr("localhost"), 0u);
}

struct AddrPortCase {
  const char* text;
  uint32_t address;
  uint16_t port;
  uint16_t secondPort;
  int32_t result;
};

TEST(NetParseAddrPort, TableOfTexts) {
  const AddrPortCase cases[] = {
      {"10.0.0.1:3658:3659", 0x0A000001, 3658, 3659, 7},
      {"gamehost:80", 0, 80, 0, 2},
      {"", 0, 0, 0, 0},
      {"  1.2.3.4", 0x01020304, 0, 0, 1},
      {"192.168.0.300:1", (192u << 24) | (168u << 16) | 300u, 1, 0, 3},
      {"1.2.3.4:", 0x01020304, 0, 0, 3},
  };
  for (const AddrPortCase& c : cases) {
    // 99 is in none of the expected values, so an output that the call did not write shows up.
    uint32_t address = 99;
    uint16_t port = 99, secondPort = 99;
    EXPECT_EQ(NetParseAddrPort(&address, &port, &secondPort, c.text), c.result) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(secondPort, c.secondPort) << c.text;
  }
  uint32_t address;
  uint16_t port;
  EXPECT_EQ(NetParseAddrPort(&address, &port, nullptr, "10.0.0.1:3658:3659"), 3);
  NetSockaddr socketAddress;
  EXPECT_EQ(SockaddrSetText(&socketAddress, "127.0.0.1:8080"), 3);
  EXPECT_EQ(socketAddress.family, NET_AF_INET);
  EXPECT_EQ(SockaddrInGetAddr(&socketAddress), 0x7F000001u);
  EXPECT_EQ(SockaddrInGetPort(&socketAddress), 8080);
}

TEST(NetCalendar, MatchesPythonOverATableOfDates) {
  // The table sits on edges: 951782400 starts 29 February 2000, and 4107542399 is the last second
  // of 28 February 2100, a year without a leap day; 2147483647 and 2147483648 straddle the signed
  // 32-bit limit, and 4294967295 is the largest value.
  const uint32_t seconds[] = {0,         59,         86399,      86400,      951782400,  951868799, 978307200,
                              1078012800, 1234567890, 1709251199, 2147483647, 2147483648, 4102444800,
                              4107542399, 4294967295, 68169600,   784111777};
  std::vector<std::string> requests;
  for (uint32_t value : seconds) requests.push_back("cal " + std::to_string(value));
  std::vector<std::string> expected = ReferenceDates(requests);
  ASSERT_EQ(expected.size(), std::size(seconds));
  for (size_t index = 0; index < std::size(seconds); ++index) {
    NetCalendar calendar;
    // The pattern shows which fields the conversion writes: daylight must turn 0, weekDay must
    // keep 0x55555555.
    std::memset(&calendar, 0x55, sizeof(calendar));
    NetTimeToCalendar(&calendar, seconds[index]);
    EXPECT_EQ(CalendarLine(calendar), expected[index]) << seconds[index];
    EXPECT_EQ(calendar.daylight, 0);
    EXPECT_EQ(calendar.weekDay, 0x55555555) << "the day of the week is left alone";
    EXPECT_EQ(NetCalendarToTime(&calendar), seconds[index]) << seconds[index];
  }
}

TEST(NetCalendar, DatesOutsideTheRangeOrInvalidGiveZero) {
  NetCalendar calendar{};
  calendar.years = 106;  // 2006-02-31
  calendar.month = 1;
  calendar.monthDay = 31;
  EXPECT_EQ(NetCalendarToTime(&calendar), 0u);
  // monthDay is still 31 from above. A day before 1970 has no unsigned value, so the answer is 0,
  // the same as for the epoch itself.
  calendar.years = 69;  // 1969-12-31
  calendar.month = 11;
  EXPECT_EQ(NetCalendarToTime(&calendar), 0u);
  // The first six values run from seconds up to years since 1900, so 207 is 2107, past the last
  // second that 32 bits can hold.
  calendar = NetCalendar{0, 0, 0, 1, 0, 207, 0, 0, 0};  // 2107-01-01
  EXPECT_EQ(NetCalendarToTime(&calendar), 0u);
  calendar = NetCalendar{15, 28, 6, 7, 1, 206, 0, 0, 0};  // 2106-02-07 06:28:15
  EXPECT_EQ(NetCalendarToTime(&calendar), 0xFFFFFFFFu);
}

TEST(NetParseHttpDate, MatchesPythonOverTheThreeForms) {
  const char* texts[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "06 Nov 94 08:49:37",
      "Sun Nov  6 08:49:37 1994",
      "Tue, 29 Feb 2000 23:59:59 GMT",
      "Wed, 01 Jan 2020 00:00:00 GMT",
      "Fri, 31 Dec 1999 12:00:00 GMT",
      "Mon Jan  1 00:00:01 2001",
      "  Thu, 18 Jan 2038 03:14:08 GMT",
      "19 Jan 38 03:14:07",
      "Sat, 07 Feb 2106 06:28:15 GMT",
  };
  std::vector<std::string> requests;
  for (const char* text : texts) requests.push_back(std::string("http ") + text);
  std::vector<std::string> expected = ReferenceDates(requests);
  ASSERT_EQ(expected.size(), std::size(texts));
  for (size_t index = 0; index < std::size(texts); ++index) {
    EXPECT_EQ(std::to_string(NetParseHttpDate(texts[index])), expected[index]) << texts[index];
  }
}

TEST(NetParseHttpDate, IncompleteOrUnsupportedFormsGiveZero) {
  const char* texts[] = {"06-Nov-94 08:49:37", "Sun, 06 Nov 1994", "", "garbage", "Sun, 31 Feb 1994 08:49:37 GMT",
                         "Sun, 06 Nov 1969 08:49:37 GMT"};
  for (const char* text : texts) EXPECT_EQ(NetParseHttpDate(text), 0u) << text;
  // The slash form is read month first: this is 6 November 1994, the same instant as the first
  // text of the table above.
  EXPECT_EQ(NetParseHttpDate("11/6/1994 08:49:37"), 784111777u);
}

TEST(NetTimeLocal, HasNoWallClock) { EXPECT_EQ(NetTimeLocal(), 0u); }

}  // namespace
