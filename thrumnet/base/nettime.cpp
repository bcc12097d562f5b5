/*
 * Converts between seconds since the start of 1970 and calendar fields, and reads HTTP date texts.
 * The parser collects fields from the text and hands them to NetCalendarToTime, which has no
 * formula of its own: it searches for the second that NetTimeToCalendar turns into the same
 * fields. A result of 0 therefore stands for failure as well as for the first second of 1970.
 */
#include <cstring>

#include "thrumnet/base/netutil.h"

namespace {

// Row 0 is for leap years, row 1 for common years.
constexpr int32_t DAYS_PER_MONTH[2][12] = {
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", nullptr};
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                       "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};

bool isLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t daysInYear(uint32_t year) { return isLeapYear(year) ? 366 : 365; }

// Leap years in [1, year).
uint32_t leapYearsBefore(uint32_t year) {
  // For 1970 this is 1969 / 4 - 1969 / 100 + 1969 / 400 = 492 - 19 + 4 = 477.
  uint32_t last = year - 1;
  return last / 4 - last / 100 + last / 400;
}

uint32_t daysBetweenYears(uint32_t from, uint32_t to) {
  return (to - from) * 365 + leapYearsBefore(to) - leapYearsBefore(from);
}

bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }

// Index of the name that the text starts with (its first three characters), or -1.
int matchName(const char* text, const char* const* names) {
  for (int index = 0; names[index]; ++index) {
    if (std::strncmp(text, names[index], 3) == 0) return index;
  }
  return -1;
}

int32_t readNumber(const char*& text) {
  int32_t value = 0;
  while (isDigit(*text)) value = value * 10 + (*text++ - '0');
  return value;
}

// One or two digits, or -1 when none.
int32_t readTwoDigits(const char*& text) {
  // Unlike readNumber, which gives 0 without digits, this reports a missing number, so the parser
  // can reject the date.
  if (!isDigit(*text)) return -1;
  int32_t value = *text++ - '0';
  if (isDigit(*text)) value = value * 10 + (*text++ - '0');
  return value;
}

void skipToDigit(const char*& text) {
  while (*text && !isDigit(*text)) ++text;
}

void skipTo(const char*& text, const char* stops) {
  while (*text && !std::strchr(stops, *text)) ++text;
}

// Is one of the next count bytes (within the text) a letter or above?
bool letterWithin(const char* text, int count) {
  // Starts at 1 because the caller has already seen a digit at 0. In "06 Nov" the N at index 3 is
  // found.
  for (int index = 1; index <= count && text[index] != 0; ++index) {
    if (text[index] >= 'A') return true;
  }
  return false;
}

int compareCalendars(const NetCalendar& converted, const NetCalendar& wanted) {
  // Ordered from the most significant field down, so the first difference decides. The search
  // depends on this order.
  const int32_t NetCalendar::* const fields[] = {&NetCalendar::years, &NetCalendar::month,
                                                 &NetCalendar::monthDay, &NetCalendar::hours,
                                                 &NetCalendar::minutes, &NetCalendar::seconds};
  for (auto field : fields) {
    if (converted.*field != wanted.*field) return converted.*field < wanted.*field ? -1 : 1;
  }
  return 0;
}

}  // namespace

uint32_t NetTimeLocal() { return 0; }

NetCalendar* NetTimeToCalendar(NetCalendar* calendar, uint32_t seconds) {
  uint32_t secondOfDay = seconds % 86400;
  uint32_t days = seconds / 86400;
  calendar->seconds = int32_t(secondOfDay % 60);
  calendar->minutes = int32_t(secondOfDay / 60 % 60);
  calendar->hours = int32_t(secondOfDay / 3600);
  uint32_t year = 1970;
  while (days >= daysInYear(year)) {
    // No year is longer than 366 days, so this step cannot overshoot; the minimum of 1 handles day
    // 365 of a common year. Day 20000 advances 54 years, which takes 19723 days and leaves day 277
    // of 2024, the 4th of October.
    uint32_t advance = days / 366 > 0 ? days / 366 : 1;
    days -= daysBetweenYears(year, year + advance);
    year += advance;
  }
  calendar->years = int32_t(year - 1900);
  calendar->yearDay = int32_t(days);
  const int32_t* lengths = DAYS_PER_MONTH[isLeapYear(year) ? 0 : 1];
  int32_t month = 0;
  while (days >= uint32_t(lengths[month])) days -= uint32_t(lengths[month++]);
  calendar->month = month;
  calendar->monthDay = int32_t(days) + 1;
  calendar->daylight = 0;
  return calendar;
}

