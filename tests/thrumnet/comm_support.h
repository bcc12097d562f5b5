// Shared by the transport and game tests: the infrastructure layer on loopback under the manual
// clock, a pump that moves time and runs the idle pass, and a send shim that drops, duplicates
// and reorders datagrams in a fixed pattern.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "socket_support.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/comm/commall.h"

namespace commtest {

// A port p that the host has free, with p + 1 free as well, for both kinds of socket: the
// connecting ends bind p + 1, and a stream port left waiting by an earlier test is skipped.
inline uint16_t BasePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    bool free = true;
    std::vector<int> held{probe};
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      for (int offset = 0; offset < 2; ++offset) {
        if (type == SOCK_STREAM && offset == 0) continue;
        const int other = ::socket(AF_INET, type, 0);
        held.push_back(other);
        sockaddr_in wanted{};
        wanted.sin_family = AF_INET;
        wanted.sin_port = htons(uint16_t(port + offset));
        free &= ::bind(other, reinterpret_cast<sockaddr*>(&wanted), sizeof(wanted)) == 0;
      }
    }
    for (int fd : held) ::close(fd);
    if (free && port < 65000) return port;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

inline std::string Format(const char* format, unsigned port) {
  char text[128];
  std::snprintf(text, sizeof(text), format, port);
  return text;
}

// Pattern over the datagram sends: every tenth is dropped, another duplicated, a third held
// back and sent after the next one.
class LossyShim {
 public:
  LossyShim() { SocketControl(nullptr, NetCode("sdcb"), 0, reinterpret_cast<void*>(&Hook), this); }
  ~LossyShim() { SocketControl(nullptr, NetCode("sdcb"), 0, nullptr, nullptr); }
  LossyShim(const LossyShim&) = delete;
  LossyShim& operator=(const LossyShim&) = delete;
  int dropped = 0;
  int duplicated = 0;
  int reordered = 0;

 private:
  static int32_t Hook(SocketRef* socket, int32_t type, const char* data, int32_t length, const NetSockaddr* to,
                      void* hookData) {
    auto* shim = static_cast<LossyShim*>(hookData);
    if (shim->bypass_ || type != SOCKET_TYPE_DATAGRAM || to == nullptr) return 0;
    const int step = shim->count_++ % 10;
    if (!shim->held_.empty()) {
      shim->Pass(socket, data, length, to);
      shim->Pass(socket, shim->held_.data(), int32_t(shim->held_.size()), &shim->heldTo_);
      shim->held_.clear();
      shim->reordered += 1;
      return length;
    }
    if (step == 3) {
      shim->dropped += 1;
      return length;
    }
    if (step == 6) {
      shim->Pass(socket, data, length, to);
      shim->duplicated += 1;
      return 0;  // and the layer sends it once more
    }
    if (step == 8) {
      shim->held_.assign(data, data + length);
      shim->heldTo_ = *to;
      return length;
    }
    return 0;
  }
  void Pass(SocketRef* socket, const char* data, int32_t length, const NetSockaddr* to) {
    bypass_ = true;
    SocketSendto(socket, data, length, 0, to, sizeof(*to));
    bypass_ = false;
  }
  bool bypass_ = false;
  int count_ = 0;
  std::vector<char> held_;
  NetSockaddr heldTo_{};
};

class CommLoopTest : public sockettest::InetLayerTest {
 protected:
  void SetUp() override {
    sockettest::InetLayerTest::SetUp();
    clock_.emplace();
    clock_->advance(100'000'000);
  }
  // The layer stops on the real clock: its idle thread must see time pass.
  void TearDown() override {
    clock_.reset();
    sockettest::InetLayerTest::TearDown();
  }
  // Moves the clock in 10 ms steps, running one idle pass after each. A pass that "NetLibIdle"
  // runs meanwhile makes this one skip, so each step leaves that thread a moment to finish.
  void Pump(int steps = 1) {
    for (int step = 0; step < steps; ++step) {
      clock_->advance(10'000);
      SocketIdleCallAll();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  // Pumps until the condition holds or the step budget runs out.
  template <typename Done>
  bool PumpUntil(Done done, int steps = 2000) {
    for (int step = 0; step < steps; ++step) {
      if (done()) return true;
      Pump();
    }
    return done();
  }
  std::optional<PlatformManualClock> clock_;
};

}  // namespace commtest
