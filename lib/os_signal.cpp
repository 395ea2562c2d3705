// Signals between processes through named semaphores, and the library's signal handler table.
#include "lib/os_signal.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "lib/os_thread.h"
#include "lib/print.h"
#include "platform/semaphore.h"
#include "platform/spawn.h"

namespace {

// Handlers for signals 2 and 15, indexed by SlotOf.
std::atomic<VarnSignalHandler> handlers[2];

// The own semaphore pair, and the id it was made for (a forked child must not remove it).
PlatformSemaphore stopSemaphore;    // "-SIGTERM", signal 2
PlatformSemaphore toggleSemaphore;  // "-SIGINT", signal 15
uint64_t registeredProcess = 0;
bool registered = false;

// Held while a watcher runs a handler, so that the handlers of 2 and 15 never run together.
std::mutex handlerLock;

// The watchers' stack: well above the nominal 4,096 bytes, since a thread has only the stack it
// asks for and the handlers it runs (a shutdown) format and write messages.
constexpr uint64_t WATCHER_STACK_SIZE = 256 * 1024;

int SlotOf(int signal) {
  return signal == VARN_SIGNAL_STOP ? 0 : signal == VARN_SIGNAL_TOGGLE ? 1 : -1;
}

// The semaphore name that carries `signal` to `processId`.
void SemaphoreName(char* name, uint64_t size, uint64_t processId, int signal) {
  VarnPrintString(name, size, signal == VARN_SIGNAL_STOP ? "%016Y-SIGTERM" : "%016Y-SIGINT",
                  processId);
}

void Raise(int signal) {
  VarnSignalHandler handler = handlers[SlotOf(signal)].load();
  if (handler != nullptr) handler(signal);
}

void RemoveAtExit() { VarnSignalRemove(); }

// One watcher per semaphore: it sleeps until the semaphore is released and raises its signal
// under the handler lock.
struct Watch {
  PlatformSemaphore* semaphore;
  int signal;
};
Watch stopWatch = {&stopSemaphore, VARN_SIGNAL_STOP};
Watch toggleWatch = {&toggleSemaphore, VARN_SIGNAL_TOGGLE};

void WatcherMain(void* argument) {
  const Watch* watch = static_cast<const Watch*>(argument);
  for (;;) {
    if (PlatformSemaphoreWait(watch->semaphore, PLATFORM_SEMAPHORE_FOREVER) != 0) std::exit(-1);
    std::lock_guard<std::mutex> hold(handlerLock);
    Raise(watch->signal);
  }
}

int RegisterOnce() {
  if (registered) return 0;
  // A stop watcher whose partner could not start sleeps on the removed pair for good; the
  // pair's handles stay with it and no second pair is made.
  static bool stranded = false;
  uint64_t self = VarnProcessId();
  if (self == 0 || stranded) return -1;
  char name[sizeof(PlatformSemaphore::name)];
  SemaphoreName(name, sizeof name, self, VARN_SIGNAL_TOGGLE);
  if (PlatformSemaphoreCreate(&toggleSemaphore, name) != 0) return -1;
  SemaphoreName(name, sizeof name, self, VARN_SIGNAL_STOP);
  registeredProcess = self;
  int started = 0;
  if (PlatformSemaphoreCreate(&stopSemaphore, name) == 0 &&
      VarnThreadBegin(nullptr, WatcherMain, &stopWatch, WATCHER_STACK_SIZE) == 0) {
    started = 1;
    if (VarnThreadBegin(nullptr, WatcherMain, &toggleWatch, WATCHER_STACK_SIZE) == 0) started = 2;
  }
  if (started < 2) {
    VarnSignalRemove();
    if (started == 0) {
      PlatformSemaphoreClose(&toggleSemaphore);
      PlatformSemaphoreClose(&stopSemaphore);
    }
    stranded = started == 1;
    registeredProcess = 0;
    return -1;
  }
  std::atexit(RemoveAtExit);
  registered = true;
  return 0;
}

}  // namespace

int VarnSignalRegister(int signal, VarnSignalHandler handler) {
  if (RegisterOnce() != 0) return -1;
  int slot = SlotOf(signal);
  if (slot < 0) return -1;
  handlers[slot].store(handler);
  return 0;
}

int VarnSignal(uint64_t processId, int signal) {
  if (signal == 0) return PlatformProcessAlive(processId) ? 0 : -1;
  bool own = processId == VarnProcessId();
  if (signal == VARN_SIGNAL_KILL) {
    if (own) std::exit(-1);
    return PlatformProcessKill(processId);
  }
  if (SlotOf(signal) < 0) return -1;
  if (own) {
    Raise(signal);
    return 0;
  }
  char name[sizeof(PlatformSemaphore::name)];
  SemaphoreName(name, sizeof name, processId, signal);
  PlatformSemaphore semaphore{};
  if (PlatformSemaphoreOpen(&semaphore, name) != 0) return -1;
  int result = PlatformSemaphoreRelease(&semaphore);
  PlatformSemaphoreClose(&semaphore);
  return result;
}

void VarnSignalRemove() {
  // The handles stay open: the watcher may be waiting on them while the process ends.
  if (registeredProcess == 0 || registeredProcess != VarnProcessId()) return;
  if (stopSemaphore.handle != nullptr) PlatformSemaphoreRemove(stopSemaphore.name);
  if (toggleSemaphore.handle != nullptr) PlatformSemaphoreRemove(toggleSemaphore.name);
}
