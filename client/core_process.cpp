// The running core process: the record of which core runs and the signals sent to it.
#include "client/core_process.h"

#include <cstddef>
#include <mutex>

#include "lib/os_signal.h"
#include "platform/spawn.h"

std::atomic<uint64_t> coreProcessId{0};
std::atomic<int> coreRunning{0};

// The process id of the normal run in progress, 0 when none. A clean-up run that the send
// thread starts while the client thread's core runs takes over the core state for its own
// length; when it ends, the state describes the normal run again, so that stopping and pausing
// still reach that core.
static std::atomic<uint64_t> normalRunProcess{0};
// Whether the core started last runs below mpiexec (so signals look for it there).
static std::atomic<int> coreBelowLauncher{0};
// Held across a core's start and its record, and while a signal is sent.
static std::mutex startLock;
// Set when SignalCore has killed the core started last.
static std::atomic<int> coreKilled{0};

void CoreRunBegan(uint64_t processId, bool normal, bool belowLauncher) {
  if (normal) normalRunProcess = processId;
  coreBelowLauncher = belowLauncher ? 1 : 0;
  coreKilled = 0;
  coreProcessId = processId;
  coreRunning = 1;
}

void CoreRunEnded(bool normal) {
  uint64_t still = normal ? 0 : normalRunProcess.load();
  if (normal) normalRunProcess = 0;
  if (still != 0) {
    coreProcessId = still;
    coreRunning = 1;
  } else {
    coreRunning = 0;
  }
}

void CoreStartLock() { startLock.lock(); }

void CoreStartUnlock() { startLock.unlock(); }

int SignalCore(int signal) {
  std::lock_guard<std::mutex> hold(startLock);
  uint64_t top = coreProcessId;
  if (top == 0) return -1;
  if (signal == VARN_SIGNAL_KILL) coreKilled = 1;
  if (VarnSignal(top, signal) == 0) return 0;
  if (!coreBelowLauncher) return -1;
  // mpiexec starts a proxy that starts the core's processes: look through those below it.
  constexpr size_t MOST = 64;
  uint64_t family[MOST];
  size_t known = PlatformProcessChildren(top, family, MOST);
  if (known > MOST) known = MOST;
  int result = -1;
  for (size_t next = 0; next < known; ++next) {
    if (VarnSignal(family[next], signal) == 0) {
      result = 0;
      continue;
    }
    size_t more = PlatformProcessChildren(family[next], family + known, MOST - known);
    known += more < MOST - known ? more : MOST - known;
  }
  return result;
}

bool CoreKilledByClient() { return coreKilled.load() != 0; }

void ResetCoreProcess() {
  coreKilled = 0;
  coreProcessId = 0;
  coreRunning = 0;
  normalRunProcess = 0;
  coreBelowLauncher = 0;
}
