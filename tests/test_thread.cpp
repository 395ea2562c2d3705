// Tests of threads, mutexes, sleeping and the process id: recursive and non-blocking locking
// seen from a second thread, the abandoned mutex that ends the process, detached threads with
// their stack sizes.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lib/os_thread.h"

namespace {

// Bounds the wait for a started thread's report. A detached thread cannot be joined, so without a
// limit a thread that never runs would block the test for good.
constexpr auto kHangGuard = std::chrono::seconds(30);

// A local VarnMutex starts with whatever the stack held. Clearing its bytes gives every test the
// same start and keeps a leftover value from looking like the initialised mark.
VarnMutex Zeroed() {
  VarnMutex mutex;
  memset(&mutex, 0, sizeof mutex);
  return mutex;
}

// The result of a non-blocking lock tried on another thread (released again when taken).
int TryFromOtherThread(VarnMutex* mutex) {
  // No test expects 99, so a result that was not stored cannot pass for 0 or -1.
  int rc = 99;
  // The mutex is recursive, so a try by the holder itself would succeed. Only another thread can
  // tell whether it is held. The join makes the write to rc visible before it is returned.
  std::thread other([&] {
    rc = VarnMutexLock(mutex, VARN_MUTEX_NONBLOCKING);
    // The unlock has to happen on the thread that took the lock. Ending while still holding it
    // would abandon the mutex, and the next lock would end the whole test process.
    if (rc == 0) VarnMutexUnlock(mutex);
  });
  other.join();
  return rc;
}

TEST(Mutex, InitialisesOnceAndRefusesBadUse) {
  VarnMutex mutex = Zeroed();
  EXPECT_EQ(VarnMutexLock(&mutex, VARN_MUTEX_BLOCKING), -1) << "a zeroed mutex is not initialised";
  EXPECT_EQ(VarnMutexInit(nullptr), -1);
  ASSERT_EQ(VarnMutexInit(&mutex), 0);
  EXPECT_EQ(mutex.initialized, VARN_MUTEX_INITIALIZED);
  ASSERT_EQ(VarnMutexLock(&mutex, VARN_MUTEX_BLOCKING), 0);
  EXPECT_EQ(VarnMutexInit(&mutex), -1) << "a second init";
  // The main thread took its lock before the second init. Had that init put a new system mutex in
  // place, the other thread would find it free and get 0.
  EXPECT_EQ(TryFromOtherThread(&mutex), -1) << "the first system mutex is still the one in use";
  VarnMutexUnlock(&mutex);
  EXPECT_EQ(TryFromOtherThread(&mutex), 0);

  for (uint32_t mode : {0u, 1u, 16u, 241u}) {
    EXPECT_EQ(VarnMutexLock(&mutex, mode), -1) << "mode " << mode;
  }
  // If a refused call had taken the lock anyway, the main thread would now be its holder and this
  // try would give -1.
  EXPECT_EQ(TryFromOtherThread(&mutex), 0) << "a refused mode takes nothing";
  EXPECT_EQ(VarnMutexLock(nullptr, VARN_MUTEX_BLOCKING), -1);
  // There is no result to compare; the check is that the call returns.
  VarnMutexUnlock(nullptr);
}

TEST(Mutex, IsRecursiveAndNonBlockingLocksSeeTheHolder) {
  VarnMutex mutex = Zeroed();
  ASSERT_EQ(VarnMutexInit(&mutex), 0);
  EXPECT_EQ(VarnMutexLock(&mutex, VARN_MUTEX_NONBLOCKING), 0) << "free: taken at once";
  EXPECT_EQ(VarnMutexLock(&mutex, VARN_MUTEX_BLOCKING), 0) << "again by its holder";
  EXPECT_EQ(VarnMutexLock(&mutex, VARN_MUTEX_NONBLOCKING), 0) << "and once more";
  VarnMutexUnlock(&mutex);
  VarnMutexUnlock(&mutex);
  EXPECT_EQ(TryFromOtherThread(&mutex), -1) << "locked three times, unlocked twice: still held";
  VarnMutexUnlock(&mutex);
  EXPECT_EQ(TryFromOtherThread(&mutex), 0);
}

TEST(Mutex, BlockingLockWaitsForTheHolder) {
  VarnMutex mutex = Zeroed();
  ASSERT_EQ(VarnMutexInit(&mutex), 0);
  ASSERT_EQ(VarnMutexLock(&mutex, VARN_MUTEX_BLOCKING), 0);
  // Moves from 0 (not running) to 1 (about to lock), then to 2 (lock taken) or -1 (lock refused).
  std::atomic<int> stage{0};
  std::thread waiter([&] {
    stage = 1;
    int rc = VarnMutexLock(&mutex, VARN_MUTEX_BLOCKING);
    stage = rc == 0 ? 2 : -1;
    VarnMutexUnlock(&mutex);
  });
  while (stage == 0) std::this_thread::yield();
  // The loop above ends once the waiter has announced itself, while this thread still holds the
  // mutex. The stage can therefore be 1 but must not be 2.
  EXPECT_NE(stage.load(), 2) << "not before the holder lets go";
  VarnMutexUnlock(&mutex);
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
}

// A thread that ends holding the mutex leaves it abandoned: the next locker ends the process.
TEST(Mutex, AbandonedMutexEndsTheProcessWithMinusOne) {
  // The expected outcome is the end of the process, so each mode gets a child process of its own.
  for (uint32_t mode : {VARN_MUTEX_BLOCKING, VARN_MUTEX_NONBLOCKING}) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    fflush(stdout);  // the child's exit must flush only what the child printed
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // If the lock hangs instead of ending the child, the alarm signal kills it. WIFEXITED is
      // then false and the test fails rather than waiting forever.
      alarm(20);
      dup2(output[1], 1);
      // Static, so that the lambda below can use it without a capture.
      static VarnMutex mutex;
      memset(&mutex, 0, sizeof mutex);
      // The codes 3 and 4 tell a failed set-up and an unnoticed abandoned mutex apart from the
      // expected 255.
      if (VarnMutexInit(&mutex) != 0) _exit(3);
      std::thread dying([] { VarnMutexLock(&mutex, VARN_MUTEX_BLOCKING); });
      dying.join();
      VarnMutexLock(&mutex, mode);
      _exit(4);  // not reached when the abandoned mutex is noticed
    }
    // read reports the end of the output only when no write end is open, so the parent must close
    // its own copy before the loop.
    close(output[1]);
    std::string printed;
    char chunk[256];
    ssize_t n;
    while ((n = read(output[0], chunk, sizeof chunk)) > 0) printed.append(chunk, n);
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "mode " << mode;
    // Only the low eight bits of an exit status reach the parent, so -1 arrives as 255.
    EXPECT_EQ(WEXITSTATUS(status), 255) << "mode " << mode;
    EXPECT_EQ(printed, "Exit due to thread death in a Mutex\n") << "mode " << mode;
  }
}

