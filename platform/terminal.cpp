// Terminal settings for key-by-key reading without echo, always put back.
#include "platform/terminal.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The session to put back if the process ends while it is on.
PlatformTerminal* activeTerminal = nullptr;
bool exitHookInstalled = false;

void RestoreAtExit() {
  if (activeTerminal != nullptr) PlatformTerminalRawEnd(activeTerminal);
}

}  // namespace

int PlatformTerminalIsTerminal(int fd) { return isatty(fd) ? 1 : 0; }

int PlatformTerminalRawBegin(PlatformTerminal* terminal, int fd) {
  if (terminal == nullptr || !isatty(fd)) return -1;
  terminal->fd = fd;
  terminal->raw = 0;
  if (tcgetattr(fd, &terminal->saved) != 0) return -1;
  struct termios raw = terminal->saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (!exitHookInstalled) {
    exitHookInstalled = true;
    atexit(RestoreAtExit);
  }
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return -1;
  terminal->raw = 1;
  activeTerminal = terminal;
  return 0;
}

void PlatformTerminalRawEnd(PlatformTerminal* terminal) {
  if (terminal == nullptr || !terminal->raw) return;
  while (tcsetattr(terminal->fd, TCSANOW, &terminal->saved) != 0 && errno == EINTR) {
  }
  terminal->raw = 0;
  if (activeTerminal == terminal) activeTerminal = nullptr;
}

int PlatformTerminalReadByte(int fd, uint8_t* byte) {
  for (;;) {
    ssize_t got = read(fd, byte, 1);
    if (got == 1) return 1;
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
}
