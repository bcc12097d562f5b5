/*
 * Implements a counted string whose handles share a record of count, length, capacity, cached hash
 * and text. Copying a handle only raises the count; a change is made in a private record, which
 * comes from reusing an unshared one or from building a fresh one. Adopt swaps records and
 * releases the old one, so its callers must bring a reference with the new one. One static record
 * stands for empty text and is neither freed nor altered apart from its count. Plain methods count
 * in bytes, while the Utf8 ones that take positions or counts work in characters.
 */
#include "vex/runtime/string.h"

#include <cstdio>
#include <cstring>

#include "vex/runtime/pool.h"

// Starts above any count its users can bring it down to.
VexStringData VexEmptyStringData = {257, 0, 0, 0, {0, 0, 0, 0}};

namespace {

constexpr int16_t kSaturatedCount = INT16_MAX;

// Must match the size NewRecord asked for, as the pool picks the free list by it. The 9 bytes
// cover the header fields and the terminating zero, which capacity leaves out.
uint32_t BlockSize(const VexStringData* data) { return data->capacity + 9u; }

char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Works on lengths, so a zero byte in the text does not end the search. An empty needle matches at
// the start.
const char* SearchBytes(const char* hay, uint32_t hayLength, const char* needle,
                        uint32_t needleLength) {
  if (needleLength == 0) {
    return hay;
  }
  if (needleLength > hayLength) {
    return nullptr;
  }
  const char* last = hay + (hayLength - needleLength);
  for (const char* p = hay; p <= last; ++p) {
    if (*p == *needle && std::memcmp(p, needle, needleLength) == 0) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

// FNV-1a over the text with ASCII capitals folded first, so texts that differ only in ASCII case
// hash alike. Bytes from 0x80 up are mixed in sign-extended. Only the low 16 bits are kept, and 0
// is replaced because a record uses it for "not computed".
uint16_t VexHashText(const char* text, uint32_t length) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < length; ++i) {
    int32_t b = static_cast<int8_t>(text[i]);
    if (b >= 'A' && b <= 'Z') {
      b += 32;
    }
    h = (h ^ static_cast<uint32_t>(b)) * 0x01000193u;
  }
  const auto low = static_cast<uint16_t>(h & 0xFFFFu);
  return low == 0 ? kVexHashForZero : low;
}

// Reads one character and its byte count; E2 82 AC gives 0x20AC and 3. The terminator gives 0
// bytes, so loops must stop on code point 0. A lead byte that fits no shorter form, a stray
// continuation byte included, is read as the start of four.
VexUtf8Char VexUtf8Read(const char* p) {
  const auto lead = static_cast<uint8_t>(p[0]);
  uint32_t want;
  uint32_t code;
  if (lead < 0x80) {
    return {lead, lead == 0 ? 0u : 1u};
  } else if ((lead & 0xE0) == 0xC0) {
    want = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    want = 3;
    code = lead & 0x0F;
  } else {
    want = 4;
    code = lead & 0x07;
  }
  // Continuation bytes are not checked, but a character never reaches past
  // the terminating zero.
  uint32_t bytes = 1;
  while (bytes < want && p[bytes] != 0) {
    code = (code << 6) | (static_cast<uint8_t>(p[bytes]) & 0x3Fu);
    ++bytes;
  }
  return {code, bytes};
}

namespace {

// The address after at most n characters of the text, stopping at its end.
const char* PassCharacters(const char* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const VexUtf8Char c = VexUtf8Read(p);
    if (c.codePoint == 0) {
      break;
    }
    p += c.bytes;
  }
  return p;
}

}  // namespace

VexStringData* VexString::NewRecord(uint32_t roomFor) {
  // Setting the low two bits makes capacity + 9 a multiple of 4, so the pool's rounding wastes
  // nothing: room for 5 becomes 7, in a block of 16.
  const uint32_t capacity = roomFor | 3u;
  auto* data = static_cast<VexStringData*>(VexStringAlloc(capacity + 9u));
  data->refCount = 1;
  data->length = 0;
  data->capacity = static_cast<uint16_t>(capacity);
  data->hash = 0;
  data->text[0] = 0;
  return data;
}

// The count sticks at 32767. From then on the real number of users is unknown, so ReleaseRecord no
// longer lowers it.
void VexString::AddRef(VexStringData* data) {
  if (data->refCount < kSaturatedCount) {
    ++data->refCount;
  }
}

void VexString::ReleaseRecord(VexStringData* data) {
  if (data->refCount >= kSaturatedCount) {
    return;  // saturated: never freed
  }
  if (--data->refCount == 0 && data != &VexEmptyStringData) {
    VexStringFree(data, BlockSize(data));
  }
}

