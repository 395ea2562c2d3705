// Running the scientific core for one queue position: building its command line, starting it
// directly or through `mpiexec` and waiting for its exit code.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/core_contract.h"

// Room for the core's command line (at most 786 characters).
constexpr size_t CORE_COMMAND_SIZE = 787;
// The protocol version handed to the core with " -version".
constexpr uint32_t CORE_CLIENT_VERSION = 610;
// The longest RunCore waits between reads of a running core's exit code, in milliseconds
// (shortened for tests through ClientWaitMs); the core's end wakes it at once.
constexpr uint64_t CORE_POLL_MS = 2000;

// Set by the work loop on exit code 98: the next start adds " -notermcheck" and clears it.
extern std::atomic<int> restartWithoutTermCheck;

// Remembers that a core was started with " -forceasm".
extern std::atomic<int> assemblyForced;

// Writes the command line of a core run into `out` (CORE_COMMAND_SIZE bytes) as it is logged:
// through "mpiexec -np 4 -host 127.0.0.1" when the `smp` setting is above 0, then the program,
// "-dir", "-suffix" and each flag whose condition holds, cut to 786 characters. Consumes
// restartWithoutTermCheck and records assemblyForced, as a start does.
void CoreCommandLine(char* out, const char* coreProgram, const char* directory, const char* suffix,
                     int cleanup);

// Runs the core `coreProgram` (ClxCore_xx.exe in the working directory) on the unit `suffix`
// (two-digit position) in `directory` ("work/"); `cleanup` 1 runs it in clean-up mode, 0 for a
// normal run with the core monitor. Returns the core's exit code; 99 when the core could not
// be started or ended with 0.
uint32_t RunCore(const char* coreProgram, uint32_t coreType, const char* directory,
                 const char* suffix, int cleanup);

// The core program's file name for a core type: "ClxCore_" + lower-case hexadecimal + ".exe".
void CoreProgramName(char* out, size_t size, uint32_t coreType);
