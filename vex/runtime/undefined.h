// The undefined singleton: defined bit clear, count pinned at 4095, and its
// AddRef and Release do nothing.
#pragma once

#include "vex/runtime/object.h"

struct UndefinedValue : VexObject {
  static const VexObjectOps kOps;
  static void Create();   // makes gVexUndefined
  static void Destroy();  // returns its cell at runtime stop
};

extern VexObject* gVexUndefined;

inline bool VexIsUndefined(const VexObject* value) { return !value->IsDefined(); }
