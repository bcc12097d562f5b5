// Objects that hold members: the common script-object part, the plain
// Object, the prototype made with each function, the activation that holds
// a call's locals, and the base of host-defined extension objects.
#pragma once

#include <cstdint>

#include "vex/runtime/member_table.h"
#include "vex/runtime/object.h"

struct ScriptObject : VexObject {
  VexMemberTable members;

  static const VexObjectOps kOps;
  // Construction of the script-object part on a block of the object pool.
  void ConstructScriptObject(VexValueType type, const VexObjectOps* ops, int32_t capacity,
                             VexQueuing queuing = VexQueuing::Queued);

  static VexMemberTable* GetMembers(VexObject* self);
  static void ReleaseMembers(VexObject* self);
  static void MarkMembers(VexObject* self);
  static void DeleteScriptObject(VexObject* self, uint32_t flags);
};

// Interface count in the low byte, prototype-assigned flag in bit 8, the
// method-call mark in bit 9.
namespace VexObjectFlags {
inline constexpr uint32_t kInterfaceCountMask = 0xFF;
inline constexpr uint32_t kProtoAssigned = 1u << 8;
inline constexpr uint32_t kInMethodCall = 1u << 9;
}  // namespace VexObjectFlags

struct PlainObject : ScriptObject {
  uint32_t flags;

  static const VexObjectOps kOps;
  static PlainObject* Create();
  void ConstructPlainObject(VexValueType type, const VexObjectOps* ops, int32_t capacity,
                            VexQueuing queuing = VexQueuing::Queued);

  static int GetProtoFlag(VexObject* self);
  static void SetProtoFlag(VexObject* self, int flag);
  // Answers only "registerClass", spelt exactly.
  static VexObject* BuiltinMember(VexObject* self, VexObject* object, const VexString& name);
};

struct PrototypeObject : ScriptObject {
  VexObject* constructorLink;

  static const VexObjectOps kOps;
  // Neither queued nor delay-releasable.
  static PrototypeObject* Create();
};

struct ActivationObject : ScriptObject {
  ActivationObject* enclosing;

  static const VexObjectOps kOps;
  static ActivationObject* Create(int32_t capacity, ActivationObject* enclosing);
};

struct ExtensionObject;
struct ExtensionObjectOps {
  VexObjectOps base;
  const char* (*getClassName)(ExtensionObject* self);  // 16
  void (*registerNatives)(ExtensionObject* self);      // 17
};

// The base of host-defined objects; the derived class states its size.
struct ExtensionObject : VexObject {
  VexMemberTable* table;
  uint32_t byteSize;

  static void ConstructExtension(ExtensionObject* self, const ExtensionObjectOps* ops,
                                 int32_t capacity, uint32_t byteSize);
  static ExtensionObject* Create(const ExtensionObjectOps* ops, int32_t capacity,
                                 uint32_t byteSize);
  void SetMemberByText(const char* name, VexObject* value);
  const char* GetClassName() { return Ops()->getClassName(this); }
  void RegisterNatives() { Ops()->registerNatives(this); }
  const ExtensionObjectOps* Ops() const { return reinterpret_cast<const ExtensionObjectOps*>(ops); }

  // The root-and-table operations that derived tables start from.
  static VexMemberTable* GetTable(VexObject* self);
  static VexObject* GetOwnMember(VexObject* self, VexObject* object, const VexString& name);
  static int StoreIfAbsent(VexObject* self, VexObject* object, const VexString& name,
                           VexObject* value);
  static void ReleaseTableValues(VexObject* self);
  static void MarkTable(VexObject* self);
  static void DeleteExtension(VexObject* self, uint32_t flags);
};

// The registerClass native and the Object prototype, made with the globals;
// null until then.
extern VexObject* gVexRegisterClassNative;
extern VexObject* gVexObjectPrototype;
