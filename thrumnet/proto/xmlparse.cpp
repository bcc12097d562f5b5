/*
 * Reads zero-terminated XML text by moving plain pointers through it, with no tree and no state
 * kept between calls. A path search runs level by level: siblings that do not match are jumped
 * over whole, and the search then enters the first one that does. The content readers accept what
 * the search answers, either an element or the position after its start tag, and read up to the
 * next '<'. Answers point into the caller's text, so they last only as long as that text does.
 */
#include "thrumnet/proto/xmlparse.h"

#include <cstring>

namespace {

// The terminating zero does not count as blank, so loops that skip blanks stop at the end of the
// text.
bool IsBlank(char c) { return c > 0 && c <= ' '; }

const char* SkipBlanks(const char* text) {
  while (IsBlank(*text)) ++text;
  return text;
}

bool EndsName(char c) { return c == 0 || IsBlank(c) || c == '/' || c == '>'; }

// Processing instruction "<? ... ?>": the position after it.
const char* SkipInstruction(const char* text) {
  const char* end = std::strstr(text + 2, "?>");
  return end ? end + 2 : text + std::strlen(text);
}

// Declaration "<! ... >" with nested angle brackets: the position after it.
const char* SkipDeclaration(const char* text) {
  // Counts open brackets so that a declaration holding others is passed as one: "<!DOCTYPE a
  // [<!ELEMENT b ANY>]>" goes 1, 2, 1, 0 and ends at the last '>'.
  int depth = 0;
  for (; *text; ++text) {
    if (*text == '<') ++depth;
    if (*text == '>' && --depth == 0) return text + 1;
  }
  return text;
}

// End of the start tag at element: points at its '>' (or the end of the text); sets empty when
// the tag closes itself.
const char* TagEnd(const char* element, bool* empty) {
  const char* text = element + 1;
  while (*text && *text != '>') ++text;
  *empty = *text == '>' && text[-1] == '/';
  return text;
}

// Position after the element with everything nested in it.
const char* SkipElement(const char* element) {
  bool empty = false;
  const char* text = TagEnd(element, &empty);
  if (*text == 0) return text;
  ++text;
  if (empty) return text;
  // Only nesting is counted; the names in closing tags are not compared. For "<a><b/><c>x</c></a>"
  // the depth stays 1 at b, rises to 2 at c, and falls to 1 and then 0 at the two closing tags.
  int depth = 1;
  while (*text) {
    if (*text != '<') {
      ++text;
    } else if (text[1] == '/') {
      while (*text && *text != '>') ++text;
      if (*text) ++text;
      if (--depth == 0) return text;
    } else if (text[1] == '?') {
      text = SkipInstruction(text);
    } else if (text[1] == '!') {
      text = SkipDeclaration(text);
    } else {
      bool innerEmpty = false;
      text = TagEnd(text, &innerEmpty);
      if (*text) ++text;
      if (!innerEmpty) ++depth;
    }
  }
  return text;
}

// The next element at this level from text (skipping text, instructions and declarations);
// null at a closing tag or the end.
const char* NextElementFrom(const char* text) {
  while (*text) {
    if (*text != '<') {
      ++text;
    } else if (text[1] == '/') {
      // A closing tag here belongs to the parent, so the level has no further elements.
      return nullptr;
    } else if (text[1] == '?') {
      text = SkipInstruction(text);
    } else if (text[1] == '!') {
      text = SkipDeclaration(text);
    } else {
      return text;
    }
  }
  return nullptr;
}

// Whether the element's name matches the path component [component, componentEnd).
bool NameMatches(const char* element, const char* component, const char* componentEnd) {
  const char* name = element + 1;
  while (component < componentEnd) {
    if (component[0] == '%' && component + 1 < componentEnd && component[1] == '*') {
      component += 2;
      // The wildcard stops at the first occurrence of the character after it and never retries
      // further on. "%*:Body" matches "s:Body": 's' is skipped, then ":Body" is compared
      // literally. At the end of a component stop is 0, so the rest of the name is taken.
      const char stop = component < componentEnd ? *component : 0;
      while (!EndsName(*name) && *name != stop) ++name;
      continue;
    }
    // The EndsName test keeps name inside the tag even if the path itself contains a blank, '/' or
    // '>'.
    if (*name != *component || EndsName(*name)) return false;
    ++name;
    ++component;
  }
  // The name must end together with the component, otherwise "service" would also match
  // "serviceList".
  return EndsName(*name);
}

// The content of an element: the position after its start tag, null when it closes itself.
const char* ContentOf(const char* element) {
  bool empty = false;
  const char* end = TagEnd(element, &empty);
  if (*end == 0 || empty) return nullptr;
  return end + 1;
}

// Content text of an element or a content pointer: the start; its end is the next '<'.
const char* ContentStart(const char* element) {
  if (element == nullptr) return nullptr;
  // A pointer at "</" is the content of an element such as "<a></a>", so it is read as empty text
  // and not as a start tag.
  if (element[0] == '<' && element[1] != '/') return ContentOf(element);
  return element;
}

}  // namespace

