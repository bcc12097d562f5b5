// Reading values.
#include <cstring>

#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/tagfield/tagfield_internal.h"

namespace tagfield {

// One character of a string value at from, escapes decoded; returns the position after it.
static const char* DecodeCharacter(const char* from, char* character) {
  // Both following bytes are tested in order, so a '%' just before the terminator is taken
  // literally and nothing past the end is read.
  if (*from == '%' && ByteAt(from + 1) >= 0x20 && ByteAt(from + 2) >= 0x20) {
    if (from[1] == '%') {
      *character = '%';
      return from + 2;
    }
    const int32_t high = HexValue(ByteAt(from + 1));
    const int32_t low = HexValue(ByteAt(from + 2));
    // Two hex digits give one byte, %41 being 4 * 16 + 1 = 65, 'A'. If either is not hex, the '%'
    // stands for itself.
    if (high >= 0 && low >= 0) {
      *character = static_cast<char>(high * 16 + low);
      return from + 3;
    }
  }
  *character = *from;
  return from + 1;
}

// Decodes one item from from up to its end (stop decides), writing at most capacity bytes.
template <typename Stop>
static int32_t DecodeItem(const char* from, char* out, int32_t capacity, Stop stop) {
  int32_t length = 0;
  // The stop test sees the raw byte before decoding, so an escaped quote or separator such as %22
  // or %2C stays part of the item.
  while (*from != 0 && ByteAt(from) >= 0x20 && !stop(from)) {
    char character;
    from = DecodeCharacter(from, &character);
    // Counting goes on after the buffer is full, which lets callers measure with a null out; they
    // must cut the length themselves.
    if (out != nullptr && length < capacity) {
      out[length] = character;
    }
    ++length;
  }
  return length;
}

// A string value: quoted up to the closing quote, or up to a space.
static int32_t DecodeString(const char* value, char* out, int32_t capacity) {
  if (*value == '"') {
    return DecodeItem(value + 1, out, capacity, [](const char* p) { return *p == '"'; });
  }
  return DecodeItem(value, out, capacity, [](const char* p) { return *p == ' '; });
}

}  // namespace tagfield

using namespace tagfield;

// Terminates a decoded text cut to size - 1 bytes; returns its length.
static int32_t Terminate(char* out, int32_t size, int32_t length) {
  // Needs a size of at least 1. Size 4 and length 10 keep 3 bytes, with the zero in the fourth.
  const int32_t kept = length < size - 1 ? length : size - 1;
  out[kept] = 0;
  return kept;
}

// The default is plain text: it is copied as it stands, with no unquoting or escape decoding.
static int32_t CopyDefault(char* out, int32_t size, const char* defaultValue) {
  if (defaultValue == nullptr) {
    return -1;
  }
  if (out == nullptr) {
    return static_cast<int32_t>(std::strlen(defaultValue));
  }
  return size > 0 ? TagFieldCopy(out, size, defaultValue) : -1;
}

int32_t TagFieldGetRaw(const char* value, char* out, int32_t size, const char* defaultValue) {
  // The default passes through RawLength too, so it is cut by the same rule as a stored value.
  const char* from = value != nullptr ? value : defaultValue;
  if (from == nullptr || out == nullptr || size <= 0) {
    return -1;
  }
  const int32_t length = RawLength(from);
  const int32_t kept = length < size - 1 ? length : size - 1;
  std::memcpy(out, from, kept);
  out[kept] = 0;
  return kept;
}

// Reads '$' and hex digits, or an optionally signed decimal, up to the first other byte. A value
// that is present but has no digits gives 0, not the default.
int32_t TagFieldGetNumber(const char* value, int32_t defaultValue) {
  if (value == nullptr) {
    return defaultValue;
  }
  uint32_t result = 0;
  if (*value == '$') {
    for (++value; HexValue(ByteAt(value)) >= 0; ++value) {
      result = result * 16 + HexValue(ByteAt(value));
    }
    return static_cast<int32_t>(result);
  }
  const bool negative = *value == '-';
  if (*value == '-' || *value == '+') {
    ++value;
  }
  for (; *value >= '0' && *value <= '9'; ++value) {
    result = result * 10 + (*value - '0');
  }
  // Negating while unsigned lets -2147483648 through without signed overflow.
  return static_cast<int32_t>(negative ? 0u - result : result);
}

uint32_t TagFieldGetFlags(const char* value, uint32_t defaultValue) {
  if (value == nullptr) {
    return defaultValue;
  }
  uint32_t flags = 0;
  for (; *value != 0; ++value) {
    const uint8_t byte = *value == '`' ? '@' : Fold(ByteAt(value));
    const char* letter = std::strchr(FLAG_LETTERS, byte);
    if (letter == nullptr) {
      break;
    }
    // The letter's place in FLAG_LETTERS is its bit number, so the third letter sets 4 and a
    // repeated letter changes nothing.
    flags |= 1u << (letter - FLAG_LETTERS);
  }
  return flags;
}

