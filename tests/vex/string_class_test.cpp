/*
 * Exercises the built-in members of script strings: lookup by name, the native methods, and the
 * lifetime of the values they return. Most tests build values with S and I, run a method through
 * the fixture's Call, and read the result back with Text, Int or Elements. Call leaves its result
 * on the VM's value stack. Values without references are reclaimed by Flush, so a test that needs
 * one beyond a flush takes a reference first.
 */
#include <string>
#include <vector>

#include "fake_host.h"
#include "vex/classes/native_function.h"
#include "vex/classes/string_class.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

namespace {

// split's Arrays, stood in for by plain objects with members "0", "1" ...
VexObject* MakeTestArray() { return PlainObject::Create(); }
// Stores the element under its index in decimal, so index 2 becomes member "2"; Elements reads the
// members back by the same names.
void SetTestElement(VexObject* array, int32_t index, VexObject* value) {
  static_cast<PlainObject*>(array)->members.Set(VexString(std::to_string(index).c_str()), value);
}

// Adds an array maker and call helpers to the runtime fixture. The maker is a static hook, so
// TearDown clears it before the runtime goes and later fixtures do not inherit it.
class StringClassTest : public VexRuntimeTest {
 protected:
  void SetUp() override {
    VexRuntimeTest::SetUp();
    StringClass::gArrayMaker = {MakeTestArray, SetTestElement};
  }
  void TearDown() override {
    StringClass::gArrayMaker = {nullptr, nullptr};
    VexRuntimeTest::TearDown();
  }

  // Calls a method read from the value the way the interpreter does: the
  // arguments pushed last to first, the native called, then the arguments
  // replaced by its one result. Checks the native left them untouched.
  VexObject* Call(VexObject* self, const char* method, std::vector<VexObject*> args) {
    VexObject* function = self->GetBuiltinMember(VexString(method));
    EXPECT_NE(function, nullptr) << method;
    if (function == nullptr) {
      return gVexUndefined;
    }
    EXPECT_EQ(function->Type(), VexValueType::Native);
    // The stack height before the arguments; the native must return with exactly base plus the
    // argument count.
    const int32_t base = gVexVM.values.top;
    // Pushing in reverse leaves the first argument on top, which is why Argument(1) has to be
    // args[0] below.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
      gVexVM.Push(*it);
    }
    // Counts are taken after the pushes, so they already include whatever the stack holds, and the
    // callback must leave them as they are.
    std::vector<uint32_t> counts;
    for (VexObject* arg : args) {
      counts.push_back(arg->RefCount());
    }
    VexObject* result =
        static_cast<NativeFunction*>(function)->callback(self, static_cast<int32_t>(args.size()));
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(gVexVM.values.top, base + static_cast<int32_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(gVexVM.Argument(static_cast<int32_t>(i) + 1), args[i]);
      EXPECT_EQ(args[i]->RefCount(), counts[i]);
    }
    // The extra reference keeps the result alive while the arguments are popped, since a native
    // may return a value that nothing else holds. It is dropped only once the result is on the
    // stack.
    result->AddRef();
    for (size_t i = 0; i < args.size(); ++i) {
      gVexVM.Pop();
    }
    gVexVM.Push(result);
    result->Release();
    return result;
  }
  std::string Text(VexObject* value) {
    EXPECT_EQ(value->Type(), VexValueType::String);
    const VexString* text = VexStringOf(value);
    return text != nullptr ? std::string(text->Text(), text->Length()) : "<none>";
  }
  int32_t Int(VexObject* value) {
    EXPECT_EQ(value->Type(), VexValueType::Integer);
    return static_cast<IntegerValue*>(value)->value;
  }
  // Reads members "0", "1" and so on until the first missing one, so an array with a gap would
  // appear shortened and fail its comparison.
  std::vector<std::string> Elements(VexObject* array) {
    std::vector<std::string> elements;
    VexMemberTable& table = static_cast<PlainObject*>(array)->members;
    for (int i = 0;; ++i) {
      VexObject* element = table.Get(VexString(std::to_string(i).c_str()));
      if (element == nullptr) {
        return elements;
      }
      elements.push_back(Text(element));
    }
  }
  VexObject* S(const char* text) { return MakeStringValue(text); }
  VexObject* I(int32_t value) { return MakeIntegerValue(value); }
};

