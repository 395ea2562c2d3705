// Signals between processes: semaphore names and releases, liveness, the handler table and
// the watcher thread, the reset of a stale pair, and the named semaphores themselves.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "core_support.h"
#include "lib/os_signal.h"
#include "platform/semaphore.h"

using namespace coretest;

namespace {

std::string OwnName(const char* kind) {
  char name[64];
  snprintf(name, sizeof(name), "/%016llX-%s", static_cast<unsigned long long>(VarnProcessId()),
           kind);
  return name;
}

// A raw semaphore made by the test, as another process's pair would be.
struct RawSemaphore {
  std::string name;
  sem_t* handle;
  RawSemaphore(const std::string& n, unsigned count) : name(n) {
    sem_unlink(name.c_str());
    handle = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, count);
  }
  ~RawSemaphore() {
    if (handle != SEM_FAILED) sem_close(handle);
    sem_unlink(name.c_str());
  }
  int Count() {
    int value = -1;
    sem_getvalue(handle, &value);
    return value;
  }
};

TEST(VarnSignalTest, ReleasesTheSemaphoreNamedAfterTheProcess) {
  ASSERT_NE(VarnProcessId(), 1234u);
  struct Case {
    int signal;
    const char* carrier;
    const char* other;
  };
  const Case cases[] = {
      {VARN_SIGNAL_STOP, "/00000000000004D2-SIGTERM", "/00000000000004D2-SIGINT"},
      {VARN_SIGNAL_TOGGLE, "/00000000000004D2-SIGINT", "/00000000000004D2-SIGTERM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carrier);
    RawSemaphore carrier(c.carrier, 0), other(c.other, 0);
    ASSERT_NE(carrier.handle, SEM_FAILED);
    EXPECT_EQ(VarnSignal(1234, c.signal), 0);
    EXPECT_EQ(carrier.Count(), 1);
    EXPECT_EQ(other.Count(), 0);
    // The maximum count is 1: a second release before the first was taken fails.
    EXPECT_EQ(VarnSignal(1234, c.signal), -1);
    EXPECT_EQ(carrier.Count(), 1);
  }
}

TEST(VarnSignalTest, ProcessWithoutSemaphoresOrUnknownSignalGivesMinusOne) {
  uint64_t parent = static_cast<uint64_t>(getppid());  // alive, and has no semaphores
  EXPECT_EQ(VarnSignal(parent, VARN_SIGNAL_STOP), -1);
  EXPECT_EQ(VarnSignal(parent, VARN_SIGNAL_TOGGLE), -1);
  EXPECT_EQ(VarnSignal(parent, 3), -1);
  EXPECT_EQ(VarnSignal(VarnProcessId(), 3), -1);
  EXPECT_EQ(VarnSignalRegister(3, [](int) {}), -1);
}

TEST(VarnSignalTest, SignalZeroTellsLiveFromDead) {
  EXPECT_EQ(VarnSignal(VarnProcessId(), 0), 0);
  EXPECT_EQ(VarnSignal(1, 0), 0);  // init lives, though it belongs to another user maybe
  uint64_t child = 0;
  ASSERT_EQ(PlatformSpawn("sleep 30", &child), 0);
  EXPECT_EQ(VarnSignal(child, 0), 0);
  ASSERT_EQ(PlatformProcessKill(child), 0);
  while (PlatformProcessExitCode(child) == PLATFORM_STILL_ACTIVE) usleep(1000);
  EXPECT_EQ(VarnSignal(child, 0), -1);
  // 0 and ids beyond the system's range never name a process (nor a process group).
  EXPECT_EQ(VarnSignal(0, 0), -1);
  EXPECT_EQ(VarnSignal(uint64_t{1} << 40, 0), -1);
}

TEST(VarnSignalTest, KillEndsAnotherProcess) {
  uint64_t child = 0;
  ASSERT_EQ(PlatformSpawn("sleep 30", &child), 0);
  EXPECT_EQ(VarnSignal(child, VARN_SIGNAL_KILL), 0);
  uint32_t code;
  while ((code = PlatformProcessExitCode(child)) == PLATFORM_STILL_ACTIVE) usleep(1000);
  EXPECT_EQ(code, 128u + 9);
  EXPECT_EQ(VarnSignal(child, VARN_SIGNAL_KILL), -1);
}

// The exit wait ends when the child does, long before its limit (an hour here: a wait that
// missed the end would outlast the test's patience), and leaves the exit code to be read; it
// ends at its limit while the child runs, and at once for an id that names no process.
TEST(PlatformSpawnTest, AwaitExitWakesWhenTheChildEnds) {
  uint64_t child = 0;
  ASSERT_EQ(PlatformSpawn("sleep 30", &child), 0);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    PlatformProcessAwaitExit(child, 3600 * 1000);
    returned = true;
  });
  PlatformProcessAwaitExit(child, 20);
  EXPECT_EQ(PlatformProcessExitCode(child), PLATFORM_STILL_ACTIVE);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(PlatformProcessKill(child), 0);
  for (int waited = 0; !returned && waited < kPatienceMs; waited++) usleep(1000);
  EXPECT_TRUE(returned.load());
  waiter.join();
  EXPECT_EQ(PlatformProcessExitCode(child), 128u + 9);
  PlatformProcessAwaitExit(0, 3600 * 1000);
  PlatformProcessAwaitExit(uint64_t{1} << 40, 3600 * 1000);
}