// Takes over a reference the caller already holds and adds none. A fresh record comes with its
// count of 1; a shared one needs AddRef first.
void VexString::Adopt(VexStringData* data) {
  VexStringData* old = data_;
  data_ = data;
  ReleaseRecord(old);
}

VexString::VexString() : data_(&VexEmptyStringData) { AddRef(data_); }

// data_ needs a valid record before Assign, which releases the old one. Text over the maximum
// length leaves the string empty.
VexString::VexString(const char* text) : data_(&VexEmptyStringData) {
  AddRef(data_);
  Assign(text);
}

VexString::VexString(const VexString& other) : data_(other.data_) { AddRef(data_); }

VexString& VexString::operator=(const VexString& other) {
  // Retaining first keeps self-assignment from freeing the record.
  AddRef(other.data_);
  Adopt(other.data_);
  return *this;
}

VexString::~VexString() { ReleaseRecord(data_); }

// Makes the record private with room for the needed bytes, keeping copyCount bytes of the old text
// from offset on, and clears the cached hash. Without terminate, the caller has to write the text
// and its zero. Returns false only when needed is over the maximum, with the string unchanged.
bool VexString::Reserve(uint32_t needed, uint32_t offset, uint32_t copyCount, bool terminate,
                        uint32_t newLength) {
  if (needed > kVexStringMaxLength) {
    return false;
  }
  // A count of 1 means no other handle sees the text, so it can be changed in place.
  if (data_->refCount == 1 && data_ != &VexEmptyStringData && data_->capacity >= needed) {
    if (offset != 0) {
      std::memmove(data_->text, data_->text + offset, copyCount);
    }
    data_->length = static_cast<uint16_t>(newLength);
    data_->hash = 0;
    if (terminate) {
      data_->text[newLength] = 0;
    }
    return true;
  }
  if (needed == 0) {
    AddRef(&VexEmptyStringData);
    Adopt(&VexEmptyStringData);
    return true;
  }
  // An eighth is added so that later growth may fit: 80 bytes ask for 90, which NewRecord turns
  // into 91.
  uint32_t room = needed + needed / 8;
  if (room > kVexStringMaxLength) {
    room = kVexStringMaxLength;
  }
  VexStringData* fresh = NewRecord(room);
  std::memcpy(fresh->text, data_->text + offset, copyCount);
  fresh->length = static_cast<uint16_t>(newLength);
  if (terminate) {
    fresh->text[newLength] = 0;
  }
  Adopt(fresh);
  return true;
}

bool VexString::AssignBytes(const char* bytes, uint32_t length) {
  if (length > kVexStringMaxLength) {
    return false;
  }
  if (length == 0) {
    AddRef(&VexEmptyStringData);
    Adopt(&VexEmptyStringData);
    return true;
  }
  VexStringData* fresh = NewRecord(length);
  std::memcpy(fresh->text, bytes, length);
  fresh->text[length] = 0;
  fresh->length = static_cast<uint16_t>(length);
  // The old record is released only after the copy, so the source bytes may lie in this string's
  // own text.
  Adopt(fresh);
  return true;
}

bool VexString::Assign(const char* text) { return AssignBytes(text, std::strlen(text)); }

// Drops the old text and leaves length 0 with room for n bytes; n == 0 goes back to the shared
// empty record.
bool VexString::CreateWithCapacity(uint32_t n) {
  if (n > kVexStringMaxLength) {
    return false;
  }
  if (n == 0) {
    return AssignBytes("", 0);
  }
  Adopt(NewRecord(n));
  return true;
}

bool VexString::CreateFilled(char byte, uint32_t n) {
  if (!CreateWithCapacity(n)) {
    return false;
  }
  if (n != 0) {
    std::memset(data_->text, byte, n);
    data_->text[n] = 0;
    data_->length = static_cast<uint16_t>(n);
  }
  return true;
}

bool VexString::AppendBytes(const char* bytes, uint32_t m) {
  const uint32_t n = data_->length;
  if (m == 0) {
    return true;
  }
  if (n + m > kVexStringMaxLength) {
    return false;
  }
  if (n == 0) {
    return AssignBytes(bytes, m);
  }
  // The bytes may lie in this record; keep it alive while copying.
  VexStringData* keep = data_;
  AddRef(keep);
  // The extra reference puts the count above 1, so Reserve copies to a fresh record and the old
  // text stays unchanged for the memmove below.
  const bool ok = Reserve(n + m, 0, n, false, n + m);
  if (ok) {
    std::memmove(data_->text + n, bytes, m);
    data_->text[n + m] = 0;
  }
  ReleaseRecord(keep);
  return ok;
}

