/*
 * Compares two script values, loosely or strictly, and provides the two VM actions that replace
 * the top two stack values with the boolean answer. Both comparisons first treat an empty level as
 * undefined and then apply the version 7 rule for undefined, before they look at types. After that
 * the order of the tests matters, because each step relies on the earlier ones having settled
 * certain pairs of types.
 */
#include "vex/runtime/equality.h"

#include <cmath>
#include <cstring>

#include "vex/classes/string_value.h"
#include "vex/runtime/convert.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

namespace {

constexpr float kTolerance = 0.001f;

VexObject* Operand(VexObject* value) {
  return value->Is(VexValueType::EmptyLevel) ? gVexUndefined : value;
}

bool IsStringLike(const VexObject* value) {
  return value->Is(VexValueType::String) || value->Is(VexValueType::StringObject);
}

bool IsNumeric(const VexObject* value) {
  return value->Is(VexValueType::Integer) || value->Is(VexValueType::Number);
}

bool IsPrimitive(const VexObject* value) {
  return value->IsDefined() && (IsNumeric(value) || value->Is(VexValueType::Boolean) ||
                                IsStringLike(value));
}

// The difference must be strictly below the tolerance, so 1.0 and 1.0005 count as equal. A NaN on
// either side makes this false.
bool Close(float x, float y) { return std::fabs(x - y) < kTolerance; }

// A Number value counts even when it is whole, such as 2.0. Text counts only if it contains a
// point, so "2.0" does and "2e3" does not.
bool IsFractional(VexObject* value) {
  if (value->Is(VexValueType::Number)) {
    return true;
  }
  const VexString* text = VexStringOf(value);
  return text != nullptr && text->FindChar('.', 0) >= 0;
}

bool SameBytes(const VexString& x, const VexString& y) { return x.EqualsBytes(y); }

bool SameTextNoCase(const VexString& x, const VexString& y) {
  if (x.Length() != y.Length()) {
    return false;
  }
  return x.EqualsNoCase(y);
}

// Version 7: an undefined operand only equals another undefined one.
bool UndefinedRule(VexObject* a, VexObject* b, bool& result) {
  // The result is written only when this returns true; otherwise the caller must not read it.
  if (VexRuntime::GetMovieVersion() == 7 && (!a->IsDefined() || !b->IsDefined())) {
    result = !a->IsDefined() && !b->IsDefined();
    return true;
  }
  return false;
}

void ReplaceOperands(VexVM* vm, bool (*compare)(VexObject*, VexObject*)) {
  // With fewer than two values the stack is left as it is and no result is pushed.
  if (vm->values.top < 2) {
    return;
  }
  VexObject* b = vm->values.items[vm->values.top - 1];
  VexObject* a = vm->values.items[vm->values.top - 2];
  // The comparison runs before the pops, so the stack still holds both operands while they are
  // read.
  VexObject* result = MakeBooleanValue(compare(a, b));
  vm->Pop();
  vm->Pop();
  vm->Push(result);
}

}  // namespace

bool VexEquals2(VexObject* a, VexObject* b) {
  a = Operand(a);
  b = Operand(b);
  bool result;
  if (UndefinedRule(a, b, result)) {
    return result;
  }
  // Values of different types go further only if both are primitive. Other mixed pairs are equal
  // only when both are undefined.
  if (!(IsPrimitive(a) && IsPrimitive(b)) && a->Type() != b->Type()) {
    return !a->IsDefined() && !b->IsDefined();
  }
  if (!b->IsDefined()) {
    return true;
  }
  if (a->Is(VexValueType::Integer) && b->Is(VexValueType::Integer)) {
    return VexObject::ToInteger(a) == VexObject::ToInteger(b);
  }
  if (a->Is(VexValueType::Number) && b->Is(VexValueType::Number)) {
    // Two Number values are compared exactly here; the tolerance is for mixed pairs and for strict
    // equality.
    return VexObject::ToNumber(a) == VexObject::ToNumber(b);
  }
  if (IsStringLike(a) && IsStringLike(b)) {
    // Two texts are compared byte by byte even if both look like numbers, so "1" and "1.0" differ.
    return SameBytes(*VexStringOf(a), *VexStringOf(b));
  }
  // One side is numeric and the other can be read as a number. The integer 5 and "5" are compared
  // as integers. "5.0004" contains a point, so it is compared as a float, and the difference of
  // 0.0004 counts as equal. Comparing whole values as integers avoids float rounding of large
  // numbers.
  if ((IsNumeric(b) && !VexIsNaN(a)) || (IsNumeric(a) && !VexIsNaN(b))) {
    if (b->Is(VexValueType::Integer)) {
      return IsFractional(a)
                 ? Close(static_cast<float>(VexObject::ToInteger(b)), VexObject::ToNumber(a))
                 : VexObject::ToInteger(b) == VexObject::ToInteger(a);
    }
    if (a->Is(VexValueType::Integer)) {
      return IsFractional(b)
                 ? Close(VexObject::ToNumber(b), static_cast<float>(VexObject::ToInteger(a)))
                 : VexObject::ToInteger(a) == VexObject::ToInteger(b);
    }
    return Close(VexObject::ToNumber(b), VexObject::ToNumber(a));
  }
  if (!IsStringLike(b) || a->Is(VexValueType::Boolean)) {
    if (b->Is(VexValueType::Boolean) && !IsStringLike(a)) {
      return VexObject::ToInteger(b) == VexObject::ToInteger(a);
    }
    // Two objects of the same type are equal only if they are the same object.
    return a == b;
  }
  // What remains is a number beside text that does not read as one, so both are compared as text:
  // 0 and "" become "0" and "" and differ.
  VexString textB;
  VexString textA;
  VexObject::ToString(b, textB);
  VexObject::ToString(a, textA);
  return SameBytes(textB, textA);
}

bool VexStrictEquals(VexObject* a, VexObject* b) {
  a = Operand(a);
  b = Operand(b);
  bool result;
  if (UndefinedRule(a, b, result)) {
    return result;
  }
  const bool bothNumeric = a->IsDefined() && b->IsDefined() && IsNumeric(a) && IsNumeric(b);
  // Integer and Number are the only types that may be mixed, so 1 and "1" are not strictly equal.
  if (!bothNumeric && a->Type() != b->Type()) {
    return false;
  }
  switch (b->Type()) {
    case VexValueType::String:
    case VexValueType::StringObject:
      return a == b || SameTextNoCase(*VexStringOf(b), *VexStringOf(a));
    case VexValueType::Boolean:
    case VexValueType::Integer:
      if (a->Is(VexValueType::Integer)) {
        return VexObject::ToInteger(b) == VexObject::ToInteger(a);
      }
      // Reached by two booleans, which compare as 0 or 1, and by an integer b with a Number a.
      return Close(static_cast<float>(VexObject::ToInteger(b)), VexObject::ToNumber(a));
    case VexValueType::Number:
      if (a->Is(VexValueType::Integer)) {
        return Close(VexObject::ToNumber(b), static_cast<float>(VexObject::ToInteger(a)));
      }
      return Close(VexObject::ToNumber(b), VexObject::ToNumber(a));
    default:
      return a == b;
  }
}

void ActionEquals2(VexVM* vm, VexRunFrame*) { ReplaceOperands(vm, VexEquals2); }
void ActionStrictEquals(VexVM* vm, VexRunFrame*) { ReplaceOperands(vm, VexStrictEquals); }
