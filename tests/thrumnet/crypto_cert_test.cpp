// Server certificate reading and checks on authorities and certificates that the
// openssl command makes for the test (tools/cert_make.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "crypto_support.h"
#include "thrumnet/crypto/sslcert.h"

using namespace crypto_test;

namespace {

// One line of authorities.tsv, decoded. It owns the strings and bytes that a ProtoSslCaEntry only
// points into, so it has to outlive the entry built from it.
struct Authority {
  std::string names[6];
  Bytes modulus;
  Bytes exponent;
};

// The certificates are made once and shared by the whole suite, as is the authority list set in
// the library. A test that sets another list has to put entries_ back before it ends, or the tests
// after it see the wrong issuers.
class CryptoCert : public ::testing::Test {
 protected:
  // Works in two passes: authorities_ is filled completely before entries_ takes pointers into it.
  // Building both in one loop would leave dangling pointers, because push_back can move the
  // Authority objects, and a short string keeps its characters inside the object.
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    const std::string command = "/usr/bin/python3 " TOOLS_DIR "/cert_make.py " + folder_->path();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder_->path() + "/authorities.tsv");
    std::string line;
    while (std::getline(file, line)) {
      std::vector<std::string> fields;
      std::stringstream stream(line);
      for (std::string field; std::getline(stream, field, '\t');) {
        fields.push_back(field);
      }
      // Field 0 is not used, 1 to 6 are the names, 7 and 8 the modulus and exponent in hex. An
      // empty last field would not be counted, since getline yields nothing after a final tab.
      ASSERT_EQ(fields.size(), 9u) << line;
      Authority authority;
      for (int i = 0; i < 6; ++i) {
        authority.names[i] = fields[1 + i];
      }
      authority.modulus = FromHex(fields[7]);
      authority.exponent = FromHex(fields[8]);
      authorities_.push_back(authority);
    }
    ASSERT_EQ(authorities_.size(), 2u);
    // Iterates by reference on purpose: c_str() and data() of a loop copy would dangle as soon as
    // the iteration ended.
    for (const Authority& a : authorities_) {
      ProtoSslCaEntry entry = {a.names[0].c_str(), a.names[1].c_str(), a.names[2].c_str(), a.names[3].c_str(),
                               a.names[4].c_str(), a.names[5].c_str(), a.modulus.data(),
                               static_cast<int32_t>(a.modulus.size()), {}};
      // Unlike the names and the modulus, the exponent is copied into the entry itself. The entry
      // was zeroed there, so bytes past a short exponent stay zero.
      std::copy(a.exponent.begin(), a.exponent.end(), entry.exponent);
      entries_.push_back(entry);
    }
    // The list is passed as a bare pointer without a count, so a zeroed entry marks its end. It
    // has to be the last push_back, and to come before data() is taken, because growing the vector
    // can move the entries.
    entries_.push_back({});
    ProtoSslSetAuthorities(entries_.data());
  }

  // The list is detached first, so the library is not left with one whose entries and strings are
  // being destroyed.
  static void TearDownTestSuite() {
    ProtoSslSetAuthorities(nullptr);
    entries_.clear();
    authorities_.clear();
    delete folder_;
    folder_ = nullptr;
  }

  static Bytes Load(const std::string& name) { return ReadFile(folder_->path() + "/" + name + ".der"); }

  // The emptiness check reports a file that was not made by its name; otherwise it would show up
  // only as an unexpected verdict.
  static int32_t Check(const std::string& name, const char* host, ProtoSslCertInfo* cert) {
    const Bytes data = Load(name);
    EXPECT_FALSE(data.empty()) << name;
    return ProtoSslParseCert(host, cert, data.data(), static_cast<int32_t>(data.size()));
  }

  // Held by pointer so that the folder is made in SetUpTestSuite and removed in TearDownTestSuite,
  // not during static construction and destruction.
  static TempFolder* folder_;
  static std::vector<Authority> authorities_;
  static std::vector<ProtoSslCaEntry> entries_;
};

TempFolder* CryptoCert::folder_ = nullptr;
std::vector<Authority> CryptoCert::authorities_;
std::vector<ProtoSslCaEntry> CryptoCert::entries_;

}  // namespace

