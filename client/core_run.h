// Running the scientific core for one queue position: building its command line, starting it
// directly or through `mpiexec`, waiting for its exit code, and the clean-up run that deletes a
// unit's files. The process-wide core state tells other threads which core runs.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Room for the core's command line (at most 786 characters).
constexpr size_t CORE_COMMAND_SIZE = 787;
// The protocol version handed to the core with " -version".
constexpr uint32_t CORE_CLIENT_VERSION = 610;
// The longest RunCore waits between reads of a running core's exit code, in milliseconds
// (shortened for tests through ClientWaitMs); the core's end wakes it at once.
constexpr uint64_t CORE_POLL_MS = 2000;

// Exit codes that RunCore reads or makes itself.
constexpr uint32_t CORE_EXIT_START_FAILED = 99;   // start failure, or the core's own 0
constexpr uint32_t CORE_EXIT_FINISHED = 100;      // unit finished
constexpr uint32_t CORE_EXIT_CLEANED = 101;       // clean-up run done
constexpr uint32_t CORE_EXIT_STOPPED = 102;       // stopped on request (signal 2)

// Process id of the core started last (of `mpiexec` when started through it); 0 before any.
extern std::atomic<uint64_t> coreProcessId;
// 1 from the start of a core until its exit code is known, else 0.
extern std::atomic<int> coreRunning;
// Set by the work loop on exit code 98: the next start adds " -notermcheck" and clears it.
extern std::atomic<int> restartWithoutTermCheck;

// Command-line flags that start-up sets and that the core's command line carries.
extern bool serviceMode;      // "-service", or started as a service: " -service"
extern bool forceAssembly;    // "-forceasm": " -forceasm"
extern bool artFlag;          // "-art": " -art"
// Remembers that a core was started with " -forceasm".
extern std::atomic<int> assemblyForced;

// Writes the command line of a core run into `out` (CORE_COMMAND_SIZE bytes) as it is logged:
// through "mpiexec -np 4 -host 127.0.0.1" when the `smp` setting is above 0, then the program,
// "-dir", "-suffix" and each flag whose condition holds, cut to 786 characters. Consumes
// restartWithoutTermCheck and records assemblyForced, as a start does.
void CoreCommandLine(char *out, const char *coreProgram, const char *directory,
                     const char *suffix, int cleanup);

// Runs the core `coreProgram` (ClxCore_xx.exe in the working directory) on the unit `suffix`
// (two-digit position) in `directory` ("work/"); `cleanup` 1 runs it in clean-up mode, 0 for a
// normal run with the core monitor. Returns the core's exit code; 99 when the core could not
// be started or ended with 0.
uint32_t RunCore(const char *coreProgram, uint32_t coreType, const char *directory,
                 const char *suffix, int cleanup);

// Deletes the files of the unit at `position` through a clean-up run of its core and empties
// the slot: 0 when the core answered 101 and the slot was emptied, else -1 (the slot is
// emptied all the same).
int DeleteUnit(uint32_t position);

// Sends `signal` (VarnSignal) to the core started last: to coreProcessId, and when the core was
// started through `mpiexec` (which has no semaphores), to the processes below it, which include
// the core's own. 0 when any of them took it, else -1. Use it for every signal meant for the
// core (stop, pause toggle).
int SignalCore(int signal);

// The core program's file name for a core type: "ClxCore_" + lower-case hexadecimal + ".exe".
void CoreProgramName(char *out, size_t size, uint32_t coreType);
