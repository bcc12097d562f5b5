// The lobby's hash table, sorted list, merge sort and name rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "thrumnet/lobby/lobbycontainers.h"
#include "tusk/mem.h"

namespace {

// Tests the lobby containers through their public calls and, in places, through their fields. The
// hash tests cover key equality, chaining, growth and removal during a walk; the sort tests
// compare with a known order and watch stability; the list tests follow how changes are gathered
// until a refresh reports them. The containers hold pointers to the tests' own variables, so
// results are compared by address. The shared heap is set up once, before the first test.
class LobbyContainers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The heap is set up only if it reports no free bytes, so one already running in this process
    // is kept.
    if (MEM_getFreeBytes(0) == 0) MEM_initRamHeap(16 << 20);
  }
};

// Reduces a comparison result to -1, 0 or 1, so the tests do not depend on its size.
int Sign(int32_t value) { return (value > 0) - (value < 0); }

TEST_F(LobbyContainers, NameCompareIgnoresBlanksCaseAndHighBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // The blanks-only row must equal the empty name, and "Al" sorts before "Alx" as its prefix. In
  // "a\xe9z" the hex escape ends at z, which is no hex digit.
  const Case cases[] = {
      {"Big Al", "bigal", 0}, {"Al2", "Al1", 1}, {"Al1", "Al2", -1}, {"abc\x7f", "ABC", 0},
      {"a\xe9z", "AZ", 0},    {"Al", "Alx", -1}, {"", " \t", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(LobbyNameCompare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
}

TEST_F(LobbyContainers, EqualNamesShareABucket) {
  LobbyHash* table = LobbyHashCreate(4, 37);
  // Names that compare equal must hash alike, or a lookup would search the wrong bucket.
  EXPECT_EQ(LobbyHashName(table, "Big Al"), LobbyHashName(table, "bigal"));
  int value = 1;
  ASSERT_EQ(LobbyHashAddName(table, "Big Al", &value), 1);
  EXPECT_EQ(LobbyHashFindName(table, "B I G A L"), &value);
  EXPECT_EQ(LobbyHashFindName(table, "bigal2"), nullptr);
  LobbyHashDestroy(table);
}

TEST_F(LobbyContainers, NegativeAndPositiveNumbersShareABucketButNotAValue) {
  // One node is made at first, so the second add has to grow the pool; there are 16 buckets.
  LobbyHash* table = LobbyHashCreate(1, 16);
  int minus = 0;
  int plus = 0;
  ASSERT_EQ(LobbyHashAddNum(table, -7, &minus), 1);
  ASSERT_EQ(LobbyHashAddNum(table, 7, &plus), 1);  // grows past the first node
  // The bucket comes from the number without its sign, so -7 and 7 both chain in bucket 7. Lookups
  // must then compare the whole key.
  EXPECT_NE(table->buckets[7]->next, nullptr);
  EXPECT_EQ(LobbyHashFindNum(table, -7), &minus);
  EXPECT_EQ(LobbyHashFindNum(table, 7), &plus);
  EXPECT_EQ(LobbyHashRemoveNum(table, -7), &minus);
  EXPECT_EQ(LobbyHashFindNum(table, -7), nullptr);
  EXPECT_EQ(LobbyHashFindNum(table, 7), &plus);
  EXPECT_EQ(LobbyHashRemoveNum(table, -7), nullptr);
  LobbyHashDestroy(table);
}

TEST_F(LobbyContainers, RemovingTheNextNodeKeepsAnIterationValid) {
  LobbyHash* table = LobbyHashCreate(8, 16);
  int values[6] = {};
  // 1, 17 and 33 chain in bucket 1; 2 and 3 have their own.
  const int32_t keys[] = {1, 17, 33, 2, 3, 50};
  // With 16 buckets, key 50 lands in bucket 2 and chains with key 2.
  for (int i = 0; i < 6; ++i) LobbyHashAddNum(table, keys[i], &values[i]);
  LobbyHashIterReset(table);
  std::vector<intptr_t> visited;
  intptr_t key = 0;
  ASSERT_NE(LobbyHashIterNext(table, &key), nullptr);
  visited.push_back(key);
  // Remove whatever comes next, then finish the walk.
  const intptr_t next = table->iterNode != nullptr ? table->iterNode->key : -1;
  // The iterator already holds the node it will return next. None of the keys is -1, so that value
  // can stand for the end.
  ASSERT_NE(next, -1);
  // This takes out the very node the iterator is waiting on. The removal has to move the iterator
  // along, or the next step would use a removed node.
  LobbyHashRemoveNum(table, int32_t(next));
  while (LobbyHashIterNext(table, &key) != nullptr) visited.push_back(key);
  // One key was visited before the removal and four after it.
  EXPECT_EQ(visited.size(), 5u);
  EXPECT_EQ(std::count(visited.begin(), visited.end(), next), 0);
  LobbyHashDestroy(table);
}

TEST_F(LobbyContainers, PopAnyEmptiesTheTable) {
  LobbyHash* table = LobbyHashCreate(2, 16);
  int values[20] = {};
  // The steps of 5 reach all 16 buckets, and the last four keys double up, so popping meets both
  // single nodes and chains.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(LobbyHashAddNum(table, i * 5, &values[i]), 1);
  std::vector<void*> popped;
  while (void* value = LobbyHashPopAny(table)) popped.push_back(value);
  EXPECT_EQ(popped.size(), 20u);
  // std::unique only finds equal neighbours, so the pointers are sorted first. No duplicate means
  // no value was popped twice.
  std::sort(popped.begin(), popped.end());
  EXPECT_EQ(std::unique(popped.begin(), popped.end()), popped.end());
  EXPECT_EQ(table->itemCount, 0);
  LobbyHashDestroy(table);
}

// The comparator ignores order, which keeps the starting position and so shows whether equal keys
// changed places.
struct Keyed {
  int32_t key;
  int32_t order;
};

int32_t CompareKeyed(void*, const void* a, const void* b) {
  // Subtracting cannot overflow here, as the keys in these tests lie between 0 and 12.
  return static_cast<const Keyed*>(a)->key - static_cast<const Keyed*>(b)->key;
}

TEST_F(LobbyContainers, MergeSortIsStableForSmallAndLargeArrays) {
  for (int32_t count : {0, 1, 2, 7, 511, 600, 2000}) {
    std::vector<Keyed> items(count);
    // 7919 leaves 2 when divided by 13, so the keys run 0, 2, 4 up to 12, then 1, 3 and so on.
    // Large arrays thus hold many equal keys.
    for (int32_t i = 0; i < count; ++i) items[i] = {int32_t((i * 7919) % 13), i};
    std::vector<Keyed> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    LobbyMergeSort(nullptr, items.data(), count, sizeof(Keyed), CompareKeyed);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(items[i].key, expected[i].key) << count;
      // Keys alone would also match after an unstable sort; this line catches that.
      ASSERT_EQ(items[i].order, expected[i].order) << count;
    }
  }
}

TEST_F(LobbyContainers, MergeSortOfEqualKeysKeepsTheirOrder) {
  std::vector<Keyed> items(600);
  for (int32_t i = 0; i < 600; ++i) items[i] = {5, i};
  LobbyMergeSort(nullptr, items.data(), 600, sizeof(Keyed), CompareKeyed);
  for (int32_t i = 0; i < 600; ++i) ASSERT_EQ(items[i].order, i);
}

TEST_F(LobbyContainers, MergeSortMovesLargeElements) {
  struct Big {
    int32_t key;
    char payload[1500];
  };
  std::vector<Big> items(5);
  const int32_t keys[] = {4, 1, 3, 0, 2};
  for (int i = 0; i < 5; ++i) {
    items[i].key = keys[i];
    // Each payload is filled with a letter tied to its key, so the check of its last byte below
    // shows whether the whole element moved.
    std::memset(items[i].payload, 'a' + keys[i], sizeof(items[i].payload));
  }
  LobbyMergeSort(nullptr, items.data(), 5, sizeof(Big),
                 [](void*, const void* a, const void* b) {
                   return static_cast<const Big*>(a)->key - static_cast<const Big*>(b)->key;
                 });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].key, i);
    EXPECT_EQ(items[i].payload[1499], 'a' + i);
  }
}

