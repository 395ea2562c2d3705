// The client's process-wide state. Each part lives with the module that owns it:
//
//   command_line.h    clientCommand, the argument list, the start-up flags, clientSubtype
//   settings.h        clientSettings, clientConfig, configBadLine, programName,
//                     serviceInstalledCheck, the completed-units count, the proxy address
//   log.h             verbosity, console_output, the log file (ResetLog)
//   backoff.h         the retry back-off (ResetRetryBackoff)
//   machine.h         the kept OSType and CPUSignature (ForgetMachineDescription)
//   running_check.h   the marker path (ResetRunningCheck)
//   configure.h       the dialogue's end-of-input flag (ResetConfigure)
//   shutdown.h        the shutdown flags (ResetShutdown)
//   queue_file.h      workQueue
//   queue.h           sendingGuard, firstPass, queueServices (queue_services.h)
//   deadline.h        deadlineInterrupted, unitInHand
//   core_process.h    coreProcessId, coreRunning, the normal run
//   core_run.h        restartWithoutTermCheck, assemblyForced
//   core_monitor.h    corePaused, pauseReason, the last progress record
//   exchange.h        defaultWorkServerPort, serverTransport
//   platform/services.h  platformServices (CPUID, memory, version, UUID, message box)
//
// A module's private state is one record with default member values, returned to them by the
// module's reset (`state = {}`).
#pragma once

// Returns every part listed above to its value at process start: the flags and counters
// cleared, the seams on their real services, clientSettings zeroed, clientConfig freed, the log
// closed and workQueue forgotten (not freed: its owner frees it). For tests: the test programs'
// main calls it before every test.
void ResetClientState();
