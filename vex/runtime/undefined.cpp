/*
 * Builds the one undefined value as a pool cell whose reference count never moves, so holders may
 * copy its pointer without counting.
 */
#include "vex/runtime/undefined.h"

#include "vex/runtime/pool.h"

VexObject* gVexUndefined = nullptr;

namespace {
void PinnedCount(VexObject*) {}
}  // namespace

const VexObjectOps UndefinedValue::kOps = {
    nullptr,
    PinnedCount,
    PinnedCount,
    VexRoot::Destroy,
    VexRoot::NoMemberTable,
    VexRoot::No,
    VexRoot::No,
    VexRoot::SetProtoFlagNothing,
    VexRoot::NoBuiltinMember,
    VexRoot::NoBuiltinStore,
    VexRoot::Free,
    VexRoot::Nothing,
    VexRoot::Nothing,
    VexRoot::No,
    VexRoot::Nothing,
    VexRoot::DeleteCell,
};

void UndefinedValue::Create() {
  auto* cell = static_cast<UndefinedValue*>(VexStringAlloc(sizeof(UndefinedValue)));
  cell->header = 0;
  // The header is zeroed first; the defined bit is cleared and the count pinned before the global
  // pointer exposes the cell.
  VexConstruct(cell, VexValueType::Undefined, &kOps);
  cell->Clear(VexHeader::kDefined);
  cell->SetRefCount(VexHeader::kMaxCount);
  gVexUndefined = cell;
}

void UndefinedValue::Destroy() {
  if (gVexUndefined != nullptr) {
    gVexUndefined->Destroy();
    // Nulling the pointer makes a second Destroy do nothing.
    gVexUndefined = nullptr;
  }
}
