// Console control events over POSIX signals: one thread waits with sigwait for the signals that
// stand for events and runs the handlers, the one installed last first.
#include "platform/console_events.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr int MAX_HANDLERS = 8;

// Handlers in the order of installation; `handlerCount` is published after the slot is filled,
// so the event thread never reads a slot that is being written.
std::atomic<PlatformConsoleHandler> handlers[MAX_HANDLERS];
std::atomic<int> handlerCount{0};
std::atomic<int> threadStarted{0};
std::atomic<int> shutdownIsEvent{1};

// Stack of the event thread: the handlers log and may run the whole shutdown.
constexpr size_t EVENT_THREAD_STACK_SIZE = 256 * 1024;

void EventSignals(sigset_t* set, bool withShutdown) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGHUP);
  if (withShutdown) sigaddset(set, SIGTERM);
}

void Dispatch(uint32_t event, int signal) {
  for (int i = handlerCount.load() - 1; i >= 0; --i) {
    PlatformConsoleHandler handler = handlers[i].load();
    if (handler != nullptr && handler(event) != 0) return;
  }
  std::exit(128 + signal);
}

void* EventThreadMain(void*) {
  sigset_t set;
  EventSignals(&set, shutdownIsEvent.load() != 0);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    int event = PlatformConsoleEventOf(signal);
    if (event >= 0) Dispatch(static_cast<uint32_t>(event), signal);
  }
  return nullptr;
}

// Starts the event thread, detached, with its own stack size.
bool StartEventThread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, EVENT_THREAD_STACK_SIZE);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, EventThreadMain, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

int PlatformConsoleEventOf(int signal) {
  switch (signal) {
    case SIGINT:
      return static_cast<int>(CONSOLE_CTRL_C_EVENT);
    case SIGQUIT:
      return static_cast<int>(CONSOLE_BREAK_EVENT);
    case SIGHUP:
      return static_cast<int>(CONSOLE_LOGOFF_EVENT);
    case SIGTERM:
      return static_cast<int>(CONSOLE_SHUTDOWN_EVENT);
    default:
      return -1;
  }
}

void PlatformConsoleEventsPrepare(int keepShutdown) {
  shutdownIsEvent = keepShutdown != 0 ? 1 : 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t set;
  EventSignals(&set, true);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int PlatformConsoleHandlerAdd(PlatformConsoleHandler handler) {
  if (handler == nullptr) return -1;
  int slot = handlerCount.load();
  if (slot >= MAX_HANDLERS) return -1;
  handlers[slot].store(handler);
  handlerCount.store(slot + 1);
  if (threadStarted.exchange(1) == 0 && !StartEventThread()) {
    threadStarted = 0;
    handlerCount.store(slot);
    handlers[slot].store(nullptr);
    return -1;
  }
  return 0;
}