TEST(VarnSignalDeathTest, KillOfTheOwnProcessExitsWithMinusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(VarnSignal(VarnProcessId(), VARN_SIGNAL_KILL), testing::ExitedWithCode(255), "");
}

std::atomic<int> lastSignal{0};
std::atomic<int> calls{0};
std::thread::id seenThread;

void Record(int signal) {
  seenThread = std::this_thread::get_id();
  lastSignal = signal;
  calls++;
}

bool WaitForCalls(int count) {
  for (int waited = 0; calls < count && waited < kPatienceMs; waited += 1) usleep(1000);
  return calls >= count;
}

TEST(VarnSignalTest, OwnSignalRunsTheHandlerAtOnceOnTheRaisingThread) {
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_TOGGLE, Record), 0);
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_STOP, Record), 0);
  for (int signal : {VARN_SIGNAL_TOGGLE, VARN_SIGNAL_STOP}) {
    calls = 0;
    EXPECT_EQ(VarnSignal(VarnProcessId(), signal), 0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(lastSignal.load(), signal);
    EXPECT_EQ(seenThread, std::this_thread::get_id());
  }
}

TEST(VarnSignalTest, ReleaseFromOutsideRunsTheHandlerOnTheWatcher) {
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_TOGGLE, Record), 0);
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_STOP, Record), 0);
  struct Case {
    const char* kind;
    int signal;
  };
  for (const Case& c : {Case{"SIGINT", VARN_SIGNAL_TOGGLE}, Case{"SIGTERM", VARN_SIGNAL_STOP}}) {
    SCOPED_TRACE(c.kind);
    calls = 0;
    sem_t* own = sem_open(OwnName(c.kind).c_str(), 0);
    ASSERT_NE(own, SEM_FAILED);
    ASSERT_EQ(sem_post(own), 0);
    sem_close(own);
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_EQ(lastSignal.load(), c.signal);
    EXPECT_NE(seenThread, std::this_thread::get_id());
  }
  // Several signals in a row each arrive.
  calls = 0;
  for (int i = 0; i < 3; i++) {
    sem_t* own = sem_open(OwnName("SIGINT").c_str(), 0);
    ASSERT_EQ(sem_post(own), 0);
    sem_close(own);
    ASSERT_TRUE(WaitForCalls(i + 1));
  }
}

// The stop handler releases the toggle semaphore and stays until that release has been taken
// by the toggle watcher: the toggle handler must not start before the stop handler ended.
std::atomic<int> inside{0};
std::atomic<bool> overlapped{false};
std::atomic<int> togglesAfterStop{0};
std::atomic<bool> stopDone{false};

void HoldingStop(int) {
  inside++;
  sem_t* toggle = sem_open(OwnName("SIGINT").c_str(), 0);
  if (toggle != SEM_FAILED) {
    sem_post(toggle);
    int value = 1;
    for (int waited = 0; waited < kPatienceMs && value > 0; waited += 1) {
      sem_getvalue(toggle, &value);
      usleep(1000);
    }
    usleep(20000);  // room for a toggle handler that wrongly runs now to show itself
    sem_close(toggle);
  }
  stopDone = true;
  inside--;
}

void CountToggle(int) {
  if (inside.fetch_add(1) != 0) overlapped = true;
  if (stopDone) togglesAfterStop++;
  inside--;
}

