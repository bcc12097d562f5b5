// Tag-field records: finding, deleting, renaming, merging and the writers.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "thrumnet/tagfield/tagfield.h"

namespace {

// A record buffer with a guard zone after the given size.
struct Record {
  // The size is only what the tests tell the functions; the array always has 512 bytes, so an
  // overrun lands in the filler and can be detected. The text and its terminator must fit within
  // the size, or the guard is damaged from the start.
  explicit Record(const std::string& text, int32_t size = 64) : size(size) {
    std::memset(buffer, 0x7E, sizeof(buffer));
    std::memcpy(buffer, text.c_str(), text.size() + 1);
  }
  // Reads up to the first terminator, so it relies on the tested function having left one.
  std::string text() const { return buffer; }
  // Checks every byte from the stated size to the end of the array. A stray write of 0x7E itself
  // would go unnoticed.
  bool GuardIntact() const {
    for (size_t i = size; i < sizeof(buffer); ++i) {
      if (buffer[i] != 0x7E) {
        return false;
      }
    }
    return true;
  }
  char buffer[512];
  int32_t size;
};

// Builds the expected date text apart from the code under test. Month, day and hour have no
// leading zero, minutes and seconds have two digits: 1157634309 is 47109 seconds into its day,
// which gives 13:05:09.
std::string UtcDate(uint32_t seconds) {
  const time_t when = seconds;
  std::tm parts;
  gmtime_r(&when, &parts);
  char text[32];
  std::snprintf(text, sizeof(text), "%d.%d.%d-%d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

// Keys match without regard to case and only as a whole, so neither XNAME nor NAMES answers to
// NAME. A second '=' inside a value belongs to that value, but an '=' with no key in front of it
// ends the search: in "A=1 =2 B=3" A is found and B is not.
TEST(TagFieldRecord, Find) {
  const struct {
    const char* record;
    const char* key;
    const char* value;  // the text from the found value on, or null
  } cases[] = {
      {"NAME=joe", "name", "joe"},
      {"NAME=joe", "NAME", "joe"},
      {"XNAME=1 NAME=2", "NAME", "2"},
      {"XNAME=1", "NAME", nullptr},
      {"NAMES=1", "NAME", nullptr},
      {"A=1\nB=2", "b", "2"},
      {"A=1 =2 B=3", "A", "1 =2 B=3"},
      {"A=1 =2 B=3", "B", nullptr},
      {"=1 A=2", "A", nullptr},
      {"K=v=w L=1", "L", "1"},
      {"K=v=w L=1", "w", nullptr},
      {"A=1", "", nullptr},
      {"", "A", nullptr},
  };
  for (const auto& c : cases) {
    // The result points into the record itself, so the compared text runs on through the fields
    // that follow the value.
    const char* found = TagFieldFind(c.record, c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr) << c.record << " / " << c.key;
    } else {
      ASSERT_NE(found, nullptr) << c.record << " / " << c.key;
      EXPECT_STREQ(found, c.value) << c.record << " / " << c.key;
    }
  }
  EXPECT_EQ(TagFieldFind(nullptr, "A"), nullptr);
  EXPECT_EQ(TagFieldFind("A=1", nullptr), nullptr);
  // The number is appended to the name in decimal, so OPID with 3 looks for OPID3 and N with -1
  // looks for N-1. The plain key is no fallback.
  EXPECT_STREQ(TagFieldFindIndexed("OPID=y OPID3=x", "OPID", 3), "x");
  EXPECT_EQ(TagFieldFindIndexed("OPID=y OPID3=x", "OPID", 4), nullptr);
  EXPECT_STREQ(TagFieldFindIndexed("N-1=z", "n", -1), "z");
}

// A field goes together with its divider, and a divider left at the end of the record goes too. An
// unquoted value reaches to the next key, so "A=one two" is removed whole. An unknown key gives -1
// and changes nothing.
TEST(TagFieldRecord, Delete) {
  const struct {
    const char* before;
    const char* key;
    int32_t result;
    const char* after;
  } cases[] = {
      {"A=1", "A", 0, ""},
      {"A=1\nB=2\n", "a", 0, "B=2"},
      {"A=1\nB=2\n", "B", 0, "A=1"},
      {"A=1\nB=2\n", "C", -1, "A=1\nB=2\n"},
      {"N=\"a b\" X=1", "N", 0, "X=1"},
      {"A=1 B=2 C=3", "B", 0, "A=1 C=3"},
      {"A=one two\nB=2", "A", 0, "B=2"},
  };
  for (const auto& c : cases) {
    Record record(c.before);
    EXPECT_EQ(TagFieldDelete(record.buffer, c.key), c.result) << c.before << " - " << c.key;
    EXPECT_EQ(record.text(), c.after) << c.before << " - " << c.key;
  }
}

// The size counts the terminator. The record has 9 characters and LONGER is 5 longer than A, which
// makes 14 and needs a size of 15; at 14 the call returns -1 and the record stays as it was.
TEST(TagFieldRecord, Rename) {
  const struct {
    const char* before;
    int32_t size;
    const char* oldKey;
    const char* newKey;
    int32_t result;
    const char* after;
  } cases[] = {
      {"A=1\nBB=2\n", 64, "bb", "C", 0, "A=1\nC=2\n"},
      {"A=1\nBB=2\n", 64, "A", "LONGER", 0, "LONGER=1\nBB=2\n"},
      {"A=1\nBB=2\n", 15, "A", "LONGER", 0, "LONGER=1\nBB=2\n"},
      {"A=1\nBB=2\n", 14, "A", "LONGER", -1, "A=1\nBB=2\n"},
      {"A=1\nBB=2\n", 64, "Z", "Y", -1, "A=1\nBB=2\n"},
  };
  for (const auto& c : cases) {
    Record record(c.before, c.size);
    EXPECT_EQ(TagFieldRename(record.buffer, c.size, c.oldKey, c.newKey), c.result) << c.oldKey << "->" << c.newKey;
    EXPECT_EQ(record.text(), c.after);
    EXPECT_TRUE(record.GuardIntact());
  }
}

// Fields whose keys also occur in the source are dropped, the others keep their order and
// dividers, and the source text follows as given with no closing divider. The result is 1 after a
// merge, 0 for an empty source and -1 when room runs out. Kept text ends at an '=' without a key,
// so "A=1 =2 B=3" contributes only A=1.
TEST(TagFieldRecord, Merge) {
  const struct {
    const char* before;
    int32_t size;
    const char* source;
    int32_t result;
    const char* after;
  } cases[] = {
      {"A=1\nB=2", 64, "B=9", 1, "A=1\nB=9"},
      {"A=1\nB=2", 64, "b=9", 1, "A=1\nb=9"},
      {"A=1\nB=2\n", 64, "A=5 C=3", 1, "B=2\nA=5 C=3"},
      {"", 64, "A=1", 1, "A=1"},
      {"A=1", 64, "", 0, "A=1"},
      {"A=1 =2 B=3", 64, "C=4", 1, "A=1\nC=4"},
      {"A=1  B=2  C=3", 64, "B=7", 1, "A=1  C=3\nB=7"},
      // The kept text reaches the last two bytes: a divider still fits.
      {"ABCDEFG=1", 11, "X=1", -1, "ABCDEFG=1\n"},
      // The source runs out of room: cut back to the last complete line.
      {"A=1", 10, "B=2\nC=345678", -1, "A=1\nB=2\n"},
  };
  for (const auto& c : cases) {
    Record record(c.before, c.size);
    EXPECT_EQ(TagFieldMerge(record.buffer, c.size, c.source), c.result) << c.before << " + " << c.source;
    EXPECT_EQ(record.text(), c.after) << c.before << " + " << c.source;
    EXPECT_TRUE(record.GuardIntact());
  }
  Record record("A=1");
  // A null source counts as an empty one.
  EXPECT_EQ(TagFieldMerge(record.buffer, 64, nullptr), 0);
  EXPECT_EQ(record.text(), "A=1");
}

// The size includes the terminator and the result does not, so a size of 4 takes 3 characters of
// "abcdef".
TEST(TagFieldRecord, Copy) {
  char out[8];
  EXPECT_EQ(TagFieldCopy(out, sizeof(out), "abc"), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(TagFieldCopy(out, 4, "abcdef"), 3);
  EXPECT_STREQ(out, "abc");
  std::memset(out, 'x', sizeof(out));
  // With size 0 not even a terminator may be written, which the filler byte confirms.
  EXPECT_EQ(TagFieldCopy(out, 0, "abc"), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(TagFieldCopy(out, 1, "abc"), 0);
  EXPECT_STREQ(out, "");
}

// In strings a space or comma puts the value in quotes, while percent, quote, equals and control
// characters become a percent sign and two lowercase hex digits. Bytes from 0x80 up pass unchanged
// in strings but are escaped in tokens, where a space is escaped as well. Raw text is copied
// without escapes and ends at the first space outside quotes.
TEST(TagFieldWrite, EachValueForm) {
  const uint32_t when = 1157634309;
  // Static storage lets the lambdas below name the array without a capture; with a capture they
  // would not convert to the function pointer in the table.
  static constexpr uint8_t binary[] = {0x00, 0xAB, 0x10};
  // In the flag rows bit 1 is A, bit 26 is Z, bits 27 to 30 are the digits 0 to 3 and bit 31 is
  // '-'. Bit 0 adds no letter after the '@', so 0x80000003 reads "@A-".
  const struct {
    const char* name;
    int32_t (*write)(char*, int32_t);
    // A string object, because the date rows assemble their text at run time. A time of 0 is
    // expected as second 0 and not as the current time.
    std::string text;
  } cases[] = {
      {"string with space", [](char* r, int32_t s) { return TagFieldSetString(r, s, "NAME", "a b"); },
       "NAME=\"a b\"\n"},
      {"string with percent", [](char* r, int32_t s) { return TagFieldSetString(r, s, "NAME", "a%b"); },
       "NAME=a%25b\n"},
      {"string with quote", [](char* r, int32_t s) { return TagFieldSetString(r, s, "NAME", "x\"y"); },
       "NAME=x%22y\n"},
      {"string with comma", [](char* r, int32_t s) { return TagFieldSetString(r, s, "L", "a,b"); }, "L=\"a,b\"\n"},
      {"string escapes", [](char* r, int32_t s) { return TagFieldSetString(r, s, "S", "=\t\x7f\xc3\xa9"); },
       "S=%3d%09%7f\xc3\xa9\n"},
      {"empty string", [](char* r, int32_t s) { return TagFieldSetString(r, s, "S", ""); }, "S=\n"},
      {"number", [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "N", -12); }, "N=-12\n"},
      {"smallest number", [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "N", INT32_MIN); },
       "N=-2147483648\n"},
      {"zero", [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "N", 0); }, "N=0\n"},
      {"flags", [](char* r, int32_t s) { return TagFieldSetFlags(r, s, "F", 0x80000003u); }, "F=@A-\n"},
      {"all flags", [](char* r, int32_t s) { return TagFieldSetFlags(r, s, "F", 0xFFFFFFFFu); },
       "F=@ABCDEFGHIJKLMNOPQRSTUVWXYZ0123-\n"},
      {"address", [](char* r, int32_t s) { return TagFieldSetAddress(r, s, "IP", 0xC0A80001u); },
       "IP=192.168.0.1\n"},
      {"token", [](char* r, int32_t s) { return TagFieldSetToken(r, s, "T", 0x61757468u); }, "T=auth\n"},
      {"token escapes", [](char* r, int32_t s) { return TagFieldSetToken(r, s, "T", 0x61208025u); },
       "T=a%20%80%25\n"},
      {"binary", [](char* r, int32_t s) { return TagFieldSetBinary(r, s, "B", binary, 3); }, "B=$00ab10\n"},
      {"empty binary", [](char* r, int32_t s) { return TagFieldSetBinary(r, s, "B", binary, 0); }, "B=$\n"},
      {"raw", [](char* r, int32_t s) { return TagFieldSetRaw(r, s, "R", "abc def"); }, "R=abc\n"},
      {"quoted raw", [](char* r, int32_t s) { return TagFieldSetRaw(r, s, "R", "\"a b\" c"); }, "R=\"a b\"\n"},
      {"date", [](char* r, int32_t s) { return TagFieldSetDate(r, s, "D", 1157634309u); }, "D=" + UtcDate(when) + "\n"},
      {"date now", [](char* r, int32_t s) { return TagFieldSetDate(r, s, "D", 0); }, "D=" + UtcDate(0) + "\n"},
      {"bare number", [](char* r, int32_t s) { return TagFieldSetNumber(r, s, nullptr, 5); }, "5"},
      {"bare string", [](char* r, int32_t s) { return TagFieldSetString(r, s, nullptr, "a b"); }, "\"a b\""},
  };
  for (const auto& c : cases) {
    Record record("");
    // A successful writer returns the length of the whole record, which equals the field's length
    // only because the record starts empty.
    EXPECT_EQ(c.write(record.buffer, record.size), static_cast<int32_t>(c.text.size())) << c.name;
    EXPECT_EQ(record.text(), c.text) << c.name;
  }
  Record bare("OLD=1");
  // A null key replaces the entire record with the bare value and adds no divider.
  EXPECT_EQ(TagFieldSetNumber(bare.buffer, bare.size, nullptr, 7), 1);
  EXPECT_EQ(bare.text(), "7");
  Record record("");
  // Zero bytes are a valid value, written as a lone '$', but a negative count is refused.
  EXPECT_EQ(TagFieldSetBinary(record.buffer, record.size, "B", binary, -1), -1);
}

// A write deletes the old field first and then appends the new one, so both the position and the
// spelling of the key change.
TEST(TagFieldWrite, ExistingKeyMovesToTheEnd) {
  Record record("A=1\nB=2\n");
  EXPECT_EQ(TagFieldSetNumber(record.buffer, record.size, "a", 3), 8);
  EXPECT_EQ(record.text(), "B=2\na=3\n");
  // The new value does not fit: the old field stays removed.
  Record tight("A=1\nB=2\n", 12);
  EXPECT_EQ(TagFieldSetString(tight.buffer, tight.size, "A", "a long value"), -1);
  // Deletion alone would leave "B=2". The newline after it was added for the new field and stays
  // when that field is cut back.
  EXPECT_EQ(tight.text(), "B=2\n");
  EXPECT_TRUE(tight.GuardIntact());
}

// A newline or tab at the end already counts as a divider and is kept. A space does not, so a
// newline is added after it. An empty record needs no divider.
TEST(TagFieldWrite, SeparatorBeforeNewField) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"A=1", "A=1\nB=2\n"},
      {"A=1\n", "A=1\nB=2\n"},
      {"A=1\t", "A=1\tB=2\n"},
      {"A=1 ", "A=1 \nB=2\n"},
      {"", "B=2\n"},
  };
  for (const auto& c : cases) {
    Record record(c.before);
    EXPECT_EQ(TagFieldSetNumber(record.buffer, record.size, "B", 2), static_cast<int32_t>(std::strlen(c.after)));
    EXPECT_EQ(record.text(), c.after);
  }
}

