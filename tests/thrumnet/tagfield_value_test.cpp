// Tag-field value readers, and values read back as they were written.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "thrumnet/tagfield/tagfield.h"

namespace {

// timegm takes the fields as UTC, whatever the machine's time zone, so expected values are the
// same everywhere. tm counts years from 1900 and months from 0, hence the two subtractions.
uint32_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return static_cast<uint32_t>(timegm(&parts));
}

// 7-bit groups, least significant first, each byte with its top bit set.
std::string SevenBitGroups(const std::vector<uint8_t>& bytes) {
  // The leading '^' tells the reader that groups follow, as '$' announces hex. With their top bit
  // set, the bytes after it can be neither zero nor a space, so the text survives c_str().
  std::string text = "^";
  uint32_t accumulator = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    // At most 6 bits are left over from the byte before, so the accumulator holds no more than 14
    // bits here.
    accumulator |= static_cast<uint32_t>(byte) << bits;
    bits += 8;
    // A loop rather than an if: 6 left-over bits plus 8 new ones make two groups. For the single
    // byte 0xFF, the first group is 0xFF and one bit stays behind.
    while (bits >= 7) {
      text += static_cast<char>(0x80 | (accumulator & 0x7F));
      accumulator >>= 7;
      bits -= 7;
    }
  }
  // The left-over bits go out as a last group with zeros above them, 0x81 in the 0xFF example.
  // Seven bytes are 56 bits, exactly eight groups, and leave nothing here.
  if (bits > 0) {
    text += static_cast<char>(0x80 | (accumulator & 0x7F));
  }
  return text;
}

}  // namespace

TEST(TagFieldRead, Numbers) {
  // Reading stops at the first character that does not fit. '$' selects hex, and its 32 bits are
  // taken as they are, so $FFFFFFFF is -1. Text without a number gives 0, not the default.
  const struct {
    const char* value;
    int32_t number;
  } cases[] = {
      {"$1F", 31}, {"$ff x", 255}, {"$FFFFFFFF", -1}, {"-12x", -12}, {"+7", 7},
      {"abc", 0},  {"", 0},        {"2147483647", 2147483647},       {"-2147483648", INT32_MIN},
  };
  for (const auto& c : cases) {
    // 99 matches none of the expected numbers, so a default returned by mistake shows up. It is
    // due for a null value alone, that is, for a tag that was not found.
    EXPECT_EQ(TagFieldGetNumber(c.value, 99), c.number) << c.value;
  }
  EXPECT_EQ(TagFieldGetNumber(nullptr, 99), 99);
}

TEST(TagFieldRead, FlagsAddressesAndTokens) {
  // A letter sets the bit given by its low five bits: 'a' is 0x61, so bit 1, and "ab" gives 0x2 |
  // 0x4 = 0x6. '@' and '`' are bit 0, '0' and '3' are bits 27 and 30, '-' is bit 31. The '!' ends
  // the reading, so the 'b' after it does not count.
  const struct {
    const char* value;
    uint32_t flags;
  } flagCases[] = {
      {"ab", 0x6}, {"@A-", 0x80000003u}, {"`", 1}, {"3", 1u << 30}, {"0", 1u << 27}, {"a!b", 0x2}, {"", 0},
  };
  for (const auto& c : flagCases) {
    EXPECT_EQ(TagFieldGetFlags(c.value, 77), c.flags) << c.value;
  }
  EXPECT_EQ(TagFieldGetFlags(nullptr, 77), 77u);

  // Every part shifts the earlier ones up by 8 bits, so the short "1.2" is 0x0102 rather than an
  // address filled up to four parts.
  const struct {
    const char* value;
    uint32_t address;
  } addressCases[] = {
      {"192.168.0.1", 0xC0A80001u}, {"127.0.0.1 X=1", 0x7F000001u}, {"1.2", 0x0102u}, {"x", 0}, {"", 0},
  };
  for (const auto& c : addressCases) {
    EXPECT_EQ(TagFieldGetAddress(c.value, 5), c.address) << c.value;
  }
  EXPECT_EQ(TagFieldGetAddress(nullptr, 5), 5u);

  // A token is four characters, first one highest, filled up with spaces (0x20) and cut after the
  // fourth. %xx is decoded, while the incomplete "%2" stays as text. A space inside is kept, but a
  // space or control character at the start, or an empty value, gives the default.
  const struct {
    const char* value;
    NetFourCC token;
  } tokenCases[] = {
      {"ab\n", 0x61622020u}, {"%00abc", 0x00616263u}, {"auth", 0x61757468u}, {"abcdef", 0x61626364u},
      {"a%2", 0x61253220u},  {"a b", 0x61206220u},    {"%41%42%43%44", 0x41424344u},
      {" x", 0xDEADu},       {"\nab", 0xDEADu},       {"", 0xDEADu},
  };
  for (const auto& c : tokenCases) {
    EXPECT_EQ(TagFieldGetToken(c.value, 0xDEAD), c.token) << c.value;
  }
  EXPECT_EQ(TagFieldGetToken(nullptr, 0xDEAD), 0xDEADu);
}

