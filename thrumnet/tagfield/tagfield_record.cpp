// Finding, removing, renaming and merging fields, and the steps every writer shares.
#include <cstdio>
#include <cstring>

#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/tagfield/tagfield_internal.h"

namespace tagfield {

int32_t HexValue(uint8_t byte) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// Each of these bytes would be misread inside a stored value: a byte below 0x20 ends it in
// ValueEnd, '=' can look like the start of another field, '"' toggles quoting in RawLength and '%'
// leads an escape.
bool InStringEscapeSet(uint8_t byte) {
  return byte < 0x20 || byte == '"' || byte == '%' || byte == '=' || byte == 0x7F;
}

bool InTokenEscapeSet(uint8_t byte) { return InStringEscapeSet(byte) || byte == ' ' || byte >= 0x80; }

// The caller must know that keyLength bytes can be read at candidate, as no terminator is looked
// for here.
static bool KeyMatches(const char* candidate, const char* key, int32_t keyLength) {
  for (int32_t i = 0; i < keyLength; ++i) {
    if (Fold(ByteAt(candidate + i)) != Fold(ByteAt(key + i))) {
      return false;
    }
  }
  return true;
}

// Tests every '=' as the possible end of the key. In "A=1 B=2" the key "B" is found at the '=' of
// index 5: start is 4, the byte before it is a blank, and the result points at index 6. Quotes are
// not tracked, so a '=' inside a quoted value is examined like any other.
char* FindKey(const char* record, const char* key, int32_t keyLength, bool* malformed) {
  *malformed = false;
  if (record == nullptr || key == nullptr || keyLength <= 0) {
    return nullptr;
  }
  const int32_t length = static_cast<int32_t>(std::strlen(record));
  // The length test comes first so that the comparison and the look at record[keyLength] stay
  // inside the record.
  if (length > keyLength && KeyMatches(record, key, keyLength) && record[keyLength] == '=') {
    return const_cast<char*>(record + keyLength + 1);
  }
  for (int32_t i = 0; i < length; ++i) {
    if (record[i] != '=') {
      continue;
    }
    // A '=' without a key ends the search, so fields behind it are not found: in "A=1 =2 B=3" the
    // key "A" is found, while "B" gives null with *malformed set.
    if (i == 0 || IsBlank(ByteAt(record + i - 1))) {
      *malformed = true;
      return nullptr;
    }
    // Negative when the key is longer than all the text before this '='. The blank test on the
    // byte before start keeps "B" from matching the end of "AB=".
    const int32_t start = i - keyLength;
    if (start >= 0 && (start == 0 || IsBlank(ByteAt(record + start - 1))) &&
        KeyMatches(record + start, key, keyLength)) {
      return const_cast<char*>(record + i + 1);
    }
  }
  return nullptr;
}

// Lets an unquoted value hold spaces. For the value in "A=x y B=2" the last space seen before the
// second '=' is the one in front of "B", so the value is "x y". A '=' met before any space belongs
// to the value.
char* ValueEnd(char* value) {
  char* lastSpace = nullptr;
  char* position = value;
  for (; *position != 0 && ByteAt(position) >= 0x20; ++position) {
    if (*position == ' ') {
      lastSpace = position;
    } else if (*position == '=' && lastSpace != nullptr && !IsBlank(ByteAt(position - 1))) {
      return lastSpace;
    }
  }
  return position;
}

// The quotes count towards the length: for "a b" in quotes followed by a space, the result is 5.
// An unclosed quote lets the value run on to the next control byte or the terminator.
int32_t RawLength(const char* text) {
  bool quoted = false;
  int32_t length = 0;
  for (; text[length] != 0; ++length) {
    const uint8_t byte = ByteAt(text + length);
    if (byte == '"') {
      quoted = !quoted;
    } else if (byte < 0x20 || (byte == 0x20 && !quoted)) {
      break;
    }
  }
  return length;
}

// The start of the key whose value begins at value.
static char* KeyStart(char* record, char* value) {
  char* start = value - 1;  // the '='
  // Tests start against record first, so the byte before the record is never read.
  while (start > record && !IsBlank(ByteAt(start - 1))) {
    --start;
  }
  return start;
}

// The separator before the key stays and the blanks behind the value go, so removing B from
// "A=1\nB=2\nC=3" leaves "A=1\nC=3".
void RemoveField(char* record, char* value) {
  char* start = KeyStart(record, value);
  char* rest = ValueEnd(value);
  // The lower bound stops the loop at the terminator, which IsBlank would also accept.
  while (ByteAt(rest) >= 0x01 && ByteAt(rest) <= 0x20) {
    ++rest;
  }
  std::memmove(start, rest, std::strlen(rest) + 1);
}

char* TagFieldSetupAppend(char* record, int32_t size, const char* key, int32_t reserved) {
  if (record == nullptr || size <= 0 || record[0] == '=') {
    return nullptr;
  }
  // Without a key the value becomes the whole record: the old text is emptied and no separator,
  // key or '=' is written.
  if (key == nullptr) {
    record[0] = 0;
    return size >= reserved + 3 ? record : nullptr;
  }
  const int32_t keyLength = static_cast<int32_t>(std::strlen(key));
  bool malformed = false;
  char* old = FindKey(record, key, keyLength, &malformed);
  if (malformed) {
    return nullptr;
  }
  // The removal comes before the length is taken, so the old field's space counts as free. When
  // the fit test then fails, the old field is already gone.
  if (old != nullptr) {
    RemoveField(record, old);
  }
  const int32_t length = static_cast<int32_t>(std::strlen(record));
  const bool separator = length > 0 && ByteAt(record + length - 1) >= 0x20 && record[length - 1] != TAGFIELD_DIVIDER;
  // Besides key, separator and value this counts one byte for '=' and two for the closing divider
  // and terminator. An empty record, key "AB" and one reserved byte need 2 + 0 + 1 + 1 + 2 = 6
  // bytes.
  if (size - length < keyLength + (separator ? 1 : 0) + reserved + 1 + 2) {
    return nullptr;
  }
  char* position = record + length;
  if (separator) {
    *position++ = TAGFIELD_DIVIDER;
  }
  std::memcpy(position, key, keyLength);
  position += keyLength;
  *position++ = '=';
  return position;
}

// Needs room for two bytes at position when there is a key, and for one otherwise. The length
// returned is that of the whole record, not of the new field.
int32_t TagFieldFinish(char* record, char* position, const char* key) {
  if (key != nullptr) {
    *position++ = TAGFIELD_DIVIDER;
  }
  *position = 0;
  return static_cast<int32_t>(position - record);
}

int32_t TagFieldTruncate(char* record, char* position) {
  for (char* back = position - 1; back >= record; --back) {
    if (ByteAt(back) < 0x20) {
      // A newline is kept and the cut falls after it; any other control byte is cut off itself.
      // "A=1\nB=23" becomes "A=1\n".
      back[*back == '\n' ? 1 : 0] = 0;
      return -1;
    }
  }
  record[0] = 0;
  return -1;
}

// Text "20240105" with count 4 gives 2024 and a pointer to "0105". Without a leading digit the
// value is 0 and text comes back unmoved, which is how a caller can tell. A sign is not accepted.
const char* TagFieldParseDecimal(const char* text, int32_t count, int32_t* value) {
  if (count <= 0) {
    count = 256;
  }
  // Unsigned, so a number too large for 32 bits wraps instead of overflowing a signed type.
  uint32_t result = 0;
  for (; count > 0 && *text >= '0' && *text <= '9'; --count, ++text) {
    result = result * 10 + (*text - '0');
  }
  *value = static_cast<int32_t>(result);
  return text;
}

}  // namespace tagfield