// A field needs its text, its closing newline and the terminator: "N=12" takes 6 bytes, and "ab%"
// under K grows to "K=ab%25" and takes 9. When room runs out midway the partial field is removed,
// so these records return to their earlier text. A record with an '=' that has no key is refused
// whatever its size.
TEST(TagFieldWrite, FitTestAndCutBack) {
  const struct {
    const char* name;
    const char* before;
    int32_t size;
    int32_t (*write)(char*, int32_t);
    int32_t result;
    const char* after;
  } cases[] = {
      {"number fits exactly", "", 6, [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "N", 12); }, 5,
       "N=12\n"},
      {"number one short", "", 5, [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "N", 12); }, -1, ""},
      {"address one short", "X=1\n", 19,
       [](char* r, int32_t s) { return TagFieldSetAddress(r, s, "IP", 0xC0A80001u); }, -1, "X=1\n"},
      {"string fits exactly", "", 7, [](char* r, int32_t s) { return TagFieldSetString(r, s, "K", "abc"); }, 6,
       "K=abc\n"},
      {"string one short", "", 6, [](char* r, int32_t s) { return TagFieldSetString(r, s, "K", "abc"); }, -1, ""},
      {"string overflows mid value", "A=1\nB=2\n", 20,
       [](char* r, int32_t s) { return TagFieldSetString(r, s, "C", "0123456789abc"); }, -1, "A=1\nB=2\n"},
      {"escape without room", "", 8, [](char* r, int32_t s) { return TagFieldSetString(r, s, "K", "ab%"); }, -1, ""},
      {"quoted string fits exactly", "", 9,
       [](char* r, int32_t s) { return TagFieldSetString(r, s, "K", "a b"); }, 8, "K=\"a b\"\n"},
      {"quoted string one short", "", 8, [](char* r, int32_t s) { return TagFieldSetString(r, s, "K", "a b"); },
       -1, ""},
      {"raw overflows", "A=1\n", 10, [](char* r, int32_t s) { return TagFieldSetRaw(r, s, "R", "abcdefgh"); }, -1,
       "A=1\n"},
      {"raw fits", "A=1\n", 10, [](char* r, int32_t s) { return TagFieldSetRaw(r, s, "R", "ab"); }, 9,
       "A=1\nR=ab\n"},
      {"flags overflow", "", 8, [](char* r, int32_t s) { return TagFieldSetFlags(r, s, "F", 0xFFu); }, -1, ""},
      {"binary fits exactly", "", 9,
       [](char* r, int32_t s) { return TagFieldSetBinary(r, s, "B", "\x01\x02", 2); }, 8, "B=$0102\n"},
      {"binary one short", "", 8, [](char* r, int32_t s) { return TagFieldSetBinary(r, s, "B", "\x01\x02", 2); },
       -1, ""},
      {"malformed record", "A=1 =2", 64, [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "B", 1); }, -1,
       "A=1 =2"},
      {"record starting with =", "=x", 64, [](char* r, int32_t s) { return TagFieldSetNumber(r, s, "B", 1); }, -1,
       "=x"},
  };
  for (const auto& c : cases) {
    // The guard begins exactly at the size given to the writer, so even one byte too many is seen.
    Record record(c.before, c.size);
    EXPECT_EQ(c.write(record.buffer, c.size), c.result) << c.name;
    EXPECT_EQ(record.text(), c.after) << c.name;
    EXPECT_TRUE(record.GuardIntact()) << c.name;
  }
}

