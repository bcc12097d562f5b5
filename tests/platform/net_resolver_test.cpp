// The resolver on the host's name lookup (loopback names only), and stopping it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/net_resolver.h"

namespace {

class NetResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sceNetResolverInit(), 0);
    // The work memory is a fixture member, so it lasts until TearDown has deleted the resolver.
    ASSERT_EQ(sceNetResolverCreate(&resolver_, work_, sizeof(work_)), 0);
  }
  // The results are ignored because one test has already called Term itself.
  void TearDown() override {
    sceNetResolverDelete(resolver_);
    sceNetResolverTerm();
  }
  int resolver_ = 0;
  char work_[1024];
};

TEST_F(NetResolverTest, LocalhostResolvesToLoopback) {
  uint32_t address = 0;
  ASSERT_EQ(sceNetResolverStartNtoA(resolver_, "localhost", &address, 2000000, 5), 0);
  // The address comes back in network byte order; ntohl turns it into 0x7F000001, which is
  // 127.0.0.1.
  EXPECT_EQ(ntohl(address), 0x7F000001u);
}

TEST_F(NetResolverTest, AStoppedResolverAnswersStopped) {
  // The stop comes before any lookup has begun and still applies to the next one, which must leave
  // the address untouched.
  EXPECT_EQ(sceNetResolverStop(resolver_), 0);
  uint32_t address = 0;
  EXPECT_EQ(sceNetResolverStartNtoA(resolver_, "localhost", &address, 2000000, 5), NET_RESOLVER_ERROR_STOPPED);
  EXPECT_EQ(address, 0u);
}

TEST_F(NetResolverTest, BadIdsAndArguments) {
  uint32_t address = 0;
  // Just one resolver exists here, so an id 100 higher belongs to none.
  EXPECT_EQ(sceNetResolverStartNtoA(resolver_ + 100, "localhost", &address, 1000, 1), NET_RESOLVER_ERROR_BAD_ID);
  EXPECT_EQ(sceNetResolverStartNtoA(resolver_, nullptr, &address, 1000, 1), NET_RESOLVER_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(sceNetResolverStop(resolver_ + 100), NET_RESOLVER_ERROR_BAD_ID);
  int other = 0;
  EXPECT_EQ(sceNetResolverCreate(&other, nullptr, 0), NET_RESOLVER_ERROR_BAD_ARGUMENT);
  sceNetResolverTerm();
  EXPECT_EQ(sceNetResolverCreate(&other, work_, sizeof(work_)), NET_RESOLVER_ERROR_NOT_INITIALISED);
}

}  // namespace
