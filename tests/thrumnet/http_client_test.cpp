// ProtoHttp against scripted servers on 127.0.0.1: tools/http_test_server.py for
// plain HTTP and tools/ssl3_server.py for "https".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "ssl_test_peer.h"
#include "thrumnet/proto/protohttp.h"

namespace {

using ssltest::PollUntil;
using ssltest::ReadFile;
using ssltest::ServerProcess;
using ssltest::TestCertificates;
using ssltest::WriteFile;

// A JSON string literal for a script.
std::string Json(const std::string& text) {
  // Only the quote, the backslash, CR and LF are escaped; other bytes go through as they are. That
  // suits the HTTP text used here, but a body with other control characters would not be valid
  // JSON.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Makes one exchange object with nothing but the "reply" key. Tests that also need "keep" or
// "split" build the object by hand around Json().
std::string Reply(const std::string& text) { return "{\"reply\": " + Json(text) + "}"; }

// A reply that keeps the connection open (unless the server script closes it).
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The reply of a server that honours the client's "Connection: Close".
std::string OkClose(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string Redirect(const std::string& path) {
  // The script is written before the server has a port, so the Location carries the text {port}
  // and leaves the number to be put in when the reply is served.
  return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}" + path + "\r\nContent-Length: 0\r\n\r\n";
}

// Fixture that joins one client with one scripted server. Serve() must come first, because Url()
// and Host() need the server's port. A request then moves on only while ReceiveBody() or
// WaitState() calls ProtoHttpUpdate, and Requests() reads back what the server logged.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();
    dir_ = ssltest::MakeTempDir();
    // With an empty dir_ the later file names would become "/script.json" and "/requests" in the
    // root directory, so the test stops here.
    ASSERT_FALSE(dir_.empty());
    Create(4096);
  }
  void TearDown() override {
    // The client goes before the network is taken down. server_ is a member and may outlive this
    // method, so its process can still be running while the directory is removed.
    ProtoHttpDestroy(http_);
    http_ = nullptr;
    ssltest::Run({"/bin/rm", "-rf", dir_});
    ssltest::NetworkDown();
  }

  // Replaces the client with one whose buffer has the given size, so a test can change it midway.
  // SetUp arrives here with http_ still null.
  void Create(int32_t size) {
    ProtoHttpDestroy(http_);
    http_ = ProtoHttpCreate(size);
    ASSERT_NE(http_, nullptr);
  }

