// Reading numbers from text, against a plain reader of the same rules for ASCII text; for any
// text, a successful read of the prefix it consumed gives the same value again.
//
// Input: one byte choosing the size (4, 8 or 16) and signedness, one byte giving the base (0 and
// 2-36 valid, any other refused), then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/int128.h"
#include "lib/print.h"

namespace {

using u128 = unsigned __int128;

// The ASCII reading: white space 8-13 and " ", one sign, "0x" or "0" choosing the base when it
// is 0, digits then letters; a value beyond the magnitude limit fails.
int Reference(u128* value, size_t* consumed, const std::string& text, uint32_t size, bool isSigned,
              uint32_t base) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= 8 && text[i] <= 13) || text[i] == ' ')) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    if (negative && !isSigned) return -1;
    i++;
  }
  if (base == 0) {
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else {
      base = i < text.size() && text[i] == '0' ? 8 : 10;
    }
  }
  const unsigned bits = size * 8 - (isSigned ? 1 : 0);
  const u128 limit = bits == 128 ? ~u128{0} : (u128{1} << bits) - 1;
  u128 v = 0;
  size_t digits = 0;
  for (; i < text.size(); i++) {
    const char c = text[i];
    unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                 : c >= 'a' && c <= 'z' ? unsigned(c - 'a') + 10
                 : c >= 'A' && c <= 'Z' ? unsigned(c - 'A') + 10
                                        : 99;
    if (d >= base) break;
    if (v > (limit - d) / base) return -1;
    v = v * base + d;
    digits++;
  }
  if (digits == 0) return -1;
  *value = negative ? u128{0} - v : v;
  *consumed = i;
  return 0;
}

// The bits the reader stored, widened to 128 with the sign of the type.
u128 Stored(const uint8_t* result, uint32_t size, bool isSigned) {
  if (size == 4) {
    uint32_t v;
    memcpy(&v, result, 4);
    return isSigned ? u128(__int128(int32_t(v))) : u128(v);
  }
  if (size == 8) {
    uint64_t v;
    memcpy(&v, result, 8);
    return isSigned ? u128(__int128(int64_t(v))) : u128(v);
  }
  VarnU128 v;
  memcpy(&v, result, 16);
  return (u128(v.hi) << 64) | v.lo;
}

// The reference value cut to the size and widened again, as Stored sees it.
u128 Narrowed(u128 v, uint32_t size, bool isSigned) {
  if (size == 4) return isSigned ? u128(__int128(int32_t(uint32_t(v)))) : u128(uint32_t(v));
  if (size == 8) return isSigned ? u128(__int128(int64_t(uint64_t(v)))) : u128(uint64_t(v));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kSizes[] = {4, 8, 16, 4};
  const uint32_t width = kSizes[data[0] & 3];
  const bool isSigned = (data[0] >> 2) & 1;
  const uint32_t base = data[1];
  // The reader takes zero-terminated text: everything up to the first zero byte.
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text = text.c_str();

  uint8_t result[16] = {0};
  const char* end = nullptr;
  const int status = VarnStringToNumber(result, &end, text.c_str(), width, isSigned, base);
  if (status != 0 && status != -1) abort();
  if (base == 1 || base > 36) {
    if (status != -1) abort();
    return 0;
  }
  size_t consumed = 0;
  if (status == 0) {
    if (end < text.c_str() || end > text.c_str() + text.size()) abort();
    consumed = size_t(end - text.c_str());
    // The consumed prefix alone reads the same number to its end.
    const std::string prefix = text.substr(0, consumed);
    uint8_t again[16] = {0};
    const char* againEnd = nullptr;
    if (VarnStringToNumber(again, &againEnd, prefix.c_str(), width, isSigned, base) != 0 ||
        memcmp(again, result, width) != 0 || againEnd != prefix.c_str() + prefix.size())
      abort();
  }

  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (!ascii) return 0;
  u128 want = 0;
  size_t wantConsumed = 0;
  const int wantStatus = Reference(&want, &wantConsumed, text, width, isSigned, base);
  if (wantStatus != status) abort();
  if (status == 0 && (consumed != wantConsumed ||
                      Stored(result, width, isSigned) != Narrowed(want, width, isSigned)))
    abort();
  return 0;
}
