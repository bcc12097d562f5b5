/*
 * Answers the members of script strings. A name is hashed to a member id, and the id gives either
 * the character count or a cached native function around one callback from a table. The callbacks
 * read their arguments from the VM by 1-based position, turn the receiver into text where they
 * need it, so that other values work too, and build a new result value. Positions are characters,
 * except in the separator search of split, which works in bytes. An array maker must be installed
 * before split can return anything but undefined.
 */
#include "vex/classes/string_class.h"

#include <cstdio>

#include "vex/classes/native_function.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

namespace StringClass {

// Null until a maker is installed, and Split tests only create, so both pointers have to be set
// together.
ArrayMaker gArrayMaker = {nullptr, nullptr};

namespace {

// Used when the end or count argument is missing. Slice clamps it to the text length, but Substr
// and Substring pass it on, so they rely on Utf8Substring stopping at the end of the text.
constexpr int32_t kNoEnd = 9999999;
constexpr int32_t kNoLimit = 999999;

// kHash is built from this table, so a name has to be listed here to be found. Every id except
// kLength also needs a callback in kMethods.
constexpr std::array<BuiltinMember, 13> kWords = {{
    {"length", kLength},
    {"charAt", kCharAt},
    {"charCodeAt", kCharCodeAt},
    {"concat", kConcat},
    {"fromCharCode", kFromCharCode},
    {"indexOf", kIndexOf},
    {"lastIndexOf", kLastIndexOf},
    {"slice", kSlice},
    {"split", kSplit},
    {"substr", kSubstr},
    {"substring", kSubstring},
    {"toLowerCase", kToLowerCase},
    {"toUpperCase", kToUpperCase},
}};

// charAt and concat, toLowerCase and toUpperCase cannot be told apart by
// length and their first and last bytes: they form runs of two.
constexpr BuiltinMemberHash<13, 18> kHash(
    {{'c', 0}, {'e', 2}, {'f', 2}, {'g', 1}, {'h', 5}, {'i', 1}, {'l', 2}, {'r', 9}, {'s', 2},
     {'t', 1}},
    kWords);

// Indexed directly by member id. Slots 0 and kLength stay unused, because GetBuiltinMember returns
// before it reaches the cache for those ids.
NativeFunction* gCache[kToUpperCase + 1] = {};

// The text of this: its own for a string, its text form for anything else.
VexString TextOf(VexObject* self) {
  VexString text;
  VexObject::ToString(self, text);
  return text;
}

VexObject* Arg(int32_t i) { return gVexVM.Argument(i); }

// The new value carries no reference and is already queued for delayed release, so a callback can
// return it as it is.
VexObject* Result(VexString& text) {
  StringValue* value = MakeStringValueFrom(text);
  return value;
}

// MakeStringValue gives null for text that is too long; the script then receives undefined rather
// than a null pointer.
VexObject* ResultText(const char* text) {
  VexObject* value = MakeStringValue(text);
  return value != nullptr ? value : gVexUndefined;
}

VexObject* Characters(const VexString& text, int32_t start, int32_t count) {
  VexString piece;
  text.Utf8Substring(piece, start, count);
  return Result(piece);
}

VexObject* CharAt(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  const int32_t index = VexObject::ToInteger(Arg(1));
  const int32_t length = text.Utf8Length();
  if (index < 0 || index > length) {
    return gVexUndefined;
  }
  return Characters(text, index, 1);
}

VexObject* CharCodeAt(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  const int32_t index = VexObject::ToInteger(Arg(1));
  if (index < 0 || index > text.Utf8Length()) {
    return gVexUndefined;
  }
  const uint32_t code = VexUtf8Read(text.Utf8CharPointer(index)).codePoint;
  char digits[16];
  // The code is returned as decimal text, not as an integer value: "A" gives the string "65". A
  // 32-bit value needs at most ten digits and the terminator, so the buffer cannot overflow.
  std::snprintf(digits, sizeof(digits), "%u", code);
  return ResultText(digits);
}

// Arguments are joined in call order through their text forms, so "a" with the integer 5 gives
// "a5". With no arguments the result is a new value with the receiver's own text.
VexObject* Concat(VexObject* self, int32_t argc) {
  VexString text = TextOf(self);
  for (int32_t i = 1; i <= argc; ++i) {
    VexString piece;
    VexObject::ToString(Arg(i), piece);
    if (!text.Append(piece)) {
      return gVexUndefined;  // longer than a string can hold
    }
  }
  return Result(text);
}

// The receiver is ignored. Each argument becomes one encoded character, so 65 and 66 give "AB",
// and no arguments give an empty string.
VexObject* FromCharCode(VexObject*, int32_t argc) {
  VexString text;
  for (int32_t i = 1; i <= argc; ++i) {
    VexString character;
    character.FromCodePoint(static_cast<uint32_t>(VexObject::ToInteger(Arg(i))));
    if (!text.AppendBytes(character.Text(), character.Length())) {
      return gVexUndefined;
    }
  }
  return Result(text);
}

// The argument is searched for by its text form, so the integer 12 is looked for as "12". A
// negative start is raised to the first character.
VexObject* IndexOf(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  VexString search;
  VexObject::ToString(Arg(1), search);
  int32_t start = 0;
  if (argc == 2) {
    start = VexObject::ToInteger(Arg(2));
    start = start < 0 ? 0 : start;
  }
  return MakeIntegerValue(text.Utf8Find(search.Text(), start));
}

// The last byte-exact occurrence that begins at or before character start
// (the end of the text when no start is given).
VexObject* LastIndexOf(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  VexString search;
  VexObject::ToString(Arg(1), search);
  int32_t limit = text.Utf8Length();
  if (argc >= 2) {
    limit = VexObject::ToInteger(Arg(2));
    // Nothing can begin before the first character, so this answers without a search, even for an
    // empty search text.
    if (limit < 0) {
      return MakeIntegerValue(-1);
    }
  }
  // Searches forward and keeps the latest match. Each search restarts one character after the
  // previous match, so overlaps count: "aa" in "aaa" is found at 0, then at 1, and 1 is returned.
  // With a start of 0 the match at 1 is past the limit and the answer stays 0.
  int32_t last = -1;
  for (int32_t at = text.Utf8Find(search.Text(), 0); at >= 0 && at <= limit;
       at = text.Utf8Find(search.Text(), at + 1)) {
    last = at;
  }
  // When the search reports no match for an empty text, it is placed at the limit or the end of
  // the text, whichever comes first: in "abc" a start of 1 gives 1, and no start gives 3.
  if (last < 0 && search.IsEmpty()) {
    last = text.Utf8Length() < limit ? text.Utf8Length() : limit;
  }
  return MakeIntegerValue(last);
}

// Negative positions count back from the end, and the result is then kept within 0 to length. For
// length 5, -2 becomes 3, -9 becomes 0 and 8 becomes 5.
int32_t FromEnd(int32_t position, int32_t length) {
  if (position < 0) {
    position += length;
  }
  return position < 0 ? 0 : (position > length ? length : position);
}

VexObject* Slice(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  const int32_t length = text.Utf8Length();
  const int32_t start = FromEnd(VexObject::ToInteger(Arg(1)), length);
  const int32_t end = FromEnd(argc >= 2 ? VexObject::ToInteger(Arg(2)) : kNoEnd, length);
  // Unlike Substring, crossed ends are not swapped but give an empty string. For "hello" with 1
  // and -1 the ends are 1 and 4, which selects "ell".
  if (end <= start) {
    return ResultText("");
  }
  return Characters(text, start, end - start);
}

VexObject* Substr(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  const int32_t length = text.Utf8Length();
  int32_t start = VexObject::ToInteger(Arg(1));
  const int32_t count = argc >= 2 ? VexObject::ToInteger(Arg(2)) : kNoEnd;
  if (start < 0) {
    start += length;
    start = start < 0 ? 0 : start;  // still before the text: from the first character
  }
  // A negative count selects nothing; it does not count backwards. For "hello" with -3 and 2,
  // start becomes 2 and the result is "ll".
  if (count <= 0 || start >= length) {
    return ResultText("");
  }
  return Characters(text, start, count);
}

VexObject* Substring(VexObject* self, int32_t argc) {
  if (argc < 1) {
    return gVexUndefined;
  }
  const VexString text = TextOf(self);
  int32_t start = VexObject::ToInteger(Arg(1));
  int32_t end = argc >= 2 ? VexObject::ToInteger(Arg(2)) : kNoEnd;
  // The swap comes before the clamping, so a negative end becomes the start: "hello" with 3 and -1
  // turns into -1 and 3, then 0 and 3, and gives "hel".
  if (end < start) {
    const int32_t swap = start;
    start = end;
    end = swap;
  }
  start = start < 0 ? 0 : start;
  end = end < 0 ? 0 : end;
  if (end <= start) {
    return ResultText("");
  }
  return Characters(text, start, end - start);
}

VexObject* CaseCopy(VexObject* self, bool lower) {
  VexString text = TextOf(self);
  if (lower) {
    text.Utf8ToLower();
  } else {
    text.Utf8ToUpper();
  }
  return Result(text);
}

VexObject* ToLowerCase(VexObject* self, int32_t) { return CaseCopy(self, true); }
VexObject* ToUpperCase(VexObject* self, int32_t) { return CaseCopy(self, false); }

VexObject* Split(VexObject* self, int32_t argc) {
  if (gArrayMaker.create == nullptr) {
    return gVexUndefined;
  }
  VexObject* array = gArrayMaker.create();
  // Without a separator the array holds the receiver itself, not a string made from it.
  if (argc < 1) {
    gArrayMaker.setElement(array, 0, self);
    return array;
  }
  const VexString text = TextOf(self);
  VexString separator;
  VexObject::ToString(Arg(1), separator);
  const int32_t limit = argc >= 2 ? VexObject::ToInteger(Arg(2)) : kNoLimit;
  int32_t count = 0;
  // An empty separator cuts the text into single characters, so an empty text gives an empty
  // array.
  if (separator.IsEmpty()) {
    const int32_t length = text.Utf8Length();
    for (; count < limit && count < length; ++count) {
      gArrayMaker.setElement(array, count, Characters(text, count, 1));
    }
    return array;
  }
  // From here on position, found and length are byte offsets, so the step over the separator uses
  // its byte length.
  int32_t position = 0;
  const int32_t length = static_cast<int32_t>(text.Length());
  // Pieces beyond the limit are dropped, not joined to the last one. A limit of 0 or less leaves
  // the array empty.
  while (count < limit) {
    // At the end of the text no search is made, and the branch below stores one last empty piece.
    // So "a,b," gives "a", "b" and "", and an empty text gives one empty piece.
    const int32_t found = position < length ? text.Find(separator.Text(), position) : -1;
    VexString piece;
    if (found < 0) {
      text.Substring(piece, position, length - position);
      gArrayMaker.setElement(array, count++, Result(piece));
      break;
    }
    text.Substring(piece, position, found - position);
    gArrayMaker.setElement(array, count++, Result(piece));
    position = found + static_cast<int32_t>(separator.Length());
  }
  return array;
}

// Indexed by member id, so the order must follow MemberId. The two null entries are id 0 and
// kLength.
constexpr VexNativeCallback kMethods[kToUpperCase + 1] = {
    nullptr,    nullptr, CharAt, CharCodeAt, Concat,    FromCharCode, IndexOf,
    LastIndexOf, Slice,  Split,  Substr,     Substring, ToLowerCase,  ToUpperCase,
};

}  // namespace

int32_t LookupMember(const char* name, uint32_t length) {
  const BuiltinMember* member = kHash.Lookup(name, length);
  return member != nullptr ? member->id : 0;
}

// Null means the name is not a String member, which lets a String object go on to its plain object
// members. The text is read from the second parameter, and length is counted afresh on each call.
VexObject* GetBuiltinMember(VexObject*, VexObject* object, const VexString& name) {
  const int32_t id = LookupMember(name.Text(), name.Length());
  if (id == 0) {
    return nullptr;
  }
  if (id == kLength) {
    return MakeIntegerValue(TextOf(object).Utf8Length());
  }
  return VexCachedNative(gCache[id], kMethods[id]);
}

void ReleaseNatives() {
  for (NativeFunction*& word : gCache) {
    VexReleaseCachedNative(word);
  }
}

}  // namespace StringClass