TEST(TagFieldRead, Strings) {
  // An unquoted value ends at a space, a quoted one at its closing quote, and a control character
  // ends both. "%%" becomes one '%', and a '%' without two hex digits is copied unchanged. With
  // size 4, three characters and the terminator fit.
  const struct {
    const char* value;
    int32_t size;
    int32_t result;
    const char* text;
  } cases[] = {
      {"\"a b\" X=1", 32, 3, "a b"},
      {"abc def", 32, 3, "abc"},
      {"a%25b", 32, 3, "a%b"},
      {"%%x", 32, 2, "%x"},
      {"a%4", 32, 3, "a%4"},
      {"a%zzb", 32, 5, "a%zzb"},
      {"x%22y", 32, 3, "x\"y"},
      {"ab\x01" "cd", 32, 2, "ab"},
      {"\"a\nb\"", 32, 1, "a"},
      {"abcdef", 4, 3, "abc"},
      {"", 32, 0, ""},
  };
  for (const auto& c : cases) {
    char out[40];
    // The largest size is 32, so out[c.size] stays inside the 40 bytes. If that byte still holds
    // 0x7E, nothing was written beyond the size passed in.
    std::memset(out, 0x7E, sizeof(out));
    EXPECT_EQ(TagFieldGetString(c.value, out, c.size, "dflt"), c.result) << c.value;
    EXPECT_STREQ(out, c.text) << c.value;
    EXPECT_EQ(out[c.size], 0x7E) << c.value;
  }
  // A null buffer asks for the decoded length: "a%b c" has 5 characters, though the text between
  // the quotes has 7.
  EXPECT_EQ(TagFieldGetString("\"a%25b c\"", nullptr, 0, nullptr), 5);
  char out[8];
  // A real buffer of size 0 has no room even for the terminator, which is an error and not a
  // request for the length.
  EXPECT_EQ(TagFieldGetString("abc", out, 0, nullptr), -1);
  EXPECT_EQ(TagFieldGetString(nullptr, out, sizeof(out), "dflt"), 4);
  EXPECT_STREQ(out, "dflt");
  EXPECT_EQ(TagFieldGetString(nullptr, nullptr, 0, "dflt"), 4);
  EXPECT_EQ(TagFieldGetString(nullptr, out, sizeof(out), nullptr), -1);
}

