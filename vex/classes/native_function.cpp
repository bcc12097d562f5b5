/*
 * Creates native function objects in the object pool and keeps one per cache word, so repeated
 * reads share an object until its release.
 */
#include "vex/classes/native_function.h"

#include "vex/runtime/pool.h"

NativeFunction* NativeFunction::Create(VexNativeCallback callback) {
  auto* function =
      static_cast<NativeFunction*>(gVexObjectPool->AllocObject(sizeof(NativeFunction)));
  function->ConstructPlainObject(VexValueType::Native, &PlainObject::kOps, 8);
  function->callback = callback;
  return function;
}

NativeFunction* VexCachedNative(NativeFunction*& word, VexNativeCallback callback) {
  if (word == nullptr) {
    NativeFunction* function = NativeFunction::Create(callback);
    function->SetTableRefs(1);
    function->AddRef();
    word = function;
  }
  return word;
}

void VexReleaseCachedNative(NativeFunction*& word) {
  if (NativeFunction* function = word) {
    // Cleared before Release, so the word never refers to an object already given up.
    word = nullptr;
    function->Release();
  }
}
