// The RSA public-key operation against Python's pow, and the type-2 block against
// a private key made with the openssl command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_support.h"
#include "thrumnet/crypto/rsa.h"

using namespace crypto_test;

namespace {

// The top bit is set so that the modulus really has the given length, and the low bit so that it
// is odd, as an RSA modulus is. With a length of 1 both go into the same byte.
Bytes RandomModulus(std::mt19937& random, size_t length) {
  Bytes modulus = RandomBytes(random, length);
  modulus[0] |= 0x80;
  modulus.back() |= 1;
  return modulus;
}

// A base below the modulus: the modulus with its top byte halved.
Bytes RandomBase(std::mt19937& random, const Bytes& modulus) {
  Bytes base = RandomBytes(random, modulus.size());
  // The remainder puts the top byte below that of the modulus, which makes the whole number
  // smaller whatever follows: 0xF0 against 0xC5 becomes 0x2B. RandomModulus keeps modulus[0] at
  // 0x80 or above, so the divisor is not zero.
  base[0] = static_cast<uint8_t>(base[0] % modulus[0]);
  return base;
}

// Runs the three calls in their required order: key, message, operation. RsaEncrypt leaves its
// result in the block, and it is returned at the full width of the modulus, leading zeros
// included.
Bytes Encrypt(const Bytes& modulus, const Bytes& exponent, const Bytes& base) {
  RsaContext rsa;
  EXPECT_EQ(RsaSetKey(&rsa, modulus.data(), static_cast<int32_t>(modulus.size()), exponent.data(),
                      static_cast<int32_t>(exponent.size())),
            0);
  RsaSetMessage(&rsa, base.data(), static_cast<int32_t>(base.size()));
  RsaEncrypt(&rsa);
  return Bytes(rsa.block, rsa.block + modulus.size());
}

}  // namespace

TEST(CryptoRsa, ModExpMatchesPythonPowForEveryPath) {
  std::mt19937 random(141);
  // Covers the common public exponents, a full 32-bit one, and the edge cases 0 and 1, whose
  // results are 1 and the base itself.
  const Bytes exponents[] = {{3}, {17}, {0x01, 0x00, 0x01}, {7}, {0xC5, 0x3A, 0x91, 0x0F}, {0}, {1}};
  struct Case {
    Bytes modulus;
    Bytes exponent;
    Bytes base;
  };
  std::vector<Case> cases;
  std::vector<std::string> requests;
  // Odd lengths leave the first 16-bit digit half filled: 125 bytes take 63 digits and 129 take
  // 65. Each length gives nine cases, seven exponents and the two large bases.
  for (size_t length : {125u, 128u, 129u, 1u, 2u, 64u}) {
    const Bytes modulus = RandomModulus(random, length);
    for (const Bytes& exponent : exponents) {
      cases.push_back({modulus, exponent, RandomBase(random, modulus)});
    }
    // Bases at and above the modulus are reduced first.
    cases.push_back({modulus, {3}, modulus});
    cases.push_back({modulus, {0x01, 0x00, 0x01}, Bytes(length, 0xFF)});
  }
  for (const Case& c : cases) {
    requests.push_back("pow " + ToHex(c.base) + " " + ToHex(c.exponent) + " " + ToHex(c.modulus));
  }
  const std::vector<std::string> expected = AskReference(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ToHex(Encrypt(cases[i].modulus, cases[i].exponent, cases[i].base)), expected[i])
        << "modulus " << cases[i].modulus.size() << " bytes, exponent " << ToHex(cases[i].exponent);
  }
}