TEST(TagFieldRead, RawValues) {
  // Here the quotes belong to the result. They still keep the space inside them from ending the
  // value.
  const struct {
    const char* value;
    int32_t size;
    const char* text;
  } cases[] = {
      {"\"a b\" c", 32, "\"a b\""}, {"abc def", 32, "abc"}, {"abc\ndef", 32, "abc"}, {"abcdef", 3, "ab"},
  };
  for (const auto& c : cases) {
    char out[40];
    EXPECT_EQ(TagFieldGetRaw(c.value, out, c.size, nullptr), static_cast<int32_t>(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text);
  }
  char out[8];
  // The default is cut by the same rules as a value, so "d f" ends at its space and yields 1
  // character.
  EXPECT_EQ(TagFieldGetRaw(nullptr, out, sizeof(out), "d f"), 1);
  EXPECT_STREQ(out, "d");
  EXPECT_EQ(TagFieldGetRaw(nullptr, out, sizeof(out), nullptr), -1);
}

TEST(TagFieldRead, BinaryInBothForms) {
  std::mt19937 random(120);
  // The lengths lie around the point where groups and bytes line up: 7 bytes fill eight groups
  // exactly, 8 and 9 leave a partial group, and 0 leaves just the marker.
  for (int length : {0, 1, 7, 8, 9, 33}) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) {
      byte = static_cast<uint8_t>(random());
    }
    char record[160] = "";
    ASSERT_GT(TagFieldSetBinary(record, sizeof(record), "B", bytes.data(), length), 0);
    const char* hex = TagFieldFind(record, "B");
    std::vector<uint8_t> out(64, 0xEE);
    EXPECT_EQ(TagFieldGetBinary(hex, nullptr, 0), length);
    EXPECT_EQ(TagFieldGetBinary(hex, out.data(), 64), length);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), bytes);

    const std::string groups = SevenBitGroups(bytes);
    // The length is worked out from the group count without the '^', rounded down. One byte makes
    // two groups, and 2 * 7 / 8 is 1, so the filler bits do not count as a byte.
    EXPECT_EQ(TagFieldGetBinary(groups.c_str(), nullptr, 0), static_cast<int32_t>(groups.size() - 1) * 7 / 8);
    // Wipes the bytes read from the hex form, which would otherwise satisfy the comparison below
    // even if nothing was written.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(TagFieldGetBinary(groups.c_str(), out.data(), 64), length);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), bytes);
  }
  uint8_t out[4];
  std::memset(out, 0xEE, sizeof(out));
  // Five bytes are given but two fit; the third position must keep its 0xEE. Further down, a space
  // ends the hex, half a byte yields none, and text without '$' or '^' is an error.
  EXPECT_EQ(TagFieldGetBinary("$0102030405", out, 2), 2);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(TagFieldGetBinary("$01 02", out, 4), 1);
  EXPECT_EQ(TagFieldGetBinary("$0", out, 4), 0);
  EXPECT_EQ(TagFieldGetBinary("0102", out, 4), -1);
  EXPECT_EQ(TagFieldGetBinary(nullptr, out, 4), -1);
  EXPECT_EQ(TagFieldGetBinary("$01", out, 0), -1);
}

TEST(TagFieldRead, Dates) {
  // This is 1157634309, the same moment that two cases below give as plain seconds.
  const uint32_t when = UtcSeconds(2006, 9, 7, 13, 5, 9);
  // A date without a time means midnight. 2106.2.7-6:28:15 is the last second that fits 32 bits.
  // One second later, or one before 1970, would wrap around, so both give the default, as do
  // impossible dates and a value of 0.
  const struct {
    const char* value;
    uint32_t seconds;
  } cases[] = {
      {"2006.9.7-13:05:09", when},
      {"2006-09-07T13:05:09Z", when},
      {"2006.9.7", UtcSeconds(2006, 9, 7, 0, 0, 0)},
      {"2000.2.29-0:00:00", UtcSeconds(2000, 2, 29, 0, 0, 0)},
      {"2106.2.7-6:28:15", 0xFFFFFFFFu},
      {"1157634309", 1157634309u},
      {"1157634309 X=1", 1157634309u},
      {"$45000000", 0x45000000u},
      {"1969.12.31-23:59:59", 1234},
      {"2106.2.7-6:28:16", 1234},
      {"2006.2.30-0:00:00", 1234},
      {"2006.13.1-0:00:00", 1234},
      {"2006.9.7-24:00:00", 1234},
      {"2006.9.7-13:60:00", 1234},
      {"0", 1234},
      {"never", 1234},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TagFieldGetDate(c.value, 1234), c.seconds) << c.value;
  }
  EXPECT_EQ(TagFieldGetDate(nullptr, 1234), 1234u);
  // Without a default the library's current time comes back, which this library keeps at 0.
  EXPECT_EQ(TagFieldGetDate(nullptr, 0), 0u);
}

