// Core launch: the command line, the start through the spawn stand-in, the exit-code poll and the
// core monitor beside a normal run.
#include "client/core_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/command_line.h"
#include "client/core_monitor.h"
#include "client/core_process.h"
#include "client/log.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "client/wait.h"
#include "lib/os_file.h"
#include "lib/os_signal.h"
#include "lib/os_thread.h"
#include "platform/spawn.h"
#include "protocol/packet.h"

std::atomic<int> restartWithoutTermCheck{0};
std::atomic<int> assemblyForced{0};

// The monitor's stack: well above the nominal 8,192 bytes, since a thread has only the stack it
// asks for and the monitor formats log lines and status files.
static constexpr uint64_t MONITOR_STACK_SIZE = 256 * 1024;

static const char* const MPI_LAUNCHER = "mpiexec -np 4 -host 127.0.0.1 ";

// Appends a formatted piece to `out`, cut so that the line stays within CORE_COMMAND_SIZE - 1.
static void AppendPiece(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void AppendPiece(char* out, const char* format, ...) {
  size_t used = std::strlen(out);
  if (used + 1 >= CORE_COMMAND_SIZE) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(out + used, CORE_COMMAND_SIZE - used, format, args);
  va_end(args);
}

// The flags of one start, read once so that the logged and the launched line agree.
struct CoreFlags {
  bool noTermCheck;
};

static CoreFlags TakeFlags() {
  CoreFlags flags{restartWithoutTermCheck.exchange(0) != 0};
  if (forceAssembly) assemblyForced = 1;
  return flags;
}

// The command line with `program` as the core's name.
static void BuildLine(char* out, const char* program, const char* directory, const char* suffix,
                      int cleanup, CoreFlags flags) {
  out[0] = '\0';
  if (clientSettings.processors > 0) AppendPiece(out, "%s", MPI_LAUNCHER);
  AppendPiece(out, "%s -dir %s -suffix %s", program, directory, suffix);
  if (cleanup == 1) AppendPiece(out, " -cleanup");
  if (clientSettings.corePriority != 0)
    AppendPiece(out, " -priority %d", clientSettings.corePriority);
  if (clientSettings.cpuUsage != 100) AppendPiece(out, " -cpu %d", clientSettings.cpuUsage);
  if (clientSettings.disableAssembly) AppendPiece(out, " -noassembly");
  if (clientSettings.checkpointMinutes > 0)
    AppendPiece(out, " -checkpoint %d", static_cast<int>(clientSettings.checkpointMinutes));
  if (flags.noTermCheck) AppendPiece(out, " -notermcheck");
  if (serviceMode) AppendPiece(out, " -service");
  if (forceAssembly) AppendPiece(out, " -forceasm");
  if (artFlag) AppendPiece(out, " -art");
  if (verbosity >= 5) AppendPiece(out, " -verbose");
  AppendPiece(out, " -lifeline %u", static_cast<unsigned>(VarnProcessId()));
  AppendPiece(out, " -version %u", CORE_CLIENT_VERSION);
}

void CoreCommandLine(char* out, const char* coreProgram, const char* directory, const char* suffix,
                     int cleanup) {
  BuildLine(out, coreProgram, directory, suffix, cleanup, TakeFlags());
}

void CoreProgramName(char* out, size_t size, uint32_t coreType) {
  std::snprintf(out, size, "%s%x.exe", "ClxCore_", coreType);
}

uint32_t RunCore(const char* coreProgram, uint32_t coreType, const char* directory,
                 const char* suffix, int cleanup) {
  char commandLine[CORE_COMMAND_SIZE];
  char launchLine[CORE_COMMAND_SIZE];
  CoreFlags flags = TakeFlags();
  BuildLine(commandLine, coreProgram, directory, suffix, cleanup, flags);
  // mpiexec looks for the program along PATH only, so it is handed the core by its path.
  if (clientSettings.processors > 0 && std::strchr(coreProgram, '/') == nullptr) {
    char program[VARN_PATH_MAX + 3];
    std::snprintf(program, sizeof program, "./%s", coreProgram);
    BuildLine(launchLine, program, directory, suffix, cleanup, flags);
  } else {
    std::memcpy(launchLine, commandLine, sizeof launchLine);
  }

  char logPath[VARN_PATH_MAX + 1];
  std::snprintf(logPath, sizeof logPath, "%slogfile_%s.txt", directory, suffix);
  VarnFileDelete(logPath);

  CoreMonitorRecord monitor;
  monitor.stop = 0;
  monitor.finished = 0;
  std::snprintf(monitor.logPath, sizeof monitor.logPath, "%.255s", logPath);
  bool monitorStarted = false;
  if (cleanup != 1) {
    ClearProgress();
    monitorStarted = VarnThreadBegin(nullptr, CoreMonitorMain, &monitor, MONITOR_STACK_SIZE) == 0;
    if (!monitorStarted)
      LogMessage(3, "Warning: Couldn't start output thread for work unit %s\n", suffix);
    char stamp[32];
    FormatStampInto(true, stamp, sizeof stamp);
    LogMessage(3, "Working on Unit %s %s\n", suffix, stamp);
    LogMessage(3, "+ Working ...\n");
    LogMessage(8, "- Calling '%s'\n\n", commandLine);
  }

  // A start that fails leaves process id 0, whose exit code reads 0 (then 99).
  uint64_t processId = 0;
  CoreStartLock();
  PlatformSpawn(launchLine, &processId);
  CoreRunBegan(processId, cleanup != 1, clientSettings.processors > 0);
  CoreStartUnlock();
  uint32_t exitCode;
  for (;;) {
    exitCode = PlatformProcessExitCode(processId);
    if (exitCode != PLATFORM_STILL_ACTIVE) break;
    PlatformProcessAwaitExit(processId, static_cast<uint32_t>(ClientWaitMs(CORE_POLL_MS)));
  }
  CoreRunEnded(cleanup != 1);

  if (exitCode == 0) exitCode = CORE_EXIT_START_FAILED;
  if (cleanup != 1 && monitorStarted) CoreMonitorEnd(&monitor);
  return exitCode;
}
