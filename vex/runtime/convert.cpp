/*
 * Converts script values to integers, floats, booleans and text, and joins an object's members
 * into name=value text. The conversions ask for a string's text first, so string values and String
 * objects are parsed alike, and then switch on the type. ToString handles the basic types itself
 * and falls back to a registered form, a fixed text and finally the type number. The movie version
 * and the registered forms are shared by the whole program; version 7 changes the truth of strings
 * and whether undefined counts as not a number.
 */
#include "vex/runtime/convert.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vex/classes/native_function.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/member_table.h"
#include "vex/runtime/string.h"

namespace {

// Stays 0 until it is set, so the rules for version 7 are off at the start.
int gMovieVersion = 0;
// Indexed by the numeric type. A null entry means that no form is registered and ToString goes on
// to FixedText.
VexTextForm gTextForms[kVexValueTypeCount] = {};

// Entry k is the weight of fraction digit k + 1; later digits than the seventeenth are read but
// add nothing.
constexpr float kFractionFactors[17] = {1e-1f,  1e-2f,  1e-3f,  1e-4f,  1e-5f,  1e-6f,
                                        1e-7f,  1e-8f,  1e-9f,  1e-10f, 1e-11f, 1e-12f,
                                        1e-13f, 1e-14f, 1e-15f, 1e-16f, 1e-17f};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Needs a character after the prefix, a small x and no sign, so "0x1F" is hexadecimal but "0X1F"
// and "-0x1F" are read as decimal and give 0.
bool HasHexPrefix(const VexString& text) {
  return text.Length() >= 3 && text.Text()[0] == '0' && text.Text()[1] == 'x';
}

// Reads the leading number and ignores what follows: in base 10, "12px" gives 12 and "abc" gives
// 0.
int32_t ParseLong(const char* text, int base) {
  const long value = std::strtol(text, nullptr, base);
  return static_cast<int32_t>(value);  // long is 32-bit here, clamped by strtol
}

// Converting a float that does not fit is undefined in C++, so NaN and both limits are handled
// before the cast. The upper test uses 2147483648 because INT32_MAX has no exact float. The cast
// drops the fraction: 2.9 gives 2 and -2.9 gives -2.
int32_t TruncateFloat(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= 2147483648.0f) {
    return INT32_MAX;
  }
  if (value <= -2147483648.0f) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

void NumberText(float value, VexString& out) {
  const double wide = value;
  // 2.5 prints as "2.500000" and 3.0 as "3". For NaN and infinity fmod returns NaN, which differs
  // from 0, so they print here too and do not reach the integer cast.
  if (std::fmod(wide, 1.0) != 0.0) {
    out.Format("%f", wide);
  } else if (wide >= -2147483648.0 && wide <= 2147483647.0) {
    out.Format("%d", static_cast<int32_t>(value));
  } else {
    out.Format("%.0f", wide);  // whole but past 32 bits: print it, do not wrap
  }
}

// A null result tells ToString to print the type number instead.
const char* FixedText(VexValueType type) {
  switch (type) {
    case VexValueType::Register: return "[Register]";
    case VexValueType::Lookup: return "[Lookup]";
    case VexValueType::Extern: return "[Extern]";
    case VexValueType::Activation: return "[FrameStack]";
    case VexValueType::Sound: return "[sound]";
    case VexValueType::Math:
    case VexValueType::Key:
    case VexValueType::Global:
    case VexValueType::Color:
    case VexValueType::Object:
    case VexValueType::LoadVars:
    case VexValueType::TextFormat:
    case VexValueType::Stage: return "[object Object]";
    case VexValueType::Prototype: return "[object (prototype)]";
    case VexValueType::MovieClipObject: return "[MovieClip]";
    case VexValueType::XMLNode:
    case VexValueType::XML:
    case VexValueType::XMLAttributes: return "[object]";
    case VexValueType::Extension: return "[Extension]";
    case VexValueType::GlobalExtension: return "[GlobalExtension]";
    case VexValueType::ActionFunction:
    case VexValueType::ActionFunction2:
    case VexValueType::ClipEventFunction: return "[function]";
    default: break;
  }
  return static_cast<int>(type) == 31 ? "[object Object]" : nullptr;
}

// Writes the members that accept lets through, in table order, each followed by "&", and then
// takes the last "&" away: x = 1 and y = 2 give "x=1&y=2". An undefined object, or one without a
// member table, leaves the text empty.
template <typename Accept>
void MembersText(VexObject* object, VexString& out, Accept accept) {
  out = VexString();
  if (!object->IsDefined()) {
    return;
  }
  VexMemberTable* table = object->GetMemberTable();
  if (table == nullptr) {
    return;
  }
  for (VexMemberSlot* slot = table->First(); slot != nullptr; slot = table->Next(slot)) {
    const VexString name = VexString::SharingRecord(slot->key);
    // The null test has to come first, because accept may call a method on the value.
    if (slot->value == nullptr || !accept(name, slot->value)) {
      continue;
    }
    VexString value;
    VexObject::ToString(slot->value, value);
    out.Append(name);
    out.AppendText("=");
    out.Append(value);
    out.AppendText("&");
  }
  out.RemoveSuffix("&");
}

bool EqualsNoCase(const VexString& name, const char* text) {
  return name.EqualsNoCase(VexString(text));
}

}  // namespace

