// ProtoSSL against the SSL 3.0 test server (tools/ssl3_server.py) on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ssl_test_peer.h"
#include "thrumnet/proto/protossl.h"

namespace {

using ssltest::PollUntil;
using ssltest::ServerProcess;
using ssltest::TestCertificates;

// As the tests use it, this status is 0 while a connection is still being made, above 0 once it
// can carry data and -1 after a failure.
constexpr NetFourCC kStat = NetCode("stat");
// Given as the address, this skips the name lookup, so the host string matters only for the
// certificate check. Passing 0 instead makes the connect go through PROTOSSL_LOOKUP.
constexpr uint32_t kLoopback = 0x7F000001;

// Holds one connection object per test and the helpers that drive it by polling. A test starts a
// server, connects, finishes the handshake and then exchanges data; table tests disconnect after
// each case and use the same object again.
class SslConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ssltest::NetworkUp();
    ASSERT_TRUE(TestCertificates::Get().ok());
    TestCertificates::Get().Install();
    ssl_ = ProtoSslCreate();
    ASSERT_NE(ssl_, nullptr);
  }
  // The connection goes while the network is still up. The authorities are set without a
  // connection argument, so they outlive the object and have to be cleared separately.
  void TearDown() override {
    ProtoSslDestroy(ssl_);
    ProtoSslSetAuthorities(nullptr);
    ssltest::NetworkDown();
  }

  // The name selects a .pem and .key pair. Extra arguments follow the defaults, so a test can give
  // an option again, as the refused port test does with --idle-exit. The caller must hold the
  // returned pointer for as long as it needs the server.
  static std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> extra, const std::string& name = "localhost") {
    const TestCertificates& certs = TestCertificates::Get();
    std::vector<std::string> args = {"/usr/bin/python3", std::string(TOOLS_DIR) + "/ssl3_server.py", "--cert",
                                     certs.Path(name + ".pem"), "--key", certs.Path(name + ".key"), "--idle-exit", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(args);
    EXPECT_GT(server->port(), 0);
    return server;
  }

  // The 1 asks for a secure connection; with 0 the connection ends up in PROTOSSL_PLAIN. A failed
  // assertion here leaves only this helper, and the test body goes on.
  void Connect(int port, const char* host = "localhost") {
    ASSERT_EQ(ProtoSslConnect(ssl_, 1, host, kLoopback, port), 0);
  }

  // Updates until the handshake has ended one way or the other.
  int32_t FinishHandshake() {
    // States from 4096 up count as failures. Callers get the state itself, so they can tell a
    // certificate failure from a connect failure.
    PollUntil([&] { ProtoSslUpdate(ssl_); }, [&] {
      const int32_t state = ProtoSslState(ssl_);
      return state == PROTOSSL_SECURE || state >= 4096;
    });
    return ProtoSslState(ssl_);
  }

  // Appends whatever each receive delivers, so the result can be longer than count if more
  // arrives, or shorter if the connection leaves PROTOSSL_SECURE. Comparing the whole string
  // catches both.
  std::string ReceiveExactly(size_t count) {
    std::string data;
    std::vector<char> buffer(20000);
    PollUntil([&] {
      const int32_t got = ProtoSslRecv(ssl_, buffer.data(), static_cast<int32_t>(buffer.size()));
      if (got > 0) {
        data.append(buffer.data(), got);
      }
    }, [&] { return data.size() >= count || ProtoSslState(ssl_) != PROTOSSL_SECURE; });
    return data;
  }

  void SendAll(const std::string& data) {
    size_t sent = 0;
    PollUntil([&] {
      // A send may take only part of what is offered, so each round continues from the first byte
      // not yet taken.
      const int32_t took = ProtoSslSend(ssl_, data.data() + sent, static_cast<int32_t>(data.size() - sent));
      if (took > 0) {
        sent += took;
      }
      ProtoSslUpdate(ssl_);
    }, [&] { return sent == data.size() || ProtoSslState(ssl_) != PROTOSSL_SECURE; });
    ASSERT_EQ(sent, data.size());
  }

  ProtoSslRef* ssl_ = nullptr;
};

