// The VoIP connection manager against a Python peer on loopback: refusals to strangers, the
// connect that establishes, voice delivery, the peer check and the peer's disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_support.h"
#include "thrumnet/netconn/netconn.h"
#include "thrumnet/voip/voip.h"

namespace {

// What the manager's callbacks reported. In the peer test they can fire on the pump thread, so the
// callbacks and the final checks hold the mutex around the lists.
struct Observed {
  std::mutex mutex;
  std::vector<std::string> voice;
  std::vector<std::pair<int32_t, uint32_t>> masks;
};

void OnVoice(const uint8_t*, const VoipVoiceRecord* record, void* user) {
  auto* seen = static_cast<Observed*>(user);
  std::lock_guard<std::mutex> hold(seen->mutex);
  // The voice bytes start at offset 12 of the datagram and number two fewer than the record's
  // length: a length of 8 stores the six bytes of "voice!".
  seen->voice.emplace_back(reinterpret_cast<const char*>(record->datagram) + 12, size_t(record->length - 2));
}

void OnMask(const uint8_t*, void* user, int32_t on, uint32_t bit) {
  auto* seen = static_cast<Observed*>(user);
  std::lock_guard<std::mutex> hold(seen->mutex);
  seen->masks.emplace_back(on, bit);
}

class VoipTest : public sockettest::InetLayerTest {
 protected:
  void SetUp() override {
    sockettest::InetLayerTest::SetUp();
    VoipSettings settings{4, 0, &OnVoice, &OnMask, nullptr, &seen_};
    voip_ = VoipStartup(&settings);
    ASSERT_NE(voip_, nullptr);
    localPort_ = commtest::BasePort();
  }
  void TearDown() override {
    VoipShutdown(voip_);
    sockettest::InetLayerTest::TearDown();
  }
  Observed seen_;
  VoipRef* voip_ = nullptr;
  uint16_t localPort_ = 0;
};

// The bytes after the listed letters are zero, and the peer test passes the whole array, zeros
// included, to the Python script as hex.
const uint8_t kPeerId[VOIP_UNIQUE_ID_SIZE] = {'p', 'e', 'e', 'r', '-', '1'};
const uint8_t kOtherId[VOIP_UNIQUE_ID_SIZE] = {'o', 't', 'h', 'e', 'r'};

TEST_F(VoipTest, ConnectChecksPortsAndUniqueIds) {
  // An index of -1 leaves the choice of slot to the manager, and the return value is the slot
  // taken, 0 on a fresh manager. The address 0x7F000001 is 127.0.0.1.
  EXPECT_EQ(VoipConnect(voip_, -1, kPeerId, 0x7F000001, 6000, localPort_, 0), 0);
  EXPECT_EQ(VoipStatus(voip_, NetCode("lprt")), localPort_);
  EXPECT_NE(VoipStatus(voip_, NetCode("sock")), 0);
  EXPECT_EQ(VoipConnect(voip_, -1, kPeerId, 0x7F000001, 6000, localPort_, 0), -3) << "already connected";
  // The first connect fixed the local port; another connection asking for a different one gets -2,
  // even with a new id.
  EXPECT_EQ(VoipConnect(voip_, -1, kOtherId, 0x7F000001, 6000, uint16_t(localPort_ + 1), 0), -2);
  EXPECT_EQ(VoipConnect(voip_, 9, kOtherId, 0x7F000001, 6000, localPort_, 0), -3) << "index out of range";
  EXPECT_EQ(VoipConnect(voip_, 2, kOtherId, 0x7F000001, 6000, localPort_, 0), 2);
  EXPECT_EQ(VoipConnStatus(voip_, 0), 0u);
  VoipDisconnect(voip_, 2);
  EXPECT_EQ(VoipConnStatus(voip_, 2), VOIP_CONN_DISCONNECTED);
  EXPECT_EQ(VoipConnStatus(voip_, -2), VOIP_CONN_DISCONNECTED);
  // Index 7 reads as invalid, while the slot just disconnected and the negative index above both
  // read as disconnected.
  EXPECT_EQ(VoipConnStatus(voip_, 7), VOIP_CONN_INVALID);
  EXPECT_EQ(VoipStatus(voip_, NetCode("what")), -1);
}

TEST_F(VoipTest, ReceiveRulesAgainstAPythonPeer) {
  std::string idHex;
  char pair[3];
  for (uint8_t byte : kPeerId) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    idHex += pair;
  }
  const std::string command =
      "/usr/bin/python3 " TOOLS_DIR "/comm_voip_peer.py " + std::to_string(localPort_) + " " + idHex;
  FILE* peer = popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[256];
  unsigned peerPort = 0;
  // The script's first line gives its port, which the connect below needs, so it is read before
  // anything else; fgets blocks until it comes.
  ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);
  ASSERT_EQ(std::sscanf(line, "port=%u", &peerPort), 1);
  ASSERT_EQ(VoipConnect(voip_, -1, kPeerId, 0x7F000001, uint16_t(peerPort), localPort_, 0), 0);

  std::atomic<bool> stop{false};
  // Receiving must go on while this thread blocks in fgets on the script's output, hence a second
  // thread.
  std::thread pump([&] {
    while (!stop) {
      VoipReceive(nullptr, 0, voip_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> lines;
  while (fgets(line, sizeof(line), peer)) lines.emplace_back(line);
  pclose(peer);
  // The script has ended by now. Joining before the first ASSERT below matters: a std::thread
  // destroyed while joinable ends the program.
  stop = true;
  pump.join();

  ASSERT_EQ(lines.size(), 3u);
  // A stranger's ping is refused with a 12-byte disconnect naming its session id.
  EXPECT_EQ(lines[0], "stranger-ping 44534300000000000000001" "1\n");
  // Voice from a stranger, even with the peer's session id, is refused and not delivered.
  EXPECT_EQ(lines[1], "stranger-mic 44534300000000000000002" "2\n");
  EXPECT_EQ(lines[2], "done\n");
  std::lock_guard<std::mutex> hold(seen_.mutex);
  ASSERT_EQ(seen_.voice.size(), 1u);
  EXPECT_EQ(seen_.voice[0], "voice!");
  // Established by the connect (its mask bit went on), dropped by the peer's disconnect.
  ASSERT_EQ(seen_.masks.size(), 2u);
  // Slot 0 shows as bit 1 << 0 = 1; the first value of the pair is 1 for on and 0 for off.
  EXPECT_EQ(seen_.masks[0], std::make_pair(1, 1u));
  EXPECT_EQ(seen_.masks[1], std::make_pair(0, 1u));
  EXPECT_EQ(VoipConnStatus(voip_, 0), VOIP_CONN_DISCONNECTED);
  EXPECT_EQ(VoipStatus(voip_, NetCode("micr")), 0);
  EXPECT_EQ(VoipStatus(voip_, NetCode("spkr")), 0);
}

TEST_F(VoipTest, IdleReportsAChangedFromValueOnce) {
  struct Report {
    int calls = 0;
    int32_t value = 0;
  } report;
  // The fixture's manager has no idle callback, so it is replaced; TearDown then shuts down the
  // new one through voip_.
  VoipShutdown(voip_);
  VoipSettings settings{2, 0, nullptr, nullptr,
                        [](VoipRef*, int32_t event, int32_t value, void* user) {
                          auto* seen = static_cast<Report*>(user);
                          seen->calls += event == 1;
                          seen->value = value;
                        },
                        &report};
  voip_ = VoipStartup(&settings);
  VoipIdle(voip_, 0);
  EXPECT_EQ(report.calls, 0);
  VoipSetFrom(voip_, 5);
  VoipIdle(voip_, 0);
  VoipIdle(voip_, 0);
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.value, 5);
  EXPECT_EQ(VoipStatus(voip_, NetCode("from")), 5);
}

}  // namespace
