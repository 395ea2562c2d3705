// The printer engine behind VarnPrint, VarnPrintString and VarnPrintFile, and the reading of
// numbers from UTF-8 text.
#include "lib/print.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/int128.h"
#include "lib/os_file.h"
#include "lib/text.h"

namespace {

// Where the engine's output goes. A string sink writes straight into the caller's buffer;
// the others collect output in `chunk` and pass it on when it fills and at the end.
enum SinkKind { SINK_STRING, SINK_STDOUT, SINK_FILE };

struct Sink {
  SinkKind kind;
  char* buffer;      // string: next byte to write
  uint64_t room;     // string: bytes left before the terminating zero
  VarnFile* file;    // file sink
  char chunk[1024];  // stdout and file: output not yet passed on
  size_t used;       // bytes in chunk
  uint64_t written;  // bytes that reached their destination
  bool failed;       // set when output must stop
};

// Passes the collected chunk on; false when the destination took less than all of it.
bool Drain(Sink* sink) {
  if (sink->used == 0) return true;
  uint64_t done = 0;
  if (sink->kind == SINK_STDOUT) {
    done = fwrite(sink->chunk, 1, sink->used, stdout);
  } else {
    VarnFileWrite(sink->file, &done, sink->chunk, sink->used);
  }
  bool whole = done == sink->used;
  sink->written += done;
  sink->used = 0;
  if (!whole) sink->failed = true;
  return whole;
}

// Writes one whole character (or nothing, stopping the output).
bool Put(Sink* sink, const void* bytes, size_t length) {
  if (sink->failed) return false;
  if (sink->kind == SINK_STRING) {
    if (length > sink->room) {
      sink->failed = true;
      return false;
    }
    memcpy(sink->buffer, bytes, length);
    sink->buffer += length;
    sink->room -= length;
    sink->written += length;
    return true;
  }
  if (sink->used + length > sizeof sink->chunk && !Drain(sink)) return false;
  memcpy(sink->chunk + sink->used, bytes, length);
  sink->used += length;
  return true;
}

bool PutByte(Sink* sink, char byte) { return Put(sink, &byte, 1); }

bool PutCode(Sink* sink, uint32_t code) {
  uint8_t bytes[4];
  int length = VarnUtf8Encode(code, bytes);
  if (length == 0) {
    sink->failed = true;
    return false;
  }
  return Put(sink, bytes, size_t(length));
}

bool PutRepeated(Sink* sink, char byte, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (!PutByte(sink, byte)) return false;
  }
  return true;
}

// The state of one conversion.
struct Spec {
  bool left;           // "-"
  bool zero;           // "0"
  uint32_t width;      // 0 when none
  bool has_precision;  // a precision was given
  uint32_t precision;  // 6 when not given
};

// Writes a number: `sign` (may be null), then `digits` of `count` characters, padded to the
// width before the number (zeros after the sign with the zero flag) or after it.
bool PutNumber(Sink* sink, const Spec& spec, const char* sign, const char* digits, uint32_t count) {
  uint32_t length = count + (sign != nullptr ? 1 : 0);
  uint32_t pad = spec.width > length ? spec.width - length : 0;
  if (pad != 0 && !spec.left && !spec.zero && !PutRepeated(sink, ' ', pad)) return false;
  if (sign != nullptr && !PutByte(sink, *sign)) return false;
  if (pad != 0 && !spec.left && spec.zero && !PutRepeated(sink, '0', pad)) return false;
  for (uint32_t i = 0; i < count; i++) {
    if (!PutByte(sink, digits[i])) return false;
  }
  if (pad != 0 && spec.left && !PutRepeated(sink, ' ', pad)) return false;
  return true;
}

