// Stopping the client: the one handler that every way of stopping ends in (signals 2 and 15,
// console events, the end of a one-shot command, the service stop), the orderly shutdown
// request, the stop signal to the running core, and the two console control handlers.
#pragma once
#include <cstdint>

// The last line of every shutdown, to console and log without time stamp.
extern const char* const SHUTDOWN_LINE;  // "\nCalyxa Client Shutdown.\n"

// Signal 15 (through the "-SIGINT" semaphore) and signal 2 (through "-SIGTERM" or called
// directly): removes the running-client marker, stops the core, writes the closing line, closes
// the log and ends the process with exit code 0 (signal 2 in a service returns instead). Any
// other signal installs the handler again for 15 and 2.
void ShutdownSignalHandler(int signal);
// Installs ShutdownSignalHandler for signal 15, then for signal 2: 0, or -1 when either fails.
int InstallShutdownHandlers();
// The orderly shutdown request: removes the marker and raises signal 2 in this process.
void RequestShutdown();
// Forgets that a shutdown began or its handlers were installed (for tests).
void ResetShutdown();
// Whether a shutdown has begun.
bool ShutdownBegun();
// Sends signal 2 to the running core: 0 when no core runs, else the signal's result.
int KillCore();
// The console control handler of a console start: logoff in service mode is ignored, every
// other event shuts down. Returns 1 (handled).
int ConsoleCtrlHandler(uint32_t event);
// The client thread's handler: in service mode swallows every event; logoff and system shutdown
// raise signal 2 (1, handled); other events pass on to the next handler (0).
int LogoffShutdownHandler(uint32_t event);
