/*
 * Exercises script functions from creation through call to release, along with the register
 * windows, prototypes and extension objects they rely on. The fixture supplies a root level, a
 * global object and recorded host callbacks, and CallWith plays the interpreter: it opens a
 * register window, enters the activation, binds arguments, runs a lambda as the body and unwinds.
 * Tests look at registers and at the current activation inside that lambda, because both are gone
 * once the call returns. Reference counts and hold counts then show what outlives the call.
 */
#include <map>
#include <string>

#include "fake_host.h"
#include "vex/classes/string_value.h"
#include "vex/runtime/function.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/script_object.h"
#include "vex/runtime/undefined.h"
#include "vex/runtime/vm.h"

namespace {

// The movie player's and interpreter's side, recorded.
std::map<VexObject*, int> gHolds;
// The fixture owns one reference to this object; LevelOf returns it for whatever target it is
// given.
VexObject* gLevel0 = nullptr;

VexObject* LevelOf(VexObject*) { return gLevel0; }
void RaiseHold(VexObject* level) { ++gHolds[level]; }
void DropHold(VexObject* level) { --gHolds[level]; }
// Answers just the exact text "this", with the scope it was handed, and null for other names.
VexObject* ResolveThis(VexObject* scope, const VexString& name, VexObject*) {
  return std::string(name.Text()) == "this" ? scope : nullptr;
}

// The body sits directly behind the record because a function's code is expected there: GetCode
// must return the address of body.
struct Definition2 {
  FunctionRecord2 record;
  uint8_t body[4];
};

// Same layout for the older record, which names its parameters through a plain array and has no
// register assignments.
struct Definition1 {
  FunctionRecord record;
  uint8_t body[4];
};

class FunctionTest : public VexRuntimeTest {
 protected:
  void SetUp() override {
    VexRuntimeTest::SetUp();
    gHolds.clear();
    PlainObject* level = PlainObject::Create();
    // A new object starts with a count of 0 and is queued, so without this reference the next
    // flush would destroy it.
    level->AddRef();
    gLevel0 = level;
    PlainObject* global = PlainObject::Create();
    global->AddRef();
    gVexGlobalObject = global;
    gVexFunctionHost = {LevelOf, RaiseHold, DropHold, ResolveThis};
  }
  void TearDown() override {
    // The callbacks are cleared while the level still exists, so none of them can hand out a
    // released level afterwards.
    gVexFunctionHost = {nullptr, nullptr, nullptr, nullptr};
    gLevel0->Release();
    gLevel0 = nullptr;
    gVexGlobalObject->Release();
    gVexGlobalObject = nullptr;
    VexRuntimeTest::TearDown();
  }

  // A call as the interpreter makes it, with a body that runs `body`.
  template <typename Body>
  void CallWith(ScriptFunction* function, VexObject* self, std::vector<VexObject*> args,
                Body body) {
    // The calls nest: the window opens first and closes last, and save carries the caller's
    // activation state from EnterActivation to LeaveActivation. Leaving must come before the frame
    // is popped.
    const int32_t window = VexVM::PushRegisterFrame(&gVexVM);
    VexConstantPool pool;
    function->GetConstantPool(&pool);
    VexActivationSave save{};
    function->EnterActivation(&save, self);
    const int32_t params = function->GetParamCount();
    // Stops at the shorter of the two lists: surplus arguments are ignored and missing ones leave
    // their parameter unset.
    for (int32_t i = 0; i < params && i < static_cast<int32_t>(args.size()); ++i) {
      function->SetArgument(args[i], i);
    }
    body();
    function->LeaveActivation(&save);
    VexVM::PopRegisterFrame(&gVexVM, window);
  }