// Writes an integer magnitude in base 10 or 16, at least `minimum` digits.
bool PutInteger(Sink* sink, const Spec& spec, VarnU128 value, bool negative, uint32_t base,
                uint32_t minimum) {
  static const char kDigits[] = "0123456789ABCDEF";
  char reversed[40];
  uint32_t count = 0;
  VarnU128 divisor = VarnU128FromU32(base);
  do {
    uint32_t digit;
    if (value.hi == 0) {
      digit = uint32_t(value.lo % base);
      value.lo /= base;
    } else {
      VarnU128 rest;
      value = VarnU128DivMod(value, divisor, &rest);
      digit = uint32_t(rest.lo);
    }
    reversed[count++] = kDigits[digit];
  } while ((value.hi | value.lo) != 0);
  while (count < minimum && count < sizeof reversed) reversed[count++] = '0';
  char digits[40];
  for (uint32_t i = 0; i < count; i++) digits[i] = reversed[count - 1 - i];
  return PutNumber(sink, spec, negative ? "-" : nullptr, digits, count);
}

bool PutSigned(Sink* sink, const Spec& spec, VarnS128 value) {
  bool negative = value.hi < 0;
  VarnU128 magnitude = VarnU128FromS128(negative ? VarnS128Neg(value) : value);
  return PutInteger(sink, spec, magnitude, negative, 10, 1);
}

// Appends the integer part of a non-negative whole number `whole`, most significant first.
uint32_t IntegerDigits(double whole, char* out) {
  char reversed[320];
  uint32_t count = 0;
  if (whole < 18446744073709551616.0) {
    uint64_t n = uint64_t(whole);
    do {
      reversed[count++] = char('0' + n % 10);
      n /= 10;
    } while (n != 0);
  } else {
    while (whole >= 1 && count < sizeof reversed) {
      double digit = std::fmod(whole, 10.0);
      reversed[count++] = char('0' + int(digit));
      whole = std::floor(whole / 10.0);
    }
  }
  for (uint32_t i = 0; i < count; i++) out[i] = reversed[count - 1 - i];
  return count;
}

// Appends "." and `precision` fraction digits of `fraction` (0 <= fraction < 1), truncated.
uint32_t FractionDigits(double fraction, uint32_t precision, char* out) {
  if (precision == 0) return 0;
  uint32_t count = 0;
  out[count++] = '.';
  for (uint32_t i = 0; i < precision; i++) {
    fraction *= 10.0;
    int digit = int(fraction);
    if (digit > 9) digit = 9;
    fraction -= digit;
    out[count++] = char('0' + digit);
  }
  return count;
}

bool PutDouble(Sink* sink, const Spec& spec, double value, bool scientific) {
  if (VarnDoubleIsNaN(value)) {
    Spec plain = spec;
    plain.zero = false;
    return PutNumber(sink, plain, nullptr, "NaN", 3);
  }
  if (int infinite = VarnDoubleIsInf(value)) {
    Spec plain = spec;
    plain.zero = false;
    return PutNumber(sink, plain, infinite > 0 ? "+" : "-", "Inf", 3);
  }
  uint32_t precision = spec.precision > 40 ? 40 : spec.precision;
  bool negative = value < 0;
  double magnitude = std::fabs(value);
  int exponent = 0;
  if (scientific && magnitude != 0) {
    // Scale to a mantissa from 1 to below 10 by an exact power of ten where possible.
    exponent = int(std::floor(std::log10(magnitude)));
    if (exponent > 0) {
      magnitude /= std::pow(10.0, exponent);
    } else if (exponent < 0) {
      int up = -exponent;
      if (up > 300) {
        magnitude *= 1e300;
        up -= 300;
      }
      magnitude *= std::pow(10.0, up);
    }
    while (magnitude >= 10.0) magnitude /= 10.0, exponent++;
    while (magnitude < 1.0) magnitude *= 10.0, exponent--;
  }
  char text[400];
  double whole = std::floor(magnitude);
  uint32_t count = IntegerDigits(whole, text);
  count += FractionDigits(magnitude - whole, precision, text + count);
  if (exponent != 0) {
    text[count++] = 'E';
    if (exponent < 0) text[count++] = '-';
    count += IntegerDigits(std::fabs(double(exponent)), text + count);
  }
  return PutNumber(sink, spec, negative ? "-" : nullptr, text, count);
}

