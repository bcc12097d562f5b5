// URL, response-header and chunk-size parsing of the HTTP client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "thrumnet/proto/protohttp_parse.h"

namespace {

// One URL and the parts expected from it. An empty scheme and port 0 mean that the URL did not
// give them; choosing a default port is left to the caller.
struct UrlCase {
  const char* url;
  const char* scheme;
  const char* host;
  int32_t port;
  const char* path;
};

TEST(HttpParseUrl, SplitsSchemeHostPortAndPath) {
  const UrlCase cases[] = {
      {"http://www.example.test/index.html?a=1", "http", "www.example.test", 0, "/index.html?a=1"},
      {"https://secure.example.test:8443/x", "https", "secure.example.test", 8443, "/x"},
      {"  \thttp://host", "http", "host", 0, ""},
      {"http:// spaced/p", "http", "", 0, "spaced/p"},
      // Upper-case letters are no scheme: the word before ':' becomes the host.
      {"HTTPS://Host:443/x", "", "HTTPS", 0, "//Host:443/x"},
      // Eight letters are too many for a scheme.
      {"abcdefgh://x/", "", "abcdefgh", 0, "//x/"},
      {"abcdefg://x/", "abcdefg", "x", 0, "/"},
      {"127.0.0.1:8080/a b", "", "127.0.0.1", 8080, "/a b"},
      {"//10.1.2.3:81?q", "", "10.1.2.3", 81, "?q"},
      {"http://h\x80x/", "http", "h", 0, "\x80x/"},
  };
  for (const UrlCase& c : cases) {
    char scheme[PROTOHTTP_SCHEME_SIZE];
    char host[PROTOHTTP_HOST_SIZE];
    // Starts at -1 so that an expected 0 proves the parser wrote the port.
    int32_t port = -1;
    // The path is the rest of the text, query included and not decoded. It may lack a leading
    // slash, as in "?q", and it is empty rather than null when nothing follows the host.
    const char* path = ProtoHttpParseUrl(c.url, scheme, host, &port);
    EXPECT_STREQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
  }
}

TEST(HttpParseUrl, LongHostIsCutToTheField) {
  const std::string url = "http://" + std::string(400, 'h') + "/p";
  char scheme[PROTOHTTP_SCHEME_SIZE];
  char host[PROTOHTTP_HOST_SIZE];
  int32_t port = 0;
  // The letters beyond the field are skipped, not taken for the path, so "/p" is still found
  // behind a host of 400 letters.
  EXPECT_STREQ(ProtoHttpParseUrl(url.c_str(), scheme, host, &port), "/p");
  EXPECT_EQ(std::strlen(host), size_t{PROTOHTTP_HOST_SIZE - 1});
}

TEST(HttpParseHeader, FindsTheBlankLineWithinTheHeldBytes) {
  const char data[] = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
  // The result is the offset just behind the blank line, where the body starts: 17 bytes of status
  // line, 6 of "A: b" and 2 for the blank line make 25. With 24 bytes held the last LF is missing,
  // so the answer is -1.
  EXPECT_EQ(ProtoHttpFindHeaderEnd(data, sizeof(data) - 1), 25);
  EXPECT_EQ(ProtoHttpFindHeaderEnd(data, 24), -1);
  EXPECT_EQ(ProtoHttpFindHeaderEnd(data, 0), -1);
}

TEST(HttpParseHeader, ReadsTheFieldsTheClientUses) {
  // Field names and the values "CHUNKED" and "Close" match in either case, extra blanks are
  // skipped, and the last line needs no line end.
  const ProtoHttpHeaderInfo info = ProtoHttpParseHeaderText(
      "HTTP/1.0   404 Not Found\r\ncontent-length:  17\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "TRANSFER-ENCODING: CHUNKED\r\nconnection: Close");
  EXPECT_TRUE(info.http10);
  EXPECT_EQ(info.statusCode, 404);
  EXPECT_EQ(info.bodyLength, 17);
  EXPECT_EQ(info.lastModified, 784111777u);
  EXPECT_TRUE(info.chunked);
  EXPECT_TRUE(info.close);
  EXPECT_FALSE(info.malformed);

  const ProtoHttpHeaderInfo bare = ProtoHttpParseHeaderText("HTTP/1.1 204 No Content\r\nServer: x");
  EXPECT_FALSE(bare.http10);
  EXPECT_EQ(bare.statusCode, 204);
  // -1 stands for "no length given", which keeps a missing Content-Length apart from a length of
  // 0.
  EXPECT_EQ(bare.bodyLength, -1);
  EXPECT_EQ(bare.lastModified, 0u);
  EXPECT_FALSE(bare.chunked);
  EXPECT_FALSE(bare.close);
}

TEST(HttpParseHeader, ContentLengthMustBeANumberInRange) {
  struct Case {
    const char* value;
    int32_t length;
    bool malformed;
  };
  // The largest length is 2147483647; one more does not fit int32_t. A refused value sets
  // malformed and leaves the length at -1.
  const Case cases[] = {
      {"0", 0, false},        {"2147483647", 2147483647, false}, {"2147483648", -1, true},
      {"99999999999999999999", -1, true}, {"abc", -1, true}, {"", -1, true}, {"-5", 5, false},
  };
  for (const Case& c : cases) {
    const std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value;
    const ProtoHttpHeaderInfo info = ProtoHttpParseHeaderText(header.c_str());
    EXPECT_EQ(info.bodyLength, c.length) << c.value;
    EXPECT_EQ(info.malformed, c.malformed) << c.value;
  }
}

TEST(HttpParseChunk, ReadsHexSizesAndRefusesBadOnes) {
  struct Case {
    const char* line;
    bool ok;
    int32_t size;
  };
  // Hex digits count in either case and reading stops at the first other character: "1F4 " is 256
  // + 240 + 4 = 500. At least one digit is required, and 80000000 is one above the largest size.
  const Case cases[] = {
      {"a;name=value", true, 10}, {"A", true, 10}, {"0", true, 0}, {"7fffffff", true, 0x7FFFFFFF},
      {"80000000", false, 0},     {"", false, 0},  {"zz", false, 0}, {";ext", false, 0},
      {"1F4 ", true, 500},
  };
  for (const Case& c : cases) {
    int32_t size = -1;
    EXPECT_EQ(ProtoHttpParseChunkSize(c.line, static_cast<int32_t>(std::strlen(c.line)), &size), c.ok) << c.line;
    // The size is compared for accepted lines alone; what a refused line leaves behind is not laid
    // down.
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.line;
    }
  }
}

TEST(HttpParseLocation, TakesTheUrlAfterTheBlanks) {
  char url[512];
  ASSERT_TRUE(ProtoHttpFindLocation("HTTP/1.1 302 Found\r\nlocation:   http://a/b c\r\n", url, sizeof(url)));
  // The URL ends at the next blank, so " c" is dropped.
  EXPECT_STREQ(url, "http://a/b");
  // A field of 5 bytes holds four characters and the terminating zero. The cut URL still counts as
  // found.
  ASSERT_TRUE(ProtoHttpFindLocation("HTTP/1.1 302 Found\r\nLocation: /next", url, 5));
  EXPECT_STREQ(url, "/nex");
  EXPECT_FALSE(ProtoHttpFindLocation("HTTP/1.1 302 Found\r\nX: y", url, sizeof(url)));
}

}  // namespace
