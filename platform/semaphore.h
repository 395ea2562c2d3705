// Named semaphores shared between processes of the same user: the carrier of signals 2 and 15
// between the client, its cores and anyone who signals them.
//
// A semaphore named N is the POSIX named semaphore "/" + N, created with mode 0600 (only the
// same user may open it), an initial count of 0 and a maximum count of 1: a release that would
// raise the count above 1 fails. Two releases racing each other on a count of 0 may both
// succeed; the second then only delivers the same signal once more.
#pragma once
#include <cstdint>

// One open semaphore; zeroed by its owner before the first create or open.
struct PlatformSemaphore {
  void* handle;   // the system's semaphore, null while closed
  char name[64];  // the name without the leading "/"
};

// Creates the semaphore `name` with count 0. A stale semaphore of the same name (left by a
// process that ended without removing it) is removed first. 0; -1 bad name or system refusal.
int PlatformSemaphoreCreate(PlatformSemaphore* semaphore, const char* name);

// Opens the existing semaphore `name`. 0; -1 when there is none or it may not be opened.
int PlatformSemaphoreOpen(PlatformSemaphore* semaphore, const char* name);

// Raises the count by 1. 0; -1 when the count is already at its maximum 1 or on failure.
int PlatformSemaphoreRelease(PlatformSemaphore* semaphore);

// Takes one count, waiting at most `milliseconds` (0: do not wait; PLATFORM_SEMAPHORE_FOREVER:
// without limit). 0 taken; 1 the time ran out; -1 the wait failed. An interrupted wait is
// resumed.
constexpr uint32_t PLATFORM_SEMAPHORE_FOREVER = UINT32_MAX;
int PlatformSemaphoreWait(PlatformSemaphore* semaphore, uint32_t milliseconds);

// Closes the handle (the semaphore itself stays until it is removed). No thread may still wait
// on it. Safe on a closed record.
void PlatformSemaphoreClose(PlatformSemaphore* semaphore);

// Removes the name `name` so that nobody can open it any more; open handles stay usable.
// 0; -1 when there is no such semaphore or it may not be removed.
int PlatformSemaphoreRemove(const char* name);