// Binary search over all 32-bit times. Fields must be in their normal ranges: 30 February or
// second 60 equals no converted time and gives 0, as does a date outside the 32-bit span.
uint32_t NetCalendarToTime(const NetCalendar* calendar) {
  // Signed 64-bit bounds: a date before the first second ends the search instead of wrapping.
  int64_t low = 0;
  int64_t high = 0xFFFFFFFF;
  for (;;) {
    uint32_t lowBits = uint32_t(low);
    uint32_t highBits = uint32_t(high);
    // Averages without overflowing 32 bits; the last term restores the 1 lost when both bounds are
    // odd, as in 3 and 5: 1 + 2 + 1 = 4.
    uint32_t middle = lowBits / 2 + highBits / 2 + (lowBits & highBits & 1);
    NetCalendar converted = *calendar;
    NetTimeToCalendar(&converted, middle);
    int sign = compareCalendars(converted, *calendar);
    if (sign == 0) return middle;
    if (low == high) return 0;
    if (sign < 0) {
      low = int64_t(middle) + 1;
    } else {
      high = int64_t(middle) - 1;
    }
    if (high < low) return 0;
  }
}

// Takes the time as written and applies no zone. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
// The weekday is stored but not checked against the date.
uint32_t NetParseHttpDate(const char* text) {
  NetCalendar work;
  // Makes every field -1, the mark for "not found" that the later steps and the final check test.
  std::memset(&work, 0xFF, sizeof(work));
  int32_t year = -1;
  while (*text >= 1 && *text <= 32) ++text;

  int weekDay = matchName(text, DAY_NAMES);
  if (weekDay >= 0) {
    work.weekDay = weekDay;
    skipTo(text, " ,");
    while (*text == ',' || *text == ' ') ++text;
  }
  if (*text && !isDigit(*text)) {
    int month = matchName(text, MONTH_NAMES);
    if (month >= 0) {
      work.month = month;
      skipToDigit(text);
      int32_t day = readNumber(text);
      if (day > 0) work.monthDay = day;
    }
  }
  if (work.month < 0 && isDigit(*text) && letterWithin(text, 3)) {
    // Day, then the month name: "06 Nov 1994".
    work.monthDay = readNumber(text);
    while (*text && *text < '@') ++text;
    int month = matchName(text, MONTH_NAMES);
    if (month >= 0) {
      work.month = month;
      skipTo(text, " ");
    }
  }
  if (work.month < 0 && isDigit(*text)) {
    // Numeric month/day.
    work.month = readNumber(text) - 1;
    if (*text) ++text;
    work.monthDay = readNumber(text);
    if (*text) ++text;
  }
  skipToDigit(text);
  // One or two digits followed by a colon are the hour, not a year. The test for a terminator at
  // text[1] keeps text[2] inside the string.
  if (isDigit(*text) && text[1] != ':' && (text[1] == 0 || text[2] != ':')) {
    year = readNumber(text);
    // Two-digit years pivot at 50: 49 becomes 2049 and 94 becomes 1994.
    if (year < 1000) year += year < 50 ? 2000 : 1900;
    skipToDigit(text);
  }
  work.hours = readTwoDigits(text);
  if (*text == ':') {
    ++text;
    work.minutes = readTwoDigits(text);
    if (*text == ':') {
      ++text;
      work.seconds = readTwoDigits(text);
    }
  }
  // Covers texts with the year behind the time, such as "Nov 6 08:49:37 1994". A trailing number
  // below 1000 is not taken as a year.
  if (year < 0) {
    skipToDigit(text);
    int32_t trailing = readNumber(text);
    if (trailing >= 1000) year = trailing;
  }
  if (year > 1900) work.years = year - 1900;
  const int32_t fields[] = {work.years, work.month, work.monthDay, work.hours, work.minutes, work.seconds};
  for (int32_t field : fields) {
    if (field < 0) return 0;
  }
  return NetCalendarToTime(&work);
}
