// The retry back-off: one process-wide series of doubling waits with a random jitter.
#include "client/backoff.h"

#include <random>

#include "client/wait.h"
#include "lib/os_thread.h"
#include "lib/os_time.h"

// Keeps one series of waits in static variables without a lock: a starting call sets them, and
// each waiting call sleeps, then doubles the base wait up to the limit.
static uint32_t currentWait;
static uint32_t waitLimit;
static uint32_t waitJitter;
static int waitCount;
static std::minstd_rand jitterSource;

int RetryBackoff(uint32_t firstWait, uint32_t limit, uint32_t jitter) {
  if (firstWait != 0 && limit != 0 && firstWait <= limit) {
    currentWait = firstWait;
    waitLimit = limit;
    waitJitter = jitter;
    waitCount = 0;
    VarnTime now = {0, 0};
    VarnSystemClock(&now);
    jitterSource.seed(static_cast<uint32_t>(now.seconds ^ (now.fraction >> 32)));
    return 0;
  }

  uint64_t r = jitterSource() % 256;
  // The jitter is not carried into the next base. With base 5000, jitter 15000 and r 128 the wait
  // is 12500 ms.
  uint64_t wait = currentWait + static_cast<uint64_t>(waitJitter) * r / 256;
  VarnSleep(ClientWaitMs(wait));
  if (currentWait < waitLimit) {
    // Doubling in 64 bits cannot wrap. From 5000 with limit 2880000, the tenth base is 2560000 and
    // the eleventh is cut to the limit.
    uint64_t doubled = static_cast<uint64_t>(currentWait) * 2;
    currentWait = doubled < waitLimit ? static_cast<uint32_t>(doubled) : waitLimit;
  }
  return ++waitCount;
}

uint32_t RetryBackoffCurrentWait() { return currentWait; }
