/*
 * Pushes pairs of script values through the two equality handlers and checks the Boolean that each
 * run leaves on the interpreter stack. A table of factory functions drives the movie version 6
 * cases; the other tests cover undefined under version 7, object identity and stacks with fewer
 * than two entries. Every run starts from an empty stack and ends with a flush, so operands are
 * made for the run that uses them.
 */
#include "fake_host.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/convert.h"
#include "vex/runtime/equality.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

namespace {

class EqualityTest : public VexRuntimeTest {
 protected:
  // Runs the handler on A pushed below B, as the bytecode would.
  bool Run(void (*handler)(VexVM*, VexRunFrame*), VexObject* a, VexObject* b) {
    gVexVM.Push(a);
    gVexVM.Push(b);
    handler(&gVexVM, nullptr);
    // Two operands went in and one result must come out, which also means the stack has to be
    // empty when Run is called.
    EXPECT_EQ(gVexVM.values.top, 1);
    VexObject* result = gVexVM.Top();
    EXPECT_EQ(result->Type(), VexValueType::Boolean);
    // Read before the pop and flush, since the result may be recycled once the stack lets go of
    // it.
    const bool truth = static_cast<BooleanValue*>(result)->value != 0;
    gVexVM.Pop();
    Flush();
    return truth;
  }
};

// Holds factories rather than values: a row is run twice, and the flush in the first run would
// destroy operands that nothing else references.
struct Pair {
  const char* name;
  VexObject* (*a)();
  VexObject* (*b)();
  bool equals2;
  bool strict;
};

VexObject* I1() { return MakeIntegerValue(1); }
VexObject* I5() { return MakeIntegerValue(5); }
VexObject* I0() { return MakeIntegerValue(0); }
VexObject* N1() { return MakeNumberValue(1.0f); }
VexObject* N10004() { return MakeNumberValue(1.0004f); }
VexObject* S10004() { return MakeStringValue("1.0004"); }
VexObject* S1() { return MakeStringValue("1"); }
VexObject* S5() { return MakeStringValue("5"); }
VexObject* SAbc() { return MakeStringValue("Abc"); }
VexObject* Sabc() { return MakeStringValue("abc"); }
VexObject* SFive() { return MakeStringValue("five"); }
VexObject* OAbc() { return StringObject::Create(MakeStringValue("abc")); }
VexObject* True() { return MakeBooleanValue(true); }
VexObject* Undef() { return gVexUndefined; }
VexObject* Obj() { return PlainObject::Create(); }

TEST_F(EqualityTest, Version6Table) {
  VexRuntime::SetMovieVersion(6);
  // Strict is not simply the narrower check: 1.0 and 1.0004 are strictly equal yet fail equals2,
  // and so do 'Abc' and 'abc'. With an Integer operand, 1 and 1.0004 pass both.
  const Pair cases[] = {
      {"1 / 1.0004", I1, N10004, true, true},
      {"1 / '1.0004'", I1, S10004, true, false},
      {"1 / '1'", I1, S1, true, false},
      {"1.0 / 1.0004", N1, N10004, false, true},
      {"'Abc' / 'abc'", SAbc, Sabc, false, true},
      {"'abc' / String('abc')", Sabc, OAbc, true, false},
      {"1 / 1.0", I1, N1, true, true},
      {"undefined / undefined", Undef, Undef, true, true},
      {"undefined / 0", Undef, I0, false, false},
      {"object / object", Obj, Obj, false, false},
      {"'abc' / object", Sabc, Obj, false, false},
      {"5 / '5'", I5, S5, true, false},
      {"5 / 'five'", I5, SFive, false, false},
      {"1 / true", I1, True, true, false},
      {"true / 1", True, I1, false, false},  // only a Boolean on top is read as an integer
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(Run(ActionEquals2, c.a(), c.b()), c.equals2) << "equals2 " << c.name;
    EXPECT_EQ(Run(ActionStrictEquals, c.a(), c.b()), c.strict) << "strict " << c.name;
  }
}

TEST_F(EqualityTest, Version7UndefinedOnlyEqualsUndefined) {
  VexRuntime::SetMovieVersion(7);
  EXPECT_FALSE(Run(ActionEquals2, Undef(), I0()));
  EXPECT_FALSE(Run(ActionEquals2, MakeStringValue(""), Undef()));
  EXPECT_TRUE(Run(ActionEquals2, Undef(), Undef()));
  EXPECT_FALSE(Run(ActionStrictEquals, I0(), Undef()));
  EXPECT_TRUE(Run(ActionStrictEquals, Undef(), Undef()));
  EXPECT_TRUE(Run(ActionEquals2, I1(), N10004()));  // defined values keep the rules
}

TEST_F(EqualityTest, SameObjectIsEqualAndStackBelowTwoIsLeftAlone) {
  PlainObject* object = PlainObject::Create();
  EXPECT_TRUE(Run(ActionEquals2, object, object));
  // A second object is needed because the flush inside Run has already destroyed the first one.
  PlainObject* again = PlainObject::Create();
  EXPECT_TRUE(Run(ActionStrictEquals, again, again));
  gVexVM.Push(MakeIntegerValue(1));
  // With one entry on the stack the handler must neither pop it nor push a result.
  ActionEquals2(&gVexVM, nullptr);
  EXPECT_EQ(gVexVM.values.top, 1);
  gVexVM.Pop();
  ActionStrictEquals(&gVexVM, nullptr);
  EXPECT_EQ(gVexVM.values.top, 0);
  Flush();
}

}  // namespace
