// The client thread: one-shot commands, then the work loop over the queue's current unit.
#include "client/client_thread.h"

#include <cstdio>
#include <cstring>

#include "client/backoff.h"
#include "client/command_line.h"
#include "client/core_download.h"
#include "client/core_process.h"
#include "client/core_run.h"
#include "client/deadline.h"
#include "client/file_download.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "client/shutdown.h"
#include "client/wait.h"
#include "lib/console.h"
#include "lib/os_file.h"
#include "lib/os_thread.h"
#include "lib/os_time.h"
#include "platform/console_events.h"
#include "protocol/packet.h"

namespace {

// Runs the client's main thread: it installs the shutdown handlers, carries out a one-shot command
// if there is one, and otherwise works through the queue one unit at a time. Each pass marks the
// unit active, runs its core and looks the exit code up in a table, whose row decides the message,
// the error score, the deletion and the next action. WorkLoop carries the counters from pass to
// pass, while UnitCore is refilled for each unit. The queue is shared with a send thread, so slots
// are touched directly only under QueueLockScope.
constexpr uint8_t ARGUMENT_NONE = 0;
constexpr uint8_t ARGUMENT_CORE_NAME = 1;
constexpr uint8_t ARGUMENT_CODE = 2;

// The exit-code table; the last row stands for every code not listed.
const ExitCodeEntry EXIT_CODES[] = {
    {CORE_EXIT_MISFIT,
     "+ Client running with incorrect SMP settings for work unit.  Please check settings and "
     "restart\n",
     ARGUMENT_NONE, nullptr, nullptr, 0, EXIT_DELETE_NO, EXIT_ACTION_RETURN},
    {CORE_EXIT_RESTART, "+ Restarting core (settings changed) \n", ARGUMENT_NONE, nullptr, nullptr,
     0, EXIT_DELETE_NO, EXIT_ACTION_RESTART},
    {CORE_EXIT_START_FAILED, "+ Error starting %.64s core.\n", ARGUMENT_CORE_NAME, nullptr, nullptr,
     1, EXIT_DELETE_NO, EXIT_ACTION_NONE},
    {CORE_EXIT_FINISHED, nullptr, ARGUMENT_NONE, nullptr, nullptr, 0, EXIT_DELETE_NO,
     EXIT_ACTION_FINISH},
    {CORE_EXIT_CLEANED, "Core internal error: SPECIAL_EXIT\n", ARGUMENT_NONE, nullptr, nullptr, 1,
     EXIT_DELETE_NO, EXIT_ACTION_NONE},
    {CORE_EXIT_STOPPED, "+ Shutdown requested by user. Exiting.", ARGUMENT_NONE, nullptr, nullptr,
     0, EXIT_DELETE_NO, EXIT_ACTION_STOPPED},
    {CORE_EXIT_OUT_OF_DATE, "+ Core out of date. Auto updating...\n", ARGUMENT_NONE, nullptr,
     "New core downloaded for this work unit, but still out of date.\n", 3,
     EXIT_DELETE_IF_DOWNLOADED, EXIT_ACTION_NONE},
    {CORE_EXIT_FORMAT, "+ The core could not recognize the format of the provided work file.\n",
     ARGUMENT_NONE, nullptr, nullptr, 0, EXIT_DELETE_YES, EXIT_ACTION_NONE},
    {CORE_EXIT_INVALID, "+ The core could not validate the current work unit for processing.\n",
     ARGUMENT_NONE, nullptr, nullptr, 0, EXIT_DELETE_YES, EXIT_ACTION_NONE},
    {CORE_EXIT_CORRUPT, "+ Work unit files corrupt\n", ARGUMENT_NONE,
     "Possibly received incorrectly.\n", nullptr, 0, EXIT_DELETE_YES, EXIT_ACTION_NONE},
    {CORE_EXIT_FINISHED_UNMARKED, nullptr, ARGUMENT_NONE, nullptr, nullptr, 0, EXIT_DELETE_NO,
     EXIT_ACTION_FINISH_MARK},
    {CORE_EXIT_ARGUMENTS, "Client internal error: Core did not recognize client arguments.\n",
     ARGUMENT_NONE, nullptr, nullptr, 1, EXIT_DELETE_NO, EXIT_ACTION_NONE},
    {CORE_EXIT_MISSING, "The core could not find the work files specified. Removing from queue\n",
     ARGUMENT_NONE, nullptr, nullptr, 0, EXIT_DELETE_YES, EXIT_ACTION_NONE},
    {CORE_EXIT_FILE_ERROR, "Error opening or reading from a file.\n", ARGUMENT_NONE, nullptr,
     nullptr, 0, EXIT_DELETE_YES, EXIT_ACTION_NONE},
    {CORE_EXIT_NO_CORE, "- Core is not present or corrupted.\n", ARGUMENT_NONE, nullptr, nullptr, 3,
     EXIT_DELETE_NO, EXIT_ACTION_NONE},
    {0, "Client-core communications error: ERROR 0x%x\n", ARGUMENT_CODE, nullptr, nullptr, 1,
     EXIT_DELETE_YES, EXIT_ACTION_NONE},
};

// The locals of the work loop.
struct WorkLoop {
  WorkQueue* queue;
  uint32_t position;
  char suffix[8];
  uint32_t errorScore;
  uint32_t coreFailureRuns;
  uint32_t downloadAttempts;
  uint32_t coreDownloaded;
  uint32_t deleteUnit;
  uint32_t unitErrors;
  uint32_t signalRestarts;  // of the unit in hand, by CORE_EXIT_SIGNALLED codes
};

// What the loop keeps of the unit it runs.
struct UnitCore {
  char program[64];  // ClxCore_xx.exe
  uint32_t coreType;
  char coreName[65];   // the unit's core name text
  char location[128];  // where its bundle lies
  uint8_t downloadFlags;
};

// Every new unit the loop turns to gets a new suffix.
void BuildSuffix(WorkLoop* loop) {
  loop->signalRestarts = 0;
  snprintf(loop->suffix, sizeof loop->suffix, "%02d", static_cast<int>(loop->position));
}

uint32_t SlotState(WorkQueue* queue, uint32_t position) {
  // The lock covers only the read; the send thread may change the state once this returns.
  QueueLockScope lock;
  return queue->slots[position].state;
}

// Marks the unit ACTIVE and takes what a run and a possible download need from it.
void BeginUnit(WorkLoop* loop, UnitCore* core) {
  // Everything needed later is copied out under the lock, so the core run and a long download
  // don't have to hold it.
  QueueLockScope lock;
  WorkUnitRecord* unit = &loop->queue->slots[loop->position];
  unit->state = UNIT_ACTIVE;
  WorkPacketHeader header;
  ReadWorkHeader(&header, unit->assignment, PACKET_STORED);
  core->coreType = header.coreType;
  CoreProgramName(core->program, sizeof core->program, header.coreType);
  memcpy(core->coreName, header.coreName, sizeof header.coreName);
  // The packet text may fill its field without a terminator, so the last byte is forced to zero
  // before it is used as a string.
  core->coreName[sizeof core->coreName - 1] = '\0';
  memcpy(core->location, unit->coreLocation, sizeof unit->coreLocation);
  core->location[sizeof core->location - 1] = '\0';
  core->downloadFlags = unit->downloadFlags;
}

bool CoreProgramPresent(const char* program) {
  VarnFileInfo info;
  memset(&info, 0, sizeof info);
  // An empty file counts as missing, so it leads to code 120 instead of an attempt to run it.
  return VarnFileGetInfo(&info, program) == 0 && info.length > 0;
}

// The table's messages are constant texts, each taking the one argument its row names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void LogExitCode(const ExitCodeEntry* entry, uint32_t code, const UnitCore* core,
                 uint32_t coreDownloaded) {
  if (entry->message != nullptr) {
    // Only rows that name an argument are used as format strings; the others pass through "%s", so
    // a percent sign in them would print as is.
    if (entry->argument == ARGUMENT_CORE_NAME)
      LogMessage(3, entry->message, core->coreName);
    else if (entry->argument == ARGUMENT_CODE)
      LogMessage(3, entry->message, code);
    else
      LogMessage(3, "%s", entry->message);
  }
  if (entry->more != nullptr) LogMessage(3, "%s", entry->more);
  if (entry->downloaded != nullptr && coreDownloaded) LogMessage(3, "%s", entry->downloaded);
}
#pragma GCC diagnostic pop

