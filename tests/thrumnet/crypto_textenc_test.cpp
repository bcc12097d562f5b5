// The password text encoder, checked by a decoder written here from the protocol
// (the server's side) with its own CRC table taken from zlib.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "crypto_support.h"
#include "thrumnet/crypto/textenc.h"

using namespace crypto_test;

namespace {

// The whole table comes back as one answer line of hex entries split by commas, hence the single
// request and the index 0.
std::vector<uint32_t> ZlibCrcTable() {
  std::vector<uint32_t> table;
  std::stringstream stream(AskReference({"crc-table"})[0]);
  for (std::string entry; std::getline(stream, entry, ',');) {
    table.push_back(static_cast<uint32_t>(std::stoul(entry, nullptr, 16)));
  }
  return table;
}

// The receiving side: the same keyed permutation, stepped by the CRC accumulator.
class Decoder {
 public:
  explicit Decoder(const std::vector<uint32_t>& crc) : crc_(crc) {}

  // Without reset the key is mixed into the permutation as it stands, and the stream position and
  // accumulator stay untouched. An empty key stops after the optional reset, which also keeps the
  // modulo by the key size from dividing by zero.
  void Schedule(const Bytes& key, int32_t passes, bool reset) {
    if (reset) {
      for (int i = 0; i < 256; ++i) {
        s_[i] = static_cast<uint8_t>(i);
      }
      index_ = 0;
      accumulator_ = 0;
    }
    if (key.empty()) {
      return;
    }
    uint32_t b = 0;
    for (int i = 0; i < passes * 256; ++i) {
      // Two chained CRC steps: the first takes in a key byte, the second the permutation entry
      // about to move. The low byte of the result picks the entry it is swapped with.
      const uint32_t e = crc_[(b ^ key[i % key.size()]) & 0xFF] ^ (b >> 8);
      b = (e >> 8) ^ crc_[(e & 0xFF) ^ s_[i % 256]];
      std::swap(s_[i % 256], s_[b & 0xFF]);
    }
  }

  uint8_t StreamByte() {
    // The accumulator takes in the entry at the old index before the index moves on; swapping
    // these two steps would give a different stream.
    accumulator_ = crc_[(accumulator_ & 0xFF) ^ s_[index_]] ^ (accumulator_ >> 8);
    index_ = static_cast<uint8_t>(index_ + 1);
    const uint8_t a = s_[index_];
    const uint8_t k = static_cast<uint8_t>(accumulator_);
    const uint8_t b = s_[k];
    s_[index_] = b;
    s_[k] = a;
    // The difference wraps at 256, so a = 3 and b = 5 pick entry 254. If k equals the index, the
    // swap changes nothing and entry 0 is returned.
    return s_[static_cast<uint8_t>(a - b)];
  }

  // Every character up to and including the end marker, marker as 0x7F.
  std::string Decode(const std::string& encoded, const Bytes& key, int32_t passes) {
    Schedule(key, passes, true);
    std::string text;
    uint8_t r = 0;
    for (char c : encoded) {
      // The stream bytes pile up in r by XOR, so a character's shift depends on the whole stream
      // so far, and one wrong byte spoils what follows.
      r ^= StreamByte();
      // Undoes a shift within the 96 codes 0x20 to 0x7F. Adding 192 keeps the left side of the
      // modulo from going negative: with c = 0x20 and r = 100, 0 - 4 + 192 = 188, 188 % 96 = 92,
      // which gives 0x7C.
      const int v = ((static_cast<uint8_t>(c) - 0x20) - r % 96 + 96 * 2) % 96 + 0x20;
      text += static_cast<char>(v);
      if (v == 0x7F) {
        break;
      }
    }
    return text;
  }

  const uint8_t* permutation() const { return s_; }
  uint8_t index() const { return index_; }
  uint32_t accumulator() const { return accumulator_; }

