// The NAT helper client against a fake service on loopback: the lookup, the probes it asks
// for (and the block that ends probing), the found address and the report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "comm_support.h"
#include "thrumnet/proto/protonat.h"

namespace {

class NatHelperTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    service_ = popen("/usr/bin/python3 " TOOLS_DIR "/comm_nat_service.py", "r");
    ASSERT_NE(service_, nullptr);
    char line[128];
    ASSERT_NE(fgets(line, sizeof(line), service_), nullptr);
    ASSERT_EQ(std::sscanf(line, "ports=%u %u", &udpPort_, &httpPort_), 2);
    helper_ = NatHelperCreate("127.0.0.1", uint16_t(httpPort_), "feature-7", 0x5000);
    ASSERT_NE(helper_, nullptr);
  }
  void TearDown() override {
    if (helper_) NatHelperDestroy(helper_);
    if (service_) pclose(service_);
    commtest::CommLoopTest::TearDown();
  }
  int32_t Finish(uint32_t* address, uint16_t* port) {
    int32_t result = 0;
    sockettest::WaitFor([&] {
      Pump();
      NatHelperUpdate(helper_);
      return (result = NatHelperResult(helper_, address, port)) != 0;
    });
    return result;
  }
  std::vector<std::string> ServiceLog() {
    SocketRef* quit = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    NetSockaddr to = sockettest::Loopback(uint16_t(udpPort_));
    SocketSendto(quit, "quit", 4, 0, &to, sizeof(to));
    SocketClose(quit);
    std::vector<std::string> lines;
    char line[1024];
    while (fgets(line, sizeof(line), service_)) lines.emplace_back(line);
    pclose(service_);
    service_ = nullptr;
    return lines;
  }
  FILE* service_ = nullptr;
  unsigned udpPort_ = 0;
  unsigned httpPort_ = 0;
  NatHelperRef* helper_ = nullptr;
};

TEST_F(NatHelperTest, LookupProbesThenFindsThePeerAndReports) {
  EXPECT_EQ(NatHelperStatus(helper_, NetCode("idle")), 1);
  NatHelperStart(helper_, 3658, "alpha-beta-game-00001234");
  EXPECT_EQ(NatHelperStatus(helper_, NetCode("idle")), 0);
  uint32_t address = 0;
  uint16_t port = 0;
  ASSERT_EQ(Finish(&address, &port), 1);
  EXPECT_EQ(address, 0x0A010203u);
  EXPECT_EQ(port, 4567);
  EXPECT_EQ(NatHelperStatus(helper_, NetCode("idle")), 1);
  EXPECT_EQ(NatHelperReport(helper_, 2, -1), -1);
  ASSERT_EQ(NatHelperReport(helper_, 0, -1), 0);
  EXPECT_EQ(Finish(nullptr, nullptr), 1) << "the report was accepted";

  // Probes come by datagram and lookups by HTTP, so the service may see them in either order:
  // each kind is checked in its own order.
  std::vector<std::string> requests, probes;
  for (const std::string& line : ServiceLog()) (line.rfind("PROBE ", 0) == 0 ? probes : requests).push_back(line);
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(probes.size(), 2u);
  const std::string get = "GET /getPeerAddress?myIP=0.0.0.0&myPort=3658&version=1.0 sessionID=alpha-beta-game-00001234\n";
  EXPECT_EQ(requests[0], get);
  EXPECT_EQ(requests[1], get);
  EXPECT_EQ(requests[2], "POST /connectionStatus 'myIP=0.0.0.0&myPort=4567&version=1.0&status=connected&gameFeatureID=feature-7\\n'\n")
      << "no latency field for -1";
  // Two probes of the valid block (send count 32 makes the next one invalid), each with its
  // terminating zero, from a probe socket of its own.
  for (int number = 0; number < 2; ++number) {
    EXPECT_EQ(probes[number].rfind("PROBE 'sourceIP=0.0.0.0\\r\\nsourcePort=", 0), 0u) << probes[number];
    EXPECT_NE(probes[number].find("\\r\\ntag=t0\\r\\nsendCount=" + std::to_string(number) + "\\r\\n\\x00'"),
              std::string::npos)
        << probes[number];
  }
}

}  // namespace
