// The retry back-off: one process-wide series of doubling waits with a random jitter.
#include "client/backoff.h"

#include <random>

#include "client/wait.h"
#include "lib/os_thread.h"
#include "lib/os_time.h"

// The one series of waits.
struct BackoffState {
  uint32_t currentWait = 0;
  uint32_t waitLimit = 0;
  uint32_t waitJitter = 0;
  int waitCount = 0;
  std::minstd_rand jitterSource;
};
static BackoffState state;

int RetryBackoff(uint32_t firstWait, uint32_t limit, uint32_t jitter) {
  if (firstWait != 0 && limit != 0 && firstWait <= limit) {
    state.currentWait = firstWait;
    state.waitLimit = limit;
    state.waitJitter = jitter;
    state.waitCount = 0;
    VarnTime now = {0, 0};
    VarnSystemClock(&now);
    state.jitterSource.seed(static_cast<uint32_t>(now.seconds ^ (now.fraction >> 32)));
    return 0;
  }

  uint64_t r = state.jitterSource() % 256;
  uint64_t wait = state.currentWait + static_cast<uint64_t>(state.waitJitter) * r / 256;
  VarnSleep(ClientWaitMs(wait));
  if (state.currentWait < state.waitLimit) {
    uint64_t doubled = static_cast<uint64_t>(state.currentWait) * 2;
    state.currentWait =
        doubled < state.waitLimit ? static_cast<uint32_t>(doubled) : state.waitLimit;
  }
  return ++state.waitCount;
}

uint32_t RetryBackoffCurrentWait() { return state.currentWait; }

void ResetRetryBackoff() { state = {}; }
