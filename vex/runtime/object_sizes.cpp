// Block sizes per value type, taken from the class layouts. The object-pool
// walk steps over a live object by this size, so every class of a type
// must be exactly this big.
#include "vex/classes/native_function.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/function.h"
#include "vex/runtime/object.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"

namespace {

struct TypeSize {
  VexValueType type;
  uint32_t size;
};

// Classes of the collectable-object pool.
constexpr TypeSize kCollectable[] = {
    {VexValueType::Native, sizeof(NativeFunction)},
    {VexValueType::Activation, sizeof(ActivationObject)},
    {VexValueType::Object, sizeof(PlainObject)},
    {VexValueType::Prototype, sizeof(PrototypeObject)},
    {VexValueType::StringObject, sizeof(StringObject)},
    {VexValueType::ActionFunction, sizeof(ActionFunction)},
    {VexValueType::ActionFunction2, sizeof(ActionFunction2)},
    {VexValueType::ClipEventFunction, sizeof(ClipEventFunction)},
};

// Cells of the string/value pool.
constexpr TypeSize kCells[] = {
    {VexValueType::String, sizeof(StringValue)},
    {VexValueType::Undefined, sizeof(UndefinedValue)},
    {VexValueType::Boolean, sizeof(BooleanValue)},
    {VexValueType::Number, sizeof(NumberValue)},
    {VexValueType::Integer, sizeof(IntegerValue)},
};

struct SizeTable {
  uint32_t sizes[kVexValueTypeCount] = {};
  constexpr SizeTable() {
    for (const TypeSize& entry : kCollectable) {
      sizes[static_cast<int>(entry.type)] = entry.size;
    }
    for (const TypeSize& entry : kCells) {
      sizes[static_cast<int>(entry.type)] = entry.size;
    }
  }
};

constexpr SizeTable kSizes;

static_assert(sizeof(ActionFunction) == sizeof(ActionFunction2),
              "copies for a target share one block size per class");

}  // namespace

uint32_t VexObjectSize(const VexObject* object) {
  if (object->Is(VexValueType::Extension)) {
    return static_cast<const ExtensionObject*>(object)->byteSize;
  }
  return kSizes.sizes[static_cast<int>(object->Type())];
}

uint32_t VexSetupSizeClasses() {
  uint32_t largest = 0;
  for (const TypeSize& entry : kCollectable) {
    largest = entry.size > largest ? entry.size : largest;
  }
  return largest;
}
