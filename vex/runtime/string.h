// The runtime's one text type: a one-word handle on a shared, reference-
// counted record, copied on write. Records live in the string/value pool.
// Texts longer than 65,535 bytes do not fit the 16-bit fields: operations
// that would make one answer false and leave the string as it was.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct VexStringData {
  int16_t refCount;
  uint16_t length;
  uint16_t capacity;  // always 4k + 3
  uint16_t hash;      // 0: not computed yet
  char text[4];       // capacity + 1 bytes in a real record
};
static_assert(offsetof(VexStringData, length) == 2);
static_assert(offsetof(VexStringData, capacity) == 4);
static_assert(offsetof(VexStringData, hash) == 6);
static_assert(offsetof(VexStringData, text) == 8);

// The shared empty record; its address is also the member table's marker
// for a deleted slot.
extern VexStringData VexEmptyStringData;

inline constexpr uint32_t kVexStringMaxLength = 65535;
inline constexpr uint16_t kVexHashForZero = 0x4567;

// FNV-1a over the bytes with A-Z folded to lower case, bytes sign-extended;
// the low 16 bits, 0 stored as 0x4567.
uint16_t VexHashText(const char* text, uint32_t length);

class VexString {
 public:
  VexString();
  explicit VexString(const char* text);
  VexString(const VexString& other);
  VexString& operator=(const VexString& other);
  ~VexString();

  const char* Text() const { return data_->text; }
  uint32_t Length() const { return data_->length; }
  uint32_t Capacity() const { return data_->capacity; }
  bool IsEmpty() const { return data_->length == 0; }
  const VexStringData* Data() const { return data_; }
  bool SharesRecordWith(const VexString& other) const { return data_ == other.data_; }
  bool IsEmptyRecord() const { return data_ == &VexEmptyStringData; }

  // Replaces the text with a copy of a zero-terminated text.
  bool Assign(const char* text);
  bool AssignBytes(const char* bytes, uint32_t length);
  bool CreateWithCapacity(uint32_t n);
  bool CreateFilled(char byte, uint32_t n);
  static bool Prepend(VexString& out, const char* text, const VexString& s);
  bool Append(const VexString& other);
  bool AppendText(const char* text);
  bool AppendN(const char* text, int32_t n);  // n taken unsigned
  bool AppendBytes(const char* bytes, uint32_t length);
  bool CopyFrom(const VexString& other);
  bool Truncate(uint32_t n);
  bool IsWithinCapacity(uint32_t index) const { return index < data_->capacity; }
  bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool FormatV(const char* format, va_list args);
  int32_t Find(const char* text, int32_t start) const;
  int32_t FindChar(char byte, int32_t start) const;
  int32_t Erase(int32_t position, int32_t count);
  void Left(VexString& out, int32_t n) const;
  void Mid(VexString& out, int32_t n) const;
  void Substring(VexString& out, int32_t start, int32_t count) const;
  void ToLower();
  void TrimRight(const char* set);
  int RemoveSuffix(const char* text);

  const char* Utf8CharPointer(int32_t n) const;
  int32_t Utf8Length() const;
  void Utf8Mid(VexString& out, int32_t n) const;
  void Utf8Substring(VexString& out, int32_t start, int32_t count) const;
  bool Utf8AppendN(const char* text, int32_t n);
  int32_t Utf8Find(const char* text, int32_t start) const;
  void Utf8ToLower();
  void Utf8ToUpper();
  void FromCodePoint(uint32_t codePoint);

  // The hash is a cache in the shared record, so computing it is const.
  void ComputeHash() const;
  uint16_t Hash() const;  // computed on first use
  // Same record, or same hash and same text without regard to ASCII case.
  bool EqualsNoCase(const VexString& other) const;
  static bool RecordsEqualNoCase(VexStringData* a, VexStringData* b);

  // Raw record access for tables that keep keys as counted record words.
  VexStringData* ShareRecord() const;
  static void ReleaseSharedRecord(VexStringData* data);
  static uint16_t RecordHash(VexStringData* data);
  static VexString SharingRecord(VexStringData* data);
  bool EqualsBytes(const VexString& other) const;

  // The copy-on-write core: needed capacity, source offset, copy count,
  // terminate flag, new length.
  bool Reserve(uint32_t needed, uint32_t offset, uint32_t copyCount, bool terminate,
               uint32_t newLength);

 private:
  static VexStringData* NewRecord(uint32_t roomFor);
  static void AddRef(VexStringData* data);
  static void ReleaseRecord(VexStringData* data);
  void Adopt(VexStringData* data);  // takes over a counted record
  template <typename Fold>
  void FoldCase(Fold fold);

  VexStringData* data_;
};
static_assert(sizeof(VexString) == 4);

// UTF-8 reading as every Utf8 operation does it: the character at p, its
// byte count (cut at the terminating zero) and its code point.
struct VexUtf8Char {
  uint32_t codePoint;
  uint32_t bytes;
};
VexUtf8Char VexUtf8Read(const char* p);
