/*
 * Provides a chained hash table, a stable merge sort and a list that filters and sorts pointers to
 * records. Both containers take nodes from blocks threaded onto a free list, which keeps node
 * addresses fixed while they grow, so a hash can hold the list's nodes as values. Adding,
 * replacing and removing on the list merely count changes; LobbySortRefresh then moves the
 * accepted entries to the front and sorts them with LobbyMergeSort. Neither container frees the
 * values or records it holds, and a hash attached to a list is not kept in step with it: the
 * caller has to update both.
 */
#include "thrumnet/lobby/lobbycontainers.h"

#include <cstring>

namespace {

constexpr int32_t MIN_BUCKETS = 16;
constexpr int32_t FIXED_SORT_ELEMENTS = 512;
constexpr int32_t FIXED_SORT_BYTES = 1024;

bool IgnoredNameByte(uint8_t byte) { return (byte >= 0x01 && byte <= 0x20) || byte >= 0x7F; }

uint8_t FoldCase(uint8_t byte) { return byte >= 'a' && byte <= 'z' ? uint8_t(byte - 'a' + 'A') : byte; }

// Negating in unsigned arithmetic also handles the lowest int32_t, whose magnitude does not fit a
// signed value. 5 and -5 share a bucket and are told apart by their keys.
int32_t NumberBucket(const LobbyHash* table, int32_t number) {
  const uint32_t magnitude = number < 0 ? 0u - uint32_t(number) : uint32_t(number);
  return int32_t(magnitude % uint32_t(table->bucketCount));
}

// Node 0 of each block is the link to the previous block and is not handed out; the others go onto
// the free list. On failure the table is unchanged.
bool GrowHash(LobbyHash* table, int32_t nodes) {
  auto* block = static_cast<LobbyHashNode*>(
      NetMemAlloc(int32_t(sizeof(LobbyHashNode)) * (nodes + 1), LOBBY_HASH_MEMTAG, table->memGroup));
  if (block == nullptr) return false;
  std::memset(block, 0, sizeof(LobbyHashNode) * size_t(nodes + 1));
  block[0].next = table->blocks;
  table->blocks = block;
  for (int32_t index = 1; index <= nodes; ++index) {
    block[index].next = table->freeNodes;
    table->freeNodes = &block[index];
  }
  return true;
}

// Returns 1, or -1 with the table unchanged when no node can be had. New nodes go to the head of
// the bucket and duplicates are not refused, so a lookup finds the latest of equal keys.
int32_t AddNode(LobbyHash* table, int32_t bucket, intptr_t key, bool named, void* value) {
  // Growth follows the item count: 1000 items ask for (3000 + 10) / 2 = 1505 more nodes.
  if (table->freeNodes == nullptr && !GrowHash(table, (table->itemCount * 3 + 10) / 2)) return -1;
  LobbyHashNode* node = table->freeNodes;
  table->freeNodes = node->next;
  node->key = key;
  node->named = named;
  node->value = value;
  node->next = table->buckets[bucket];
  table->buckets[bucket] = node;
  ++table->itemCount;
  return 1;
}

void* Unlink(LobbyHash* table, LobbyHashNode** link) {
  LobbyHashNode* node = *link;
  // If the iteration was about to return this node, it moves on to the one after it.
  if (table->iterNode == node) table->iterNode = node->next;
  *link = node->next;
  void* value = node->value;
  node->value = nullptr;
  node->next = table->freeNodes;
  table->freeNodes = node;
  --table->itemCount;
  return value;
}

int32_t NextBlockSize(const LobbySortList* list) {
  int32_t nodes;
  // Without a percentage the block size is growCount, so a list created with 100 and 0 grows by
  // 100 nodes at a time.
  if (list->growPercent <= 0) {
    nodes = list->growCount > 0 ? list->growCount : 1;
  } else {
    const int32_t scaled = list->count * 100 / list->growPercent;
    nodes = list->growCount == 0 ? scaled : (list->growCount + scaled) / 2;
  }
  return nodes < 2 ? 2 : nodes;
}

// Both allocations are made before anything in the list changes, so a failure leaves it as it was.
// A free node holds the pointer to the next free node; a node in use holds its record.
bool GrowSort(LobbySortList* list, int32_t nodes) {
  auto* block = static_cast<LobbySortNode*>(
      NetMemAlloc(int32_t(sizeof(LobbySortNode)) * (nodes + 2), LOBBY_SORT_MEMTAG, list->memGroup));
  if (block == nullptr) return false;
  // Twice the total number of nodes, so that LobbySortRefresh can use the part behind the entries
  // as working space: the first 100 nodes give 200 pointers.
  const int32_t room = 2 * (list->count + list->freeCount + nodes);
  auto* entries = static_cast<LobbySortNode**>(
      NetMemAlloc(int32_t(sizeof(LobbySortNode*)) * room, LOBBY_SORT_MEMTAG, list->memGroup));
  if (entries == nullptr) {
    NetMemFree(block, LOBBY_SORT_MEMTAG, list->memGroup);
    return false;
  }
  block[0] = list->blocks;
  list->blocks = block;
  for (int32_t index = 1; index <= nodes; ++index) {
    block[index] = list->freeNodes;
    list->freeNodes = &block[index];
  }
  block[nodes + 1] = reinterpret_cast<void*>(intptr_t(-1));
  list->freeCount += nodes;
  if (list->count > 0) std::memcpy(entries, list->entries, sizeof(LobbySortNode*) * size_t(list->count));
  if (list->entries != nullptr) NetMemFree(list->entries, LOBBY_SORT_MEMTAG, list->memGroup);
  list->entries = entries;
  list->room = room;
  return true;
}

bool Passes(const LobbySortList* list, const void* record) {
  return list->filter == nullptr || list->filter(list->filterContext, list->filterUser, record) > 0;
}

struct EntryOrder {
  LobbySortList* list;
};

// The sorted elements are node pointers, so a and b each point to a node pointer and two further
// steps lead to the record.
int32_t CompareEntries(void* context, const void* a, const void* b) {
  const LobbySortList* list = static_cast<EntryOrder*>(context)->list;
  const void* recordA = **static_cast<LobbySortNode* const*>(a);
  const void* recordB = **static_cast<LobbySortNode* const*>(b);
  return list->sort(list->sortContext, list->sortUser, recordA, recordB);
}

// Merges the runs of source into target; the run table then holds the merged lengths.
int32_t MergePass(void* context, char** source, char** target, int32_t* runs, int32_t runCount,
                  LobbyCompareFunc compare) {
  int32_t position = 0;
  int32_t merged = 0;
  for (int32_t run = 0; run < runCount; run += 2) {
    if (run + 1 == runCount) {
      std::memcpy(target + position, source + position, sizeof(char*) * size_t(runs[run]));
      position += runs[run];
      runs[merged++] = runs[run];
      continue;
    }
    int32_t left = position;
    const int32_t leftEnd = position + runs[run];
    int32_t right = leftEnd;
    const int32_t rightEnd = leftEnd + runs[run + 1];
    int32_t out = position;
    while (left < leftEnd && right < rightEnd) {
      // Taking the left element on a tie keeps equal elements in their earlier order.
      target[out++] = compare(context, source[left], source[right]) <= 0 ? source[left++] : source[right++];
    }
    while (left < leftEnd) target[out++] = source[left++];
    while (right < rightEnd) target[out++] = source[right++];
    // Overwriting the table in place works because merged does not get ahead of run: lengths 3, 2,
    // 4 become 5, 4 and in the next pass 9.
    runs[merged++] = runs[run] + runs[run + 1];
    position = rightEnd;
  }
  return merged;
}

// Moves the elements into the order of sorted (pointers to the elements) by its cycles.
void Permute(char* base, char** sorted, int32_t count, int32_t size, char* scratch) {
  for (int32_t start = 0; start < count; ++start) {
    if (sorted[start] == base + int64_t(start) * size) continue;
    std::memcpy(scratch, base + int64_t(start) * size, size_t(size));
    int32_t hole = start;
    // For elements c, a, b the sorted pointers lead to places 1, 2, 0: c waits in scratch, a moves
    // to place 0, b to place 1, and c goes from scratch to place 2.
    for (;;) {
      const int32_t from = int32_t((sorted[hole] - base) / size);
      // Pointing a filled place at itself marks it as done, so the outer loop skips the rest of
      // this cycle.
      sorted[hole] = base + int64_t(hole) * size;
      if (from == start) {
        std::memcpy(base + int64_t(hole) * size, scratch, size_t(size));
        break;
      }
      std::memcpy(base + int64_t(hole) * size, base + int64_t(from) * size, size_t(size));
      hole = from;
    }
  }
}

}  // namespace

