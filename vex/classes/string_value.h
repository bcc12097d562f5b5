// The script string value (a small cell holding one shared text) and the
// String object that wraps one.
#pragma once

#include "vex/runtime/object.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/string.h"

struct StringValue : VexObject {
  VexString text;
  StringValue* nextFree;  // free list and intern-bucket link

  static const VexObjectOps kOps;
  struct FreeList {
    static void Destroy();
    static int Length();
  };
};
static_assert(sizeof(StringValue) == 16);

// A new value holding a copy of the text (or sharing the handle's record),
// queued for delayed release with no reference. Null when the text is too
// long for a string record.
StringValue* MakeStringValue(const char* text);
StringValue* MakeStringValueFrom(const VexString& text);
// The runtime's exported maker for host code: the same as MakeStringValue,
// so the caller must hand the value on or reference it before the next flush.
namespace VexRuntime {
StringValue* MakeStringValue(const char* text);
}  // namespace VexRuntime

// A cell from the free list or the pool, holding the empty text.
StringValue* TakeStringValueCell();

struct StringObject : PlainObject {
  StringValue* wrapped;

  static const VexObjectOps kOps;
  static StringObject* Create(StringValue* value);
};

// The string value or String object's text, or null for other values.
const VexString* VexStringOf(const VexObject* value);
