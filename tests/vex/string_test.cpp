/*
 * Tests VexString, a handle on a shared, reference-counted record, together with its hash and its
 * UTF-8 operations. Copies share a record until one of them changes, and empty strings use one
 * static record. Byte operations are checked against fixed tables, while character operations are
 * compared with the Python reference in a single batch. The last fixture creates pools by hand to
 * test a share count that reaches its limit.
 */
#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "reference_tool.h"
#include "vex/runtime/pool.h"
#include "vex/runtime/string.h"

namespace {

using StringTest = VexRuntimeTest;

// Uses the stored length and not the terminator, so a zero byte inside the text is kept.
std::string Text(const VexString& s) { return std::string(s.Text(), s.Length()); }

TEST_F(StringTest, CopiesShareTheRecordAndChangesCopyItFirst) {
  VexString a("abc");
  VexString b = a;
  EXPECT_TRUE(a.SharesRecordWith(b));
  EXPECT_EQ(a.Data()->refCount, 2);
  ASSERT_TRUE(b.AppendText("def"));
  EXPECT_EQ(Text(a), "abc");
  EXPECT_EQ(Text(b), "abcdef");
  EXPECT_FALSE(a.SharesRecordWith(b));
  EXPECT_EQ(a.Data()->refCount, 1);
  // A replaced record keeps about an eighth spare, in the 4k + 3 form.
  EXPECT_EQ(b.Capacity(), (6u + 6u / 8u) | 3u);
}

TEST_F(StringTest, AppendingNothingAllocatesNothing) {
  VexString empty;
  VexString s("xyz");
  // Taken after "xyz" has its record, so any record made by the three appends would show as a
  // difference.
  const int32_t live = gVexStringPool->liveCount;
  ASSERT_TRUE(s.AppendText(""));
  ASSERT_TRUE(empty.Append(empty));
  ASSERT_TRUE(empty.Append(s));  // an empty target shares the other record
  EXPECT_TRUE(empty.SharesRecordWith(s));
  EXPECT_EQ(gVexStringPool->liveCount, live);
}

TEST_F(StringTest, RecordsComeFromThePoolWithTheirSize) {
  const int32_t live = gVexStringPool->liveCount;
  {
    VexString s("hello");
    // Five characters round up to the next 4k + 3 form: 5 | 3 is 7.
    EXPECT_EQ(s.Capacity(), 7u);
    EXPECT_EQ(gVexStringPool->liveCount, live + 1);
  }
  EXPECT_EQ(gVexStringPool->liveCount, live);
  // The block of capacity + 9 bytes went onto its size's free list.
  EXPECT_NE(gVexStringPool->freeHeads[(7 + 9) / 4], nullptr);
}

TEST_F(StringTest, TruncateToZeroSharedLeavesTheEmptyRecordPrivateKeepsRoom) {
  VexString a("shared");
  VexString b = a;
  // Sharing decides the result: here b lets go of the record that a still uses, while c below is
  // the sole owner and keeps its record and its room for later text.
  ASSERT_TRUE(b.Truncate(0));
  EXPECT_TRUE(b.IsEmptyRecord());
  EXPECT_EQ(Text(a), "shared");

  VexString c("private");
  const VexStringData* record = c.Data();
  ASSERT_TRUE(c.Truncate(0));
  EXPECT_EQ(c.Data(), record);
  EXPECT_EQ(c.Length(), 0u);
  EXPECT_EQ(c.Text()[0], 0);
}

// Each round takes and drops references to the static empty record, through construction, copying
// and truncation. The count must end where it began; a drift would in time reach zero for a record
// that did not come from the pool.
TEST_F(StringTest, TheEmptyRecordNeverReachesZero) {
  const int16_t before = VexEmptyStringData.refCount;
  for (int i = 0; i < 1000; ++i) {
    VexString a;
    VexString b = a;
    b.Truncate(0);
  }
  EXPECT_EQ(VexEmptyStringData.refCount, before);
  EXPECT_EQ(VexEmptyStringData.length, 0);
  EXPECT_EQ(VexEmptyStringData.text[0], 0);
}

TEST_F(StringTest, ByteSubstringLeftMidAndFind) {
  VexString s("abcdef");
  VexString out;
  // The part of the range before the text is cut off, not moved: -2 with count 5 ends at 3, so
  // three bytes remain.
  s.Substring(out, -2, 5);
  EXPECT_EQ(Text(out), "abc");
  s.Substring(out, 4, 10);
  EXPECT_EQ(Text(out), "ef");
  s.Substring(out, 6, 1);
  EXPECT_TRUE(out.IsEmptyRecord());
  s.Left(out, 10);
  // When the result is the whole text, the record is shared instead of copied; Mid does the same
  // for a start below 0.
  EXPECT_TRUE(out.SharesRecordWith(s));
  s.Left(out, 0);
  EXPECT_TRUE(out.IsEmpty());
  s.Mid(out, 6);
  EXPECT_TRUE(out.IsEmpty());
  s.Mid(out, -1);
  EXPECT_TRUE(out.SharesRecordWith(s));
  s.Mid(out, 2);
  EXPECT_EQ(Text(out), "cdef");

  struct FindCase {
    const char* needle;
    int32_t start;
    // A negative start searches from 0. A start equal to the length finds nothing, not even the
    // empty needle.
    int32_t expected;
  } cases[] = {{"cd", 0, 2}, {"cd", 3, -1}, {"a", -5, 0}, {"", 0, 0},
               {"", 6, -1},  {"f", 6, -1},  {"f", 5, 5},  {"zz", 0, -1}};
  for (const FindCase& c : cases) {
    EXPECT_EQ(s.Find(c.needle, c.start), c.expected) << c.needle << " from " << c.start;
  }
  EXPECT_EQ(s.FindChar('e', 1), 4);
}

TEST_F(StringTest, EraseKeepsTheBytesAroundTheRange) {
  struct EraseCase {
    int32_t position;
    int32_t count;
    const char* expected;
  } cases[] = {{0, 2, "cdef"}, {4, 2, "abcd"}, {2, 2, "abef"}, {-1, 2, "bcdef"},
               {4, 10, "abcd"}, {-5, 3, ""},    {0, 6, ""}};
  for (const EraseCase& c : cases) {
    VexString s("abcdef");
    VexString other = s;  // a shared record must stay untouched
    // Erase returns the new length. A range that begins before the text loses that part: position
    // -1 with count 2 removes only the "a".
    EXPECT_EQ(s.Erase(c.position, c.count), static_cast<int32_t>(std::strlen(c.expected)));
    EXPECT_EQ(Text(s), c.expected) << c.position << "," << c.count;
    EXPECT_EQ(Text(other), "abcdef");
  }
}

TEST_F(StringTest, TrimRightRemoveSuffixAndPrepend) {
  VexString s("name  \t");
  // The argument is a set of characters, so the blanks and the tab go in whatever order they
  // stand.
  s.TrimRight(" \t");
  EXPECT_EQ(Text(s), "name");
  EXPECT_EQ(s.RemoveSuffix("me"), 1);
  EXPECT_EQ(Text(s), "na");
  // The suffix must match in case; otherwise the call returns 0 and leaves the text alone.
  EXPECT_EQ(s.RemoveSuffix("NA"), 0);
  EXPECT_EQ(Text(s), "na");

  VexString out;
  ASSERT_TRUE(VexString::Prepend(out, "pre", s));
  EXPECT_EQ(Text(out), "prena");
  // With nothing to put in front, the result shares the source's record.
  ASSERT_TRUE(VexString::Prepend(out, "", s));
  EXPECT_TRUE(out.SharesRecordWith(s));
  VexString filled;
  ASSERT_TRUE(filled.CreateFilled('z', 3));
  EXPECT_EQ(Text(filled), "zzz");
  ASSERT_TRUE(filled.AppendN("abcdef", 2));
  EXPECT_EQ(Text(filled), "zzzab");
  ASSERT_TRUE(filled.AppendN("xy", -1));  // a negative count is taken unsigned
  EXPECT_EQ(Text(filled), "zzzabxy");
}

TEST_F(StringTest, CopyFromCarriesTheHash) {
  VexString a("Key");
  const uint16_t hash = a.Hash();
  VexString b("something else");
  ASSERT_TRUE(b.CopyFrom(a));
  EXPECT_FALSE(b.SharesRecordWith(a));
  EXPECT_EQ(Text(b), "Key");
  // Reads the stored field directly, since calling Hash() could compute the value and hide that it
  // was not copied.
  EXPECT_EQ(b.Data()->hash, hash);
}

TEST_F(StringTest, FormatFitsTheFirstRoomOrDoublesIt) {
  VexString s;
  ASSERT_TRUE(s.Format("%d", 1234567));
  EXPECT_EQ(Text(s), "1234567");
  EXPECT_GE(s.Capacity(), 7u);
  ASSERT_TRUE(s.Format("%s-%s", "a long piece of text", "and another one"));
  EXPECT_EQ(Text(s), "a long piece of text-and another one");
  // The argument points into the record being replaced, so the old text must stay readable until
  // the new one is complete.
  ASSERT_TRUE(s.Format("[%s]", s.Text()));  // formatting its own text
  EXPECT_EQ(Text(s), "[a long piece of text-and another one]");
  // Formatting must not leave the hash of an earlier text behind.
  EXPECT_EQ(s.Data()->hash, 0);
}

TEST_F(StringTest, LengthsNeverPassSixteenBits) {
  VexString big;
  // 65535 is the greatest length a record can hold. Requests beyond it return false and leave the
  // string as it was, including its sharing.
  ASSERT_TRUE(big.CreateFilled('x', 65535));
  EXPECT_EQ(big.Length(), 65535u);
  EXPECT_EQ(big.Capacity(), 65535u);
  EXPECT_FALSE(big.AppendText("y"));
  EXPECT_EQ(big.Length(), 65535u);
  EXPECT_EQ(big.Text()[65534], 'x');

  VexString near;
  ASSERT_TRUE(near.CreateFilled('a', 65000));
  // Appending the string to itself would need 130000 bytes.
  EXPECT_FALSE(near.Append(near));
  EXPECT_EQ(near.Length(), 65000u);
  VexString copy = near;
  EXPECT_FALSE(copy.CreateWithCapacity(70000));
  EXPECT_TRUE(copy.SharesRecordWith(near));
  EXPECT_FALSE(near.Format("%70000d", 1));
  EXPECT_EQ(near.Length(), 65000u);
  std::string longText(65536, 'q');
  VexString assigned("keep");
  // At 65536 bytes this is one more than fits, so the old value stays.
  EXPECT_FALSE(assigned.Assign(longText.c_str()));
  EXPECT_EQ(Text(assigned), "keep");
}

TEST_F(StringTest, HashIsFoldedFnv1a) {
  // Published FNV-1a 32-bit vectors, low 16 bits: "" 0x811c9dc5,
  // "a" 0xe40c292c, "foobar" 0xbf9cf968.
  EXPECT_EQ(VexHashText("", 0), 0x9dc5);
  EXPECT_EQ(VexString("a").Hash(), 0x292c);
  EXPECT_EQ(VexString("foobar").Hash(), 0xf968);
  // Letters are folded to one case before hashing, so names differing only in ASCII case share a
  // hash.
  EXPECT_EQ(VexString("FOOBAR").Hash(), 0xf968);
  EXPECT_EQ(VexString("Name").Hash(), VexString("NAME").Hash());
  EXPECT_EQ(VexString("dkis").Hash(), kVexHashForZero);  // folded hash 0
  EXPECT_EQ(VexString("__proto__").Hash(), 27581);
  EXPECT_EQ(VexString("prototype").Hash(), 1689);
  // Bytes from 0x80 up are included because they are negative where char is signed, and sign
  // extension would change the hash.
  for (const char* text : {"\xc3\x80" "B", "\xff\x80\x7f", "Z\xe2\x82\xac", "dkis"}) {
    const std::string expected = RunReference(std::string("hash ") + Hex(text));
    // Stops before std::stoi, which throws on the empty text that a failed run returns.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(VexHashText(text, std::strlen(text)), std::stoi(expected)) << Hex(text);
  }
}

// UTF-8 operations against Python's own str on valid text.
TEST_F(StringTest, Utf8OperationsMatchPython) {
  const char* texts[] = {"abcdef", "h\xc3\xa9llo", "\xe2\x82\xac" "1\xf0\x9f\x98\x80z",
                         "", "A\xc3\x80" "bC"};
  // Each line added to requests has exactly one entry added to ours, in the same order; the
  // comparison at the end pairs them by index. Batching them needs only one start of Python.
  std::string requests;
  std::vector<std::string> ours;
  for (const char* t : texts) {
    VexString s(t);
    const std::string hex = Hex(t);
    requests += "length\t" + hex + "\n";
    ours.push_back(std::to_string(s.Utf8Length()));
    for (int n = 0; n <= 7; ++n) {
      requests += "charpointer\t" + hex + "\t" + std::to_string(n) + "\n";
      const char* p = s.Utf8CharPointer(n);
      // Reported as a byte offset, since addresses mean nothing to the reference; a position past
      // the end is "null".
      ours.push_back(p == nullptr ? "null" : std::to_string(p - s.Text()));
      requests += "mid\t" + hex + "\t" + std::to_string(n) + "\n";
      VexString out;
      s.Utf8Mid(out, n);
      ours.push_back(Hex(Text(out)));
      requests += "appendn\t" + hex + "\t" + std::to_string(n) + "\n";
      VexString appended;
      appended.Utf8AppendN(t, n);
      ours.push_back(Hex(Text(appended)));
      for (int start = -3; start <= 6; start += 3) {
        requests += "substring\t" + hex + "\t" + std::to_string(start) + "\t" +
                    std::to_string(n) + "\n";
        s.Utf8Substring(out, start, n);
        ours.push_back(Hex(Text(out)));
      }
    }
    for (const char* needle : {"l", "\xc3\xa9", "z", "", "1\xf0\x9f\x98\x80"}) {
      for (int start : {-1, 0, 2, 5}) {
        requests += "find\t" + hex + "\t" + Hex(needle) + "\t" + std::to_string(start) + "\n";
        ours.push_back(std::to_string(s.Utf8Find(needle, start)));
      }
    }
    VexString lower = s;
    lower.Utf8ToLower();
    requests += "lower\t" + hex + "\n";
    ours.push_back(Hex(Text(lower)));
    VexString upper = s;
    upper.Utf8ToUpper();
    requests += "upper\t" + hex + "\n";
    ours.push_back(Hex(Text(upper)));
  }
  // These values include both sides of the steps in encoded size: 0x7ff is the last two-byte
  // character and 0x800 the first of three bytes, and 0xffff and 0x10000 border on four.
  for (uint32_t cp : {0x41u, 0xe9u, 0x7ffu, 0x800u, 0x20acu, 0xffffu, 0x10000u, 0x1f600u}) {
    VexString s;
    s.FromCodePoint(cp);
    // The text field is left empty so that the number stays in the third column.
    requests += "codepoint\t\t" + std::to_string(cp) + "\n";
    ours.push_back(Hex(Text(s)));
  }
  const std::vector<std::string> expected = SplitLines(RunReference("utf8", requests));
  const std::vector<std::string> asked = SplitLines(requests);
  // A missing or extra answer would shift every later pair, and a failed run gives no lines at
  // all.
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], expected[i]) << asked[i];
  }
}

