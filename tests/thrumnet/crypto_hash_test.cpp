// RC4, MD5 and SHA-1 against published vectors and the Python/openssl references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_support.h"
#include "thrumnet/crypto/md5.h"
#include "thrumnet/crypto/rc4.h"
#include "thrumnet/crypto/sha1.h"

using namespace crypto_test;

namespace {

// Splits data into random pieces and feeds each to update.
template <typename Update>
void FeedInPieces(std::mt19937& random, const Bytes& data, Update update) {
  // Pieces are 0 to 79 bytes long, so one can be empty, stay inside a 64-byte block, or cross a
  // block's end. An empty piece is still passed to update and the loop draws again; empty data
  // makes no call at all.
  size_t position = 0;
  while (position < data.size()) {
    const size_t piece = std::min<size_t>(data.size() - position, random() % 80);
    update(data.data() + position, piece);
    position += piece;
  }
}

// The 33-byte buffer matters: that size makes Md5Final write 32 hex digits and a terminating zero,
// where 32 would give raw bytes.
std::string Md5Hex(const Bytes& data) {
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, data.data(), static_cast<int32_t>(data.size()));
  char text[33];
  Md5Final(&md5, text, sizeof(text));
  return text;
}

// Sha1Final only produces raw bytes, so the hex form is made here by ToHex.
std::string Sha1Hex(const void* data, uint32_t length) {
  Sha1Context sha;
  Sha1Init(&sha);
  Sha1Update(&sha, data, length);
  uint8_t digest[20];
  Sha1Final(&sha, digest, sizeof(digest));
  return ToHex(digest, sizeof(digest));
}

// Leaves out the terminating zero, which would otherwise be hashed as part of the message.
Bytes TextBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

}  // namespace

// The last two messages, of 62 and 80 bytes, need a second block: padding adds at least 9 bytes,
// and 62 + 9 is already more than 64.
TEST(CryptoMd5, Rfc1321TestSuite) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(TextBytes(c.message)), c.digest) << '"' << c.message << '"';
  }
}

TEST(CryptoMd5, PaddingBoundariesWholeAndInPiecesMatchHashlib) {
  std::mt19937 random(1321);
  std::vector<Bytes> messages;
  std::vector<std::string> requests;
  // Padding is one marker byte and an 8-byte length. So 55 bytes just fill one block (55 + 9 = 64)
  // while 56 need a second, and 119 just fill two while 120 need a third.
  for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u, 4099u}) {
    messages.push_back(RandomBytes(random, length));
    requests.push_back("md5 " + ToToolHex(messages.back()));
  }
  // The reference is asked once for all messages, and its answers come in the order of the
  // requests, so expected[i] belongs to messages[i].
  const std::vector<std::string> expected = AskReference(requests);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(Md5Hex(messages[i]), expected[i]) << "length " << messages[i].size();
    Md5Context md5;
    Md5Init(&md5);
    // Captures md5 by reference, so that all the pieces go into the one running context.
    FeedInPieces(random, messages[i], [&](const uint8_t* data, size_t length) {
      Md5Update(&md5, data, static_cast<int32_t>(length));
    });
    char text[33];
    Md5Final(&md5, text, sizeof(text));
    EXPECT_EQ(text, expected[i]) << "in pieces, length " << messages[i].size();
  }
}

// A length of -1 means zero-terminated text, hashed without its zero. A null pointer with length 0
// must leave the context as it was, even between two parts of a message.
TEST(CryptoMd5, TextFormAndEmptyUpdate) {
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, "message ", -1);
  Md5Update(&md5, nullptr, 0);
  Md5Update(&md5, "digest", -1);
  char text[40];
  Md5Final(&md5, text, sizeof(text));
  EXPECT_EQ(std::string(text), Md5Hex(TextBytes("message digest")));
}

// The output length selects the form. Below 33 the digest is raw and cut to the length, with 16
// bytes at most, so 32 still gives 16 raw bytes. From 33 on it is hex text with a terminating
// zero.
TEST(CryptoMd5, OutputForms) {
  const Bytes message = TextBytes("abc");
  const Bytes digest = FromHex(Md5Hex(message));
  const struct {
    int32_t outputLength;
    size_t rawBytes;
  } cases[] = {{8, 8}, {16, 16}, {32, 16}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    uint8_t out[48];
    // The 0xEE fill shows how far Md5Final wrote: every byte after the expected ones must still
    // hold it.
    std::memset(out, 0xEE, sizeof(out));
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, message.data(), 3);
    Md5Final(&md5, out, c.outputLength);
    EXPECT_EQ(Bytes(out, out + c.rawBytes), Bytes(digest.begin(), digest.begin() + c.rawBytes)) << c.outputLength;
    for (size_t i = c.rawBytes; i < sizeof(out); ++i) {
      ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written for output length " << c.outputLength;
    }
  }
  char text[48];
  std::memset(text, 0x55, sizeof(text));
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, message.data(), 3);
  Md5Final(&md5, text, 33);
  EXPECT_EQ(std::string(text), ToHex(digest));
  // The text takes indexes 0 to 31 and its zero index 32, so 33 is the first byte that must stay
  // untouched.
  EXPECT_EQ(text[33], 0x55);
}