// Ignored bytes are skipped on both sides and ASCII letters compare without case, so "Foo Bar"
// equals "foobar". The sign of the result gives the order, as with strcmp.
int32_t LobbyNameCompare(const char* a, const char* b) {
  const auto* left = reinterpret_cast<const uint8_t*>(a);
  const auto* right = reinterpret_cast<const uint8_t*>(b);
  for (;;) {
    while (IgnoredNameByte(*left)) ++left;
    while (IgnoredNameByte(*right)) ++right;
    const int32_t difference = int32_t(FoldCase(*left)) - int32_t(FoldCase(*right));
    if (difference != 0 || *left == 0) return difference;
    ++left;
    ++right;
  }
}

// Only the bytes that LobbyNameCompare looks at take part, so equal names share a bucket.
int32_t LobbyHashName(const LobbyHash* table, const char* name) {
  uint32_t hash = 0;
  for (const auto* byte = reinterpret_cast<const uint8_t*>(name); *byte != 0; ++byte) {
    // Masking with 0x5F maps a to A. It also merges pairs such as { and [, which costs no more
    // than a shared bucket because lookups compare the names again.
    if (*byte >= 0x21 && *byte <= 0x7E) hash = hash * 131 + (*byte & 0x5F);
  }
  return int32_t((hash & 0x7FFFFFFF) % uint32_t(table->bucketCount));
}

