// Writing fields: the setters and TagFieldPrintf.
#include <cstdarg>
#include <cstring>

#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/tagfield/tagfield_internal.h"

namespace tagfield {

// Writes exactly three bytes and no terminator, such as "%3d" for '=', and returns the position
// after them.
static char* WriteEscape(char* out, uint8_t byte) {
  *out++ = '%';
  *out++ = HEX_DIGITS[byte >> 4];
  *out++ = HEX_DIGITS[byte & 15];
  return out;
}

// Digits come out lowest first and are then copied in reverse: 305 is collected as '5', '0', '3'.
// The longest text is "-2147483648", so out needs 12 bytes.
int32_t FormatNumber(char* out, int32_t value) {
  char digits[12];
  int32_t count = 0;
  // Negating as unsigned also works for the smallest int32_t, whose magnitude has no positive
  // int32_t.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // Runs at least once, so that zero gives "0" and not an empty text.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int32_t length = 0;
  if (value < 0) {
    out[length++] = '-';
  }
  while (count > 0) {
    out[length++] = digits[--count];
  }
  out[length] = 0;
  return length;
}

int32_t FormatAddress(char* out, uint32_t address) {
  int32_t length = 0;
  for (int32_t shift = 24; shift >= 0; shift -= 8) {
    length += FormatNumber(out + length, static_cast<int32_t>((address >> shift) & 0xFF));
    if (shift > 0) {
      out[length++] = '.';
    }
  }
  out[length] = 0;
  return length;
}

// The token's highest byte comes first, so 0x41422043 gives "AB%20C". If all four bytes are
// escaped the text has 12 characters.
int32_t FormatToken(char* out, uint32_t token) {
  char* position = out;
  for (int32_t shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = static_cast<uint8_t>(token >> shift);
    if (InTokenEscapeSet(byte)) {
      position = WriteEscape(position, byte);
    } else {
      *position++ = static_cast<char>(byte);
    }
  }
  *position = 0;
  return static_cast<int32_t>(position - out);
}

// Each set bit adds its letter in bit order: 0x6 has bits 1 and 2 set and gives "AB". No set bits
// give an empty text, all 32 give 32 letters.
int32_t FormatFlags(char* out, uint32_t flags) {
  int32_t length = 0;
  for (int32_t bit = 0; bit < 32; ++bit) {
    if (flags & (1u << bit)) {
      out[length++] = FLAG_LETTERS[bit];
    }
  }
  out[length] = 0;
  return length;
}

// Only space and comma need quotes; tabs, line ends and other control bytes are escaped by the
// string writers instead.
static bool NeedsQuotes(const char* text) { return std::strpbrk(text, " ,") != nullptr; }

}  // namespace tagfield

using namespace tagfield;

// Fixed-size values: the fit test reserves the whole text, so nothing is checked while writing.
static int32_t SetText(char* record, int32_t size, const char* key, const char* text, int32_t length) {
  // A failed fit returns before any byte of the value is written.
  char* position = TagFieldSetupAppend(record, size, key, length);
  if (position == nullptr) {
    return -1;
  }
  std::memcpy(position, text, length);
  return TagFieldFinish(record, position + length, key);
}

int32_t TagFieldSetNumber(char* record, int32_t size, const char* key, int32_t value) {
  char text[16];
  return SetText(record, size, key, text, FormatNumber(text, value));
}

int32_t TagFieldSetAddress(char* record, int32_t size, const char* key, uint32_t address) {
  char text[16];
  return SetText(record, size, key, text, FormatAddress(text, address));
}

int32_t TagFieldSetToken(char* record, int32_t size, const char* key, NetFourCC token) {
  char text[16];
  return SetText(record, size, key, text, FormatToken(text, token));
}

int32_t TagFieldSetDate(char* record, int32_t size, const char* key, uint32_t seconds) {
  char text[24];
  return SetText(record, size, key, text, FormatDate(text, seconds));
}

int32_t TagFieldSetBinary(char* record, int32_t size, const char* key, const void* data, int32_t length) {
  // The last test keeps 2 * length + 1 within int32_t: the largest length let through, 1073741823,
  // gives exactly 2147483647. Null data is accepted only with length 0, which writes a lone '$'.
  if (length < 0 || (data == nullptr && length > 0) || length > (INT32_MAX - 1) / 2) {
    return -1;
  }
  // One byte for '$' and two hex digits for each data byte, so 0x0A 0xFF is stored as "$0aff".
  char* position = TagFieldSetupAppend(record, size, key, 2 * length + 1);
  if (position == nullptr) {
    return -1;
  }
  *position++ = '$';
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (int32_t i = 0; i < length; ++i) {
    *position++ = HEX_DIGITS[bytes[i] >> 4];
    *position++ = HEX_DIGITS[bytes[i] & 15];
  }
  return TagFieldFinish(record, position, key);
}

