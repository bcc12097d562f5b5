// The fake lobby server (tools/lobby_server.py) as a test peer: its redirector, SSL
// redirector, control and lobby ports, and the control channel's JSON lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ssl_test_peer.h"

namespace lobbytest {

// A quoted JSON text for the control channel.
inline std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // An escape takes six characters and the closing zero, so it fits.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The string value of a key in a flat JSON object; found false for null or missing.
inline std::string JsonString(const std::string& json, const std::string& key, bool* found = nullptr) {
  if (found != nullptr) *found = false;
  // The match needs exactly one space after the colon, the default layout of Python's json module.
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  // Skips the key, its two quotes, the colon and the space: 8 characters for "body".
  size_t i = at + key.size() + 4;
  // A null or a number does not start with a quote, so found stays false.
  if (json[i] != '"') return "";
  std::string out;
  for (++i; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    const char e = json[++i];
    if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'r') out += '\r';
    else if (e == 'b') out += '\b';
    else if (e == 'f') out += '\f';
    else if (e == 'u') {
      // Turns the four hex digits back into one byte, the reverse of Quote: 00e9 becomes 0xE9. The
      // index then moves to the last digit and the loop steps past it.
      out += char(std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else out += e;
  }
  if (found != nullptr) *found = true;
  return out;
}

// Gives -1 when the key is missing. Parsing stops at the first character that is not part of the
// number, such as a comma.
inline long JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::strtol(json.c_str() + at + key.size() + 4, nullptr, 10);
}

// Owns the server process and one control connection to it. Requests go out as single JSON lines
// through Ask, and the other calls build on that. Tests should look at ok() first, as the
// constructor reports a failed connection only there.
class LobbyPeer {
 public:
  explicit LobbyPeer(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"/usr/bin/python3", std::string(TOOLS_DIR) + "/lobby_server.py"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ssltest::ServerProcess>(args);
    base_ = process_->port();
    // With no port there is nothing to connect to; control_ keeps -1 and ok() is false.
    if (base_ <= 0) return;
    control_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(base_ + 2));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(control_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(control_);
      // Back to -1, so that ok() is false and the destructor does not close the descriptor twice.
      control_ = -1;
    }
  }
  ~LobbyPeer() {
    if (control_ >= 0) close(control_);
  }
  // A copy would close the same descriptor a second time.
  LobbyPeer(const LobbyPeer&) = delete;
  LobbyPeer& operator=(const LobbyPeer&) = delete;

  bool ok() const { return control_ >= 0; }
  int redirectorPort() const { return base_; }
  int lobbyPort() const { return base_ + 3; }

  // One control request; the pump runs while the answer is on its way.
  std::string Ask(const std::string& request, const std::function<void()>& pump = {}) {
    const std::string line = request + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (send(control_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return "";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // Looked at before polling, because an earlier read may already have brought a whole line.
      // Bytes after the newline stay for the next call.
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string answer = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return answer;
      }
      if (pump) pump();
      pollfd entry{control_, POLLIN, 0};
      // With a pump the wait is only 1 ms, so the pump keeps running often; without one it can be
      // 100 ms. A closed connection also wakes the poll, and the read then gives 0.
      if (poll(&entry, 1, pump ? 1 : 100) > 0) {
        char chunk[4096];
        const ssize_t got = recv(control_, chunk, sizeof(chunk), 0);
        if (got <= 0) return "";
        buffer_.append(chunk, size_t(got));
      }
    }
    // No answer within 10 seconds. The empty text holds no "true", so Send, Raw and Drop report
    // false.
    return "";
  }

  // Packets written to the lobby connection at once: {code, status, body}.
  struct Packet {
    std::string code;
    std::string status;  // "0", a number, or a four-character code
    std::string body;
  };
  // lobby: the lobby connection (counted from 1) that the packets are for.
  bool Send(const std::vector<Packet>& packets, bool corrupt = false, int lobby = 1) {
    std::string request = "{\"op\": \"send\", \"lobby\": " + std::to_string(lobby) + ", \"packets\": [";
    for (size_t i = 0; i < packets.size(); ++i) {
      const Packet& p = packets[i];
      // The first character decides the JSON type: status "0" is sent as a number, a
      // four-character code as quoted text. The cast is needed because isdigit must not be given a
      // negative value.
      const bool numeric = !p.status.empty() && std::isdigit(static_cast<unsigned char>(p.status[0]));
      request += (i ? ", [" : "[") + Quote(p.code) + ", " + (numeric ? p.status : Quote(p.status)) + ", " +
                 Quote(p.body) + "]";
    }
    return Ask(request + "], \"corrupt\": " + (corrupt ? "true" : "false") + "}").find("true") !=
           std::string::npos;
  }
  bool Raw(const std::string& hex, int lobby = 1) {
    return Ask("{\"op\": \"raw\", \"lobby\": " + std::to_string(lobby) + ", \"hex\": " + Quote(hex) + "}")
               .find("true") != std::string::npos;
  }
  bool Drop() { return Ask("{\"op\": \"drop\"}").find("true") != std::string::npos; }
  // The answer is not passed on, but Ask still waits for it, so the server has normally handled
  // the request before the test goes on.
  void Silence(const std::string& code) { Ask("{\"op\": \"silent\", \"codes\": [" + Quote(code) + "]}"); }

  // What the server has seen of a code.
  struct Seen {
    long count = 0;
    long status = 0;
    long connections = 0;
    long length = 0;
    long lobbies = 0;
    long secure = 0;
    std::string body;
  };
  Seen Query(const std::string& code) {
    const std::string answer = Ask("{\"op\": \"seen\", \"code\": " + Quote(code) + "}");
    // The values are matched to the fields of Seen by position, so both must keep the same order.
    // A number absent from the answer becomes -1, not the default 0.
    return {JsonNumber(answer, "count"), JsonNumber(answer, "status"), JsonNumber(answer, "conn"),
            JsonNumber(answer, "length"), JsonNumber(answer, "lobbies"), JsonNumber(answer, "secure"), JsonString(answer, "body")};
  }
  // Pumps until the server has seen the code count times (real time, at most 10 s).
  Seen WaitSeen(const std::string& code, long count, const std::function<void()>& pump) {
    Seen seen;
    ssltest::PollUntil(
        [&] {
          // Twenty pumps with 250 microsecond sleeps leave at least 5 ms between queries, while
          // the client keeps being served.
          for (int i = 0; i < 20; ++i) {
            pump();
            std::this_thread::sleep_for(std::chrono::microseconds(250));
          }
        },
        [&] {
          seen = Query(code);
          return seen.count >= count;
        });
    // This is the last answer even if time ran out, so the caller has to check count itself.
    return seen;
  }

 private:
  std::unique_ptr<ssltest::ServerProcess> process_;
  int base_ = 0;
  int control_ = -1;
  // Bytes received but not yet handed out by Ask.
  std::string buffer_;
};

}  // namespace lobbytest
