/*
 * Keeps the built-in names as ready string objects and shares one StringValue per distinct text
 * through a chained hash table. Build fills the names and makes the empty buckets, and has to run
 * before Intern or Release, which divide by the bucket count. The table owns one reference to each
 * value it links, while a separate user count in the value's header tells Release when to unlink
 * it. Destroy drops whatever is still linked, regardless of the user counts.
 */
#include "vex/runtime/names.h"

#include <cstring>

#include "vex/classes/string_value.h"
#include "vex/runtime/object.h"
#include "vex/runtime/pool.h"

namespace {

// The index constants in names.h, such as kLength = 87 for "length", point into this order, so
// inserting or moving an entry means renumbering them along with kCount.
constexpr const char* kNameTexts[VexNames::kCount] = {
    "__proto__", "_alpha", "_currentframe", "_down", "_droptarget", "_focusrect",
    "_framesloaded", "_global", "_height", "_highquality", "_left", "_name", "_quality",
    "_right", "_rotation", "_soundbuftime", "_target", "_totalframes", "_type", "_up", "_url",
    "_visible", "_width", "_x", "_xmouse", "_xscale", "_y", "_ymouse", "_yscale", "aa", "ab",
    "abs", "acos", "Array", "asin", "atan", "atan2", "ba", "bb", "boolean", "ceil", "center",
    "charAt", "charCodeAt", "Color", "concat", "contentType", "controller", "cos", "Date",
    "Error", "exp", "false", "floor", "fromCharCode", "function", "fXAxisValue",
    "fYAxisValue", "ga", "gb", "getBytesLoaded", "getBytesTotal", "getDate", "getDay",
    "getFullYear", "getHours", "getMilliseconds", "getMinutes", "getMonth", "getRGB",
    "getSeconds", "getTime", "getTimezoneOffset", "getTransform", "getUTCDate", "getUTCDay",
    "getUTCFullYear", "getUTCHours", "getUTCMilliseconds", "getUTCMinutes", "getUTCMonth",
    "getUTCSeconds", "getYear", "indexOf", "join", "lastIndexOf", "left", "length", "load",
    "loaded", "LoadVars", "log", "max", "min", "movieclip", "NodeName", "NodeValue", "none",
    "null", "number", "object", "onData", "onDragOut", "onDragOver", "onEnterFrame",
    "onKeyDown", "onKeyUp", "onLoad", "onMouseDown", "onMouseMove", "onMouseUp",
    "onMouseWheel", "onPress", "onRelease", "onReleaseOutside", "onRollOut", "onRollOver",
    "onUnload", "pop", "pow", "prototype", "push", "ra", "random", "rb", "reverse", "right",
    "round", "send", "sendAndLoad", "setDate", "setFullYear", "setHours", "setMilliseconds",
    "setMinutes", "setMonth", "setRGB", "setSeconds", "setTime", "setTransform", "setUTCDate",
    "setUTCFullYear", "setUTCHours", "setUTCMilliseconds", "setUTCMinutes", "setUTCMonth",
    "setUTCSeconds", "setYear", "shift", "sin", "slice", "sort", "sortOn", "Sound", "splice",
    "split", "sqrt", "string", "substr", "substring", "super", "tan", "target", "TextFormat",
    "this", "toLowerCase", "toString", "toUpperCase", "true", "undefined", "undefKey",
    "unshift", "UTC", "xMax", "xMin", "XML", "yMax", "yMin",
};

VexString gNames[VexNames::kCount];
StringValue** gBuckets = nullptr;
int32_t gBucketCount = 0;

StringValue*& BucketOf(uint16_t hash) { return gBuckets[hash % gBucketCount]; }

}  // namespace

namespace VexNames {

const VexString& Get(int index) { return gNames[index]; }

void Build(int32_t bucketCount) {
  for (int i = 0; i < kCount; ++i) {
    gNames[i].Assign(kNameTexts[i]);
  }
  // At least one bucket, so that the modulus in BucketOf has a nonzero divisor.
  gBucketCount = bucketCount < 1 ? 1 : bucketCount;
  const uint32_t bytes = gBucketCount * sizeof(StringValue*);
  gBuckets = static_cast<StringValue**>(VexStringAlloc(bytes));
  std::memset(gBuckets, 0, bytes);
}

}  // namespace VexNames

namespace VexInternTable {

namespace {

// The count sticks at 63: a value with 62 users goes to 63 on the next Intern, and from then on
// neither this nor Release changes it, so it stays linked until Destroy.
void RaiseUsers(StringValue* value) {
  const uint32_t users = value->TableRefs();
  if (users != VexHeader::kPermanentTableRefs) {
    value->SetTableRefs(users + 1);
  }
}

}  // namespace

StringValue* Intern(const char* text) {
  const uint32_t length = std::strlen(text);
  const uint16_t hash = VexHashText(text, length);
  StringValue*& head = BucketOf(hash);
  for (StringValue* value = head; value != nullptr; value = value->nextFree) {
    // Bytes are compared exactly, so "onLoad" and "onload" get separate values even though member
    // lookup ignores case.
    if (value->text.Data()->hash == hash && value->text.Length() == length &&
        std::memcmp(value->text.Text(), text, length) == 0) {
      RaiseUsers(value);
      return value;
    }
  }
  StringValue* value = TakeStringValueCell();
  if (!value->text.AssignBytes(text, length)) {
    return nullptr;  // too long for a string record
  }
  // The search above reads the stored hash straight from the record, and Release finds the bucket
  // by it, so it is computed before the value is linked.
  value->text.ComputeHash();
  value->nextFree = head;
  head = value;
  value->AddRef();
  RaiseUsers(value);
  return value;
}

void Release(StringValue* value) {
  const uint32_t users = value->TableRefs();
  if (users == VexHeader::kPermanentTableRefs || users == 0) {
    return;
  }
  value->SetTableRefs(users - 1);
  if (users != 1) {
    return;
  }
  // Reached when the last user leaves. The walk keeps the address of the link, not the node, so a
  // head and a middle entry are unlinked the same way.
  StringValue** link = &BucketOf(value->text.Hash());
  while (*link != nullptr && *link != value) {
    link = &(*link)->nextFree;
  }
  if (*link == value) {
    *link = value->nextFree;
  }
  value->nextFree = nullptr;
  value->Release();
}

void Destroy() {
  for (int32_t i = 0; i < gBucketCount; ++i) {
    StringValue* value = gBuckets[i];
    if (value == nullptr) {
      continue;
    }
    gBuckets[i] = nullptr;
    while (value != nullptr) {
      // Read before the release, which may destroy the value and reuse its link.
      StringValue* next = value->nextFree;
      value->nextFree = nullptr;
      value->Release();
      value = next;
    }
    // Values whose count reaches zero may be parked on the delayed-release list; emptying it after
    // each non-empty bucket makes room for the next chain.
    if (gVexDelayedRelease != nullptr) {
      gVexDelayedRelease->Flush();
    }
  }
  if (gBuckets != nullptr) {
    VexStringFree(gBuckets, gBucketCount * sizeof(StringValue*));
  }
  gBuckets = nullptr;
  gBucketCount = 0;
  for (VexString& name : gNames) {
    name = VexString();
  }
}

int32_t BucketCount() { return gBucketCount; }

}  // namespace VexInternTable
