// Conversions of script values and the text forms of member lists. The
// conversions themselves are VexObject::ToInteger, ToNumber, ToBoolean,
// ToString and ToText (object.h).
#pragma once

#include <cstdint>

#include "vex/runtime/object.h"

class VexString;

// The runtime's decimal parse: sign, digits, fraction, exponent.
float VexStringToNumber(const char* text);
// 1 when the value is not a number in the script's sense.
int VexIsNaN(VexObject* value);

namespace VexRuntime {
int GetMovieVersion();
void SetMovieVersion(int version);
}  // namespace VexRuntime

// Classes whose text form is computed elsewhere (display instances, Array,
// Date, Error) register it here; until then they print "[Type=0x..]".
using VexTextForm = void (*)(VexObject* value, VexString& out);
void VexSetTextForm(VexValueType type, VexTextForm form);
