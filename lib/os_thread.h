// The library's threads, mutexes, sleeping and process id. Threads are detached at once and
// never joined. A VarnMutex is recursive; when a thread dies holding one, the next locker
// prints "Exit due to thread death in a Mutex\n" and ends the process with exit code -1.
#pragma once
#include <pthread.h>

#include <cstdint>

// `initialized` of a mutex that exists.
constexpr uint32_t VARN_MUTEX_INITIALIZED = 42;

// Lock modes of VarnMutexLock.
constexpr uint32_t VARN_MUTEX_BLOCKING = 15;      // wait without limit
constexpr uint32_t VARN_MUTEX_NONBLOCKING = 240;  // take it only if it is free now

// A recursive mutex. A zeroed record counts as not initialised.
struct VarnMutex {
  uint32_t initialized;    // VARN_MUTEX_INITIALIZED once the mutex exists
  pthread_mutex_t handle;  // the system mutex: recursive, robust, unowned when created
};

// Creates the mutex: 0; -1 null pointer, already initialised, or the system refused.
int VarnMutexInit(VarnMutex* mutex);
// Takes the mutex (again, when this thread holds it): 0; -1 not initialised, mode neither
// VARN_MUTEX_BLOCKING nor VARN_MUTEX_NONBLOCKING, or (non-blocking) held by another thread.
int VarnMutexLock(VarnMutex* mutex, uint32_t mode);
// Releases one hold of the mutex if it is initialised.
void VarnMutexUnlock(VarnMutex* mutex);

// No thread starts with a smaller stack than this (nor below the system minimum).
constexpr uint64_t VARN_THREAD_STACK_FLOOR = 262144;

// Entry of a thread started by VarnThreadBegin.
typedef void (*VarnThreadStart)(void* argument);

// Starts `start(argument)` on a new detached thread with a stack of `stack_size` bytes (0 for
// the default; a smaller one is raised to VARN_THREAD_STACK_FLOOR or the system minimum).
// `*thread_id` gets the new thread's id (0 on failure; may be null): 0; -1 failure.
int VarnThreadBegin(uint64_t* thread_id, VarnThreadStart start, void* argument,
                    uint64_t stack_size);
// Sleeps for `milliseconds`, resuming after interruptions until the time is over.
void VarnSleep(uint64_t milliseconds);
// The current process id.
uint64_t VarnProcessId(void);
