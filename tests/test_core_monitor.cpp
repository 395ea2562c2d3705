// The core monitor: echoing the core log, the lines that trigger a progress check, the progress
// check itself with the deadline interrupt, pausing, and the battery pause.
#include <sys/stat.h>

#include "client/deadline.h"
#include "client/queue.h"
#include "client/status.h"
#include "core_support.h"
#include "lib/os_signal.h"
#include "lib/os_time.h"
#include "platform/power.h"

using namespace coretest;

namespace {

// A progress record of `total` steps with `done` of them done.
std::string ProgressRecord(uint32_t total, uint32_t done, size_t size = PROGRESS_RECORD_SIZE) {
  // The fields are written into the full string before it is returned, so the size has to reach
  // past the name and both step counts. 511 still does, which lets a test make a record that is
  // short by one byte and otherwise correct.
  std::string record(size, '\0');
  snprintf(&record[PROGRESS_OFFSET_NAME], 80, "%s", "Monitored unit");
  for (int i = 0; i < 4; i++) {
    // Both counts are little-endian, unlike the fields of a bundle header: 5000 is stored as 88 13
    // 00 00 and 1234 as D2 04 00 00.
    record[PROGRESS_OFFSET_STEPS + i] = static_cast<char>(total >> (8 * i));
    record[PROGRESS_OFFSET_STEPS_DONE + i] = static_cast<char>(done >> (8 * i));
  }
  return record.substr(0, size);
}

// A power-supply directory with one entry per (name, type, online) triple.
struct Supply {
  const char* name;
  const char* type;
  // A null pointer leaves the online file out of the entry.
  const char* online;
};

// Mirrors the layout of the Linux power-supply directory, one subdirectory for each supply with
// small text files that end in a newline.
void MakeSupplies(const std::string& root, std::initializer_list<Supply> supplies) {
  mkdir(root.c_str(), 0755);
  for (const Supply& s : supplies) {
    std::string dir = root + "/" + s.name;
    mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/type", std::string(s.type) + "\n");
    if (s.online != nullptr) WriteFile(dir + "/online", std::string(s.online) + "\n");
  }
}

class MonitorTest : public CoreDirTest {
 protected:
  void SetUp() override {
    CoreDirTest::SetUp();
    workQueue->current = 3;
    workQueue->slots[3] = MakeUnit(0xa2, UNIT_ACTIVE);
    ClearProgress();
  }
  // Runs the monitor on work/logfile_03.txt until `stop` is called.
  void StartMonitor() {
    record_.stop = 0;
    record_.finished = 0;
    snprintf(record_.logPath, sizeof(record_.logPath), "%s", "work/logfile_03.txt");
    ASSERT_EQ(VarnThreadBegin(nullptr, CoreMonitorMain, &record_, 256 * 1024), 0);
  }
  void StopMonitor() {
    CoreMonitorStop(&record_);
    for (int waited = 0; !record_.finished && waited < kPatienceMs; waited++) usleep(1000);
    ASSERT_EQ(record_.finished.load(), 1);
    // The monitor sets `finished` and wakes its stopper under the lock: once the lock is free
    // it is done with the record, which the test may then destroy.
    std::lock_guard<std::mutex> hold(record_.lock);
  }
  // The monitor looks at the pause flag once per pass, before it reads: a line the test sees
  // echoed may still be followed by a read in the same pass. Once the monitor waits again, the
  // pass that echoed it has ended.
  void LetThePassEnd() {
    for (int waited = 0; !record_.waiting && waited < kPatienceMs; waited++) usleep(1000);
    ASSERT_EQ(record_.waiting.load(), 1);
  }
  // Waits until the monitor has ended a pass after `passes` of them.
  void AwaitPassAfter(uint64_t passes) {
    for (int waited = 0; record_.passes <= passes && waited < kPatienceMs; waited++) usleep(1000);
    ASSERT_GT(record_.passes.load(), passes);
  }
  static void AppendCoreLog(const std::string& line) {
    std::ofstream out("work/logfile_03.txt", std::ios::app);
    out << line << "\n";
  }
  CoreMonitorRecord record_;
};

TEST_F(MonitorTest, ProgressLinesRefreshUnitInfoOthersDoNot) {
  struct Case {
    const char* line;
    bool refreshes;
  };
  // The start of a line decides, with its case and any leading blank taken into account. Two of
  // the refused lines stop one letter short of an accepted beginning.
  const Case cases[] = {
      {"Completed 1234 out of 5000 steps", true},
      {"Finished a frame", true},
      {"Writing local files", true},
      {" Completed 1234 out of 5000 steps", false},
      {"completed 1234 out of 5000 steps", false},
      {"Writing local fil", false},
      {"Finishe", false},
      {"Starting the unit", false},
  };
  WriteFile("work/wuinfo_03.dat", ProgressRecord(5000, 1234));
  StartMonitor();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The file is removed before each line, so finding it afterwards proves that this line caused
    // a refresh.
    unlink(UNIT_INFO_NAME);
    AppendCoreLog(c.line);
    // A line's check runs before the next line is echoed.
    std::string marker = "marker " + std::to_string(n++);
    AppendCoreLog(marker);
    ASSERT_TRUE(WaitFor(LOG_FILE_NAME, "] " + marker + "\r\n"));
    EXPECT_NE(Log().find(std::string("] ") + c.line + "\r\n"), std::string::npos);
    EXPECT_EQ(FileExists(UNIT_INFO_NAME), c.refreshes);
  }
  StopMonitor();
  // The total from the record is still held in memory after the monitor has ended.
  EXPECT_EQ(ProgressSteps(), 5000u);
}

