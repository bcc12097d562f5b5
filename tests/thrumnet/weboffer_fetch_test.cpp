// The web-offer engine's fetches against a local HTTP server (tools/weboffer_server.py
// on 127.0.0.1): scripts, includes and resources, failures, time-outs under the
// steppable clock, URL substitution, secrets and a whole offer run.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "ssl_test_peer.h"
#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/weboffer/weboffer.h"
#include "thrumnet/weboffer/weboffer_internal.h"
#include "tusk/mem.h"

namespace {

// Bodies pass to and from the server as hex because they can hold zero bytes, carriage returns and
// bytes above 127. The loop variable is unsigned so that c >> 4 stays within 0 to 15 as an index;
// byte 0x89 gives "89".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses Hex two digits at a time. An odd digit at the end is ignored, and std::stoi throws if a
// pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Escapes quotes and backslashes but no control characters, which is enough for the plain paths
// used as route keys here.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One request as the server logged it.
struct Logged {
  std::string method;
  std::string path;
  // Raw bytes, already decoded from the log's hex.
  std::string body;
};

// The test server with its routes, run as a child process.
class Server {
 public:
  // What the server answers for one path. The time-out and cancel tests set hang, with status 0
  // and no body, to keep a fetch waiting.
  struct Route {
    int status;
    std::string body;
    bool hang;
  };

  // Writes the routes to a fresh directory, then starts the server on them. Start is a separate
  // method because gtest's ASSERT macros return from a void function and cannot be used in a
  // constructor.
  explicit Server(const std::map<std::string, Route>& routes) {
    char pattern[] = "/tmp/weboffer-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    dir_ = mkdtemp(pattern);
    std::ofstream out(dir_ + "/routes.json");
    out << "{";
    bool first = true;
    for (const auto& [path, route] : routes) {
      out << (first ? "" : ",") << JsonString(path) << ":{\"status\":" << route.status << ",\"body_hex\":\""
          << Hex(route.body) << "\",\"hang\":" << (route.hang ? "true" : "false") << "}";
      first = false;
    }
    out << "}";
    // Flushes the file to disk before the child process opens it.
    out.close();
    Start();
  }
  // Stops and reaps the child first, then deletes its two files, since rmdir removes nothing but
  // an empty directory. The test on pid_ matters: kill with -1 would signal every process this
  // user may signal.
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove((dir_ + "/routes.json").c_str());
    std::remove((dir_ + "/log.txt").c_str());
    rmdir(dir_.c_str());
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Reads the log afresh on each call, one request per line in the order logged, so a test can
  // call it again later and compare the counts.
  std::vector<Logged> Requests() const {
    std::vector<Logged> requests;
    std::ifstream in(dir_ + "/log.txt");
    std::string line;
    while (std::getline(in, line)) {
      requests.push_back({Field(line, "method"), Field(line, "path"), Unhex(Field(line, "body_hex"))});
    }
    return requests;
  }

 private:
  // Picks a string value out of a log line without a JSON parser. It expects exactly one space
  // after the colon and ends at the next quote, so escaped quotes are not understood. A missing
  // key gives an empty string.
  static std::string Field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    // Skips the key and the five characters around it, two quotes, a colon, a space and the
    // opening quote: for "path" that is 4 + 5 = 9.
    at += key.size() + 5;
    return line.substr(at, line.find('"', at) - at);
  }

