// ProtoUPnP against a fake gateway on loopback (the SSDP address is pointed at it): discovery,
// description, external address, the port-mapping requests with their retry, and ConnAPI's
// deletion of the mapping on destruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "comm_support.h"
#include "platform/settings.h"
#include "thrumnet/game/connapi.h"
#include "thrumnet/proto/protoupnp.h"

namespace {

// Runs the fake gateway as a child process whose output is a pipe. Its first line names the two
// ports, and the lines after that record the requests it got, which GatewayLog collects at the end
// of a test.
class UpnpClientTest : public commtest::CommLoopTest {
 protected:
  void SetUp() override {
    commtest::CommLoopTest::SetUp();
    gateway_ = popen("/usr/bin/python3 " TOOLS_DIR "/comm_upnp_gateway.py", "r");
    ASSERT_NE(gateway_, nullptr);
    char line[128];
    // Blocks until the gateway has printed its ports, so the client is not started before they are
    // known.
    ASSERT_NE(fgets(line, sizeof(line), gateway_), nullptr);
    ASSERT_EQ(std::sscanf(line, "ports=%u %u", &ssdpPort_, &httpPort_), 2);
    PlatformSetSetting("net.upnp.ssdp", ("127.0.0.1:" + std::to_string(ssdpPort_)).c_str());
  }
  void TearDown() override {
    // Settings outlive the fixture, so the redirection is taken back here.
    PlatformSetSetting("net.upnp.ssdp", nullptr);
    // Null once GatewayLog has closed the pipe; closing it twice would be an error.
    if (gateway_) pclose(gateway_);
    commtest::CommLoopTest::TearDown();
  }
  // Stops the gateway and answers every request line it printed.
  std::vector<std::string> GatewayLog() {
    // The "quit" datagram makes the gateway exit, which closes its end of the pipe and ends the
    // fgets loop below. This works once per test, after the last request of interest.
    SocketRef* quit = SocketOpen(NET_AF_INET, SOCKET_TYPE_DATAGRAM, 0);
    NetSockaddr to = sockettest::Loopback(uint16_t(ssdpPort_));
    SocketSendto(quit, "quit", 4, 0, &to, sizeof(to));
    SocketClose(quit);
    std::vector<std::string> lines;
    char line[1024];
    while (fgets(line, sizeof(line), gateway_)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(text);
    }
    pclose(gateway_);
    gateway_ = nullptr;
    return lines;
  }
  FILE* gateway_ = nullptr;
  unsigned ssdpPort_ = 0;
  unsigned httpPort_ = 0;
};

TEST_F(UpnpClientTest, AddMacroMapsThePortAndConnApiDeletesItOnDestroy) {
  ProtoUpnpRef* upnp = ProtoUpnpCreate();
  ASSERT_NE(upnp, nullptr);
  EXPECT_EQ(ProtoUpnpCreate(), upnp) << "shared by reference";
  // Gives back the reference taken by the second create; the first one keeps upnp valid.
  ProtoUpnpDestroy(upnp);
  ProtoUpnpControl(upnp, NetCode("port"), 3658, 0, nullptr);
  ProtoUpnpControl(upnp, NetCode("ldur"), 3600, 0, nullptr);
  // Starts the whole chain from search to mapping. The commands run one at a time, so the next
  // request is refused.
  ASSERT_EQ(ProtoUpnpControl(upnp, NetCode("macr"), int32_t(NetCode("addp")), 0, nullptr), 0);
  EXPECT_EQ(ProtoUpnpControl(upnp, NetCode("gadr"), 0, 0, nullptr), -1) << "a command is running";
  ASSERT_TRUE(sockettest::WaitFor([&] {
    Pump();
    ProtoUpnpUpdate(upnp);
    return (ProtoUpnpStatus(upnp, NetCode("stat"), nullptr, 0) & PROTOUPNP_MAPPED) != 0;
  }));
  EXPECT_EQ(ProtoUpnpStatus(upnp, NetCode("stat"), nullptr, 0),
            int32_t(PROTOUPNP_FOUND | PROTOUPNP_DESCRIBED | PROTOUPNP_ADDRESS | PROTOUPNP_MAPPED));
  EXPECT_EQ(uint32_t(ProtoUpnpStatus(upnp, NetCode("eadr"), nullptr, 0)), 0xCB007107u);
  EXPECT_EQ(ProtoUpnpStatus(upnp, NetCode("ldur"), nullptr, 0), 0) << "fault 725 retried without a lease";

  // Uses the port that was mapped above, so destroying it must remove that mapping.
  ConnApiRef* conn = ConnApiCreate(3658, 2, nullptr, nullptr);
  ConnApiAttach(conn, nullptr, nullptr, upnp, nullptr, 0);
  ConnApiDestroy(conn);

  const std::vector<std::string> log = GatewayLog();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[0], "SEARCH 132");
  EXPECT_EQ(log[1], "GET /desc.xml");
  EXPECT_EQ(log[2], "GetExternalIPAddress");
  EXPECT_EQ(log[3], "GetSpecificPortMappingEntry NewRemoteHost= NewExternalPort=3658 NewProtocol=UDP");
  const std::string mapping =
      "AddPortMapping NewRemoteHost= NewExternalPort=3658 NewProtocol=UDP NewInternalPort=3658 "
      "NewInternalClient=0.0.0.0 NewPortMappingDescription=QY Tunnel NewLeaseDuration=";
  // The gateway refuses the 3600 second lease, and the client repeats the request with 0, a
  // mapping without an end.
  EXPECT_EQ(log[4], mapping + "3600 NewEnabled=1");
  EXPECT_EQ(log[5], mapping + "0 NewEnabled=1");
  EXPECT_EQ(log[6], "DeletePortMapping NewRemoteHost= NewExternalPort=3658 NewProtocol=UDP");
}

}  // namespace