  // script: one JSON list of exchanges per connection.
  void Serve(const std::vector<std::string>& connections) {
    std::string script = "[";
    for (size_t i = 0; i < connections.size(); ++i) {
      // Each entry is wrapped in its own brackets, so {A, B} becomes "[[A], [B]]": two
      // connections. One entry may hold several exchanges joined by commas, which puts them on the
      // same connection.
      script += (i ? ", [" : "[") + connections[i] + "]";
    }
    WriteFile(dir_ + "/script.json", script + "]");
    // The new process starts before the old one is released by the assignment. Tests that serve
    // twice therefore reset server_ themselves first, and remove the request log when they read it
    // again.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TOOLS_DIR) + "/http_test_server.py", dir_ + "/script.json", "--request-log",
        dir_ + "/requests", "--idle-exit", "10"});
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on and
    // then fails at its own checks.
    ASSERT_GT(server_->port(), 0);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return server_->port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port()); }

  // (connection, request bytes) in the order the server read them.
  std::vector<std::pair<int, std::string>> Requests() const {
    // A record is a text line "connection length" followed by that many raw bytes. For "0
    // 5\nhello" the newline is at 3, the request is the 5 bytes from 4, and the next record starts
    // at 9. The length is needed because requests contain newlines themselves.
    const std::string log = ReadFile(dir_ + "/requests");
    std::vector<std::pair<int, std::string>> requests;
    size_t at = 0;
    while (at < log.size()) {
      const size_t line = log.find('\n', at);
      int connection = 0;
      size_t length = 0;
      // A header line that is not complete yet ends the loop without an error, so the log can be
      // polled while the server is still writing it.
      if (line == std::string::npos || std::sscanf(log.c_str() + at, "%d %zu", &connection, &length) != 2) {
        break;
      }
      requests.emplace_back(connection, log.substr(line + 1, length));
      at = line + 1 + length;
    }
    return requests;
  }

  // Gathers the body with ProtoHttpRecvAll; its final answer.
  int32_t ReceiveBody(std::string* body, int32_t size = 65536) {
    std::vector<char> buffer(size);
    int32_t result = 0;
    // Zero from ProtoHttpRecvAll counts as "still running"; a positive value is the body's length
    // and a negative one a failure. If the polling gives up, the caller sees 0.
    PollUntil([&] {
      ProtoHttpUpdate(http_);
      result = ProtoHttpRecvAll(http_, buffer.data(), size);
    }, [&] { return result != 0; });
    // The caller's string is left alone on failure. The copy goes by length, so zero bytes within
    // a body survive.
    if (result > 0 && body != nullptr) {
      *body = std::string(buffer.data(), result);
    }
    return result;
  }

  bool WaitState(int32_t state) {
    // The state is compared once after each update, so a state that the client enters and leaves
    // within one update goes unnoticed. Wait for states in which the client rests, such as
    // PROTOHTTP_DONE.
    return PollUntil([&] { ProtoHttpUpdate(http_); }, [&] { return ProtoHttpState(http_) == state; });
  }

  static std::string Request(const std::string& line, const std::string& host, int length, bool close,
                             const std::string& tail = "User-Agent: Custom/1.1\r\nAccept: */*\r\n") {
    // The expected header is compared byte by byte, so the order of the lines counts. Host carries
    // the port, and Content-Length is there even for a GET, as 0. The tail must bring its own line
    // ends; the last CR LF is the blank line that closes the header.
    return line + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           (close ? "Connection: Close\r\n" : "") + tail + "\r\n";
  }

  std::string dir_;
  // Null until Serve() or a test starts a server. The loops reset it after each case so that the
  // next case gets a fresh process.
  std::unique_ptr<ServerProcess> server_;
  // Owned by the fixture and released in Create() and TearDown().
  ProtoHttpRef* http_ = nullptr;
};

TEST_F(HttpClient, RequestBytesForATableOfUrls) {
  struct Case {
    int method;  // 0 GET, 1 HEAD, 2 POST, 3 PUT
    std::string path;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "/index.html", "", "GET /index.html"},
      {0, "", "", "GET "},  // no path: two blanks in a row
      {0, "/search?q=a+b&n=1", "", "GET /search?q=a+b&n=1"},
      {1, "/head", "", "HEAD /head"},
      {2, "/form", "a=1&b=2", "POST /form"},
      {3, "/put", "{\"k\": 1}", "PUT /put"},
  };
  // Requests ask for "Connection: Close" by default and these replies agree, so each case uses up
  // one connection. That is why the log's connection number equals the case index further down.
  std::vector<std::string> script(cases.size(), Reply(OkClose("ok")));
  Serve(script);
  for (const Case& c : cases) {
    const std::string url = Url(c.path);
    // The last argument turns a GET into a HEAD, and for ProtoHttpPost a POST into a PUT.
    // ProtoHttpPost returns the number of body bytes it took: 7 for "a=1&b=2".
    if (c.method < 2) {
      EXPECT_EQ(ProtoHttpGet(http_, url.c_str(), c.method == 1), 0);
    } else {
      EXPECT_EQ(ProtoHttpPost(http_, url.c_str(), c.body.c_str(), static_cast<int32_t>(c.body.size()), c.method == 3),
                static_cast<int32_t>(c.body.size()));
    }
    std::string body;
    // The reply to HEAD announces 2 bytes, but the client must finish without handing out a body.
    // ProtoHttpRecv then answers with its own code for HEAD instead of a byte count.
    if (c.method == 1) {
      ASSERT_TRUE(WaitState(PROTOHTTP_DONE)) << c.line;
      EXPECT_EQ(ProtoHttpRecv(http_, nullptr, 1, 10), PROTOHTTP_RECV_HEAD);
    } else {
      EXPECT_EQ(ReceiveBody(&body), 2) << c.line;
      EXPECT_EQ(body, "ok");
    }
    EXPECT_EQ(ProtoHttpStatus(http_, NetCode("code"), nullptr, 0), 200);
    char text[512];
    // 'rtxt' yields the request header without the body, while the server's log further down holds
    // both.
    ProtoHttpStatus(http_, NetCode("rtxt"), text, sizeof(text));
    EXPECT_EQ(std::string(text), Request(c.line, Host(), static_cast<int>(c.body.size()), true)) << c.line;
  }
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].first, static_cast<int>(i));
    EXPECT_EQ(requests[i].second,
              Request(cases[i].line, Host(), static_cast<int>(cases[i].body.size()), true) + cases[i].body);
  }
}