// GetNextUnit with the current position following; on failure the fatal message (true).
bool NextUnitFailed(WorkLoop* loop, int forceFetch) {
  if (GetNextUnit(loop->queue, &loop->position, forceFetch, 0) == 0) return false;
  return true;
}

void LogQueueFull() { LogMessage(3, "Fatal: Work queue full\n"); }

// Finishing a unit (exit codes 100 and 114): 0 to go on, -1 when the thread must return.
int FinishUnit(WorkLoop* loop, bool normal) {
  WorkQueue* queue = loop->queue;
  {
    // The state and finish time change under one lock, so the send thread cannot see a DONE unit
    // with an old time.
    QueueLockScope lock;
    WorkUnitRecord* unit = &queue->slots[loop->position];
    if (normal) unit->finishedNormally = 1;
    unit->state = UNIT_DONE;
    VarnSystemClock(&unit->finishTime);
  }
  // Code 114 also ends the unit as DONE, but it neither resets the count of failed series nor
  // updates the performance figure.
  if (normal) {
    loop->coreFailureRuns = 0;
    UpdatePerformanceFraction(queue, loop->position);
  }
  // Saved before any sending starts, so the finished state does not depend on how the network
  // calls go.
  SaveQueue(queue);

  bool batch = clientSettings.batchMode;
  bool sendNow = true;
  // Batch mode holds results back while at least two units are READY and at most five are DONE.
  // With 3 READY and 5 DONE nothing is sent; a sixth DONE unit, or only one READY, triggers the
  // exchange.
  if (batch) {
    if (CountUnits(queue, UNIT_READY) < 2) {
      LogMessage(5, "Less than 2 units left to work on. Will submit and get work.\n");
    } else if (CountUnits(queue, UNIT_DONE) > 5) {
      LogMessage(5, "Six or more results to be sent. Will submit and get work.\n");
    } else {
      sendNow = false;
    }
  } else {
    LogMessage(3, "Sending work to server\n");
    // The slot is freed only after a successful return; otherwise the result stays queued for a
    // later attempt.
    if (ReturnUnit(queue, loop->position) == 0) DeleteUnit(loop->position);
  }
  if (sendNow) ReturnAllUnits(queue);
  loop->errorScore = 0;
  loop->unitErrors = 0;

  if (pauseAfterUnit) {
    // Called before the wait for Enter, which can last indefinitely.
    ConnectionsClosed();
    LogMessage(3, "+ Paused after finishing unit\n");
    LogMessage(3, "Press Enter to continue, Ctrl-C to exit...\n");
    char line[64];
    VarnConsoleReadLine(line, sizeof line, VARN_CONSOLE_STDIN);
    pauseAfterUnit = false;
  }
  if (oneUnit) {
    LogMessage(3, "+ -oneunit flag given and have now finished a unit. Exiting.");
    RequestShutdown();
    // Only a service comes back here; it does no more work.
    return -1;
  }
  // The fetch is forced only in batch mode when results are being sent as well.
  if (NextUnitFailed(loop, batch && sendNow)) {
    LogQueueFull();
    return -1;
  }
  if (sendNow) {
    // Goes over the results again after the fetch, giving those that could not be sent before
    // another chance.
    ReturnAllUnits(queue);
    ConnectionsClosed();
  }
  BuildSuffix(loop);
  return 0;
}

