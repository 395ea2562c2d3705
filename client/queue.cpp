// Queue operations: finding and counting slots, choosing and fetching units, returning results
// to the work and collection servers, and the send thread.
//
// Every change of a slot happens under the queue lock, in short steps; the download and the
// uploads work on a private copy of the slot with the lock released, and their outcome is
// written back only while the slot still holds the same unit (the other thread may have
// deleted it meanwhile).
#include "client/queue.h"

#include <cstdio>
#include <cstring>

#include "client/backoff.h"
#include "client/core_process.h"
#include "client/core_run.h"
#include "client/deadline.h"
#include "client/file_download.h"
#include "client/log.h"
#include "client/result_upload.h"
#include "client/settings.h"
#include "client/wait.h"
#include "client/work_download.h"
#include "lib/os_file.h"
#include "lib/os_thread.h"
#include "protocol/packet.h"

std::atomic<int> sendingGuard{0};
std::atomic<uint16_t> firstPass{1};

static int RealDeleteUnit(uint32_t position) { return DeleteUnit(position); }
static int RealNetworkMayBeUsed() {
  return !clientSettings.askBeforeConnecting || clientSettings.networkInUse;
}
static void RealClock(VarnTime* now) { VarnSystemClock(now); }
static int RealCoreIsRunning() { return coreRunning ? 1 : 0; }
static int RealSignalCore(uint32_t signal) { return SignalCore(static_cast<int>(signal)); }

const QueueServices REAL_QUEUE_SERVICES = {
    GetWork,        SendResultsToWorkServer, SendResultsToCollectionServer,
    RealDeleteUnit, AskBeforeNetworking,     RealNetworkMayBeUsed,
    RealClock,      RealCoreIsRunning,       RealSignalCore,
};
QueueServices queueServices = REAL_QUEUE_SERVICES;

// Send-thread pause between passes: six hours.
static const uint64_t SEND_INTERVAL_MS = 21600000;

int FindUnit(WorkQueue* queue, uint32_t state, uint32_t* position) {
  const uint32_t start = *position >= QUEUE_SLOTS - 1 ? 0 : *position + 1;
  QueueLockScope lock;
  for (uint32_t i = 0; i < QUEUE_SLOTS; i++) {
    const uint32_t p = (start + i) % QUEUE_SLOTS;
    if (queue->slots[p].state == state) {
      *position = p;
      return 0;
    }
  }
  return -1;
}

uint32_t CountUnits(WorkQueue* queue, uint32_t state) {
  QueueLockScope lock;
  uint32_t count = 0;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++)
    if (queue->slots[p].state == state) count++;
  return count;
}

int EmptySlot(WorkQueue* queue, uint32_t position) {
  if (position >= QUEUE_SLOTS) return -1;
  QueueLockScope lock;
  queue->slots[position].state = UNIT_EMPTY;
  queue->slots[position].failedUploads = 0;
  return SaveQueue(queue);
}

int FindOldestUnit(WorkQueue* queue, uint32_t* position) {
  const bool deadlinesEnforced = DeadlinesEnforced() != 0;
  VarnTime now;
  queueServices.clock(&now);
  bool found = false;
  bool foundExpired = false;
  VarnTime best = {0, 0};
  QueueLockScope lock;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    const WorkUnitRecord* unit = &queue->slots[p];
    if (unit->state == UNIT_EMPTY) continue;
    // A result still in time may yet count: it is never given up for new work.
    const bool expired = unit->state == UNIT_DONE && deadlinesEnforced && unit->hasDeadline == 1 &&
                         DeadlinePassed(unit->deadline);
    if (unit->state == UNIT_DONE && !expired) continue;
    // Neither is a unit from the future (a clock set back) taken as older than now.
    if (!expired && !VarnTimeLater(now, unit->downloadTime)) continue;
    if (found && foundExpired && !expired) continue;
    if (found && foundExpired == expired && !VarnTimeLater(best, unit->downloadTime)) continue;
    found = true;
    foundExpired = expired;
    best = unit->downloadTime;
    *position = p;
  }
  return found ? 0 : -1;
}

int PurgeQueue(WorkQueue* queue) {
  int result = 0;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    LockQueue();
    const bool finished = queue->slots[p].state == UNIT_DONE;
    UnlockQueue();
    if (finished) continue;  // a finished result is worth returning whatever went wrong
    if (queueServices.deleteUnit(p) != 0) result = -1;
  }
  return result;
}

// The unit's data or result file name in the work directory.
static void UnitFileName(char* out, size_t size, const char* base, uint32_t position) {
  snprintf(out, size, "%s%s_%02d.dat", WORK_DIR, base, static_cast<int>(position));
}

