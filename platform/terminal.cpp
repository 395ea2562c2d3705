// Terminal settings for key-by-key reading without echo, always put back.
#include "platform/terminal.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

// The session to put back if the process ends while it is on. exit() may run on another thread
// than the reader's (the shutdown handler's), so the session is published before the terminal
// changes and taken by whichever of the two ends it first.
std::atomic<PlatformTerminal*> activeTerminal{nullptr};
std::atomic<bool> exitHookInstalled{false};

void Restore(const PlatformTerminal* terminal) {
  while (tcsetattr(terminal->fd, TCSANOW, &terminal->saved) != 0 && errno == EINTR) {
  }
}

void RestoreAtExit() {
  PlatformTerminal* terminal = activeTerminal.exchange(nullptr);
  if (terminal != nullptr) Restore(terminal);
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
  if (!exitHookInstalled.exchange(true)) atexit(RestoreAtExit);
  activeTerminal.store(terminal);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    PlatformTerminal* expected = terminal;
    activeTerminal.compare_exchange_strong(expected, nullptr);
    return -1;
  }
  terminal->raw = 1;
  return 0;
}

void PlatformTerminalRawEnd(PlatformTerminal* terminal) {
  if (terminal == nullptr || !terminal->raw) return;
  PlatformTerminal* expected = terminal;
  activeTerminal.compare_exchange_strong(expected, nullptr);
  Restore(terminal);
  terminal->raw = 0;
}

int PlatformTerminalReadByte(int fd, uint8_t* byte) {
  for (;;) {
    ssize_t got = read(fd, byte, 1);
    if (got == 1) return 1;
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
}
