// The console's input side: telling a terminal from a file or pipe, switching a terminal to
// key-by-key reading without echo and back, and reading single bytes from standard input.
//
// Raw reading turns off line editing (ICANON), echo (ECHO, ECHONL) and the translation of the
// Enter key's carriage return to a line feed (ICRNL), and waits for one byte at a time; the
// terminal's signal keys stay in force. The saved settings are also restored when the process
// ends through exit() while raw reading is on. One raw session at a time per process.
#pragma once
#include <termios.h>

#include <cstdint>

// A raw-reading session on one terminal.
struct PlatformTerminal {
  int fd;                // the terminal's descriptor
  int raw;               // 1 while raw reading is on
  struct termios saved;  // the settings to restore
};

// 1 when `fd` is a terminal, else 0.
int PlatformTerminalIsTerminal(int fd);
// Switches the terminal `fd` to raw reading, saving its settings in `terminal`: 0; -1 when
// `fd` is not a terminal or its settings cannot be changed (then nothing changed).
int PlatformTerminalRawBegin(PlatformTerminal* terminal, int fd);
// Restores the saved settings if raw reading is on; nothing otherwise.
void PlatformTerminalRawEnd(PlatformTerminal* terminal);
// Reads one byte from `fd`, resuming after interruptions: 1 a byte was read; 0 end of input
// (also a read error, which ends the input for the reader).
int PlatformTerminalReadByte(int fd, uint8_t* byte);
