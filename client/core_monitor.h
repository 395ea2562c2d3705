// The core monitor: a thread beside each normal core run that echoes the core's log into the
// client's log, refreshes unitinfo.txt from the core's progress record when the core reports
// progress (running the deadline interrupt first), and pauses the core while the machine runs on
// battery when the `battery` setting asks for it. Pausing and resuming is a toggle: signal 15.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/file_watch.h"
#include "protocol/core_contract.h"

// Waits of the monitor in milliseconds (shortened for tests through ClientWaitMs): between
// passes over the core log (and tries to open it until the core has made it) where the system
// cannot tell the monitor when the log changes, and while the core is paused; and the passes
// that make up the time between battery checks.
constexpr uint64_t MONITOR_PASS_MS = 500;
constexpr uint32_t MONITOR_BATTERY_PASSES = 120;

// `pauseReason` while the core is paused because of the battery.
constexpr int PAUSE_REASON_BATTERY = 2;

// Shared between RunCore and its monitor thread. CoreMonitorStop cuts the monitor's wait short
// through `watch` or `wake`; `wake` also tells the stopper when `finished` is set.
struct CoreMonitorRecord {
  std::atomic<int> stop;      // set by RunCore once the core has exited
  std::atomic<int> finished;  // set by the monitor when it is done
  char logPath[256];          // the core log, work/logfile_pp.txt
  std::mutex lock;            // guards `watch` and the changes of `stop` and `finished`
  std::condition_variable wake;
  PlatformFileWatch* watch = nullptr;  // the monitor's watch on the log while it has one
  // For those who wait on the monitor (tests): 1 while it waits between passes, and the passes
  // it has ended.
  std::atomic<int> waiting{0};
  std::atomic<uint64_t> passes{0};
};

// 1 while the core is paused (flipped by PauseToggle); lives for the whole process.
extern std::atomic<int> corePaused;
// PAUSE_REASON_BATTERY while paused because of the battery, else 0.
extern std::atomic<int> pauseReason;

// Forgets the progress record kept from an earlier core run (RunCore, at each normal start), so
// that a core is paused only once it has reported progress itself.
void ClearProgress();
// The step count of the last progress record read, 0 when none was read during this run.
uint32_t ProgressSteps();

// Thread entry of the monitor; `record` is a CoreMonitorRecord.
void CoreMonitorMain(void* record);
// Tells the monitor to stop at once (it echoes what the core log still holds and sets
// `finished`); CoreMonitorEnd also waits until it is done.
void CoreMonitorStop(CoreMonitorRecord* record);
void CoreMonitorEnd(CoreMonitorRecord* record);
// Runs the deadline interrupt and refreshes unitinfo.txt from the current unit's progress
// record: 0 when the status file was refreshed, -1 otherwise.
int ProgressCheck();
// Sends signal 15 to the running core and flips corePaused when a core runs and has reported
// progress: 1 when sent, 0 when there was nothing to toggle.
int PauseToggle();
// 1 when the machine runs on battery, else 0 (also when the status cannot be read, which is
// logged at level 6).
int OnBattery();
// The battery check of the monitor: pauses a running core on battery, resumes a paused one on
// mains power.
void BatteryCheck();