// A null value deletes the field and returns 0, not the new length. The result is also 0 when the
// key is not there, where TagFieldDelete returns -1.
TEST(TagFieldWrite, NullValueRemovesField) {
  Record record("A=1\nB=2\n");
  EXPECT_EQ(TagFieldSetString(record.buffer, record.size, "A", nullptr), 0);
  EXPECT_EQ(record.text(), "B=2");
  EXPECT_EQ(TagFieldSetRaw(record.buffer, record.size, "B", nullptr), 0);
  EXPECT_EQ(record.text(), "");
  EXPECT_EQ(TagFieldSetRaw(record.buffer, record.size, "C", nullptr), 0);
}

TEST(TagFieldPrintf, Formats) {
  Record record("");
  // A blank in the format closes a field and comes out as a newline, so the length is 9 for the
  // first field plus 8 for the second.
  EXPECT_EQ(TagFieldPrintf(record.buffer, record.size, "INGAME=%d MESGS=%d", 1, 0), 17);
  EXPECT_EQ(record.text(), "INGAME=1\nMESGS=0\n");

  Record append("A=1");
  // A leading '~' appends to the record; without it the old content is replaced.
  EXPECT_EQ(TagFieldPrintf(append.buffer, append.size, "~X=%d", 5), 8);
  EXPECT_EQ(append.text(), "A=1\nX=5\n");

  Record replace("OLD=1\n");
  // '#' takes an integer argument, like %d.
  TagFieldPrintf(replace.buffer, replace.size, "N=#", 42);
  EXPECT_EQ(replace.text(), "N=42\n");

  Record every("");
  // The size may be 256 because the array behind it has 512 bytes. %r copies the quote character
  // as it is, where %s would escape it. %q produces nothing and has no argument here, yet the '.'
  // after it is still written.
  TagFieldPrintf(every.buffer, 256, "S=%s T=%t A=%a F=%f E=%e R=%r Q=%q.", "a b", 0x61757468u, 0x7F000001u, 3u,
                 1157634309u, "x\"y");
  EXPECT_EQ(every.text(), "S=\"a b\"\nT=auth\nA=127.0.0.1\nF=@A\nE=" + UtcDate(1157634309) + "\nR=x\"y\nQ=.\n");

  Record copied("");
  // %i writes nothing and sets the record from which each later %x copies the value of a named
  // field. The key is found without regard to case, a quoted value is carried over with its
  // quotes, and a key that is not found leaves the value empty.
  TagFieldPrintf(copied.buffer, copied.size, "%iNAME=%x Q=%x", "name=\"a b\" X=1", "NAME", "missing");
  EXPECT_EQ(copied.text(), "NAME=\"a b\"\nQ=\n");

  Record blanks("");
  // A run of blanks in the format makes a single divider.
  TagFieldPrintf(blanks.buffer, blanks.size, "A=1 \t\n B=2");
  EXPECT_EQ(blanks.text(), "A=1\nB=2\n");
}