 private:
  const std::vector<uint32_t>& crc_;
  uint8_t s_[256] = {};
  uint8_t index_ = 0;
  uint32_t accumulator_ = 0;
};

// Runs the encoder under test and returns its text without the closing zero, so the default size
// of 31 yields 30 characters.
std::string Encode(const std::string& password, const Bytes& key, int32_t size = 31, int32_t passes = 16) {
  // Four spare '#' bytes follow the output area; the first of them shows whether the encoder ran
  // past its size.
  std::vector<char> out(size + 4, '#');
  EXPECT_EQ(TextEncEncode(out.data(), size, password.c_str(), key.data(), static_cast<int32_t>(key.size()), passes), 0);
  if (size > 0) {
    EXPECT_EQ(out[size - 1], 0);
  }
  EXPECT_EQ(out[size], '#') << "wrote past the output";
  return std::string(out.data(), size > 0 ? size - 1 : 0);
}

class CryptoTextEnc : public ::testing::Test {
 protected:
  // The table is fetched once for the whole suite, because each fetch starts a Python process.
  static void SetUpTestSuite() { crc_ = new std::vector<uint32_t>(ZlibCrcTable()); }
  static void TearDownTestSuite() {
    delete crc_;
    crc_ = nullptr;
  }
  static std::vector<uint32_t>* crc_;
};

std::vector<uint32_t>* CryptoTextEnc::crc_ = nullptr;

}  // namespace

TEST_F(CryptoTextEnc, CrcTableEqualsZlibs) {
  ASSERT_EQ(crc_->size(), 256u);
  EXPECT_EQ(std::vector<uint32_t>(TEXTENC_CRC_TABLE.begin(), TEXTENC_CRC_TABLE.end()), *crc_);
}

TEST_F(CryptoTextEnc, DecoderRecoversEveryPasswordLength) {
  std::mt19937 random(126);
  Decoder decoder(*crc_);
  for (int length = 0; length <= 30; ++length) {
    for (int trial = 0; trial < 8; ++trial) {
      const Bytes key = RandomBytes(random, 16);
      std::string password;
      for (int i = 0; i < length; ++i) {
        // Yields 0x20 to 0x7E, leaving out 0x7F, which would read as the end marker.
        password += static_cast<char>(0x20 + random() % 95);
      }
      const std::string encoded = Encode(password, key);
      ASSERT_EQ(encoded.size(), 30u);
      for (char c : encoded) {
        ASSERT_GE(static_cast<uint8_t>(c), 0x20);
        ASSERT_LE(static_cast<uint8_t>(c), 0x7F);
      }
      const std::string decoded = decoder.Decode(encoded, key, 16);
      // Up to 29 characters leave room for the marker; at 30 the decoder stops because the input
      // ends.
      if (length < 30) {
        EXPECT_EQ(decoded, password + '\x7F') << "length " << length;
      } else {
        EXPECT_EQ(decoded, password) << "a 30-character password fills every position";
      }
    }
  }
}

TEST_F(CryptoTextEnc, EveryPrintableCharacterAtEveryPosition) {
  Decoder decoder(*crc_);
  const Bytes key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
  // Four passwords, starting at 0x20, 0x3E, 0x5C and 0x7A. As 7 and 95 share no factor, the 30
  // characters within one password are all different.
  for (int first = 0x20; first <= 0x7E; first += 30) {
    std::string password;
    for (int i = 0; i < 30; ++i) {
      password += static_cast<char>(0x20 + (first - 0x20 + i * 7) % 95);
    }
    EXPECT_EQ(decoder.Decode(Encode(password, key), key, 16), password);
  }
}

TEST_F(CryptoTextEnc, MarkerPrefixRepeatsAndFillerChanges) {
  const Bytes key(16, 0x5C);
  const std::string password = "hunter2";
  const std::string first = Encode(password, key);
  const std::string second = Encode(password, key);
  // Eight characters are the seven of the password plus the marker. What follows is filler, which
  // must differ between calls even under the same key.
  EXPECT_EQ(first.substr(0, 8), second.substr(0, 8));
  EXPECT_NE(first.substr(8), second.substr(8));
}

