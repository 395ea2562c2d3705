// Child processes: starting a program with an options record, reading its exit code with or
// without waiting, asking whether a process lives, and ending one at once.
//
// No shell sees the arguments, so quotes and other shell characters are plain text. A program
// name without a "/" is looked for along PATH ("/usr/bin:/bin" when PATH is unset), and first
// in the working directory when the options ask for it. Every child
//  - reads standard input from /dev/null unless the options give it a descriptor, and shares
//    standard output and error unless they give other ones;
//  - inherits no other descriptor (every other one is closed in the child);
//  - starts with an empty signal mask and default dispositions for every signal, whatever the
//    parent blocks or ignores.
// On request it also
//  - leads a process group of its own, so that the terminal's Ctrl-C does not reach it;
//  - runs in the idle scheduling class (SCHED_IDLE), or with nice 19 where that is refused. The
//    spawn itself then runs on a short-lived thread that is already in that class, so the child
//    is born in it and whatever it starts at once (mpiexec's processes) inherits it; the class
//    is then also set on the child, which covers a start made without that thread.
#pragma once
#include <cstddef>
#include <cstdint>

// The exit code read while a child still runs.
constexpr uint32_t PLATFORM_STILL_ACTIVE = 259;

// Flags of a start.
constexpr uint32_t PLATFORM_PROCESS_OWN_GROUP = 1;   // the child leads a process group of its own
constexpr uint32_t PLATFORM_PROCESS_IDLE = 2;        // the child runs in the idle class
constexpr uint32_t PLATFORM_PROCESS_SEARCH_CWD = 4;  // a bare name is looked for in cwd first

// What a standard descriptor of the child is: /dev/null, or this process's own (shared).
constexpr int PLATFORM_FD_NULL = -1;
constexpr int PLATFORM_FD_SHARED = -2;

// How to start a child.
struct PlatformProcessOptions {
  const char* file;   // the program to run
  char* const* argv;  // its arguments, argument 0 first, ending with a null
  const char* cwd;    // the child's working directory; null: this process's
  char* const* env;   // the child's environment, ending with a null; null: this process's
  int stdio[3];       // standard input, output, error: a descriptor, or PLATFORM_FD_*
  uint32_t flags;     // PLATFORM_PROCESS_*
};

// Options of a plain start: `file` and `argv`, stdin from /dev/null, stdout and stderr shared,
// this process's working directory and environment, no flags.
PlatformProcessOptions PlatformProcessDefaults(const char* file, char* const* argv);

// Starts a child as `options` say and writes its process id to `processId` (0 when nothing was
// started). 0; -EINVAL no options, file or arguments; -ENOENT the program was not found; else
// minus the error of the start.
int PlatformProcessStart(const PlatformProcessOptions* options, uint64_t* processId);

// Starts the program of `commandLine`, split into arguments at blanks (spaces and tabs), as a
// core is started: own process group, idle class, the working directory searched first.
// The result of PlatformProcessStart; -EINVAL for a null or empty command line.
int PlatformSpawn(const char* commandLine, uint64_t* processId);

// The exit code of a child started here, without waiting: PLATFORM_STILL_ACTIVE while it runs;
// once it has ended, its exit status, or 128 + N when signal N killed it. A process id that is
// not (or no longer) a child of this process reads 0. A child's code can be read once.
uint32_t PlatformProcessExitCode(uint64_t processId);

// Waits until the child has ended: its exit code as PlatformProcessExitCode reads it once it
// has ended (0 for a process id that is not a child of this process).
uint32_t PlatformProcessWait(uint64_t processId);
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
size_t PlatformProcessChildren(uint64_t processId, uint64_t* children, size_t capacity);
