// The object model: the one-word header every script value starts with, the
// class's explicit table of operations after it, reference counting with
// saturation, the delayed-release list and the recycled value cells.
#pragma once

#include <cstdint>

class VexString;
struct VexMemberTable;

enum class VexValueType : uint8_t {
  String = 1,
  Undefined = 3,
  Register = 4,
  Boolean = 5,
  Number = 6,
  Integer = 7,
  Lookup = 8,
  Native = 9,
  Extern = 11,
  Shape = 12,
  Sprite = 13,
  Button = 14,
  TextField = 15,
  StaticText = 16,
  Morph = 17,
  Level = 18,
  EmptyLevel = 19,
  Activation = 20,
  Sound = 21,
  Array = 22,
  Math = 23,
  Key = 24,
  Global = 25,
  Color = 26,
  Object = 27,
  Prototype = 28,
  Date = 29,
  MovieClipObject = 30,
  XMLNode = 32,
  XML = 33,
  XMLAttributes = 34,
  LoadVars = 35,
  TextFormat = 36,
  Extension = 37,
  GlobalExtension = 38,
  Stage = 39,
  Error = 41,
  StringObject = 42,
  ActionFunction = 43,
  ActionFunction2 = 44,
  ClipEventFunction = 45,
  DisplayListHead = 46,
};

inline constexpr int kVexValueTypeCount = 128;

namespace VexHeader {
inline constexpr uint32_t kAllocated = 1u << 0;
inline constexpr uint32_t kMark = 1u << 1;
inline constexpr uint32_t kQueued = 1u << 2;
inline constexpr uint32_t kDefined = 1u << 4;
inline constexpr uint32_t kDelayReleasable = 1u << 5;
inline constexpr int kCountShift = 6;
inline constexpr uint32_t kCountMask = 0xFFFu << kCountShift;
inline constexpr uint32_t kMaxCount = 4095;
inline constexpr int kTableRefShift = 18;
inline constexpr uint32_t kTableRefMask = 0x3Fu << kTableRefShift;
inline constexpr uint32_t kPermanentTableRefs = 63;
inline constexpr uint32_t kSaturated = 1u << 24;
inline constexpr int kTypeShift = 25;
inline constexpr uint32_t kTypeMask = 0x7Fu << kTypeShift;
}  // namespace VexHeader
// The collector and the pool walk read these bits directly.
static_assert(VexHeader::kTypeMask == 0xFE000000u && VexHeader::kSaturated == 0x01000000u);
static_assert(VexHeader::kTableRefMask == 0x00FC0000u && VexHeader::kCountMask == 0x0003FFC0u);
static_assert(VexHeader::kDelayReleasable == 0x20u && VexHeader::kDefined == 0x10u &&
              VexHeader::kQueued == 0x4u && VexHeader::kMark == 0x2u &&
              VexHeader::kAllocated == 0x1u);

struct VexObject;

// The class's table of operations, in slot order after an empty first slot.
struct VexObjectOps {
  void* unusedSlot0;
  void (*addRef)(VexObject* self);                                              // 1
  void (*release)(VexObject* self);                                             // 2
  void (*destroy)(VexObject* self);                                             // 3
  VexMemberTable* (*getMemberTable)(VexObject* self);                           // 4
  int (*isScriptObject)(VexObject* self);                                       // 5
  int (*getProtoFlag)(VexObject* self);                                         // 6
  void (*setProtoFlag)(VexObject* self, int flag);                              // 7
  VexObject* (*getBuiltinMember)(VexObject* self, VexObject* object, const VexString& name);  // 8
  int (*setBuiltinMember)(VexObject* self, VexObject* object, const VexString& name,
                          VexObject* value);                                    // 9
  void (*free)(VexObject* self);                                                // 10
  void (*preDestroy)(VexObject* self);                                          // 11
  void (*releaseReferences)(VexObject* self);                                   // 12
  int (*isCollectable)(VexObject* self);                                        // 13
  void (*markChildren)(VexObject* self);                                        // 14
  void (*deleteObject)(VexObject* self, uint32_t flags);                        // 15
};
static_assert(sizeof(VexObjectOps) == 16 * 4);

inline constexpr uint32_t kVexDeleteFreeMemory = 1;

struct VexObject {
  uint32_t header;
  const VexObjectOps* ops;

  VexValueType Type() const {
    return static_cast<VexValueType>((header & VexHeader::kTypeMask) >> VexHeader::kTypeShift);
  }
  bool Is(VexValueType type) const { return Type() == type; }
  bool IsDefined() const { return (header & VexHeader::kDefined) != 0; }
  bool IsDefinedOf(VexValueType type) const { return IsDefined() && Is(type); }
  uint32_t RefCount() const { return (header & VexHeader::kCountMask) >> VexHeader::kCountShift; }
  void SetRefCount(uint32_t count) {
    header = (header & ~VexHeader::kCountMask) | (count << VexHeader::kCountShift);
  }
  uint32_t TableRefs() const {
    return (header & VexHeader::kTableRefMask) >> VexHeader::kTableRefShift;
  }
  void SetTableRefs(uint32_t count) {
    header = (header & ~VexHeader::kTableRefMask) | (count << VexHeader::kTableRefShift);
  }
  bool Has(uint32_t bit) const { return (header & bit) != 0; }
  void Set(uint32_t bit) { header |= bit; }
  void Clear(uint32_t bit) { header &= ~bit; }