TEST_F(HttpClient, DefaultPortAndUpperCaseSchemeGoToPort80) {
  // Nothing is served: only the request that would go out is checked.
  const struct {
    const char* url;
    const char* host;
  } cases[] = {{"http://127.0.0.2/x", "127.0.0.2:80"}, {"HTTPS://127.0.0.2/x", "HTTPS:80"}};
  for (const auto& c : cases) {
    // The request text exists as soon as ProtoHttpGet returns, so no update and no answering
    // server are needed. In the second case the upper-case word is not taken as a scheme; it
    // becomes the host, and the port falls back to 80.
    ProtoHttpGet(http_, c.url, 0);
    char text[512];
    ProtoHttpStatus(http_, NetCode("rtxt"), text, sizeof(text));
    EXPECT_NE(std::strstr(text, (std::string("\r\nHost: ") + c.host + "\r\n").c_str()), nullptr) << text;
    ProtoHttpControl(http_, NetCode("disc"), 0, nullptr);
  }
}

TEST_F(HttpClient, ResponseHeaderFieldsAreReported) {
  const std::string header =
      "HTTP/1.1 203 Partial\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n\r\n";
  // "keep" leaves the connection open after the reply, so the client has to find the end of the
  // body from Content-Length and not from a close.
  Serve({"{\"reply\": " + Json(header + "12345") + ", \"keep\": true}"});
  // -2 means there is no header to report on yet; an unknown selector gives -1, as 'what' shows
  // below.
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("head"), nullptr, 0), -2);  // no request yet
  ProtoHttpGet(http_, Url("/fields").c_str(), 0);
  ASSERT_TRUE(WaitState(PROTOHTTP_DONE));
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("code"), nullptr, 0), 203);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("head"), nullptr, 0), static_cast<int32_t>(header.size()));
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("body"), nullptr, 0), 5);
  // The Last-Modified date in seconds since the start of 1970, UTC.
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("date"), nullptr, 0), 784111777);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("data"), nullptr, 0), static_cast<int32_t>(header.size()) + 5);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("done"), nullptr, 0), 1);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("what"), nullptr, 0), -1);
  char text[512];
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("htxt"), text, sizeof(text)), 0);
  // 'htxt' leaves out the last line's CR LF and the blank line, so they are added back before the
  // comparison.
  EXPECT_EQ(std::string(text) + "\r\n\r\n", header);
  char buffer[8];
  // The two numbers are the least and the most bytes wanted. Of "12345" the first call takes 3,
  // the second gets the remaining 2 although 8 would fit, and the third finds nothing left and
  // reports the end.
  EXPECT_EQ(ProtoHttpRecv(http_, buffer, 2, 3), 3);
  EXPECT_EQ(ProtoHttpRecv(http_, buffer, 1, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_EQ(ProtoHttpRecv(http_, buffer, 1, 8), PROTOHTTP_RECV_DONE);
}

TEST_F(HttpClient, AppendTextReplacesAgentAndAccept) {
  Serve({Reply(Ok("ok"))});
  // The text takes the place of the default User-Agent and Accept lines and is sent as given, so
  // it has to end with its own CR LF.
  EXPECT_EQ(ProtoHttpControl(http_, NetCode("apnd"), 0, "X-Test: 1\r\n"), 0);
  ProtoHttpGet(http_, Url("/a").c_str(), 0);
  EXPECT_EQ(ReceiveBody(nullptr), 2);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, Request("GET /a", Host(), 0, true, "X-Test: 1\r\n"));
}