LobbyHash* LobbyHashCreate(int32_t nodeCount, int32_t bucketCount) {
  const int32_t memGroup = NetMemGroupCurrent();
  if (nodeCount < 1) nodeCount = 1;
  if (bucketCount < MIN_BUCKETS) bucketCount = MIN_BUCKETS;
  auto* table = static_cast<LobbyHash*>(NetMemAlloc(sizeof(LobbyHash), LOBBY_HASH_MEMTAG, memGroup));
  if (table == nullptr) return nullptr;
  std::memset(table, 0, sizeof(*table));
  table->memGroup = memGroup;
  table->bucketCount = bucketCount;
  table->compare = LobbyNameCompare;
  table->buckets = static_cast<LobbyHashNode**>(
      NetMemAlloc(int32_t(sizeof(LobbyHashNode*)) * bucketCount, LOBBY_HASH_MEMTAG, memGroup));
  // LobbyHashDestroy frees the bucket array without walking it, so it may run here while the
  // buckets are still unfilled.
  if (table->buckets == nullptr || !GrowHash(table, nodeCount)) {
    LobbyHashDestroy(table);
    return nullptr;
  }
  std::memset(table->buckets, 0, sizeof(LobbyHashNode*) * size_t(bucketCount));
  return table;
}

void LobbyHashDestroy(LobbyHash* table) {
  if (table == nullptr) return;
  while (table->blocks != nullptr) {
    LobbyHashNode* block = table->blocks;
    table->blocks = block[0].next;
    NetMemFree(block, LOBBY_HASH_MEMTAG, table->memGroup);
  }
  if (table->buckets != nullptr) NetMemFree(table->buckets, LOBBY_HASH_MEMTAG, table->memGroup);
  NetMemFree(table, LOBBY_HASH_MEMTAG, table->memGroup);
}

int32_t LobbyHashAddNum(LobbyHash* table, int32_t number, void* value) {
  return AddNode(table, NumberBucket(table, number), number, false, value);
}

