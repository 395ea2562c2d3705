// Named semaphores over POSIX named semaphores (sem_open and friends).
#include "platform/semaphore.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// "/" + name into `path`; 0, or -1 when the name is empty, holds a "/" or is too long.
static int SystemName(char* path, size_t size, const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return -1;
  int length = std::snprintf(path, size, "/%s", name);
  // snprintf returns the length it wanted, so a result equal to `size` means the text was cut.
  // With the callers' 65 bytes a name may have 63 characters, which also fits the record's `name`.
  return (length < 0 || static_cast<size_t>(length) >= size) ? -1 : 0;
}

static int Keep(PlatformSemaphore* semaphore, sem_t* handle, const char* name) {
  // On failure the record is left untouched and so stays closed.
  if (handle == SEM_FAILED) return -1;
  semaphore->handle = handle;
  std::snprintf(semaphore->name, sizeof semaphore->name, "%s", name);
  return 0;
}

int PlatformSemaphoreCreate(PlatformSemaphore* semaphore, const char* name) {
  char path[sizeof semaphore->name + 1];
  // A record that is already open is refused, since overwriting its handle would leak it.
  if (semaphore == nullptr || semaphore->handle != nullptr ||
      SystemName(path, sizeof path, name) != 0)
    return -1;
  // A stale semaphore keeps whatever count it was left with; start from a fresh one.
  sem_unlink(path);
  // O_EXCL makes the call fail if another process creates the name after the unlink, instead of
  // joining its semaphore.
  return Keep(semaphore, sem_open(path, O_CREAT | O_EXCL, 0600, 0), name);
}

int PlatformSemaphoreOpen(PlatformSemaphore* semaphore, const char* name) {
  char path[sizeof semaphore->name + 1];
  if (semaphore == nullptr || semaphore->handle != nullptr ||
      SystemName(path, sizeof path, name) != 0)
    return -1;
  return Keep(semaphore, sem_open(path, 0), name);
}

int PlatformSemaphoreRelease(PlatformSemaphore* semaphore) {
  if (semaphore == nullptr || semaphore->handle == nullptr) return -1;
  sem_t* handle = static_cast<sem_t*>(semaphore->handle);
  int count = 0;
  // POSIX semaphores have no maximum of 1, so it is enforced here: a count of 0 rises to 1, and a
  // further release returns -1.
  if (sem_getvalue(handle, &count) != 0 || count >= 1) return -1;
  return sem_post(handle) == 0 ? 0 : -1;
}

int PlatformSemaphoreWait(PlatformSemaphore* semaphore, uint32_t milliseconds) {
  if (semaphore == nullptr || semaphore->handle == nullptr) return -1;
  sem_t* handle = static_cast<sem_t*>(semaphore->handle);
  if (milliseconds == 0) {
    while (sem_trywait(handle) != 0) {
      if (errno == EAGAIN) return 1;
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  // Tested before the deadline is computed, which would otherwise treat this value as about 49.7
  // days.
  if (milliseconds == PLATFORM_SEMAPHORE_FOREVER) {
    while (sem_wait(handle) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  timespec until{};
  // sem_timedwait takes an absolute CLOCK_REALTIME time. It is computed once, so resuming after a
  // signal does not lengthen the wait.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Nanoseconds must stay below one second: 2700 ms from 10.5 s gives 12 s and 1200000000 ns,
  // carried to 13.2 s.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(handle, &until) != 0) {
    if (errno == ETIMEDOUT) return 1;
    if (errno != EINTR) return -1;
  }
  return 0;
}

void PlatformSemaphoreClose(PlatformSemaphore* semaphore) {
  if (semaphore == nullptr || semaphore->handle == nullptr) return;
  sem_close(static_cast<sem_t*>(semaphore->handle));
  // Zeroing the record lets it be used for another create or open.
  std::memset(semaphore, 0, sizeof *semaphore);
}

int PlatformSemaphoreRemove(const char* name) {
  char path[sizeof(PlatformSemaphore::name) + 1];
  if (SystemName(path, sizeof path, name) != 0) return -1;
  return sem_unlink(path) == 0 ? 0 : -1;
}
