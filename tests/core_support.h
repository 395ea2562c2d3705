// tests/core_support.h: what the core-launch tests share: a private working directory with a
// work/ folder, its own log and queue, the steered core installed as a core program file, a
// core run on a thread of its own, and waiting for what the core writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "client/client_state.h"
#include "client/command_line.h"
#include "client/core_monitor.h"
#include "client/core_process.h"
#include "client/core_run.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "lib/os_thread.h"
#include "platform/spawn.h"
#include "protocol/packet.h"
#include "tests/test_support.h"

namespace coretest {

// The client's waits shrink fifty-fold: the exit-code poll to 40 ms, a monitor pass to 10 ms,
// the minute between battery checks to about a second. Set before the first wait.
static const int kWaitDivisor = setenv("CALYXA_WAIT_DIVISOR", "50", 1);

// Longest wait for something a core should do; reaching it fails the test instead of hanging.
// Generous: cores run in the idle scheduling class, which a busy machine starves.
constexpr int kPatienceMs = 120000;

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Waits until `path` exists (and, with `needle`, contains it): false after kPatienceMs.
inline bool WaitFor(const std::string& path, const std::string& needle = "") {
  for (int waited = 0; waited < kPatienceMs; waited += 5) {
    if (FileExists(path) && (needle.empty() || ReadFile(path).find(needle) != std::string::npos))
      return true;
    usleep(5000);
  }
  return false;
}

// The key=value lines of the steered core's report.
inline std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> facts;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return facts;
}

// Copies the steered core to `name` in the working directory, executable.
inline void InstallCore(const std::string& name) {
  WriteFile(name, ReadFile(CLX_STEERED_CORE));
  chmod(name.c_str(), 0755);
}

// A READY unit of `coreType` for slot `position`.
inline WorkUnitRecord MakeUnit(uint32_t coreType, uint32_t state = UNIT_READY) {
  WorkUnitRecord unit;
  memset(&unit, 0, sizeof(unit));
  unit.state = state;
  WorkPacketHeader header;
  memset(&header, 0, sizeof(header));
  header.coreType = coreType;
  WriteWorkHeader(header, unit.assignment, PACKET_STORED);
  unit.packetLimit = DEFAULT_PACKET_LIMIT;
  return unit;
}

inline std::string Pid() { return std::to_string(static_cast<unsigned>(VarnProcessId())); }

// Whether mpiexec is on PATH.
inline bool HaveMpiexec() { return system("command -v mpiexec >/dev/null 2>&1") == 0; }

// The two ways a core is started: directly, and through mpiexec (a processor count is set).
struct Launch {
  const char* name;
  uint64_t processors;
};
constexpr Launch kLaunches[] = {{"direct", 0}, {"mpiexec", 2}};

// RunCore on a thread of its own, so that the test can act on the running core.
struct CoreRun {
  std::thread thread;
  std::atomic<int> done{0};
  uint32_t exitCode = 0;

  void Start(const std::string& program, const std::string& suffix, int cleanup = 0) {
    thread = std::thread([this, program, suffix, cleanup] {
      exitCode = RunCore(program.c_str(), 0xa2, "work/", suffix.c_str(), cleanup);
      done = 1;
    });
  }
  // Waits until RunCore counts the core as running (it may have written files before that).
  bool Started() {
    for (int waited = 0; !coreRunning && !done && waited < kPatienceMs; waited++) usleep(1000);
    return coreRunning == 1;
  }
  // The exit code once the core has ended; a core that outlives kPatienceMs is killed.
  uint32_t Finish() {
    for (int waited = 0; !done && waited < kPatienceMs; waited += 5) usleep(5000);
    if (!done) {
      ADD_FAILURE() << "the core did not end";
      PlatformProcessKill(coreProcessId);
    }
    if (thread.joinable()) thread.join();
    return exitCode;
  }
  ~CoreRun() {
    if (thread.joinable()) Finish();
  }
};

// A private working directory with work/, a log, a queue and the steered core as
// ClxCore_a2.exe; default settings at verbosity 3.
class CoreDirTest : public testsupport::TempDirTest {
 protected:
  CoreDirTest() : TempDirTest("clx-core", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mkdir("work", 0755), 0);
    InstallCore("ClxCore_a2.exe");
    ResetClientState();
    clientSettings.cpuUsage = 100;
    clientSettings.checkpointMinutes = 15;
    clientSettings.machineId = 1;
    unsetenv("STEERED_CORE_PLAN");
    unsetenv("STEERED_CORE_CLEANUP_PLAN");
    workQueue = CreateQueue();
    ASSERT_NE(workQueue, nullptr);
    OpenLog();
  }
  void TearDown() override {
    CloseLog();
    FreeQueue(workQueue);
    workQueue = nullptr;
    unsetenv("CALYXA_POWER_SUPPLY");
    TempDirTest::TearDown();
  }
  std::string Log() { return ReadFile(LOG_FILE_NAME); }
  // Sets the processor count for `launch`; fails the test when mpiexec is missing.
  bool Use(const Launch& launch) {
    clientSettings.processors = launch.processors;
    if (launch.processors > 0 && !HaveMpiexec()) {
      ADD_FAILURE() << "mpiexec is missing (scripts/deps installs MPICH)";
      return false;
    }
    return true;
  }
  static void Plan(const std::string& steps) { setenv("STEERED_CORE_PLAN", steps.c_str(), 1); }
};

}  // namespace coretest