TEST_F(CryptoCert, AcceptsAndRejects) {
  // The name has 41 characters, and its 31-character prefix is exactly what the record keeps of
  // it. The prefix must still be refused as a host, which shows that the comparison uses the name
  // in the certificate and not the shortened copy.
  const char* longName = "a-rather-long-host-name-for-tests.example";
  const std::string longPrefix = std::string(longName, 31);
  // Each row gives the exact verdict, so a certificate that is refused for the wrong reason fails
  // as well.
  const struct {
    const char* file;
    const char* host;
    int32_t result;
  } cases[] = {
      {"v1_sha1", "localhost", SSL_CERT_TRUSTED},
      {"v3_sha1", "localhost", SSL_CERT_TRUSTED},
      {"v1_md5", "localhost", SSL_CERT_TRUSTED},
      {"v3_md5", "localhost", SSL_CERT_TRUSTED},
      {"second_md5", "localhost", SSL_CERT_TRUSTED},
      {"second_sha1_v1", "localhost", SSL_CERT_TRUSTED},
      {"past_dates", "localhost", SSL_CERT_TRUSTED},
      {"unit_differs", "localhost", SSL_CERT_TRUSTED},
      {"serial_32", "localhost", SSL_CERT_TRUSTED},
      {"modulus_64", "localhost", SSL_CERT_TRUSTED},
      {"long_cn", longName, SSL_CERT_TRUSTED},
      // The common name is compared whole and with case.
      {"v3_sha1", "LOCALHOST", SSL_CERT_WRONG_HOST},
      {"upper_cn", "localhost", SSL_CERT_WRONG_HOST},
      {"long_cn", longPrefix.c_str(), SSL_CERT_WRONG_HOST},
      {"v3_sha1", "localhost.", SSL_CERT_WRONG_HOST},
      {"v3_sha1", "", SSL_CERT_WRONG_HOST},
      {"v3_sha1", nullptr, SSL_CERT_WRONG_HOST},
      {"utf8_cn", "localhost", SSL_CERT_WRONG_HOST},
      {"cn_embedded_zero", "localhost", SSL_CERT_WRONG_HOST},
      {"cn_t61", "localhost", SSL_CERT_TRUSTED},
      // Issuers.
      {"second_locality", "localhost", SSL_CERT_UNKNOWN_ISSUER},
      {"self_signed", "localhost", SSL_CERT_UNKNOWN_ISSUER},
      {"by_intermediate", "localhost", SSL_CERT_UNKNOWN_ISSUER},
      // Signatures.
      {"impostor", "localhost", SSL_CERT_BAD_SIGNATURE},
      {"type2_block", "localhost", SSL_CERT_BAD_SIGNATURE},
      {"bare_digest", "localhost", SSL_CERT_BAD_SIGNATURE},
      {"name_oid_algorithm", "localhost", SSL_CERT_BAD_SIGNATURE},
      {"sha256", "localhost", SSL_CERT_MALFORMED},
      // Keys and fields out of range.
      {"ec_key", "localhost", SSL_CERT_BAD_KEY},
      {"modulus_63", "localhost", SSL_CERT_BAD_KEY},
      {"long_serial", "localhost", SSL_CERT_MALFORMED},
      {"generalized_time", "localhost", SSL_CERT_MALFORMED},
  };
  for (const auto& c : cases) {
    ProtoSslCertInfo cert;
    EXPECT_EQ(Check(c.file, c.host, &cert), c.result) << c.file << " for " << (c.host ? c.host : "(null)");
  }
}

