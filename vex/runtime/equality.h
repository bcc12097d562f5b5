// The equality operators of the later action set. A is the value below the
// top of the stack, B the top value.
#pragma once

#include "vex/runtime/object.h"

struct VexVM;
struct VexRunFrame;

bool VexEquals2(VexObject* a, VexObject* b);
bool VexStrictEquals(VexObject* a, VexObject* b);

// Opcode handlers 0x49 and 0x66: the two operands are replaced by a Boolean.
// With fewer than two values on the stack nothing is read or pushed.
void ActionEquals2(VexVM* vm, VexRunFrame* frame);
void ActionStrictEquals(VexVM* vm, VexRunFrame* frame);