// Exit code 102: 0 to go on after a deadline interrupt, -1 when the thread must return.
int CoreStopped(WorkLoop* loop, const ExitCodeEntry* entry) {
  // A core stops with 102 both for a user's request and for a deadline interrupt; this flag tells
  // them apart.
  if (deadlineInterrupted.load() == 0) {
    // Logged here because the work loop skips LogExitCode for this action, which keeps the user
    // message out of a deadline stop.
    LogMessage(3, "%s", entry->message);
    RequestShutdown();
    return -1;
  }
  DeleteUnit(loop->position);
  if (NextUnitFailed(loop, 0)) {
    LogQueueFull();
    return -1;
  }
  ConnectionsClosed();
  BuildSuffix(loop);
  // Cleared so that the next 102 counts as a user's request again.
  deadlineInterrupted = 0;
  return 0;
}

// A core killed by a signal the client did not send (the out-of-memory killer, a user's kill):
// the unit is whole up to the core's last checkpoint, so the core runs it again from there,
// CORE_SIGNAL_RESTARTS times, each counted as a core failure. 1 when it is started again, 0 to
// handle the code through the table, -1 when the thread must return (the kill came with the
// client's own shutdown, which keeps the unit for the next start).
int KilledFromOutside(WorkLoop* loop, uint32_t code) {
  if (code <= CORE_EXIT_SIGNALLED || code > CORE_EXIT_SIGNALLED + CORE_SIGNAL_MAX ||
      CoreKilledByClient())
    return 0;
  if (ShutdownBegun()) return -1;
  if (loop->signalRestarts >= CORE_SIGNAL_RESTARTS) return 0;
  loop->signalRestarts += 1;
  loop->errorScore += 1;
  LogMessage(3, "+ The core was ended by signal %u; running the unit again from its checkpoint\n",
             static_cast<unsigned>(code - CORE_EXIT_SIGNALLED));
  VarnSleep(ClientWaitMs(UNIT_PAUSE_MS));
  return 1;
}

