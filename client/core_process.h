// The running core process: which core runs, and the signals sent to it. RunCore records each
// start and end here; the core monitor, the shutdown, the service and the deadline checks read
// it and signal through it.
#pragma once
#include <atomic>
#include <cstdint>

// Process id of the core started last (of `mpiexec` when started through it); 0 before any.
extern std::atomic<uint64_t> coreProcessId;
// 1 from the start of a core until its exit code is known, else 0.
extern std::atomic<int> coreRunning;

// Held by RunCore from the start of a core's process until CoreRunBegan has recorded it, and by
// SignalCore while it signals: a stop that comes in between (a shutdown as the core starts) waits
// for the record and reaches the new core, instead of finding none and leaving it running.
void CoreStartLock();
void CoreStartUnlock();

// Records the start of a core process: a normal run (`normal` 1) or a clean-up run, directly or
// below `mpiexec` (`belowLauncher` 1).
void CoreRunBegan(uint64_t processId, bool normal, bool belowLauncher);
// Records the end of the run that CoreRunBegan recorded with the same `normal`. A clean-up run
// that ends while a normal run goes on leaves the state describing the normal run again.
void CoreRunEnded(bool normal);

// Sends `signal` (VarnSignal) to the core started last: to coreProcessId, and when the core was
// started through `mpiexec` (which has no semaphores), to the processes below it, which include
// the core's own. 0 when any of them took it, else -1. Use it for every signal meant for the
// core (stop, pause toggle).
int SignalCore(int signal);

// Whether the client itself killed the core started last (SignalCore with VARN_SIGNAL_KILL).
bool CoreKilledByClient();

// Forgets every run (for tests).
void ResetCoreProcess();