// A plain assignment forks the hash, so the context must keep its whole state by value. The first
// part has 62 bytes, which leaves a partly filled block at the time of the copy. Finishing the
// copy pads that block, and this must not reach the original, which goes on past 64 bytes with the
// second part.
TEST(CryptoMd5, CopyOfRunningContextGivesIntermediateDigest) {
  const Bytes first = TextBytes("abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz");
  const Bytes second = TextBytes("-more");
  Md5Context running;
  Md5Init(&running);
  Md5Update(&running, first.data(), static_cast<int32_t>(first.size()));
  Md5Context copy = running;
  char intermediate[33];
  Md5Final(&copy, intermediate, sizeof(intermediate));
  Md5Update(&running, second.data(), static_cast<int32_t>(second.size()));
  char whole[33];
  Md5Final(&running, whole, sizeof(whole));
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(std::string(intermediate), Md5Hex(first));
  EXPECT_EQ(std::string(whole), Md5Hex(joined));
}

// The 56-byte message is one block of data whose padding spills into a second. A million bytes are
// exactly 15625 blocks, so there the padding forms a block of its own.
TEST(CryptoSha1, Fips180Vectors) {
  EXPECT_EQ(Sha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha1Hex(twoBlocks, 56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha1Hex(million.data(), 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(CryptoSha1, RandomMessagesInPiecesMatchHashlib) {
  // A fixed seed gives the same messages and the same cuts on each run, so a failure can be
  // repeated.
  std::mt19937 random(1801);
  std::vector<Bytes> messages;
  std::vector<std::string> requests;
  for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 120u, 128u, 777u, 5000u}) {
    messages.push_back(RandomBytes(random, length));
    requests.push_back("sha1 " + ToToolHex(messages.back()));
  }
  const std::vector<std::string> expected = AskReference(requests);
  for (size_t i = 0; i < messages.size(); ++i) {
    Sha1Context sha;
    Sha1Init(&sha);
    FeedInPieces(random, messages[i], [&](const uint8_t* data, size_t length) {
      Sha1Update(&sha, data, static_cast<uint32_t>(length));
    });
    uint8_t digest[20];
    Sha1Final(&sha, digest, sizeof(digest));
    EXPECT_EQ(ToHex(digest, 20), expected[i]) << "length " << messages[i].size();
  }
}

// Sha1Final writes the requested number of bytes but never more than the 20 of the digest: 12
// gives the first 12, and 40 gives 20 with the rest of the buffer left alone.
TEST(CryptoSha1, OutputLengthsAndIntermediateDigest) {
  const std::string full = Sha1Hex("abc", 3);
  Sha1Context sha;
  Sha1Init(&sha);
  Sha1Update(&sha, "ab", 2);
  // Taken before "c" is added, so the copy yields the digest of "ab" while sha goes on to that of
  // "abc".
  Sha1Context copy = sha;
  uint8_t shortOut[24];
  std::memset(shortOut, 0xEE, sizeof(shortOut));
  Sha1Final(&copy, shortOut, 12);
  EXPECT_EQ(ToHex(shortOut, 12), Sha1Hex("ab", 2).substr(0, 24));
  EXPECT_EQ(shortOut[12], 0xEE);

  Sha1Update(&sha, "c", 1);
  uint8_t longOut[44];
  std::memset(longOut, 0xEE, sizeof(longOut));
  Sha1Final(&sha, longOut, 40);
  EXPECT_EQ(ToHex(longOut, 20), full);
  EXPECT_EQ(longOut[20], 0xEE);
}

namespace {

// Takes data by value because Rc4Apply works in place; the caller's bytes stay as they were. The
// skip has to come between setup and use, since it moves the keystream forward.
Bytes Rc4Run(const Bytes& key, int32_t passes, int32_t skip, Bytes data) {
  Rc4State state;
  Rc4Setup(&state, key.data(), static_cast<int32_t>(key.size()), passes);
  Rc4Skip(&state, skip);
  Rc4Apply(&state, data.data(), static_cast<int32_t>(data.size()));
  return data;
}

}  // namespace

// RC4 XORs its keystream into the data, so sixteen zero bytes come out as the keystream itself.
// Offsets 240 and 256 lie on either side of the point where the 8-bit index wraps.
TEST(CryptoRc4, Rfc6229KeystreamAtOffsets) {
  const struct {
    const char* key;
    int32_t offset;
    const char* keystream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Rc4Run(FromHex(c.key), 1, c.offset, Bytes(16, 0))), c.keystream)
        << c.key << " at " << c.offset;
  }
}

