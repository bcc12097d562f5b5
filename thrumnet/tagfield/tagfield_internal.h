// Steps shared by the tag-field readers and writers.
#pragma once
#include <cstdint>

namespace tagfield {

inline uint8_t ByteAt(const char* position) { return static_cast<uint8_t>(*position); }
// 'a' to 'z' onto 'A' to 'Z', every other byte onto itself.
inline uint8_t Fold(uint8_t byte) { return byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte; }
inline bool IsBlank(uint8_t byte) { return byte <= 0x20; }

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";
// Flag characters, bit 0 first.
inline constexpr char FLAG_LETTERS[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ0123-";
// Hex digit of either case, or -1.
int32_t HexValue(uint8_t byte);

bool InStringEscapeSet(uint8_t byte);
bool InTokenEscapeSet(uint8_t byte);

// Finds the field of the key (keyLength bytes); null when missing. *malformed is
// set when the search stopped at a '=' that follows whitespace.
char* FindKey(const char* record, const char* key, int32_t keyLength, bool* malformed);
// Where a field's value ends: the last space before the next field's key, or
// the first byte below 0x20.
char* ValueEnd(char* value);
// The length of a raw value: up to the first byte below 0x21 outside double quotes.
int32_t RawLength(const char* text);
// Removes the field whose value begins at value, and the blanks after it.
void RemoveField(char* record, char* value);

// Steps 1 to 6 of writing a field: removes an old field of the key, tests the
// fit with reserved bytes for the value and writes separator, key and '='.
// Returns where the value goes, or null when the write fails.
char* TagFieldSetupAppend(char* record, int32_t size, const char* key, int32_t reserved);
// Step 8: the divider after a keyed field, the terminator; returns the length.
int32_t TagFieldFinish(char* record, char* position, const char* key);
// Cuts the record back from position to its last complete line; returns -1.
int32_t TagFieldTruncate(char* record, char* position);
// Reads at most count decimal digits (256 when count is 0 or below) into *value;
// returns the position after them.
const char* TagFieldParseDecimal(const char* text, int32_t count, int32_t* value);

// Fixed-size value texts, written zero-terminated; each returns its length.
int32_t FormatNumber(char* out, int32_t value);
int32_t FormatAddress(char* out, uint32_t address);
int32_t FormatToken(char* out, uint32_t token);
int32_t FormatFlags(char* out, uint32_t flags);
int32_t FormatDate(char* out, uint32_t seconds);

}  // namespace tagfield