const char* XmlFind(const char* xml, const char* path) {
  if (xml == nullptr || path == nullptr) return nullptr;
  const char* level = xml;
  if (*path == '.') {
    if (*level != '<') return nullptr;
    level = ContentOf(level);
    if (level == nullptr) return nullptr;
    ++path;
  }
  while (*path) {
    const char* componentEnd = std::strchr(path, '.');
    if (componentEnd == nullptr) componentEnd = path + std::strlen(path);
    // "a.b" and "a.b." both end at b; the trailing dot only changes the answer from the element to
    // its content.
    const bool last = *componentEnd == 0 || componentEnd[1] == 0;
    const char* element = NextElementFrom(level);
    while (element && !NameMatches(element, path, componentEnd)) {
      element = NextElementFrom(SkipElement(element));
    }
    // The first matching sibling decides the result. Searching "a.b" in "<a/><a><b/></a>" answers
    // null, because the first a has no content and the second is not tried.
    if (element == nullptr) return nullptr;
    if (last) return *componentEnd == '.' ? ContentOf(element) : element;
    level = ContentOf(element);
    if (level == nullptr) return nullptr;
    path = componentEnd + 1;
  }
  return nullptr;
}

const char* XmlSkip(const char* element) {
  if (element == nullptr || *element != '<') return nullptr;
  const char* text = SkipBlanks(SkipElement(element));
  // The end of the text or the parent's closing tag means that nothing follows on this level.
  if (*text == 0 || (text[0] == '<' && text[1] == '/')) return nullptr;
  return text;
}

const char* XmlNext(const char* element) {
  if (element == nullptr || *element != '<') return nullptr;
  const char* nameEnd = element + 1;
  while (!EndsName(*nameEnd)) ++nameEnd;
  for (const char* next = NextElementFrom(SkipElement(element)); next;
       next = NextElementFrom(SkipElement(next))) {
    // The element's own name in the text serves as the component, so it needs no copy or
    // terminator.
    if (NameMatches(next, element + 1, nameEnd)) return next;
  }
  return nullptr;
}

const char* XmlDecodeEntity(const char* text, char* out) {
  struct Named {
    const char* name;
    char value;
  };
  // The names include the ';', so "&amp" without it is not recognised.
  static const Named kNamed[] = {{"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}, {"lt;", '<'}, {"gt;", '>'}};
  for (const Named& entity : kNamed) {
    const size_t length = std::strlen(entity.name);
    if (std::strncmp(text, entity.name, length) == 0) {
      *out = entity.value;
      return text + length;
    }
  }
  // Decimal and hexadecimal forms give the same value: "#65;" is 6 * 10 + 5 = 65 and "#x41;" is 4
  // * 16 + 1 = 65, both 'A'. Only the low eight bits reach the output character.
  if (text[0] == '#') {
    const bool hex = text[1] == 'x' || text[1] == 'X';
    const char* digits = text + (hex ? 2 : 1);
    uint32_t value = 0;
    for (;; ++digits) {
      const char c = *digits;
      if (c >= '0' && c <= '9') {
        value = value * (hex ? 16 : 10) + uint32_t(c - '0');
      } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        value = value * 16 + uint32_t((c | 0x20) - 'a' + 10);
      } else {
        break;
      }
    }
    if (*digits == ';') ++digits;
    *out = char(value & 0xFF);
    return digits;
  }
  *out = '~';
  // An unknown entity consumes nothing, so "&foo;" comes out as "~foo;".
  return text;
}

int32_t XmlContentGetString(const char* element, char* buffer, int32_t size, const char* fallback) {
  if (buffer == nullptr || size < 1) return -1;
  const char* text = ContentStart(element);
  int32_t written = 0;
  if (text) {
    text = SkipBlanks(text);
    // Length up to the last character worth keeping. "a b  " writes five characters but is cut
    // back to 3; a blank written as an entity, such as "&#32;", counts as content and stays.
    int32_t lastNonBlank = 0;
    while (*text && *text != '<' && written < size - 1) {
      char c = *text++;
      const bool decoded = c == '&';
      if (decoded) text = XmlDecodeEntity(text, &c);
      buffer[written++] = c;
      if (decoded || !IsBlank(c)) lastNonBlank = written;
    }
    written = lastNonBlank;
  }
  // Missing, self-closed and blank elements all arrive here with nothing written, so the default
  // is copied from its first character.
  if (written == 0) {
    if (fallback == nullptr) {
      buffer[0] = 0;
      return -1;
    }
    for (; fallback[written] && written < size - 1; ++written) buffer[written] = fallback[written];
  }
  buffer[written] = 0;
  return written;
}

int32_t XmlContentGetInteger(const char* element, int32_t fallback) {
  const char* text = ContentStart(element);
  if (text == nullptr) return fallback;
  text = SkipBlanks(text);
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return fallback;
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + uint32_t(*text - '0');
  // Negating as unsigned avoids signed overflow: "-2147483648" collects 2147483648, which negates
  // to the same bits and converts to the smallest int32_t.
  return int32_t(negative ? 0u - value : value);
}

uint32_t XmlContentGetAddress(const char* element, uint32_t fallback) {
  const char* text = ContentStart(element);
  if (text == nullptr) return fallback;
  text = SkipBlanks(text);
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (*text < '0' || *text > '9') return fallback;
    uint32_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) number = number * 10 + uint32_t(*text - '0');
    address = (address << 8) | (number & 0xFF);
    if (part < 3) {
      if (*text != '.') return fallback;
      ++text;
    }
  }
  return address;
}