using namespace tagfield;

// Drops the malformed flag, so a caller sees null both for a missing key and for a search stopped
// by a stray '='.
const char* TagFieldFind(const char* record, const char* key) {
  bool malformed = false;
  return key == nullptr ? nullptr : FindKey(record, key, static_cast<int32_t>(std::strlen(key)), &malformed);
}

const char* TagFieldFindIndexed(const char* record, const char* key, int32_t index) {
  if (key == nullptr) {
    return nullptr;
  }
  char indexed[256];
  std::snprintf(indexed, sizeof(indexed), "%s%d", key, index);
  return TagFieldFind(record, indexed);
}

int32_t TagFieldDelete(char* record, const char* key) {
  char* value = const_cast<char*>(TagFieldFind(record, key));
  if (value == nullptr) {
    return -1;
  }
  RemoveField(record, value);
  size_t length = std::strlen(record);
  // Deleting the last field leaves the separator that stood before it; this takes it off, along
  // with any other trailing blanks.
  while (length > 0 && IsBlank(ByteAt(record + length - 1))) {
    record[--length] = 0;
  }
  return 0;
}

// Keeps the field's place and value and only resizes the key. It does not look for a field that
// already has the new key.
int32_t TagFieldRename(char* record, int32_t size, const char* oldKey, const char* newKey) {
  char* value = const_cast<char*>(TagFieldFind(record, oldKey));
  if (value == nullptr || newKey == nullptr) {
    return -1;
  }
  const int32_t oldLength = static_cast<int32_t>(std::strlen(oldKey));
  const int32_t newLength = static_cast<int32_t>(std::strlen(newKey));
  const int32_t difference = newLength - oldLength;
  const int32_t length = static_cast<int32_t>(std::strlen(record));
  // The new length must stay below size to leave the terminator its byte: with size 10 and length
  // 8, one more byte fits and two do not.
  if (difference > 0 && length >= size - difference) {
    return -1;
  }
  char* key = value - 1 - oldLength;
  char* equals = value - 1;
  // The tail has to move before the new key is copied, since a longer key would otherwise
  // overwrite '=' and the value.
  std::memmove(equals + difference, equals, std::strlen(equals) + 1);
  std::memcpy(key, newKey, newLength);
  return 0;
}