// The table keeps the pointer, not a copy of the name, so the text must stay in place and
// unchanged while the entry can still be looked up.
int32_t LobbyHashAddName(LobbyHash* table, const char* name, void* value) {
  return AddNode(table, LobbyHashName(table, name), reinterpret_cast<intptr_t>(name), true, value);
}

// Null means absent, so a stored null value cannot be told from a missing entry.
void* LobbyHashFindNum(const LobbyHash* table, int32_t number) {
  for (LobbyHashNode* node = table->buckets[NumberBucket(table, number)]; node != nullptr; node = node->next) {
    // The named flag keeps a number from matching the address of a name in a table that holds both
    // kinds of key.
    if (!node->named && node->key == number) return node->value;
  }
  return nullptr;
}

void* LobbyHashFindName(const LobbyHash* table, const char* name) {
  for (LobbyHashNode* node = table->buckets[LobbyHashName(table, name)]; node != nullptr; node = node->next) {
    if (node->named && table->compare(reinterpret_cast<const char*>(node->key), name) == 0) return node->value;
  }
  return nullptr;
}

// Removes one entry, the latest added under that number; an earlier duplicate is then found again.
void* LobbyHashRemoveNum(LobbyHash* table, int32_t number) {
  for (LobbyHashNode** link = &table->buckets[NumberBucket(table, number)]; *link != nullptr;
       link = &(*link)->next) {
    if (!(*link)->named && (*link)->key == number) return Unlink(table, link);
  }
  return nullptr;
}

// Starts from the bucket of the last pop, so draining the table does not rescan emptied buckets;
// the modulo wraps round to earlier ones filled since.
void* LobbyHashPopAny(LobbyHash* table) {
  if (table->itemCount == 0) return nullptr;
  for (int32_t step = 0; step < table->bucketCount; ++step) {
    const int32_t bucket = (table->popPosition + step) % table->bucketCount;
    if (table->buckets[bucket] != nullptr) {
      table->popPosition = bucket;
      return Unlink(table, &table->buckets[bucket]);
    }
  }
  return nullptr;
}

void LobbyHashIterReset(LobbyHash* table) {
  table->iterBucket = 0;
  table->iterNode = nullptr;
}

// Steps to the following node before returning, so the caller may remove the entry it just
// received. The position lives in the table, which therefore supports one iteration at a time,
// begun with LobbyHashIterReset.
void* LobbyHashIterNext(LobbyHash* table, intptr_t* key) {
  while (table->iterNode == nullptr && table->iterBucket < table->bucketCount) {
    table->iterNode = table->buckets[table->iterBucket++];
  }
  LobbyHashNode* node = table->iterNode;
  if (node == nullptr) return nullptr;
  table->iterNode = node->next;
  if (key != nullptr) *key = node->key;
  return node->value;
}

