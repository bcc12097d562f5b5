// The String class: the members that string values and String objects
// answer, and its twelve native methods. Positions count UTF-8 characters.
#pragma once

#include <cstdint>

#include "vex/runtime/object.h"

class VexString;

namespace StringClass {

enum MemberId : int32_t {
  kLength = 1,
  kCharAt,
  kCharCodeAt,
  kConcat,
  kFromCharCode,
  kIndexOf,
  kLastIndexOf,
  kSlice,
  kSplit,
  kSubstr,
  kSubstring,
  kToLowerCase,
  kToUpperCase,
};

// The member id of a name spelt exactly as a String member, or 0.
int32_t LookupMember(const char* name, uint32_t length);
VexObject* GetBuiltinMember(VexObject* self, VexObject* object, const VexString& name);
void ReleaseNatives();

// split's result is an Array; the Array class installs its maker here.
struct ArrayMaker {
  VexObject* (*create)();
  void (*setElement)(VexObject* array, int32_t index, VexObject* value);
};
extern ArrayMaker gArrayMaker;

}  // namespace StringClass
