// Tag-field records: zero-terminated texts of KEY=VALUE fields separated by
// whitespace, keys compared without regard to ASCII case, edited in place in a
// buffer the caller owns. Writers return the record's length, or -1 when the
// field does not fit or the record cannot be written; readers take the value
// pointer that TagFieldFind returned (null when the field is missing).
#pragma once
#include <cstdint>

#include "thrumnet/base/netmem.h"

// The byte that writers put after every field.
inline constexpr char TAGFIELD_DIVIDER = '\n';

// Record operations.
const char* TagFieldFind(const char* record, const char* key);
// Finds the key followed by the index in decimal (OPID and 3 find OPID3).
const char* TagFieldFindIndexed(const char* record, const char* key, int32_t index);
// 0 when removed, -1 when missing.
int32_t TagFieldDelete(char* record, const char* key);
// 0 when renamed, -1 when the old key is missing or a longer new key does not fit.
int32_t TagFieldRename(char* record, int32_t size, const char* oldKey, const char* newKey);
// Replaces the record's fields that the source also has and appends the source:
// 1 when merged, 0 for a null or empty source, -1 when the result does not fit.
int32_t TagFieldMerge(char* record, int32_t size, const char* source);
// Copies at most size - 1 bytes and terminates; returns the bytes copied.
int32_t TagFieldCopy(char* destination, int32_t size, const char* text);
// Formats fields into the record. A leading '~' appends, a leading ',' adds a list
// item to the last value, anything else replaces the text. Blank runs write one
// divider; '#' a decimal integer; %s %d %t %a %f %e a string, number, token,
// address, flags or date as the setters write them; %i sets the source record of
// later %x conversions, which copy the raw value of the given key; %r a text as it
// is. Returns the record's length.
int32_t TagFieldPrintf(char* record, int32_t size, const char* format, ...);

// Setters: a null key writes the bare value alone in the record.
// A null value removes the field and returns 0.
int32_t TagFieldSetRaw(char* record, int32_t size, const char* key, const char* value);
int32_t TagFieldSetNumber(char* record, int32_t size, const char* key, int32_t value);
int32_t TagFieldSetFlags(char* record, int32_t size, const char* key, uint32_t flags);
int32_t TagFieldSetAddress(char* record, int32_t size, const char* key, uint32_t address);
int32_t TagFieldSetToken(char* record, int32_t size, const char* key, NetFourCC token);
// A null value removes the field and returns 0.
int32_t TagFieldSetString(char* record, int32_t size, const char* key, const char* value);
int32_t TagFieldSetBinary(char* record, int32_t size, const char* key, const void* data, int32_t length);
// Seconds since 1970 (UTC); 0 means the library's current time.
int32_t TagFieldSetDate(char* record, int32_t size, const char* key, uint32_t seconds);

// Getters.
// Copies the raw value (at most size - 1 bytes) and returns the count; a missing
// value copies the default, or gives -1 without one.
int32_t TagFieldGetRaw(const char* value, char* out, int32_t size, const char* defaultValue);
int32_t TagFieldGetNumber(const char* value, int32_t defaultValue);
uint32_t TagFieldGetFlags(const char* value, uint32_t defaultValue);
uint32_t TagFieldGetAddress(const char* value, uint32_t defaultValue);
NetFourCC TagFieldGetToken(const char* value, NetFourCC defaultValue);
// Decoded text (at most size - 1 bytes); a null out gives the decoded length.
int32_t TagFieldGetString(const char* value, char* out, int32_t size, const char* defaultValue);
// Bytes decoded (at most size); a null out gives the decoded length.
int32_t TagFieldGetBinary(const char* value, void* out, int32_t size);
// Seconds since 1970; the default when missing, unreadable or 0, and the
// library's current time when the default is 0 too.
uint32_t TagFieldGetDate(const char* value, uint32_t defaultValue);
// Item number index (from 0) of a list, read as TagFieldGetString reads a string.
int32_t TagFieldGetDelimited(const char* value, char* out, int32_t size, const char* defaultValue, int32_t index,
                             char separator);
// Fills a structure from a comma list by a format of items ([count]type, type
// l w b: 32/16/8-bit hex number, s: text of count bytes, a: count bytes skipped;
// '*' repeats the item). Returns the bytes filled; the rest up to size is zeroed
// (a negative size means 65,535).
int32_t TagFieldGetStructure(const char* value, void* out, int32_t size, const char* format);
