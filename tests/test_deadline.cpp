// Deadlines: when a deadline has passed, the sweep over waiting units (with and without
// enforcement, and beside a running core), the interrupt of the running core, and the
// performance fraction.
#include "tests/queue_support.h"

namespace queuetest {
namespace {

const uint64_t kMs = 18446744073709551ull;  // one millisecond as a fraction

TEST_F(QueueTest, DeadlinePassedOnlyWhenStrictlyLater) {
  fakes().now = VarnTime{5000, 250 * kMs};
  const struct {
    VarnTime deadline;
    int passed;
  } cases[] = {
      {{5000, 250 * kMs}, 0},  // equal to the millisecond
      {{5000, 249 * kMs}, 1},  // a millisecond earlier
      {{5000, 251 * kMs}, 0}, {{4999, 999 * kMs}, 1}, {{5001, 0}, 0}, {{-1, 0}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeadlinePassed(c.deadline), c.passed)
        << c.deadline.seconds << "." << c.deadline.fraction / kMs;
}

// Units for the sweep at now = 100000: overdue DONE at 7 and 2, overdue READY at 5 and 0,
// overdue ACTIVE at 8, a READY one due later at 3, an overdue one without deadline at 4.
void FillSweepQueue(QueueTest*, WorkQueue* queue) {
  auto put = [queue](uint32_t p, uint32_t state, int64_t downloaded, int32_t length) {
    queue->slots[p] = MakeUnit(UnitSpec{state, downloaded, 0xa2, 1, 80, 0, length});
  };
  put(7, UNIT_DONE, 0, 86400);  // deadline 86400: January 2 00:00
  put(2, UNIT_DONE, 3600, 60);
  put(5, UNIT_READY, 90000, 9999);
  put(0, UNIT_READY, 100, 100);
  put(8, UNIT_ACTIVE, 100, 100);
  put(3, UNIT_READY, 90000, 10001);
  put(4, UNIT_READY, 0, 0);
}

TEST_F(QueueTest, SweepDeletesOverdueDoneThenReadyUnits) {
  FillSweepQueue(this, queue);
  CheckDeadlines(queue);
  // The first deletion saves the queue, which makes the ACTIVE unit READY: it is swept too.
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{2, 7, 0, 5, 8}));
  EXPECT_EQ(queue->slots[3].state, UNIT_READY);
  EXPECT_EQ(queue->slots[4].state, UNIT_READY);
  const std::string log = Log();
  EXPECT_NE(log.find("Unit 7's deadline (January 2 00:00) has passed.\n"), std::string::npos);
  EXPECT_NE(log.find("Unit 2's deadline (January 1 01:01) has passed.\n"), std::string::npos);
  EXPECT_NE(log.find("Unit 5's deadline (January 2 03:46) has passed.\n"), std::string::npos);
  EXPECT_EQ(log.find("Unit 3's"), std::string::npos);
  EXPECT_EQ(log.find("Unit 4's"), std::string::npos);
}

TEST_F(QueueTest, IgnoredDeadlinesAreLoggedOnEverySweepAndNothingIsDeleted) {
  clientSettings.ignoreDeadlines = true;
  FillSweepQueue(this, queue);
  CheckDeadlines(queue);
  CheckDeadlines(queue);
  EXPECT_TRUE(fakes().deleted.empty());
  const std::string log = Log();
  size_t count = 0;
  for (size_t at = log.find("Unit 7's deadline"); at != std::string::npos;
       at = log.find("Unit 7's deadline", at + 1))
    count++;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(CountUnits(queue, UNIT_DONE), 2u);
  EXPECT_EQ(log.find("Unit 8's"), std::string::npos);  // ACTIVE units are not looked at
}

TEST_F(QueueTest, SweepPassesOverTheUnitOfARunningCore) {
  FillSweepQueue(this, queue);
  queue->current = 8;  // the core's unit; the first deletion's save makes it READY
  fakes().coreRunning = 1;
  CheckDeadlines(queue);
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{2, 7, 0, 5}));
  EXPECT_EQ(queue->slots[8].state, UNIT_READY);

  fakes().coreRunning = 0;  // without a core the unit is swept like any other
  CheckDeadlines(queue);
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{2, 7, 0, 5, 8}));
}

TEST_F(QueueTest, SweepPassesOverTheUnitInHandBeforeItsCoreStarts) {
  FillSweepQueue(this, queue);
  queue->current = 8;  // marked ACTIVE, then shown READY by a save; no core yet
  unitInHand = 8;
  CheckDeadlines(queue);
  unitInHand = -1;
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{2, 7, 0, 5}));

  CheckDeadlines(queue);  // let go of, it is swept like any other
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{2, 7, 0, 5, 8}));
}

struct InterruptCase {
  const char* name;
  uint32_t state;
  int coreRunning;
  bool ignore;
  int32_t deadlineLength;  // downloaded at 0; now is 100000
  int result;
};

