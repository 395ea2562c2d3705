// Signals 2 (stop) and 15 (toggle, activate) between processes, carried by a pair of named
// semaphores that every registered process owns: "%016Y-SIGTERM" carries signal 2 and
// "%016Y-SIGINT" carries signal 15, the process id written as 16 upper-case hexadecimal digits
// (process 1234: "00000000000004D2-SIGTERM" and "00000000000004D2-SIGINT").
//
// These are the library's own signals, not the system's: a handler table inside the library
// holds one handler per signal, and raising a signal calls its handler at once on the raising
// thread. A signal without a handler is ignored. Two watcher threads per process, one asleep on
// each semaphore, turn its releases into raised signals; they run handlers one at a time, so
// the handlers of 2 and 15 never run at the same time. The semaphores are removed when the
// process ends through exit() (a process that crashes leaves them; the next process with that
// id resets them).
#pragma once
#include <cstdint>

// The signals carried between processes.
constexpr int VARN_SIGNAL_STOP = 2;     // through "%016Y-SIGTERM"
constexpr int VARN_SIGNAL_TOGGLE = 15;  // through "%016Y-SIGINT"
// Sent to a process, ends it at once (exit code 1; own process: exit code -1).
constexpr int VARN_SIGNAL_KILL = 16962;

// A signal handler; receives the signal number.
typedef void (*VarnSignalHandler)(int signal);

// Installs `handler` for signal 2 or 15 in this process. The first call also creates the
// process's semaphore pair and starts the watcher thread. 0; -1 for another signal, a process
// id of 0, or when the semaphores or the watcher cannot be had.
int VarnSignalRegister(int signal, VarnSignalHandler handler);

// Sends `signal` to the process `processId` (this process included):
//   0      tells whether the process lives: 0 alive, -1 not (or unknown);
//   2, 15  own process: raises it here (0); another: releases that process's semaphore for the
//          signal, 0, or -1 when it has none or it may not be released;
//   16962  ends the process: own with exit code -1; another (killed) 0, or -1 on failure.
// Any other signal: -1.
int VarnSignal(uint64_t processId, int signal);

// Removes this process's semaphore names so that nobody can signal it any more. Runs by itself
// at exit; callers that end the process otherwise may call it first.
void VarnSignalRemove();
