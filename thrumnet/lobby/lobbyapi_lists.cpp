// LobbyAPI's eleven lists, their change reports and the front-end's wrapper around list 0.
#include <cstdio>
#include <cstring>

#include "thrumnet/lobby/lobbyapi_internal.h"

// Pairs list 0 with a replaceable function that answers text queries by field name. Destroying the
// wrapper also destroys that list and its records.
struct LobbyListWrapRef {
  int32_t memGroup;
  LobbySortList* list;
  LobbyApiRef* api;
  LobbyListFieldFunc field;
  void* fieldUser;
};

namespace {

constexpr int32_t LIST_HASH_NODES = 1000;
constexpr int32_t LIST_HASH_BUCKETS = 2000;
constexpr int32_t LIST_FIRST_NODES = 100;
constexpr int32_t LIST_GROW_NODES = 100;

bool ValidNumber(int32_t number) { return number >= 0 && number < LOBBY_LIST_COUNT; }

// Frees the records through the list, then returns the hash nodes to their free list; both
// containers stay usable. LobbyHashPopAny goes by bucket and does not read name keys, so it can
// run after records that hold the names are gone.
void EmptySlot(LobbyApiRef* api, LobbyListSlot* slot) {
  if (slot->list != nullptr) {
    while (LobbySortCount(slot->list) > 0) LobbyApiRecordFree(api, LobbySortRemoveAt(slot->list, 0));
  }
  if (slot->hash != nullptr) {
    while (LobbyHashPopAny(slot->hash) != nullptr) {
    }
  }
}

}  // namespace

// The record comes back zero-filled, or null when memory runs out. It must go back through
// LobbyApiRecordFree, which uses the same tag and group.
void* LobbyApiRecordAlloc(LobbyApiRef* api, int32_t size) {
  void* record = NetMemAlloc(size, LOBBY_RECORD_MEMTAG, api->recordGroup);
  if (record != nullptr) std::memset(record, 0, size_t(size));
  return record;
}

void LobbyApiRecordFree(LobbyApiRef* api, void* record) {
  if (record != nullptr) NetMemFree(record, LOBBY_RECORD_MEMTAG, api->recordGroup);
}

// Zero-filling leaves the slots without list, hash and callback. The set is not stored in the api
// here: the caller has to put it in api->lists before LobbyApiListCreate can work.
LobbyListSet* LobbyApiListSetCreate(LobbyApiRef*) {
  const int32_t memGroup = NetMemGroupCurrent();
  auto* set = static_cast<LobbyListSet*>(NetMemAlloc(sizeof(LobbyListSet), LOBBY_LISTSET_MEMTAG, memGroup));
  if (set == nullptr) return nullptr;
  std::memset(set, 0, sizeof(*set));
  set->memGroup = memGroup;
  return set;
}

void LobbyApiListSetDestroy(LobbyApiRef* api) {
  LobbyListSet* set = api->lists;
  if (set == nullptr) return;
  for (int32_t number = 0; number < LOBBY_LIST_COUNT; ++number) {
    if (set->lists[number].list != nullptr) LobbyApiListDestroy(api, number, set->lists[number].list);
  }
  // Cleared after the loop, since LobbyApiListDestroy reaches the slots through api->lists to null
  // them.
  api->lists = nullptr;
  NetMemFree(set, LOBBY_LISTSET_MEMTAG, set->memGroup);
}

void LobbyApiListEmpty(LobbyApiRef* api, LobbyListSet* set, int32_t number) {
  if (set == nullptr || !ValidNumber(number)) return;
  EmptySlot(api, &set->lists[number]);
}

// Calling it again for an existing list keeps the list and its records and just replaces the
// callback and user. Returns null for a bad number, a missing set or lack of memory.
LobbySortList* LobbyApiListCreate(LobbyApiRef* api, int32_t number, LobbyApiCallback callback, void* user) {
  if (api->lists == nullptr || !ValidNumber(number)) return nullptr;
  LobbyListSlot& slot = api->lists->lists[number];
  if (slot.list == nullptr) {
    // LobbyHashCreate and LobbySortCreate take the current memory group, so the set's group is
    // made current around them.
    NetMemGroupPush(api->lists->memGroup);
    slot.hash = LobbyHashCreate(LIST_HASH_NODES, LIST_HASH_BUCKETS);
    slot.list = slot.hash != nullptr ? LobbySortCreate(LIST_FIRST_NODES, LIST_GROW_NODES, 0) : nullptr;
    NetMemGroupPop();
    if (slot.list == nullptr) {
      LobbyHashDestroy(slot.hash);
      slot.hash = nullptr;
      return nullptr;
    }
    LobbySortSetHash(slot.list, slot.hash);
  }
  slot.callback = callback;
  slot.user = user;
  return slot.list;
}

void LobbyApiListDestroy(LobbyApiRef* api, int32_t number, LobbySortList* list) {
  if (list == nullptr) return;
  while (LobbySortCount(list) > 0) LobbyApiRecordFree(api, LobbySortRemoveAt(list, 0));
  // The hash has to be fetched from the list before the list is freed.
  LobbyHashDestroy(LobbySortGetHash(list));
  LobbySortDestroy(list);
  if (api->lists == nullptr || !ValidNumber(number)) return;
  LobbyListSlot& slot = api->lists->lists[number];
  if (slot.list == list) {
    slot.list = nullptr;
    slot.hash = nullptr;
  }
  slot.callback = nullptr;
  slot.user = nullptr;
}