TEST_F(StringClassTest, MemberNamesAreExactAndHashedToTheirIds) {
  const char* names[] = {"length", "charAt", "charCodeAt", "concat", "fromCharCode",
                         "indexOf", "lastIndexOf", "slice", "split", "substr",
                         "substring", "toLowerCase", "toUpperCase"};
  for (int i = 0; i < 13; ++i) {
    // Ids follow the order of the table and start at 1, which leaves 0 free to mean that no member
    // has the name.
    EXPECT_EQ(StringClass::LookupMember(names[i], std::strlen(names[i])), i + 1) << names[i];
  }
  // Near misses: wrong case, one letter too many, or the right length with a single letter
  // changed, such as "chorAt". A lookup that matched on length or a few letters alone would accept
  // some of them.
  for (const char* other : {"Length", "", "c", "toLowerCaseX", "chorAt", "cancat", "sxlit",
                            "toUpperCasf", "lengtH"}) {
    EXPECT_EQ(StringClass::LookupMember(other, std::strlen(other)), 0) << other;
  }
  EXPECT_EQ(S("x")->GetBuiltinMember(VexString("Length")), nullptr);
  Flush();
}

TEST_F(StringClassTest, MethodsAreCachedNativeFunctions) {
  VexObject* a = S("one");
  VexObject* b = S("two");
  VexObject* first = a->GetBuiltinMember(VexString("indexOf"));
  // Two different strings yield the same function object, and the counts below are still 1 after
  // both lookups: handing a method out adds no reference.
  EXPECT_EQ(b->GetBuiltinMember(VexString("indexOf")), first);
  EXPECT_EQ(first->TableRefs(), 1u);
  EXPECT_EQ(first->RefCount(), 1u);
  EXPECT_NE(a->GetBuiltinMember(VexString("slice")), first);
  Flush();
  StringClass::ReleaseNatives();
  Flush();
  VexObject* fresh = a->GetBuiltinMember(VexString("indexOf"));
  EXPECT_EQ(fresh->RefCount(), 1u);
  Flush();
}

TEST_F(StringClassTest, LengthCountsCharacters) {
  // Six bytes but five characters, because the accented letter takes two bytes.
  EXPECT_EQ(Int(S("h\xc3\xa9llo")->GetBuiltinMember(VexString("length"))), 5);
  EXPECT_EQ(Int(S("")->GetBuiltinMember(VexString("length"))), 0);
  // The wrapper object offers the same members as the plain value inside it, both the property and
  // the methods.
  VexObject* object = StringObject::Create(MakeStringValue("ab"));
  EXPECT_EQ(Int(object->GetBuiltinMember(VexString("length"))), 2);
  EXPECT_EQ(Text(Call(object, "charAt", {I(1)})), "b");
  Flush();
}

TEST_F(StringClassTest, CharAtAndCharCodeAt) {
  VexObject* abc = S("abc");
  VexObject* accented = S("h\xc3\xa9llo");
  EXPECT_EQ(Text(Call(accented, "charAt", {I(1)})), "\xc3\xa9");
  // An index equal to the length gives an empty string; one further, or a negative index, gives
  // undefined.
  EXPECT_EQ(Text(Call(abc, "charAt", {I(3)})), "");
  EXPECT_EQ(Call(abc, "charAt", {I(4)}), gVexUndefined);
  EXPECT_EQ(Call(abc, "charAt", {I(-1)}), gVexUndefined);
  EXPECT_EQ(Call(abc, "charAt", {}), gVexUndefined);
  // charCodeAt returns its number as a string, "0" at the end of the text. A string argument is
  // converted, so "1" reads character 1, code 233.
  EXPECT_EQ(Text(Call(abc, "charCodeAt", {I(3)})), "0");
  EXPECT_EQ(Text(Call(abc, "charCodeAt", {I(0)})), "97");
  EXPECT_EQ(Text(Call(accented, "charCodeAt", {S("1")})), "233");
  EXPECT_EQ(Call(abc, "charCodeAt", {}), gVexUndefined);
  Flush();
}