// Values checked while they are written: each byte must stay before the last two.
static int32_t SetChecked(char* record, int32_t size, const char* key, const char* text, int32_t length) {
  // Reserves nothing for the value, so a value that is too long is noticed only in the loop.
  char* position = TagFieldSetupAppend(record, size, key, 0);
  if (position == nullptr) {
    return -1;
  }
  // The two bytes from here on belong to the divider and the terminator that TagFieldFinish
  // writes.
  char* limit = record + size - 2;
  for (int32_t i = 0; i < length; ++i) {
    if (position >= limit) {
      // Takes the half-written field off again by going back to the last complete line.
      return TagFieldTruncate(record, position);
    }
    *position++ = text[i];
  }
  return TagFieldFinish(record, position, key);
}

int32_t TagFieldSetFlags(char* record, int32_t size, const char* key, uint32_t flags) {
  char text[40];
  return SetChecked(record, size, key, text, FormatFlags(text, flags));
}

int32_t TagFieldSetRaw(char* record, int32_t size, const char* key, const char* value) {
  // A null value means the field should not exist, so it is deleted, and the result is 0 whether
  // or not it was there.
  if (value == nullptr) {
    TagFieldDelete(record, key);
    return 0;
  }
  // The value is stored unescaped and ends at its first blank outside quotes, so the caller must
  // have it in field form already.
  return SetChecked(record, size, key, value, RawLength(value));
}

int32_t TagFieldSetString(char* record, int32_t size, const char* key, const char* value) {
  if (value == nullptr) {
    TagFieldDelete(record, key);
    return 0;
  }
  // Reserves two bytes for a pair of quotes, which leaves the budget positive even after they are
  // paid for.
  char* position = TagFieldSetupAppend(record, size, key, 2);
  if (position == nullptr) {
    return -1;
  }
  // Counts the bytes left without the terminator, with the divider still to be paid. With size 10,
  // an empty record and key "K", position is at 2 and the budget is 7: six plain bytes fit and one
  // is left for the divider.
  int32_t budget = static_cast<int32_t>(record + size - position) - 1;
  const bool quoted = NeedsQuotes(value);
  if (quoted) {
    *position++ = '"';
    // Both quotes are paid for here, so the closing one fits however the loop ends.
    budget -= 2;
  }
  for (const char* from = value; *from != 0 && budget > 0; ++from) {
    const uint8_t byte = ByteAt(from);
    if (InStringEscapeSet(byte)) {
      // An escape is written whole or not at all. The budget drops by 3 either way, so a skipped
      // escape makes the test after the loop fail.
      if (budget >= 3) {
        position = WriteEscape(position, byte);
      }
      budget -= 3;
    } else {
      *position++ = *from;
      budget -= 1;
    }
  }
  if (quoted) {
    *position++ = '"';
  }
  // Nothing left for the divider means that the value was cut or filled the space exactly; both
  // count as failure.
  if (budget < 1) {
    return TagFieldTruncate(record, position);
  }
  return TagFieldFinish(record, position, key);
}

namespace {

// TagFieldPrintf's output: every byte must leave room for the terminator and one more.
struct PrintfOutput {
  char* position;
  char* end;
  // Decides whether TagFieldPrintf adds a closing divider.
  bool wrote = false;

  bool HasRoom() const { return end - position >= 2; }
  void Put(char byte) {
    // A byte without room is dropped silently, so long output is cut and not reported as an error.
    if (HasRoom()) {
      *position++ = byte;
      wrote = true;
    }
  }
  void PutText(const char* text, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
      Put(text[i]);
    }
  }
  void PutString(const char* text) {
    if (text == nullptr) {
      return;
    }
    const bool quoted = NeedsQuotes(text);
    if (quoted) {
      Put('"');
    }
    for (const char* from = text; *from != 0; ++from) {
      if (InStringEscapeSet(ByteAt(from))) {
        // Goes through a small buffer so that Put checks each of the three bytes.
        char escape[3];
        WriteEscape(escape, ByteAt(from));
        PutText(escape, 3);
      } else {
        Put(*from);
      }
    }
    if (quoted) {
      Put('"');
    }
  }
};