// Byte i is (i * 31 + seed) modulo 256, which repeats every 256 bytes. With seed 7 the data starts
// 7, 38, 69, while byte 16000 is 135, so a second record that repeated the start of the first
// would show up.
std::string Pattern(size_t size, int seed) {
  std::string data(size, 0);
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  }
  return data;
}

// Each test runs once per instantiated value, which goes unchanged to the server's --suite option.
class SslSuites : public SslConnection, public ::testing::WithParamInterface<const char*> {};

TEST_P(SslSuites, HandshakeAndEchoBothWays) {
  auto server = StartServer({"--suite", GetParam()});
  Connect(server->port());
  ProtoSslUpdate(ssl_);
  // This relies on the numeric order of the states. A failure ends the wait too, and the next
  // assertion then stops the test.
  PollUntil([&] { ProtoSslUpdate(ssl_); }, [&] { return ProtoSslState(ssl_) >= PROTOSSL_SEND_HELLO; });
  ASSERT_LT(ProtoSslState(ssl_), PROTOSSL_SECURE);  // the server has not answered the hello yet
  EXPECT_EQ(ProtoSslStatus(ssl_, kStat, nullptr, 0), 0);  // connected, but not secure yet
  ASSERT_EQ(FinishHandshake(), PROTOSSL_SECURE);
  EXPECT_GT(ProtoSslStatus(ssl_, kStat, nullptr, 0), 0);

  SendAll("hello, server");
  EXPECT_EQ(ReceiveExactly(13), "hello, server");

  // 20,000 bytes go out as one record of 16,000 and one of 4,000.
  const std::string big = Pattern(20000, 7);
  // One call takes at most 16000 bytes, so the caller has to offer the remaining 4000 again.
  EXPECT_EQ(ProtoSslSend(ssl_, big.data(), 20000), 16000);
  SendAll(big.substr(16000));
  EXPECT_EQ(ReceiveExactly(big.size()), big);
}

INSTANTIATE_TEST_SUITE_P(BothSuites, SslSuites, ::testing::Values("5", "4"));

TEST_F(SslConnection, FullSizeRecordsAndOneByteArrivals) {
  struct Case {
    std::vector<std::string> args;
    size_t greeting;
  };
  const Case cases[] = {
      {{"--greeting-size", "16384"}, 16384},  // the largest record a server may send
      {{"--greeting-size", "300", "--trickle"}, 300},  // every byte in its own segment
      {{"--greeting-size", "10", "--split-handshake"}, 10},
  };
  for (const Case& c : cases) {
    auto server = StartServer(c.args);
    Connect(server->port());
    ASSERT_EQ(FinishHandshake(), PROTOSSL_SECURE) << c.args[1];
    // Rebuilds the greeting the server sends unasked: 3, 10, 17 and so on, wrapping from 255 at
    // byte 36 to 6 at byte 37.
    const std::string expected = [&] {
      std::string data(c.greeting, 0);
      for (size_t i = 0; i < c.greeting; ++i) {
        data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
      }
      return data;
    }();
    EXPECT_EQ(ReceiveExactly(c.greeting), expected) << c.args[1];
    ProtoSslDisconnect(ssl_);
  }
}

