// Reading what the user types: whole lines (the questions of the interactive configuration,
// the pauses that wait for Enter) and single bytes (waiting for any key), either from standard
// input as it comes or as key presses without echo.
//
// Standard input is read at its descriptor, unbuffered, one byte at a time, so nothing is read
// ahead of what a call consumes. Key presses without echo need a terminal on standard input;
// otherwise mode 1 reads standard input plainly. When a line ended in a carriage return from
// anything but a raw terminal, a line feed right after it (a CR LF pair) belongs to that line
// and is skipped by the next read.
#pragma once
#include <cstdint>

// Reading modes.
constexpr uint32_t VARN_CONSOLE_STDIN = 0;  // standard input as it comes
constexpr uint32_t VARN_CONSOLE_KEYS = 1;   // key presses without echo

// Reads one line ended by a line feed, a carriage return or the end of the input; stores at
// most size - 1 characters (the rest of the line is read and dropped) and a terminating zero;
// a carriage return writes a line feed to standard output. Returns the characters stored, or
// -1 when the input ended before any character (the buffer then holds an empty text); 0
// without reading for a null buffer, size 0 or an unknown mode.
int VarnConsoleReadLine(char* buffer, uint32_t size, uint32_t mode);
// Reads `count` bytes, fewer when the input ends first: the bytes read, or -1 when the input
// ended before the first byte; 0 without reading for a null buffer, count 0, a count above
// 2^31 - 1 or an unknown mode.
int VarnConsoleRead(void* buffer, uint32_t count, uint32_t mode);