// %s: up to `precision` bytes of UTF-8 text, stopping at a zero and before a character that
// would cross the limit; invalid text stops the output.
bool PutText(Sink* sink, const char* text, uint32_t precision) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  uint32_t at = 0;
  while (at < precision && bytes[at] != 0) {
    uint32_t needed = bytes[at] < 0xE0 ? 2 : bytes[at] < 0xF0 ? 3 : 4;
    int length = VarnUtf8Decode(bytes + at, precision - at, nullptr);
    if (length == 0) {
      if (bytes[at] >= 0xC0 && needed > precision - at) return true;  // cut by the precision
      sink->failed = true;
      return false;
    }
    if (!Put(sink, bytes + at, size_t(length))) return false;
    at += uint32_t(length);
  }
  return true;
}

// Reads an unsigned decimal number from the format, capped to keep widths sane.
uint32_t ReadCount(const uint8_t** at) {
  uint32_t value = 0;
  while (**at >= '0' && **at <= '9') {
    if (value < 1000000) value = value * 10 + uint32_t(**at - '0');
    (*at)++;
  }
  return value;
}

int Engine(Sink* sink, const char* format, va_list arguments) {
  va_list args;
  va_copy(args, arguments);
  const uint8_t* at = reinterpret_cast<const uint8_t*>(format);
  uint64_t left = strlen(format);
  const uint8_t* end = at + left;
  while (at < end && !sink->failed) {
    if (*at != '%') {
      int length = VarnUtf8Decode(at, uint64_t(end - at), nullptr);
      if (length == 0 || !Put(sink, at, size_t(length))) break;
      at += length;
      continue;
    }
    at++;
    if (*at == '%') {
      PutByte(sink, '%');
      at++;
      continue;
    }
    Spec spec{false, false, 0, false, 6};
    while (*at == '-' || *at == '0') {
      if (*at == '-') spec.left = true;
      if (*at == '0') spec.zero = true;
      at++;
    }
    if (*at == '*') {
      int width = va_arg(args, int);
      if (width < 0) {
        spec.left = true;
        width = width == INT32_MIN ? 1000000 : -width;
      }
      spec.width = uint32_t(width) > 1000000 ? 1000000 : uint32_t(width);
      at++;
    } else {
      spec.width = ReadCount(&at);
    }
    if (*at == '.') {
      at++;
      spec.has_precision = true;
      if (*at == '*') {
        int precision = va_arg(args, int);
        at++;
        if (precision < 0) {
          spec.has_precision = false;
          spec.precision = 6;
        } else {
          spec.precision = uint32_t(precision);
        }
      } else {
        spec.precision = ReadCount(&at);
      }
    }
    if (at >= end) break;
    uint8_t letter = *at;
    switch (letter) {
      case 'u':
        PutInteger(sink, spec, VarnU128FromU32(va_arg(args, uint32_t)), false, 10, 1);
        break;
      case 'v':
        PutInteger(sink, spec, VarnU128FromU64(va_arg(args, uint64_t)), false, 10, 1);
        break;
      case 'w':
        PutInteger(sink, spec, va_arg(args, VarnU128), false, 10, 1);
        break;
      case 'i':
        PutSigned(sink, spec, VarnS128FromS32(va_arg(args, int32_t)));
        break;
      case 'j':
        PutSigned(sink, spec, VarnS128FromS64(va_arg(args, int64_t)));
        break;
      case 'k':
        PutSigned(sink, spec, va_arg(args, VarnS128));
        break;
      case 'X':
        PutInteger(sink, spec, VarnU128FromU32(va_arg(args, uint32_t)), false, 16, 1);
        break;
      case 'Y':
        PutInteger(sink, spec, VarnU128FromU64(va_arg(args, uint64_t)), false, 16, 1);
        break;
      case 'Z':
        PutInteger(sink, spec, va_arg(args, VarnU128), false, 16, 1);
        break;
      case 'p': {
        uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        PutInteger(sink, spec, VarnU128FromU64(address), false, 16, 2 * sizeof(void*));
        break;
      }
      case 'c':
        PutCode(sink, va_arg(args, uint32_t));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        if (spec.has_precision && text != nullptr) PutText(sink, text, spec.precision);
        break;
      }
      case 'b': {
        const uint8_t* bytes = va_arg(args, const uint8_t*);
        if (spec.has_precision && bytes != nullptr) {
          for (uint32_t i = 0; i < spec.precision && PutCode(sink, bytes[i]); i++) {
          }
        }
        break;
      }
      case 'f':
      case 'g':
        PutDouble(sink, spec, va_arg(args, double), false);
        break;
      case 'F':
      case 'G':
        PutDouble(sink, spec, va_arg(args, double), true);
        break;
      default: {
        // Not a conversion: skipped whole, with no argument taken.
        int length = VarnUtf8Decode(at, uint64_t(end - at), nullptr);
        if (length == 0) sink->failed = true;
        at += length > 0 ? length - 1 : 0;
        break;
      }
    }
    at++;
  }
  va_end(args);
  if (sink->kind != SINK_STRING) Drain(sink);
  if (sink->kind == SINK_STDOUT) fflush(stdout);
  return int(sink->written);
}

}  // namespace