// Where writing starts for the format's first byte; returns the format byte to go on from.
const char* StartPrintf(char* record, const char* format, PrintfOutput* out) {
  // Read for every format, so the record must hold a terminated string even when it is about to be
  // overwritten.
  size_t length = std::strlen(record);
  // '~' appends new fields behind the present text, with a divider between them unless the text
  // already ends in a control byte.
  if (format[0] == '~') {
    out->position = record + length;
    if (length > 0 && ByteAt(record + length - 1) >= 0x20) {
      out->Put(TAGFIELD_DIVIDER);
      // The leading divider does not count as output, so a format that produces nothing gets no
      // second one.
      out->wrote = false;
    }
    return format + 1;
  }
  if (format[0] == ',') {
    // ',' extends the last value as a list. The trailing blanks go first, so "L=1\n" with ",2"
    // continues as "L=1,2"; right after '=' the comma is left out, since the list is still empty.
    while (length > 0 && IsBlank(ByteAt(record + length - 1))) {
      --length;
    }
    out->position = record + length;
    if (length > 0 && record[length - 1] != '=') {
      out->Put(',');
    }
    return format + 1;
  }
  out->position = record;
  return format;
}

// The argument list is passed by pointer so that what is taken here is also used up for the
// caller. An unknown conversion writes nothing and takes no argument.
void PrintfConversion(PrintfOutput* out, char conversion, va_list* arguments, const char** source) {
  char text[40];
  switch (conversion) {
    case 's':
      out->PutString(va_arg(*arguments, const char*));
      break;
    case 'd':
      out->PutText(text, FormatNumber(text, va_arg(*arguments, int32_t)));
      break;
    case 't':
      out->PutText(text, FormatToken(text, va_arg(*arguments, uint32_t)));
      break;
    case 'a':
      out->PutText(text, FormatAddress(text, va_arg(*arguments, uint32_t)));
      break;
    case 'f':
      out->PutText(text, FormatFlags(text, va_arg(*arguments, uint32_t)));
      break;
    case 'e':
      out->PutText(text, FormatDate(text, va_arg(*arguments, uint32_t)));
      break;
    // Writes nothing itself; it sets the record in which later 'x' conversions look up their keys,
    // so it has to come before them in the format.
    case 'i':
      *source = va_arg(*arguments, const char*);
      break;
    case 'x': {
      const char* value = TagFieldFind(*source, va_arg(*arguments, const char*));
      if (value != nullptr) {
        // Copies the stored form, quotes and escapes included, without encoding it a second time.
        out->PutText(value, RawLength(value));
      }
      break;
    }
    case 'r': {
      const char* raw = va_arg(*arguments, const char*);
      if (raw != nullptr) {
        // Written without quotes or escapes, so the text may itself contain whole fields and
        // dividers.
        out->PutText(raw, static_cast<int32_t>(std::strlen(raw)));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

// "A=%d B=%s" with 5 and "x y" writes A=5, a divider, B="x y" with its quotes and a closing
// divider. Returns the record's length, or -1 without a usable buffer; a null format only measures
// the record.
int32_t TagFieldPrintf(char* record, int32_t size, const char* format, ...) {
  if (record == nullptr || size <= 0) {
    return -1;
  }
  if (format == nullptr) {
    return static_cast<int32_t>(std::strlen(record));
  }
  PrintfOutput out{record, record + size};
  const char* from = StartPrintf(record, format, &out);
  const char* source = "";
  va_list arguments;
  va_start(arguments, format);
  while (*from != 0 && out.HasRoom()) {
    // A run of blanks in the format becomes a single divider. Blanks inside arguments do not pass
    // through here and keep their form.
    if (IsBlank(ByteAt(from))) {
      while (*from != 0 && IsBlank(ByteAt(from))) {
        ++from;
      }
      out.Put(TAGFIELD_DIVIDER);
    } else if (*from == '#') {
      char text[16];
      out.PutText(text, FormatNumber(text, va_arg(arguments, int32_t)));
      ++from;
    } else if (*from == '%' && from[1] != 0) {
      PrintfConversion(&out, from[1], &arguments, &source);
      from += 2;
    } else {
      // A '%' at the very end of the format also lands here and is written as it stands.
      out.Put(*from++);
    }
  }
  va_end(arguments);
  if (out.wrote && out.HasRoom()) {
    out.Put(TAGFIELD_DIVIDER);
  }
  *out.position = 0;
  return static_cast<int32_t>(std::strlen(record));
}