TEST_F(MonitorTest, LinesLeftWhenTheCoreEndsAreStillEchoedWithoutCheck) {
  StartMonitor();
  // A whole record is in place, so the missing unit info at the end means that no check ran, not
  // that a check failed.
  WriteFile("work/wuinfo_03.dat", ProgressRecord(10, 1));
  AppendCoreLog("first line");
  ASSERT_TRUE(WaitFor(LOG_FILE_NAME, "] first line\r\n"));
  corePaused = 1;  // nothing more is read during the run
  LetThePassEnd();
  AppendCoreLog("Completed the last step");
  StopMonitor();
  // The pause flag is global and would otherwise stay set beyond this test.
  corePaused = 0;
  EXPECT_NE(Log().find("] Completed the last step\r\n"), std::string::npos);
  EXPECT_FALSE(FileExists(UNIT_INFO_NAME));
}

TEST_F(MonitorTest, CoreLogThatNeverAppearsEndsQuietly) {
  std::string before = Log();
  StartMonitor();
  LetThePassEnd();
  StopMonitor();
  EXPECT_EQ(Log(), before);
}

TEST_F(MonitorTest, PausedCoreLogIsReadAfterTheResume) {
  StartMonitor();
  AppendCoreLog("before the pause");
  ASSERT_TRUE(WaitFor(LOG_FILE_NAME, "] before the pause\r\n"));
  corePaused = 1;
  LetThePassEnd();
  const uint64_t passes = record_.passes;
  AppendCoreLog("written while paused");
  AwaitPassAfter(passes);  // the pass the new line woke, which saw the core paused
  EXPECT_EQ(Log().find("written while paused"), std::string::npos);
  corePaused = 0;
  EXPECT_TRUE(WaitFor(LOG_FILE_NAME, "] written while paused\r\n"));
  StopMonitor();
}