TEST(VarnSignalTest, WatchersNeverRunTwoHandlersAtOnce) {
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_TOGGLE, CountToggle), 0);
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_STOP, HoldingStop), 0);
  sem_t* stop = sem_open(OwnName("SIGTERM").c_str(), 0);
  ASSERT_NE(stop, SEM_FAILED);
  ASSERT_EQ(sem_post(stop), 0);
  sem_close(stop);
  for (int waited = 0; togglesAfterStop == 0 && waited < kPatienceMs; waited += 1) usleep(1000);
  EXPECT_EQ(togglesAfterStop.load(), 1);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_TOGGLE, Record), 0);
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_STOP, Record), 0);
}

TEST(VarnSignalTest, OwnPairIsPrivateToTheUser) {
  ASSERT_EQ(VarnSignalRegister(VARN_SIGNAL_STOP, Record), 0);
  for (const char* kind : {"SIGINT", "SIGTERM"}) {
    struct stat info {};
    std::string path = "/dev/shm/sem." + OwnName(kind).substr(1);
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << kind;
  }
}

TEST(VarnSignalDeathTest, StalePairOfTheOwnIdIsReset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // Left behind with a pending release by an earlier process that had this id.
    sem_t* stale = sem_open(OwnName("SIGTERM").c_str(), O_CREAT, 0600, 1);
    if (stale == SEM_FAILED) exit(2);
    sem_close(stale);
    if (VarnSignalRegister(VARN_SIGNAL_STOP, Record) != 0) exit(3);
    usleep(400 * 1000);  // a few watcher rounds
    if (calls != 0) exit(4);
    sem_t* fresh = sem_open(OwnName("SIGTERM").c_str(), 0);
    int count = -1;
    sem_getvalue(fresh, &count);
    exit(count == 0 ? 0 : 5);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST(VarnSignalDeathTest, PairIsRemovedWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child tells its id through a file named after the test process, its parent.
  auto pidFile = [](pid_t parent) { return "/tmp/clx-signal-pid-" + std::to_string(parent); };
  auto body = [&pidFile] {
    if (VarnSignalRegister(VARN_SIGNAL_STOP, Record) != 0) exit(3);
    WriteFile(pidFile(getppid()), std::to_string(VarnProcessId()));
    exit(0);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
  std::string pid = ReadFile(pidFile(getpid()));
  unlink(pidFile(getpid()).c_str());
  ASSERT_FALSE(pid.empty());
  for (const char* kind : {"SIGINT", "SIGTERM"}) {
    char name[64];
    snprintf(name, sizeof(name), "/%016llX-%s", std::stoull(pid), kind);
    EXPECT_EQ(sem_open(name, 0), SEM_FAILED) << name;
  }
}

TEST(PlatformSemaphoreTest, CountNeverExceedsOneAndWaitsTimeOut) {
  PlatformSemaphore made{}, opened{};
  // Named after this process, so that suites running side by side never share it.
  const std::string ownName = "clx-test-semaphore-" + std::to_string(getpid());
  const char* name = ownName.c_str();
  ASSERT_EQ(PlatformSemaphoreCreate(&made, name), 0);
  ASSERT_EQ(PlatformSemaphoreOpen(&opened, name), 0);
  EXPECT_EQ(PlatformSemaphoreWait(&made, 0), 1);
  EXPECT_EQ(PlatformSemaphoreWait(&made, 20), 1);
  EXPECT_EQ(PlatformSemaphoreRelease(&opened), 0);
  EXPECT_EQ(PlatformSemaphoreRelease(&opened), -1);
  EXPECT_EQ(PlatformSemaphoreWait(&made, 0), 0);
  EXPECT_EQ(PlatformSemaphoreWait(&made, 0), 1);
  PlatformSemaphoreClose(&opened);
  EXPECT_EQ(PlatformSemaphoreRemove(name), 0);
  EXPECT_EQ(PlatformSemaphoreOpen(&opened, name), -1);
  PlatformSemaphoreClose(&made);
  PlatformSemaphore bad{};
  for (const char* invalid : {"", "a/b"}) EXPECT_EQ(PlatformSemaphoreCreate(&bad, invalid), -1);
  EXPECT_EQ(PlatformSemaphoreCreate(&bad, std::string(100, 'n').c_str()), -1);
}

}  // namespace