bool VexString::Append(const VexString& other) {
  if (other.data_->length == 0) {
    return true;
  }
  // An empty string takes over the other's record instead of copying its bytes.
  if (data_->length == 0) {
    *this = other;
    return true;
  }
  return AppendBytes(other.data_->text, other.data_->length);
}

bool VexString::AppendText(const char* text) { return AppendBytes(text, std::strlen(text)); }

// Appends at most n bytes and stops at a zero byte. A negative n turns into a huge limit, so the
// whole text is appended.
bool VexString::AppendN(const char* text, int32_t n) {
  const uint32_t limit = static_cast<uint32_t>(n);
  uint32_t m = 0;
  while (m < limit && text[m] != 0) {
    ++m;
  }
  return AppendBytes(text, m);
}

bool VexString::Prepend(VexString& out, const char* text, const VexString& s) {
  const uint32_t m = std::strlen(text);
  if (m == 0) {
    out = s;
    return true;
  }
  if (m + s.Length() > kVexStringMaxLength) {
    return false;
  }
  // Built apart from out, so out may be the same string as s.
  VexString result;
  result.AssignBytes(text, m);
  result.AppendBytes(s.Text(), s.Length());
  out = result;
  return true;
}

// Copies the bytes into a private record where operator= would share. The cached hash is carried
// over because the bytes are the same.
bool VexString::CopyFrom(const VexString& other) {
  const VexStringData* source = other.data_;
  if (source == data_) {
    return true;
  }
  const uint32_t n = source->length;
  if (!Reserve(n, 0, 0, false, n)) {
    return false;
  }
  if (n != 0) {
    std::memcpy(data_->text, source->text, n);
    data_->text[n] = 0;
    data_->hash = source->hash;
  }
  return true;
}

// With length 5, n = 3 cuts the text to 3 bytes, while n = 20 keeps all 5 and makes room for 20.
bool VexString::Truncate(uint32_t n) {
  const uint32_t keep = n < data_->length ? n : data_->length;
  return Reserve(n, 0, keep, true, keep);
}

bool VexString::FormatV(const char* format, va_list args) {
  // Formatting uses up a va_list, so the measuring pass and the writing pass each get a copy.
  va_list probe;
  va_copy(probe, args);
  const int needed = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (needed < 0 || static_cast<uint32_t>(needed) > kVexStringMaxLength) {
    return false;
  }
  if (needed == 0) {
    return AssignBytes("", 0);
  }
  // The values may point into this record; keep it alive while formatting.
  VexStringData* keep = data_;
  AddRef(keep);
  uint32_t room = 4 * std::strlen(format);
  if (room == 0) {
    room = 1;
  }
  // Room doubles until the measured length fits. For "%s" and 30 bytes it goes 8, 16, 32, giving
  // capacities 11, 19 and 39. The cap cannot stall the loop, as the needed length is already known
  // to be within it.
  for (;;) {
    if (room > kVexStringMaxLength) {
      room = kVexStringMaxLength;
    }
    Reserve(room, 0, 0, false, 0);
    if (data_->capacity >= static_cast<uint32_t>(needed)) {
      break;
    }
    room *= 2;
  }
  va_list write;
  va_copy(write, args);
  std::vsnprintf(data_->text, data_->capacity + 1u, format, write);
  va_end(write);
  data_->length = static_cast<uint16_t>(needed);
  data_->text[needed] = 0;
  data_->hash = 0;
  ReleaseRecord(keep);
  return true;
}

bool VexString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

// A negative start counts as 0, and a start at or past the end gives -1 even for an empty needle.
// The result is a byte offset from the beginning of the text, not from start.
int32_t VexString::Find(const char* text, int32_t start) const {
  if (start < 0) {
    start = 0;
  }
  const uint32_t length = data_->length;
  if (static_cast<uint32_t>(start) >= length) {
    return -1;
  }
  const char* hit =
      SearchBytes(data_->text + start, length - start, text, std::strlen(text));
  return hit != nullptr ? static_cast<int32_t>(hit - data_->text) : -1;
}

int32_t VexString::FindChar(char byte, int32_t start) const {
  const char needle[2] = {byte, 0};
  // As a needle, a zero byte would be empty text and match at once.
  if (byte == 0) {
    return -1;
  }
  return Find(needle, start);
}

