// Byte strings with explicit limits, and UTF-8 encoding and decoding of single characters.
#include "lib/text.h"

#include <cstring>

// Byte-string helpers that stop at a caller-given size, with conversion of single characters to
// and from UTF-8. Copying, comparing and searching work on bytes, so a multi-byte character is
// just a run of bytes to them. A character search encodes its code point first and hands the
// result to the plain string search. No state is kept between calls.
uint64_t VarnStrLen(const char* text) { return text == nullptr ? 0 : strlen(text); }

int VarnStrCopy(char* destination, const char* source, uint64_t size) {
  if (destination == nullptr || source == nullptr || size == 0) return -1;
  uint64_t length = 0;
  while (length < size && source[length] != 0) length++;
  // No zero was found within size bytes: "abc" needs size 4 and is refused at 3.
  if (length >= size) return -1;
  // memmove lets the two areas overlap; the extra byte is the terminating zero.
  memmove(destination, source, length + 1);
  return 0;
}

int VarnStrCompare(const char* a, const char* b, uint64_t n) {
  if (a == nullptr || b == nullptr || n == 0) return a == b ? 0 : -1;
  for (uint64_t i = 0; i < n; i++) {
    // Bytes count as signed, so 0xC3 (-61) sorts before 'a' (97).
    if (a[i] != b[i])
      return int(static_cast<signed char>(a[i])) - int(static_cast<signed char>(b[i]));
    if (a[i] == 0) break;
  }
  return 0;
}

const char* VarnStrFind(const char* text, const char* needle, uint64_t n) {
  if (text == nullptr || needle == nullptr || needle[0] == 0 || n < 2) return nullptr;
  uint64_t limit = n - 1;
  uint64_t length = 0;
  while (length < limit && text[length] != 0) length++;
  uint64_t size = strlen(needle);
  if (size > length) return nullptr;
  for (uint64_t at = 0; at + size <= length; at++) {
    if (text[at] == needle[0] && memcmp(text + at, needle, size) == 0) return text + at;
  }
  return nullptr;
}

const char* VarnStrChar(const char* text, uint32_t character, uint64_t n) {
  uint8_t code[4];
  int length = VarnUtf8Encode(character, code);
  // Code point 0 encodes to one zero byte, which would make an empty needle.
  if (length == 0 || character == 0) return nullptr;
  char needle[5];
  memcpy(needle, code, length);
  needle[length] = 0;
  return VarnStrFind(text, needle, n);
}

int VarnUtf8Encode(uint32_t code, uint8_t out[4]) {
  if (code < 0x80) {
    out[0] = uint8_t(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = uint8_t(0xC0 | (code >> 6));
    out[1] = uint8_t(0x80 | (code & 0x3F));
    return 2;
  }
  // Must precede the three-byte case, whose range includes the surrogates.
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  if (code < 0x10000) {
    // 0x20AC becomes E2 82 AC.
    out[0] = uint8_t(0xE0 | (code >> 12));
    out[1] = uint8_t(0x80 | ((code >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (code & 0x3F));
    return 3;
  }
  if (code > 0x10FFFF) return 0;
  out[0] = uint8_t(0xF0 | (code >> 18));
  out[1] = uint8_t(0x80 | ((code >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((code >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (code & 0x3F));
  return 4;
}

int VarnUtf8Decode(const uint8_t* bytes, uint64_t available, uint32_t* code) {
  if (bytes == nullptr || available == 0) return 0;
  uint8_t lead = bytes[0];
  int length;
  uint32_t value;
  uint32_t least;
  if (lead < 0x80) {
    if (code != nullptr) *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (available < uint64_t(length)) return 0;
  for (int i = 1; i < length; i++) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  // `least` rejects overlong forms: C1 81 yields 0x41, below 0x80.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (code != nullptr) *code = value;
  return length;
}