uint32_t TagFieldGetAddress(const char* value, uint32_t defaultValue) {
  if (value == nullptr) {
    return defaultValue;
  }
  uint32_t address = 0;
  for (; *value != 0; ++value) {
    if (*value >= '0' && *value <= '9') {
      const uint32_t low = ((address & 0xFF) * 10 + (*value - '0')) & 0xFF;
      address = (address & ~0xFFu) | low;
    } else if (*value == '.') {
      address <<= 8;
    } else {
      break;
    }
  }
  return address;
}

NetFourCC TagFieldGetToken(const char* value, NetFourCC defaultValue) {
  if (value == nullptr || IsBlank(ByteAt(value))) {
    return defaultValue;
  }
  NetFourCC token = 0;
  for (int32_t i = 0; i < 4; ++i) {
    uint8_t character = ' ';
    // At the terminator or a control byte the position stays put and the remaining places become
    // spaces: "ab" gives 0x61622020, first character highest.
    if (ByteAt(value) >= 0x20) {
      const int32_t high = value[0] == '%' ? HexValue(ByteAt(value + 1)) : -1;
      const int32_t low = high >= 0 ? HexValue(ByteAt(value + 2)) : -1;
      if (low >= 0) {
        character = static_cast<uint8_t>(high * 16 + low);
        value += 3;
      } else {
        character = ByteAt(value++);
      }
    }
    token = (token << 8) | character;
  }
  return token;
}

int32_t TagFieldGetString(const char* value, char* out, int32_t size, const char* defaultValue) {
  if (out != nullptr && size <= 0) {
    return -1;
  }
  if (value == nullptr) {
    return CopyDefault(out, size, defaultValue);
  }
  const int32_t length = DecodeString(value, out, out != nullptr ? size - 1 : 0);
  return out == nullptr ? length : Terminate(out, size, length);
}

// Accepts two encodings, '$' with hex pairs and '^' with bytes that carry seven bits each under a
// set high bit; any other start gives -1.
int32_t TagFieldGetBinary(const char* value, void* out, int32_t size) {
  if (value == nullptr || (value[0] != '$' && value[0] != '^') || (out != nullptr && size <= 0)) {
    return -1;
  }
  uint8_t* bytes = static_cast<uint8_t*>(out);
  int32_t count = 0;
  if (value[0] == '$') {
    // A pair ends the value when either of its bytes is below '0'.
    for (const char* from = value + 1; ByteAt(from) >= '0' && ByteAt(from + 1) >= '0'; from += 2) {
      if (bytes != nullptr) {
        if (count >= size) {
          break;
        }
        const int32_t high = HexValue(ByteAt(from));
        const int32_t low = HexValue(ByteAt(from + 1));
        // The masks keep each half to four bits even where HexValue reports a non-hex byte as
        // negative.
        bytes[count] = static_cast<uint8_t>((high & 15) * 16 + (low & 15));
      }
      ++count;
    }
    return count;
  }
  const char* from = value + 1;
  if (bytes == nullptr) {
    int32_t groups = 0;
    while (ByteAt(from + groups) & 0x80) {
      ++groups;
    }
    // Only whole bytes count: 4 groups hold 28 bits, giving 3 bytes and 4 unused bits.
    return groups * 7 / 8;
  }
  uint32_t accumulator = 0;
  int32_t bits = 0;
  for (; (ByteAt(from) & 0x80) && count < size; ++from) {
    // Groups arrive lowest bits first. 0xC1 then 0x82 make 0x41 | 2 << 7 = 0x141, so byte 0x41 is
    // written and 6 bits with value 1 wait. At most 7 bits wait between groups, so one byte per
    // group is enough.
    accumulator |= static_cast<uint32_t>(ByteAt(from) & 0x7F) << bits;
    bits += 7;
    if (bits >= 8) {
      bytes[count++] = static_cast<uint8_t>(accumulator);
      accumulator >>= 8;
      bits -= 8;
    }
  }
  return count;
}

int32_t TagFieldGetDelimited(const char* value, char* out, int32_t size, const char* defaultValue, int32_t index,
                             char separator) {
  if (out != nullptr && size <= 0) {
    return -1;
  }
  if (value == nullptr) {
    return CopyDefault(out, size, defaultValue);
  }
  const char* from = value;
  for (int32_t skipped = 0; skipped < index; ++skipped) {
    // A quoted item is skipped as a whole, so separators inside it do not count; without a closing
    // quote the skip runs to the end of the text.
    if (*from == '"') {
      const char* closing = std::strchr(from + 1, '"');
      from = closing != nullptr ? closing + 1 : from + std::strlen(from);
    } else {
      while (*from != 0 && *from != separator && !IsBlank(ByteAt(from))) {
        ++from;
      }
    }
    // Each skipped item must be followed by the separator: in a,b,c index 2 reaches c, and index 3
    // gives the default. A zero separator is refused because it would match the terminator and
    // step past the text.
    if (*from != separator || separator == 0) {
      return CopyDefault(out, size, defaultValue);
    }
    ++from;
  }
  const int32_t length = *from == '"'
                             ? DecodeItem(from + 1, out, out != nullptr ? size - 1 : 0,
                                          [](const char* p) { return *p == '"'; })
                             : DecodeItem(from, out, out != nullptr ? size - 1 : 0, [separator](const char* p) {
                                 return *p == separator || IsBlank(ByteAt(p));
                               });
  return out == nullptr ? length : Terminate(out, size, length);
}