int32_t VexString::Erase(int32_t position, int32_t count) {
  const int32_t length = data_->length;
  // Taken before position is clamped, so the part ahead of the text uses up count: position -2
  // with count 5 removes the first 3 bytes.
  int32_t end = position + count;
  if (position < 0) {
    position = 0;
  }
  if (end > length) {
    end = length;
  }
  if (end <= 0) {
    AssignBytes("", 0);
    return 0;
  }
  if (position >= end) {
    return length;
  }
  const int32_t kept = length - (end - position);
  // Removing the front or the back needs a single Reserve call. In the middle, an unshared record
  // closes the gap in place, so removing 2 bytes at 2 from "abcdef" moves "ef" down to give
  // "abef"; a shared one is left alone and a new text is built.
  if (position == 0) {
    Reserve(kept, end, length - end, true, kept);
  } else if (end == length) {
    Reserve(position, 0, position, true, position);
  } else if (data_->refCount == 1 && data_ != &VexEmptyStringData) {
    std::memmove(data_->text + position, data_->text + end, length - end);
    Reserve(kept, 0, kept, true, kept);
  } else {
    VexString result;
    result.AssignBytes(data_->text, position);
    result.AppendBytes(data_->text + end, length - end);
    *this = result;
  }
  return data_->length;
}

// Shares the record when the whole text is wanted. out may be this string, as TrimRight relies on.
void VexString::Left(VexString& out, int32_t n) const {
  if (n <= 0) {
    out.AssignBytes("", 0);
  } else if (static_cast<uint32_t>(n) >= data_->length) {
    out = *this;
  } else {
    VexString result;
    result.AssignBytes(data_->text, n);
    out = result;
  }
}

void VexString::Mid(VexString& out, int32_t n) const {
  if (n <= 0) {
    out = *this;
  } else if (static_cast<uint32_t>(n) >= data_->length) {
    out.AssignBytes("", 0);
  } else {
    VexString result;
    result.AssignBytes(data_->text + n, data_->length - n);
    out = result;
  }
}

void VexString::Substring(VexString& out, int32_t start, int32_t count) const {
  const int32_t length = data_->length;
  // A negative start shortens the piece: start -2 with count 5 becomes start 0 with count 3.
  if (start < 0) {
    count += start;
    start = 0;
  }
  if (start >= length || count <= 0) {
    out.AssignBytes("", 0);
    return;
  }
  if (count > length - start) {
    count = length - start;
  }
  VexString result;
  result.AssignBytes(data_->text + start, count);
  out = result;
}

template <typename Fold>
void VexString::FoldCase(Fold fold) {
  const uint32_t n = data_->length;
  // Gives this string a record of its own before bytes are changed, so other handles keep their
  // text.
  Reserve(n, 0, n, true, n);
  for (uint32_t i = 0; i < n; ++i) {
    data_->text[i] = fold(data_->text[i]);
  }
}

void VexString::ToLower() { FoldCase(FoldLower); }
// Folding touches only ASCII letters, and bytes of multi-byte UTF-8 characters are all 0x80 or
// above, so they pass through unchanged.
void VexString::Utf8ToLower() { FoldCase(FoldLower); }
void VexString::Utf8ToUpper() { FoldCase(FoldUpper); }

void VexString::TrimRight(const char* set) {
  int32_t keep = data_->length;
  // strchr also finds the terminator of the set, so a zero byte in the text is tested separately
  // and ends the trimming.
  while (keep > 0 && data_->text[keep - 1] != 0 && std::strchr(set, data_->text[keep - 1])) {
    --keep;
  }
  Left(*this, keep);
}

// Compares exact bytes. An empty suffix matches and returns 1 with the text unchanged.
int VexString::RemoveSuffix(const char* text) {
  const uint32_t m = std::strlen(text);
  const uint32_t n = data_->length;
  if (m > n || std::memcmp(data_->text + (n - m), text, m) != 0) {
    return 0;
  }
  Truncate(n - m);
  return 1;
}

// For n equal to the number of characters this is the address of the terminator; a larger n gives
// null, and a negative one the start.
const char* VexString::Utf8CharPointer(int32_t n) const {
  const char* p = data_->text;
  for (int32_t i = 0; i < n; ++i) {
    const VexUtf8Char c = VexUtf8Read(p);
    if (c.codePoint == 0) {
      return nullptr;
    }
    p += c.bytes;
  }
  return p;
}

int32_t VexString::Utf8Length() const {
  int32_t count = 0;
  for (const char* p = data_->text;; ++count) {
    const VexUtf8Char c = VexUtf8Read(p);
    if (c.codePoint == 0) {
      return count;
    }
    p += c.bytes;
  }
}