// Where the log's directory cannot be watched (here it does not exist yet when the monitor
// starts), the monitor looks for the log and reads it once a pass, and a stop still ends it.
TEST_F(MonitorTest, WithoutAWatchTheLogIsReadOncePerPass) {
  // Repeats the steps of StartMonitor because the log path differs and its directory must not
  // exist when the thread begins.
  record_.stop = 0;
  record_.finished = 0;
  snprintf(record_.logPath, sizeof(record_.logPath), "%s", "later/logfile_03.txt");
  ASSERT_EQ(VarnThreadBegin(nullptr, CoreMonitorMain, &record_, 256 * 1024), 0);
  ASSERT_EQ(mkdir("later", 0755), 0);
  WriteFile("later/logfile_03.txt", "first line\n");
  ASSERT_TRUE(WaitFor(LOG_FILE_NAME, "] first line\r\n"));
  // The temporary stream closes at the end of the statement, which puts the line into the file.
  std::ofstream("later/logfile_03.txt", std::ios::app) << "second line\n";
  ASSERT_TRUE(WaitFor(LOG_FILE_NAME, "] second line\r\n"));
  StopMonitor();
}

TEST_F(MonitorTest, ProgressCheckNeedsACurrentUnitAndAWholeRecord) {
  struct Case {
    const char* name;
    uint32_t state;
    int recordSize;  // -1: no file
    int expected;
  };
  const Case cases[] = {
      {"active unit, whole record", UNIT_ACTIVE, 512, 0},
      {"ready unit, whole record", UNIT_READY, 512, 0},
      {"record longer than 512", UNIT_ACTIVE, 600, 0},
      {"done unit", UNIT_DONE, 512, -1},
      {"empty slot", UNIT_EMPTY, 512, -1},
      {"short record", UNIT_ACTIVE, 511, -1},
      {"no record", UNIT_ACTIVE, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workQueue->slots[3].state = c.state;
    unlink("work/wuinfo_03.dat");
    unlink(UNIT_INFO_NAME);
    // A size of -1 writes no file at all. 511 is one byte short of a whole record, and in the
    // longer one the 88 extra bytes do no harm.
    if (c.recordSize >= 0)
      WriteFile("work/wuinfo_03.dat",
                ProgressRecord(5000, 1234, static_cast<size_t>(c.recordSize)));
    EXPECT_EQ(ProgressCheck(), c.expected);
    EXPECT_EQ(FileExists(UNIT_INFO_NAME), c.expected == 0);
  }
  std::string info = ReadFile(UNIT_INFO_NAME);
  EXPECT_EQ(info.find("Name: Monitored unit\r\n"), std::string::npos) << "last case wrote none";

  workQueue->slots[3].state = UNIT_ACTIVE;
  WriteFile("work/wuinfo_03.dat", ProgressRecord(5000, 1234));
  ASSERT_EQ(ProgressCheck(), 0);
  info = ReadFile(UNIT_INFO_NAME);
  EXPECT_NE(info.find("Name: Monitored unit\r\n"), std::string::npos) << info;
  // 1234 of 5000 is 24.68 percent, which is cut to 24 and not rounded up; the bar shows two of its
  // ten places filled.
  EXPECT_NE(info.find("Progress: 24%  [||________]\r\n"), std::string::npos) << info;

  // The pointer is cleared after the queue is freed, and the progress check has to notice the
  // missing queue and return -1.
  FreeQueue(workQueue);
  workQueue = nullptr;
  EXPECT_EQ(ProgressCheck(), -1);
}

TEST_F(MonitorTest, PauseToggleNeedsARunningCoreWithProgress) {
  // A stand-in core without semaphores: the toggle's result is not looked at.
  uint64_t standIn = 0;
  ASSERT_EQ(PlatformSpawn("sleep 30", &standIn), 0);
  coreProcessId = standIn;
  struct Case {
    const char* name;
    int running;
    bool progress;
    int expected;
  };
  const Case cases[] = {
      {"no core", 0, true, 0},
      {"core without progress", 1, false, 0},
      {"core with progress", 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Progress and the pause flag are cleared for each case, so that a state reached by one case
    // does not decide the next.
    ClearProgress();
    corePaused = 0;
    if (c.progress) {
      WriteFile("work/wuinfo_03.dat", ProgressRecord(10, 1));
      // The check is what loads the record from the file; writing the file alone would not count
      // as progress.
      ASSERT_EQ(ProgressCheck(), 0);
    }
    coreRunning = c.running;
    EXPECT_EQ(PauseToggle(), c.expected);
    EXPECT_EQ(corePaused.load(), c.expected);
    if (c.expected == 1) {
      // The result says that a toggle took place and not which state was reached: the second call
      // also returns 1 although the core is no longer paused.
      EXPECT_EQ(PauseToggle(), 1);
      EXPECT_EQ(corePaused.load(), 0);
    }
  }
  coreRunning = 0;
  PlatformProcessKill(standIn);
  while (PlatformProcessExitCode(standIn) == PLATFORM_STILL_ACTIVE) usleep(1000);
}

TEST_F(MonitorTest, OnBatteryFollowsTheMainsSupplies) {
  struct Case {
    const char* name;
    std::initializer_list<Supply> supplies;
    uint8_t line;
    int onBattery;
  };
  const Case cases[] = {
      {"mains online", {{"AC", "Mains", "1"}, {"BAT0", "Battery", "1"}}, PLATFORM_AC_ONLINE, 0},
      {"mains offline", {{"AC", "Mains", "0"}, {"BAT0", "Battery", "1"}}, PLATFORM_AC_OFFLINE, 1},
      {"one of two mains online",
       {{"AC0", "Mains", "0"}, {"AC1", "Mains", "1"}},
       PLATFORM_AC_ONLINE,
       0},
      {"no mains supply", {{"BAT0", "Battery", "1"}, {"usb", "USB", "1"}}, PLATFORM_AC_UNKNOWN, 0},
      {"empty directory", {}, PLATFORM_AC_UNKNOWN, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps supplies of an earlier case from being counted.
    std::string root = dir_ + "/power" + std::to_string(n++);
    MakeSupplies(root, c.supplies);
    setenv("CALYXA_POWER_SUPPLY", root.c_str(), 1);
    // Starts with an arbitrary value, so a call that leaves the output unset fails the comparison.
    uint8_t line = 77;
    EXPECT_EQ(PlatformPowerStatus(&line), 0);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(OnBattery(), c.onBattery);
  }
  verbosity = 6;
  setenv("CALYXA_POWER_SUPPLY", (dir_ + "/missing").c_str(), 1);
  // When the power status cannot be read, the client reports that it is not on battery, so an
  // unreadable directory does not pause the work.
  EXPECT_EQ(OnBattery(), 0);
  EXPECT_NE(Log().find("] - Failed to determine power status.\r\n"), std::string::npos);
}

// Adds nothing to the fixture but gives the tests with a running core process a suite name of
// their own.
class MonitoredRunTest : public MonitorTest {};

TEST_F(MonitoredRunTest, CompletedLineOfARealCoreRefreshesUnitInfo) {
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    // The record is written before the log line, because the line triggers the check that reads
    // it. The core then waits for the file go, so the refresh is seen while it is still running.
    Plan("progress:5000:1234;log:Completed 1234 out of 5000 steps;wait:go;exit:100");
    CoreRun run;
    run.Start("ClxCore_a2.exe", "03");
    ASSERT_TRUE(WaitFor(UNIT_INFO_NAME, "Progress: 24%"));
    WriteFile("go", "");
    EXPECT_EQ(run.Finish(), 100u);
    EXPECT_NE(Log().find("] Completed 1234 out of 5000 steps\r\n"), std::string::npos);
    // Gives the next launch a fresh fixture. The last SetUp is matched by the TearDown that the
    // test framework calls after the test.
    TearDown();
    SetUp();
  }
}

TEST_F(MonitoredRunTest, PassedDeadlineInterruptsTheCoreOnProgress) {
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    VarnTime now;
    VarnSystemClock(&now);
    workQueue->slots[3].hasDeadline = 1;
    // One minute in the past, so the deadline has already gone by at the first progress check.
    workQueue->slots[3].deadline.seconds = now.seconds - 60;
    deadlineInterrupted = 0;
    // The progress line comes once the client counts the core as running.
    Plan("report;wait:go;progress:10:1;log:Completed 1 out of 10 steps;hold");
    CoreRun run;
    run.Start("ClxCore_a2.exe", "03");
    ASSERT_TRUE(WaitFor("work/core_report_03.txt"));
    // The core's report can appear before the client marks the core as running, so the flag is
    // awaited separately before the progress line is released.
    for (int waited = 0; !coreRunning && waited < kPatienceMs; waited++) usleep(1000);
    WriteFile("go", "");
    // The plan ends by holding, so the core has no exit of its own and this code shows that it was
    // stopped from outside.
    EXPECT_EQ(run.Finish(), CORE_EXIT_STOPPED) << Log();
    EXPECT_EQ(deadlineInterrupted.load(), 1);
    EXPECT_NE(Log().find("Going to interrupt core and move on to next unit...\r\n"),
              std::string::npos)
        << Log();
    EXPECT_FALSE(FileExists(UNIT_INFO_NAME)) << "an interrupted check refreshes nothing";
    deadlineInterrupted = 0;
    TearDown();
    SetUp();
  }
}

TEST_F(MonitoredRunTest, BatteryPausesTheCoreAfterProgressAndMainsResumesIt) {
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    std::string power = dir_ + "/power";
    MakeSupplies(power, {{"AC", "Mains", "0"}, {"BAT0", "Battery", "1"}});
    setenv("CALYXA_POWER_SUPPLY", power.c_str(), 1);
    clientSettings.batteryPause = true;
    Plan("progress:10:1;log:Completed 1 out of 10 steps;wait:go;log:after go;exit:100");
    CoreRun run;
    run.Start("ClxCore_a2.exe", "03");
    // This file comes from the core process, so it shows that the core itself stopped working and
    // not just that the client set its flag.
    ASSERT_TRUE(WaitFor("work/core_state_03.txt", "paused"));
    EXPECT_EQ(corePaused.load(), 1);
    EXPECT_EQ(pauseReason.load(), PAUSE_REASON_BATTERY);
    EXPECT_NE(
        Log().find("] + Running on battery power. Pausing work until computer is plugged in.\r\n"),
        std::string::npos);
    // The core is still paused at this point, so "after go" appears in the log once mains power
    // has returned and the core has resumed.
    WriteFile("go", "");
    WriteFile(power + "/AC/online", "1\n");
    ASSERT_TRUE(WaitFor("work/core_state_03.txt", "running")) << Log();
    EXPECT_EQ(run.Finish(), 100u);
    EXPECT_EQ(corePaused.load(), 0);
    EXPECT_EQ(pauseReason.load(), 0);
    std::string log = Log();
    EXPECT_NE(log.find("] + Off battery, restarting core.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] after go\r\n"), std::string::npos) << log;
    TearDown();
    SetUp();
  }
}

