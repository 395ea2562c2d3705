// Threads, mutexes, sleeping and the process id over pthreads. Mutexes are recursive and
// robust, so that a thread that died holding one shows up as EOWNERDEAD at the next lock.
#include "lib/os_thread.h"

#include <errno.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/alloc.h"
#include "lib/print.h"

int VarnMutexInit(VarnMutex* mutex) {
  if (mutex == nullptr || mutex->initialized == VARN_MUTEX_INITIALIZED) return -1;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return -1;
  int rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(&mutex->handle, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) return -1;
  mutex->initialized = VARN_MUTEX_INITIALIZED;
  return 0;
}

int VarnMutexLock(VarnMutex* mutex, uint32_t mode) {
  if (mutex == nullptr || mutex->initialized != VARN_MUTEX_INITIALIZED) return -1;
  int rc;
  if (mode == VARN_MUTEX_BLOCKING) {
    rc = pthread_mutex_lock(&mutex->handle);
  } else if (mode == VARN_MUTEX_NONBLOCKING) {
    rc = pthread_mutex_trylock(&mutex->handle);
  } else {
    return -1;
  }
  if (rc == EOWNERDEAD) {
    // The state the dead thread guarded cannot be trusted any more.
    VarnPrint("Exit due to thread death in a Mutex\n");
    exit(-1);
  }
  return rc == 0 ? 0 : -1;
}

void VarnMutexUnlock(VarnMutex* mutex) {
  if (mutex == nullptr || mutex->initialized != VARN_MUTEX_INITIALIZED) return;
  pthread_mutex_unlock(&mutex->handle);
}

namespace {

struct ThreadStartRecord {
  VarnThreadStart start;
  void* argument;
};

void* ThreadTrampoline(void* record_pointer) {
  ThreadStartRecord record = *static_cast<ThreadStartRecord*>(record_pointer);
  VARN_FREE(record_pointer);
  record.start(record.argument);
  return nullptr;
}

}  // namespace

int VarnThreadBegin(uint64_t* thread_id, VarnThreadStart start, void* argument,
                    uint64_t stack_size) {
  if (thread_id != nullptr) *thread_id = 0;
  if (start == nullptr) return -1;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return -1;
  int rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && stack_size != 0) {
    // The small stacks asked for by the client's helper threads are sizes of a system that
    // commits stack on demand; here a thread gets at least a stack that holds a network
    // conversation and the printer.
    uint64_t minimum = static_cast<uint64_t>(PTHREAD_STACK_MIN);
    if (minimum < VARN_THREAD_STACK_FLOOR) minimum = VARN_THREAD_STACK_FLOOR;
    if (stack_size < minimum) stack_size = minimum;
    rc = pthread_attr_setstacksize(&attributes, static_cast<size_t>(stack_size));
  }
  ThreadStartRecord* record = nullptr;
  if (rc == 0) {
    record = static_cast<ThreadStartRecord*>(VARN_ALLOC(sizeof(ThreadStartRecord)));
    if (record == nullptr) rc = -1;
  }
  pthread_t thread;
  if (rc == 0) {
    record->start = start;
    record->argument = argument;
    rc = pthread_create(&thread, &attributes, ThreadTrampoline, record);
    if (rc != 0) VARN_FREE(record);
  }
  pthread_attr_destroy(&attributes);
  if (rc != 0) return -1;
  if (thread_id != nullptr) *thread_id = static_cast<uint64_t>(thread);
  return 0;
}

void VarnSleep(uint64_t milliseconds) {
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
  remaining.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

uint64_t VarnProcessId(void) { return static_cast<uint64_t>(getpid()); }
