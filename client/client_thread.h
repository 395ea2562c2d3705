// The client thread: the one-shot command modes and the work loop that runs one unit after
// another, acts on the core's exit code (finish and return, rerun, download a fresh core, delete
// the unit, purge the queue, sleep a day when cores keep failing) and chooses the next unit.
#pragma once
#include <cstdint>

// Waits of the loop in milliseconds (shortened for tests through ClientWaitMs).
constexpr uint64_t CORE_FAILURE_SLEEP_MS = 86400000;  // one day
constexpr uint64_t UNIT_PAUSE_MS = 5000;              // after an exit code other than 98 and 100
constexpr uint64_t FIRST_PASS_WAIT_MS = 3000;         // batch mode, waiting for the send thread
constexpr uint32_t FIRST_PASS_WAITS = 10;

// An errorScore of this many points starts a core download series.
constexpr uint32_t CORE_DOWNLOAD_SCORE = 3;
// Series without a finished unit after which each further series first sleeps a day.
constexpr uint32_t CORE_FAILURE_SERIES = 5;
// Failed downloads of a series after which the unit is given up.
constexpr uint32_t CORE_DOWNLOAD_TRIES = 20;
// Times a core killed by a signal from outside (not the client's) is started again on the same
// unit, from its checkpoint, before its exit code is handled as any unknown one.
constexpr uint32_t CORE_SIGNAL_RESTARTS = 2;
// Deletions without a finished unit after which the next one purges the whole queue.
constexpr uint32_t UNIT_ERROR_LIMIT = 10;

// What the work loop does on an exit code beyond its message and points.
enum ExitCodeAction {
  EXIT_ACTION_NONE = 0,     // points and deletion only
  EXIT_ACTION_RETURN,       // the thread returns (97)
  EXIT_ACTION_RESTART,      // run the same unit again at once with " -notermcheck" (98)
  EXIT_ACTION_FINISH,       // finishing a unit normally (100)
  EXIT_ACTION_FINISH_MARK,  // finishing a unit without the normal-finish mark (114)
  EXIT_ACTION_STOPPED,      // stopped on request or by the deadline interrupt (102)
};

// Whether an exit code deletes the unit.
enum ExitCodeDelete {
  EXIT_DELETE_NO = 0,
  EXIT_DELETE_YES,
  EXIT_DELETE_IF_DOWNLOADED,  // only when a fresh core was downloaded for this unit (110)
};

// One row of the exit-code table.
struct ExitCodeEntry {
  uint32_t code;           // the core's exit code; the last row (code 0) stands for any other
  const char* message;     // logged at level 3, or null
  uint8_t argument;        // what `message` takes: 0 nothing, 1 the unit's core name, 2 the code
  const char* more;        // a second line logged after `message`, or null
  const char* downloaded;  // logged after them when a fresh core was downloaded, or null
  uint32_t score;          // points added to errorScore
  ExitCodeDelete remove;   // whether the unit is deleted
  ExitCodeAction action;   // what else happens
};

// The row for `code` (the last row for an unknown code).
const ExitCodeEntry* FindExitCode(uint32_t code);

// Thread entry of the client thread; `command` is the ClientCommand. Returns when the loop
// ends without shutting the process down.
void ClientThreadMain(void* command);
