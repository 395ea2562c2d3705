// The core monitor thread, the progress check, the pause toggle and the battery pause.
#include "client/core_monitor.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/core_process.h"
#include "client/deadline.h"
#include "client/log.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "client/status.h"
#include "client/wait.h"
#include "lib/os_file.h"
#include "lib/os_signal.h"
#include "lib/os_thread.h"
#include "platform/power.h"

std::atomic<int> corePaused{0};
std::atomic<int> pauseReason{0};

// The last complete progress record read. The monitor writes it; the pause toggle (also called
// from the service control) reads its step count.
static uint8_t progressBuffer[PROGRESS_RECORD_SIZE];
static std::mutex progressLock;

// Longest core log line taken in one piece.
static constexpr int MONITOR_LINE_SIZE = 999;

void ClearProgress() {
  std::lock_guard<std::mutex> hold(progressLock);
  std::memset(progressBuffer, 0, sizeof progressBuffer);
}

uint32_t ProgressSteps() {
  std::lock_guard<std::mutex> hold(progressLock);
  return LoadLittle32(progressBuffer + PROGRESS_OFFSET_STEPS);
}

// Whether a core log line reports progress.
static bool ReportsProgress(const char* line) {
  return std::strncmp(line, "Finished", 8) == 0 || std::strncmp(line, "Completed", 9) == 0 ||
         std::strncmp(line, "Writing local files", 19) == 0;
}

// One line of the core log into the client's log (a CR LF end as a line feed); with `checks`, a
// progress line runs the progress check.
static void EchoLine(char* line, size_t length, bool checks) {
  line[length] = '\0';
  if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
    line[length - 2] = '\n';
    line[length - 1] = '\0';
  }
  LogMessage(3, "%s", line);
  if (checks && ReportsProgress(line)) ProgressCheck();
}

// Copies every line now in the core log into the client's log, read on from where the last pass
// ended: each line up to its line feed, a longer one in pieces of MONITOR_LINE_SIZE - 1 bytes,
// and what the log ends with (a line still being written) as it stands.
static void EchoLines(VarnFile* coreLog, bool checks) {
  char line[MONITOR_LINE_SIZE];
  size_t length = 0;
  char block[4096];
  for (;;) {
    uint64_t got = 0;
    if (VarnFileRead(block, &got, coreLog, sizeof block) != 0 || got == 0) break;
    for (uint64_t i = 0; i < got; i++) {
      line[length++] = block[i];
      if (block[i] == '\n' || length == sizeof line - 1) {
        EchoLine(line, length, checks);
        length = 0;
      }
    }
  }
  if (length > 0) EchoLine(line, length, checks);
}

// Sleeps up to `milliseconds` (PLATFORM_FILE_WATCH_FOREVER: no limit, only with a watch), less
// when the core log changes or the record is stopped meanwhile.
static void MonitorWait(CoreMonitorRecord* record, PlatformFileWatch* watch,
                        uint64_t milliseconds) {
  record->waiting = 1;
  if (watch != nullptr) {
    PlatformFileWatchWait(watch, static_cast<uint32_t>(milliseconds));
  } else {
    std::unique_lock<std::mutex> hold(record->lock);
    record->wake.wait_for(hold, std::chrono::milliseconds(milliseconds),
                          [record] { return record->stop.load() != 0; });
  }
  record->waiting = 0;
  record->passes++;
}