// The value's end, or the blank before a '=' that follows whitespace inside it.
static char* ValueEndBeforeEmptyKey(char* value) {
  char* end = ValueEnd(value);
  // ValueEnd passes over a '=' that follows a blank, so in "A=1 =2" it would run to the end.
  // Stopping at the blank lets DropSharedFields meet that '=' as an empty key.
  for (char* position = value + 1; position < end; ++position) {
    if (*position == '=' && IsBlank(ByteAt(position - 1))) {
      return position - 1;
    }
  }
  return end;
}

// Drops the record's fields whose keys the source has, in place; a '=' after
// whitespace ends the record there.
static void DropSharedFields(char* record, const char* source) {
  // The write position never passes the read position, so the kept text can be moved down within
  // the same buffer.
  char* read = record;
  char* write = record;
  while (*read != 0) {
    char* segment = read;
    while (*read != 0 && IsBlank(ByteAt(read))) {
      ++read;
    }
    char* key = read;
    // Also stops at the terminator, because IsBlank holds for 0.
    while (!IsBlank(ByteAt(read)) && *read != '=') {
      ++read;
    }
    if (*read == '=' && read == key) {
      break;
    }
    bool drop = false;
    if (*read == '=') {
      bool malformed = false;
      // The key is still part of the record and not terminated, so its length is passed along.
      drop = FindKey(source, key, static_cast<int32_t>(read - key), &malformed) != nullptr;
      read = ValueEndBeforeEmptyKey(read + 1);
    }
    if (drop) {
      while (ByteAt(read) >= 0x01 && ByteAt(read) <= 0x20) {
        ++read;
      }
      // The blanks before a dropped field stay with the field before it.
      std::memmove(write, segment, key - segment);
      write += key - segment;
    } else {
      std::memmove(write, segment, read - segment);
      write += read - segment;
    }
  }
  *write = 0;
}

int32_t TagFieldMerge(char* record, int32_t size, const char* source) {
  if (source == nullptr || source[0] == 0) {
    return 0;
  }
  if (record == nullptr || size <= 0) {
    return -1;
  }
  // Shared keys go first, so the source's values win and no key it overrides is left in the
  // record.
  DropSharedFields(record, source);
  int32_t length = static_cast<int32_t>(std::strlen(record));
  while (length > 0 && IsBlank(ByteAt(record + length - 1))) {
    record[--length] = 0;
  }
  // There must be room for the divider, at least one source byte and the terminator. Otherwise the
  // record keeps its remaining fields, cut to size if need be, and nothing of the source is added.
  if (length >= size - 2) {
    record[length < size ? length : size - 1] = 0;
    if (length + 1 < size) {
      record[length] = TAGFIELD_DIVIDER;
      record[length + 1] = 0;
    }
    return -1;
  }
  char* position = record + length;
  if (length > 0) {
    *position++ = TAGFIELD_DIVIDER;
  }
  char* last = record + size - 1;
  for (const char* from = source; *from != 0; ++from) {
    // When the source does not fit whole, the complete lines copied so far stay, yet the result is
    // -1.
    if (position >= last) {
      return TagFieldTruncate(record, position);
    }
    *position++ = *from;
  }
  *position = 0;
  return 1;
}

// Text longer than size - 1 is cut, and null text gives an empty string. The result is the number
// of bytes copied, without the terminator.
int32_t TagFieldCopy(char* destination, int32_t size, const char* text) {
  if (destination == nullptr || size <= 0) {
    return 0;
  }
  int32_t count = 0;
  for (; text != nullptr && text[count] != 0 && count < size - 1; ++count) {
    destination[count] = text[count];
  }
  destination[count] = 0;
  return count;
}
