// The client's long waits (retry back-off, the day-long sleep, pauses of seconds)
// pass through this one function, so that tests can run them shortened.
#pragma once
#include <cstdint>

// The wait of `milliseconds` to use: the given value, divided by the whole number in the
// environment variable CALYXA_WAIT_DIVISOR when it is set (a test seam; 1 when unset or invalid).
uint64_t ClientWaitMs(uint64_t milliseconds);