TEST_F(HttpClient, KeptConnectionIsReused) {
  // Both exchanges stand in one list entry, so the server expects them on one connection. Ok()
  // does not announce a close, which leaves the client free to use the connection again.
  Serve({Reply(Ok("one")) + ", {\"reply\": " + Json(Ok("two")) + ", \"keep\": true}"});
  ProtoHttpGet(http_, Url("/a").c_str(), 0);
  std::string body;
  ASSERT_EQ(ReceiveBody(&body), 3);
  EXPECT_EQ(body, "one");
  EXPECT_EQ(ProtoHttpControl(http_, NetCode("keep"), 1, nullptr), 0);
  ProtoHttpGet(http_, Url("/b").c_str(), 0);
  // Checked before any update: a client that had dropped the old connection would already be
  // connecting here.
  EXPECT_NE(ProtoHttpState(http_), PROTOHTTP_CONNECTING);  // no new connection
  ASSERT_EQ(ReceiveBody(&body), 3);
  EXPECT_EQ(body, "two");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Connection 0 again, and with 'keep' set the request no longer has the "Connection: Close"
  // line.
  EXPECT_EQ(requests[1].first, 0);
  EXPECT_EQ(requests[1].second, Request("GET /b", Host(), 0, false));
}

TEST_F(HttpClient, KeptConnectionThatTheServerClosedIsRetriedOnce) {
  struct Case {
    std::string second;
    int32_t result;
  };
  // In the first case the retry on a new connection is answered. In the second the new connection
  // closes as well, and the client must give up instead of trying a third time.
  const Case cases[] = {
      {Reply(Ok("two")), 3},
      {"{\"close_before_reply\": true}", PROTOHTTP_RECV_FAILED},
  };
  for (const Case& c : cases) {
    Serve({Reply(Ok("one")), c.second});
    ProtoHttpGet(http_, Url("/a").c_str(), 0);
    ASSERT_EQ(ReceiveBody(nullptr), 3);
    ProtoHttpControl(http_, NetCode("keep"), 1, nullptr);
    ProtoHttpGet(http_, Url("/b").c_str(), 0);
    std::string body;
    EXPECT_EQ(ReceiveBody(&body), c.result);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The log holds "/a" on connection 0 and "/b" on connection 1. The attempt on the closed
    // connection left no record, and the count of two shows there was no further retry.
    EXPECT_EQ(requests[1].first, 1);
    EXPECT_EQ(requests[1].second.substr(0, 7), "GET /b ");
    server_.reset();
    // The log has to go between cases, or Requests() could count the previous case's records too.
    // The server is stopped first so that it no longer writes there.
    std::remove((dir_ + "/requests").c_str());
  }
}

TEST_F(HttpClient, AtMostThreeRedirectsAreFollowed) {
  Serve({Reply(Redirect("/r1")), Reply(Redirect("/r2")), Reply(Redirect("/r3")), Reply(Ok("final"))});
  ProtoHttpPost(http_, Url("/start").c_str(), "x=1", 3, 0);
  std::string body;
  ASSERT_EQ(ReceiveBody(&body), 5);
  EXPECT_EQ(body, "final");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].second, Request("GET /r3", Host(), 0, true));  // a POST becomes a GET

  server_.reset();
  std::remove((dir_ + "/requests").c_str());
  // One redirect more than allowed. The log still shows four requests, /start and /r1 to /r3, so
  // /r4 was never asked for.
  Serve({Reply(Redirect("/r1")), Reply(Redirect("/r2")), Reply(Redirect("/r3")), Reply(Redirect("/r4"))});
  ProtoHttpGet(http_, Url("/start").c_str(), 0);
  EXPECT_EQ(ReceiveBody(nullptr), PROTOHTTP_RECV_FAILED);
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(HttpClient, RedirectWithoutLocationFails) {
  // The client treats a 304 like the other redirects: without a Location it is a failed request,
  // not a success with an empty body.
  Serve({Reply("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n")});
  ProtoHttpGet(http_, Url("/").c_str(), 0);
  EXPECT_EQ(ReceiveBody(nullptr), PROTOHTTP_RECV_FAILED);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("done"), nullptr, 0), -1);
}