// Sorts pointers to the elements and moves the elements themselves once, at the end. It starts
// from the runs already in order: 3 5 2 4 1 has runs of 2, 2 and 1, which merge into 4 and 1, then
// 5. Sorted input needs no merge pass. If memory runs out, the elements keep their order.
void LobbyMergeSort(void* context, void* elements, int32_t count, int32_t size, LobbyCompareFunc compare) {
  if (count < 2 || size <= 0) return;
  // Up to 511 elements of at most 1024 bytes are sorted without allocating, at the cost of about
  // 11 KB of stack with 8-byte pointers.
  char* fixedPointers[2][FIXED_SORT_ELEMENTS];
  int32_t fixedRuns[FIXED_SORT_ELEMENTS];
  char fixedScratch[FIXED_SORT_BYTES];
  char** first = fixedPointers[0];
  char** second = fixedPointers[1];
  int32_t* runs = fixedRuns;
  char* scratch = fixedScratch;
  const int32_t memGroup = NetMemGroupCurrent();
  const bool bigTable = count >= FIXED_SORT_ELEMENTS;
  if (bigTable) {
    first = static_cast<char**>(NetMemAlloc(int32_t(sizeof(char*)) * count, LOBBY_MERGE_MEMTAG, memGroup));
    second = static_cast<char**>(NetMemAlloc(int32_t(sizeof(char*)) * count, LOBBY_MERGE_MEMTAG, memGroup));
    runs = static_cast<int32_t*>(NetMemAlloc(int32_t(sizeof(int32_t)) * count, LOBBY_MERGE_MEMTAG, memGroup));
  }
  const bool bigElement = size > FIXED_SORT_BYTES;
  if (bigElement) scratch = static_cast<char*>(NetMemAlloc(size, LOBBY_MERGE_MEMTAG, memGroup));
  if (first != nullptr && second != nullptr && runs != nullptr && scratch != nullptr) {
    char* base = static_cast<char*>(elements);
    int32_t runCount = 0;
    runs[0] = 0;
    for (int32_t index = 0; index < count; ++index) {
      first[index] = base + int64_t(index) * size;
      if (index > 0 && compare(context, first[index - 1], first[index]) > 0) runs[++runCount] = 0;
      ++runs[runCount];
    }
    ++runCount;
    while (runCount > 1) {
      runCount = MergePass(context, first, second, runs, runCount, compare);
      char** swap = first;
      first = second;
      second = swap;
    }
    Permute(base, first, count, size, scratch);
  }
  if (bigTable) {
    // first and second may have swapped; free both whatever their order.
    if (first != nullptr) NetMemFree(first, LOBBY_MERGE_MEMTAG, memGroup);
    if (second != nullptr) NetMemFree(second, LOBBY_MERGE_MEMTAG, memGroup);
    if (runs != nullptr) NetMemFree(runs, LOBBY_MERGE_MEMTAG, memGroup);
  }
  if (bigElement && scratch != nullptr) NetMemFree(scratch, LOBBY_MERGE_MEMTAG, memGroup);
}

LobbySortList* LobbySortCreate(int32_t firstNodes, int32_t growCount, int32_t growPercent) {
  const int32_t memGroup = NetMemGroupCurrent();
  auto* list = static_cast<LobbySortList*>(NetMemAlloc(sizeof(LobbySortList), LOBBY_SORT_MEMTAG, memGroup));
  if (list == nullptr) return nullptr;
  std::memset(list, 0, sizeof(*list));
  list->memGroup = memGroup;
  list->growCount = growCount;
  list->growPercent = growPercent;
  if (!GrowSort(list, firstNodes < 2 ? 2 : firstNodes)) {
    LobbySortDestroy(list);
    return nullptr;
  }
  return list;
}

// Frees the nodes and the entry array but neither the records nor the attached hash;
// LobbyApiListDestroy disposes of those first.
void LobbySortDestroy(LobbySortList* list) {
  if (list == nullptr) return;
  while (list->blocks != nullptr) {
    LobbySortNode* block = list->blocks;
    list->blocks = static_cast<LobbySortNode*>(block[0]);
    NetMemFree(block, LOBBY_SORT_MEMTAG, list->memGroup);
  }
  if (list->entries != nullptr) NetMemFree(list->entries, LOBBY_SORT_MEMTAG, list->memGroup);
  NetMemFree(list, LOBBY_SORT_MEMTAG, list->memGroup);
}

// Appends without filtering or sorting; the record finds its place at the next LobbySortRefresh. A
// record the filter rejects counts no change. Null means that no node could be allocated and the
// record was not taken.
LobbySortNode* LobbySortAdd(LobbySortList* list, void* record) {
  if (list->freeCount == 0 && !GrowSort(list, NextBlockSize(list))) return nullptr;
  LobbySortNode* node = list->freeNodes;
  list->freeNodes = static_cast<LobbySortNode*>(*node);
  --list->freeCount;
  *node = record;
  list->entries[list->count++] = node;
  if (Passes(list, record)) ++list->changes;
  return node;
}