  // Runs the Python server with its standard output on a pipe and waits for the first line, which
  // holds the port it listens on. No URL can be built before this returns.
  void Start() {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string script = std::string(TOOLS_DIR) + "/weboffer_server.py";
    std::string routes = dir_ + "/routes.json";
    std::string log = dir_ + "/log.txt";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), routes.data(), log.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. Otherwise a child that dies without printing
    // would leave the read below blocked, as the pipe would not reach end of file.
    close(pipeFds[1]);
    // The zero fill and the limit of 31 characters keep the text terminated for atoi, whatever the
    // child prints.
    char line[32] = {};
    size_t used = 0;
    while (used + 1 < sizeof(line) && read(pipeFds[0], line + used, 1) == 1 && line[used] != '\n') ++used;
    close(pipeFds[0]);
    port_ = atoi(line);
    // atoi gives 0 for an empty or non-numeric line, so a server that failed to start is caught
    // here.
    ASSERT_GT(port_, 0);
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Each test gives a script to the engine, starts its http command, polls with WebOfferUpdate and
// then looks at the next command or the exit value. Two clocks are in play: the sockets and sleeps
// run in real time, while time-outs and display times move when a test advances clock_.
class WebOfferFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();  // the heap and the socket layer, which other tests may stop
    // The size is given in bytes: 40000 words of 8 bytes make 320000. Words are used so that the
    // area is aligned to 8 bytes.
    ref_ = WebOfferCreate(memory_.data(), static_cast<int32_t>(memory_.size() * 8));
    ASSERT_NE(ref_, nullptr);
    // These values come back in the tests: pers and lang through $PERS$ and $LANG$, and lkey as
    // the secret that must not appear in a plain http request.
    WebOfferParams params = {};
    snprintf(params.pers, sizeof(params.pers), "Bob Smith");
    snprintf(params.lkey, sizeof(params.lkey), "SECRETLKEY");
    snprintf(params.lang, sizeof(params.lang), "en");
    WebOfferSetup(ref_, &params);
  }
  void TearDown() override {
    WebOfferDestroy(ref_);
    PlatformClockSetManual(false);  // the layer's idle thread ends on real time
    ssltest::NetworkDown();
  }

  // Polls the engine until it is no longer busy (real time only lets the peer answer).
  int32_t Settle() {
    // At least four seconds of real time in all. A result of 0 means the engine was still busy at
    // the end, which the callers' checks for 1 report as a failure.
    for (int i = 0; i < 4000; ++i) {
      int32_t result = WebOfferUpdate(ref_);
      if (result != 0) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  // Polls until the fetch state reaches the one given.
  bool AwaitState(int32_t state) {
    // The state is tested before each update, so the engine is left just as it entered the wanted
    // state, with no further step taken. A state that passes within a single update would be
    // missed.
    for (int i = 0; i < 4000 && ref_->fetchState != state; ++i) {
      WebOfferUpdate(ref_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ref_->fetchState == state;
  }
  // Turns the null pointer for "no command left" into 0, so tests can compare a plain value.
  NetFourCC Next() {
    const NetFourCC* command = WebOfferCommand(ref_);
    return command != nullptr ? *command : 0;
  }
  // Runs the script up to its first 'http' command and starts the fetch.
  void StartFetch(const std::string& script) {
    WebOfferExecute(ref_, script.c_str());
    ASSERT_EQ(Next(), WEBOFFER_CMD_HTTP);
    WebOfferHttp(ref_);
  }
  std::string Title() {
    WebOfferAlert alert;
    WebOfferGetAlert(ref_, &alert);
    return alert.title;
  }
  // The text stays empty until a $exit target has run, which several tests use to show that no
  // time-out or failure list was taken.
  std::string Exit() {
    char text[64];
    WebOfferResult(ref_, text, sizeof(text));
    return text;
  }

  // As a member it is built before SetUp runs, so the engine is created and set up with the clock
  // already in place.
  PlatformManualClock clock_;
  std::vector<uint64_t> memory_ = std::vector<uint64_t>(40000);
  WebOfferRef* ref_ = nullptr;
};

TEST_F(WebOfferFetch, SuccessContinuesInTheFetchedText) {
  // DISP=0 takes away the display time; without it Settle would not finish, because nothing here
  // advances the clock.
  Server server({{"/next", {200, "%{one CMD=alrt TITLE=First\r\n%}\r\n%{two CMD=alrt TITLE=Second%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/next") + " DISP=0 SUCCESS-GOTO=$http%}");
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "First");
  EXPECT_EQ(std::string(ref_->script).find('\r'), std::string::npos);  // carriage returns dropped
  // The fetched "\r\n%}\r\n%{two" has become "\n%}\n%{two": the line feeds stay, so the text keeps
  // its lines.
  EXPECT_NE(std::string(ref_->script).find("First\n%}\n%{two"), std::string::npos);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
}

TEST_F(WebOfferFetch, HomeReplacesTheScript) {
  Server server({{"/new", {200, "%{a CMD=alrt TITLE=A%}%{startup CMD=alrt TITLE=Start%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/new") + " DISP=0 SUCCESS-GOTO=$home%}%{old CMD=menu%}");
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  // $home enters at the block labelled startup, although block a comes first in the fetched text.
  EXPECT_EQ(Title(), "Start");
  EXPECT_EQ(WebOfferFindLabel(ref_, "old"), nullptr);
  // The whole buffer is compared: the old script is gone and the new text follows a single line
  // feed.
  EXPECT_EQ(std::string(ref_->script), "\n%{a CMD=alrt TITLE=A%}%{startup CMD=alrt TITLE=Start%}");
}

TEST_F(WebOfferFetch, FailuresRunTheirLists) {
  Server server({{"/found", {200, "%{x CMD=alrt%}", false}}});
  // The rows cover a 404 where FAILURE-GOTO wins over DEFAULT-GOTO, a 404 with DEFAULT-GOTO alone,
  // a refused connection and a success. The exit values are literal text from the script, not the
  // HTTP status.
  const struct {
    std::string keys;
    std::string exit;
  } cases[] = {
      {"URL-GET=" + server.Url("/missing") + " DISP=0 FAILURE-GOTO=$exit=404 DEFAULT-GOTO=$exit=1", "404"},
      {"URL-GET=" + server.Url("/missing") + " DISP=0 DEFAULT-GOTO=$exit=1", "1"},
      {"URL-GET=http://127.0.0.1:1/refused DISP=0 FAILURE-GOTO=$exit=refused", "refused"},
      {"URL-GET=" + server.Url("/found") + " DISP=0 SUCCESS-GOTO=$exit=ok FAILURE-GOTO=$exit=bad", "ok"},
  };
  for (const auto& c : cases) {
    StartFetch("%{go CMD=http " + c.keys + "%}");
    EXPECT_EQ(Settle(), 1) << c.keys;
    EXPECT_EQ(Exit(), c.exit) << c.keys;
    // After $exit the script has no current command. The next round loads a new script into the
    // same engine, so this also checks that an earlier exit leaves nothing behind.
    EXPECT_EQ(Next(), 0u);
  }
}

TEST_F(WebOfferFetch, TimeOutsUnderTheSteppableClock) {
  Server server({{"/hang", {0, "", true}}});
  // TIME is held between 2 and 60 seconds and defaults to 30: 200 becomes 60 and 1 becomes 2.
  const struct {
    const char* time;
    uint32_t seconds;
  } cases[] = {{"TIME=200", 60}, {"TIME=1", 2}, {"", 30}};
  for (const auto& c : cases) {
    StartFetch(std::string("%{go CMD=http URL-GET=") + server.Url("/hang") + " " + c.time +
               " TIMEOUT-GOTO=$exit=late FAILURE-GOTO=$exit=failed%}");
    ASSERT_TRUE(AwaitState(WEBOFFER_FETCH_REQUEST));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The clock counts microseconds. For 60 seconds this moves 59999000, one millisecond short,
    // and the 1000 added below reaches the limit exactly.
    clock_.advance(static_cast<uint64_t>(c.seconds) * 1000000 - 1000);
    WebOfferUpdate(ref_);
    EXPECT_EQ(ref_->fetchState, WEBOFFER_FETCH_REQUEST) << c.time;
    EXPECT_EQ(Exit(), "") << c.time;
    clock_.advance(1000);
    WebOfferUpdate(ref_);
    EXPECT_EQ(ref_->fetchState, WEBOFFER_FETCH_IDLE) << c.time;
    EXPECT_EQ(Exit(), "late") << c.time;
    // With no DISP key the display time is three seconds, longer than the two-second case, so the
    // time-out's result is held until this step.
    clock_.advance(3000000);  // past the display time as well
    EXPECT_EQ(WebOfferUpdate(ref_), 1) << c.time;
  }
}

TEST_F(WebOfferFetch, DisplayTimeHoldsTheSuccess) {
  Server server({{"/s", {200, "%{x CMD=alrt TITLE=Shown%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/s") + " SUCCESS-GOTO=$http%}");
  // The clock stands still while the reply arrives, so the full three seconds of the default
  // display time are still to come.
  ASSERT_TRUE(AwaitState(WEBOFFER_FETCH_COMPLETE));
  EXPECT_EQ(WebOfferUpdate(ref_), 0);
  // 2999000 microseconds are not enough; the next 1000 make 3000000 and release the success.
  clock_.advance(2999000);
  EXPECT_EQ(WebOfferUpdate(ref_), 0);
  clock_.advance(1000);
  EXPECT_EQ(WebOfferUpdate(ref_), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "Shown");
}

TEST_F(WebOfferFetch, ACompleteBodyWaitsOnlyForTheDisplayTime) {
  Server server({{"/s", {200, "%{x CMD=alrt TITLE=Shown%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/s") + " TIME=2 DISP=60 SUCCESS-GOTO=$http "
             "TIMEOUT-GOTO=$exit=late%}");
  ASSERT_TRUE(AwaitState(WEBOFFER_FETCH_COMPLETE));
  // 59 seconds is well over TIME=2 but under DISP=60. The empty exit text shows that TIMEOUT-GOTO
  // did not run, and one more second completes the 60.
  clock_.advance(59000000);  // far past the time-out
  EXPECT_EQ(WebOfferUpdate(ref_), 0);
  EXPECT_EQ(Exit(), "");
  clock_.advance(1000000);
  EXPECT_EQ(WebOfferUpdate(ref_), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "Shown");
}

TEST_F(WebOfferFetch, TheBusyScreensButtonLeavesTheFetch) {
  Server server({{"/hang", {0, "", true}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/hang") + " DISP=0 BTN1=Cancel BTN1-GOTO=$exit=cancel "
             "FAILURE-GOTO=$exit=failed TIMEOUT-GOTO=$exit=late%}");
  ASSERT_TRUE(AwaitState(WEBOFFER_FETCH_REQUEST));
  // Button 1 of the http block runs BTN1-GOTO while the request is still waiting, and the fetch is
  // idle as soon as this returns, with no update needed.
  WebOfferAction(ref_, 1);
  EXPECT_EQ(ref_->fetchState, WEBOFFER_FETCH_IDLE);
  // Twice the longest time-out, so a time-out still pending would show up as "late".
  clock_.advance(120000000);
  EXPECT_EQ(WebOfferUpdate(ref_), 1);
  EXPECT_EQ(Exit(), "cancel");  // no failure or time-out runs later
  EXPECT_EQ(Next(), 0u);
}

TEST_F(WebOfferFetch, IncludesAreFetchedAndAttached) {
  // The length is given because the bytes include a zero, at which the constructor would otherwise
  // stop: 6 + 2 + 1 + 1 + 1 + 1 = 12.
  const std::string gif("GIF89a\r\n\0\x01\x02\r", 12);
  const std::string big = "BIGF" + std::string(300, '\x7f') + "\r\n";
  // The port is not known until the server runs, so the bodies carry {PORT}; the script checked
  // further down holds the real number.
  Server server({{"/page",
                  {200,
                   "%{*gif TYPE=GIF8 URL=http://127.0.0.1:{PORT}/gif\r\n%}\r\n%{startup CMD=alrt TITLE=Page%}"
                   "%{*big TYPE=BIGF URL=http://127.0.0.1:{PORT}/big?l=$LANG$%}"
                   "%{*gone TYPE=GIF8 URL=http://127.0.0.1:{PORT}/gone%}",
                   false}},
                 {"/gif", {200, gif, false}},
                 {"/big", {200, big, false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/page") + " DISP=0 SUCCESS-GOTO=$home%}");
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "Page");
  WebOfferResourceInfo info;
  ASSERT_EQ(WebOfferResource(ref_, &info, "*gif"), NetCode("GIF8"));
  EXPECT_EQ(std::string(info.data, static_cast<size_t>(info.size)), gif);  // every byte kept
  // Labels are matched without regard to case: *BIG finds *big.
  ASSERT_EQ(WebOfferResource(ref_, &info, "*BIG"), NetCode("BIGF"));
  EXPECT_EQ(std::string(info.data, static_cast<size_t>(info.size)), big);
  // A failed include without FAILURE-GOTO keeps an empty resource; the fetch succeeds.
  ASSERT_EQ(WebOfferResource(ref_, &info, "*gone"), NetCode("GIF8"));
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.data, nullptr);
  // Each include now stands, its URL key turned into UUU, in front of its resource.
  const std::string script(ref_->script, static_cast<size_t>(WebOfferTextEnd(ref_, ref_->script) - ref_->script));
  // This holds for *gone as well: an include whose fetch failed has its key renamed too.
  EXPECT_EQ(script.find("URL="), std::string::npos);
  // The resource header gives the size as eight hex digits; 0000000c is the 12 bytes of the gif.
  EXPECT_NE(script.find("UUU=http://127.0.0.1:" + std::to_string(server.port()) + "/gif\n%}\n%$0000000c:"),
            std::string::npos);
  std::vector<std::string> paths;
  for (const Logged& request : server.Requests()) paths.push_back(request.path);
  // The page comes first, then its includes in script order, and the failure of /gone did not lead
  // to a second request. $LANG$ was filled in from the setup parameters.
  EXPECT_EQ(paths, (std::vector<std::string>{"/page", "/gif", "/big?l=en", "/gone"}));
}

TEST_F(WebOfferFetch, IncludeFailureGotoRuns) {
  Server server({{"/page", {200, "%{*pic TYPE=GIF8 URL=http://127.0.0.1:{PORT}/none FAILURE-GOTO=oops%}"
                                 "%{oops CMD=alrt TITLE=Oops%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/page") + " DISP=0 SUCCESS-GOTO=$exit=ok%}");
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  // The include's own FAILURE-GOTO takes the place of the outer SUCCESS-GOTO, and its label is
  // found in the page just fetched. The empty exit text below confirms that $exit=ok was not run.
  EXPECT_EQ(Title(), "Oops");
  EXPECT_EQ(Exit(), "");
}

TEST_F(WebOfferFetch, BootstrapFetchesTheIncludesOfAText) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  Server server({{"/img", {200, png, false}}});
  const std::string text = "%{*img TYPE=PNG8 URL=" + server.Url("/img") + "%}%{startup CMD=alrt TITLE=Local%}";
  WebOfferExecute(ref_, text.c_str());
  // The text has no http block of its own. The engine answers with an http command because an
  // include still has to be fetched, and the caller handles it like any other.
  ASSERT_EQ(Next(), WEBOFFER_CMD_HTTP);
  WebOfferHttp(ref_);
  // Nothing to show a busy screen for: the success runs once the includes are in.
  ASSERT_EQ(Settle(), 1);
  // The image is the single request; the text itself was supplied locally.
  EXPECT_EQ(server.Requests().size(), 1u);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "Local");
  WebOfferResourceInfo info;
  ASSERT_EQ(WebOfferResource(ref_, &info, "*img"), NetCode("PNG8"));
  EXPECT_EQ(std::string(info.data, static_cast<size_t>(info.size)), png);
}

TEST_F(WebOfferFetch, ResourceSizesPastTheAreaFailTheFetch) {
  // A reply with status 200 can still end in the failure list. The digits 7fffffff stand for
  // 2147483647 bytes, while the engine's whole area is 320000.
  Server server({{"/bad", {200, std::string("%{a CMD=alrt%}%$7fffffff:\0xyz", 24), false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/bad") + " DISP=0 SUCCESS-GOTO=$http FAILURE-GOTO=$exit=bad%}");
  ASSERT_EQ(Settle(), 1);
  EXPECT_EQ(Exit(), "bad");
}

TEST_F(WebOfferFetch, LargePostGoesOutWhole) {
  const std::string filler(7800, 'f');
  Server server({{"/post", {200, "%{r CMD=alrt TITLE=Got%}", false}}});
  StartFetch("%{go CMD=http URL-POST=" + server.Url("/post") + " DISP=0 SUCCESS-GOTO=$http FILLER=" + filler + "%}");
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body also carries the engine's own fields, such as MAXLEN, so it is longer than the
  // filler. The http block's own keys are sent as NAME=value lines.
  EXPECT_GT(requests[0].body.size(), filler.size());
  EXPECT_NE(requests[0].body.find("FILLER=" + filler + "\n"), std::string::npos);
  EXPECT_NE(requests[0].body.find("MAXLEN="), std::string::npos);
  EXPECT_EQ(requests[0].body.find("SECRETLKEY"), std::string::npos);  // the engine's key stays home over http
}

TEST_F(WebOfferFetch, SubstitutedUrlsKeepTheirShape) {
  Server server({{"/q", {200, "%{r CMD=alrt%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/q") + "?p=$PERS$&s=$$x DISP=0 SUCCESS-GOTO=$http%}");
  ASSERT_EQ(Settle(), 1);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The value of $PERS$ is escaped, its space becoming %20, while the URL's own ?, = and & stay as
  // written. The empty pair $$ vanishes, leaving s=x.
  EXPECT_EQ(requests[0].path, "/q?p=Bob%20Smith&s=x");
}

TEST_F(WebOfferFetch, SecretsGoOutOnlyOverHttps) {
  Server server({{"/s", {200, "%{r CMD=alrt%}", false}}});
  const std::string url = server.Url("/s");
  // Four ways for a secret to get into a request: substituted in the URL, as a key of the posted
  // block, through a whole included block, and through one named field of another block.
  const std::string cases[] = {
      "URL-GET=" + url + "?k=$LKEY$",
      "URL-POST=" + url + " LKEY=mine",
      "URL-POST=" + url + " INCL=card",
      "URL-POST=" + url + " PARM1=card.CARDNUMBER",
  };
  for (const std::string& keys : cases) {
    StartFetch("%{go CMD=http " + keys + " DISP=0 SUCCESS-GOTO=$exit=sent FAILURE-GOTO=$exit=refused%}"
               "%{card CARDNUMBER=4111111111111111 EXPIRYMONTH=1%}");
    ASSERT_EQ(Settle(), 1) << keys;
    EXPECT_EQ(Exit(), "refused") << keys;
  }
  // The refusals happen before anything is sent: the server has logged no request at all.
  EXPECT_TRUE(server.Requests().empty());
  // Over https the same request is let through (and fails here only for want of a server).
  StartFetch("%{go CMD=http URL-GET=https://127.0.0.1:1/s?k=$LKEY$ FAILURE-GOTO=$exit=refused%}");
  // The state is read right after WebOfferHttp, before any update could notice that nothing
  // listens on port 1. TearDown then destroys the engine with the fetch still open.
  EXPECT_EQ(ref_->fetchState, WEBOFFER_FETCH_REQUEST);
}

TEST_F(WebOfferFetch, FetchedTextNeverOverwritesTheBlocksBehind) {
  Server server({{"/n", {200, "%{fetched CMD=alrt TITLE=Fetched%}", false}}});
  StartFetch("%{go CMD=http URL-GET=" + server.Url("/n") + " DISP=0 SUCCESS-GOTO=after%}A body of the http block.\n"
             "%{after CMD=alrt TITLE=Kept%}");
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  // The success target lies behind the http block in the old script, so it must survive the
  // arrival of the new text. The check below shows that the fetched block is there as well.
  EXPECT_EQ(Title(), "Kept");
  EXPECT_NE(WebOfferFindLabel(ref_, "fetched"), nullptr);
}

TEST_F(WebOfferFetch, TooLittleRoomFailsAtOnce) {
  // Room for the record and 600 bytes more, rounded up to whole 8-byte words. The script fits, but
  // with its 400 spaces it leaves too little for a fetch.
  std::vector<uint64_t> memory((WEBOFFER_RECORD_SIZE + 600 + 7) / 8);
  WebOfferRef* small = WebOfferCreate(memory.data(), WEBOFFER_RECORD_SIZE + 600);
  ASSERT_NE(small, nullptr);
  const std::string script = "%{go CMD=http URL-GET=http://127.0.0.1:1/x FAILURE-GOTO=$exit=full%}" +
                             std::string(400, ' ') + "%{z CMD=alrt%}";
  WebOfferExecute(small, script.c_str());
  ASSERT_NE(WebOfferCommand(small), nullptr);
  WebOfferHttp(small);
  EXPECT_EQ(small->script[0], 0);  // emptied
  // The failure is reported on the first update, with no clock advance, although the script sets
  // no DISP=0.
  EXPECT_EQ(WebOfferUpdate(small), 1);
  char text[8];
  WebOfferResult(small, text, sizeof(text));
  EXPECT_STREQ(text, "full");
  // This engine is not the fixture's, so TearDown will not destroy it; it must go before its local
  // memory does.
  WebOfferDestroy(small);
}

// A whole offer as the front-end drives it: a start-up block that fetches the
// real script with its images, a menu, a news article, a promotion code posted
// back, a credit-card form that may not go over plain http, and the exit value.
TEST_F(WebOfferFetch, WholeOfferRun) {
  const std::string gif("GIF89a\x02\x00\x01\x00\r\n\0;", 14);
  // 6 + 2000 + 3 = 2009 bytes, mostly zeros, so the image arrives whole only if sizes and not
  // terminators decide its end.
  const std::string big = "BIGF\r\n" + std::string(2000, '\0') + "end";
  const std::string offer =
      "%{startup CMD=menu TITLE=Offers BTN1=News BTN1-GOTO=news BTN2=Promo BTN2-GOTO=promo BTN3=Buy "
      "BTN3-GOTO=card BTN4=Leave BTN4-GOTO=$exit=5\r\n%}\r\n"
      "%{news CMD=news TITLE=Today IMAGE=*logo BTN1=Back BTN1-GOTO=startup\r\n%}\r\n"
      "\r\nLine one.\r\n\r\nLine two.\r\n"
      "%{promo CMD=prom TITLE=Code K-TITLE=Enter BTN1=Send BTN1-GOTO=sendpromo BTN2=Back BTN2-GOTO=startup%}\r\n"
      "%{sendpromo CMD=http URL-POST=http://127.0.0.1:{PORT}/answer?who=$PERS$ INCL=promo DISP=0 "
      "SUCCESS-GOTO=$http FAILURE-GOTO=startup%}\r\n"
      "%{card CMD=card TITLE=Pay CARDLIST=VISA,AMEX COUNTRYLIST=US,CA BTN1=Pay BTN1-GOTO=paycard%}\r\n"
      "%{paycard CMD=http URL-POST=http://127.0.0.1:{PORT}/pay INCL=card DISP=0 SUCCESS-GOTO=$http "
      "FAILURE-GOTO=payfail%}\r\n"
      "%{payfail CMD=alrt TITLE=Refused BTN1=OK BTN1-GOTO=startup%}\r\n"
      "%{*logo TYPE=GIF8 URL=http://127.0.0.1:{PORT}/logo.gif%}\r\n"
      "%{*banner TYPE=BIGF URL=http://127.0.0.1:{PORT}/banner.big%}\r\n";
  Server server({{"/offer", {200, offer, false}},
                 {"/logo.gif", {200, gif, false}},
                 {"/banner.big", {200, big, false}},
                 {"/answer", {200, "%{thanks CMD=alrt TITLE=Thanks BTN1-GOTO=startup%}", false}},
                 {"/pay", {200, "%{paid CMD=alrt TITLE=Paid%}", false}}});
  // The start-up block as the front-end writes it.
  const std::string boot = "%{CMD=http\nMESG=$QY_I_Loading\nTIME=200000\nURL-GET=" + server.Url("/offer") +
                           "\nLKEY=SECRETLKEY\nBTN1=$I_Cancel\nBTN1-GOTO=$quit\nSUCCESS-GOTO=$http\n%}\n"
                           "%{FAILURE CMD=alrt\nTITLE=FAILURE\nMESG=TIMEOUT\nBTN1=OK\nBTN1-GOTO=$exit=-2\n%}";
  // LKEY in this block does not stop the fetch, because it uses URL-GET; the same key in a
  // URL-POST block is refused over plain http. With no DISP key the default display time of three
  // seconds applies.
  WebOfferExecute(ref_, boot.c_str());
  ASSERT_EQ(WebOfferUpdate(ref_), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_HTTP);
  WebOfferBusy busy;
  WebOfferGetBusy(ref_, &busy);
  // Names such as $QY_I_Loading are handed over as they stand; the engine does not expand them.
  EXPECT_STREQ(busy.message, "$QY_I_Loading");
  EXPECT_STREQ(busy.button.text, "$I_Cancel");
  WebOfferHttp(ref_);
  ASSERT_TRUE(AwaitState(WEBOFFER_FETCH_COMPLETE));
  clock_.advance(3000000);  // the busy screen's display time
  ASSERT_EQ(Settle(), 1);

  // The menu, and the two images found by label with their sizes and bytes.
  ASSERT_EQ(Next(), WEBOFFER_CMD_MENU);
  WebOfferMenu menu;
  WebOfferGetMenu(ref_, &menu);
  EXPECT_STREQ(menu.title, "Offers");
  // The array counts from 0 while WebOfferAction counts buttons from 1, so BTN4 is buttons[3] here
  // and action 4 at the end.
  EXPECT_STREQ(menu.buttons[3].text, "Leave");
  WebOfferResourceInfo info;
  ASSERT_EQ(WebOfferResource(ref_, &info, "*logo"), NetCode("GIF8"));
  ASSERT_EQ(info.size, static_cast<int32_t>(gif.size()));
  EXPECT_EQ(std::string(info.data, gif.size()), gif);
  ASSERT_EQ(WebOfferResource(ref_, &info, "*banner"), NetCode("BIGF"));
  ASSERT_EQ(info.size, static_cast<int32_t>(big.size()));
  EXPECT_EQ(std::string(info.data, big.size()), big);

  // The news article with its body and image.
  WebOfferAction(ref_, 1);
  ASSERT_EQ(WebOfferUpdate(ref_), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_NEWS);
  WebOfferNews news;
  WebOfferGetNews(ref_, &news);
  EXPECT_STREQ(news.title, "Today");
  // The blank lines before the article and the carriage returns are gone, while the blank line
  // between the two paragraphs stays. The body ends where the next block starts.
  EXPECT_STREQ(news.body, "Line one.\n\nLine two.\n");
  // A null info pointer is accepted when just the type is wanted.
  EXPECT_EQ(WebOfferResource(ref_, nullptr, news.image), NetCode("GIF8"));
  WebOfferAction(ref_, 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_MENU);

  // The promotion code goes back to the server in a POST of the answers.
  WebOfferAction(ref_, 2);
  ASSERT_EQ(Next(), WEBOFFER_CMD_PROMO);
  WebOfferPromo promo;
  WebOfferGetPromo(ref_, &promo);
  EXPECT_STREQ(promo.codeTitle, "Enter");
  snprintf(promo.promoCode, sizeof(promo.promoCode), "SAVE 10");
  // The answer must be stored before the button is pressed, since the button leads to the http
  // block whose INCL=promo posts it.
  WebOfferSetPromo(ref_, &promo);
  WebOfferAction(ref_, 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_HTTP);
  WebOfferHttp(ref_);
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "Thanks");
  std::vector<Logged> requests = server.Requests();
  // The offer, its two images and now the promotion code, which makes the post entry 3.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].path, "/answer?who=Bob%20Smith");
  // A value with a space is quoted in the body, whereas in the URL above the space became %20.
  // ACTION=1 records the button pressed on the promotion screen.
  EXPECT_NE(requests[3].body.find("PROMO=\"SAVE 10\""), std::string::npos);
  EXPECT_NE(requests[3].body.find("ACTION=1"), std::string::npos);
  EXPECT_NE(requests[3].body.find("PERS=\"Bob Smith\""), std::string::npos);
  EXPECT_EQ(requests[3].body.find("SECRETLKEY"), std::string::npos);

  // The credit-card answers may not go to a plain http URL.
  WebOfferAction(ref_, 1);
  // The thanks block came from the answer, yet its target startup belongs to the offer: a fetch
  // that continues with $http keeps the earlier blocks.
  ASSERT_EQ(Next(), WEBOFFER_CMD_MENU);
  WebOfferAction(ref_, 3);
  ASSERT_EQ(Next(), WEBOFFER_CMD_CREDIT);
  WebOfferCredit credit;
  WebOfferGetCredit(ref_, &credit);
  char item[32];
  // List items count from 0, so item 1 of "VISA,AMEX" is AMEX.
  EXPECT_GT(WebOfferListItem(ref_, item, sizeof(item), credit.cardList, 1), 0);
  EXPECT_STREQ(item, "AMEX");
  snprintf(credit.cardNumber, sizeof(credit.cardNumber), "4111111111111111");
  WebOfferSetCredit(ref_, &credit);
  WebOfferAction(ref_, 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_HTTP);
  WebOfferHttp(ref_);
  ASSERT_EQ(Settle(), 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_ALERT);
  EXPECT_EQ(Title(), "Refused");
  // Still the four from before: the card post ended in payfail without reaching the server.
  EXPECT_EQ(server.Requests().size(), 4u);

  // Leaving the offer with its exit value.
  WebOfferAction(ref_, 1);
  ASSERT_EQ(Next(), WEBOFFER_CMD_MENU);
  WebOfferAction(ref_, 4);
  EXPECT_EQ(WebOfferUpdate(ref_), 1);
  EXPECT_EQ(Next(), 0u);
  char text[16];
  // The exit value comes back both as a number and as text.
  EXPECT_EQ(WebOfferResult(ref_, text, sizeof(text)), 5);
  EXPECT_STREQ(text, "5");
}

}  // namespace
