// Core launch: the command line, the start through the spawn stand-in, the exit-code poll, the
// core monitor beside a normal run, and the clean-up run of DeleteUnit.
#include "client/core_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/core_monitor.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "client/wait.h"
#include "lib/os_file.h"
#include "lib/os_signal.h"
#include "lib/os_thread.h"
#include "platform/spawn.h"
#include "protocol/packet.h"

std::atomic<uint64_t> coreProcessId{0};
std::atomic<int> coreRunning{0};
std::atomic<int> restartWithoutTermCheck{0};

bool serviceMode = false;
bool forceAssembly = false;
bool artFlag = false;
std::atomic<int> assemblyForced{0};

// The process id of the normal run in progress, 0 when none. A clean-up run that the send
// thread starts while the client thread's core runs takes over the core state for its own
// length; when it ends, the state describes the normal run again, so that stopping and pausing
// still reach that core.
static std::atomic<uint64_t> normalRunProcess{0};
// Whether the core started last runs below mpiexec (so signals look for it there).
static std::atomic<int> coreBelowLauncher{0};

static void BeginRun(uint64_t processId, bool normal)
{
    if (normal)
        normalRunProcess = processId;
    coreBelowLauncher = clientSettings.processors > 0 ? 1 : 0;
    coreProcessId = processId;
    coreRunning = 1;
}

static void EndRun(bool normal)
{
    uint64_t still = normal ? 0 : normalRunProcess.load();
    if (normal)
        normalRunProcess = 0;
    if (still != 0) {
        coreProcessId = still;
        coreRunning = 1;
    } else {
        coreRunning = 0;
    }
}

// The monitor's stack: well above the nominal 8,192 bytes, since a thread has only the stack it
// asks for and the monitor formats log lines and status files.
static constexpr uint64_t MONITOR_STACK_SIZE = 256 * 1024;

static const char *const MPI_LAUNCHER = "mpiexec -np 4 -host 127.0.0.1 ";

// Appends a formatted piece to `out`, cut so that the line stays within CORE_COMMAND_SIZE - 1.
static void AppendPiece(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void AppendPiece(char *out, const char *format, ...)
{
    size_t used = std::strlen(out);
    if (used + 1 >= CORE_COMMAND_SIZE)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(out + used, CORE_COMMAND_SIZE - used, format, args);
    va_end(args);
}

// The flags of one start, read once so that the logged and the launched line agree.
struct CoreFlags {
    bool noTermCheck;
};

static CoreFlags TakeFlags()
{
    CoreFlags flags{restartWithoutTermCheck.exchange(0) != 0};
    if (forceAssembly)
        assemblyForced = 1;
    return flags;
}

// The command line with `program` as the core's name.
static void BuildLine(char *out, const char *program, const char *directory, const char *suffix,
                      int cleanup, CoreFlags flags)
{
    out[0] = '\0';
    if (clientSettings.processors > 0)
        AppendPiece(out, "%s", MPI_LAUNCHER);
    AppendPiece(out, "%s -dir %s -suffix %s", program, directory, suffix);
    if (cleanup == 1)
        AppendPiece(out, " -cleanup");
    if (clientSettings.corePriority != 0)
        AppendPiece(out, " -priority %d", clientSettings.corePriority);
    if (clientSettings.cpuUsage != 100)
        AppendPiece(out, " -cpu %d", clientSettings.cpuUsage);
    if (clientSettings.disableAssembly)
        AppendPiece(out, " -noassembly");
    if (clientSettings.checkpointMinutes > 0)
        AppendPiece(out, " -checkpoint %d", static_cast<int>(clientSettings.checkpointMinutes));
    if (flags.noTermCheck)
        AppendPiece(out, " -notermcheck");
    if (serviceMode)
        AppendPiece(out, " -service");
    if (forceAssembly)
        AppendPiece(out, " -forceasm");
    if (artFlag)
        AppendPiece(out, " -art");
    if (verbosity >= 5)
        AppendPiece(out, " -verbose");
    AppendPiece(out, " -lifeline %u", static_cast<unsigned>(VarnProcessId()));
    AppendPiece(out, " -version %u", CORE_CLIENT_VERSION);
}

void CoreCommandLine(char *out, const char *coreProgram, const char *directory,
                     const char *suffix, int cleanup)
{
    BuildLine(out, coreProgram, directory, suffix, cleanup, TakeFlags());
}

int SignalCore(int signal)
{
    uint64_t top = coreProcessId;
    if (top == 0)
        return -1;
    if (VarnSignal(top, signal) == 0)
        return 0;
    if (!coreBelowLauncher)
        return -1;
    // mpiexec starts a proxy that starts the core's processes: look through those below it.
    constexpr size_t MOST = 64;
    uint64_t family[MOST];
    size_t known = PlatformProcessChildren(top, family, MOST);
    if (known > MOST)
        known = MOST;
    int result = -1;
    for (size_t next = 0; next < known; ++next) {
        if (VarnSignal(family[next], signal) == 0) {
            result = 0;
            continue;
        }
        size_t more = PlatformProcessChildren(family[next], family + known, MOST - known);
        known += more < MOST - known ? more : MOST - known;
    }
    return result;
}

void CoreProgramName(char *out, size_t size, uint32_t coreType)
{
    std::snprintf(out, size, "%s%x.exe", "ClxCore_", coreType);
}

uint32_t RunCore(const char *coreProgram, uint32_t coreType, const char *directory,
                 const char *suffix, int cleanup)
{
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
        monitorStarted = VarnThreadBegin(nullptr, CoreMonitorMain, &monitor,
                                         MONITOR_STACK_SIZE) == 0;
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
    PlatformSpawn(launchLine, &processId);
    BeginRun(processId, cleanup != 1);
    uint32_t exitCode;
    for (;;) {
        exitCode = PlatformProcessExitCode(processId);
        if (exitCode != PLATFORM_STILL_ACTIVE)
            break;
        VarnSleep(ClientWaitMs(CORE_POLL_MS));
    }
    EndRun(cleanup != 1);

    if (exitCode == 0)
        exitCode = CORE_EXIT_START_FAILED;
    if (cleanup != 1) {
        monitor.stop = 1;
        while (monitorStarted && !monitor.finished)
            VarnSleep(ClientWaitMs(CORE_MONITOR_WAIT_MS));
    }
    return exitCode;
}

int DeleteUnit(uint32_t position)
{
    if (workQueue == nullptr || position >= QUEUE_SLOTS)
        return -1;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02d", static_cast<int>(position));
    WorkPacketHeader header;
    {
        QueueLockScope lock;
        ReadWorkHeader(&header, workQueue->slots[position].assignment, PACKET_STORED);
    }
    uint32_t coreType = header.coreType;
    char program[64];
    CoreProgramName(program, sizeof program, coreType);
    char logPath[VARN_PATH_MAX + 1];
    std::snprintf(logPath, sizeof logPath, "%slogfile_%02u.txt", WORK_DIR, position);

    const char *reason = "Core file absent";
    VarnFileInfo info{};
    if (VarnFileGetInfo(&info, program) == 0 && info.length > 0) {
        if (RunCore(program, coreType, WORK_DIR, suffix, 1) == CORE_EXIT_CLEANED) {
            VarnFileDelete(logPath);
            return EmptySlot(workQueue, position);
        }
        reason = "Core returned invalid code";
    }
    LogMessage(6, "- Warning: Could not delete all work unit files (%u): %s\n", position, reason);
    EmptySlot(workQueue, position);
    return -1;
}
