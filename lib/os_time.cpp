// Time values: the clock, calendar conversion, the leap-year rule and the printed forms.
//
// The conversions use the proleptic Gregorian calendar for every year, so that decoding and
// encoding stay inverse to each other everywhere; from 1753 on that is the calendar
// VarnLeapYear describes. Before 1753 VarnLeapYear keeps its own historical table.
#include "lib/os_time.h"

#include <time.h>

const char* const VarnMonthNames[12] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};

namespace {

// Days before each month in a common year.
const uint32_t kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
// The last valid day (counted from 0) of each month; February's 28 only in leap years.
const uint32_t kLastDay[12] = {30, 28, 30, 29, 30, 29, 30, 30, 29, 30, 29, 30};

int Gregorian(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t YearLength(int64_t year) {
  return Gregorian(year) ? VARN_TIME_LEAP_YEAR : VARN_TIME_COMMON_YEAR;
}

// Days before the first day of `month` in a year.
uint32_t DaysBefore(uint32_t month, int leap) {
  return kDaysBefore[month] + (leap && month >= 2 ? 1 : 0);
}

}  // namespace

int VarnLeapYear(int64_t year) {
  if (year >= 1753) return Gregorian(year);
  if (year >= 8) return year % 4 == 0;
  if (year >= -45 && year <= -9) return year % 3 == 0;
  return 0;
}

int VarnSystemClock(VarnTime* now) {
  if (now == nullptr) return -1;
  // One reading gives the seconds and their milliseconds together.
  struct timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  now->seconds = int64_t(clock.tv_sec) - VARN_TIME_UNIX_OFFSET;
  now->fraction = uint64_t(clock.tv_nsec / 1000000) * VARN_TIME_MILLISECOND;
  return 0;
}

int VarnTimeDecode(VarnTimeDate* date, VarnTime time) {
  if (date == nullptr) return -1;
  int64_t s = time.seconds;
  date->fraction = time.fraction;
  int64_t days = s / VARN_TIME_DAY - (s % VARN_TIME_DAY < 0 ? 1 : 0);
  int64_t week = days % 7;
  if (week < 0) week += 7;
  date->wday = uint32_t((week + 6) % 7);

  int64_t y = s / VARN_TIME_MEAN_YEAR;
  int64_t r = s - y * VARN_TIME_COMMON_YEAR;
  if (r < 0) {
    y -= 1;
    r += VARN_TIME_COMMON_YEAR;
  }
  int64_t leapDays = y / 4 - y / 100 + y / 400;
  if (y >= 0) leapDays += 1 - Gregorian(2000 + y);
  r -= leapDays * VARN_TIME_DAY;
  int64_t year = 2000 + y;
  if (r < 0) {
    year -= 1;
    r += YearLength(year);
  }
  if (r >= YearLength(year)) {
    r -= YearLength(year);
    year += 1;
  }
  date->year = year;
  date->second = uint32_t(r % 60);
  date->minute = uint32_t((r / 60) % 60);
  date->hour = uint32_t((r / 3600) % 24);
  uint32_t yday = uint32_t(r / VARN_TIME_DAY);
  date->yday = yday;
  int leap = Gregorian(year);
  uint32_t month = yday / 30 > 11 ? 11 : yday / 30;
  if (yday < DaysBefore(month, leap)) month--;
  if (month < 11 && yday >= DaysBefore(month + 1, leap)) month++;
  date->month = month;
  date->day = yday - DaysBefore(month, leap);
  return 0;
}

int VarnTimeEncode(VarnTime* time, const VarnTimeDate* date) {
  if (time == nullptr || date == nullptr) return -1;
  if (date->month >= 12) return -1;
  int leap = Gregorian(date->year);
  if (date->day > kLastDay[date->month] || (date->month == 1 && date->day == 28 && !leap)) {
    return -1;
  }
  if (date->hour >= 24 || date->minute >= 60 || date->second >= 60) return -1;
  // Whole days from the epoch to the first of January of the year; every step is checked so
  // that a year too far out fails instead of wrapping.
  int64_t y, days;
  if (__builtin_sub_overflow(date->year, int64_t(2000), &y)) return -1;
  if (__builtin_mul_overflow(y, int64_t(365), &days)) return -1;
  if (__builtin_add_overflow(days, y / 4 - y / 100 + y / 400, &days)) return -1;
  int64_t inYear = int64_t(DaysBefore(date->month, leap) + date->day) + (y >= 0 ? 1 - leap : 0);
  if (__builtin_add_overflow(days, inYear, &days)) return -1;
  int64_t s;
  if (__builtin_mul_overflow(days, VARN_TIME_DAY, &s)) return -1;
  if (__builtin_add_overflow(s, int64_t(date->hour) * 3600 + date->minute * 60 + date->second,
                             &s)) {
    return -1;
  }
  time->seconds = s;
  time->fraction = date->fraction;
  return 0;
}

VarnS128 VarnTimeToS128(VarnTime time) { return VarnS128{time.seconds, time.fraction}; }
VarnTime VarnTimeFromS128(VarnS128 value) { return VarnTime{value.hi, value.lo}; }

VarnTime VarnTimeAdd(VarnTime a, VarnTime b) {
  return VarnTimeFromS128(VarnS128Add(VarnTimeToS128(a), VarnTimeToS128(b)));
}

VarnTime VarnTimeSub(VarnTime a, VarnTime b) {
  return VarnTimeFromS128(VarnS128Sub(VarnTimeToS128(a), VarnTimeToS128(b)));
}

int VarnTimeEqual(VarnTime a, VarnTime b) {
  return a.seconds == b.seconds && a.fraction == b.fraction;
}

int VarnTimeLater(VarnTime a, VarnTime b) {
  return VarnS128Greater(VarnTimeToS128(a), VarnTimeToS128(b));
}

int VarnTimeCompare(VarnTime a, VarnTime b) {
  if (VarnTimeEqual(a, b)) return 0;
  return VarnTimeLater(a, b) ? 1 : -1;
}

VarnTime VarnTimeFromMilliseconds(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return VarnTime{seconds, uint64_t(rest) * VARN_TIME_MILLISECOND};
}

int64_t VarnTimeToMilliseconds(VarnTime time) {
  // The fraction's milliseconds, to the nearest: (fraction * 1000 + 2^63) / 2^64.
  VarnU128 scaled = VarnU128Mul(VarnU128FromU64(time.fraction), VarnU128FromU32(1000));
  scaled = VarnU128Add(scaled, VarnU128{0, uint64_t(1) << 63});
  return time.seconds * 1000 + int64_t(scaled.hi);
}
