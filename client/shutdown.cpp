// Stopping the client. A shutdown runs once: whichever way of stopping comes first ends the
// process (or, in a service, closes the log), and any later one returns at once, so two threads
// never tear the process down at the same time.
#include "client/shutdown.h"

#include <atomic>
#include <cstdlib>

#include "client/command_line.h"
#include "client/core_download.h"
#include "client/core_process.h"
#include "client/log.h"
#include "client/running_check.h"
#include "lib/os_signal.h"
#include "lib/os_thread.h"
#include "platform/console_events.h"

const char* const SHUTDOWN_LINE = "\nCalyxa Client Shutdown.\n";

namespace {

std::atomic<int> shutdownBegun{0};
std::atomic<int> handlersInstalled{0};

// The common end of signals 2 and 15 after their first messages.
void FinishShutdown() {
  RemovePartialCoreDownload();
  KillCore();
  PrintMessage(LOG_ALWAYS, "%s", SHUTDOWN_LINE);
  CloseLog();
}

}  // namespace

void ShutdownSignalHandler(int signal) {
  if (signal != VARN_SIGNAL_STOP && signal != VARN_SIGNAL_TOGGLE) {
    InstallShutdownHandlers();
    return;
  }
  if (shutdownBegun.exchange(1) != 0) return;
  if (signal == VARN_SIGNAL_TOGGLE) {
    LogMessage(6, "***** Got an Activate signal (%u)\n", static_cast<unsigned>(signal));
    CheckRunningClient(RUNNING_CHECK_REMOVE);
    FinishShutdown();
    std::exit(0);
  }
  CheckRunningClient(RUNNING_CHECK_REMOVE);
  LogMessage(6, "***** Got a SIGTERM signal (%u)\n", static_cast<unsigned>(signal));
  FinishShutdown();
  if (!startedAsService) std::exit(0);
}

int InstallShutdownHandlers() {
  if (VarnSignalRegister(VARN_SIGNAL_TOGGLE, ShutdownSignalHandler) != 0 ||
      VarnSignalRegister(VARN_SIGNAL_STOP, ShutdownSignalHandler) != 0)
    return -1;
  handlersInstalled = 1;
  return 0;
}

void RequestShutdown() {
  CheckRunningClient(RUNNING_CHECK_REMOVE);
  // Before the client thread has installed the handler (a -configonly start) a raised signal
  // would find none, so the handler is called as the signal would have called it.
  if (handlersInstalled.load() == 0)
    ShutdownSignalHandler(VARN_SIGNAL_STOP);
  else
    VarnSignal(VarnProcessId(), VARN_SIGNAL_STOP);
}

void ResetShutdown() {
  shutdownBegun = 0;
  handlersInstalled = 0;
}

bool ShutdownBegun() { return shutdownBegun.load() != 0; }

int KillCore() {
  LogMessage(9, "Killing all core threads\n");
  // A core being started now is recorded first (CoreStartLock), so that it is seen running.
  CoreStartLock();
  bool running = coreRunning.load() != 0;
  CoreStartUnlock();
  if (!running) return 0;
  return SignalCore(VARN_SIGNAL_STOP);
}

int ConsoleCtrlHandler(uint32_t event) {
  if (event == CONSOLE_LOGOFF_EVENT && serviceMode) {
    LogMessage(3, "Ignoring received logoff signal.\n");
    return 1;
  }
  ShutdownSignalHandler(VARN_SIGNAL_STOP);
  return 1;
}

int LogoffShutdownHandler(uint32_t event) {
  if (serviceMode) return 1;
  if (event == CONSOLE_LOGOFF_EVENT)
    LogMessage(6, "***** Windows logoff\n");
  else if (event == CONSOLE_SHUTDOWN_EVENT)
    LogMessage(6, "***** Windows shutdown\n");
  else
    return 0;
  VarnSignal(VarnProcessId(), VARN_SIGNAL_STOP);
  return 1;
}