// A leading comma adds an item to the value at the end of the record. The closing newline is taken
// off first, and the comma is written only if the value already has text, so neither "L=" nor an
// empty record gets one. Quotes go around the single item, not the whole list.
TEST(TagFieldPrintf, ListItems) {
  const struct {
    const char* before;
    const char* item;
    const char* after;
  } cases[] = {
      {"L=a", "b c", "L=a,\"b c\"\n"},
      {"L=a\n", "b", "L=a,b\n"},
      {"L=", "b", "L=b\n"},
      {"", "b", "b\n"},
  };
  for (const auto& c : cases) {
    Record record(c.before);
    TagFieldPrintf(record.buffer, record.size, ",%s", c.item);
    EXPECT_EQ(record.text(), c.after) << c.before;
  }
}

TEST(TagFieldPrintf, StaysInsideTheBuffer) {
  // The first field has 26 characters before its newline, so every size up to 19 cuts inside its
  // value and LONG is never reached. Unlike the single-field writers, this function keeps the cut
  // text and returns its length: size 8 leaves the 7 characters NAME="a, and size 1 leaves an
  // empty string.
  for (int32_t size = 1; size < 20; ++size) {
    Record record("", size);
    const int32_t length = TagFieldPrintf(record.buffer, size, "NAME=%s LONG=%d", "a long string value", 123456);
    EXPECT_LT(length, size);
    EXPECT_EQ(length, static_cast<int32_t>(record.text().size()));
    EXPECT_TRUE(record.GuardIntact()) << size;
    // Every byte but the terminator's is used; the closing divider needs room of its own.
    EXPECT_EQ(record.text(), std::string("NAME=\"a long string value\"\n").substr(0, size - 1));
  }
}