// The day-long sleep before a series, once too many series have gone by without a finished unit.
void SleepAfterFailures() {
  LogMessage(3,
             "\nCalyxa will go to sleep for 1 day as there have been %i consecutive Cores "
             "executed which failed to complete a work unit.\n",
             static_cast<int>(CORE_FAILURE_SERIES));
  LogMessage(3, "(To wake it up early, quit the application and restart it.)\n");
  LogMessage(3,
             "If problems persist, please visit our website at "
             "http://www.calyxa.example for help.\n");
  LogMessage(3, "+ Sleeping...\n\n");
  VarnSleep(ClientWaitMs(CORE_FAILURE_SLEEP_MS));
  LogMessage(3, "Waking.\n");
}

// A core download series: up to 21 tries with growing waits.
void DownloadSeries(WorkLoop* loop, const UnitCore* core) {
  loop->coreFailureRuns += 1;
  // Once past the limit, each further series sleeps first, until a normally finished unit resets
  // the count.
  if (loop->coreFailureRuns > CORE_FAILURE_SERIES) SleepAfterFailures();
  LogMessage(3, "- Attempting to download new core...\n");
  loop->downloadAttempts = 0;
  // Starts the shared series afresh, so the first failure here waits 5 s plus less than 15 s of
  // jitter, whatever earlier loops had reached.
  RetryBackoff(BACKOFF_FIRST_WAIT_MS, BACKOFF_LIMIT_MS, BACKOFF_JITTER_MS);
  for (;;) {
    if (DownloadCore(core->coreType, core->program, core->location, core->downloadFlags) == 0)
      break;
    loop->downloadAttempts += 1;
    if (loop->downloadAttempts > CORE_DOWNLOAD_TRIES) {
      // The work loop tests this flag right after the series and deletes the unit in the same
      // pass.
      loop->deleteUnit = 1;
      LogMessage(3, "- Giving up on downloading core, trying new work unit instead\n");
      break;
    }
    LogMessage(3, "+ Core download error (#%d), waiting before retry...\n\n",
               static_cast<int>(loop->downloadAttempts + 1));
    RetryBackoff(0, 0, 0);
  }
  // Without this the old score would start another series at the next pass, even with a working
  // core.
  loop->errorScore = 0;
  loop->downloadAttempts = 0;
  loop->coreDownloaded = 1;
}