TEST_F(HttpClient, BodiesEndByLengthChunksOrClose) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na;name=value\r\n0123456789\r\n5\r\nabcde\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string exchange;
    std::string body;
  };
  // Cases worth knowing: the split of 3 cuts size lines and line ends apart, an HTTP/1.0 reply is
  // read until the close even though it says Content-Length: 0, and a 404 still delivers its body.
  const Case cases[] = {
      {"length", Reply(Ok("0123456789")), "0123456789"},
      {"length in pieces", "{\"reply\": " + Json(Ok(std::string(3000, 'q'))) + ", \"split\": 700}", std::string(3000, 'q')},
      {"chunked", Reply(chunked), "0123456789abcde"},
      {"chunked in pieces", "{\"reply\": " + Json(chunked) + ", \"split\": 3}", "0123456789abcde"},
      {"1.0 until close", Reply("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nuntil the close"), "until the close"},
      {"1.1 until close", Reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length"), "no length"},
      {"status kept", Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"), "nope"},
  };
  for (const Case& c : cases) {
    Serve({c.exchange});
    ProtoHttpGet(http_, Url("/").c_str(), 0);
    std::string body;
    EXPECT_EQ(ReceiveBody(&body), static_cast<int32_t>(c.body.size())) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    // Once the body has been fetched, a further read reports the end, whichever way the body was
    // delimited.
    EXPECT_EQ(ProtoHttpRecv(http_, nullptr, 1, 10), PROTOHTTP_RECV_DONE) << c.name;
    server_.reset();
  }
}

// The 4096-byte buffer fills with the header, the size line and the chunk; the
// CR LF behind the chunk lands on, or just past, the buffer's end.
TEST_F(HttpClient, ChunkWhoseLineEndStraddlesTheFullBufferIsRead) {
  const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int size = 4040; size <= 4046; ++size) {
    char line[16];
    std::snprintf(line, sizeof(line), "%x\r\n", size);
    const std::string data(size, 'x');
    Serve({Reply(header + line + data + "\r\n4\r\ntail\r\n0\r\n\r\n")});
    ProtoHttpGet(http_, Url("/").c_str(), 0);
    std::string body;
    EXPECT_EQ(ReceiveBody(&body), size + 4) << size;
    // A plain comparison keeps a failure message short; EXPECT_EQ would print both strings of some
    // 4000 characters.
    EXPECT_TRUE(body == data + "tail") << size;
    server_.reset();
  }
}

TEST_F(HttpClient, BadLengthsAndCutBodiesFail) {
  // In order: 15 of 100 promised bytes, a length beyond 32 bits, a length that is no number, a
  // chunk size that is not hexadecimal, a chunk size one above 0x7FFFFFFF, and a status line that
  // is not HTTP.
  const char* replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc\r\n0\r\n\r\n",
      "SPDY/3 200 OK\r\nContent-Length: 1\r\n\r\nx",
  };
  for (const char* reply : replies) {
    Serve({Reply(reply)});
    ProtoHttpGet(http_, Url("/").c_str(), 0);
    EXPECT_EQ(ReceiveBody(nullptr), PROTOHTTP_RECV_FAILED) << reply;
    EXPECT_EQ(ProtoHttpState(http_), PROTOHTTP_FAILED) << reply;
    server_.reset();
  }
}

