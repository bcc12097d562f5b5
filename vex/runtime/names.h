// The 178 built-in names the runtime looks for, by index, and the intern
// table that shares one string value per string constant of loaded blocks.
#pragma once

#include <cstdint>

#include "vex/runtime/string.h"

struct StringValue;

namespace VexNames {
inline constexpr int kCount = 178;
inline constexpr int kProto = 0;
inline constexpr int kLength = 87;
inline constexpr int kPrototype = 120;
inline constexpr int kSuper = 160;
inline constexpr int kThis = 164;
inline constexpr int kFalse = 52;
inline constexpr int kTrue = 168;

// The name at an index; the empty string before Build and after Destroy.
const VexString& Get(int index);
// Fills the names and makes the intern table with the given bucket count.
void Build(int32_t bucketCount);
}  // namespace VexNames

namespace VexInternTable {
StringValue* Intern(const char* text);
void Release(StringValue* value);
void Destroy();
int32_t BucketCount();
}  // namespace VexInternTable
