// Zero-terminated byte strings with explicit length limits, and the UTF-8 coding that the
// string search, the printer and the number reader share.
#pragma once
#include <cstdint>

// Length in bytes; 0 for null.
uint64_t VarnStrLen(const char* text);
// Copies `source` with its terminating zero when it is at most size - 1 bytes long: 0;
// otherwise -1 with nothing copied; -1 also for null pointers or size 0.
int VarnStrCopy(char* destination, const char* source, uint64_t size);
// Compares at most n bytes, stopping after a terminating zero: the difference of the first
// differing bytes (signed), 0 if none differ; with a null pointer or n 0: 0 when a and b are
// the same pointer, else -1.
int VarnStrCompare(const char* a, const char* b, uint64_t n);
// The first place where `needle` lies wholly within the first n - 1 bytes of `text` (n is the
// size of its buffer; the search also ends at its zero); null when absent, for null or empty
// arguments, and when the needle is longer than n - 1.
const char* VarnStrFind(const char* text, const char* needle, uint64_t n);
inline char* VarnStrFind(char* text, const char* needle, uint64_t n) {
  return const_cast<char*>(VarnStrFind(static_cast<const char*>(text), needle, n));
}
// VarnStrFind with the UTF-8 encoding of the code point `character` as the needle.
const char* VarnStrChar(const char* text, uint32_t character, uint64_t n);
inline char* VarnStrChar(char* text, uint32_t character, uint64_t n) {
  return const_cast<char*>(VarnStrChar(static_cast<const char*>(text), character, n));
}

// Writes the UTF-8 encoding of `code` (up to 0x10FFFF, surrogates refused) into `out`:
// its length 1-4, or 0 when the code point cannot be encoded.
int VarnUtf8Encode(uint32_t code, uint8_t out[4]);
// Decodes one character from at most `available` bytes: its length 1-4 with `code` set, or 0
// for an invalid, overlong or truncated sequence (and when available is 0).
int VarnUtf8Decode(const uint8_t* bytes, uint64_t available, uint32_t* code);
