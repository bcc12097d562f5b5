/*
 * Decides whether a DER certificate is acceptable for a host name. ProtoSslParseCert clears the
 * record, ReadCert walks the nested elements into it, and CheckCert then compares the host, finds
 * the issuer in the authority list and verifies the signature over the signed part. The helpers
 * that read elements take a position and a limit, move the position past what they read and return
 * false on a mismatch. ParsedCert keeps pointers into the caller's data, which must stay valid
 * during the call. The authority list is a global pointer that ProtoSslSetAuthorities swaps.
 */
#include "thrumnet/crypto/sslcert.h"

#include <cstring>

#include "thrumnet/crypto/md5.h"
#include "thrumnet/crypto/rsa.h"
#include "thrumnet/crypto/sha1.h"

extern const ProtoSslCaEntry PROTOSSL_BUILTIN_AUTHORITIES[];

namespace {

enum : int32_t {
  TAG_INTEGER = 0x02,
  TAG_BIT_STRING = 0x03,
  TAG_OID = 0x06,
  TAG_PRINTABLE_STRING = 0x13,
  TAG_T61_STRING = 0x14,
  TAG_UTC_TIME = 0x17,
  TAG_SEQUENCE = 0x30,
  TAG_SET = 0x31,
};

const ProtoSslCaEntry* g_authorities = PROTOSSL_BUILTIN_AUTHORITIES;

struct OidEntry {
  int32_t value;
  uint8_t length;
  uint8_t bytes[9];
};

constexpr OidEntry kOids[] = {
    {SSL_OID_COUNTRY, 3, {0x55, 0x04, 0x06}},
    {SSL_OID_STATE, 3, {0x55, 0x04, 0x08}},
    {SSL_OID_LOCALITY, 3, {0x55, 0x04, 0x07}},
    {SSL_OID_ORGANIZATION, 3, {0x55, 0x04, 0x0A}},
    {SSL_OID_UNIT, 3, {0x55, 0x04, 0x0B}},
    {SSL_OID_COMMON_NAME, 3, {0x55, 0x04, 0x03}},
    {SSL_OID_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}},
    {SSL_OID_MD5_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}},
    {SSL_OID_SHA1_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}},
};

