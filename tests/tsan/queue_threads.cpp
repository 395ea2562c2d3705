// The client thread, the send thread and the core monitor working on one queue at the same
// time, built with ThreadSanitizer: the run must end without a race report, with no slot left
// half-changed and with queue.dat equal to the queue in memory.
#include <thread>

#include "tests/queue_support.h"

namespace queuetest {
namespace {

std::atomic<int> coreRuns{0};
std::atomic<int> uploads{0};

// Every clock reading moves time on by one second, so that units pass their deadlines.
void TickingClock(VarnTime* now) {
  std::lock_guard<std::mutex> hold(fakes().lock);
  fakes().now.seconds++;
  *now = fakes().now;
}

// Every third upload fails; every seventh result is refused for good.
int FlakyUpload(WorkUnitRecord*, const char*, WorkQueue*) {
  const int n = ++uploads;
  if (n % 7 == 0) return 22;
  return n % 3 == 0 ? -1 : 0;
}

int CoreRunning() { return coreRuns.load(); }

TEST_F(QueueTest, ClientSendAndMonitorThreadsShareTheQueue) {
  queueServices.clock = TickingClock;
  queueServices.sendToWorkServer = FlakyUpload;
  queueServices.sendToCollectionServer = FlakyUpload;
  queueServices.coreIsRunning = CoreRunning;
  fakes().delivered = UnitSpec{UNIT_EMPTY, 0, 0xa2, 0x0A000001, 8080, 0x0B000001, 40};
  ASSERT_EQ(SaveQueue(queue), 0);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) SendThreadPass(queue);
  });
  std::thread monitor([&] {
    while (!stop) {
      DeadlineInterrupt(queue);
      std::this_thread::yield();
    }
  });

  // The client thread's work loop, cut down to its queue steps.
  uint32_t position = 0;
  for (int round = 0; round < 300; round++) {
    if (GetNextUnit(queue, &position, round % 5 == 0, 0) != 0) continue;
    {
      QueueLockScope lock;
      queue->slots[position].state = UNIT_ACTIVE;
    }
    coreRuns = 1;
    std::this_thread::yield();
    coreRuns = 0;
    if (deadlineInterrupted.exchange(0)) {
      queueServices.deleteUnit(position);
      continue;
    }
    {
      QueueLockScope lock;
      WorkUnitRecord* unit = &queue->slots[position];
      if (unit->state != UNIT_READY && unit->state != UNIT_ACTIVE) continue;  // swept meanwhile
      unit->state = UNIT_DONE;
      unit->finishedNormally = 1;
      queueServices.clock(&unit->finishTime);
      UpdatePerformanceFraction(queue, position);
      SaveQueue(queue);
    }
    if (ReturnUnit(queue, position) == 0) queueServices.deleteUnit(position);
    if (round % 10 == 0) ReturnAllUnits(queue);
    CheckDeadlines(queue);
  }
  stop = true;
  sender.join();
  monitor.join();

  ASSERT_EQ(SaveQueue(queue), 0);
  EXPECT_EQ(QueueFile(), std::string(reinterpret_cast<char*>(queue), sizeof(WorkQueue)));
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    EXPECT_LE(queue->slots[p].state, UNIT_DONE) << p;  // nothing left FETCHING or ACTIVE
    EXPECT_LE(queue->performanceSamples, 4u);
  }
  EXPECT_GT(uploads.load(), 0);
}

}  // namespace
}  // namespace queuetest