TEST_F(CryptoCert, RecordKeepsWhatWasRead) {
  // The lambda is called on the spot to read the hex text within the initializer. It needs no
  // capture because folder_ is static.
  const Bytes serverModulus = FromHex([] {
    std::ifstream file(folder_->path() + "/server.modulus");
    std::string text;
    file >> text;
    return text;
  }());
  // Both files must yield the same values, so one set of expectations serves for the two.
  for (const char* file : {"v1_sha1", "v3_sha1"}) {
    ProtoSslCertInfo cert;
    ASSERT_EQ(Check(file, "localhost", &cert), SSL_CERT_TRUSTED) << file;
    const Authority& service = authorities_[0];
    for (int i = 0; i < SSL_NAME_FIELDS; ++i) {
      // The record keeps at most 31 characters of a name: one of 40 is expected as its first 31, a
      // shorter one whole.
      EXPECT_EQ(cert.issuer[i], service.names[i].substr(0, 31)) << file << " issuer field " << i;
    }
    // The name constants are one higher than the index of their field, hence the subtraction here
    // and below.
    EXPECT_STREQ(cert.subject[SSL_OID_COUNTRY - 1], "US");
    EXPECT_STREQ(cert.subject[SSL_OID_ORGANIZATION - 1], "Test Online");
    EXPECT_STREQ(cert.subject[SSL_OID_COMMON_NAME - 1], "localhost");
    EXPECT_STREQ(cert.subject[SSL_OID_STATE - 1], "");
    // A UTCTime with seconds is twelve digits and a 'Z', so the 'Z' sits at index 12 and the
    // terminating zero at 13.
    EXPECT_EQ(std::strlen(cert.validFrom), 13u);
    EXPECT_EQ(cert.validFrom[12], 'Z');
    EXPECT_EQ(std::strlen(cert.validUntil), 13u);
    EXPECT_EQ(cert.signatureAlgorithm, SSL_OID_SHA1_RSA);
    EXPECT_EQ(cert.keyAlgorithm, SSL_OID_RSA);
    EXPECT_EQ(cert.signatureLength, 128);
    EXPECT_EQ(cert.serialLength, 1);
    // The 129-byte INTEGER loses its leading zero.
    EXPECT_EQ(cert.modulusLength, 128);
    EXPECT_EQ(Bytes(cert.modulus, cert.modulus + cert.modulusLength), serverModulus);
    // This is 65537. Its top bit is clear, so the INTEGER has no leading zero to drop.
    EXPECT_EQ(Bytes(cert.exponent, cert.exponent + cert.exponentLength), Bytes({0x01, 0x00, 0x01}));
  }
  ProtoSslCertInfo cert;
  ASSERT_EQ(Check("v1_md5", "localhost", &cert), SSL_CERT_TRUSTED);
  EXPECT_EQ(cert.signatureAlgorithm, SSL_OID_MD5_RSA);
  // The record is filled in even though the host is refused, so a caller can still show whose
  // certificate it was.
  ASSERT_EQ(Check("long_cn", "x", &cert), SSL_CERT_WRONG_HOST);
  EXPECT_STREQ(cert.subject[SSL_OID_COMMON_NAME - 1], "a-rather-long-host-name-for-tes");
  // The record still holds the results of the calls above, so the parser has to reset fields it
  // does not store and cannot count on a fresh record.
  ASSERT_EQ(Check("utf8_cn", "localhost", &cert), SSL_CERT_WRONG_HOST);
  EXPECT_STREQ(cert.subject[SSL_OID_ORGANIZATION - 1], "");
}

// Two DER certificates are laid end to end. The subject is checked besides the verdict, because a
// parser that read on would overwrite it with the second certificate's name.
TEST_F(CryptoCert, CertificatesAfterTheFirstAreNotRead) {
  Bytes chain = Load("v3_sha1");
  const Bytes intermediate = Load("intermediate");
  chain.insert(chain.end(), intermediate.begin(), intermediate.end());
  ProtoSslCertInfo cert;
  EXPECT_EQ(ProtoSslParseCert("localhost", &cert, chain.data(), static_cast<int32_t>(chain.size())),
            SSL_CERT_TRUSTED);
  EXPECT_STREQ(cert.subject[SSL_OID_COMMON_NAME - 1], "localhost");
}

TEST_F(CryptoCert, EveryTruncationIsRejected) {
  const Bytes data = Load("v3_sha1");
  for (size_t length = 0; length < data.size(); ++length) {
    // An exact-size copy, not a shorter length on the full data: a read past the cut then leaves
    // the allocation, where a memory checker can notice it. The full length is left out of the
    // loop because it is trusted.
    const Bytes cut(data.begin(), data.begin() + length);
    ProtoSslCertInfo cert;
    ASSERT_NE(ProtoSslParseCert("localhost", &cert, cut.data(), static_cast<int32_t>(length)), SSL_CERT_TRUSTED)
        << length;
  }
}

TEST_F(CryptoCert, EveryChangedSignedByteIsRejected) {
  const Bytes data = Load("v1_sha1");
  int32_t tag = 0;
  int32_t length = 0;
  // The content of the outer SEQUENCE begins with the header of the signed part, so outer marks
  // where the signed bytes start. The second call steps into that part and leaves its length in
  // length. With two 4-byte headers and a length of 512, the range is 4 up to 520.
  const uint8_t* outer = ProtoSslParseAsn1(data.data(), data.data() + data.size(), &tag, &length);
  ASSERT_NE(outer, nullptr);
  const uint8_t* tbsContent = ProtoSslParseAsn1(outer, data.data() + data.size(), &tag, &length);
  ASSERT_NE(tbsContent, nullptr);
  const size_t tbsStart = outer - data.data();
  const size_t tbsEnd = tbsContent - data.data() + length;
  for (size_t i = tbsStart; i < tbsEnd; ++i) {
    // Flips the lowest and the highest bit in turn. The range includes the signed part's own
    // header, so some changes break the structure and others only the digest; either way the
    // verdict must not be trusted.
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes changed = data;
      changed[i] ^= flip;
      ProtoSslCertInfo cert;
      ASSERT_NE(ProtoSslParseCert("localhost", &cert, changed.data(), static_cast<int32_t>(changed.size())),
                SSL_CERT_TRUSTED)
          << "byte " << i << " ^ " << int(flip);
    }
  }
}