// Filled in by the started thread and read by the test once `done` is set. The defaults fail the
// checks: a stack size of 0 is below every bound, and -1 is no valid detach state.
struct ThreadReport {
  void* argument = nullptr;
  size_t stack_size = 0;
  int detach_state = -1;
  std::promise<void> done;
};

void RecordThread(void* argument) {
  ThreadReport* report = static_cast<ThreadReport*>(argument);
  report->argument = argument;
  pthread_attr_t attributes;
  // Reads the attributes the running thread really has, not those that were requested. The call
  // may allocate memory inside the object, hence the destroy.
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &report->stack_size);
    pthread_attr_getdetachstate(&attributes, &report->detach_state);
    pthread_attr_destroy(&attributes);
  }
  // Use more stack than the smallest requested size would hold.
  volatile char scratch[6000];
  memset(const_cast<char*>(scratch), 1, sizeof scratch);
  // Must stay the last use of the report: from here on the test may read the fields and move on to
  // destroy it.
  report->done.set_value();
}

TEST(Thread, StartsDetachedWithTheStackAskedForOrTheSystemMinimum) {
  struct Case {
    uint64_t requested;
    // A lower bound, because the system may give more than was asked. Requests of 4096 and 8192
    // are expected to be raised to PTHREAD_STACK_MIN; for 0 any non-empty stack will do.
    uint64_t at_least;
  } cases[] = {
      {0, 1},
      {4096, static_cast<uint64_t>(PTHREAD_STACK_MIN)},
      {8192, static_cast<uint64_t>(PTHREAD_STACK_MIN)},
      {5242880, 5242880},
  };
  for (const Case& c : cases) {
    ThreadReport report;
    std::future<void> done = report.done.get_future();
    uint64_t id = 0;
    ASSERT_EQ(VarnThreadBegin(&id, RecordThread, &report, c.requested), 0) << c.requested;
    EXPECT_NE(id, 0u);
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready) << c.requested;
    EXPECT_EQ(report.argument, &report);
    EXPECT_GE(report.stack_size, c.at_least) << c.requested;
    EXPECT_EQ(report.detach_state, PTHREAD_CREATE_DETACHED) << c.requested;
  }
  // Starts at 7 so that the 0 below shows the refused call cleared it.
  uint64_t id = 7;
  EXPECT_EQ(VarnThreadBegin(&id, nullptr, nullptr, 0), -1);
  EXPECT_EQ(id, 0u);
}

// The default action of SIGUSR2 would end the process and an ignored signal would interrupt
// nothing, so a handler that does nothing is needed.
void Nothing(int) {}

// An interruption by a signal does not cut the sleep short.
TEST(Sleep, LastsAtLeastTheTimeAskedForEvenWhenInterrupted) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Nothing;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  // The signals are aimed at this thread by name. One sent to the process could be delivered to
  // the interrupter instead and leave the sleep undisturbed.
  pthread_t sleeper = pthread_self();
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    // Five signals about 20 ms apart fall at roughly 20 to 100 ms, inside the sleep of 150 ms. A
    // sleep that gave up at the first would last only about 20 ms.
    for (int i = 0; i < 5 && !stop; i++) {
      usleep(20000);
      pthread_kill(sleeper, SIGUSR2);
    }
  });
  auto start = std::chrono::steady_clock::now();
  VarnSleep(150);
  auto slept = std::chrono::steady_clock::now() - start;
  stop = true;
  // Joining comes before the old handler is put back, since a late signal would otherwise meet the
  // previous action.
  interrupter.join();
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 150);
}

TEST(ProcessId, IsThisProcessAndDiffersInAChild) {
  EXPECT_EQ(VarnProcessId(), static_cast<uint64_t>(getpid()));
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t id = VarnProcessId();
    ssize_t n = write(report[1], &id, sizeof id);
    // _exit leaves without running the parent's exit handlers or flushing its copied output
    // buffers a second time.
    _exit(n == sizeof id ? 0 : 1);
  }
  uint64_t child_id = 0;
  ASSERT_EQ(read(report[0], &child_id, sizeof child_id), static_cast<ssize_t>(sizeof child_id));
  waitpid(child, nullptr, 0);
  close(report[0]);
  close(report[1]);
  EXPECT_EQ(child_id, static_cast<uint64_t>(child));
}

}  // namespace