TEST_F(HttpClient, RecvAllStopsWhenTheBufferIsFull) {
  Serve({Reply(Ok(std::string(150, 'b')))});
  ProtoHttpGet(http_, Url("/").c_str(), 0);
  std::vector<char> buffer(100);
  int32_t result = 0;
  PollUntil([&] {
    ProtoHttpUpdate(http_);
    result = ProtoHttpRecvAll(http_, buffer.data(), 100);
  }, [&] { return result != 0; });
  // 150 bytes cannot fit into 100, and the caller gets a code of its own instead of a cut length.
  // The comparison below covers the first 99 bytes and leaves the last one of the buffer open.
  EXPECT_EQ(result, PROTOHTTP_RECV_FULL);
  EXPECT_EQ(std::string(buffer.data(), 99), std::string(99, 'b'));
}

TEST_F(HttpClient, InactivityTimesOutOnTheSteppableClock) {
  Serve({"{\"hold\": true}"});
  // The clock stands still only once the slow server start is behind us: the clock's stall
  // guard moves a stepped clock that stands still for seconds of real time.
  PlatformManualClock clock;
  EXPECT_EQ(ProtoHttpControl(http_, NetCode("time"), 5000, nullptr), 0);
  ProtoHttpGet(http_, Url("/slow").c_str(), 0);
  EXPECT_EQ(ProtoHttpRecv(http_, nullptr, 1, 10), PROTOHTTP_RECV_WAIT);
  ASSERT_TRUE(WaitState(PROTOHTTP_WAIT));
  // The server must have read the whole request before the clock moves, so that from here on
  // nothing but silence passes.
  ASSERT_TRUE(PollUntil([] {}, [&] { return Requests().size() == 1; }));
  // advance() counts in microseconds while 'time' is set in milliseconds. 4999 ms of silence is
  // still within the limit of 5000; the extra 1000 microseconds below reach it exactly and fail
  // the request.
  clock.advance(4999 * 1000);
  ProtoHttpUpdate(http_);
  EXPECT_EQ(ProtoHttpState(http_), PROTOHTTP_WAIT);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("time"), nullptr, 0), 0);
  clock.advance(1000);
  ProtoHttpUpdate(http_);
  EXPECT_EQ(ProtoHttpState(http_), PROTOHTTP_FAILED);
  // As a control 'time' sets the limit; as a status it tells whether the limit ended the request,
  // which separates a time-out from other failures.
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("time"), nullptr, 0), 1);
  EXPECT_EQ(ProtoHttpRecv(http_, nullptr, 1, 10), PROTOHTTP_RECV_FAILED);
}

TEST_F(HttpClient, BodyThatDoesNotFitFailsAtOnce) {
  const std::string body(5000, 'p');
  // The default buffer of 4096 bytes must hold the header and the body together. The call reports
  // how much it placed and the request is failed at once, without an update, so nobody has to
  // listen at this address.
  const int32_t placed = ProtoHttpPost(http_, "http://127.0.0.2/upload", body.c_str(), 5000, 0);
  EXPECT_LT(placed, 5000);
  EXPECT_EQ(ProtoHttpState(http_), PROTOHTTP_FAILED);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("done"), nullptr, 0), -1);
}

TEST_F(HttpClient, LargePlainPostGoesOutWhole) {
  // Room for the 250000 bytes and the header, so ProtoHttpPost can take the whole body in one
  // call.
  Create(300000);
  Serve({Reply(Ok("got it"))});
  const std::string body(250000, 'L');
  EXPECT_EQ(ProtoHttpPost(http_, Url("/big").c_str(), body.c_str(), 250000, 0), 250000);
  std::string reply;
  ASSERT_EQ(ReceiveBody(&reply), 6);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, Request("POST /big", Host(), 250000, true) + body);
}

