// A small reader of XML text: finds elements by dotted paths and reads their content in place.
// An element is given by a pointer to its '<'; nothing is allocated and the text is not changed.
#pragma once

#include <cstdint>

// Path: element names joined by '.'; "%*" in a name matches any characters up to the one that
// follows it. A leading '.' searches inside the given element; a trailing '.' answers the
// element's content instead of the element.
const char* XmlFind(const char* xml, const char* path);
// The next element or text after the element (leading blanks skipped); null at the end of
// the level.
const char* XmlSkip(const char* element);
// The next element with the same name on the same level, or null.
const char* XmlNext(const char* element);

// Content text with entities decoded and surrounding blanks removed, or the default when the
// element is missing or empty. Answers the characters written; -1 without a buffer or when
// there is neither content nor default.
int32_t XmlContentGetString(const char* element, char* buffer, int32_t size, const char* fallback);
int32_t XmlContentGetInteger(const char* element, int32_t fallback);
// Dotted IPv4 address, first number most significant.
uint32_t XmlContentGetAddress(const char* element, uint32_t fallback);

// text points after the '&'; answers the position after the entity.
const char* XmlDecodeEntity(const char* text, char* out);