TEST_F(MonitoredRunTest, BatteryWithoutProgressTogglesNothing) {
  verbosity = 7;
  std::string power = dir_ + "/power";
  MakeSupplies(power, {{"AC", "Mains", "0"}});
  setenv("CALYXA_POWER_SUPPLY", power.c_str(), 1);
  clientSettings.batteryPause = true;
  // A record left by an earlier run does not count for this one.
  WriteFile("work/wuinfo_03.dat", ProgressRecord(10, 1));
  // Loads the old progress into memory, so the run that follows has to discard it by itself for
  // the pause to be refused.
  ASSERT_EQ(ProgressCheck(), 0);
  Plan("log:Starting the unit;wait:go;exit:100");
  CoreRun run;
  run.Start("ClxCore_a2.exe", "03");
  // The message shows that the monitor did try to pause on battery and was turned down for lack of
  // progress.
  ASSERT_TRUE(WaitFor(LOG_FILE_NAME, "] Could not toggle core pause\r\n"));
  WriteFile("go", "");
  EXPECT_EQ(run.Finish(), 100u);
  EXPECT_EQ(corePaused.load(), 0);
  // The paused core in the test above reports its state in this file; its absence here shows that
  // the core was not asked to pause.
  EXPECT_FALSE(FileExists("work/core_state_03.txt"));
}

}  // namespace