  void AddRef() { ops->addRef(this); }
  void Release() { ops->release(this); }
  void Destroy() { ops->destroy(this); }
  VexMemberTable* GetMemberTable() { return ops->getMemberTable(this); }
  bool IsScriptObject() { return ops->isScriptObject(this) != 0; }
  VexObject* GetBuiltinMember(const VexString& name) {
    return ops->getBuiltinMember(this, this, name);
  }
  int SetBuiltinMember(const VexString& name, VexObject* value) {
    return ops->setBuiltinMember(this, this, name, value);
  }
  bool IsCollectable() { return ops->isCollectable(this) != 0; }

  // Conversions; every value type has an answer.
  static int32_t ToInteger(VexObject* value);
  static float ToNumber(VexObject* value);
  static int ToBoolean(VexObject* value);
  static void ToString(VexObject* value, VexString& out);
  // The text with its terminating zero, cut to fit the buffer; the answer
  // is the text's full length.
  static uint32_t ToText(VexObject* value, char* buffer, uint32_t bufferSize);
  static void MembersToUrlText(VexObject* object, VexString& out);
  static void MembersToControlText(VexObject* instance, VexString& out);
};
static_assert(sizeof(VexObject) == 8);

// Root behaviour, for classes to compose their tables from.
namespace VexRoot {
void AddRef(VexObject* self);
void Release(VexObject* self);
void Destroy(VexObject* self);
VexMemberTable* NoMemberTable(VexObject* self);
int No(VexObject* self);
int Yes(VexObject* self);
void SetProtoFlagNothing(VexObject* self, int flag);
VexObject* NoBuiltinMember(VexObject* self, VexObject* object, const VexString& name);
int NoBuiltinStore(VexObject* self, VexObject* object, const VexString& name, VexObject* value);
void Free(VexObject* self);
void Nothing(VexObject* self);
void DeleteCell(VexObject* self, uint32_t flags);  // returns a cell to the string/value pool
}  // namespace VexRoot

enum class VexQueuing {
  Queued,             // the standard pattern
  NotQueued,          // delay-releasable but never pushed at construction
  NotDelayReleasable  // neither pushed nor delay-releasable
};
// Construction steps 1 to 5 on a fresh block: type, operations, counts, flags,
// queued for delayed release when the list has room.
void VexConstruct(VexObject* object, VexValueType type, const VexObjectOps* ops,
                  VexQueuing queuing = VexQueuing::Queued);
// Queues a new or recycled object on the delayed-release list when it has room.
void VexQueueForRelease(VexObject* object);

struct VexDelayedReleaseList {
  int32_t capacity;
  int32_t top;
  VexObject** items;

  static VexDelayedReleaseList* Create(int32_t capacity);
  static void Destroy(VexDelayedReleaseList* list, bool freeRecord);
  void Flush();
  bool IsFull() const { return top >= capacity; }
};
static_assert(sizeof(VexDelayedReleaseList) == 12);

extern VexDelayedReleaseList* gVexDelayedRelease;
// Set while the collector releases unreachable objects.
extern uint8_t gVexCollecting;

// Number, Integer and Boolean cells; while a cell is free its value word
// links it to the next free cell.
struct NumberValue : VexObject {
  union {
    float value;
    NumberValue* nextFree;
  };
  struct FreeList {
    static void Destroy();
  };
};
struct IntegerValue : VexObject {
  union {
    int32_t value;
    IntegerValue* nextFree;
  };
  struct FreeList {
    static void Destroy();
  };
};
struct BooleanValue : VexObject {
  union {
    uint8_t value;
    BooleanValue* nextFree;
  };
  struct FreeList {
    static void Destroy();
  };
};
static_assert(sizeof(NumberValue) == 12 && sizeof(IntegerValue) == 12 &&
              sizeof(BooleanValue) == 12);

NumberValue* MakeNumberValue(float value);
IntegerValue* MakeIntegerValue(int32_t value);
BooleanValue* MakeBooleanValue(bool value);
int VexFreeListLength(VexValueType cellType);

// Per-type block sizes of the collectable-object pool.
uint32_t VexObjectSize(const VexObject* object);
// Fills the size table; the answer is the largest entry.
uint32_t VexSetupSizeClasses();

namespace VexObjectKind {
bool IsObjectType(const VexObject* value);
bool IsDisplayInstance(const VexObject* value);  // types 12 to 19
bool IsScriptFunction(const VexObject* value);   // types 43 to 45
}  // namespace VexObjectKind