void LobbySortReplace(LobbySortList* list, LobbySortNode* node, void* record) {
  void* old = *node;
  *node = record;
  // When old and record are the same, the record was edited in place and its earlier state can no
  // longer be tested, so a change is counted.
  if (list->filter == nullptr || old == record || Passes(list, old) || Passes(list, record)) ++list->changes;
}

void* LobbySortRecord(const LobbySortList*, const LobbySortNode* node) { return node != nullptr ? *node : nullptr; }

// Hands the record back to the caller. The node returns to the free list and the next LobbySortAdd
// may reuse it, so a hash entry that holds it must be removed as well.
void* LobbySortRemoveAt(LobbySortList* list, int32_t index) {
  if (index < 0 || index >= list->count) return nullptr;
  LobbySortNode* node = list->entries[index];
  void* record = *node;
  // Entries below visibleCount are those accepted at the last refresh; removing one behind them
  // alters nothing that was shown.
  if (index < list->visibleCount) {
    ++list->changes;
    --list->visibleCount;
  }
  std::memmove(list->entries + index, list->entries + index + 1,
               sizeof(LobbySortNode*) * size_t(list->count - index - 1));
  --list->count;
  *node = list->freeNodes;
  list->freeNodes = node;
  ++list->freeCount;
  return record;
}

void* LobbySortRemove(LobbySortList* list, LobbySortNode* node) {
  for (int32_t index = 0; index < list->count; ++index) {
    if (list->entries[index] == node) return LobbySortRemoveAt(list, index);
  }
  return nullptr;
}

// Includes the entries the filter rejects; visibleCount has the number accepted at the last
// refresh.
int32_t LobbySortCount(const LobbySortList* list) { return list->count; }

void* LobbySortGetAt(const LobbySortList* list, int32_t index) {
  if (list == nullptr || index < 0 || index >= list->count) return nullptr;
  return *list->entries[index];
}

int32_t LobbySortMarkChanged(LobbySortList* list, int32_t flag) {
  if (flag) ++list->forcedChanges;
  return list->forcedChanges > 0;
}

// Returns 0 when nothing changed, 1 when records were merely marked as changed and the order
// stays, and 2 after filtering and sorting again.
int32_t LobbySortRefresh(LobbySortList* list) {
  if (list->changes == 0 && list->forcedChanges == 0) return 0;
  if (list->changes == 0) {
    list->forcedChanges = 0;
    return 1;
  }
  int32_t visible = 0;
  if (list->filter == nullptr) {
    visible = list->count;
  } else {
    // Stable split: the accepted keep their order at the front, the rest theirs behind.
    LobbySortNode** rest = list->entries + list->count;  // the array has room for twice the entries
    int32_t restCount = 0;
    for (int32_t index = 0; index < list->count; ++index) {
      LobbySortNode* node = list->entries[index];
      if (Passes(list, *node)) {
        list->entries[visible++] = node;
      } else {
        rest[restCount++] = node;
      }
    }
    std::memmove(list->entries + visible, rest, sizeof(LobbySortNode*) * size_t(restCount));
  }
  list->visibleCount = visible;
  if (list->sort != nullptr) {
    EntryOrder order{list};
    LobbyMergeSort(&order, list->entries, visible, sizeof(LobbySortNode*), CompareEntries);
  }
  list->changes = 0;
  list->forcedChanges = 0;
  return 2;
}

// The counted change makes the next refresh test the entries again; a null filter accepts them
// all.
void LobbySortSetFilter(LobbySortList* list, LobbySortFilterFunc filter, void* context, void* user) {
  list->filter = filter;
  list->filterContext = context;
  list->filterUser = user;
  ++list->changes;
}

void LobbySortSetOrder(LobbySortList* list, LobbySortOrderFunc sort, void* context, void* user) {
  list->sort = sort;
  list->sortContext = context;
  list->sortUser = user;
  ++list->changes;
}

// The list just remembers the hash for its users; it neither fills nor frees it.
void LobbySortSetHash(LobbySortList* list, LobbyHash* hash) { list->hash = hash; }

LobbyHash* LobbySortGetHash(const LobbySortList* list) { return list->hash; }