// Each fault gets a fresh server but the same connection object. The ske-1 case must still
// succeed, which shows that its handshake message is not refused in every form.
TEST_F(SslConnection, ProtocolFaultsEndInTheFailureState) {
  struct Case {
    const char* fault;
    int32_t state;
  };
  const Case cases[] = {
      {"suite-000a", PROTOSSL_FAIL_SECURE},     {"hello-version", PROTOSSL_FAIL_SECURE},
      {"record-version", PROTOSSL_FAIL_SECURE}, {"cert-request", PROTOSSL_FAIL_SECURE},
      {"ske-0", PROTOSSL_FAIL_SECURE},          {"ske-1", PROTOSSL_SECURE},
      {"short-cert-list", PROTOSSL_FAIL_SECURE}, {"bad-finished", PROTOSSL_FAIL_SECURE},
  };
  for (const Case& c : cases) {
    auto server = StartServer({"--fault", c.fault});
    Connect(server->port());
    EXPECT_EQ(FinishHandshake(), c.state) << c.fault;
    if (c.state != PROTOSSL_SECURE) {
      EXPECT_EQ(ProtoSslStatus(ssl_, kStat, nullptr, 0), -1) << c.fault;
    }
    ProtoSslDisconnect(ssl_);
  }
}

TEST_F(SslConnection, BadRecordsAfterTheHandshakeEndTheConnection) {
  const char* faults[] = {"flip-mac", "short-mac", "fatal-alert", "warning-alert", "extra-handshake"};
  for (const char* fault : faults) {
    // The server's answer to the first record carries the fault.
    auto server = StartServer({"--fault", fault});
    Connect(server->port());
    ASSERT_EQ(FinishHandshake(), PROTOSSL_SECURE) << fault;
    SendAll("ping");
    char buffer[64];
    // The receive result is ignored because the awaited sign is the state leaving PROTOSSL_SECURE.
    // Even a warning alert must cause that.
    PollUntil([&] { ProtoSslRecv(ssl_, buffer, sizeof(buffer)); },
              [&] { return ProtoSslState(ssl_) != PROTOSSL_SECURE; });
    EXPECT_EQ(ProtoSslState(ssl_), PROTOSSL_FAIL_SECURE) << fault;
    EXPECT_EQ(ProtoSslRecv(ssl_, buffer, sizeof(buffer)), -1) << fault;
    ProtoSslDisconnect(ssl_);
  }
}

// Unlike the faults above, an orderly close shows only in the receive result: it turns to -1 while
// the state stays PROTOSSL_SECURE. ReceiveExactly would not notice it, so the test polls the
// result, where 0 means nothing has arrived yet.
TEST_F(SslConnection, CloseNotifyClosesCleanly) {
  auto server = StartServer({"--fault", "close-notify"});
  Connect(server->port());
  ASSERT_EQ(FinishHandshake(), PROTOSSL_SECURE);
  char buffer[16];
  int32_t got = 0;
  PollUntil([&] { got = ProtoSslRecv(ssl_, buffer, sizeof(buffer)); }, [&] { return got != 0; });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(ProtoSslState(ssl_), PROTOSSL_SECURE);
}

// Every case connects to the loopback address, so the host string changes only the name that the
// certificate is checked against.
TEST_F(SslConnection, CertificatesThatAreNotTrustedAreRejected) {
  struct Case {
    const char* cert;
    const char* host;
    int32_t state;
  };
  const Case cases[] = {
      {"localhost", "localhost", PROTOSSL_SECURE},
      {"localhost", "LOCALHOST", PROTOSSL_FAIL_CERT},  // the name must match exactly
      {"localhost", "otherhost", PROTOSSL_FAIL_CERT},
      {"self", "localhost", PROTOSSL_FAIL_CERT},  // an issuer that is not trusted
      {"127.0.0.1", "127.0.0.1", PROTOSSL_SECURE},
  };
  for (const Case& c : cases) {
    auto server = StartServer({}, c.cert);
    Connect(server->port(), c.host);
    EXPECT_EQ(FinishHandshake(), c.state) << c.cert << " as " << c.host;
    ProtoSslDisconnect(ssl_);
  }
}

TEST_F(SslConnection, OnlyTheFirstCertificateOfTheChainIsRead) {
  const TestCertificates& certs = TestCertificates::Get();
  auto server = StartServer({"--chain", certs.Path("ca.pem")});
  Connect(server->port());
  EXPECT_EQ(FinishHandshake(), PROTOSSL_SECURE);
}