void CoreMonitorMain(void* argument) {
  CoreMonitorRecord* record = static_cast<CoreMonitorRecord*>(argument);
  // With a watch the monitor wakes when the core writes its log; without one it looks once
  // a pass. A paused core is looked at once a pass either way, so that its resume is seen.
  PlatformFileWatch log;
  PlatformFileWatch* watch = PlatformFileWatchOpen(&log, record->logPath) == 0 ? &log : nullptr;
  {
    std::lock_guard<std::mutex> hold(record->lock);
    record->watch = watch;
  }
  const uint64_t pass = ClientWaitMs(MONITOR_PASS_MS);
  const std::chrono::milliseconds batteryPeriod(pass * MONITOR_BATTERY_PASSES);
  VarnFile file = {};
  VarnFile* coreLog = nullptr;
  while (!record->stop) {
    if (VarnFileOpen(&file, record->logPath, VARN_FILE_MODE_READ, VARN_FILE_LOCK_NONE) == 0) {
      coreLog = &file;
      break;
    }
    MonitorWait(record, watch, watch != nullptr ? PLATFORM_FILE_WATCH_FOREVER : pass);
  }
  auto nextBattery = std::chrono::steady_clock::now() + batteryPeriod;
  while (!record->stop) {
    if (!corePaused) EchoLines(coreLog, true);
    uint64_t limit = pass;
    if (watch != nullptr && !corePaused) {
      limit = PLATFORM_FILE_WATCH_FOREVER;
      if (clientSettings.batteryPause) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextBattery - std::chrono::steady_clock::now());
        limit = left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
      }
    }
    MonitorWait(record, watch, limit);
    if (clientSettings.batteryPause && std::chrono::steady_clock::now() >= nextBattery) {
      BatteryCheck();
      nextBattery = std::chrono::steady_clock::now() + batteryPeriod;
    }
  }
  if (coreLog != nullptr) {
    EchoLines(coreLog, false);
    VarnFileClose(coreLog);
  }
  {
    std::lock_guard<std::mutex> hold(record->lock);
    record->watch = nullptr;
    record->finished = 1;
    record->wake.notify_all();
  }
  // The record may be gone from here on. Releasing the watch takes the kernel several
  // milliseconds (it waits for the notification readers to drain), so it is done after the core
  // run is let go rather than on its way.
  PlatformFileWatchClose(&log);
}

void CoreMonitorStop(CoreMonitorRecord* record) {
  std::lock_guard<std::mutex> hold(record->lock);
  record->stop = 1;
  if (record->watch != nullptr) PlatformFileWatchWake(record->watch);
  record->wake.notify_all();
}

void CoreMonitorEnd(CoreMonitorRecord* record) {
  CoreMonitorStop(record);
  std::unique_lock<std::mutex> hold(record->lock);
  record->wake.wait(hold, [record] { return record->finished.load() != 0; });
}

int ProgressCheck() {
  WorkQueue* queue = workQueue;
  if (queue == nullptr) return -1;
  uint32_t position;
  WorkUnitRecord unit;
  {
    QueueLockScope lock;
    position = queue->current;
    if (position >= QUEUE_SLOTS) return -1;
    unit = queue->slots[position];
  }
  if (unit.state != UNIT_ACTIVE && unit.state != UNIT_READY) return -1;
  if (DeadlineInterrupt(queue) != 0) return -1;
  char path[VARN_PATH_MAX + 1];
  std::snprintf(path, sizeof path, "%swuinfo_%02u.dat", WORK_DIR, position);
  uint8_t record[PROGRESS_RECORD_SIZE];
  uint64_t got = 0;
  if (ReadWholeFile(record, sizeof record, &got, path) != 0 || got < sizeof record) return -1;
  {
    std::lock_guard<std::mutex> hold(progressLock);
    std::memcpy(progressBuffer, record, sizeof progressBuffer);
  }
  WriteUnitInfo(record, &unit);
  return 0;
}

int PauseToggle() {
  if (!coreRunning || ProgressSteps() == 0) return 0;
  SignalCore(VARN_SIGNAL_TOGGLE);
  // One step, so that toggles from the monitor and the service control never lose a flip.
  corePaused ^= 1;
  return 1;
}

int OnBattery() {
  uint8_t acLine = PLATFORM_AC_UNKNOWN;
  if (PlatformPowerStatus(&acLine) != 0) {
    LogMessage(6, "- Failed to determine power status.\n");
    return 0;
  }
  return acLine == PLATFORM_AC_OFFLINE ? 1 : 0;
}

void BatteryCheck() {
  if (!corePaused && OnBattery()) {
    if (PauseToggle() == 1) {
      pauseReason = PAUSE_REASON_BATTERY;
      LogMessage(2, "+ Running on battery power. Pausing work until computer is plugged in.\n");
    } else {
      LogMessage(7, "Could not toggle core pause\n");
    }
  } else if (corePaused && !OnBattery()) {
    if (PauseToggle() == 1) {
      if (pauseReason == PAUSE_REASON_BATTERY) LogMessage(2, "+ Off battery, restarting core.\n");
      pauseReason = 0;
    } else {
      LogMessage(7, "Could not toggle core pause.\n");
    }
  }
}