TEST_F(StringClassTest, ConcatAndFromCharCode) {
  VexObject* base = S("x");
  // Arguments are turned into text before joining; a float is written with six decimals, so 2.5
  // becomes "2.500000".
  EXPECT_EQ(Text(Call(base, "concat", {I(1), S("-"), MakeNumberValue(2.5f)})), "x1-2.500000");
  EXPECT_EQ(Text(Call(base, "concat", {})), "x");
  EXPECT_EQ(Text(Call(base, "fromCharCode", {I(72), I(105)})), "Hi");
  EXPECT_EQ(Text(Call(base, "fromCharCode", {I(233)})), "\xc3\xa9");
  EXPECT_EQ(Text(Call(base, "fromCharCode", {I(8364)})), "\xe2\x82\xac");
  EXPECT_EQ(Text(Call(base, "fromCharCode", {})), "");
  VexObject* zero = Call(base, "fromCharCode", {I(0)});
  // The zero character occupies one byte of the record, yet the script's length is 0, because
  // counting characters ends at a zero byte.
  EXPECT_EQ(VexStringOf(zero)->Length(), 1u);
  EXPECT_EQ(Int(zero->GetBuiltinMember(VexString("length"))), 0);
  Flush();
}

TEST_F(StringClassTest, IndexOfTakesAStartOnlyFromExactlyTwoArguments) {
  VexObject* abc = S("abc");
  VexObject* abcabc = S("abcabc");
  EXPECT_EQ(Int(Call(abc, "indexOf", {S("")})), 0);
  // An empty needle is found at 0 in a text with characters, but not in an empty text.
  EXPECT_EQ(Int(Call(S(""), "indexOf", {S("")})), -1);
  EXPECT_EQ(Int(Call(abc, "indexOf", {S("c"), I(5)})), -1);
  EXPECT_EQ(Int(Call(abcabc, "indexOf", {S("c"), I(3)})), 5);
  // With a third argument the start is ignored: the search begins at 0 and finds the "c" at 2,
  // where the two-argument call above finds 5.
  EXPECT_EQ(Int(Call(abcabc, "indexOf", {S("c"), I(3), I(0)})), 2);
  EXPECT_EQ(Int(Call(abcabc, "indexOf", {S("b"), I(-4)})), 1);
  EXPECT_EQ(Int(Call(S("\xc3\xa9\xc3\xa9z"), "indexOf", {S("z")})), 2);
  EXPECT_EQ(Call(abc, "indexOf", {}), gVexUndefined);
  EXPECT_EQ(Int(Call(abcabc, "lastIndexOf", {S("b")})), 4);
  // For lastIndexOf the start is the last place a match may begin, so 3 excludes the "b" at 4 and
  // leaves the one at 1.
  EXPECT_EQ(Int(Call(abcabc, "lastIndexOf", {S("b"), I(3)})), 1);
  EXPECT_EQ(Int(Call(abcabc, "lastIndexOf", {S("z")})), -1);
  Flush();
}

// On "abc", slice and substr count a negative start from the end, so -2 means 1, while substring
// takes it as 0. substring also swaps its bounds when they are reversed, so (2, 0) gives "ab",
// where slice gives an empty text for (2, 1). The second argument of substr is a count, that of
// the others an end.
TEST_F(StringClassTest, SliceSubstrSubstring) {
  struct Case {
    const char* method;
    std::vector<int32_t> args;
    const char* expected;
  } cases[] = {
      {"slice", {-2}, "bc"},     {"slice", {2, 1}, ""},     {"slice", {0, 2}, "ab"},
      {"slice", {-9, 99}, "abc"}, {"substring", {2, 0}, "ab"}, {"substring", {-1, 2}, "ab"},
      {"substring", {1}, "bc"},  {"substring", {5, 9}, ""},  {"substr", {-2, 1}, "b"},
      {"substr", {1}, "bc"},     {"substr", {1, 0}, ""},     {"substr", {3, 1}, ""},
      {"substr", {-9, 2}, "ab"},
  };
  VexObject* abc = S("abc");
  for (const Case& c : cases) {
    std::vector<VexObject*> args;
    for (int32_t v : c.args) {
      args.push_back(I(v));
    }
    EXPECT_EQ(Text(Call(abc, c.method, args)), c.expected) << c.method;
  }
  // Bounds are characters: 1 to 3 covers the two-byte letter and the "l", three bytes in all.
  EXPECT_EQ(Text(Call(S("h\xc3\xa9llo"), "slice", {I(1), I(3)})), "\xc3\xa9l");
  for (const char* method : {"slice", "substr", "substring"}) {
    EXPECT_EQ(Call(abc, method, {}), gVexUndefined) << method;
  }
  Flush();
}

