// Time values: calendar conversion both ways, the leap-year rule, the clock, arithmetic and
// order on the 128-bit value, and the printed forms.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "lib/os_time.h"
#include "lib/print.h"

namespace {

// The 0xEE filling makes a field that decoding leaves unwritten stand out as a wrong value instead
// of a plausible zero.
VarnTimeDate Decoded(int64_t seconds, uint64_t fraction = 0) {
  VarnTimeDate date;
  memset(&date, 0xEE, sizeof date);
  // The ASSERT macros return without a value, so a function that returns a date can only use
  // EXPECT.
  EXPECT_EQ(VarnTimeDecode(&date, VarnTime{seconds, fraction}), 0);
  return date;
}

TEST(TimeDecode, KnownInstants) {
  struct Case {
    // Seconds count from 2000-01-01 00:00:00 UTC and may be negative. Month, day of month and day
    // of year count from 0, and weekdays from Sunday as 0. Second -1 therefore belongs to the day
    // before: month 11, day 30 is 31 December 1999. For 4 March 2009 yday is 31 + 28 + 3 = 62.
    int64_t seconds;
    int64_t year;
    uint32_t month, day, wday, yday, hour, minute, second;
  } cases[] = {
      {0, 2000, 0, 0, 6, 0, 0, 0, 0},
      {-1, 1999, 11, 30, 5, 364, 23, 59, 59},
      {-86400, 1999, 11, 30, 5, 364, 0, 0, 0},
      {59 * 86400, 2000, 1, 28, 2, 59, 0, 0, 0},
      {60 * 86400, 2000, 2, 0, 3, 60, 0, 0, 0},
      {31622399, 2000, 11, 30, 0, 365, 23, 59, 59},
      {31622400, 2001, 0, 0, 1, 0, 0, 0, 0},
      {-946684800, 1970, 0, 0, 4, 0, 0, 0, 0},
      {289472707, 2009, 2, 3, 3, 62, 9, 5, 7},       // 2009-03-04 09:05:07
      {-7289568000, 1769, 0, 0, 0, 0, 0, 0, 0},      // 1769-01-01, a Sunday
      {-7794489600, 1753, 0, 0, 1, 0, 0, 0, 0},      // 1753-01-01
      {3160857599, 2100, 1, 27, 0, 58, 23, 59, 59},  // 2100-02-28, no 29th follows
      {3160857600, 2100, 2, 0, 1, 59, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    VarnTimeDate d = Decoded(c.seconds, 12345);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
    EXPECT_EQ(d.wday, c.wday);
    EXPECT_EQ(d.yday, c.yday);
    EXPECT_EQ(d.hour, c.hour);
    EXPECT_EQ(d.minute, c.minute);
    EXPECT_EQ(d.second, c.second);
    // The fraction passes through unchanged for negative seconds too, because it counts forward
    // from the whole second below.
    EXPECT_EQ(d.fraction, 12345u);
  }
  EXPECT_EQ(VarnTimeDecode(nullptr, VarnTime{0, 0}), -1);
}

TEST(TimeLeapYear, Table) {
  struct Case {
    // The rows follow different rules by period. From 1753 on, centuries must divide by 400, so
    // 1900 is common and 2000 is leap. Before that every fourth year counts, so 1700 is leap. Year
    // 8 is leap but 4 and 0 are not. Among the negative years, -9, -12 and -45 are leap, multiples
    // of three, while -48 is already outside that run.
    int64_t year;
    int leap;
  } cases[] = {
      {2000, 1}, {2100, 0}, {1900, 0}, {1753, 0}, {1756, 1}, {2004, 1}, {2001, 0}, {2400, 1},
      {1752, 1}, {1700, 1}, {8, 1},    {9, 0},    {4, 0},    {0, 0},    {7, 0},    {-8, 0},
      {-9, 1},   {-12, 1},  {-10, 0},  {-45, 1},  {-46, 0},  {-48, 0},  {-400, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VarnLeapYear(c.year), c.leap) << c.year;
}

// Month and day count from 0, so Date(2000, 1, 28) is 29 February 2000. The fraction, wday and
// yday stay 0.
VarnTimeDate Date(int64_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                  uint32_t minute = 0, uint32_t second = 0) {
  VarnTimeDate date{};
  date.year = year;
  date.month = month;
  date.day = day;
  date.hour = hour;
  date.minute = minute;
  date.second = second;
  return date;
}

TEST(TimeEncode, AcceptsValidAndRefusesInvalidFields) {
  struct Case {
    const char* name;
    VarnTimeDate date;
    int result;
    // Compared only when the result is 0. For the leap day of 2004, the four years from 2000 have
    // 1461 days and 59 more precede it: 1520 * 86400 = 131328000. The year 300000000000 is refused
    // because its seconds, about 9.5e18, exceed the 64-bit limit of about 9.2e18.
    int64_t seconds;
  } cases[] = {
      {"epoch", Date(2000, 0, 0), 0, 0},
      {"leap day 2000", Date(2000, 1, 28), 0, 59 * 86400},
      {"leap day 2004", Date(2004, 1, 28), 0, 131328000},
      {"leap day 2001", Date(2001, 1, 28), -1, 0},
      {"leap day 2100", Date(2100, 1, 28), -1, 0},
      {"leap day 1996", Date(1996, 1, 28), 0, -121132800},
      {"last second of 1999", Date(1999, 11, 30, 23, 59, 59), 0, -1},
      {"month 12", Date(2000, 12, 0), -1, 0},
      {"April 31", Date(2000, 3, 30), -1, 0},
      {"January 31", Date(2000, 0, 30, 1), 0, 30 * 86400 + 3600},
      {"hour 24", Date(2000, 0, 0, 24), -1, 0},
      {"minute 60", Date(2000, 0, 0, 0, 60), -1, 0},
      {"second 60", Date(2000, 0, 0, 0, 0, 60), -1, 0},
      {"year far past", Date(INT64_MIN, 0, 0), -1, 0},
      {"year far future", Date(INT64_MAX, 0, 0), -1, 0},
      {"year past 64-bit seconds", Date(300000000000, 0, 0), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from values other than 0, so that the epoch row shows its zero seconds were really
    // stored.
    VarnTime time{7, 7};
    VarnTimeDate date = c.date;
    date.fraction = 99;
    date.wday = 77;  // ignored
    date.yday = 999;
    ASSERT_EQ(VarnTimeEncode(&time, &date), c.result);
    if (c.result == 0) {
      EXPECT_EQ(time.seconds, c.seconds);
      EXPECT_EQ(time.fraction, 99u);
    }
  }
  VarnTime time;
  VarnTimeDate date = Date(2000, 0, 0);
  EXPECT_EQ(VarnTimeEncode(nullptr, &date), -1);
  EXPECT_EQ(VarnTimeEncode(&time, nullptr), -1);
}

// Decoding agrees with the C library's calendar, and encoding gives the time back, for random
// times from 1753 on (negative seconds included).
TEST(TimeRoundTrip, RandomTimesFrom1753AgreeWithTheSystemCalendar) {
  const int64_t from1753 = -7794489600;  // 1753-01-01
  const int64_t to9999 = 252455615999;   // 9999-12-31 23:59:59
  // The fixed seed repeats the same sequence on each run, so a failing time can be reproduced.
  std::mt19937_64 random(2009);
  std::uniform_int_distribution<int64_t> wide(from1753, to9999);
  // About three years on either side of 2000, where the seconds change sign. The wide range alone
  // would seldom land there, so a quarter of the draws come from here.
  std::uniform_int_distribution<int64_t> near(-3 * 31622400, 3 * 31622400);
  for (int i = 0; i < 200000; i++) {
    int64_t s = i % 4 == 0 ? near(random) : wide(random);
    // The stride is one hour and seven seconds, so hour, minute and second all change from step to
    // step. A thousand steps cover about 41 days and cross from January into February 1753.
    if (i < 1000) s = from1753 + i * 3607;  // the first days, second by second stride
    uint64_t fraction = random();
    SCOPED_TRACE(s);
    VarnTimeDate d = Decoded(s, fraction);
    // The system calendar counts from 1970, so the offset moves the epoch: second 0 here is Unix
    // time 946684800.
    time_t unix = time_t(s + VARN_TIME_UNIX_OFFSET);
    struct tm tm;
    ASSERT_NE(gmtime_r(&unix, &tm), nullptr);
    // The C library counts years from 1900 and days of the month from 1, while VarnTimeDate holds
    // the full year and counts days from 0.
    ASSERT_EQ(d.year, int64_t(tm.tm_year) + 1900);
    ASSERT_EQ(d.month, uint32_t(tm.tm_mon));
    ASSERT_EQ(d.day, uint32_t(tm.tm_mday - 1));
    ASSERT_EQ(d.wday, uint32_t(tm.tm_wday));
    ASSERT_EQ(d.yday, uint32_t(tm.tm_yday));
    ASSERT_EQ(d.hour, uint32_t(tm.tm_hour));
    ASSERT_EQ(d.minute, uint32_t(tm.tm_min));
    ASSERT_EQ(d.second, uint32_t(tm.tm_sec));
    VarnTime back{0, 0};
    ASSERT_EQ(VarnTimeEncode(&back, &d), 0);
    ASSERT_EQ(back.seconds, s);
    ASSERT_EQ(back.fraction, fraction);
  }
}

// Far from the present the fields stay in range and encoding still inverts decoding wherever
// the year fits into 64-bit seconds.
TEST(TimeRoundTrip, ExtremeSecondsStayInRange) {
  std::mt19937_64 random(77);
  for (int i = 0; i < 20000; i++) {
    // Any 64-bit pattern may come up, so typical years lie billions of years away. The first two
    // rounds pin the ends of the range.
    int64_t s = int64_t(random());
    if (i == 0) s = INT64_MIN;
    if (i == 1) s = INT64_MAX;
    SCOPED_TRACE(s);
    VarnTimeDate d = Decoded(s);
    ASSERT_LT(d.month, 12u);
    // A leap year has 366 days, numbered 0 to 365.
    ASSERT_LE(d.yday, 365u);
    ASSERT_LT(d.wday, 7u);
    ASSERT_LT(d.hour, 24u);
    VarnTime back{0, 0};
    // A refusal is accepted, since the first or last year can reach beyond the 64-bit seconds. A
    // time that is accepted must come back exactly.
    if (VarnTimeEncode(&back, &d) == 0) {
      ASSERT_EQ(back.seconds, s);
    }
  }
}

TEST(TimeValue, ArithmeticAndOrderUseTheWhole128Bits) {
  const uint64_t half = uint64_t(1) << 63;
  VarnTime epoch{0, 0};
  // The fraction counts upwards in units of 2^-64 second even when the seconds are negative: -1 +
  // 3/4 is a quarter of a second before the epoch.
  VarnTime quarterBefore{-1, 3ull << 62};
  VarnTime secondBefore{-1, 0};
  EXPECT_EQ(VarnTimeLater(epoch, quarterBefore), 1);
  // Both have -1 seconds, so only the fraction decides: -0.25 is later than -1.
  EXPECT_EQ(VarnTimeLater(quarterBefore, secondBefore), 1);
  EXPECT_EQ(VarnTimeLater(secondBefore, quarterBefore), 0);
  EXPECT_EQ(VarnTimeLater(epoch, epoch), 0);
  EXPECT_EQ(VarnTimeCompare(quarterBefore, epoch), -1);
  EXPECT_EQ(VarnTimeCompare(epoch, epoch), 0);
  EXPECT_EQ(VarnTimeCompare(VarnTime{0, 1}, epoch), 1);
  EXPECT_EQ(VarnTimeEqual(VarnTime{5, 1}, VarnTime{5, 1}), 1);
  EXPECT_EQ(VarnTimeEqual(VarnTime{5, 1}, VarnTime{5, 2}), 0);

  // Two halves overflow the 64-bit fraction to 0, and the carry must reach the seconds.
  VarnTime sum = VarnTimeAdd(VarnTime{0, half}, VarnTime{0, half});
  EXPECT_EQ(sum.seconds, 1);
  EXPECT_EQ(sum.fraction, 0u);
  // Taking one unit from zero borrows a whole second, which leaves -1 second and the largest
  // fraction.
  VarnTime difference = VarnTimeSub(epoch, VarnTime{0, 1});
  EXPECT_EQ(difference.seconds, -1);
  EXPECT_EQ(difference.fraction, ~uint64_t(0));
  VarnTime quarter = VarnTimeSub(epoch, quarterBefore);
  EXPECT_EQ(quarter.seconds, 0);
  EXPECT_EQ(quarter.fraction, 1ull << 62);

  // 999 milliseconds must fit into the fraction, and 1000 must come within about 1000 units of a
  // full second. The second check needs 128 bits because the product could pass 64.
  EXPECT_LT(999 * VARN_TIME_MILLISECOND, ~uint64_t(0));
  EXPECT_GT(1000 * (unsigned __int128)VARN_TIME_MILLISECOND,
            (unsigned __int128)~uint64_t(0) - 1000);
  struct Span {
    // A negative time rounds its seconds down and makes up the rest with the fraction: -250 ms is
    // -1 second plus 750 ms.
    int64_t milliseconds;
    int64_t seconds;
    uint64_t fraction;
  } spans[] = {
      {0, 0, 0},
      {1500, 1, 500 * VARN_TIME_MILLISECOND},
      {-250, -1, 750 * VARN_TIME_MILLISECOND},
      {-1000, -1, 0},
      {1200000, 1200, 0},
  };
  for (const Span& span : spans) {
    VarnTime t = VarnTimeFromMilliseconds(span.milliseconds);
    EXPECT_EQ(t.seconds, span.seconds) << span.milliseconds;
    EXPECT_EQ(t.fraction, span.fraction) << span.milliseconds;
    // 2^64 is not divisible by 1000, so a fraction built from whole milliseconds can lie slightly
    // below the exact value. For 1500 ms, scaling and cutting off could give 1499; rounding to the
    // nearest gives 1500 back.
    EXPECT_EQ(VarnTimeToMilliseconds(t), span.milliseconds);
  }
  EXPECT_EQ(VarnTimeToMilliseconds(VarnTime{2, half}), 2500);
  EXPECT_EQ(VarnTimeToMilliseconds(VarnTime{-1, 1}), -1000);  // to the nearest
  // One unit before the epoch rounds to 0, where rounding down would give -1.
  EXPECT_EQ(VarnTimeToMilliseconds(VarnTime{-1, ~uint64_t(0)}), 0);
}

TEST(TimeValue, LayoutIsSecondsThenFraction) {
  static_assert(sizeof(VarnTime) == 16, "VarnTime is 16 bytes");
  VarnTime t{-2, 0x0102030405060708ull};
  uint8_t image[16];
  memcpy(image, &t, 16);
  // The expected bytes are little-endian: -2 begins with 0xFE, and the distinct bytes of the
  // fraction show its order.
  const uint8_t expected[16] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(memcmp(image, expected, 16), 0);
  VarnS128 wide = VarnTimeToS128(t);
  EXPECT_EQ(wide.hi, -2);
  EXPECT_EQ(wide.lo, t.fraction);
  // The high half lies first in memory, unlike in a little-endian __int128, so copying bytes
  // between the two would swap the halves.
  EXPECT_EQ(memcmp(&wide, &t, 16), 0);
}

TEST(TimeClock, ReadsUtcToTheMillisecond) {
  EXPECT_EQ(VarnSystemClock(nullptr), -1);
  // The clock is read between two calls of time, so its whole seconds must lie between theirs once
  // the Unix offset is taken off.
  time_t before = time(nullptr);
  VarnTime now;
  ASSERT_EQ(VarnSystemClock(&now), 0);
  time_t after = time(nullptr);
  EXPECT_GE(now.seconds, int64_t(before) - VARN_TIME_UNIX_OFFSET);
  EXPECT_LE(now.seconds, int64_t(after) - VARN_TIME_UNIX_OFFSET);
  // The fraction must be a whole number of milliseconds, and the next check keeps that number
  // below 1000.
  EXPECT_EQ(now.fraction % VARN_TIME_MILLISECOND, 0u);
  EXPECT_LE(now.fraction / VARN_TIME_MILLISECOND, 999u);
}

TEST(TimePrint, Forms) {
  const char* names[12] = {"January", "February", "March",     "April",   "May",      "June",
                           "July",    "August",   "September", "October", "November", "December"};
  for (int m = 0; m < 12; m++) EXPECT_STREQ(VarnMonthNames[m], names[m]);
  VarnTime t{289472707, 0};  // 2009-03-04 09:05:07
  struct Case {
    // The printed day counts from 1 and has no leading zero, so day 3 appears as 4, while hours,
    // minutes and seconds take two digits.
    VarnTimeForm form;
    const char* text;
  } cases[] = {
      {VARN_TIME_FORM_LOG_LONG, "[March 4 09:05:07]"},
      {VARN_TIME_FORM_LOG_SHORT, "[09:05:07]"},
      {VARN_TIME_FORM_STATUS, "March 4 09:05:07"},
      {VARN_TIME_FORM_QUEUE, "March 4 09:05"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    EXPECT_EQ(VarnTimePrint(buffer, sizeof buffer, t, c.form), int(strlen(c.text)));
    EXPECT_STREQ(buffer, c.text);
  }
  // Six bytes hold five characters and the terminator. The result counts the characters stored,
  // not the length of the full text as snprintf would.
  char small[6];
  EXPECT_EQ(VarnTimePrint(small, sizeof small, VarnTime{-1, 0}, VARN_TIME_FORM_STATUS), 5);
  EXPECT_STREQ(small, "Decem");
  EXPECT_EQ(VarnTimePrint(nullptr, 10, t, VARN_TIME_FORM_QUEUE), 0);
  char buffer[64];
  EXPECT_EQ(VarnTimePrint(buffer, sizeof buffer, VarnTime{31622399, 0}, VARN_TIME_FORM_LOG_LONG),
            22);
  EXPECT_STREQ(buffer, "[December 31 23:59:59]");
}

}  // namespace
