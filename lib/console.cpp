// Console input over the terminal stand-in: line and byte readers, with key presses read
// without echo while a call runs and the terminal's settings put back before it returns.
#include "lib/console.h"

#include <stdio.h>

#include "platform/terminal.h"

namespace {

constexpr int kStandardInput = 0;

// A carriage return ended the last line outside raw reading: a line feed next is its pair.
bool pairedLineFeedPending = false;

// Starts a call: no read-ahead on the standard stream, prompts on the screen, raw keys for
// mode 1 when standard input is a terminal.
void BeginReading(PlatformTerminal* terminal, uint32_t mode) {
  static bool unbuffered = false;
  if (!unbuffered) {
    unbuffered = true;
    setvbuf(stdin, nullptr, _IONBF, 0);
  }
  fflush(stdout);
  terminal->raw = 0;
  if (mode == VARN_CONSOLE_KEYS) PlatformTerminalRawBegin(terminal, kStandardInput);
}

// One byte of input: 1, or 0 at the end of the input.
int ReadInputByte(uint8_t* byte) {
  for (;;) {
    if (!PlatformTerminalReadByte(kStandardInput, byte)) {
      pairedLineFeedPending = false;
      return 0;
    }
    bool paired = pairedLineFeedPending && *byte == '\n';
    pairedLineFeedPending = false;
    if (!paired) return 1;
  }
}

}  // namespace

int VarnConsoleReadLine(char* buffer, uint32_t size, uint32_t mode) {
  if (buffer == nullptr || size == 0 || mode > VARN_CONSOLE_KEYS) return 0;
  buffer[0] = '\0';
  PlatformTerminal terminal;
  BeginReading(&terminal, mode);
  uint32_t limit = size - 1 < 0x7FFFFFFFu ? size - 1 : 0x7FFFFFFFu;
  uint32_t stored = 0;
  bool anything = false;
  uint8_t byte;
  while (ReadInputByte(&byte)) {
    anything = true;
    if (byte == '\n') break;
    if (byte == '\r') {
      pairedLineFeedPending = !terminal.raw;
      fputc('\n', stdout);
      fflush(stdout);
      break;
    }
    // Raw key presses have no line editing of the terminal: Backspace takes back the last
    // character instead of becoming part of the answer (a password typed blind).
    if (terminal.raw && (byte == 0x7F || byte == 0x08)) {
      if (stored > 0) stored--;
      continue;
    }
    if (stored < limit) buffer[stored++] = static_cast<char>(byte);
  }
  PlatformTerminalRawEnd(&terminal);
  buffer[stored] = '\0';
  return anything ? static_cast<int>(stored) : -1;
}

int VarnConsoleRead(void* buffer, uint32_t count, uint32_t mode) {
  if (buffer == nullptr || count == 0 || count > 0x7FFFFFFFu || mode > VARN_CONSOLE_KEYS) return 0;
  PlatformTerminal terminal;
  BeginReading(&terminal, mode);
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < count && ReadInputByte(&bytes[got])) got++;
  PlatformTerminalRawEnd(&terminal);
  return got == 0 ? -1 : static_cast<int>(got);
}