TEST(CryptoRc4, RandomKeysAndPiecesMatchOpensslEnc) {
  std::mt19937 random(6229);
  struct Case {
    Bytes key;
    Bytes data;
  };
  std::vector<Case> cases;
  std::vector<std::string> requests;
  for (size_t length : {1u, 16u, 255u, 256u, 1500u, 4096u}) {
    cases.push_back({RandomBytes(random, 16), RandomBytes(random, length)});
    requests.push_back("openssl-rc4 " + ToHex(cases.back().key) + " " + ToHex(cases.back().data));
  }
  const std::vector<std::string> expected = AskReference(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    Rc4State state;
    // One pass is the standard key schedule, the only one that can be compared with openssl.
    Rc4Setup(&state, cases[i].key.data(), 16, 1);
    Bytes data = cases[i].data;
    Bytes out;
    FeedInPieces(random, data, [&](const uint8_t* piece, size_t length) {
      // The piece is const and Rc4Apply overwrites its input, so each piece is copied first. The
      // state carries over between pieces, which makes the joined output equal to that of a single
      // call.
      Bytes chunk(piece, piece + length);
      Rc4Apply(&state, chunk.data(), static_cast<int32_t>(length));
      out.insert(out.end(), chunk.begin(), chunk.end());
    });
    EXPECT_EQ(ToHex(out), expected[i]) << "length " << data.size();
  }
}

TEST(CryptoRc4, MultiPassScheduleAndSkipMatchReference) {
  std::mt19937 random(3);
  const Bytes key5 = RandomBytes(random, 5);
  const Bytes key16 = RandomBytes(random, 16);
  const Bytes key300 = RandomBytes(random, 300);
  // The 300-byte key is longer than the 256-entry permutation, so one pass cannot use all of it.
  // Pass counts of 0 and -1 go to the reference unchanged, which settles what they mean.
  const struct {
    const Bytes* key;
    int32_t passes;
    int32_t skip;
  } cases[] = {
      {&key16, 3, 0}, {&key16, 3, 1}, {&key5, 2, 0}, {&key5, 7, 3072}, {&key300, 1, 0},
      {&key300, 4, 17}, {&key16, 0, 0}, {&key16, -1, 0}, {&key16, 1, 1024}, {&key16, 1, -5},
  };
  const Bytes data = RandomBytes(random, 64);
  std::vector<std::string> requests;
  for (const auto& c : cases) {
    // A negative skip is sent as 0 while Rc4Run below still gets -5, so the test requires Rc4Skip
    // to treat negative counts as nothing to skip.
    requests.push_back("rc4 " + ToHex(*c.key) + " " + std::to_string(c.passes) + " " +
                       std::to_string(std::max(c.skip, 0)) + " " + ToHex(data));
  }
  const std::vector<std::string> expected = AskReference(requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ToHex(Rc4Run(*cases[i].key, cases[i].passes, cases[i].skip, data)), expected[i])
        << "key " << cases[i].key->size() << " passes " << cases[i].passes << " skip " << cases[i].skip;
  }
  // Makes sure that the pass count has an effect at all; the comparisons above would also hold if
  // both sides ignored it.
  EXPECT_NE(Rc4Run(key16, 3, 0, data), Rc4Run(key16, 1, 0, data));
}

TEST(CryptoRc4, EmptyKeyLeavesIdentityPermutation) {
  Rc4State state;
  // Filled with a nonzero pattern so that the checks below prove Rc4Setup writes the entire
  // permutation and both indexes, even without a key.
  std::memset(&state, 0x77, sizeof(state));
  const uint8_t unused = 0;
  Rc4Setup(&state, &unused, 0, 3);
  for (int32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(state.permutation[i], i);
  }
  EXPECT_EQ(state.x, 0);
  EXPECT_EQ(state.y, 0);
  const Bytes data(32, 0);
  // The "-" stands for the empty key in the request, which would otherwise lose a field.
  EXPECT_EQ(ToHex(Rc4Run({}, 1, 0, data)), AskReference({"rc4 - 1 0 " + ToHex(data)})[0]);
}

TEST(CryptoRc4, SplitCallsEqualOneCallAndSkipEqualsDiscard) {
  const Bytes key = {1, 2, 3, 4, 5, 6, 7};
  Bytes whole(12, 0x5A);
  Rc4State one;
  Rc4Setup(&one, key.data(), 7, 1);
  Rc4Apply(&one, whole.data(), 12);

  Bytes split(12, 0x5A);
  Rc4State two;
  Rc4Setup(&two, key.data(), 7, 1);
  Rc4Apply(&two, split.data(), 5);
  Rc4Apply(&two, split.data() + 5, 7);
  // Lengths of zero and below must leave the data alone; any byte changed here would break the
  // comparison with whole.
  Rc4Apply(&two, split.data(), 0);
  Rc4Apply(&two, split.data(), -3);
  EXPECT_EQ(split, whole);

  Bytes skipped(7, 0x5A);
  Rc4State three;
  Rc4Setup(&three, key.data(), 7, 1);
  Rc4Skip(&three, 5);
  Rc4Apply(&three, skipped.data(), 7);
  // Skipping 5 bytes and then applying 7 must use keystream bytes 5 to 11, the same ones that
  // produced the tail of whole.
  EXPECT_EQ(skipped, Bytes(whole.begin() + 5, whole.end()));
}