  // Takes the count up and back down to 0, because a function is not queued by construction and a
  // flush alone would never reach one that had no reference.
  void Release(VexObject* function) {
    function->AddRef();
    function->Release();
    Flush();
  }
};

TEST_F(FunctionTest, DefineFunction2PreloadsThisAndGlobalAndBindsParameters) {
  // A non-zero register number puts the argument in that register, so x lands in register 3.
  // Register 0 means the argument becomes a named member of the activation, as y does.
  const FunctionParam2 params[] = {{3, "x"}, {0, "y"}};
  Definition2 definition = {{"f", 2, 0, VexPreload::kThis | VexPreload::kGlobal, params, 4, 0,
                             nullptr},
                            {0x96, 0, 0, 0}};
  PlainObject* target = PlainObject::Create();
  ActionFunction2* f = ActionFunction2::Create(nullptr, &definition.record, target);
  f->AddRef();
  EXPECT_EQ(f->GetCode(), definition.body);
  EXPECT_EQ(f->GetCodeLength(), 4);
  EXPECT_STREQ(f->GetName(), "f");
  IntegerValue* x = MakeIntegerValue(7);
  IntegerValue* y = MakeIntegerValue(8);
  CallWith(f, target, {x, y}, [&] {
    // Preloaded values fill the registers from 1 upwards: this in 1, the global object in 2, which
    // leaves 3 free for x.
    EXPECT_EQ(gVexVM.registerFile.Get(1), target);
    EXPECT_EQ(gVexVM.registerFile.Get(2), gVexGlobalObject);
    EXPECT_EQ(gVexVM.registerFile.Get(3), x);
    ASSERT_NE(gVexCurrentActivation, nullptr);  // made for y only
    EXPECT_EQ(gVexCurrentActivation->members.Get(VexString("y")), y);
    EXPECT_EQ(gVexCurrentActivation->members.Get(VexString("x")), nullptr);
  });
  EXPECT_EQ(gVexCurrentActivation, nullptr);
  // The outer window starts at the same register, so reading it again shows that the call left
  // nothing behind.
  EXPECT_EQ(gVexVM.registerFile.Get(1), gVexUndefined);  // the window was emptied
  EXPECT_EQ(target->RefCount(), 1u);                     // the function's defining target
  f->Release();
  Flush();
}

TEST_F(FunctionTest, CallThatTouchesNoLocalMakesNoActivation) {
  Definition1 definition = {{"g", 0, nullptr, 4, 0, nullptr}, {0, 0, 0, 0}};
  ActionFunction* g = ActionFunction::Create(nullptr, &definition.record, gLevel0);
  g->AddRef();
  // Measured after g exists, so an activation created by the call and not returned would show as a
  // difference.
  const int32_t live = gVexObjectPool->liveCount;
  CallWith(g, gLevel0, {}, [&] { EXPECT_EQ(gVexCurrentActivation, nullptr); });
  EXPECT_EQ(gVexObjectPool->liveCount, live);
  EXPECT_EQ(g->activationSizeHint, 0);
  g->Release();
  Flush();
}

// The first call grows its activation and the function records the capacity reached; the second
// call starts at that size and avoids the rehashing.
TEST_F(FunctionTest, ActivationRemembersTheCapacityItReached) {
  const char* names[] = {"p"};
  Definition1 definition = {{"h", 1, names, 4, 0, nullptr}, {0, 0, 0, 0}};
  ActionFunction* h = ActionFunction::Create(nullptr, &definition.record, gLevel0);
  h->AddRef();
  CallWith(h, gLevel0, {MakeIntegerValue(1)}, [&] {
    ASSERT_NE(gVexCurrentActivation, nullptr);
    // One parameter gives the smallest table seen here, 4 slots.
    EXPECT_EQ(gVexCurrentActivation->members.capacity, 4);
    // Twenty locals plus p make 21 names, more than 16 slots can hold, so the table has to reach
    // 32.
    for (int i = 0; i < 20; ++i) {
      gVexCurrentActivation->members.Set(VexString(("local" + std::to_string(i)).c_str()),
                                         MakeIntegerValue(i));
    }
  });
  EXPECT_EQ(h->activationSizeHint, 32);
  CallWith(h, gLevel0, {MakeIntegerValue(2)}, [&] {
    EXPECT_EQ(gVexCurrentActivation->members.capacity, 32);
  });
  h->Release();
  Flush();
}

TEST_F(FunctionTest, NestedFunctionKeepsTheOuterActivationAfterTheCallReturns) {
  const char* names[] = {"v"};
  Definition1 outerDefinition = {{"outer", 1, names, 4, 0, nullptr}, {0, 0, 0, 0}};
  Definition1 innerDefinition = {{"inner", 0, nullptr, 4, 0, nullptr}, {0, 0, 0, 0}};
  ActionFunction* outer = ActionFunction::Create(nullptr, &outerDefinition.record, gLevel0);
  outer->AddRef();
  ActionFunction* inner = nullptr;
  NumberValue* value = MakeNumberValue(4.5f);
  CallWith(outer, gLevel0, {value}, [&] {
    // Created while the outer call is running, so it captures the outer function's current
    // activation as its scope.
    inner = ActionFunction::Create(outer, &innerDefinition.record, gLevel0);
    inner->AddRef();
  });
  // The outer call has ended, so this flush would destroy its activation if the inner function did
  // not hold a reference to it.
  Flush();
  ASSERT_NE(inner->capturedScope, nullptr);
  EXPECT_EQ(inner->capturedScope->members.Get(VexString("v")), value);
  CallWith(inner, gLevel0, {}, [&] {
    // The inner function has no parameters and would run without an activation, so one is
    // requested to see what it is linked to.
    inner->EnsureActivation();
    EXPECT_EQ(gVexCurrentActivation->enclosing, inner->capturedScope);
  });
  inner->Release();
  outer->Release();
  Flush();
}

TEST_F(FunctionTest, FunctionsHoldTheirLevelUntilTheyRelease) {
  Definition1 definition = {{"k", 0, nullptr, 4, 0, nullptr}, {0, 0, 0, 0}};
  // The target is not a level itself; the function still gets gLevel0, because it asks the host
  // callback for its level.
  PlainObject* notAnInstance = PlainObject::Create();
  ActionFunction* k = ActionFunction::Create(nullptr, &definition.record, notAnInstance);
  EXPECT_EQ(k->level, gLevel0);
  EXPECT_EQ(gHolds[gLevel0], 1);
  // The copy shares the definition and the prototype object but takes its own hold on the level,
  // raising the count from 1 to 2.
  ScriptFunction* copy = k->Instantiate(gLevel0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Type(), VexValueType::ActionFunction);
  EXPECT_EQ(static_cast<ActionFunction*>(copy)->definition, &definition.record);
  EXPECT_EQ(copy->members.prototype, k->members.prototype);
  EXPECT_EQ(copy->definingTarget, gLevel0);
  EXPECT_EQ(gHolds[gLevel0], 2);
  // Each function drops its own hold when destroyed, so the count returns to 0 only after both are
  // released.
  Release(copy);
  Release(k);
  EXPECT_EQ(gHolds[gLevel0], 0);
}

TEST_F(FunctionTest, FunctionsComeWithAPrototypeClipEventsDoNot) {
  Definition1 definition = {{"m", 0, nullptr, 4, 0, nullptr}, {0, 0, 0, 0}};
  ActionFunction* m = ActionFunction::Create(nullptr, &definition.record, gLevel0);
  EXPECT_FALSE(m->Has(VexHeader::kQueued));  // never pushed by construction
  ASSERT_NE(m->members.prototype, nullptr);
  EXPECT_EQ(m->members.prototype->Type(), VexValueType::Prototype);
  const uint8_t code[] = {0};
  // The constant pool handed to Create is kept by pointer: GetConstantPool must give back this
  // very array.
  VexObject* entries[1] = {gVexUndefined};
  ClipEventFunction* clip =
      ClipEventFunction::Create(code, 1, {1, entries}, "onClipEvent", gLevel0, nullptr);
  EXPECT_EQ(clip->members.prototype, nullptr);
  // Clip event functions cannot be copied, so callers of Instantiate have to expect null.
  EXPECT_EQ(clip->Instantiate(gLevel0), nullptr);
  EXPECT_EQ(clip->GetParamCount(), 0);
  VexConstantPool pool;
  clip->GetConstantPool(&pool);
  EXPECT_EQ(pool.count, 1);
  EXPECT_EQ(pool.entries, entries);
  Release(m);
  Flush();
}

TEST_F(FunctionTest, PrototypeAnswersTheConstructorOnlyByItsExactName) {
  PrototypeObject* prototype = PrototypeObject::Create();
  prototype->AddRef();
  PlainObject* constructor = PlainObject::Create();
  // The return value tells whether the name was handled: 1 here, 0 below for a name the prototype
  // does not know.
  EXPECT_EQ(prototype->SetBuiltinMember(VexString("__constructor__"), constructor), 1);
  EXPECT_EQ(prototype->GetBuiltinMember(VexString("__constructor__")), constructor);
  // Member names normally match without regard to case, but this lookup compares exactly.
  EXPECT_EQ(prototype->GetBuiltinMember(VexString("__Constructor__")), nullptr);
  EXPECT_EQ(prototype->SetBuiltinMember(VexString("other"), constructor), 0);
  // One reference from the accepted store; the refused one must not have added another.
  EXPECT_EQ(constructor->RefCount(), 1u);
  prototype->Release();
  Flush();
}

TEST_F(FunctionTest, RegisterWindowsReleaseTheirValues) {
  StringValue* value = MakeStringValue("kept in a register");
  // PushWindow returns the previous window start, which the matching PopWindow needs to restore
  // it, so windows are popped in reverse order.
  const int32_t outer = gVexVM.registerFile.PushWindow();
  gVexVM.StoreRegister(2, value);
  EXPECT_EQ(value->RefCount(), 1u);
  const int32_t inner = gVexVM.registerFile.PushWindow();
  EXPECT_EQ(gVexVM.registerFile.windowStart, 3);  // after the used registers
  // Index 0 is relative to the new window, so this writes another register and leaves the outer
  // window's register 2 untouched.
  gVexVM.StoreRegister(0, value);
  EXPECT_EQ(value->RefCount(), 2u);
  gVexVM.registerFile.PopWindow(inner);
  EXPECT_EQ(value->RefCount(), 1u);
  EXPECT_EQ(gVexVM.registerFile.Get(2), value);
  EXPECT_FALSE(gVexVM.registerFile.Store(1000, value));  // past the file: dropped
  gVexVM.registerFile.PopWindow(outer);
  EXPECT_EQ(gVexVM.registerFile.windowStart, 0);
  // The value has no owner now but stays readable, since it is only destroyed by the flush below.
  EXPECT_EQ(value->RefCount(), 0u);
  Flush();
}

TEST_F(FunctionTest, PopRegisterFrameDropsAnUncaughtException) {
  const int32_t window = VexVM::PushRegisterFrame(&gVexVM);
  StringValue* thrown = MakeStringValue("error");
  // Assigning the field directly counts nothing, so this supplies the reference the pending
  // exception is expected to own. Popping the frame gives it up, from 1 to 0.
  thrown->AddRef();
  gVexVM.pendingException = thrown;
  VexVM::PopRegisterFrame(&gVexVM, window);
  EXPECT_EQ(gVexVM.pendingException, nullptr);
  EXPECT_EQ(thrown->RefCount(), 0u);
  Flush();
}

// A host-defined object of its own size with its own member table.
struct Gadget : ExtensionObject {
  // Makes the object larger than its base, so that code using the base size instead of the
  // recorded one would be caught.
  int32_t extra[5];
};
const char* GadgetName(ExtensionObject*) { return "Gadget"; }
void GadgetNatives(ExtensionObject* self) { self->SetMemberByText("version", MakeIntegerValue(2)); }
// Combines the stock root and extension handlers with two functions of its own. The order of
// entries has to match the operations struct, as they are set by position.
const ExtensionObjectOps kGadgetOps = {
    {nullptr, VexRoot::AddRef, VexRoot::Release, VexRoot::Destroy, ExtensionObject::GetTable,
     VexRoot::Yes, VexRoot::No, VexRoot::SetProtoFlagNothing, ExtensionObject::GetOwnMember,
     ExtensionObject::StoreIfAbsent, VexRoot::Free, VexRoot::Nothing,
     ExtensionObject::ReleaseTableValues, VexRoot::Yes, ExtensionObject::MarkTable,
     ExtensionObject::DeleteExtension},
    GadgetName,
    GadgetNatives,
};

TEST_F(FunctionTest, ExtensionObjectKeepsItsFirstMemberValue) {
  // Five expected members are raised to the next power of two, 8 slots, and the size passed here
  // is what a heap walk later steps by.
  ExtensionObject* gadget = ExtensionObject::Create(&kGadgetOps, 5, sizeof(Gadget));
  gadget->AddRef();
  EXPECT_EQ(gadget->table->capacity, 8);
  EXPECT_EQ(VexObjectSize(gadget), sizeof(Gadget));
  EXPECT_STREQ(gadget->GetClassName(), "Gadget");
  gadget->RegisterNatives();
  VexObject* first = gadget->GetBuiltinMember(VexString("version"));
  ASSERT_NE(first, nullptr);
  // The store reports 1, handled, although the old value stays: StoreIfAbsent does not overwrite,
  // and VERSION matches version without regard to case.
  EXPECT_EQ(gadget->SetBuiltinMember(VexString("VERSION"), MakeIntegerValue(3)), 1);
  EXPECT_EQ(gadget->GetBuiltinMember(VexString("version")), first);
  // The walk steps over it by its recorded size and finds the next object.
  PlainObject* after = PlainObject::Create();
  int seen = 0;
  bool afterSeen = false;
  // The size stepped over comes from the object itself, so a wrong one would make the walk miss
  // the object behind the gadget or meet the gadget twice.
  for (void* block = gVexObjectPool->FirstLive(); block != nullptr;
       block = gVexObjectPool->NextLive(block)) {
    seen += block == gadget ? 1 : 0;
    afterSeen = afterSeen || block == after;
  }
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(afterSeen);
  gadget->Release();
  Flush();
}

}  // namespace
