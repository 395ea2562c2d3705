// The printer's conversions and limits, reading numbers from text, and 128-bit arithmetic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "lib/int128.h"
#include "lib/os_file.h"
#include "lib/print.h"

namespace {

// What the printer makes of a format, zero bytes included.
std::string P(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  int length = VarnPrintStringV(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  // The returned length, not a search for the terminator, sets the string's end; otherwise the %b
  // result with its zero byte would stop after the A.
  return std::string(buffer, size_t(length));
}

// The halves are given high first, then low, as in the 128-bit literals of the tables.
const VarnU128 kU128Max = {~uint64_t(0), ~uint64_t(0)};
const VarnS128 kS128Min = {INT64_MIN, 0};

// Some rows differ from the C library's printf. %s and %b print nothing without a precision yet
// still take their argument. The precision of %s counts bytes, and a character that would be split
// is left out, so four bytes of "caf" plus a two-byte letter give "caf". An unknown letter takes
// no argument. Fractions are cut, not rounded: 42.25 with one place is 42.2, and the smallest
// double, about 4.94E-324, prints as 4E-324.
TEST(Print, Conversions) {
  // %b treats each byte as a code point, so 200 (U+00C8) comes out as the two bytes C3 88 and
  // three input bytes make four.
  const uint8_t bytes[] = {65, 0, 200};
  const char* ten = "0123456789";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"hex of zero", P("%Y", uint64_t(0)), "0"},
      {"hex padded to 16", P("%016Y", uint64_t(255)), "00000000000000FF"},
      {"semaphore name", P("%016Y-SIGTERM", uint64_t(0x0123456789ABCDEFull)),
       "0123456789ABCDEF-SIGTERM"},
      {"32-bit hex", P("%X", 255u), "FF"},
      {"128-bit hex", P("%Z", VarnU128{1, 0}), "10000000000000000"},
      {"unsigned", P("%u %v", 4294967295u, uint64_t(18446744073709551615ull)),
       "4294967295 18446744073709551615"},
      {"128-bit unsigned max", P("%w", kU128Max), "340282366920938463463374607431768211455"},
      {"zero pad after sign", P("%05i", -12), "-0012"},
      {"blank pad", P("%5i", -12), "  -12"},
      {"left justified", P("%-5i|", -12), "-12  |"},
      {"width from argument", P("%*u|", 4, 7u), "   7|"},
      {"negative width justifies left", P("%*u|", -4, 7u), "7   |"},
      {"width below length", P("%2u", 12345u), "12345"},
      {"most negative 32", P("%i", INT32_MIN), "-2147483648"},
      {"most negative 64", P("%j", INT64_MIN), "-9223372036854775808"},
      {"most negative 128", P("%k", kS128Min), "-170141183460469231731687303715884105728"},
      {"negative 128", P("%k", VarnS128{-1, ~uint64_t(0) - 4}), "-5"},
      {"precision ignored by integers", P("%.3u", 5u), "5"},
      {"text with precision", P("%.5s", ten), "01234"},
      {"text precision from argument", P("%.*s", 3, ten), "012"},
      {"text stops at zero", P("%.50s|", "ab"), "ab|"},
      {"text without precision, next argument", P("%s%u", "x", 5u), "5"},
      {"null text", P("%.4s|", static_cast<const char*>(nullptr)), "|"},
      {"text keeps UTF-8", P("%.8s", "caf\xc3\xa9"), "caf\xc3\xa9"},
      {"text never splits a character", P("%.4s|", "caf\xc3\xa9"), "caf|"},
      {"width ignored by text", P("%8.2s|", "abc"), "ab|"},
      {"bytes", P("%.3b", bytes), std::string("A\0\xc3\x88", 4)},
      {"bytes without precision", P("%b|", bytes), "|"},
      {"code point", P("%c%c", 0x41u, 0x20ACu), "A\xe2\x82\xac"},
      {"unknown letter takes nothing", P("%d%u", 7u), "7"},
      {"percent", P("100%%"), "100%"},
      {"literal UTF-8", P("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
      {"fixed", P("%.2f", 2.5), "2.50"},
      {"fixed no fraction", P("%.0f", 3.7), "3"},
      {"fixed default precision", P("%f", -0.5), "-0.500000"},
      {"fixed truncates", P("%.2f", 0.999), "0.99"},
      {"fixed g", P("%.1g", 42.25), "42.2"},
      {"fixed zero pad", P("%08.2f", -1.5), "-0001.50"},
      {"fixed large", P("%.0f", 1e20), "100000000000000000000"},
      {"fixed precision capped at 40", P("%.60f", 0.5),
       "0." + std::string("5") + std::string(39, '0')},
      {"scientific", P("%.2F", 12345.678), "1.23E4"},
      {"scientific negative exponent", P("%.1F", 0.00123), "1.2E-3"},
      {"scientific zero", P("%.1F", 0.0), "0.0"},
      {"scientific no exponent", P("%.3G", -7.25), "-7.250"},
      {"scientific tiny", P("%.0F", 5e-324), "4E-324"},
      {"not a number", P("%f", std::nan("")), "NaN"},
      {"infinities", P("%f %F", HUGE_VAL, -HUGE_VAL), "+Inf -Inf"},
      {"infinity padded with blanks", P("%06f", HUGE_VAL), "  +Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Two digits for each byte of a pointer, so 16 on a 64-bit system, with zeros in front; the next
  // check looks at the last three digits only.
  EXPECT_EQ(P("%p", reinterpret_cast<void*>(0xAB)).size(), 2 * sizeof(void*));
  EXPECT_EQ(P("%p", reinterpret_cast<void*>(0xAB)).substr(2 * sizeof(void*) - 3), "0AB");
}

TEST(Print, StringLimits) {
  char buffer[8];
  // The z bytes show how far a call wrote: after a limit of 4 the byte at index 4 must still be z.
  memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(VarnPrintString(buffer, 4, "abcde"), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'z');
  // A character that would not fit whole stops the output.
  EXPECT_EQ(VarnPrintString(buffer, 3, "a\xc3\xa9"), 1);
  // Three bytes would hold "a", half of the two-byte letter and the terminator, so the letter is
  // dropped whole. Digits have no such rule: 123456 is cut to 123 below.
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(VarnPrintString(buffer, 4, "%u", 123456u), 3);
  EXPECT_STREQ(buffer, "123");
  // Invalid UTF-8 in the format stops there.
  EXPECT_EQ(VarnPrintString(buffer, 8,
                            "ab\xff"
                            "cd"),
            2);
  EXPECT_STREQ(buffer, "ab");
  // A code point that cannot be encoded stops the output.
  EXPECT_EQ(VarnPrintString(buffer, 8, "a%cb", 0xD800u), 1);
  EXPECT_EQ(VarnPrintString(buffer, 1, "abc"), 0);
  EXPECT_STREQ(buffer, "");
  memset(buffer, 'z', sizeof buffer);
  // With a size of 0 there is no room even for the terminator, so the buffer must stay untouched;
  // with a size of 1, above, it becomes an empty string.
  EXPECT_EQ(VarnPrintString(buffer, 0, "abc"), 0);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(VarnPrintString(nullptr, 8, "abc"), 0);
  EXPECT_EQ(VarnPrintString(buffer, 8, "%"), 0);
}

TEST(Print, FileAndStandardOutput) {
  char path[] = "/tmp/clx-print-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  VarnFile file{};
  ASSERT_EQ(VarnFileOpen(&file, path, VARN_FILE_MODE_WRITE | VARN_FILE_MODE_TRUNCATE, 0), 0);
  std::string big(3000, 'q');
  // 42 and the dash make 3 bytes and the text 3000, so 3003 in all. The precision is needed
  // because %s without one prints nothing.
  EXPECT_EQ(VarnPrintFile(&file, "%u-%.3000s", 42u, big.c_str()), 3003);
  EXPECT_EQ(VarnPrintFile(nullptr, "%u", 1u), 0);
  VarnFileClose(&file);
  FILE* in = fopen(path, "rb");
  ASSERT_NE(in, nullptr);
  char back[4000];
  size_t length = fread(back, 1, sizeof back, in);
  fclose(in);
  EXPECT_EQ(std::string(back, length), "42-" + big);

  // Standard output, captured in the same file.
  fflush(stdout);
  // Keeps the real standard output so that it can be put back; the flush before it stops earlier
  // buffered output from landing in the file.
  int saved = dup(1);
  int out = open(path, O_WRONLY | O_TRUNC);
  ASSERT_GE(out, 0);
  // From here until descriptor 1 is restored, everything written to it goes to the file, test
  // messages included, so no check should stand in between.
  dup2(out, 1);
  close(out);
  int written = VarnPrint("[%05i]", 7);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(written, 7);
  in = fopen(path, "rb");
  ASSERT_NE(in, nullptr);
  length = fread(back, 1, sizeof back, in);
  fclose(in);
  EXPECT_EQ(std::string(back, length), "[00007]");
  unlink(path);
}

// Base 0 picks 16 after 0x, 8 after a leading 0 and 10 otherwise, while an explicit base 16 takes
// no prefix, so "0x1F" reads as 0 and ends at the x. Parsing stops at the first character that is
// no digit of the base: "019" gives 1. The signed limits are the same both ways, so -2147483647 is
// accepted and -2147483648 refused.
TEST(StringToNumber, Table) {
  struct Case {
    const char* text;
    uint32_t size;
    int is_signed;
    uint32_t base;
    int result;
    VarnU128 value;  // the stored bits, zero-extended from the size
    int end;         // offset of the end position, -1 when not checked
  } cases[] = {
      {"  8080", 4, 0, 10, 0, {0, 8080}, 6},
      {"0x1F", 4, 0, 0, 0, {0, 31}, 4},
      {"0X1f", 4, 0, 0, 0, {0, 31}, 4},
      {"017", 4, 0, 0, 0, {0, 15}, 3},
      {"0", 4, 0, 0, 0, {0, 0}, 1},
      {"019", 4, 0, 0, 0, {0, 1}, 2},
      {"42", 4, 0, 0, 0, {0, 42}, 2},
      {"0x", 4, 0, 0, -1, {}, -1},
      {"0x1F", 4, 0, 16, 0, {0, 0}, 1},
      {"-5", 4, 0, 10, -1, {}, -1},
      {"-5", 4, 1, 10, 0, {0, 0xFFFFFFFB}, 2},
      {"+7", 4, 0, 10, 0, {0, 7}, 2},
      {"+-7", 4, 1, 10, -1, {}, -1},
      {"4294967295", 4, 0, 10, 0, {0, 0xFFFFFFFF}, 10},
      {"4294967296", 4, 0, 10, -1, {}, -1},
      {"2147483647", 4, 1, 10, 0, {0, 0x7FFFFFFF}, 10},
      {"2147483648", 4, 1, 10, -1, {}, -1},
      {"-2147483647", 4, 1, 10, 0, {0, 0x80000001}, 11},
      {"-2147483648", 4, 1, 10, -1, {}, -1},
      {"18446744073709551615", 8, 0, 10, 0, {0, ~uint64_t(0)}, 20},
      {"18446744073709551616", 8, 0, 10, -1, {}, -1},
      {"-9223372036854775807", 8, 1, 10, 0, {0, 0x8000000000000001}, 20},
      {"340282366920938463463374607431768211455", 16, 0, 10, 0, {~uint64_t(0), ~uint64_t(0)}, 39},
      {"340282366920938463463374607431768211456", 16, 0, 10, -1, {}, -1},
      {"170141183460469231731687303715884105727",
       16,
       1,
       10,
       0,
       {0x7FFFFFFFFFFFFFFF, ~uint64_t(0)},
       39},
      {"170141183460469231731687303715884105728", 16, 1, 10, -1, {}, -1},
      {"-1", 16, 1, 10, 0, {~uint64_t(0), ~uint64_t(0)}, 2},
      {"12ab", 4, 0, 10, 0, {0, 12}, 2},
      {"ff", 4, 0, 16, 0, {0, 255}, 2},
      {"Zz", 4, 0, 36, 0, {0, 35 * 36 + 35}, 2},
      {"z", 4, 0, 35, -1, {}, -1},
      {"1011", 4, 0, 2, 0, {0, 11}, 4},
      {"", 4, 0, 10, -1, {}, -1},
      {"   ", 4, 0, 10, -1, {}, -1},
      {"xyz", 4, 0, 10, -1, {}, -1},
      {"\t\n\v\f\r\b 9", 4, 0, 10, 0, {0, 9}, 8},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\x8b\xef\xbb\xbf"
       "5",
       4,
       0,
       10,
       0,
       {0, 5},
       12},
      {"\xe1\x8d\xa1\xe1\x9a\x80\xe2\x80\xaf\xe3\x80\xbf"
       "6",
       4,
       0,
       10,
       0,
       {0, 6},
       13},
      {"\xe2\x80\x81"
       "5",
       4,
       0,
       10,
       -1,
       {},
       -1},  // U+2001 is not among the spaces
      {"\xff"
       "1",
       4,
       0,
       10,
       -1,
       {},
       -1},                                   // invalid UTF-8
      {"7\xff", 4, 0, 10, 0, {0, 7}, 1},      // text after the digits is not examined
      {"\xce\xb2", 4, 0, 12, 0, {0, 11}, 2},  // Greek beta
      {"\xce\x91", 4, 0, 10, -1, {}, -1},     // Greek Alpha is 10
      {"\xd7\x9a\xd7\x9b", 4, 0, 36, 0, {0, 20 * 36 + 20}, 4},  // Hebrew final kaf and kaf
      {"\xe0\xa4\x85", 4, 0, 11, 0, {0, 10}, 3},                // Devanagari letter a
      {"\xd8\xa7\xd8\xa8", 4, 0, 12, 0, {0, 10 * 12 + 11}, 4},  // Arabic alef beh
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size) + " base " +
                 std::to_string(c.base));
    uint8_t stored[16];
    // The filler reveals bytes written beyond the requested size, which is checked below for
    // 4-byte results.
    memset(stored, 0xEE, sizeof stored);
    const char* end = nullptr;
    ASSERT_EQ(VarnStringToNumber(stored, &end, c.text, c.size, c.is_signed, c.base), c.result);
    if (c.result != 0) continue;
    VarnU128 value{0, 0};
    if (c.size == 4) {
      uint32_t v;
      memcpy(&v, stored, 4);
      // Zero-extended even for signed rows: -5 is stored as 0xFFFFFFFB and compared as that number
      // with a high half of 0.
      value.lo = v;
      EXPECT_EQ(stored[4], 0xEE);
    } else if (c.size == 8) {
      memcpy(&value.lo, stored, 8);
    } else {
      memcpy(&value, stored, 16);
    }
    EXPECT_EQ(value.hi, c.value.hi);
    EXPECT_EQ(value.lo, c.value.lo);
    if (c.end >= 0) {
      // Offsets count bytes, skipped spaces included: one two-byte and three three-byte space
      // characters followed by the digit 5 end at 12.
      EXPECT_EQ(end - c.text, c.end);
    }
  }
}

// The bases 1 and 37 lie just outside the range 2 to 36 (0 asks for detection), and the sizes 2
// and 0 are not supported. Of the pointers, only the one for the end position may be null.
TEST(StringToNumber, RefusesBadArguments) {
  uint32_t value = 0;
  EXPECT_EQ(VarnStringToNumber(nullptr, nullptr, "1", 4, 0, 10), -1);
  EXPECT_EQ(VarnStringToNumber(&value, nullptr, nullptr, 4, 0, 10), -1);
  EXPECT_EQ(VarnStringToNumber(&value, nullptr, "1", 4, 0, 1), -1);
  EXPECT_EQ(VarnStringToNumber(&value, nullptr, "1", 4, 0, 37), -1);
  EXPECT_EQ(VarnStringToNumber(&value, nullptr, "1", 2, 0, 10), -1);
  EXPECT_EQ(VarnStringToNumber(&value, nullptr, "1", 0, 0, 10), -1);
  EXPECT_EQ(VarnStringToNumber(&value, nullptr, "123", 4, 0, 10), 0);  // end may be null
  EXPECT_EQ(value, 123u);
}

// ---- 128-bit arithmetic, checked against the compiler's own 128-bit type ----

using Wide = unsigned __int128;
using SignedWide = __int128;

// W and U convert between the library's pair of halves and the compiler's 128-bit integer, so that
// both can be given the same operands and their results compared with ==.
Wide W(VarnU128 a) { return (Wide(a.hi) << 64) | a.lo; }
VarnU128 U(Wide a) { return VarnU128{uint64_t(a >> 64), uint64_t(a)}; }
VarnS128 S(Wide a) { return VarnS128FromU128(U(a)); }

TEST(Int128, KnownValues) {
  VarnU128 all = VarnU128Sub(VarnU128FromU32(0), VarnU128FromU32(1));
  EXPECT_EQ(all.hi, ~uint64_t(0));
  EXPECT_EQ(all.lo, ~uint64_t(0));
  VarnU128 big = VarnU128Shl(VarnU128FromU32(1), 100);
  VarnU128 remainder;
  VarnU128 quotient = VarnU128DivMod(big, VarnU128FromU32(10), &remainder);
  VarnU128 back = VarnU128Add(VarnU128Mul(quotient, VarnU128FromU32(10)), remainder);
  EXPECT_TRUE(VarnU128Equal(back, big));
  EXPECT_EQ(remainder.lo, 6u);  // 2^100 ends in ...376
  // Widening a negative 32-bit number extends the sign: -2 gets a high half of all ones and a low
  // half one below all ones.
  EXPECT_TRUE(VarnU128Equal(VarnU128FromS32(-2), VarnU128{~uint64_t(0), ~uint64_t(0) - 1}));
  EXPECT_TRUE(VarnS128Equal(VarnS128FromS32(-2), VarnS128{-1, ~uint64_t(0) - 1}));
  // Shifts of 128 or more must give 0; for the compiler's own type such counts are undefined.
  for (uint32_t bits : {128u, 129u, 1000u}) {
    EXPECT_TRUE(VarnU128Equal(VarnU128Shl(all, bits), VarnU128{0, 0}));
    EXPECT_TRUE(VarnU128Equal(VarnU128Shr(all, bits), VarnU128{0, 0}));
  }
  // The low half is all ones, so adding one must carry into the high half, while the call returns
  // the value from before.
  VarnU128 counter{0, ~uint64_t(0)};
  VarnU128 old = VarnU128PostInc(&counter);
  EXPECT_TRUE(VarnU128Equal(old, VarnU128{0, ~uint64_t(0)}));
  EXPECT_TRUE(VarnU128Equal(counter, VarnU128{1, 0}));
  // Division by zero has a defined answer.
  quotient = VarnU128DivMod(big, VarnU128{0, 0}, &remainder);
  // A zero divisor gives quotient 0 and leaves the dividend as the remainder instead of trapping;
  // the 64-bit version below keeps the same rule.
  EXPECT_TRUE(VarnU128Equal(quotient, VarnU128{0, 0}));
  EXPECT_TRUE(VarnU128Equal(remainder, big));
  uint64_t rest;
  EXPECT_EQ(VarnU64DivMod(5, 0, &rest), 0u);
  EXPECT_EQ(rest, 5u);
  // Signed order puts negative values first; unsigned order the other way round.
  EXPECT_TRUE(VarnS128Less(VarnS128FromS32(-1), VarnS128FromS32(0)));
  EXPECT_TRUE(VarnU128Greater(VarnU128FromS32(-1), VarnU128FromS32(0)));
  EXPECT_EQ(VarnDoubleIsNaN(std::nan("")), 1);
  EXPECT_EQ(VarnDoubleIsNaN(1.0), 0);
  EXPECT_EQ(VarnDoubleIsInf(HUGE_VAL), 1);
  EXPECT_EQ(VarnDoubleIsInf(-HUGE_VAL), -1);
  EXPECT_EQ(VarnDoubleIsInf(1e308), 0);
  EXPECT_EQ(VarnDoubleIsInf(std::nan("")), 0);
}

// Operands of every size class: small, one half, both halves, extremes.
Wide RandomOperand(std::mt19937_64& random) {
  Wide value = (Wide(random()) << 64) | random();
  // Plain random 128-bit values would nearly always fill both halves, so short numbers, single
  // bits and values next to the maximum get their own cases.
  switch (random() % 6) {
    case 0:
      return value & 0xFF;
    case 1:
      return value & ~uint64_t(0);
    case 2:
      return value >> (random() % 128);
    case 3:
      return ~Wide(0) - (random() % 3);
    case 4:
      return Wide(1) << (random() % 128);
    default:
      return value;
  }
}

TEST(Int128, AgreesWithTheCompilerOnRandomOperands) {
  // The fixed seed repeats the same operands on each run of a build, so the traced index i leads
  // back to a failing case.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; i++) {
    Wide a = RandomOperand(random), b = RandomOperand(random);
    // Ranges from 0 to 129, so counts of 128 and 129 are tested as well.
    uint32_t bits = uint32_t(random() % 130);
    SCOPED_TRACE(i);
    ASSERT_EQ(W(VarnU128Add(U(a), U(b))), a + b);
    ASSERT_EQ(W(VarnU128Sub(U(a), U(b))), a - b);
    ASSERT_EQ(W(VarnU128Mul(U(a), U(b))), a * b);
    ASSERT_EQ(W(VarnU128Neg(U(a))), -a);
    ASSERT_EQ(W(VarnU128And(U(a), U(b))), a & b);
    ASSERT_EQ(W(VarnU128Or(U(a), U(b))), a | b);
    ASSERT_EQ(W(VarnU128Not(U(a))), ~a);
    // The condition keeps the compiler's own shift below 128, from where on it is undefined.
    ASSERT_EQ(W(VarnU128Shl(U(a), bits)), bits >= 128 ? 0 : a << bits);
    ASSERT_EQ(W(VarnU128Shr(U(a), bits)), bits >= 128 ? 0 : a >> bits);
    ASSERT_EQ(VarnU128Less(U(a), U(b)), a < b);
    ASSERT_EQ(VarnU128Greater(U(a), U(b)), a > b);
    ASSERT_EQ(VarnU128Equal(U(a), U(a)), 1);
    ASSERT_EQ(VarnS128Less(S(a), S(b)), SignedWide(a) < SignedWide(b));
    ASSERT_EQ(VarnS128Greater(S(a), S(b)), SignedWide(a) > SignedWide(b));
    // Signed sums are compared as unsigned bits, because overflow of the built-in signed type is
    // undefined while unsigned arithmetic wraps.
    ASSERT_EQ(W(VarnU128FromS128(VarnS128Add(S(a), S(b)))), a + b);
    ASSERT_EQ(W(VarnU128FromS128(VarnS128Sub(S(a), S(b)))), a - b);
    // Division by zero is undefined for the built-in type; KnownValues covers the library's
    // answer.
    if (b != 0) {
      VarnU128 remainder;
      ASSERT_EQ(W(VarnU128DivMod(U(a), U(b), &remainder)), a / b);
      ASSERT_EQ(W(remainder), a % b);
      ASSERT_EQ(W(VarnU128Mod(U(a), U(b))), a % b);
      SignedWide x = SignedWide(a), y = SignedWide(b);
      // The lowest value divided by -1 would be 2^127, one more than the signed type holds, so the
      // built-in division is undefined there and the pair is skipped.
      if (!(x == SignedWide(Wide(1) << 127) && y == -1)) {
        ASSERT_EQ(SignedWide(W(VarnU128FromS128(VarnS128Div(S(a), S(b))))), x / y);
      }
      // Setting the lowest bit keeps the divisor from being 0 when the low half of b is 0, as with
      // b = 2^64.
      uint64_t p = uint64_t(a), q = uint64_t(b) | 1, r;
      ASSERT_EQ(VarnU64DivMod(p, q, &r), p / q);
      ASSERT_EQ(r, p % q);
    }
  }
}

}  // namespace