TEST_F(StringTest, Utf8EdgeCasesOfThePart) {
  VexString s("abcdef");
  VexString out;
  // The end moves along with the start: count 5 becomes 7 from position 0, which covers all six
  // characters. The byte version returns "abc" for the same arguments.
  s.Utf8Substring(out, -2, 5);
  EXPECT_EQ(Text(out), "abcdef");  // the count grows by two
  VexString mixed("\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(mixed.Utf8Length(), 2);
  // Two characters allow positions 0 to 2, where 2 is the terminator; 3 lies past it.
  EXPECT_EQ(mixed.Utf8CharPointer(3), nullptr);
  VexString behind("\xc3\xa9\xc3\xa9xy");
  // The result counts characters: "y" is at byte 5 but is character 3.
  EXPECT_EQ(behind.Utf8Find("y", 0), 3);
  VexString grave("\xc3\x80" "B");
  grave.ToLower();
  EXPECT_EQ(Text(grave), "\xc3\x80" "b");
  VexString zero;
  zero.FromCodePoint(0);
  EXPECT_EQ(zero.Length(), 1u);
  EXPECT_EQ(zero.Text()[0], 0);
  EXPECT_EQ(zero.Utf8Length(), 0);
}

// Continuation bytes are not checked, but no walk passes the terminator.
TEST_F(StringTest, MalformedUtf8StaysInsideTheText) {
  struct Case {
    const char* text;
    int32_t characters;
  } cases[] = {
      {"a\xe2", 2},           // a three-byte lead cut short by the end
      {"\x80" "abcd", 2},     // a stray continuation byte leads four bytes
      {"a\xc0\x80" "b", 1},   // an overlong zero ends the text
      {"\xf8\xff", 1},        // bytes that are never lead bytes take four
      {"\xf0\x9f", 1},        // a four-byte lead with one continuation
  };
  for (const Case& c : cases) {
    VexString s(c.text);
    EXPECT_EQ(s.Utf8Length(), c.characters) << Hex(c.text);
    const char* end = s.Utf8CharPointer(c.characters);
    ASSERT_NE(end, nullptr);
    // Not always equal: the overlong zero ends the walk after "a", at byte 1 of 4.
    EXPECT_LE(end, s.Text() + s.Length());
    EXPECT_EQ(s.Utf8CharPointer(c.characters + 1), nullptr);
    VexString tail;
    s.Utf8Substring(tail, 0, 100);
    EXPECT_LE(tail.Length(), s.Length());
  }
}

// A zero byte inside the text (fromCharCode(0)) ends every character walk:
// a match that lies behind it is not in the text.
TEST_F(StringTest, Utf8FindStopsAtAnInnerZeroByte) {
  VexString s;
  s.FromCodePoint(0);
  ASSERT_TRUE(s.AppendText("b"));
  ASSERT_EQ(s.Length(), 2u);
  EXPECT_EQ(s.Utf8Find("b", 0), -1);
  VexString inner("a");
  ASSERT_TRUE(inner.Append(s));
  // The text is "a", a zero byte, then "b": the match before the zero is found, the one behind it
  // is not.
  EXPECT_EQ(inner.Utf8Find("b", 0), -1);
  EXPECT_EQ(inner.Utf8Find("a", 0), 0);
}

}  // namespace

namespace {

// Pools of their own: a saturated record stays allocated by design, which
// the runtime fixture's leak check would report.
class StringSaturationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Install();
    VexCreatePools(0x1000, 0x1000, 0x1000, 0x1000);
  }
  void TearDown() override {
    // Destroying the pools returns their memory to the host even with the saturated record still
    // in it, so no block may be left afterwards.
    VexDestroyPools();
    EXPECT_TRUE(host.liveBlocks.empty());
    host.Uninstall();
  }
  FakeHost host;
};

TEST_F(StringSaturationTest, ShareCountSaturatesAndTheRecordIsNeverFreed) {
  const int32_t live = gVexStringPool->liveCount;
  {
    VexString original("widely shared");
    // 40000 copies exceed the 32767 a 16-bit count can reach. Once there the count no longer tells
    // how many handles exist, so releases must not lower it: 40001 of them would bring it to zero
    // while handles remained.
    std::vector<VexString> copies(40000, original);
    EXPECT_EQ(original.Data()->refCount, INT16_MAX);
  }
  EXPECT_EQ(gVexStringPool->liveCount, live + 1);  // kept, not freed, not wrapped
}

}  // namespace
