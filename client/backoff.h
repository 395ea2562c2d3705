// The retry back-off shared by every loop that retries a server conversation: one process-wide
// series of waits that doubles after each wait up to a limit, each wait plus a random jitter.
#pragma once
#include <cstdint>

// The series every caller starts, in milliseconds.
constexpr uint32_t BACKOFF_FIRST_WAIT_MS = 5000;
constexpr uint32_t BACKOFF_LIMIT_MS = 2880000;
constexpr uint32_t BACKOFF_JITTER_MS = 15000;

// With a non-zero first wait not above a non-zero limit: starts a new series (first wait,
// limit, jitter in ms) and returns 0. Any other call (callers pass 0, 0, 0) waits the current
// wait plus jitter × r / 256 (r random, 0 to 255) through ClientWaitMs, doubles the current
// wait up to the limit, and returns the number of waits of the series so far.
int RetryBackoff(uint32_t firstWait, uint32_t limit, uint32_t jitter);

// The wait, in milliseconds before ClientWaitMs, that the next waiting call will add its jitter
// to (tests and diagnostics).
uint32_t RetryBackoffCurrentWait();
// Forgets the series (for tests).
void ResetRetryBackoff();
