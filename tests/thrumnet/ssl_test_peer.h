// Test-side peers for the SSL and HTTP clients: Python servers on 127.0.0.1 started
// as child processes, and the test certificate authority made with openssl.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "thrumnet/crypto/sslcert.h"
#include "thrumnet/socket/socket.h"
#include "tusk/mem.h"

extern char** environ;

namespace ssltest {

// Stops the socket layer again, so that tests which start it themselves find it stopped.
// With a link up the layer stops on a thread of its own: wait for it (real time, bounded).
inline void NetworkDown() {
  if (SocketInfo(nullptr, NetCode("actv"), 0, nullptr, 0) != 1) {
    return;
  }
  SocketDestroy(0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (SocketInfo(nullptr, NetCode("actv"), 0, nullptr, 0) == 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The core heap and the infrastructure socket layer, for each test: other tests of the
// program may have stopped the layer or selected the ad-hoc one.
inline void NetworkUp() {
  if (MEM_getFreeBytes(0) == 0) {
    MEM_initRamHeap(16 << 20);
  }
  static const bool stopAtExit = [] {
    // The layer's idle thread must end before the program does.
    std::atexit(NetworkDown);
    return true;
  }();
  (void)stopAtExit;
  const bool active = SocketInfo(nullptr, NetCode("actv"), 0, nullptr, 0) == 1;
  if (active && SocketInfo(nullptr, NetCode("mode"), 0, nullptr, 0) == static_cast<int32_t>(NetCode("inet"))) {
    return;
  }
  if (active) {
    NetworkDown();
  }
  SocketControl(nullptr, NetCode("inet"), 0, nullptr, nullptr);
  SocketCreate(16);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/ssltest-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

// Runs a command to completion; its exit status.
inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A free loopback port at the time of the call.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// A server child process, killed when the peer goes. It is ready once it prints a
// line that begins with the ready word; for "PORT " the line names its port.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args, const std::string& ready = "PORT ") {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    port_ = WaitReady(pipeFds[0], ready);
    close(pipeFds[0]);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

 private:
  // The port of a "PORT " line, 1 for another ready line, 0 when none came.
  static int WaitReady(int fd, const std::string& ready) {
    std::string line;
    char c = 0;
    while (line.size() < 256) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10000) <= 0 || read(fd, &c, 1) != 1) {
        return 0;
      }
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind(ready, 0) == 0) {
        return ready == "PORT " ? std::atoi(line.c_str() + 5) : 1;
      }
      line.clear();
    }
    return 0;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The authority and server certificates, made once per test program.
class TestCertificates {
 public:
  static TestCertificates& Get() {
    static TestCertificates certificates;
    return certificates;
  }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  bool ok() const { return ok_; }

  // Trusts the generated authority for every later handshake.
  void Install() { ProtoSslSetAuthorities(authorities_); }

 private:
  TestCertificates() : dir_(MakeTempDir()) {
    ok_ = Run({"/usr/bin/python3", std::string(TOOLS_DIR) + "/ssl3_certs.py", dir_, "--cn", "localhost", "--cn",
               "127.0.0.1"}) == 0;
    modulus_ = ReadFile(Path("ca.modulus"));
    const std::string exponent = ReadFile(Path("ca.exponent"));
    ok_ = ok_ && !modulus_.empty() && exponent.size() == 4;
    authorities_[0] = ProtoSslCaEntry{"US", "Test State", "Test City", "Test Online Services", "Test Certificates",
                                      "Test Online CA", reinterpret_cast<const uint8_t*>(modulus_.data()),
                                      static_cast<int32_t>(modulus_.size()), {}};
    for (size_t i = 0; i < 4 && i < exponent.size(); ++i) {
      authorities_[0].exponent[i] = static_cast<uint8_t>(exponent[i]);
    }
    authorities_[1] = ProtoSslCaEntry{};
  }
  ~TestCertificates() { Run({"/bin/rm", "-rf", dir_}); }

  std::string dir_;
  std::string modulus_;
  ProtoSslCaEntry authorities_[2]{};
  bool ok_ = false;
};

// Polls until done() holds, at most timeoutMs of real time (the peers are real
// processes); returns done().
inline bool PollUntil(const std::function<void()>& update, const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && std::chrono::steady_clock::now() < end) {
    update();
    if (!done()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return done();
}

}  // namespace ssltest