TEST_F(HttpClient, ControlsAndStatusBeforeAnyRequest) {
  const NetFourCC controls[] = {NetCode("keep"), NetCode("spam"), NetCode("time"), NetCode("hver"), NetCode("disc")};
  // These controls are accepted on an idle client, 'disc' included, although there is nothing to
  // disconnect. An unknown code is told apart by -1.
  for (const NetFourCC control : controls) {
    EXPECT_EQ(ProtoHttpControl(http_, control, 1, nullptr), 0) << control;
  }
  EXPECT_EQ(ProtoHttpControl(http_, NetCode("apnd"), 0, ""), 0);
  EXPECT_EQ(ProtoHttpControl(http_, NetCode("what"), 0, nullptr), -1);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("code"), nullptr, 0), -1);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("body"), nullptr, 0), -2);
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("done"), nullptr, 0), 0);
  EXPECT_EQ(ProtoHttpRecv(http_, nullptr, 1, 10), PROTOHTTP_RECV_WAIT);
}

// Adds test certificates to the plain fixture, along with a server that speaks SSL and gives the
// same fixed reply instead of following a script.
class HttpsClient : public HttpClient {
 protected:
  void SetUp() override {
    HttpClient::SetUp();
    ASSERT_TRUE(TestCertificates::Get().ok());
    TestCertificates::Get().Install();
  }
  void TearDown() override {
    HttpClient::TearDown();
    // The call takes no client, so the installed authorities are not tied to http_ and have to be
    // withdrawn for the tests that follow.
    ProtoSslSetAuthorities(nullptr);
  }

  // Unlike Serve(), this server's log is compared as bare request bytes without record lines, so
  // read it with ReadFile() and not with Requests().
  void ServeSecure(const std::string& reply) {
    const TestCertificates& certs = TestCertificates::Get();
    WriteFile(dir_ + "/reply", reply);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TOOLS_DIR) + "/ssl3_server.py", "--cert", certs.Path("127.0.0.1.pem"), "--key",
        certs.Path("127.0.0.1.key"), "--reply", dir_ + "/reply", "--request-log", dir_ + "/requests", "--idle-exit",
        "10"});
    ASSERT_GT(server_->port(), 0);
  }
  std::string SecureUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
};

TEST_F(HttpsClient, GetAndPostOverSsl) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsafe\r\n0\r\n\r\n";
  ServeSecure(chunked);
  ProtoHttpGet(http_, SecureUrl("/secure").c_str(), 0);
  std::string body;
  ASSERT_EQ(ReceiveBody(&body), 4);
  EXPECT_EQ(body, "safe");
  EXPECT_EQ(ReadFile(dir_ + "/requests"), Request("GET /secure", Host(), 0, true));

  // A body larger than one record goes out in several.
  server_.reset();
  std::remove((dir_ + "/requests").c_str());
  // The default 4096-byte buffer could not hold the upload. An SSL record carries at most 16384
  // bytes, so the 30000 going out and the 20000 coming back both need more than one.
  Create(40000);
  ServeSecure(Ok(std::string(20000, 'r')));
  const std::string upload(30000, 'u');
  EXPECT_EQ(ProtoHttpPost(http_, SecureUrl("/up").c_str(), upload.c_str(), 30000, 0), 30000);
  ASSERT_EQ(ReceiveBody(&body), 20000);
  EXPECT_EQ(body, std::string(20000, 'r'));
  EXPECT_EQ(ReadFile(dir_ + "/requests"), Request("POST /up", Host(), 30000, true) + upload);
}

TEST_F(HttpsClient, UntrustedServerFailsTheRequest) {
  const TestCertificates& certs = TestCertificates::Get();
  WriteFile(dir_ + "/reply", Ok("x"));
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "/usr/bin/python3", std::string(TOOLS_DIR) + "/ssl3_server.py", "--cert", certs.Path("localhost.pem"), "--key",
      certs.Path("localhost.key"), "--reply", dir_ + "/reply", "--idle-exit", "10"});
  ProtoHttpGet(http_, SecureUrl("/").c_str(), 0);  // the certificate names localhost, not 127.0.0.1
  EXPECT_EQ(ReceiveBody(nullptr), PROTOHTTP_RECV_FAILED);
  // Zero shows that the request failed by refusal and not because the time limit ran out.
  EXPECT_EQ(ProtoHttpStatus(http_, NetCode("time"), nullptr, 0), 0);
}

}  // namespace
