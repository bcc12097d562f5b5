// Built-in member binding shared by the built-in classes: member names
// hashed to small ids, native functions and the per-class cache of them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "vex/runtime/script_object.h"

// A native routine: the this object and the argument count; the arguments
// sit on the value stack with argument 1 on top. Never answers null.
using VexNativeCallback = VexObject* (*)(VexObject* self, int32_t argumentCount);

struct NativeFunction : PlainObject {
  VexNativeCallback callback;

  // Operations are the plain object's.
  static NativeFunction* Create(VexNativeCallback callback);
};

struct BuiltinMember {
  const char* name;
  int32_t id;
};

struct BuiltinAssoc {
  char byte;
  uint8_t value;
};

// Hash of a name: its length plus the association values of its first and
// last bytes. Names that share a hash form a run compared in turn. Built at
// compile time from a class's word list.
template <size_t kWords, size_t kTableSize>
class BuiltinMemberHash {
 public:
  constexpr BuiltinMemberHash(std::initializer_list<BuiltinAssoc> assoc,
                              const std::array<BuiltinMember, kWords>& words) {
    for (auto& value : assoc_) {
      value = static_cast<uint8_t>(kTableSize);
    }
    for (const BuiltinAssoc& entry : assoc) {
      assoc_[static_cast<uint8_t>(entry.byte)] = entry.value;
    }
    minLength_ = 0xFFFF;
    maxLength_ = 0;
    for (const BuiltinMember& word : words) {
      const uint32_t length = Length(word.name);
      minLength_ = length < minLength_ ? length : minLength_;
      maxLength_ = length > maxLength_ ? length : maxLength_;
    }
    // Words sorted by hash, so every run is contiguous.
    size_t at = 0;
    for (size_t hash = 0; hash < kTableSize; ++hash) {
      runStart_[hash] = static_cast<uint8_t>(at);
      for (const BuiltinMember& word : words) {
        if (HashOf(word.name, Length(word.name)) == static_cast<int32_t>(hash)) {
          words_[at++] = word;
        }
      }
      runCount_[hash] = static_cast<uint8_t>(at - runStart_[hash]);
    }
  }

  const BuiltinMember* Lookup(const char* name, uint32_t length) const {
    if (length < minLength_ || length > maxLength_) {
      return nullptr;
    }
    const int32_t hash = HashOf(name, length);
    if (hash < 0 || hash >= static_cast<int32_t>(kTableSize)) {
      return nullptr;
    }
    for (size_t i = runStart_[hash]; i < size_t{runStart_[hash]} + runCount_[hash]; ++i) {
      const BuiltinMember& word = words_[i];
      if (word.name[0] == name[0] && std::strcmp(word.name + 1, name + 1) == 0) {
        return &word;
      }
    }
    return nullptr;
  }

 private:
  static constexpr uint32_t Length(const char* text) {
    uint32_t n = 0;
    while (text[n] != 0) {
      ++n;
    }
    return n;
  }
  constexpr int32_t HashOf(const char* name, uint32_t length) const {
    return static_cast<int32_t>(length + assoc_[static_cast<uint8_t>(name[0])] +
                                assoc_[static_cast<uint8_t>(name[length - 1])]);
  }

  std::array<uint8_t, 256> assoc_{};
  uint32_t minLength_ = 0;
  uint32_t maxLength_ = 0;
  std::array<BuiltinMember, kWords> words_{};
  std::array<uint8_t, kTableSize> runStart_{};
  std::array<uint8_t, kTableSize> runCount_{};
};

// One cache word per method: made on first read with a table reference and
// one reference of the cache's own, kept until the class releases it.
NativeFunction* VexCachedNative(NativeFunction*& word, VexNativeCallback callback);
void VexReleaseCachedNative(NativeFunction*& word);