// Frees a slot of a full queue for a new unit: a result past its deadline or an unfinished
// unit is given up; while every slot holds a result that may still count, the results are
// returned, with the retry back-off between attempts, until one goes. 0 and *slot.
static int MakeRoom(WorkQueue* queue, uint32_t* slot) {
  const uint32_t start = *slot;
  bool waiting = false;
  for (;;) {
    {
      QueueLockScope lock;
      *slot = start;
      if (FindUnit(queue, UNIT_EMPTY, slot) == 0) return 0;
      if (FindOldestUnit(queue, slot) == 0) {
        LogMessage(3, "- Work queue full. Deleting oldest item\n");
        // A failed save is logged and made good by the next one; the slot is free in memory.
        EmptySlot(queue, *slot);
        return 0;
      }
    }
    if (!waiting) {
      LogMessage(3,
                 "- Work queue full of results waiting to be returned. No new work until one "
                 "is returned.\n");
      RetryBackoff(BACKOFF_FIRST_WAIT_MS, BACKOFF_LIMIT_MS, BACKOFF_JITTER_MS);
      waiting = true;
    }
    RetryBackoff(0, 0, 0);
    queueServices.askBeforeNetworking("upload results");
    ReturnAllUnits(queue);
  }
}

int FetchUnit(WorkQueue* queue, int wait, uint32_t* position) {
  uint32_t slot = *position;
  if (wait ? MakeRoom(queue, &slot) != 0 : FindUnit(queue, UNIT_EMPTY, &slot) != 0) return -1;
  {
    QueueLockScope lock;
    memset(&queue->slots[slot], 0, sizeof(WorkUnitRecord));
    queue->slots[slot].state = UNIT_FETCHING;
  }

  char fileName[64];
  UnitFileName(fileName, sizeof(fileName), "wudata", slot);
  WorkUnitRecord unit;
  memset(&unit, 0, sizeof(unit));
  if (wait) {
    RetryBackoff(BACKOFF_FIRST_WAIT_MS, BACKOFF_LIMIT_MS, BACKOFF_JITTER_MS);
    int attempt = 1;
    while (queueServices.getWork(&unit, fileName, queue) != 0) {
      LogMessage(3,
                 "- Attempt #%d  to get work failed, and no other work to do.\n"
                 "             Waiting before retry.\n",
                 attempt);
      attempt = RetryBackoff(0, 0, 0) + 1;
      memset(&unit, 0, sizeof(unit));
    }
  } else if (queueServices.getWork(&unit, fileName, queue) != 0) {
    // Give the slot back, so that a failed download does not take it for the rest of the run.
    QueueLockScope lock;
    if (queue->slots[slot].state == UNIT_FETCHING) queue->slots[slot].state = UNIT_EMPTY;
    return -1;
  }

  QueueLockScope lock;
  unit.state = UNIT_READY;
  unit.failedUploads = 0;
  queue->slots[slot] = unit;
  *position = slot;
  return 0;
}

int GetNextUnit(WorkQueue* queue, uint32_t* position, int forceFetch, int keepPosition) {
  uint32_t choice = *position;
  const bool haveReady = FindUnit(queue, UNIT_READY, &choice) == 0;
  if (forceFetch || !haveReady) {
    const bool batch = clientSettings.batchMode;
    LogMessage(3, batch ? "- Preparing to get new work units...\n"
                        : "- Preparing to get new work unit...\n");
    queueServices.askBeforeNetworking("download unit");
    uint32_t fetched = 0;
    if (FetchUnit(queue, !haveReady, &choice) == 0)
      fetched = 1;
    else if (!haveReady)
      return -1;
    if (batch && clientSettings.clientType == 2) {
      for (int i = 0; i < 9 && FetchUnit(queue, 0, &choice) == 0; i++) fetched++;
      LogMessage(5, "Got %u more work units.\n", fetched);
    }
  }
  QueueLockScope lock;
  if (!keepPosition) {
    queue->current = choice;
    *position = choice;
  }
  SaveQueue(queue);
  return 0;
}

// Whether the slot still holds the unit `copy` was taken from.
static bool SameUnit(const WorkUnitRecord* slot, const WorkUnitRecord* copy) {
  return slot->state == UNIT_DONE &&
         memcmp(&slot->downloadTime, &copy->downloadTime, sizeof(VarnTime)) == 0 &&
         memcmp(slot->assignment, copy->assignment, sizeof(slot->assignment)) == 0;
}

// Empties the slot if it still holds the unit of `copy`.
static void DropUnit(WorkQueue* queue, uint32_t position, const WorkUnitRecord* copy) {
  QueueLockScope lock;
  if (SameUnit(&queue->slots[position], copy)) EmptySlot(queue, position);
}

// Upload results: accepted; not tried (bad position, unit not DONE); tried and failed.
static const int UPLOAD_ACCEPTED = 0;
static const int UPLOAD_NOT_TRIED = -2;
static const int UPLOAD_FAILED = -1;