TEST_F(LobbyContainers, SortListTracksChangesAndGrows) {
  LobbySortList* list = LobbySortCreate(2, 3, 0);
  int records[10] = {};
  std::vector<LobbySortNode*> nodes;
  for (int i = 0; i < 10; ++i) {
    LobbySortNode* node = LobbySortAdd(list, &records[i]);
    ASSERT_NE(node, nullptr);
    nodes.push_back(node);
  }
  EXPECT_EQ(LobbySortCount(list), 10);
  // A refresh gives 2 after entries were added or removed and 0 when nothing has changed since the
  // last one.
  EXPECT_EQ(LobbySortRefresh(list), 2);
  EXPECT_EQ(LobbySortRefresh(list), 0);
  // Nodes survive growth: each still holds its record.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(LobbySortRecord(list, nodes[i]), &records[i]);
  EXPECT_EQ(LobbySortRemoveAt(list, 3), &records[3]);
  // Removal closes the gap, so record 4 moves down to index 3.
  EXPECT_EQ(LobbySortGetAt(list, 3), &records[4]);
  EXPECT_EQ(LobbySortRemove(list, nodes[9]), &records[9]);
  EXPECT_EQ(LobbySortRemove(list, nodes[9]), nullptr);
  // Two of the ten are gone, so valid indices end at 7.
  EXPECT_EQ(LobbySortRemoveAt(list, 8), nullptr);
  EXPECT_EQ(LobbySortGetAt(list, -1), nullptr);
  EXPECT_EQ(LobbySortGetAt(nullptr, 0), nullptr);
  EXPECT_EQ(LobbySortRecord(list, nullptr), nullptr);
  EXPECT_EQ(LobbySortRefresh(list), 2);
  LobbySortDestroy(list);
}