TEST(CryptoRsa, ExponentFormsAndTrivialBases) {
  std::mt19937 random(7);
  const Bytes modulus = RandomModulus(random, 125);
  const Bytes base = RandomBase(random, modulus);
  // Leading zero bytes must not change the exponent's value, and so not the result either.
  EXPECT_EQ(Encrypt(modulus, {3}, base), Encrypt(modulus, {0, 0, 0, 3}, base));
  EXPECT_EQ(Encrypt(modulus, {1, 0, 1}, base), Encrypt(modulus, {0, 1, 0, 1}, base));
  // Only the low 32 bits of a longer exponent count.
  EXPECT_EQ(Encrypt(modulus, {0x42, 0x12, 0x34, 0x56, 0x79}, base), Encrypt(modulus, {0x12, 0x34, 0x56, 0x79}, base));

  Bytes zero(125, 0);
  Bytes one(125, 0);
  one.back() = 1;
  // Powers of 0 and 1 are known without a reference, whichever exponent is used.
  for (const Bytes& exponent : {Bytes{3}, Bytes{17}, Bytes{1, 0, 1}, Bytes{9}}) {
    EXPECT_EQ(Encrypt(modulus, exponent, zero), zero);
    EXPECT_EQ(Encrypt(modulus, exponent, one), one);
  }
}

// The buffers are one byte longer than the limits, so even a call that is to be refused names only
// bytes that exist. An exponent of length 0 is accepted, a modulus of length 0 is not.
TEST(CryptoRsa, SetKeyRefusesLengthsOutsideTheRecord) {
  const Bytes big(RSA_MAX_MODULUS + 1, 0x81);
  const Bytes exponent(RSA_MAX_EXPONENT + 1, 1);
  RsaContext rsa;
  const struct {
    int32_t modulusLength;
    int32_t exponentLength;
    int32_t result;
  } cases[] = {
      {RSA_MAX_MODULUS, RSA_MAX_EXPONENT, 0}, {1, 0, 0},   {RSA_MAX_MODULUS + 1, 3, -1},
      {0, 3, -1},                             {128, -1, -1}, {128, RSA_MAX_EXPONENT + 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RsaSetKey(&rsa, big.data(), c.modulusLength, exponent.data(), c.exponentLength), c.result)
        << c.modulusLength << "/" << c.exponentLength;
    // The same context serves all rows, so the first refusal follows a key of length 1. A refused
    // key must reset the length to 0 and not leave the previous key in force.
    EXPECT_EQ(rsa.modulusLength, c.result == 0 ? c.modulusLength : 0);
  }
}

// One byte more than the digits can hold, two bytes to a digit, so one digit too many is needed.
// The refusal must come before anything is written, which the 0xAA fill shows.
TEST(CryptoRsa, ExpModRefusesModulusBeyondWorkingNumbers) {
  const Bytes modulus(2 * BIGNUM_MAX_DIGITS + 1, 0xFF);
  Bytes out(modulus.size(), 0xAA);
  const uint8_t exponent = 3;
  EXPECT_EQ(RsaExpMod(out.data(), modulus.data(), modulus.data(), static_cast<int32_t>(modulus.size()), &exponent, 1),
            -1);
  EXPECT_EQ(out, Bytes(modulus.size(), 0xAA));
}