// The upload of ReturnUnit once the guard is held.
static int Upload(WorkQueue* queue, uint32_t position) {
  if (position >= QUEUE_SLOTS) {
    LogMessage(6, "- Error: Bad queue index while trying to send finished unit\n");
    return UPLOAD_NOT_TRIED;
  }
  WorkUnitRecord unit;
  {
    QueueLockScope lock;
    if (queue->slots[position].state != UNIT_DONE) {
      LogMessage(6, "- Warning: Asked to send unfinished unit to server\n");
      return UPLOAD_NOT_TRIED;
    }
    unit = queue->slots[position];
  }
  char fileName[64];
  UnitFileName(fileName, sizeof(fileName), "wuresults", position);
  int accepted = 0;
  switch (queueServices.sendToWorkServer(&unit, fileName, queue)) {
    case SEND_ACCEPTED:
      accepted = 1;
      break;
    case SEND_BAD_RESULT:
      LogMessage(3, "- Error: Could not read unit %02d file. Removing from queue.\n",
                 static_cast<int>(position));
      DropUnit(queue, position, &unit);
      return UPLOAD_FAILED;
    case SEND_REFUSED:
      DropUnit(queue, position, &unit);
      return UPLOAD_FAILED;
    default: {
      VarnTimeDate finished;
      VarnTimeDecode(&finished, unit.finishTime);
      LogMessage(3, "- Error: Could not transmit unit %02d (completed %s %u) to work server.\n",
                 static_cast<int>(position), VarnMonthNames[finished.month % 12], finished.day + 1);
      unit.failedUploads++;
      {
        QueueLockScope lock;
        WorkUnitRecord* slot = &queue->slots[position];
        if (SameUnit(slot, &unit)) slot->failedUploads = unit.failedUploads;
      }
      LogMessage(9, "- %i failed uploads of this unit.\n", static_cast<int>(unit.failedUploads));
      WorkPacketHeader header;
      ReadWorkHeader(&header, unit.assignment, PACKET_STORED);
      if (unit.failedUploads > 1 && header.collectionServer != 0) {
        if (queueServices.sendToCollectionServer(&unit, fileName, queue) == SEND_FAILED) {
          LogMessage(3, "  Could not transmit unit %.02d to Collection server; keeping in queue.\n",
                     static_cast<int>(position));
        } else {
          LogMessage(3, "  Successfully sent unit %.02d to Collection server.\n",
                     static_cast<int>(position));
          accepted = 1;
        }
      } else {
        LogMessage(3, "  Keeping unit %.02d in queue.\n", static_cast<int>(position));
      }
    }
  }
  if (!accepted) return UPLOAD_FAILED;
  bool saved = true;
  {
    QueueLockScope lock;
    WorkUnitRecord* slot = &queue->slots[position];
    if (SameUnit(slot, &unit)) {
      slot->state = UNIT_EMPTY;
      saved = SaveQueue(queue) == 0;
      VarnFileDelete(fileName);
    }
  }
  // The count follows the saved queue: a stop in between may miss a count, but a result the
  // server has taken is never sent (and counted) again.
  if (saved && unit.finishedNormally == 1) CountCompletedUnit();
  return UPLOAD_ACCEPTED;
}

int ReturnUnit(WorkQueue* queue, uint32_t position) {
  if (sendingGuard.exchange(1) != 0) {
    LogMessage(9, "- Already sending work\n");
    return -1;
  }
  const int result = Upload(queue, position);
  sendingGuard = 0;
  if (result == UPLOAD_FAILED) SaveQueue(queue);
  return result == UPLOAD_ACCEPTED ? 0 : -1;
}

int ReturnAllUnits(WorkQueue* queue) {
  LogMessage(6, "Trying to send all finished work units\n");
  uint32_t sent = 0, total = 0;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    LockQueue();
    const bool done = queue->slots[p].state == UNIT_DONE;
    UnlockQueue();
    if (!done) continue;
    total++;
    if (ReturnUnit(queue, p) == 0) sent++;
  }
  if (total == 0)
    LogMessage(6, "+ No unsent completed units remaining.\n");
  else
    LogMessage(6, "+ Sent %u of %u completed units to the server\n", sent, total);
  return sent == total ? 0 : -1;
}

void SendThreadPass(WorkQueue* queue) {
  CheckDeadlines(queue);
  if (firstPass || queueServices.networkMayBeUsed()) {
    LogMessage(6, "- Autosending finished units...\n");
    ReturnAllUnits(queue);
    LogMessage(6, "- Autosend completed\n");
  }
  firstPass = 0;
}

void SendThreadMain(void* queue) {
  for (;;) {
    SendThreadPass(static_cast<WorkQueue*>(queue));
    VarnSleep(ClientWaitMs(SEND_INTERVAL_MS));
  }
}

int StartSendThread(WorkQueue* queue) {
  return VarnThreadBegin(nullptr, SendThreadMain, queue, SEND_THREAD_STACK_SIZE) == 0 ? 0 : -1;
}

int DeleteUnit(uint32_t position) {
  if (workQueue == nullptr || position >= QUEUE_SLOTS) return -1;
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

  const char* reason = "Core file absent";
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

void CleanQueue(WorkQueue* queue) {
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    LockQueue();
    const uint32_t state = queue->slots[p].state;
    UnlockQueue();
    if (state <= UNIT_ACTIVE) continue;
    if (state == UNIT_FETCHING)
      LogMessage(3, "Deleting incompletely fetched item (%u) from queue position #%u\n", state, p);
    else
      LogMessage(3, "Deleting unknown item (%u) from queue position #%u\n", state, p);
    queueServices.deleteUnit(p);
  }
}