// The deletion of a bad unit: 1 to go straight back to the loop's first step (after a purge),
// 0 to go on, -1 when the thread must return.
int DeleteBadUnit(WorkLoop* loop) {
  // The limit is compared with the count before this error, so UNIT_ERROR_LIMIT units are deleted
  // one by one and the next error purges the queue.
  uint32_t before = loop->unitErrors++;
  if (before >= UNIT_ERROR_LIMIT) {
    LogMessage(3, "Too many errors during run. Purging queue.\n");
    PurgeQueue(loop->queue);
    loop->unitErrors = 0;
    return 1;
  }
  LogMessage(LOG_ALWAYS, "Deleting current work unit & continuing...\n");
  DeleteUnit(loop->position);
  loop->deleteUnit = 0;
  loop->coreDownloaded = 0;
  ReturnAllUnits(loop->queue);
  bool failed = NextUnitFailed(loop, 0);
  // Called before the result is tested, so it happens on the failing path too.
  ConnectionsClosed();
  if (failed) {
    LogQueueFull();
    return -1;
  }
  BuildSuffix(loop);
  return 0;
}

// The one-shot modes: true when the command was one (the thread then returns).
bool RunCommand(const ClientCommand* command, WorkQueue* queue) {
  switch (command->mode) {
    case MODE_QUEUEINFO:
      PrintQueue(queue);
      break;
    case MODE_DELETE: {
      uint32_t position = static_cast<uint32_t>(command->value);
      LogMessage(3, "Deleting work unit #%u from work queue...\n", position);
      if (DeleteUnit(position) != 0) LogMessage(3, "- Failed to delete the requested work unit\n");
      break;
    }
    case MODE_SEND:
      LogMessage(3, "Attempting to return result(s) to server...\n");
      // A value of 1 sends every result; otherwise the command's unit field gives the slot.
      if (command->value == 1) {
        if (ReturnAllUnits(queue) != 0) LogMessage(3, "- Failed to send all units to server\n");
      } else if (ReturnUnit(queue, static_cast<uint32_t>(command->unit)) != 0) {
        LogMessage(3, "- Failed to send unit %02d to server\n", static_cast<int>(command->unit));
      }
      break;
    default:
      return false;
  }
  // Shutdown is requested even when the command failed, since a one-shot run never enters the work
  // loop.
  RequestShutdown();
  return true;
}

// Getting the loop ready: deadlines, the send thread, and a READY unit at the position.
// 0, or -1 when the thread must return.
int PrepareLoop(WorkLoop* loop) {
  WorkQueue* queue = loop->queue;
  CheckDeadlines(queue);
  if (StartSendThread(queue) != 0) {
    LogMessage(3, "Warning: Could not start work queue send thread\n");
    ReturnAllUnits(queue);
    // With no send thread to finish the first pass, this thread did the sending itself; clearing
    // the flag keeps the batch wait below from running.
    firstPass = 0;
  }
  bool batch = clientSettings.batchMode;
  if (batch) {
    // The wait is bounded, so a slow first pass delays the work but cannot block it.
    for (uint32_t i = 0; i < FIRST_PASS_WAITS && firstPass.load() != 0; ++i)
      VarnSleep(ClientWaitMs(FIRST_PASS_WAIT_MS));
  }
  if (SlotState(queue, loop->position) != UNIT_READY) {
    if (NextUnitFailed(loop, 0)) {
      LogQueueFull();
      return -1;
    }
    ConnectionsClosed();
  } else if (batch) {
    if (CountUnits(queue, UNIT_EMPTY) > 0) {
      // The result can be ignored because the current slot was already READY, so a failed fetch
      // still leaves work to do.
      GetNextUnit(queue, &loop->position, 1, 1);
      ConnectionsClosed();
    } else {
      LogMessage(5, "Queue is full.\n");
    }
  }
  BuildSuffix(loop);
  return 0;
}

// Marks the position whose unit the client thread works with for as long as it lives.
struct UnitInHand {
  explicit UnitInHand(uint32_t position) { unitInHand = static_cast<int>(position); }
  ~UnitInHand() { unitInHand = -1; }
};