// Digits are 16 bits wide with the most significant first. 0xFFFFFFFF + 1 gives 0 and a carry of
// 1; 1 - 0xFFFFFFFF wraps to 2 with a borrow of 1; the reverse gives 0xFFFFFFFE with no borrow.
TEST(CryptoBigNum, AddSubCarryBorrowAndBits) {
  const uint16_t a[] = {0xFFFF, 0xFFFF};
  const uint16_t b[] = {0x0000, 0x0001};
  uint16_t out[2];
  EXPECT_EQ(BigNumAdd(out, 2, a, b), 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(BigNumSub(out, 2, b, a), 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(BigNumSub(out, 2, a, b), 0);
  EXPECT_EQ(out[0], 0xFFFF);
  EXPECT_EQ(out[1], 0xFFFE);

  // Bits count from the low end of the last digit: bit 0 is in number[1], while 16 and 31 are the
  // lowest and highest bits of number[0].
  const uint16_t number[] = {0x8000, 0x0001};
  EXPECT_TRUE(BigNumTestBit(number, 2, 0));
  EXPECT_FALSE(BigNumTestBit(number, 2, 1));
  EXPECT_TRUE(BigNumTestBit(number, 2, 31));
  EXPECT_FALSE(BigNumTestBit(number, 2, 16));
}

TEST(CryptoBigNum, BytesAndDigitsRoundTrip) {
  // A digit count of -1 means as many digits as the bytes need; a larger count pads with zero
  // digits in front. An odd byte count leaves the first used digit with one byte, so 12 34 56
  // becomes 0012 3456.
  const struct {
    Bytes bytes;
    int32_t digitCount;
    std::vector<uint16_t> digits;
  } cases[] = {
      {{0x12, 0x34, 0x56}, -1, {0x0012, 0x3456}},
      {{0x12, 0x34, 0x56, 0x78}, -1, {0x1234, 0x5678}},
      {{0xAB}, 3, {0, 0, 0x00AB}},
      {{0x01, 0x02, 0x03}, 4, {0, 0, 0x0001, 0x0203}},
  };
  for (const auto& c : cases) {
    uint16_t digits[8];
    const int32_t natural =
        BigNumFromBytes(digits, c.digitCount, c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    // The return value is the count the bytes need, not the count asked for: one byte written into
    // 3 digits still returns 1.
    EXPECT_EQ(natural, static_cast<int32_t>((c.bytes.size() + 1) / 2));
    EXPECT_EQ(std::vector<uint16_t>(digits, digits + c.digits.size()), c.digits);
    Bytes back(c.bytes.size());
    // On the way back the surplus leading digits are dropped, so three digits 0, 0, 00AB fill a
    // single byte.
    BigNumToBytes(digits, static_cast<int32_t>(c.digits.size()), back.data(), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(CryptoBigNum, ModMulMatchesPythonAndMayAliasItsInputs) {
  std::mt19937 random(99);
  const Bytes modulus = RandomModulus(random, 40);
  const Bytes x = RandomBase(random, modulus);
  const Bytes y = RandomBase(random, modulus);
  uint16_t m[20], dx[20], dy[20], out[20];
  BigNumFromBytes(m, -1, modulus.data(), 40);
  BigNumFromBytes(dx, -1, x.data(), 40);
  BigNumFromBytes(dy, -1, y.data(), 40);
  // x * x into a separate output and into x itself.
  BigNumModMul(out, 20, dx, dx, m);
  // The output is now also both factors, so the product has to be complete before the first digit
  // is stored. The call with a separate output comes first, as this one destroys x.
  BigNumModMul(dx, 20, dx, dx, m);
  EXPECT_EQ(std::memcmp(out, dx, sizeof(out)), 0);
  Bytes square(40);
  BigNumToBytes(dx, 20, square.data(), 40);
  EXPECT_EQ(ToHex(square), AskReference({"pow " + ToHex(x) + " 02 " + ToHex(modulus)})[0]);
  // x * y is commutative; y as the output alias.
  BigNumFromBytes(dx, -1, x.data(), 40);
  BigNumModMul(out, 20, dx, dy, m);
  BigNumModMul(dy, 20, dx, dy, m);
  EXPECT_EQ(std::memcmp(out, dy, sizeof(out)), 0);
}

// With a 128-byte modulus and a 48-byte message, 77 bytes are left for filler: 0 and 2 come first,
// filler takes 2 to 78, a zero is at 79 and the message starts at 80.
TEST(CryptoRsa, Pkcs1Type2BlockLayout) {
  std::mt19937 random(2);
  const Bytes modulus = RandomModulus(random, 128);
  const Bytes secret = RandomBytes(random, 48);
  RsaContext first;
  RsaContext second;
  for (RsaContext* rsa : {&first, &second}) {
    // Nothing is encrypted in this test, so the first three modulus bytes will do as an exponent.
    ASSERT_EQ(RsaSetKey(rsa, modulus.data(), 128, modulus.data(), 3), 0);
    ASSERT_EQ(RsaPadPkcs1(rsa, secret.data(), 48), 0);
  }
  EXPECT_EQ(first.block[0], 0x00);
  EXPECT_EQ(first.block[1], 0x02);
  for (int32_t i = 2; i <= 78; ++i) {
    // The receiver finds the message after the first zero that follows the type byte, so a zero in
    // the filler would cut the block in the wrong place.
    ASSERT_NE(first.block[i], 0) << "filler byte " << i;
  }
  EXPECT_EQ(first.block[79], 0x00);
  EXPECT_EQ(Bytes(first.block + 80, first.block + 128), secret);
  // The filler is random, not a function of the moment.
  EXPECT_NE(Bytes(first.block + 2, first.block + 79), Bytes(second.block + 2, second.block + 79));
}

TEST(CryptoRsa, Pkcs1RefusesModulusTooShortForMessage) {
  const Bytes message(48, 0x33);
  // Padding needs 11 bytes: two leading bytes, at least 8 of filler and the zero. So 59 bytes hold
  // a 48-byte message and 58 do not, and an empty message fits into exactly 11.
  const struct {
    int32_t modulusLength;
    int32_t messageLength;
    int32_t result;
  } cases[] = {{59, 48, 0}, {58, 48, -1}, {48, 48, -1}, {20, 48, -1}, {11, 0, 0}, {128, -1, -1}};
  for (const auto& c : cases) {
    RsaContext rsa;
    const Bytes modulus(c.modulusLength, 0xC1);
    ASSERT_EQ(RsaSetKey(&rsa, modulus.data(), c.modulusLength, modulus.data(), 1), 0);
    // Filled only after the key is set, so that whatever differs afterwards was written by
    // RsaPadPkcs1. A refusal must leave the entire block as it was.
    std::memset(rsa.block, 0xEE, sizeof(rsa.block));
    EXPECT_EQ(RsaPadPkcs1(&rsa, message.data(), c.messageLength), c.result)
        << c.modulusLength << "/" << c.messageLength;
    if (c.result < 0) {
      EXPECT_EQ(Bytes(rsa.block, rsa.block + sizeof(rsa.block)), Bytes(sizeof(rsa.block), 0xEE));
    } else {
      // For 59 and 48 the separating zero is at index 10, and index 59 is the first byte past the
      // modulus, which must stay untouched.
      EXPECT_EQ(rsa.block[c.modulusLength - c.messageLength - 1], 0);
      EXPECT_EQ(rsa.block[c.modulusLength], 0xEE);
    }
  }
}

TEST(CryptoRsa, Type2BlockOpensWithOpensslPrivateKey) {
  // Declared outside the loop because the private key files are written here and read again for
  // decryption.
  TempFolder folder;
  std::mt19937 random(143);
  const struct {
    const char* name;
    int32_t bits;
    int32_t exponent;
  } keys[] = {{"e3", 1024, 3}, {"e65537", 1024, 65537}, {"odd", 1000, 65537}};
  // A round trip: the reference makes the key pair and returns the modulus, the block is padded
  // and encrypted here, and the private key must give back the secret. This checks padding and
  // exponentiation together. The 1000-bit key has 125 bytes, an odd count.
  for (const auto& key : keys) {
    const Bytes modulus = FromHex(AskReference({"rsa-key " + folder.path() + " " + key.name + " " +
                                                std::to_string(key.bits) + " " + std::to_string(key.exponent)})[0]);
    ASSERT_EQ(modulus.size(), static_cast<size_t>(key.bits / 8));
    // Big-endian and always four bytes, so the exponent carries leading zeros: 65537 is 00 01 00
    // 01 and 3 is 00 00 00 03.
    const uint8_t exponent[4] = {static_cast<uint8_t>(key.exponent >> 24), static_cast<uint8_t>(key.exponent >> 16),
                                 static_cast<uint8_t>(key.exponent >> 8), static_cast<uint8_t>(key.exponent)};
    const Bytes secret = RandomBytes(random, 48);
    RsaContext rsa;
    ASSERT_EQ(RsaSetKey(&rsa, modulus.data(), static_cast<int32_t>(modulus.size()), exponent, 4), 0);
    ASSERT_EQ(RsaPadPkcs1(&rsa, secret.data(), 48), 0);
    RsaEncrypt(&rsa);
    const Bytes sent(rsa.block, rsa.block + modulus.size());
    EXPECT_EQ(AskReference({"rsa-decrypt " + folder.path() + "/" + key.name + ".key " + ToHex(sent)})[0],
              ToHex(secret))
        << key.name;
  }
}