int VarnPrintV(const char* format, va_list arguments) {
  if (format == nullptr) return 0;
  Sink sink{};
  sink.kind = SINK_STDOUT;
  return Engine(&sink, format, arguments);
}

int VarnPrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = VarnPrintV(format, arguments);
  va_end(arguments);
  return written;
}

int VarnPrintStringV(char* buffer, uint64_t size, const char* format, va_list arguments) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  if (format == nullptr) return 0;
  Sink sink{};
  sink.kind = SINK_STRING;
  sink.buffer = buffer;
  sink.room = size - 1;
  int written = Engine(&sink, format, arguments);
  *sink.buffer = 0;
  return written;
}

int VarnPrintString(char* buffer, uint64_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = VarnPrintStringV(buffer, size, format, arguments);
  va_end(arguments);
  return written;
}

int VarnPrintFileV(VarnFile* file, const char* format, va_list arguments) {
  if (file == nullptr || format == nullptr) return 0;
  Sink sink{};
  sink.kind = SINK_FILE;
  sink.file = file;
  return Engine(&sink, format, arguments);
}

int VarnPrintFile(VarnFile* file, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = VarnPrintFileV(file, format, arguments);
  va_end(arguments);
  return written;
}

// ---- Reading numbers ----

namespace {

bool IsSpace(uint32_t c) {
  return (c >= 8 && c <= 13) || c == ' ' || c == 0xA0 || c == 0x1361 || c == 0x1680 ||
         (c >= 0x2002 && c <= 0x200B) || c == 0x202F || c == 0x3000 || c == 0x303F || c == 0xFEFF;
}

// The place of a Hebrew letter U+05D0-U+05EA in its alphabet; final forms count as their letter.
const uint8_t kHebrew[27] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 12,
                             12, 13, 13, 14, 15, 16, 16, 17, 17, 18, 19, 20, 21};

// The value of a digit character, or -1. Letters count from 10 in their alphabet's order:
// Latin, Greek, Armenian, Hebrew, Arabic, Syriac, Thaana, and in each Indic script the letters
// from its fifth code point (U+0905 in Devanagari) to its 57th.
int DigitValue(uint32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'z') return int(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return int(c - 'A') + 10;
  if (c < 0x391) return -1;
  if (c <= 0x3A1) return int(c - 0x391) + 10;                    // Greek capitals Alpha-Rho
  if (c >= 0x3A3 && c <= 0x3A9) return int(c - 0x3A3) + 27;      // Sigma-Omega
  if (c >= 0x3B1 && c <= 0x3C1) return int(c - 0x3B1) + 10;      // alpha-rho
  if (c == 0x3C2) return 27;                                     // final sigma
  if (c >= 0x3C3 && c <= 0x3C9) return int(c - 0x3C3) + 27;      // sigma-omega
  if (c >= 0x531 && c <= 0x556) return int(c - 0x531) + 10;      // Armenian capitals
  if (c >= 0x561 && c <= 0x586) return int(c - 0x561) + 10;      // Armenian small letters
  if (c >= 0x5D0 && c <= 0x5EA) return kHebrew[c - 0x5D0] + 10;  // Hebrew
  if (c >= 0x627 && c <= 0x63A) return int(c - 0x627) + 10;      // Arabic alef-ghain
  if (c >= 0x641 && c <= 0x64A) return int(c - 0x641) + 30;      // Arabic feh-yeh
  if (c >= 0x710 && c <= 0x72C) return int(c - 0x710) + 10;      // Syriac
  if (c >= 0x780 && c <= 0x7A5) return int(c - 0x780) + 10;      // Thaana
  if (c >= 0x900 && c <= 0xD7F) {                                // Indic scripts
    uint32_t offset = c & 0x7F;
    if (offset >= 5 && offset <= 0x39) return int(offset - 5) + 10;
  }
  return -1;
}

}  // namespace