TEST(TagFieldRead, DatesRoundTrip) {
  std::mt19937 random(1970);
  for (int i = 0; i < 200; ++i) {
    // Setting the lowest bit keeps the value from being 0, which would be read back as the
    // default.
    const uint32_t seconds = static_cast<uint32_t>(random()) | 1;
    char record[64] = "";
    ASSERT_GT(TagFieldSetDate(record, sizeof(record), "D", seconds), 0);
    // The field was written as "D" and is looked up as "d": case does not matter in tag names.
    EXPECT_EQ(TagFieldGetDate(TagFieldFind(record, "d"), 7), seconds) << record;
  }
}

TEST(TagFieldRead, ListItems) {
  // Separators inside quotes do not split. "%2c" is decoded after the split, so its comma stays in
  // the item. An empty item such as the middle of "a,,c" is found and gives "", while an index
  // past the end gives the default. An unquoted space ends the whole list.
  const struct {
    const char* value;
    int32_t index;
    char separator;
    const char* text;
  } cases[] = {
      {"a,\"b,c\",d", 0, ',', "a"},
      {"a,\"b,c\",d", 1, ',', "b,c"},
      {"a,\"b,c\",d", 2, ',', "d"},
      {"a,\"b,c\",d", 3, ',', "dflt"},
      {"a b,c", 1, ',', "dflt"},
      {"x%2cy,z", 0, ',', "x,y"},
      {"1:2:3", 2, ':', "3"},
      {"a,,c", 1, ',', ""},
      {"\"a b\",c X=1", 1, ',', "c"},
  };
  for (const auto& c : cases) {
    char out[16];
    const int32_t length = TagFieldGetDelimited(c.value, out, sizeof(out), "dflt", c.index, c.separator);
    EXPECT_STREQ(out, c.text) << c.value << " #" << c.index;
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.text)));
  }
  EXPECT_EQ(TagFieldGetDelimited(nullptr, nullptr, 0, "dflt", 0, ','), 4);
  char out[3];
  EXPECT_EQ(TagFieldGetDelimited("abcdef", out, sizeof(out), nullptr, 0, ','), 2);
  EXPECT_STREQ(out, "ab");
}

