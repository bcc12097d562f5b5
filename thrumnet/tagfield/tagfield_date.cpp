// Date values: "year.month.day-hour:mm:ss" in UTC, or seconds since 1970.
#include <cstdio>

#include "thrumnet/base/netutil.h"
#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/tagfield/tagfield_internal.h"

namespace {

bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }

// year, then month, day, hour, minute, second; one non-digit byte between parts.
uint32_t ReadCalendar(const char* from) {
  int32_t parts[6] = {};
  for (int32_t i = 0; i < 6; ++i) {
    // The separator is optional between digits, so 20240305-101500 reads like 2024.03.05-10:15:00.
    // A blank is not stepped over, which keeps the reading inside the value and leaves missing
    // time parts at 0.
    if (i > 0 && !tagfield::IsBlank(tagfield::ByteAt(from)) && !IsDigit(*from)) {
      ++from;
    }
    from = tagfield::TagFieldParseDecimal(from, i == 0 ? 4 : 2, &parts[i]);
  }
  const int32_t year = parts[0], month = parts[1], day = parts[2];
  const int32_t hour = parts[3], minute = parts[4], second = parts[5];
  // The day is checked against 31 whatever the month; a rejected date gives 0, which
  // TagFieldGetDate treats as unreadable.
  if (year < 1970 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 61) {
    return 0;
  }
  NetCalendar calendar = {};
  calendar.seconds = second;
  calendar.minutes = minute;
  calendar.hours = hour;
  calendar.monthDay = day;
  // The calendar counts months from 0 and years from 1900: 2024.3 becomes month 2, years 124.
  calendar.month = month - 1;
  calendar.years = year - 1900;
  return NetCalendarToTime(&calendar);
}

}  // namespace

namespace tagfield {

// The buffer must hold 24 bytes.
int32_t FormatDate(char* out, uint32_t seconds) {
  NetCalendar calendar;
  NetTimeToCalendar(&calendar, seconds != 0 ? seconds : NetTimeLocal());
  return std::snprintf(out, 24, "%d.%d.%d-%d:%02d:%02d", calendar.years + 1900, calendar.month + 1,
                       calendar.monthDay, calendar.hours, calendar.minutes, calendar.seconds);
}

}  // namespace tagfield

uint32_t TagFieldGetDate(const char* value, uint32_t defaultValue) {
  uint32_t seconds = 0;
  if (value != nullptr && *value == '$') {
    for (++value; tagfield::HexValue(tagfield::ByteAt(value)) >= 0; ++value) {
      seconds = seconds * 16 + tagfield::HexValue(tagfield::ByteAt(value));
    }
  } else if (value != nullptr && IsDigit(*value)) {
    const char* from = value;
    uint32_t decimal = 0;
    for (; IsDigit(*from); ++from) {
      decimal = decimal * 10 + (*from - '0');
    }
    // What follows the first digits decides: 86400 ends at a blank and is taken as seconds, while
    // 1970.1.2 stops at the dot and is read again from its start as a calendar date.
    seconds = tagfield::IsBlank(tagfield::ByteAt(from)) ? decimal : ReadCalendar(value);
  }
  if (seconds != 0) {
    return seconds;
  }
  return defaultValue != 0 ? defaultValue : NetTimeLocal();
}
