// The library's formatted printing, with its own conversion letters, and its reading of
// numbers from UTF-8 text.
//
// A conversion is "%", then optional flags ("-" left-justify, "0" zero pad), an optional width
// (digits or "*" taking an int), an optional precision ("." then digits or "*"; "." alone is 0),
// and a letter:
//   u uint32_t   v uint64_t   w VarnU128   decimal
//   i int32_t    j int64_t    k VarnS128   decimal with "-" for negative values
//   X uint32_t   Y uint64_t   Z VarnU128   upper-case hexadecimal, no prefix
//   p pointer (upper-case hexadecimal, all digits of the pointer's width)
//   c uint32_t code point, UTF-8 encoded
//   s text: only with a precision, up to that many bytes, stopping at a zero (else nothing)
//   b bytes: only with a precision, exactly that many, each byte as a code point 0-255
//   f g double in fixed notation; F G double as d.ddd with "E" and the exponent when not 0
//   %% a "%"
// Any other letter ends the conversion: nothing is printed and no argument is taken. Numbers
// honour the width; floating conversions print the precision's digits (6 by default, at most
// 40), truncated, not rounded. Output stops early when the format is not valid UTF-8, when a
// character does not fit into the room left (it is never split), or when writing fails.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "lib/os_time.h"

struct VarnFile;

// To standard output, then flushed: the bytes written.
int VarnPrint(const char* format, ...);
int VarnPrintV(const char* format, va_list arguments);
// At most size - 1 bytes into `buffer`, always followed by a zero byte: the bytes written
// without the zero; 0 with nothing written for a null buffer or size 0.
int VarnPrintString(char* buffer, uint64_t size, const char* format, ...);
int VarnPrintStringV(char* buffer, uint64_t size, const char* format, va_list arguments);
// To an open file at its current position: the bytes written; 0 for a null file.
int VarnPrintFile(VarnFile* file, const char* format, ...);
int VarnPrintFileV(VarnFile* file, const char* format, va_list arguments);

// Reads a number from UTF-8 `text` into `result`, an integer of `size` bytes (4, 8 or 16; for
// 16 a VarnU128 or VarnS128). `is_signed` 1 allows a "-". `base` is 2-36, or 0 to take it from
// the text ("0x" hexadecimal, a leading "0" octal, else decimal). Leading white space (also the
// Unicode spaces) and one "+" or "-" are skipped; digits are 0-9, then the letters of the Latin
// and several other alphabets from 10 on. `end`, when not null, receives the position after
// the digits. 0 on success; -1 for bad arguments, invalid UTF-8, no digits, a "-" for an
// unsigned result, or a value whose magnitude exceeds the type's (signed: positive) maximum.
int VarnStringToNumber(void* result, const char** end, const char* text, uint32_t size,
                       int is_signed, uint32_t base);

// The one reader of the decimal numbers of command lines and configuration files: the signed
// decimal number at the start of `text` into `value`, as VarnStringToNumber reads it with size 8,
// signed, base 10 (leading white space and one sign skipped; `end` after the digits). 0; -1
// without digits or beyond the 64-bit range.
int VarnStringToDecimal(int64_t* value, const char** end, const char* text);

// Prints `time` in `form` into `buffer` of `size` bytes (always terminated when size > 0):
// the bytes written, not counting the zero; 0 for a null buffer, size 0 or an unknown form.
int VarnTimePrint(char* buffer, uint64_t size, VarnTime time, VarnTimeForm form);