namespace VexRuntime {
int GetMovieVersion() { return gMovieVersion; }
void SetMovieVersion(int version) { gMovieVersion = version; }
}  // namespace VexRuntime

// A later call for the same type replaces the earlier form.
void VexSetTextForm(VexValueType type, VexTextForm form) {
  gTextForms[static_cast<int>(type)] = form;
}

// Parses as much as it can and does not report failure: "12px" gives 12, and "" or "abc" gives 0.
// For "-1.5e2" the digits build 1.5, the exponent multiplies by ten twice to 150, and the sign is
// applied last.
float VexStringToNumber(const char* p) {
  while (IsSpace(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  float value = 0.0f;
  for (; IsDigit(*p); ++p) {
    value = value * 10.0f + static_cast<float>(*p - '0');
  }
  if (*p == '.') {
    ++p;
    for (int k = 0; IsDigit(*p); ++p, ++k) {
      if (k < 17) {
        value += static_cast<float>(*p - '0') * kFractionFactors[k];
      }
    }
  }
  while (IsDigit(*p)) {
    ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool negativeExponent = false;
    if (*p == '-') {
      negativeExponent = true;
      ++p;
    } else if (*p != 0 && !IsDigit(*p)) {
      // Steps over a plus sign or any other single character that is not a digit. The test for 0
      // keeps p from running past the terminator.
      ++p;
    }
    int32_t exponent = 0;
    for (; IsDigit(*p); ++p) {
      // Further digits are read but not added once the exponent has reached 100000, so it stays at
      // or below 999999 and cannot overflow.
      if (exponent < 100000) {
        exponent = exponent * 10 + (*p - '0');
      }
    }
    // Stop once the value can no longer change.
    for (int32_t i = 0; i < exponent && value != 0.0f && !std::isinf(value); ++i) {
      value = negativeExponent ? value / 10.0f : value * 10.0f;
    }
  }
  return negative ? -value : value;
}

// Integer and number values return 0 by their type alone, and text is judged by its spelling.
// Booleans and objects count as not a number.
int VexIsNaN(VexObject* value) {
  const VexString* text = value->IsDefined() ? VexStringOf(value) : nullptr;
  if (text == nullptr) {
    if (value->IsDefinedOf(VexValueType::Integer) || value->IsDefinedOf(VexValueType::Number)) {
      return 0;
    }
    if (!value->IsDefined() || value->Is(VexValueType::Undefined)) {
      // Undefined counts as not a number only in version 7; in other versions this returns 0.
      return VexRuntime::GetMovieVersion() == 7 ? 1 : 0;
    }
    return 1;
  }
  const char* t = text->Text();
  const int32_t length = static_cast<int32_t>(text->Length());
  if (length == 0) {
    return 1;
  }
  if (HasHexPrefix(*text)) {
    char* end = nullptr;
    errno = 0;
    std::strtol(t, &end, 16);
    // Hexadecimal text must be used up to its end. "0x1F" passes, while "0x1G" goes on to the
    // checks below and fails on its last character.
    if (end == t + length) {
      return 0;
    }
  }
  auto leadOk = [](char c) { return c == '+' || c == '-' || c == '.' || IsDigit(c); };
  const char last = t[length - 1];
  if (!(last == '+' || last == '-' || last == '.' || last == 'e' || IsDigit(last)) ||
      !leadOk(t[0])) {
    return 1;
  }
  bool seenPoint = false;
  const bool signed0 = t[0] == '+' || t[0] == '-';
  for (int32_t i = 1; i < length; ++i) {
    const char c = t[i];
    // Only the first point seen by this loop is taken here. In "1.2.3" the second one falls
    // through to the digit test and is refused.
    if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else if (c == 'e') {
      if (i == 1 || (i == 2 && signed0)) {
        return 1;
      }
      if (i == length - 1) {
        continue;
      }
      const char next = t[i + 1];
      if (next == '+' || next == '-' || IsDigit(next)) {
        // Skips the sign or first digit after the e. In "12e+5" the plus would otherwise be
        // refused as a character that is not a digit.
        ++i;
      } else {
        return 1;
      }
    } else if (!IsDigit(c)) {
      return 1;
    }
  }
  return 0;
}

// Text is cut at the first character that is not part of a whole number, so "3.9" gives 3 and
// "1e3" gives 1, where ToNumber gives 1000. Types not listed in the switch give 1.
int32_t VexObject::ToInteger(VexObject* value) {
  if (!value->IsDefined()) {
    return 0;
  }
  if (const VexString* text = VexStringOf(value)) {
    return HasHexPrefix(*text) ? ParseLong(text->Text(), 16) : ParseLong(text->Text(), 10);
  }
  switch (value->Type()) {
    case VexValueType::Boolean: return static_cast<BooleanValue*>(value)->value ? 1 : 0;
    case VexValueType::Number: return TruncateFloat(static_cast<NumberValue*>(value)->value);
    case VexValueType::Integer: return static_cast<IntegerValue*>(value)->value;
    default: return 1;
  }
}

// Text is always read as decimal here, so "0x10" gives 0, while ToInteger gives 16.
float VexObject::ToNumber(VexObject* value) {
  if (!value->IsDefined()) {
    return 0.0f;
  }
  if (const VexString* text = VexStringOf(value)) {
    return VexStringToNumber(text->Text());
  }
  switch (value->Type()) {
    case VexValueType::Boolean: return static_cast<BooleanValue*>(value)->value ? 1.0f : 0.0f;
    case VexValueType::Number: return static_cast<NumberValue*>(value)->value;
    // A float holds whole numbers exactly only up to 16777216; 16777217 becomes 16777216.
    case VexValueType::Integer: return static_cast<float>(static_cast<IntegerValue*>(value)->value);
    default: return 1.0f;
  }
}

int VexObject::ToBoolean(VexObject* value) {
  if (const VexString* text = VexStringOf(value)) {
    // In version 7 any text that is not empty is true, even "0" and "false". In other versions the
    // text is read as a number, so both are false.
    if (VexRuntime::GetMovieVersion() == 7) {
      return text->IsEmpty() ? 0 : 1;
    }
    if (HasHexPrefix(*text)) {
      return ParseLong(text->Text(), 16) != 0 ? 1 : 0;
    }
    return VexStringToNumber(text->Text()) != 0.0f ? 1 : 0;
  }
  switch (value->Type()) {
    case VexValueType::Boolean: return static_cast<BooleanValue*>(value)->value ? 1 : 0;
    case VexValueType::Integer: return static_cast<IntegerValue*>(value)->value != 0 ? 1 : 0;
    case VexValueType::Number: return static_cast<NumberValue*>(value)->value != 0.0f ? 1 : 0;
    case VexValueType::Undefined: return 0;
    default: return 1;
  }
}

void VexObject::ToString(VexObject* value, VexString& out) {
  if (!value->IsDefined()) {
    out = VexString();
    return;
  }
  if (const VexString* text = VexStringOf(value)) {
    out = *text;
    return;
  }
  const VexValueType type = value->Type();
  switch (type) {
    case VexValueType::Boolean:
      out.Assign(static_cast<BooleanValue*>(value)->value ? "true" : "false");
      return;
    case VexValueType::Number: NumberText(static_cast<NumberValue*>(value)->value, out); return;
    case VexValueType::Integer: out.Format("%d", static_cast<IntegerValue*>(value)->value); return;
    case VexValueType::Native:
      out.Format("[native function 0x%08x]",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(
                     static_cast<NativeFunction*>(value)->callback)));
      return;
    default: break;
  }
  // A registered form comes before the fixed text, so registering one replaces the standard text
  // of that type.
  if (VexTextForm form = gTextForms[static_cast<int>(type)]) {
    form(value, out);
  } else if (const char* fixed = FixedText(type)) {
    out.Assign(fixed);
  } else {
    out.Format("[Type=0x%X]", static_cast<unsigned>(type));
  }
}

// Returns the full length in bytes, not the number copied, so a result of bufferSize or more means
// the text was cut. "hello" with a size of 4 stores "hel" and a terminator and returns 5. A size
// of 0 writes nothing, and testing for it keeps bufferSize - 1 from wrapping around.
uint32_t VexObject::ToText(VexObject* value, char* buffer, uint32_t bufferSize) {
  VexString text;
  ToString(value, text);
  if (bufferSize != 0) {
    const uint32_t n = text.Length() < bufferSize - 1 ? text.Length() : bufferSize - 1;
    std::memcpy(buffer, text.Text(), n);
    buffer[n] = 0;
  }
  return text.Length();
}

void VexObject::MembersToUrlText(VexObject* object, VexString& out) {
  MembersText(object, out, [](const VexString& name, VexObject*) {
    return !EqualsNoCase(name, "__proto__") && !EqualsNoCase(name, "prototype");
  });
}

// Keeps only names that begin with an underscore and whose value is not a native function: _x = 10
// beside name = "a" gives "_x=10". The two excluded names are compared with case, unlike in
// MembersToUrlText.
void VexObject::MembersToControlText(VexObject* instance, VexString& out) {
  MembersText(instance, out, [](const VexString& name, VexObject* value) {
    const char* text = name.Text();
    return text[0] == '_' && std::strcmp(text, "__proto__") != 0 &&
           std::strcmp(text, "_type") != 0 && !value->IsDefinedOf(VexValueType::Native);
  });
}
