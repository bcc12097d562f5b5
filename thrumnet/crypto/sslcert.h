// Reads the server's X.509 certificate (DER) into a fixed record and decides
// whether it is trusted: subject common name equal to the host name, issuer one
// of the configured certificate authorities, RSA signature valid under its key.
#pragma once
#include <cstdint>

enum ProtoSslOid : int32_t {
  SSL_OID_NONE = 0,
  SSL_OID_COUNTRY = 1,
  SSL_OID_STATE = 2,
  SSL_OID_LOCALITY = 3,
  SSL_OID_ORGANIZATION = 4,
  SSL_OID_UNIT = 5,
  SSL_OID_COMMON_NAME = 6,
  SSL_OID_RSA = 7,
  SSL_OID_MD5_RSA = 8,
  SSL_OID_SHA1_RSA = 9,
};

// Name texts, indexed by attribute type - 1.
enum : int32_t { SSL_NAME_FIELDS = 6, SSL_NAME_TEXT = 32 };

struct ProtoSslCertInfo {
  char issuer[SSL_NAME_FIELDS][SSL_NAME_TEXT];  // C, ST, L, O, OU, CN; cut to 31 characters
  char subject[SSL_NAME_FIELDS][SSL_NAME_TEXT];
  char validFrom[32];
  char validUntil[32];
  int32_t serialLength;
  uint8_t serial[32];
  int32_t signatureAlgorithm;
  int32_t signatureLength;
  uint8_t signature[128];
  int32_t keyAlgorithm;
  int32_t publicKeyLength;
  uint8_t publicKey[256];
  int32_t modulusLength;
  uint8_t modulus[132];
  int32_t exponentLength;
  uint8_t exponent[132];
};
static_assert(sizeof(ProtoSslCertInfo) == 192 + 192 + 64 + 4 + 32 + 4 + 4 + 128 + 4 + 4 + 256 + 4 + 132 + 4 + 132);

// A trusted authority. Names are compared whole; the unit is not compared.
struct ProtoSslCaEntry {
  const char* country;  // null ends a list
  const char* state;
  const char* locality;
  const char* organization;
  const char* unit;
  const char* commonName;
  const uint8_t* modulus;
  int32_t modulusLength;
  uint8_t exponent[4];  // most significant first
};

// Results of ProtoSslParseCert.
enum : int32_t {
  SSL_CERT_TRUSTED = 0,
  SSL_CERT_MALFORMED = -1,  // an element out of place, out of bounds or out of range
  SSL_CERT_BAD_KEY = -2,  // not an RSA key, or a modulus under 64 bytes
  SSL_CERT_WRONG_HOST = -3,  // the subject common name is not the host name
  SSL_CERT_UNKNOWN_ISSUER = -4,
  SSL_CERT_BAD_SIGNATURE = -5,  // unknown algorithm, length mismatch or no valid signature
};
inline constexpr int32_t SSL_CERT_MIN_MODULUS = 64;

// Reads and checks the certificate for hostName. Returns 0 when trusted, a
// negative value when rejected; the record keeps what was read either way.
int32_t ProtoSslParseCert(const char* hostName, ProtoSslCertInfo* cert, const uint8_t* data, int32_t length);

// Replaces the trusted list (ended by an entry with a null country) for every
// later check; null restores the list built into the library. Set it before any
// connection is opened: the checks read it unguarded.
void ProtoSslSetAuthorities(const ProtoSslCaEntry* list);

// Reads one DER element header; returns the content's position, or null when the
// header is incomplete before end or malformed (both outputs are then 0).
const uint8_t* ProtoSslParseAsn1(const uint8_t* position, const uint8_t* end, int32_t* tag, int32_t* length);

// The table value of an object identifier's content bytes, or 0.
int32_t ProtoSslFindOid(const uint8_t* oid, int32_t length);

// 0 when the signature, opened with the authority's key, is the PKCS #1 v1.5
// signature block (type 1) of digest for the signature algorithm; -1 otherwise.
int32_t ProtoSslVerifySignature(const ProtoSslCaEntry* authority, const uint8_t* signature, int32_t signatureLength,
                                int32_t signatureAlgorithm, const uint8_t* digest, int32_t digestLength);