TEST_F(StringClassTest, CaseCopiesChangeOnlyAsciiLetters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  VexObject* text = S("\xc3\x80" "bC");
  EXPECT_EQ(Text(Call(text, "toLowerCase", {})), "\xc3\x80" "bc");
  EXPECT_EQ(Text(Call(text, "toUpperCase", {})), "\xc3\x80" "BC");
  EXPECT_EQ(Text(text), "\xc3\x80" "bC");  // this is never changed
  Flush();
}

// A separator at the end yields a last empty element. An empty text yields one empty element, or
// none when the separator is empty too; an empty separator cuts between characters, not bytes.
TEST_F(StringClassTest, SplitCases) {
  struct Case {
    const char* text;
    const char* separator;  // null: no argument
    int32_t limit;          // 0 in the table: no limit argument
    std::vector<std::string> expected;
  } cases[] = {
      {"a,b,", ",", 0, {"a", "b", ""}},
      {"", ",", 0, {""}},
      {"", "", 0, {}},
      {"a,b,c", ",", 2, {"a", "b"}},
      {"abc", "", 2, {"a", "b"}},
      {"a--b--c", "--", 0, {"a", "b", "c"}},
      {"\xc3\xa9z", "", 0, {"\xc3\xa9", "z"}},
  };
  for (const Case& c : cases) {
    std::vector<VexObject*> args = {S(c.separator)};
    if (c.limit != 0) {
      args.push_back(I(c.limit));
    }
    EXPECT_EQ(Elements(Call(S(c.text), "split", args)), c.expected) << c.text;
  }
  // A real limit of 0 is tested apart from the table, where 0 means that no limit is passed.
  EXPECT_TRUE(Elements(Call(S("a,b"), "split", {S(","), I(0)})).empty());
  VexObject* self = S("whole");
  VexObject* array = Call(self, "split", {});
  // Without a separator the only element is the very same value, not a copy.
  EXPECT_EQ(static_cast<PlainObject*>(array)->members.Get(VexString("0")), self);
  Flush();
}

TEST_F(StringClassTest, ResultsAreNewValuesThatTheFlushReclaims) {
  VexObject* text = S("abc");
  // The test's own reference keeps the text through the 50 flushes below.
  text->AddRef();
  const int32_t live = gVexStringPool->liveCount;
  for (int i = 0; i < 50; ++i) {
    Call(text, "toUpperCase", {});
    // Takes off the result that Call pushed; left on the stack it would stay referenced and the
    // flush could not reclaim it.
    gVexVM.Pop();
    Flush();
  }
  EXPECT_LE(gVexStringPool->liveCount, live + 2);  // recycled cells, not new ones
  EXPECT_EQ(text->RefCount(), 1u);
  text->Release();
  Flush();
}

TEST_F(StringClassTest, HostMakerGivesAQueuedValueWithoutReferences) {
  // The value starts queued with no references, so unless the host takes one, the next flush
  // destroys it.
  StringValue* value = VexRuntime::MakeStringValue("from the host");
  EXPECT_EQ(value->RefCount(), 0u);
  EXPECT_TRUE(value->Has(VexHeader::kQueued));
  EXPECT_EQ(Text(value), "from the host");
  Flush();
  EXPECT_EQ(StringValue::FreeList::Length(), 1);  // the cell went back for reuse
  // The old pointer is only compared here: the new value must occupy the same cell.
  EXPECT_EQ(MakeStringValue("next"), value);
  Flush();
}

}  // namespace