TEST(TagFieldRead, Structures) {
  struct Numbers {
    int32_t values[11];
  } numbers;
  // Filling with 0x55 first shows that the zeros checked below were written by the call.
  std::memset(&numbers, 0x55, sizeof(numbers));
  // '*' repeats the type until the text or the space runs out. Three 4-byte numbers make the
  // result 12, and the rest of the 44 bytes is cleared. Numbers are hex without a prefix: "ff" is
  // 255.
  EXPECT_EQ(TagFieldGetStructure("1,-2,ff", &numbers, sizeof(numbers), "l*"), 12);
  EXPECT_EQ(numbers.values[0], 1);
  EXPECT_EQ(numbers.values[1], -2);
  EXPECT_EQ(numbers.values[2], 255);
  for (int i = 3; i < 11; ++i) {
    EXPECT_EQ(numbers.values[i], 0) << i;
  }

  struct Mixed {
    uint8_t flag;
    uint8_t pad[3];
    int32_t count;
    int16_t halves[2];
    char name[6];
  } mixed;
  // The pattern below describes these offsets by hand, so a different layout must stop the build
  // instead of giving wrong reads.
  static_assert(offsetof(Mixed, count) == 4 && offsetof(Mixed, halves) == 8 && offsetof(Mixed, name) == 12);
  std::memset(&mixed, 0x55, sizeof(mixed));
  // The count stands before its letter: 1 + 3 + 4 + 2*2 + 6 = 18 bytes. 'a' skips padding and uses
  // no text. 'w' takes at most four digits; without that limit "1234ab" would run on into the
  // name, since a and b are hex digits too. The name ends at the comma before "rest".
  EXPECT_EQ(TagFieldGetStructure("7,12345678-1,1234ab%2cc,rest", &mixed, sizeof(mixed), "b3al2w6s"), 18);
  EXPECT_EQ(mixed.flag, 7);
  EXPECT_EQ(mixed.pad[0], 0);
  EXPECT_EQ(mixed.count, 0x12345678);
  EXPECT_EQ(mixed.halves[0], -1);
  EXPECT_EQ(mixed.halves[1], 0x1234);
  EXPECT_STREQ(mixed.name, "ab,c");

  uint8_t bytes[6];
  std::memset(bytes, 0x55, sizeof(bytes));
  // The size limits the writing: the fourth number is dropped and bytes[3] keeps its 0x55.
  EXPECT_EQ(TagFieldGetStructure("1,2,3,4", bytes, 3, "b*"), 3);
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(bytes[3], 0x55);
  EXPECT_EQ(TagFieldGetStructure("1 2", bytes, 4, "b*"), 1);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(TagFieldGetStructure("zz", bytes, 4, "b*"), 0);
  EXPECT_EQ(TagFieldGetStructure("1", bytes, 4, "q*"), 0);
  std::memset(bytes, 0x55, sizeof(bytes));
  // Even a null value clears the four bytes given, so a caller does not see old contents.
  EXPECT_EQ(TagFieldGetStructure(nullptr, bytes, 4, "b*"), 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 0x55);

  // A negative size stands for 65,535 bytes.
  std::vector<uint8_t> large(65535 + 16, 0x55);
  EXPECT_EQ(TagFieldGetStructure("ab", large.data(), -1, "b"), 1);
  EXPECT_EQ(large[0], 0xAB);
  EXPECT_EQ(large[65534], 0);
  EXPECT_EQ(large[65535], 0x55);
}

TEST(TagFieldRoundTrip, SettersAndGettersAgree) {
  char record[512] = "";
  // Holds the characters that would end or split a value if they were written plainly: quotes,
  // comma, percent sign, equals sign and a tab.
  const char* text = "mixed \"quotes\", commas %, equals = and \t tab";
  ASSERT_GT(TagFieldSetString(record, sizeof(record), "TEXT", text), 0);
  ASSERT_GT(TagFieldSetNumber(record, sizeof(record), "NUM", -40000), 0);
  ASSERT_GT(TagFieldSetFlags(record, sizeof(record), "FLAGS", 0xA5A5A5A5u), 0);
  ASSERT_GT(TagFieldSetAddress(record, sizeof(record), "ADDR", 0x0A000102u), 0);
  // The bytes are 0x7F, space, '%' and '=', which come back intact only if the setter escapes what
  // the reader treats specially.
  ASSERT_GT(TagFieldSetToken(record, sizeof(record), "TOK", 0x7F20253Du), 0);
  char out[128];
  EXPECT_GT(TagFieldGetString(TagFieldFind(record, "text"), out, sizeof(out), nullptr), 0);
  EXPECT_STREQ(out, text);
  EXPECT_EQ(TagFieldGetNumber(TagFieldFind(record, "num"), 0), -40000);
  EXPECT_EQ(TagFieldGetFlags(TagFieldFind(record, "flags"), 0), 0xA5A5A5A5u);
  EXPECT_EQ(TagFieldGetAddress(TagFieldFind(record, "addr"), 0), 0x0A000102u);
  EXPECT_EQ(TagFieldGetToken(TagFieldFind(record, "tok"), 0), 0x7F20253Du);
}
