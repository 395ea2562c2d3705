// Child processes: starting a program from a command line, reading its exit code without
// waiting, asking whether a process lives, and ending one at once.
//
// The command line is split into arguments at blanks (spaces and tabs); no shell sees it, so
// quotes and other shell characters are plain text. A program name without a "/" is looked for
// in the working directory first, then along PATH. The child
//  - leads a process group of its own, so that the terminal's Ctrl-C does not reach it;
//  - reads standard input from /dev/null and shares standard output and error;
//  - inherits no other descriptor (every other one is closed in the child);
//  - starts with an empty signal mask and default dispositions for every signal, whatever the
//    parent blocks or ignores;
//  - runs in the idle scheduling class (SCHED_IDLE), or with nice 19 where that is refused. The
//    spawn itself runs on a short-lived thread that is already in that class, so the child is
//    born in it and whatever it starts at once (mpiexec's processes) inherits it; the class is
//    then also set on the child, which covers a start made without that thread.
#pragma once
#include <cstddef>
#include <cstdint>

// The exit code read while a child still runs.
constexpr uint32_t PLATFORM_STILL_ACTIVE = 259;

// Starts the program of `commandLine` with the environment and working directory of this
// process. Writes the child's process id to `processId` (0 when nothing was started).
// 0; -1 empty command line, program not found, or the start failed.
int PlatformSpawn(const char *commandLine, uint64_t *processId);

// The exit code of a child started here, without waiting: PLATFORM_STILL_ACTIVE while it runs;
// once it has ended, its exit status, or 128 + N when signal N killed it. A process id that is
// not (or no longer) a child of this process reads 0. A child's code can be read once.
uint32_t PlatformProcessExitCode(uint64_t processId);

// Waits until the child `processId` has ended or `milliseconds` have passed, whichever comes
// first; its exit code is left to be read. Returns at once for an id that is not a process.
// Where the system has no process descriptors it looks every 50 ms instead.
void PlatformProcessAwaitExit(uint64_t processId, uint32_t milliseconds);

// 1 when the process exists (also when it belongs to another user), else 0.
int PlatformProcessAlive(uint64_t processId);

// Ends the process at once (SIGKILL). 0; -1 no such process or not permitted.
int PlatformProcessKill(uint64_t processId);

// Writes the ids of the processes whose parent is `processId` into `children` (at most
// `capacity`) and returns how many there are (possibly more than were written).
size_t PlatformProcessChildren(uint64_t processId, uint64_t *children, size_t capacity);
