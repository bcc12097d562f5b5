// Containers under LobbyAPI's lists: a chained hash table from numbers or names to entries,
// a sorted list of entries with change tracking, a stable natural merge sort, and the
// comparison and hash of lobby names.
#pragma once

#include <cstdint>

#include "thrumnet/base/netmem.h"

inline constexpr NetMemTag LOBBY_HASH_MEMTAG = NetCode("lhsh");
inline constexpr NetMemTag LOBBY_SORT_MEMTAG = NetCode("ldsp");
inline constexpr NetMemTag LOBBY_MERGE_MEMTAG = NetCode("lsor");

// Names: bytes 0x01-0x20 and 0x7F-0xFF are ignored, letters compared without case.
int32_t LobbyNameCompare(const char* a, const char* b);

struct LobbyHashNode {
  LobbyHashNode* next;
  void* value;
  intptr_t key;  // a number, or a pointer to a name kept in the caller's record
  int32_t named;
};

struct LobbyHash {
  int32_t memGroup;
  int32_t itemCount;
  int32_t popPosition;
  int32_t iterBucket;
  LobbyHashNode* iterNode;
  int32_t bucketCount;
  LobbyHashNode** buckets;
  LobbyHashNode* blocks;  // the first node of each block links the blocks
  LobbyHashNode* freeNodes;
  int32_t (*compare)(const char* a, const char* b);
};

int32_t LobbyHashName(const LobbyHash* table, const char* name);
LobbyHash* LobbyHashCreate(int32_t nodeCount, int32_t bucketCount);
void LobbyHashDestroy(LobbyHash* table);
int32_t LobbyHashAddNum(LobbyHash* table, int32_t number, void* value);
int32_t LobbyHashAddName(LobbyHash* table, const char* name, void* value);
void* LobbyHashFindNum(const LobbyHash* table, int32_t number);
void* LobbyHashFindName(const LobbyHash* table, const char* name);
void* LobbyHashRemoveNum(LobbyHash* table, int32_t number);
void* LobbyHashPopAny(LobbyHash* table);
void LobbyHashIterReset(LobbyHash* table);
void* LobbyHashIterNext(LobbyHash* table, intptr_t* key);

// Result above 0: a goes after b.
using LobbyCompareFunc = int32_t (*)(void* context, const void* a, const void* b);
void LobbyMergeSort(void* context, void* elements, int32_t count, int32_t size, LobbyCompareFunc compare);

// A node is one word: its record, or the next free node while free.
using LobbySortNode = void*;
using LobbySortFilterFunc = int32_t (*)(void* context, void* user, const void* record);
using LobbySortOrderFunc = int32_t (*)(void* context, void* user, const void* a, const void* b);

struct LobbySortList {
  int32_t memGroup;
  int32_t growCount;
  int32_t growPercent;
  int32_t changes;
  int32_t forcedChanges;
  int32_t freeCount;
  int32_t visibleCount;
  int32_t count;
  int32_t room;  // entries the array can hold
  LobbySortNode** entries;
  void* filterContext;
  void* filterUser;
  LobbySortFilterFunc filter;
  void* sortContext;
  void* sortUser;
  LobbySortOrderFunc sort;
  LobbyHash* hash;
  LobbySortNode* freeNodes;
  LobbySortNode* blocks;
};

LobbySortList* LobbySortCreate(int32_t firstNodes, int32_t growCount, int32_t growPercent);
void LobbySortDestroy(LobbySortList* list);
LobbySortNode* LobbySortAdd(LobbySortList* list, void* record);
void LobbySortReplace(LobbySortList* list, LobbySortNode* node, void* record);
void* LobbySortRecord(const LobbySortList* list, const LobbySortNode* node);
void* LobbySortRemoveAt(LobbySortList* list, int32_t index);
void* LobbySortRemove(LobbySortList* list, LobbySortNode* node);
int32_t LobbySortCount(const LobbySortList* list);
void* LobbySortGetAt(const LobbySortList* list, int32_t index);
int32_t LobbySortMarkChanged(LobbySortList* list, int32_t flag);
// 0 nothing changed, 1 only forced changes, 2 refiltered and resorted.
int32_t LobbySortRefresh(LobbySortList* list);
void LobbySortSetFilter(LobbySortList* list, LobbySortFilterFunc filter, void* context, void* user);
void LobbySortSetOrder(LobbySortList* list, LobbySortOrderFunc sort, void* context, void* user);
void LobbySortSetHash(LobbySortList* list, LobbyHash* hash);
LobbyHash* LobbySortGetHash(const LobbySortList* list);