int VarnStringToNumber(void* result, const char** end, const char* text, uint32_t size,
                       int is_signed, uint32_t base) {
  if (result == nullptr || text == nullptr || base > 36 || base == 1) return -1;
  if (size != 4 && size != 8 && size != 16) return -1;
  const uint8_t* at = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* stop = at + strlen(text);
  uint32_t c = 0;
  int length = 0;
  for (;;) {
    length = VarnUtf8Decode(at, uint64_t(stop - at), &c);
    if (length == 0) return -1;
    if (!IsSpace(c)) break;
    at += length;
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    if (negative && is_signed != 1) return -1;
    at++;
  }
  if (base == 0) {
    if (at < stop && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
      base = 16;
      at += 2;
    } else if (at < stop && at[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }
  // The largest magnitude: all bits of the size, one fewer for signed results.
  uint32_t bits = size * 8 - (is_signed == 1 ? 1 : 0);
  VarnU128 maximum = VarnU128Sub(VarnU128Shl(VarnU128FromU32(1), bits), VarnU128FromU32(1));
  if (bits == 128) maximum = VarnU128Not(VarnU128FromU32(0));
  VarnU128 baseValue = VarnU128FromU32(base);
  VarnU128 lastDigit;
  VarnU128 limit = VarnU128DivMod(maximum, baseValue, &lastDigit);
  VarnU128 value = VarnU128FromU32(0);
  bool anyDigit = false;
  while (at < stop) {
    length = VarnUtf8Decode(at, uint64_t(stop - at), &c);
    if (length == 0) {
      if (!anyDigit) return -1;
      break;
    }
    int digit = DigitValue(c);
    if (digit < 0 || uint32_t(digit) >= base) break;
    if (VarnU128Greater(value, limit) ||
        (VarnU128Equal(value, limit) && uint64_t(digit) > lastDigit.lo)) {
      return -1;
    }
    value = VarnU128Add(VarnU128Mul(value, baseValue), VarnU128FromU32(uint32_t(digit)));
    anyDigit = true;
    at += length;
  }
  if (!anyDigit) return -1;
  if (negative) value = VarnU128Neg(value);
  if (size == 4) {
    uint32_t stored = uint32_t(value.lo);
    memcpy(result, &stored, 4);
  } else if (size == 8) {
    memcpy(result, &value.lo, 8);
  } else {
    memcpy(result, &value, 16);
  }
  if (end != nullptr) *end = reinterpret_cast<const char*>(at);
  return 0;
}

int VarnStringToDecimal(int64_t* value, const char** end, const char* text) {
  return VarnStringToNumber(value, end, text, 8, 1, 10);
}

int VarnTimePrint(char* buffer, uint64_t size, VarnTime time, VarnTimeForm form) {
  if (buffer == nullptr || size == 0) return 0;
  VarnTimeDate d;
  VarnTimeDecode(&d, time);
  const char* month = VarnMonthNames[d.month];
  switch (form) {
    case VARN_TIME_FORM_LOG_LONG:
      return VarnPrintString(buffer, size, "[%.*s %u %02u:%02u:%02u]", 16, month, d.day + 1, d.hour,
                             d.minute, d.second);
    case VARN_TIME_FORM_LOG_SHORT:
      return VarnPrintString(buffer, size, "[%02u:%02u:%02u]", d.hour, d.minute, d.second);
    case VARN_TIME_FORM_STATUS:
      return VarnPrintString(buffer, size, "%.*s %u %02u:%02u:%02u", 16, month, d.day + 1, d.hour,
                             d.minute, d.second);
    case VARN_TIME_FORM_QUEUE:
      return VarnPrintString(buffer, size, "%.*s %u %02u:%02u", 16, month, d.day + 1, d.hour,
                             d.minute);
  }
  buffer[0] = 0;
  return 0;
}