TEST_F(CryptoTextEnc, EndMarkerCases) {
  Decoder decoder(*crc_);
  const Bytes key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // A byte outside 0x20 to 0x7E ends the password, while '~' (0x7E) is still part of it. The split
  // literal keeps "cd" from being read as more digits of the \x80 escape.
  const struct {
    std::string password;
    std::string decoded;
  } cases[] = {
      {"", "\x7F"},
      {"ab\x80"
       "cd",
       "ab\x7F"},
      {"ab\xff", "ab\x7F"},
      {"tab\there", "tab\x7F"},
      {"del\x7f", "del\x7F"},
      {"~ok~", "~ok~\x7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder.Decode(Encode(c.password, key), key, 16), c.decoded) << c.password;
  }
}

TEST_F(CryptoTextEnc, EncodesInPlaceAndHonoursOutputSize) {
  Decoder decoder(*crc_);
  const Bytes key(16, 0xA7);
  char buffer[40] = "in-place secret";
  // Input and output are the same buffer, so the encoder must not overwrite password characters it
  // has yet to read.
  ASSERT_EQ(TextEncEncode(buffer, 31, buffer, key.data(), 16, 16), 0);
  EXPECT_EQ(std::strlen(buffer), 30u);
  EXPECT_EQ(decoder.Decode(buffer, key, 16), std::string("in-place secret\x7F"));

  // Size 1 has room for the closing zero alone, and size 0 for nothing. Size 4 keeps three
  // characters, so "abcdef" is cut to "abc" with no marker.
  EXPECT_EQ(Encode("abc", key, 1), "");
  EXPECT_EQ(Encode("abc", key, 0), "");
  EXPECT_EQ(decoder.Decode(Encode("abcdef", key, 4), key, 16), "abc");
  // A null text is all filler.
  char filler[31];
  ASSERT_EQ(TextEncEncode(filler, 31, nullptr, key.data(), 16, 16), 0);
  EXPECT_EQ(std::strlen(filler), 30u);
}

TEST_F(CryptoTextEnc, KeyScheduleMatchesDecoderIncludingMixing) {
  Decoder decoder(*crc_);
  // Seven does not divide 256, so successive passes meet the permutation at a shifted key position
  // (256 % 7 = 4).
  const Bytes key = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  TextEncState state;
  TextEncSetup(&state, key.data(), static_cast<int32_t>(key.size()), 3);
  decoder.Schedule(key, 3, true);
  EXPECT_EQ(Bytes(state.permutation, state.permutation + 256),
            Bytes(decoder.permutation(), decoder.permutation() + 256));

  // Drawing five bytes also moves index and accumulator away from zero, so the checks after mixing
  // can tell kept values from reset ones.
  uint8_t stream[5] = {};
  TextEncStep(&state, stream, 5);
  for (uint8_t byte : stream) {
    EXPECT_EQ(byte, decoder.StreamByte());
  }
  // Mixing keeps the state and its stream position; the text form counts to the zero.
  TextEncSetup(&state, reinterpret_cast<const uint8_t*>("mix"), -1, -2);
  // The decoder's counterpart of pass count -2 is two passes without a reset, and that of length
  // -1 is the three letters without their closing zero.
  decoder.Schedule({'m', 'i', 'x'}, 2, false);
  EXPECT_EQ(Bytes(state.permutation, state.permutation + 256),
            Bytes(decoder.permutation(), decoder.permutation() + 256));
  EXPECT_EQ(state.index, decoder.index());
  EXPECT_EQ(state.accumulator, decoder.accumulator());
}

TEST_F(CryptoTextEnc, EmptyKeyLeavesIdentity) {
  TextEncState state;
  // Filling the state with 0x33 first makes sure the zeros and the identity found below were
  // written by the setup.
  std::memset(&state, 0x33, sizeof(state));
  const uint8_t unused = 0;
  TextEncSetup(&state, &unused, 0, 16);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(state.permutation[i], i);
  }
  EXPECT_EQ(state.index, 0);
  EXPECT_EQ(state.accumulator, 0u);
}
