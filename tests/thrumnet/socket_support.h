// Shared by the socket layer and NetConn tests: the core heap, waits for events that other
// threads deliver, and a fixture that runs the infrastructure socket layer.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "thrumnet/socket/socket.h"
#include "tusk/mem.h"

namespace sockettest {

inline void HeapUp() {
  if (MEM_getFreeBytes(0) == 0) MEM_initRamHeap(16 << 20);
}

// Waits (real time, bounded) for a condition that another thread brings about.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline NetFourCC LinkState() { return NetFourCC(SocketInfo(nullptr, NetCode("conn"), 0, nullptr, 0)); }

inline bool LayerActive() { return SocketInfo(nullptr, NetCode("actv"), 0, nullptr, 0) != 0; }

// For a fixture that wants a fresh start: a layer still stopping settles first,
// one that another suite's fixture left running is stopped. True once it is down.
inline bool LayerStopped() {
  if (!WaitFor([] { return !LayerActive(); }, 100) && LinkState() != NET_LINK_DISCONNECTING) {
    SocketDestroy(0);
  }
  return WaitFor([] { return !LayerActive(); });
}

inline NetSockaddr Loopback(uint16_t port) {
  NetSockaddr address;
  SockaddrInit(&address, NET_AF_INET);
  SockaddrInSetAddr(&address, 0x7F000001);
  SockaddrInSetPort(&address, port);
  return address;
}

inline uint16_t BoundPort(SocketRef* socket) {
  NetSockaddr bound;
  SocketInfo(socket, NetCode("bind"), 0, &bound, sizeof(bound));
  return SockaddrInGetPort(&bound);
}

// A test peer program under tools/, stopped when the object goes; ready once it printed "READY".
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ready_ = pid_ > 0 && WaitReady(fds[0]);
    close(fds[0]);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  bool ready() const { return ready_; }

 private:
  static bool WaitReady(int fd) {
    std::string line;
    char c;
    while (line.size() < 128) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10000) <= 0 || read(fd, &c, 1) != 1) return false;
      if (c == '\n') {
        if (line == "READY") return true;
        line.clear();
      } else {
        line += c;
      }
    }
    return false;
  }
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs the infrastructure layer for one test (and stops it again, with its access point).
class InetLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeapUp();
    PlatformSetSetting("net.apctl.delay_ms", "1");
    ASSERT_TRUE(LayerStopped());
    SocketControl(nullptr, NetCode("inet"), 0, nullptr, nullptr);
    SocketCreate(16);
    ASSERT_TRUE(LayerActive());
  }
  void TearDown() override {
    SocketDestroy(0);
    EXPECT_TRUE(WaitFor([] { return !LayerActive(); }));
    PlatformSetSetting("net.apctl.delay_ms", nullptr);
  }
  bool BringLinkUp() {
    if (SocketControl(nullptr, NetCode("conn"), 0, nullptr, const_cast<char*>("-cfg=1")) != 0) return false;
    return WaitFor([] { return LinkState() == NET_LINK_ONLINE; });
  }
};

}  // namespace sockettest
