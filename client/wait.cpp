// Long waits shortened by the test seam's divisor.
#include "client/wait.h"

#include "platform/services.h"

uint64_t ClientWaitMs(uint64_t milliseconds) { return milliseconds / PlatformWaitDivisor(); }
