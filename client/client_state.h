// The client's process-wide state. Each part lives with the module that owns it:
//
//   command_line.h    clientCommand, the argument list, the start-up flags, clientSubtype
//   settings.h        clientSettings, clientConfig, programName, serviceInstalledCheck
//   log.h             verbosity, console_output
//   queue_file.h      workQueue
//   queue.h           sendingGuard, firstPass, queueServices (queue_services.h)
//   deadline.h        deadlineInterrupted, unitInHand
//   core_process.h    coreProcessId, coreRunning, the normal run
//   core_run.h        restartWithoutTermCheck, assemblyForced
//   core_monitor.h    corePaused, pauseReason, the last progress record
//   exchange.h        defaultWorkServerPort, serverTransport
//   platform/services.h  platformServices (CPUID, memory, version, UUID, message box)
//
// Other modules keep private state of their own (the retry back-off, the log file, the kept OS
// type, the service state, the shutdown flags) behind their functions.
#pragma once

// Returns every part listed above to its value at process start: the flags and counters
// cleared, the seams on their real services, clientSettings zeroed, clientConfig freed and
// workQueue forgotten (not freed: its owner frees it). For tests, between cases.
void ResetClientState();