// DigestInfo headers of the signature block, up to the digest itself.
constexpr uint8_t kMd5DigestInfo[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                      0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// start is the tag byte, content the first byte after the header and end one past the content.
// DigestTbs needs start because the signature covers the header too.
struct Element {
  const uint8_t* start;
  const uint8_t* content;
  const uint8_t* end;
  int32_t tag;
  int32_t length;
};

// Reads the element at position, which must lie wholly before limit; moves past it.
bool ReadElement(const uint8_t** position, const uint8_t* limit, Element* element) {
  element->start = *position;
  element->content = ProtoSslParseAsn1(*position, limit, &element->tag, &element->length);
  // ProtoSslParseAsn1 checks only the header, so the content is measured against limit here.
  // Comparing with the remaining distance avoids forming a pointer beyond the buffer.
  if (element->content == nullptr || element->length > limit - element->content) {
    return false;
  }
  element->end = element->content + element->length;
  *position = element->end;
  return true;
}

// On a wrong tag the position has already moved past the element, so this does not suit optional
// elements; ReadTbs uses ReadElement for its optional first one.
bool ReadTagged(const uint8_t** position, const uint8_t* limit, int32_t tag, Element* element) {
  return ReadElement(position, limit, element) && element->tag == tag;
}

void CopyText(char* text, int32_t capacity, const Element& element) {
  const int32_t count = element.length < capacity - 1 ? element.length : capacity - 1;
  std::memcpy(text, element.content, count);
  text[count] = 0;
}

// A name attribute as it stands in the certificate, for whole comparisons.
struct NameSpan {
  // Points into the certificate and has no terminator; null with length 0 when the attribute is
  // absent. The full length tells a 40-character name from its 31-character copy.
  const uint8_t* text;
  int32_t length;
};

// Walks the nested sets and sequences without recursion: entering a container only moves the
// position to its content, and since its next sibling follows directly, the loop carries on there.
// An OID sets the type for the string after it. A repeated attribute overwrites the earlier one.
bool ReadName(const Element& name, char (*fields)[SSL_NAME_TEXT], NameSpan* spans) {
  const uint8_t* position = name.content;
  int32_t type = SSL_OID_NONE;
  while (position < name.end) {
    Element element;
    if (!ReadElement(&position, name.end, &element)) {
      return false;
    }
    switch (element.tag) {
      case TAG_SEQUENCE:
      case TAG_SET:
        position = element.content;
        break;
      case TAG_OID:
        type = ProtoSslFindOid(element.content, element.length);
        break;
      case TAG_PRINTABLE_STRING:
      case TAG_T61_STRING:
        // The range test keeps type - 1 inside both arrays, as the table also has algorithm
        // identifiers; SSL_OID_NONE fails it too.
        if (type >= SSL_OID_COUNTRY && type <= SSL_OID_COMMON_NAME) {
          CopyText(fields[type - 1], SSL_NAME_TEXT, element);
          spans[type - 1] = {element.content, element.length};
          // Cleared so that a further string without its own OID is not stored under this
          // attribute.
          type = SSL_OID_NONE;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// An algorithm identifier: a SEQUENCE whose first element is an OID.
bool ReadAlgorithm(const uint8_t** position, const uint8_t* limit, int32_t* algorithm) {
  Element sequence;
  Element oid;
  if (!ReadTagged(position, limit, TAG_SEQUENCE, &sequence)) {
    return false;
  }
  // position is already past the whole sequence, so parameters after the OID are skipped.
  const uint8_t* inside = sequence.content;
  if (!ReadTagged(&inside, sequence.end, TAG_OID, &oid)) {
    return false;
  }
  *algorithm = ProtoSslFindOid(oid.content, oid.length);
  // An unknown OID still succeeds, with SSL_OID_NONE; the callers decide what that means.
  return true;
}

// A BIT STRING of 1 to capacity + 1 content bytes, copied without its unused-bits byte.
bool ReadBitString(const uint8_t** position, const uint8_t* limit, uint8_t* out, int32_t capacity,
                   int32_t* outLength) {
  Element bits;
  if (!ReadTagged(position, limit, TAG_BIT_STRING, &bits) || bits.length < 1 || bits.length > capacity + 1) {
    return false;
  }
  *outLength = bits.length - 1;
  std::memcpy(out, bits.content + 1, *outLength);
  return true;
}

bool ReadUnsigned(const uint8_t** position, const uint8_t* limit, int32_t minimum, int32_t maximum, uint8_t* out,
                  int32_t* outLength) {
  Element integer;
  if (!ReadTagged(position, limit, TAG_INTEGER, &integer) || integer.length < minimum || integer.length > maximum) {
    return false;
  }
  // DER puts a zero byte before a positive number whose top bit is set: a 1024-bit modulus comes
  // as 129 bytes and is stored as 128. minimum must be at least 1, since content[0] is read
  // unconditionally.
  const int32_t skip = integer.content[0] == 0 ? 1 : 0;
  *outLength = integer.length - skip;
  std::memcpy(out, integer.content + skip, *outLength);
  return true;
}

struct ParsedCert {
  Element tbs;
  NameSpan issuer[SSL_NAME_FIELDS];
  NameSpan subject[SSL_NAME_FIELDS];
};

bool ReadValidity(const uint8_t** position, const uint8_t* limit, ProtoSslCertInfo* cert) {
  Element validity;
  Element from;
  Element until;
  if (!ReadTagged(position, limit, TAG_SEQUENCE, &validity)) {
    return false;
  }
  const uint8_t* inside = validity.content;
  if (!ReadTagged(&inside, validity.end, TAG_UTC_TIME, &from) ||
      !ReadTagged(&inside, validity.end, TAG_UTC_TIME, &until)) {
    return false;
  }
  CopyText(cert->validFrom, sizeof(cert->validFrom), from);
  CopyText(cert->validUntil, sizeof(cert->validUntil), until);
  return true;
}

bool ReadPublicKeyInfo(const uint8_t** position, const uint8_t* limit, ProtoSslCertInfo* cert) {
  Element info;
  if (!ReadTagged(position, limit, TAG_SEQUENCE, &info)) {
    return false;
  }
  const uint8_t* inside = info.content;
  return ReadAlgorithm(&inside, info.end, &cert->keyAlgorithm) &&
         ReadBitString(&inside, info.end, cert->publicKey, 255, &cert->publicKeyLength);
}

bool ReadTbs(ParsedCert* parsed, ProtoSslCertInfo* cert) {
  const uint8_t* position = parsed->tbs.content;
  const uint8_t* limit = parsed->tbs.end;
  Element serial;
  if (!ReadElement(&position, limit, &serial)) {
    return false;
  }
  // A version 1 certificate has no version element and begins with the serial number; otherwise a
  // second read fetches the serial.
  if (serial.tag != TAG_INTEGER && !ReadElement(&position, limit, &serial)) {
    return false;  // the first element was the explicit version
  }
  if (serial.length > int32_t(sizeof(cert->serial))) {
    return false;
  }
  cert->serialLength = serial.length;
  std::memcpy(cert->serial, serial.content, serial.length);

  Element issuer;
  Element subject;
  // The order of the operands is the order of the fields: each read starts where the previous one
  // left position, and the first failure stops the chain.
  return ReadAlgorithm(&position, limit, &cert->signatureAlgorithm) && cert->signatureAlgorithm != SSL_OID_NONE &&
         ReadTagged(&position, limit, TAG_SEQUENCE, &issuer) && ReadName(issuer, cert->issuer, parsed->issuer) &&
         ReadValidity(&position, limit, cert) && ReadTagged(&position, limit, TAG_SEQUENCE, &subject) &&
         ReadName(subject, cert->subject, parsed->subject) && ReadPublicKeyInfo(&position, limit, cert);
}

bool ReadRsaKey(ProtoSslCertInfo* cert) {
  const uint8_t* position = cert->publicKey;
  const uint8_t* limit = cert->publicKey + cert->publicKeyLength;
  Element sequence;
  if (!ReadTagged(&position, limit, TAG_SEQUENCE, &sequence)) {
    return false;
  }
  const uint8_t* inside = sequence.content;
  return ReadUnsigned(&inside, sequence.end, 4, 129, cert->modulus, &cert->modulusLength) &&
         ReadUnsigned(&inside, sequence.end, 1, 129, cert->exponent, &cert->exponentLength);
}

int32_t ReadCert(ParsedCert* parsed, ProtoSslCertInfo* cert, const uint8_t* data, int32_t length) {
  const uint8_t* position = data;
  Element outer;
  if (length < 0 || !ReadTagged(&position, data + length, TAG_SEQUENCE, &outer)) {
    return SSL_CERT_MALFORMED;
  }
  position = outer.content;
  // An unknown outer algorithm does not fail the read; DigestTbs later returns 0 for it and
  // CheckCert reports a bad signature.
  if (!ReadTagged(&position, outer.end, TAG_SEQUENCE, &parsed->tbs) || !ReadTbs(parsed, cert) ||
      !ReadAlgorithm(&position, outer.end, &cert->signatureAlgorithm) ||
      !ReadBitString(&position, outer.end, cert->signature, sizeof(cert->signature), &cert->signatureLength)) {
    return SSL_CERT_MALFORMED;
  }
  // Tested before ReadRsaKey so that a key of another kind is reported as such and not as a
  // malformed certificate.
  if (cert->keyAlgorithm != SSL_OID_RSA) {
    return SSL_CERT_BAD_KEY;
  }
  if (!ReadRsaKey(cert)) {
    return SSL_CERT_MALFORMED;
  }
  // SSL_CERT_TRUSTED means only that reading succeeded; ProtoSslParseCert goes on to CheckCert.
  return cert->modulusLength < SSL_CERT_MIN_MODULUS ? SSL_CERT_BAD_KEY : SSL_CERT_TRUSTED;
}

bool SpanEquals(const NameSpan& span, const char* text) {
  // Null counts as empty, so an attribute missing from the certificate matches a null or empty
  // entry text. With length 0 memcmp is skipped because span.text may be null.
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  return static_cast<size_t>(span.length) == length && (length == 0 || std::memcmp(span.text, text, length) == 0);
}

const ProtoSslCaEntry* FindAuthority(const NameSpan* issuer) {
  for (const ProtoSslCaEntry* entry = g_authorities; entry->country != nullptr; ++entry) {
    if (SpanEquals(issuer[SSL_OID_COUNTRY - 1], entry->country) &&
        SpanEquals(issuer[SSL_OID_STATE - 1], entry->state) &&
        SpanEquals(issuer[SSL_OID_LOCALITY - 1], entry->locality) &&
        SpanEquals(issuer[SSL_OID_ORGANIZATION - 1], entry->organization) &&
        SpanEquals(issuer[SSL_OID_COMMON_NAME - 1], entry->commonName)) {
      return entry;
    }
  }
  return nullptr;
}

// Hashes the signed part with its header and returns the digest length; 0 means an algorithm
// without a digest here, with digest left unset.
int32_t DigestTbs(const Element& tbs, int32_t algorithm, uint8_t* digest) {
  const int32_t length = static_cast<int32_t>(tbs.end - tbs.start);
  if (algorithm == SSL_OID_MD5_RSA) {
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, tbs.start, length);
    Md5Final(&md5, digest, 16);
    return 16;
  }
  if (algorithm == SSL_OID_SHA1_RSA) {
    Sha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, tbs.start, length);
    Sha1Final(&sha, digest, 20);
    return 20;
  }
  return 0;
}

int32_t CheckCert(const ParsedCert& parsed, const ProtoSslCertInfo* cert, const char* hostName) {
  // An absent common name equals an empty host name in SpanEquals, so the empty host is refused
  // separately. The comparison is exact, byte by byte.
  if (hostName == nullptr || !SpanEquals(parsed.subject[SSL_OID_COMMON_NAME - 1], hostName) ||
      hostName[0] == 0) {
    return SSL_CERT_WRONG_HOST;
  }
  const ProtoSslCaEntry* authority = FindAuthority(parsed.issuer);
  if (authority == nullptr) {
    return SSL_CERT_UNKNOWN_ISSUER;
  }
  uint8_t digest[20];
  const int32_t digestLength = DigestTbs(parsed.tbs, cert->signatureAlgorithm, digest);
  if (authority->modulusLength != cert->signatureLength || digestLength == 0 ||
      ProtoSslVerifySignature(authority, cert->signature, cert->signatureLength, cert->signatureAlgorithm, digest,
                              digestLength) < 0) {
    return SSL_CERT_BAD_SIGNATURE;
  }
  return SSL_CERT_TRUSTED;
}

}  // namespace

const uint8_t* ProtoSslParseAsn1(const uint8_t* position, const uint8_t* end, int32_t* tag, int32_t* length) {
  int32_t tagValue = 0;
  int32_t lengthValue = 0;
  const uint8_t* content = nullptr;
  if (position != nullptr && end - position >= 2) {
    tagValue = position[0];
    const int32_t first = position[1];
    if (first < 0x80) {
      lengthValue = first;
      content = position + 2;
    } else {
      // Long form: up to three length bytes (no certificate comes near 16 MB);
      // the indefinite form has no place in DER.
      const int32_t count = first - 0x80;
      // For 30 82 01 0A count is 2, the length is 0x010A = 266 and the content starts at position
      // + 4. A first byte of 0x80 gives count 0 and is refused. Three length bytes at most keep
      // lengthValue from going negative.
      if (count >= 1 && count <= 3 && end - position >= 2 + count) {
        for (int32_t i = 0; i < count; ++i) {
          lengthValue = (lengthValue << 8) | position[2 + i];
        }
        content = position + 2 + count;
      }
    }
  }
  if (content == nullptr) {
    tagValue = 0;
    lengthValue = 0;
  }
  if (tag != nullptr) {
    *tag = tagValue;
  }
  if (length != nullptr) {
    *length = lengthValue;
  }
  return content;
}

int32_t ProtoSslFindOid(const uint8_t* oid, int32_t length) {
  for (const OidEntry& entry : kOids) {
    if (length >= entry.length && std::memcmp(oid, entry.bytes, entry.length) == 0) {
      return entry.value;
    }
  }
  return SSL_OID_NONE;
}

int32_t ProtoSslVerifySignature(const ProtoSslCaEntry* authority, const uint8_t* signature, int32_t signatureLength,
                                int32_t signatureAlgorithm, const uint8_t* digest, int32_t digestLength) {
  const uint8_t* info = signatureAlgorithm == SSL_OID_MD5_RSA ? kMd5DigestInfo : kSha1DigestInfo;
  const int32_t infoLength = signatureAlgorithm == SSL_OID_MD5_RSA ? sizeof(kMd5DigestInfo) : sizeof(kSha1DigestInfo);
  const int32_t expectedDigest = signatureAlgorithm == SSL_OID_MD5_RSA ? 16 : 20;
  if ((signatureAlgorithm != SSL_OID_MD5_RSA && signatureAlgorithm != SSL_OID_SHA1_RSA) ||
      digestLength != expectedDigest) {
    return -1;
  }
  RsaContext rsa;
  const int32_t k = authority->modulusLength;
  // 00 01, at least eight FF bytes, 00, DigestInfo, digest.
  const int32_t fillerEnd = k - infoLength - digestLength - 1;
  // For k = 128 and SHA-1, fillerEnd is 128 - 15 - 20 - 1 = 92, so the FF bytes fill 2 to 91.
  // RsaSetKey refuses k above RSA_MAX_MODULUS, which also keeps the writes to expected in bounds.
  if (signatureLength != k || fillerEnd < 2 + 8 ||
      RsaSetKey(&rsa, authority->modulus, k, authority->exponent, sizeof(authority->exponent)) < 0) {
    return -1;
  }
  RsaSetMessage(&rsa, signature, signatureLength);
  RsaEncrypt(&rsa);
  // The whole block is built and compared, rather than the opened one parsed, so a wrong filler,
  // header or digest byte fails alike.
  uint8_t expected[RSA_MAX_MODULUS];
  expected[0] = 0x00;
  expected[1] = 0x01;
  std::memset(expected + 2, 0xFF, fillerEnd - 2);
  expected[fillerEnd] = 0x00;
  std::memcpy(expected + fillerEnd + 1, info, infoLength);
  std::memcpy(expected + fillerEnd + 1 + infoLength, digest, digestLength);
  return std::memcmp(rsa.block, expected, k) == 0 ? 0 : -1;
}

int32_t ProtoSslParseCert(const char* hostName, ProtoSslCertInfo* cert, const uint8_t* data, int32_t length) {
  // Fields that a failed read did not reach stay zero.
  std::memset(cert, 0, sizeof(*cert));
  ParsedCert parsed = {};
  const int32_t read = ReadCert(&parsed, cert, data, length);
  return read < 0 ? read : CheckCert(parsed, cert, hostName);
}

void ProtoSslSetAuthorities(const ProtoSslCaEntry* list) {
  // Only the pointer is kept, so list must stay valid for as long as later checks use it.
  g_authorities = list != nullptr ? list : PROTOSSL_BUILTIN_AUTHORITIES;
}