void LobbyApiListReset(LobbyApiRef* api, int32_t number) {
  if (number == -1) {
    for (int32_t each = 0; each < LOBBY_LIST_COUNT; ++each) LobbyApiListEmpty(api, api->lists, each);
    return;
  }
  LobbyApiListEmpty(api, api->lists, number);
}

LobbySortList* LobbyApiListGet(LobbyApiRef* api, int32_t number) {
  if (api->lists == nullptr || !ValidNumber(number) || api->lists->lists[number].hash == nullptr) return nullptr;
  return api->lists->lists[number].list;
}

LobbyHash* LobbyApiListHash(LobbyApiRef* api, int32_t number) {
  if (api->lists == nullptr || !ValidNumber(number)) return nullptr;
  return api->lists->lists[number].hash;
}

// Returns the sort node, not the record. List 0 is searched entry by entry, its records read as
// LobbyRoom. The other lists look the name up in the hash, whose values are taken to be sort
// nodes, so that is what must be stored there.
LobbySortNode* LobbyApiListFind(LobbyApiRef* api, int32_t number, const char* name) {
  LobbySortList* list = LobbyApiListGet(api, number);
  if (list == nullptr || name == nullptr) return nullptr;
  if (number != 0) return static_cast<LobbySortNode*>(LobbyHashFindName(list->hash, name));
  for (int32_t index = 0; index < list->count; ++index) {
    LobbySortNode* node = list->entries[index];
    if (NetStrICmp(static_cast<const LobbyRoom*>(*node)->name, name) == 0) return node;
  }
  return nullptr;
}

void LobbyApiListUpdate(LobbyApiRef* api) {
  if (api->lists == nullptr) return;
  for (int32_t number = 0; number < LOBBY_LIST_COUNT && api->lists != nullptr; ++number) {
    // A copy, because the callback may destroy the list or the whole set; the loop condition tests
    // api->lists again for the same reason.
    const LobbyListSlot slot = api->lists->lists[number];
    if (slot.hash == nullptr || slot.callback == nullptr) continue;
    // The refresh clears the change counters before the callback runs, so changes the callback
    // makes to this list are reported by the next update.
    if (LobbySortRefresh(slot.list) > 0) {
      const LobbyApiEvent event{0, LOBBY_EVENT_LIST, uint32_t(number), 0, slot.list};
      slot.callback(api, &event, slot.user);
    }
  }
}

// If list 0 already exists, it is taken over with its records and gets the new callback. When
// creating it fails, the wrapper is still returned, with a null list.
LobbyListWrapRef* LobbyListWrapCreate(LobbyApiRef* api, LobbyApiCallback callback, void* user) {
  const int32_t memGroup = NetMemGroupCurrent();
  auto* wrapper =
      static_cast<LobbyListWrapRef*>(NetMemAlloc(sizeof(LobbyListWrapRef), LOBBY_LISTWRAP_MEMTAG, memGroup));
  if (wrapper == nullptr) return nullptr;
  *wrapper = {memGroup, LobbyApiListCreate(api, 0, callback, user), api, LobbyListWrapFieldCallback, nullptr};
  return wrapper;
}

LobbySortList* LobbyListWrapGetList(LobbyListWrapRef* wrapper) { return wrapper != nullptr ? wrapper->list : nullptr; }

// Must come before LobbyApiListSetDestroy, which frees list 0 as well and would leave
// wrapper->list pointing at freed memory.
void LobbyListWrapDestroy(LobbyListWrapRef* wrapper) {
  if (wrapper == nullptr) return;
  LobbyApiListDestroy(wrapper->api, 0, wrapper->list);
  NetMemFree(wrapper, LOBBY_LISTWRAP_MEMTAG, wrapper->memGroup);
}

void LobbyListWrapSetFieldCallback(LobbyListWrapRef* wrapper, LobbyListFieldFunc callback, void* user) {
  wrapper->field = callback;
  wrapper->fieldUser = user;
}

int32_t LobbyListWrapField(LobbyListWrapRef* wrapper, const char* field, char* out, int32_t size) {
  if (wrapper == nullptr || wrapper->field == nullptr) return 0;
  return wrapper->field(wrapper->api, field, out, size, wrapper->fieldUser);
}

int32_t LobbyListWrapFieldCallback(LobbyApiRef* api, const char* field, char* out, int32_t size, void*) {
  const auto* self = static_cast<const LobbyUser*>(LobbyApiGetData(api, NetCode("self")));
  if (self == nullptr || out == nullptr || size <= 0) return 0;
  if (std::strcmp(field, "LVL") == 0) {
    // The low ten bits hold the level, shown as 1 to 99: 0x405 gives 5, 0 gives 1 and 150 gives
    // 99.
    int32_t level = self->level & 0x3FF;
    if (level == 0) level = 1;
    if (level >= 100) level = 99;
    std::snprintf(out, size_t(size), "%d", int(level));
    return 1;
  }
  if (std::strcmp(field, "CNT") == 0) {
    // Two characters packed into the low 16 bits, high byte first: 0x4445 gives DE.
    const char country[3] = {char(self->lo >> 8), char(self->lo), 0};
    NetStrCopy(out, country, size);
    return 1;
  }
  if (std::strcmp(field, "CLB") == 0 && self->ci[0] != 0) {
    NetStrCopy(out, self->ci, size);
    return 1;
  }
  return 0;
}
