// Points in time: seconds since 2000-01-01 00:00:00 UTC with a fraction in units of 2^-64 s,
// handled as one signed 128-bit fixed-point value; the system clock; conversion to and from
// proleptic Gregorian calendar fields; the leap-year rule; month names and the printed forms.
// Every time is UTC.
#pragma once
#include <cstdint>

#include "lib/int128.h"

// A point in time. In memory and in memory-image files: 16 bytes, seconds first, each half in
// the machine's (little-endian) order. Its bits are those of a VarnS128 with hi = seconds.
struct VarnTime {
  int64_t seconds;    // whole seconds since 2000-01-01 00:00:00 UTC; negative before
  uint64_t fraction;  // part of a second in units of 2^-64 s, counted forward from `seconds`
};

// A time split into calendar fields.
struct VarnTimeDate {
  int64_t year;       // the year number itself; year 0 exists, earlier years are negative
  uint32_t month;     // 0-11, 0 is January
  uint32_t day;       // 0-30, 0 is the 1st
  uint32_t wday;      // 0-6, 0 is Sunday
  uint32_t yday;      // 0-365, day of the year counted from 0
  uint32_t hour;      // 0-23
  uint32_t minute;    // 0-59
  uint32_t second;    // 0-59, no leap seconds
  uint64_t fraction;  // the fraction of the VarnTime, unchanged
};

constexpr int64_t VARN_TIME_UNIX_OFFSET = 946684800;              // 1970-01-01 to the epoch, s
constexpr uint64_t VARN_TIME_MILLISECOND = 18446744073709551ull;  // 2^64 / 1000, truncated
constexpr int64_t VARN_TIME_DAY = 86400;                          // seconds per day
constexpr int64_t VARN_TIME_COMMON_YEAR = 31536000;               // seconds per common year
constexpr int64_t VARN_TIME_LEAP_YEAR = 31622400;                 // seconds per leap year
constexpr int64_t VARN_TIME_MEAN_YEAR = 31556952;                 // 365.2425 days

// "January" ... "December", indexed by VarnTimeDate::month.
extern const char* const VarnMonthNames[12];

// The current UTC time to the millisecond: 0; -1 when `now` is null.
int VarnSystemClock(VarnTime* now);
// Splits `time` into calendar fields: 0; -1 when `date` is null.
int VarnTimeDecode(VarnTimeDate* date, VarnTime time);
// Joins year, month, day, hour, minute, second and fraction (wday and yday are ignored): 0;
// -1 for a null pointer, month >= 12, a day past the month's end, February 29 in a common
// year, hour >= 24, minute >= 60, second >= 60, or a date too far out for 64-bit seconds.
int VarnTimeEncode(VarnTime* time, const VarnTimeDate* date);
// 1 for a leap year, else 0: from 1753 the Gregorian rule; 8-1752 every fourth year; -45 to -9
// every third year; never for -8 to 7 and before -45.
int VarnLeapYear(int64_t year);

// Arithmetic and comparison on the whole 128-bit value.
VarnTime VarnTimeAdd(VarnTime a, VarnTime b);
VarnTime VarnTimeSub(VarnTime a, VarnTime b);
int VarnTimeEqual(VarnTime a, VarnTime b);    // 1 when both halves are equal
int VarnTimeLater(VarnTime a, VarnTime b);    // 1 when a is strictly later than b
int VarnTimeCompare(VarnTime a, VarnTime b);  // -1, 0 or 1 as a is earlier, equal or later
VarnS128 VarnTimeToS128(VarnTime time);
VarnTime VarnTimeFromS128(VarnS128 value);
// A span of milliseconds as a time (negative spans allowed), and back (to the nearest).
VarnTime VarnTimeFromMilliseconds(int64_t milliseconds);
int64_t VarnTimeToMilliseconds(VarnTime time);

// The printed forms of a time (VarnTimePrint, print.h).
enum VarnTimeForm {
  VARN_TIME_FORM_LOG_LONG,   // "[%s %u %02u:%02u:%02u]"  e.g. "[March 4 09:05:07]"
  VARN_TIME_FORM_LOG_SHORT,  // "[%02u:%02u:%02u]"        e.g. "[09:05:07]"
  VARN_TIME_FORM_STATUS,     // "%s %u %02u:%02u:%02u"    e.g. "March 4 09:05:07"
  VARN_TIME_FORM_QUEUE,      // "%s %u %02u:%02u"         e.g. "March 4 09:05"
};