void WorkLoopMain(WorkLoop* loop) {
  for (;;) {
    uint32_t code = CORE_EXIT_NO_CORE;
    {
      UnitInHand hold(loop->position);
      UnitCore core;
      BeginUnit(loop, &core);
      LogMessage(3, "\n");
      LogMessage(3, "+ Processing work unit\n");
      LogMessage(3, "Core required: %s\n", core.program);
      if (!CoreProgramPresent(core.program)) {
        LogMessage(3, "Core not found.\n");
      } else {
        LogMessage(3, "Core found.\n");
        code = RunCore(core.program, core.coreType, WORK_DIR, loop->suffix, 0);
        LogMessage(3, "CoreStatus = %X (%d)\n", code, static_cast<int>(code));
      }

      int killed = KilledFromOutside(loop, code);
      if (killed < 0) return;
      if (killed > 0) {
        if (loop->errorScore >= CORE_DOWNLOAD_SCORE) DownloadSeries(loop, &core);
        continue;
      }

      const ExitCodeEntry* entry = FindExitCode(code);
      if (entry->action != EXIT_ACTION_STOPPED)
        LogExitCode(entry, code, &core, loop->coreDownloaded);
      loop->errorScore += entry->score;
      if (entry->remove == EXIT_DELETE_YES ||
          (entry->remove == EXIT_DELETE_IF_DOWNLOADED && loop->coreDownloaded))
        loop->deleteUnit = 1;
      switch (entry->action) {
        case EXIT_ACTION_RETURN:
          return;
        case EXIT_ACTION_RESTART:
          restartWithoutTermCheck = 1;
          break;
        case EXIT_ACTION_FINISH:
        case EXIT_ACTION_FINISH_MARK:
          if (FinishUnit(loop, entry->action == EXIT_ACTION_FINISH) != 0) return;
          break;
        case EXIT_ACTION_STOPPED:
          if (CoreStopped(loop, entry) != 0) return;
          break;
        case EXIT_ACTION_NONE:
          break;
      }

      if (loop->errorScore >= CORE_DOWNLOAD_SCORE) DownloadSeries(loop, &core);
      if (loop->deleteUnit) {
        int result = DeleteBadUnit(loop);
        if (result < 0) return;
        if (result > 0) continue;
      }
    }
    if (code != CORE_EXIT_RESTART && code != CORE_EXIT_FINISHED)
      VarnSleep(ClientWaitMs(UNIT_PAUSE_MS));
  }
}

}  // namespace

const ExitCodeEntry* FindExitCode(uint32_t code) {
  constexpr size_t rows = sizeof EXIT_CODES / sizeof EXIT_CODES[0];
  // Stops before the last row, whose code 0 is a placeholder: a real exit code 0 lands there as
  // well and is treated as an error.
  for (size_t i = 0; i + 1 < rows; ++i)
    if (EXIT_CODES[i].code == code) return &EXIT_CODES[i];
  return &EXIT_CODES[rows - 1];
}

void ClientThreadMain(void* argument) {
  const ClientCommand* command = static_cast<const ClientCommand*>(argument);
  if (InstallShutdownHandlers() != 0) {
    LogMessage(3, "Signal registration failed\n");
    RequestShutdown();
    return;
  }
  if (PlatformConsoleHandlerAdd(LogoffShutdownHandler) != 0)
    LogMessage(3, "Windows signal registration failed\n");

  WorkLoop loop;
  memset(&loop, 0, sizeof loop);
  loop.queue = workQueue;
  {
    QueueLockScope lock;
    loop.position = workQueue->current;
  }
  // The index comes from the stored queue, so it is checked before anything uses it to address a
  // slot.
  if (loop.position >= QUEUE_SLOTS) {
    loop.position = 0;
    LogMessage(6, "- Bad Index stored in Work Queue. Has been reset to zero.\n");
  }
  // Handled before PrepareLoop, so a one-shot command starts no send thread and fetches no unit.
  if (RunCommand(command, workQueue)) return;
  if (PrepareLoop(&loop) != 0) return;
  WorkLoopMain(&loop);
}