// Disconnecting must bring the object back to PROTOSSL_IDLE, ready for another full handshake with
// the same server. The two texts differ so that data left from the first connection would be
// noticed.
TEST_F(SslConnection, SecondConnectReusesTheSecureBlock) {
  auto server = StartServer({});
  Connect(server->port());
  ASSERT_EQ(FinishHandshake(), PROTOSSL_SECURE);
  SendAll("one");
  EXPECT_EQ(ReceiveExactly(3), "one");
  EXPECT_EQ(ProtoSslDisconnect(ssl_), 0);
  EXPECT_EQ(ProtoSslState(ssl_), PROTOSSL_IDLE);
  Connect(server->port());
  ASSERT_EQ(FinishHandshake(), PROTOSSL_SECURE);
  SendAll("two");
  EXPECT_EQ(ReceiveExactly(3), "two");
}

TEST_F(SslConnection, RefusedPortFailsPromptly) {
  int port = 0;
  {
    // A port that was just free: nothing listens there now.
    auto server = StartServer({"--connections", "1", "--idle-exit", "0.2"});
    port = server->port();
  }
  // The clock starts before the connect, so a refusal that was only noticed through a long timeout
  // would fail the test.
  const auto start = std::chrono::steady_clock::now();
  Connect(port);
  EXPECT_EQ(FinishHandshake(), PROTOSSL_FAIL_CONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(ProtoSslStatus(ssl_, kStat, nullptr, 0), -1);
}

TEST_F(SslConnection, ServerThatOnlySpeaksTlsFailsPromptly) {
  const TestCertificates& certs = TestCertificates::Get();
  // The port goes on the openssl command line, so it has to be chosen before the server starts.
  const int port = ssltest::FreePort();
  ServerProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                        certs.Path("localhost.pem"), "-key", certs.Path("localhost.key"), "-tls1_2", "-cipher", "ALL:@SECLEVEL=0", "-naccept", "1"},
                       "ACCEPT");
  const auto start = std::chrono::steady_clock::now();
  Connect(port);
  EXPECT_EQ(FinishHandshake(), PROTOSSL_FAIL_SECURE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SslConnection, HostNameIsLookedUpAndCheckedAgainstTheCertificate) {
  auto server = StartServer({});
  // The state is checked before any update, so the connect call itself must have started the
  // lookup.
  ASSERT_EQ(ProtoSslConnect(ssl_, 1, "localhost", 0, server->port()), 0);
  EXPECT_EQ(ProtoSslState(ssl_), PROTOSSL_LOOKUP);
  EXPECT_EQ(ProtoSslStatus(ssl_, kStat, nullptr, 0), 0);
  EXPECT_EQ(FinishHandshake(), PROTOSSL_SECURE);
  SendAll("looked up");
  EXPECT_EQ(ReceiveExactly(9), "looked up");
}

TEST_F(SslConnection, ConnectParsesThePortFromTheName) {
  auto server = StartServer({});
  const std::string name = "127.0.0.1:" + std::to_string(server->port());
  ProtoSslSetAuthorities(nullptr);
  TestCertificates::Get().Install();
  // The port inside the name must win over the 80 passed as an argument, as the server listens on
  // the former.
  ASSERT_EQ(ProtoSslConnect(ssl_, 0, name.c_str(), 0, 80), 0);
  EXPECT_EQ(ProtoSslState(ssl_), PROTOSSL_ADDRESS);  // a dotted address needs no lookup
  // Leaves the loop on success or failure alike; the check below tells them apart.
  PollUntil([&] { ProtoSslUpdate(ssl_); }, [&] { return ProtoSslState(ssl_) != PROTOSSL_CONNECTING &&
                                                         ProtoSslState(ssl_) != PROTOSSL_ADDRESS; });
  EXPECT_EQ(ProtoSslState(ssl_), PROTOSSL_PLAIN);
  EXPECT_GT(ProtoSslStatus(ssl_, kStat, nullptr, 0), 0);
}

}  // namespace