TEST_F(QueueTest, DeadlineInterruptStopsTheCoreOfAnOverdueUnit) {
  const InterruptCase cases[] = {
      {"overdue ACTIVE unit", UNIT_ACTIVE, 1, false, 50000, 1},
      {"overdue unit made READY by a save", UNIT_READY, 1, false, 50000, 1},
      {"no core running", UNIT_ACTIVE, 0, false, 50000, 0},
      {"deadlines ignored", UNIT_ACTIVE, 1, true, 50000, 0},
      {"deadline not reached", UNIT_ACTIVE, 1, false, 100000, 0},
      {"no deadline", UNIT_ACTIVE, 1, false, 0, 0},
      {"a DONE unit", UNIT_DONE, 1, false, 50000, 0},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logStart = Log().size();
    queue->current = 6;
    Put(6, UnitSpec{c.state, 0, 0xa2, 1, 80, 0, c.deadlineLength});
    fakes().coreRunning = c.coreRunning;
    fakes().signals.clear();
    clientSettings.ignoreDeadlines = c.ignore;
    deadlineInterrupted = 0;

    EXPECT_EQ(DeadlineInterrupt(queue), c.result);
    EXPECT_EQ(deadlineInterrupted.load(), c.result);
    EXPECT_EQ(fakes().signals, c.result ? std::vector<uint32_t>{2} : std::vector<uint32_t>{});
    const std::string log = Log().substr(logStart);
    EXPECT_EQ(log.find("Unit 6's deadline (January 1 13:53) has passed.\n") != std::string::npos,
              c.result == 1);
    EXPECT_EQ(
        log.find("Going to interrupt core and move on to next unit...\n") != std::string::npos,
        c.result == 1);
  }
  EXPECT_EQ(DeadlineInterrupt(nullptr), 0);
}

struct FractionCase {
  const char* name;
  uint32_t hasDeadline;
  int32_t length;
  int64_t elapsed;
  float fractionBefore;
  uint32_t samplesBefore;
  float fractionAfter;
  uint32_t samplesAfter;
  const char* percent;  // the logged line, or null when the sample is ignored
};

TEST_F(QueueTest, PerformanceFraction) {
  const FractionCase cases[] = {
      {"first sample", 1, 86400, 21600, 0.0f, 0, 0.75f, 1,
       "Unit 4 finished with 75 percent of time to deadline remaining.\n"},
      {"fifth sample counts a fifth", 1, 86400, 0, 0.5f, 4, 0.6f, 4,
       "Unit 4 finished with 100 percent of time to deadline remaining.\n"},
      {"third sample", 1, 1000, 200, 0.5f, 2, 0.6f, 3,
       "Unit 4 finished with 80 percent of time to deadline remaining.\n"},
      {"finished exactly at the deadline", 1, 1000, 1000, 0.9f, 1, 0.45f, 2,
       "Unit 4 finished with 0 percent of time to deadline remaining.\n"},
      {"finished after the deadline", 1, 1000, 1001, 0.9f, 1, 0.9f, 1, nullptr},
      {"finish before download", 1, 1000, -1, 0.9f, 1, 0.9f, 1, nullptr},
      {"no deadline", 0, 1000, 10, 0.9f, 1, 0.9f, 1, nullptr},
      {"deadline length 0", 1, 0, 0, 0.9f, 1, 0.9f, 1, nullptr},
  };
  for (const FractionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logStart = Log().size();
    Put(4, UnitSpec{UNIT_DONE, 5000, 0xa2, 1, 80, 0, c.length});
    queue->slots[4].hasDeadline = c.hasDeadline;
    queue->slots[4].finishTime.seconds = 5000 + c.elapsed;
    queue->performanceFraction = c.fractionBefore;
    queue->performanceSamples = c.samplesBefore;
    UpdatePerformanceFraction(queue, 4);
    EXPECT_FLOAT_EQ(queue->performanceFraction, c.fractionAfter);
    EXPECT_EQ(queue->performanceSamples, c.samplesAfter);
    const std::string log = Log().substr(logStart);
    if (c.percent) {
      EXPECT_NE(log.find(c.percent), std::string::npos);
      char updated[64];
      snprintf(updated, sizeof(updated), "Updated performance fraction: %f\n",
               queue->performanceFraction);
      EXPECT_NE(log.find(updated), std::string::npos);
    } else {
      EXPECT_EQ(log.find("finished with"), std::string::npos);
    }
  }
}

// Stored times far apart make no sample: finish minus download does not wrap round into a
// plausible elapsed time.
TEST_F(QueueTest, PerformanceFractionIgnoresTimesTooFarApart) {
  Put(4, UnitSpec{UNIT_DONE, 5000, 0xa2, 1, 80, 0, 1000});
  queue->slots[4].downloadTime.seconds = INT64_MAX - 499;
  queue->slots[4].finishTime.seconds = INT64_MIN;
  queue->performanceFraction = 0.9f;
  queue->performanceSamples = 1;
  UpdatePerformanceFraction(queue, 4);
  EXPECT_FLOAT_EQ(queue->performanceFraction, 0.9f);
  EXPECT_EQ(queue->performanceSamples, 1u);
}

}  // namespace
}  // namespace queuetest
