#!/usr/bin/python3
"""Reference dates for the network library's calendar tests.

Each input line is "cal SECONDS" or "http TEXT"; each output line answers it:
for cal, "YEARS MONTH MDAY HOURS MINUTES SECONDS YDAY" in the library's calendar fields
(years since 1900, months 0-11, year days 0-365); for http, the seconds since 1970 of the
parsed date, or 0 when it does not parse.
"""
import calendar
import email.utils
import sys
import time


def calendar_line(seconds):
    t = time.gmtime(seconds)
    return "%d %d %d %d %d %d %d" % (t.tm_year - 1900, t.tm_mon - 1, t.tm_mday, t.tm_hour,
                                      t.tm_min, t.tm_sec, t.tm_yday - 1)


def http_line(text):
    parsed = email.utils.parsedate(text)
    return str(calendar.timegm(parsed)) if parsed else "0"


for line in sys.stdin:
    kind, _, value = line.rstrip("\n").partition(" ")
    if kind == "cal":
        print(calendar_line(int(value)))
    elif kind == "http":
        print(http_line(value))
    else:
        print("?")