TEST_F(CryptoCert, BuiltInListTrustsNothingUnconfigured) {
  ProtoSslSetAuthorities(nullptr);
  ProtoSslCertInfo cert;
  // EXPECT and not ASSERT: a failure here must not leave the test before the shared list is
  // restored below.
  EXPECT_EQ(Check("v3_sha1", "localhost", &cert), SSL_CERT_UNKNOWN_ISSUER);
  ProtoSslSetAuthorities(entries_.data());
  EXPECT_EQ(Check("v3_sha1", "localhost", &cert), SSL_CERT_TRUSTED);
}

// Only the header is parsed. {0x30, 0x05} succeeds although none of its five content bytes are
// there, so callers have to compare the length with the end of their data. In the long form the
// low bits of the second byte count the length bytes: 82 04 10 gives 4 * 256 + 16 = 0x410, with
// the content at offset 4. No length bytes (0x80), four of them (0x84) and a cut header give null.
TEST(CryptoAsn1, ElementHeaders) {
  const struct {
    Bytes bytes;
    int32_t contentOffset;  // -1: null
    int32_t tag;
    int32_t length;
  } cases[] = {
      {{0x30, 0x05}, 2, 0x30, 5},
      {{0x02, 0x81, 0x81}, 3, 0x02, 0x81},
      {{0x30, 0x82, 0x04, 0x10}, 4, 0x30, 0x410},
      {{0x30, 0x83, 0x01, 0x00, 0x00}, 5, 0x30, 0x10000},
      {{0x30}, -1, 0, 0},
      {{}, -1, 0, 0},
      {{0x30, 0x82, 0x04}, -1, 0, 0},
      {{0x30, 0x80}, -1, 0, 0},
      {{0x30, 0x84, 0x7F, 0, 0, 0}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    // The -7 is a value that no row expects, so the rows for null also prove that tag and length
    // are set to 0 on failure.
    int32_t tag = -7;
    int32_t length = -7;
    const uint8_t* begin = c.bytes.data();
    const uint8_t* content = ProtoSslParseAsn1(begin, begin + c.bytes.size(), &tag, &length);
    EXPECT_EQ(content == nullptr ? -1 : content - begin, c.contentOffset) << ToHex(c.bytes);
    EXPECT_EQ(tag, c.tag) << ToHex(c.bytes);
    EXPECT_EQ(length, c.length) << ToHex(c.bytes);
  }
  const uint8_t header[] = {0x31, 0x03};
  EXPECT_EQ(ProtoSslParseAsn1(header, header + 2, nullptr, nullptr), header + 2);
}

// An entry matches when the data begins with it: 55 04 03 01 still counts as the common name. Data
// shorter than an entry does not match, as 55 04 and the RSA prefix without its last byte show.
TEST(CryptoAsn1, ObjectIdentifierTable) {
  const struct {
    Bytes oid;
    int32_t value;
  } cases[] = {
      {{0x55, 0x04, 0x06}, SSL_OID_COUNTRY},
      {{0x55, 0x04, 0x08}, SSL_OID_STATE},
      {{0x55, 0x04, 0x07}, SSL_OID_LOCALITY},
      {{0x55, 0x04, 0x0A}, SSL_OID_ORGANIZATION},
      {{0x55, 0x04, 0x0B}, SSL_OID_UNIT},
      {{0x55, 0x04, 0x03}, SSL_OID_COMMON_NAME},
      {{0x55, 0x04, 0x03, 0x01}, SSL_OID_COMMON_NAME},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, SSL_OID_RSA},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, SSL_OID_MD5_RSA},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, SSL_OID_SHA1_RSA},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, SSL_OID_NONE},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01}, SSL_OID_NONE},
      {{0x55, 0x04}, SSL_OID_NONE},
      {{0x55, 0x04, 0x0C}, SSL_OID_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtoSslFindOid(c.oid.data(), static_cast<int32_t>(c.oid.size())), c.value) << ToHex(c.oid);
  }
}
