// The divisor for long waits, read once from the environment.
#include "client/wait.h"

#include <cstdlib>

// Divides waits by a number read from the environment on the first call; later changes to the
// variable have no effect.
static uint64_t WaitDivisor() {
  static const uint64_t divisor = [] {
    const char* text = std::getenv("CALYXA_WAIT_DIVISOR");
    if (text == nullptr || *text == '\0') return uint64_t{1};
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return (*end == '\0' && value > 0) ? uint64_t{value} : uint64_t{1};
  }();
  return divisor;
}

// The remainder is dropped: 5 divided by 10 gives 0.
uint64_t ClientWaitMs(uint64_t milliseconds) { return milliseconds / WaitDivisor(); }