TEST_F(LobbyContainers, ForcedChangeAloneRefreshesOnce) {
  LobbySortList* list = LobbySortCreate(4, 4, 0);
  EXPECT_EQ(LobbySortMarkChanged(list, 0), 0);
  // A forced mark with no change to the entries makes the next refresh give 1 instead of 2, and
  // that refresh clears it.
  EXPECT_EQ(LobbySortMarkChanged(list, 1), 1);
  EXPECT_EQ(LobbySortRefresh(list), 1);
  EXPECT_EQ(LobbySortRefresh(list), 0);
  LobbySortDestroy(list);
}

TEST_F(LobbyContainers, RefreshPutsAcceptedEntriesFirstAndSortsThem) {
  LobbySortList* list = LobbySortCreate(4, 0, 50);
  int records[] = {8, 3, 7, 2, 5, 4, 1};
  // The loop variable must be a reference, because the list stores the address it is given.
  for (int& record : records) LobbySortAdd(list, &record);
  LobbySortSetFilter(list, [](void*, void*, const void* r) { return *static_cast<const int*>(r) % 2; }, nullptr,
                     nullptr);
  LobbySortSetOrder(list, [](void*, void*, const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  }, nullptr, nullptr);
  EXPECT_EQ(LobbySortRefresh(list), 2);
  std::vector<int> order;
  for (int i = 0; i < LobbySortCount(list); ++i) order.push_back(*static_cast<int*>(LobbySortGetAt(list, i)));
  // The odd records pass the filter and are sorted. The rejected 8, 2, 4 follow in the order they
  // were added.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 7, 8, 2, 4}));
  EXPECT_EQ(list->visibleCount, 4);
  // Replacing an invisible record by another invisible one is no change.
  int six = 6;
  // Index 5 holds the 2, which the filter rejects just as it does 6.
  LobbySortReplace(list, list->entries[5], &six);
  EXPECT_EQ(LobbySortRefresh(list), 0);
  // Removing a visible entry is.
  LobbySortRemoveAt(list, 0);
  // The visible count drops at once, without waiting for the refresh.
  EXPECT_EQ(list->visibleCount, 3);
  EXPECT_EQ(LobbySortRefresh(list), 2);
  LobbySortDestroy(list);
}

}  // namespace
