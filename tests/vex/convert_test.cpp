/*
 * Checks how script values turn into integers, numbers, booleans and text, mostly with tables that
 * run one value through all the conversions. TextOf wraps the text conversion for comparison. Some
 * results depend on the movie version, which is global to the runtime, so a test sets it right
 * before the call that depends on it. Objects a test needs for longer are held with AddRef and let
 * go with Release before the closing Flush.
 */
#include <cmath>
#include <cstring>
#include <string>

#include "fake_host.h"
#include "vex/classes/native_function.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/convert.h"
#include "vex/runtime/function.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"

namespace {

using ConvertTest = VexRuntimeTest;

std::string TextOf(VexObject* value) {
  VexString text;
  VexObject::ToString(value, text);
  return std::string(text.Text(), text.Length());
}

TEST_F(ConvertTest, StringsByMovieVersion) {
  // The conversions parse separately. "0x1F" is 31 as an integer but 0 as a number, and
  // hexadecimal needs a small x. "-12.5e2xyz" gives -12, stopping at the point, and -1250 as a
  // number, with the tail ignored. Hexadecimal digits beyond the range stop at INT32_MAX.
  struct Case {
    const char* text;
    int32_t integer;
    float number;
    // For version 6 a text is true when its integer or its number is not zero: ".5" is true
    // through the number, "0x1F" through the integer. Version 7 makes "0" and "abc" true as well.
    int boolean6;
    int boolean7;
  } cases[] = {
      {"0x1F", 31, 0.0f, 1, 1},     {"0x", 0, 0.0f, 0, 1},       {"0X1F", 0, 0.0f, 0, 1},
      {"0", 0, 0.0f, 0, 1},         {"abc", 0, 0.0f, 0, 1},      {"1", 1, 1.0f, 1, 1},
      {"", 0, 0.0f, 0, 0},          {"  -12.5e2xyz", -12, -1250.0f, 1, 1},
      {"10e5", 10, 1000000.0f, 1, 1}, {".5", 0, 0.5f, 1, 1},     {"1e", 1, 1.0f, 1, 1},
      {"0x7fffffffff", INT32_MAX, 0.0f, 1, 1},                   {"0x0", 0, 0.0f, 0, 1},
  };
  for (const Case& c : cases) {
    StringValue* value = MakeStringValue(c.text);
    EXPECT_EQ(VexObject::ToInteger(value), c.integer) << c.text;
    EXPECT_EQ(VexObject::ToNumber(value), c.number) << c.text;
    VexRuntime::SetMovieVersion(6);
    EXPECT_EQ(VexObject::ToBoolean(value), c.boolean6) << c.text;
    VexRuntime::SetMovieVersion(7);
    EXPECT_EQ(VexObject::ToBoolean(value), c.boolean7) << c.text;
    EXPECT_EQ(TextOf(value), c.text);
    // Back to 6, so that each later text is converted under the same version and 7 does not stay
    // set after the loop.
    VexRuntime::SetMovieVersion(6);
  }
  Flush();
}

TEST_F(ConvertTest, ValueTypesTable) {
  PlainObject* object = PlainObject::Create();
  PrototypeObject* prototype = PrototypeObject::Create();
  prototype->AddRef();
  ActivationObject* activation = ActivationObject::Create(4, nullptr);
  // Whole numbers print without a fraction even beyond the integer range, others with six
  // decimals. Integers are cut towards zero and held at the limits, so -0.25 becomes 0 but is
  // still true as a boolean. 3000000000 and -5000000000 are exact in a float, so their digits can
  // be compared.
  struct Case {
    VexObject* value;
    int32_t integer;
    float number;
    int boolean;
    std::string text;
  } cases[] = {
      {gVexUndefined, 0, 0.0f, 0, ""},
      {object, 1, 1.0f, 1, "[object Object]"},
      {prototype, 1, 1.0f, 1, "[object (prototype)]"},
      {activation, 1, 1.0f, 1, "[FrameStack]"},
      {MakeBooleanValue(true), 1, 1.0f, 1, "true"},
      {MakeBooleanValue(false), 0, 0.0f, 0, "false"},
      {MakeIntegerValue(-42), -42, -42.0f, 1, "-42"},
      {MakeIntegerValue(0), 0, 0.0f, 0, "0"},
      {MakeNumberValue(3.0f), 3, 3.0f, 1, "3"},
      {MakeNumberValue(2.5f), 2, 2.5f, 1, "2.500000"},
      {MakeNumberValue(-0.25f), 0, -0.25f, 1, "-0.250000"},
      {MakeNumberValue(3000000000.0f), INT32_MAX, 3000000000.0f, 1, "3000000000"},
      {MakeNumberValue(-5e9f), INT32_MIN, -5e9f, 1, "-5000000000"},
      {MakeNumberValue(0.0f), 0, 0.0f, 0, "0"},
      {StringObject::Create(MakeStringValue("0x10")), 16, 0.0f, 1, "0x10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VexObject::ToInteger(c.value), c.integer) << c.text;
    EXPECT_EQ(VexObject::ToNumber(c.value), c.number) << c.text;
    EXPECT_EQ(VexObject::ToBoolean(c.value), c.boolean) << c.text;
    EXPECT_EQ(TextOf(c.value), c.text);
  }
  prototype->Release();
  Flush();
}

TEST_F(ConvertTest, NotANumberTextsPrintAsTheLibraryDoes) {
  NumberValue* nan = MakeNumberValue(std::nanf(""));
  NumberValue* inf = MakeNumberValue(INFINITY);
  EXPECT_EQ(VexObject::ToInteger(nan), 0);
  // Differs from ECMAScript, where NaN is false.
  EXPECT_EQ(VexObject::ToBoolean(nan), 1);
  char expected[32];
  // The spelling of infinity is up to the C library, so the expected text is printed rather than
  // written out.
  std::snprintf(expected, sizeof(expected), "%f", static_cast<double>(INFINITY));
  EXPECT_EQ(TextOf(inf), expected);
  Flush();
}

TEST_F(ConvertTest, TypesWithoutTextFormPrintTheirCode) {
  // Cells standing for a shape, a static text and a morph.
  for (auto [type, text] : {std::pair{VexValueType::Shape, "[Type=0xC]"},
                            std::pair{VexValueType::StaticText, "[Type=0x10]"},
                            std::pair{VexValueType::Morph, "[Type=0x11]"}}) {
    PlainObject* object = PlainObject::Create();
    const uint32_t header = object->header;
    // Replaces only the type bits and keeps the rest of the header. The object is still a plain
    // one in memory, so its real header has to be back before the runtime handles it again.
    object->header = (header & ~VexHeader::kTypeMask) |
                     (static_cast<uint32_t>(type) << VexHeader::kTypeShift);
    EXPECT_EQ(TextOf(object), text);
    object->header = header;
  }
  ClipEventFunction* clip = ClipEventFunction::Create(nullptr, 0, {0, nullptr}, "", nullptr, nullptr);
  EXPECT_EQ(TextOf(clip), "[function]");
  NativeFunction* native = NativeFunction::Create([](VexObject*, int32_t) { return gVexUndefined; });
  // Only the low 32 bits of the address are printed, hence the cast to unsigned.
  char expected[64];
  std::snprintf(expected, sizeof(expected), "[native function 0x%08x]",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(native->callback)));
  EXPECT_EQ(TextOf(native), expected);
  Flush();
}

TEST_F(ConvertTest, ToTextTruncatesToTheBuffer) {
  StringValue* value = MakeStringValue("abcdef");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // Returns the full length, 6, although only three characters and the terminator fit. A caller
  // can compare it with the buffer size to notice the cut.
  EXPECT_EQ(VexObject::ToText(value, buffer, sizeof(buffer)), 6u);
  EXPECT_STREQ(buffer, "abc");
  char roomy[16];
  VexObject::ToText(MakeNumberValue(2.5f), roomy, sizeof(roomy));
  EXPECT_STREQ(roomy, "2.500000");
  EXPECT_EQ(VexObject::ToText(value, buffer, 0), 6u);  // nothing written
  Flush();
}

TEST_F(ConvertTest, IsNaNTable) {
  // The test has its own grammar and does not follow ToNumber, which gives 0 for "abc". An
  // exponent passes after two digits, as in "12e5", but not after one, as in "1e5". A lone point
  // counts as numeric, a second point does not.
  struct Case {
    const char* text;
    int nan;
  } cases[] = {{"0x1A", 0}, {"0x", 1}, {"12e5", 0}, {"1e5", 1}, {"+1e5", 1}, {"", 1},
               {"12", 0},   {"-1.5", 0}, {"10e5", 0}, {"+.", 0}, {".", 0}, {"1.2.3", 1},
               {"abc", 1},  {"1 2", 1}, {"1E5", 1}, {"12e", 0}, {"12ex", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(VexIsNaN(MakeStringValue(c.text)), c.nan) << c.text;
  }
  EXPECT_EQ(VexIsNaN(MakeBooleanValue(true)), 1);
  EXPECT_EQ(VexIsNaN(MakeIntegerValue(3)), 0);
  EXPECT_EQ(VexIsNaN(MakeNumberValue(std::nanf(""))), 0);  // its float is not examined
  VexRuntime::SetMovieVersion(6);
  EXPECT_EQ(VexIsNaN(gVexUndefined), 0);
  VexRuntime::SetMovieVersion(7);
  EXPECT_EQ(VexIsNaN(gVexUndefined), 1);
  Flush();
}

TEST_F(ConvertTest, MemberTexts) {
  PlainObject* object = PlainObject::Create();
  object->AddRef();
  object->members.Set(VexString("a"), MakeNumberValue(1.0f));
  object->members.Set(VexString("b"), MakeStringValue("x y"));
  // Left out of the URL text. The space in "x y" is passed on as it is, without escaping.
  object->members.Set(VexString("prototype"), MakeIntegerValue(9));
  VexString text;
  VexObject::MembersToUrlText(object, text);
  // Enumeration follows slot order; both pairs are there, joined once.
  const std::string got(text.Text(), text.Length());
  EXPECT_TRUE(got == "a=1&b=x y" || got == "b=x y&a=1") << got;

  PlainObject* clip = PlainObject::Create();
  clip->AddRef();
  // The only member that reaches the control text. The name without an underscore, the string and
  // the function are all skipped.
  clip->members.Set(VexString("_alpha2"), MakeNumberValue(5.0f));
  clip->members.Set(VexString("speed"), MakeIntegerValue(3));
  clip->members.Set(VexString("_type"), MakeStringValue("slider"));
  clip->members.Set(VexString("_fn"),
                    NativeFunction::Create([](VexObject*, int32_t) { return gVexUndefined; }));
  VexObject::MembersToControlText(clip, text);
  EXPECT_STREQ(text.Text(), "_alpha2=5");

  PlainObject* empty = PlainObject::Create();
  // The text still holds "_alpha2=5" here, so this also shows that old contents are cleared when
  // there is nothing to write.
  VexObject::MembersToUrlText(empty, text);
  EXPECT_TRUE(text.IsEmpty());
  VexObject::MembersToUrlText(gVexUndefined, text);
  EXPECT_TRUE(text.IsEmpty());
  object->Release();
  clip->Release();
  Flush();
}

}  // namespace