void VexString::Utf8Mid(VexString& out, int32_t n) const {
  if (n <= 0) {
    out = *this;
    return;
  }
  const char* p = Utf8CharPointer(n);
  const char* end = data_->text + data_->length;
  if (p == nullptr || p >= end) {
    out.AssignBytes("", 0);
    return;
  }
  VexString result;
  result.AssignBytes(p, end - p);
  out = result;
}

void VexString::Utf8Substring(VexString& out, int32_t start, int32_t count) const {
  if (start < 0) {
    count -= start;
    start = 0;
  }
  if (count <= 0) {
    out.AssignBytes("", 0);
    return;
  }
  const char* first = Utf8CharPointer(start);
  if (first == nullptr) {
    out.AssignBytes("", 0);
    return;
  }
  const char* p = PassCharacters(first, count);
  VexString result;
  result.AssignBytes(first, p - first);
  out = result;
}

// Counts characters and stops at the end of the text. Unlike in AppendN, a negative n appends
// nothing.
bool VexString::Utf8AppendN(const char* text, int32_t n) {
  return AppendBytes(text, PassCharacters(text, n) - text);
}

int32_t VexString::Utf8Find(const char* text, int32_t start) const {
  if (start < 0) {
    start = 0;
  }
  const char* from = Utf8CharPointer(start);
  if (from == nullptr) {
    return -1;
  }
  // The search runs on bytes, then the characters between start and the hit are counted. In a text
  // of one two-byte character followed by "ab", "b" is found at byte 3 and reported as index 2.
  const int32_t byteHit = Find(text, from - data_->text);
  if (byteHit < 0) {
    return -1;
  }
  int32_t index = start;
  for (const char* p = from; p < data_->text + byteHit; ++index) {
    const VexUtf8Char c = VexUtf8Read(p);
    if (c.codePoint == 0) {
      return -1;  // the hit lies behind a zero byte, which ends the text
    }
    p += c.bytes;
  }
  return index;
}

// Replaces the text with the UTF-8 form of one code: 0x20AC becomes E2 82 AC. Code 0 gives a
// string of length 1 holding a zero byte, which the character walks treat as the end.
void VexString::FromCodePoint(uint32_t cp) {
  char bytes[4];
  uint32_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    // Codes past 21 bits are cut to them so the walk can still read them.
    bytes[0] = static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  Adopt(NewRecord(n));
  std::memcpy(data_->text, bytes, n);
  data_->text[n] = 0;
  data_->length = static_cast<uint16_t>(n);
}

// Computes the hash on first use and keeps it in the record, where all handles sharing it benefit.
// Whatever changes the text must set it back to 0.
uint16_t VexString::RecordHash(VexStringData* data) {
  if (data->hash == 0) {
    const uint16_t hash = VexHashText(data->text, data->length);
    if (data == &VexEmptyStringData) {
      return hash;  // the shared record never changes
    }
    data->hash = hash;
  }
  return data->hash;
}

// Computes afresh even when a hash is cached, unlike Hash().
void VexString::ComputeHash() const {
  if (data_ != &VexEmptyStringData) {
    data_->hash = VexHashText(data_->text, data_->length);
  }
}

uint16_t VexString::Hash() const { return RecordHash(data_); }

bool VexString::EqualsBytes(const VexString& other) const {
  return data_ == other.data_ ||
         (data_->length == other.data_->length &&
          std::memcmp(data_->text, other.data_->text, data_->length) == 0);
}

bool VexString::RecordsEqualNoCase(VexStringData* a, VexStringData* b) {
  if (a == b) {
    return true;
  }
  // The hash folds ASCII case just as the loop below does, so different hashes prove the texts
  // differ. Equal ones prove nothing in 16 bits, hence the byte comparison.
  if (a->length != b->length || RecordHash(a) != RecordHash(b)) {
    return false;
  }
  for (uint32_t i = 0; i < a->length; ++i) {
    if (FoldLower(a->text[i]) != FoldLower(b->text[i])) {
      return false;
    }
  }
  return true;
}

bool VexString::EqualsNoCase(const VexString& other) const {
  return RecordsEqualNoCase(data_, other.data_);
}

// The caller receives a counted reference and must give it back through ReleaseSharedRecord.
VexStringData* VexString::ShareRecord() const {
  AddRef(data_);
  return data_;
}

void VexString::ReleaseSharedRecord(VexStringData* data) { ReleaseRecord(data); }

VexString VexString::SharingRecord(VexStringData* data) {
  VexString handle;
  // Adopt consumes a reference, so one is added for the handle and the caller's own stays valid.
  AddRef(data);
  handle.Adopt(data);
  return handle;
}