namespace {

// One number item of a structure: an optional '-' and up to digits hex digits.
const char* ReadStructureNumber(const char* from, int32_t digits, int32_t* value) {
  const bool negative = *from == '-';
  if (negative) {
    ++from;
  }
  uint32_t result = 0;
  int32_t read = 0;
  for (; read < digits && HexValue(ByteAt(from)) >= 0; ++read, ++from) {
    result = result * 16 + HexValue(ByteAt(from));
  }
  // A short number needs its comma, while a full-width one ends by its digit count: with four
  // digits, FFFF12, reads as 0xFFFF and then 0x12.
  if (read < digits && *from == ',') {
    ++from;
  }
  *value = static_cast<int32_t>(negative ? 0u - result : result);
  return from;
}

const char* ReadStructureText(const char* from, char* out, int32_t count) {
  int32_t stored = 0;
  // Any raw byte below '0' except '%' ends the text, so spaces and punctuation in that range must
  // be escaped.
  while (*from == '%' || ByteAt(from) >= '0') {
    char character;
    from = DecodeCharacter(from, &character);
    // Excess characters are read but dropped, so the next item starts in the right place. Count 4
    // with abcdef stores abc, and the fourth byte keeps the zero from the caller's memset.
    if (stored < count - 1) {
      out[stored++] = character;
    }
  }
  if (*from == ',') {
    ++from;
  }
  return from;
}

}  // namespace

// Value and format are walked side by side. Format 2wb* with 1,2,3,4 stores two 16-bit numbers,
// then single bytes for the rest, and returns 6 if the size allows.
int32_t TagFieldGetStructure(const char* value, void* out, int32_t size, const char* format) {
  if (out == nullptr) {
    return 0;
  }
  if (size < 0) {
    // The whole of this size is cleared below, so a caller passing a negative size must own 65,535
    // bytes.
    size = 65535;
  }
  uint8_t* bytes = static_cast<uint8_t*>(out);
  std::memset(bytes, 0, size);
  if (value == nullptr || format == nullptr) {
    return 0;
  }
  int32_t filled = 0;
  const char* from = value;
  const char* item = format;
  bool repeating = false;
  int32_t count = 0;
  char type = 0;
  while (!IsBlank(ByteAt(from)) && filled < size) {
    // A repeating item keeps its type and count, and the format is not read again.
    if (!repeating) {
      if (*item == 0) {
        break;
      }
      int32_t parsed = 0;
      const char* afterCount = TagFieldParseDecimal(item, 0, &parsed);
      const bool counted = afterCount != item;
      type = *afterCount;
      if (type == 0) {
        break;
      }
      item = afterCount + 1;
      repeating = *item == '*';
      if (repeating) {
        ++item;
      }
      // A repeated item runs without its count.
      count = counted && !repeating ? parsed : (type == 's' ? 0 : 1);
    }
    const int32_t width = type == 'l' ? 4 : type == 'w' ? 2 : type == 'b' ? 1 : 0;
    if (width > 0) {
      for (int32_t n = 0; n < count && filled + width <= size && !IsBlank(ByteAt(from)); ++n) {
        int32_t number = 0;
        const char* before = from;
        from = ReadStructureNumber(from, width * 2, &number);
        // Without progress the same byte would be read again on every round of a repeated item.
        if (from == before) {
          return filled;  // not a number: nothing more can be read
        }
        // Narrowing keeps the low bits, so -1 is stored as 0xFF in a byte; memcpy lets the field
        // sit at any alignment.
        const int16_t half = static_cast<int16_t>(number);
        const int8_t quarter = static_cast<int8_t>(number);
        std::memcpy(bytes + filled, width == 4 ? static_cast<const void*>(&number)
                                    : width == 2 ? static_cast<const void*>(&half)
                                                 : static_cast<const void*>(&quarter),
                    width);
        filled += width;
      }
      // Ends the walk when the next number cannot fit; a repeated l with 2 bytes left would
      // otherwise loop without filling anything.
      if (filled + width > size) {
        break;
      }
    } else if (type == 's' && count > 0) {
      if (filled + count > size) {
        break;
      }
      from = ReadStructureText(from, reinterpret_cast<char*>(bytes + filled), count);
      filled += count;
    } else if (type == 'a') {
      // Consumes nothing from the value; the skipped bytes stay zero, and the position is capped
      // at the size.
      filled = filled + count < size ? filled + count : size;
    } else if (repeating) {
      break;  // an item that fills nothing would repeat for ever
    }
  }
  return filled;
}
