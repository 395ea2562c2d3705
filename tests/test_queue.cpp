// Queue operations: search orders, fetching (also into a full queue and in batches), returning
// results to the work and collection servers, the send thread's pass and the result count.
#include <sys/wait.h>

#include "tests/queue_support.h"

namespace queuetest {
namespace {

struct FindCase {
  const char* name;
  std::vector<uint32_t> readyAt;
  uint32_t from;
  int result;
  uint32_t found;
};

TEST_F(QueueTest, FindUnitSearchesAfterThePositionAndWraps) {
  const FindCase cases[] = {
      {"from 9 the search starts at 0", {0, 9}, 9, 0, 0},
      {"from 3 the slots after it come first", {1, 5}, 3, 0, 5},
      {"from 3 it wraps to the start", {1}, 3, 0, 1},
      {"the given position is looked at last", {3}, 3, 0, 3},
      {"a position above 9 searches from 0", {4, 8}, 12, 0, 4},
      {"none found", {}, 3, -1, 3},
  };
  for (const FindCase& c : cases) {
    for (uint32_t p = 0; p < QUEUE_SLOTS; p++) Put(p, UnitSpec{UNIT_DONE});
    for (uint32_t p : c.readyAt) Put(p, UnitSpec{UNIT_READY});
    uint32_t position = c.from;
    EXPECT_EQ(FindUnit(queue, UNIT_READY, &position), c.result) << c.name;
    EXPECT_EQ(position, c.found) << c.name;
  }
}

TEST_F(QueueTest, EmptySlotKeepsTheOtherFields) {
  Put(4, UnitSpec{UNIT_DONE, 777, 0xa2, 0x01020304});
  queue->slots[4].failedUploads = 3;
  WorkUnitRecord before = queue->slots[4];
  ASSERT_EQ(EmptySlot(queue, 4), 0);
  EXPECT_EQ(queue->slots[4].state, UNIT_EMPTY);
  EXPECT_EQ(queue->slots[4].failedUploads, 0u);
  EXPECT_EQ(memcmp(queue->slots[4].assignment, before.assignment, 512), 0);
  EXPECT_EQ(queue->slots[4].downloadTime.seconds, 777);
  EXPECT_EQ(QueueFile(), std::string(reinterpret_cast<char*>(queue), sizeof(WorkQueue)));
  EXPECT_EQ(EmptySlot(queue, 10), -1);
}

// The slot given up for new work: a result past its deadline first, else the oldest unfinished
// unit; a result that may still count never.
TEST_F(QueueTest, FindOldestUnit) {
  fakes().now = VarnTime{5000, 0};
  struct Slot {
    uint32_t position;
    uint32_t state;
    int64_t downloaded;
    int32_t deadlineLength;  // 0: none
  };
  const struct {
    const char* name;
    std::vector<Slot> slots;
    bool ignoreDeadlines;
    int position;  // -1: none
  } cases[] = {
      {"nothing but EMPTY slots", {}, false, -1},
      {"the oldest unfinished unit, never a result in time",
       {{3, UNIT_READY, 4000, 0},
        {6, UNIT_DONE, 1000, 9000},
        {8, UNIT_READY, 3000, 0},
        {9, UNIT_DONE, 500, 0}},
       false,
       8},
      {"a result past its deadline before any unfinished unit",
       {{3, UNIT_READY, 1000, 0}, {5, UNIT_DONE, 4500, 100}, {7, UNIT_DONE, 4400, 100}},
       false,
       7},
      {"ignored deadlines keep every result",
       {{5, UNIT_DONE, 4500, 100}, {3, UNIT_READY, 4000, 0}},
       true,
       3},
      {"only results that may count",
       {{0, UNIT_DONE, 100, 0}, {1, UNIT_DONE, 200, 90000}},
       false,
       -1},
      {"a unit from the future is not older than now", {{2, UNIT_READY, 6000, 0}}, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t p = 0; p < QUEUE_SLOTS; p++) queue->slots[p] = WorkUnitRecord{};
    queue->slots[1].downloadTime.seconds = 10;  // an EMPTY slot does not count
    for (const Slot& slot : c.slots)
      Put(slot.position,
          UnitSpec{slot.state, slot.downloaded, 0xa2, 0x0A000001, 8080, 0, slot.deadlineLength});
    clientSettings.ignoreDeadlines = c.ignoreDeadlines;
    uint32_t position = 99;
    EXPECT_EQ(FindOldestUnit(queue, &position), c.position < 0 ? -1 : 0);
    EXPECT_EQ(position, c.position < 0 ? 99u : static_cast<uint32_t>(c.position));
  }
  clientSettings.ignoreDeadlines = false;
}

TEST_F(QueueTest, FetchUnitFillsTheNextEmptySlot) {
  Put(0, UnitSpec{UNIT_READY});
  Put(1, UnitSpec{UNIT_DONE});
  fakes().delivered = UnitSpec{UNIT_EMPTY, 0, 0xb4, 0x05060708, 8080, 0, 86400};
  uint32_t position = 0;
  ASSERT_EQ(FetchUnit(queue, 0, &position), 0);
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(fakes().getWorkFiles, (std::vector<std::string>{"work/wudata_02.dat"}));
  const WorkUnitRecord& unit = queue->slots[2];
  EXPECT_EQ(unit.state, UNIT_READY);
  EXPECT_EQ(unit.failedUploads, 0u);
  EXPECT_EQ(unit.hasDeadline, 1u);
  EXPECT_EQ(unit.downloadTime.seconds, fakes().now.seconds);
}

TEST_F(QueueTest, FetchUnitIntoAFullQueue) {
  const int64_t times[] = {900, 500, 700, 300, 800, 600, 400, 350, 650, 999};
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) Put(p, UnitSpec{UNIT_DONE, times[p]});
  Put(7, UnitSpec{UNIT_READY, 350});

  // Without waiting there is no room.
  uint32_t position = 5;
  EXPECT_EQ(FetchUnit(queue, 0, &position), -1);
  EXPECT_EQ(position, 5u);
  EXPECT_TRUE(fakes().getWorkFiles.empty());

  // Waiting gives up the unfinished unit (position 7), not an older result, without deleting
  // its files.
  ASSERT_EQ(FetchUnit(queue, 1, &position), 0);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(fakes().getWorkFiles, (std::vector<std::string>{"work/wudata_07.dat"}));
  EXPECT_TRUE(fakes().deleted.empty());
  EXPECT_TRUE(fakes().workServerFiles.empty());
  EXPECT_EQ(queue->slots[7].state, UNIT_READY);
  EXPECT_EQ(queue->slots[7].downloadTime.seconds, fakes().now.seconds);
  EXPECT_EQ(CountUnits(queue, UNIT_DONE), 9u);
  EXPECT_NE(Log().find("- Work queue full. Deleting oldest item\n"), std::string::npos);
}

// Ten results that cannot be returned yet keep their slots: no work is fetched while the
// uploads fail; once the server takes them, the first free slot gets the new unit.
TEST_F(QueueTest, FullQueueOfResultsIsReturnedBeforeNewWork) {
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) Put(p, UnitSpec{UNIT_DONE, 100 + p});
  // Three passes over the queue fail, then the server takes everything.
  fakes().workServerResults.assign(3 * QUEUE_SLOTS, -1);
  uint32_t position = 4;
  ASSERT_EQ(FetchUnit(queue, 1, &position), 0);
  EXPECT_EQ(fakes().workServerFiles.size(), 4 * QUEUE_SLOTS);
  EXPECT_EQ(fakes().getWorkFiles, (std::vector<std::string>{"work/wudata_05.dat"}));
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(CountUnits(queue, UNIT_DONE), 0u);
  EXPECT_EQ(Log().find("Deleting oldest item"), std::string::npos);
  const std::string log = Log();
  const std::string waiting = "- Work queue full of results waiting to be returned.";
  EXPECT_NE(log.find(waiting), std::string::npos);
  EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << "said once per series";
}

TEST_F(QueueTest, WaitingFetchRetriesUntilWorkArrives) {
  fakes().getWorkResults = {-1, -2, -1};
  uint32_t position = 9;
  ASSERT_EQ(FetchUnit(queue, 1, &position), 0);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(fakes().getWorkFiles.size(), 4u);
  EXPECT_EQ(queue->slots[0].state, UNIT_READY);
  const std::string log = Log();
  for (const char* attempt : {"#1 ", "#2 ", "#3 "})
    EXPECT_NE(log.find(std::string("- Attempt ") + attempt +
                       " to get work failed, and no other work to do.\n"
                       "             Waiting before retry.\n"),
              std::string::npos)
        << attempt;
  EXPECT_EQ(log.find("#4 "), std::string::npos);
}

TEST_F(QueueTest, FailedFetchWithoutWaitingGivesTheSlotBack) {
  fakes().getWorkResults = {-1};
  uint32_t position = 0;
  EXPECT_EQ(FetchUnit(queue, 0, &position), -1);
  EXPECT_EQ(queue->slots[1].state, UNIT_EMPTY);
  EXPECT_EQ(CountUnits(queue, UNIT_EMPTY), 10u);
}

TEST_F(QueueTest, GetNextUnitChoosesOrFetches) {
  // A READY unit is taken without fetching; the current position follows.
  Put(6, UnitSpec{UNIT_READY});
  uint32_t position = 2;
  ASSERT_EQ(GetNextUnit(queue, &position, 0, 0), 0);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(queue->current, 6u);
  EXPECT_TRUE(fakes().getWorkFiles.empty());
  EXPECT_EQ(QueueFile(), std::string(reinterpret_cast<char*>(queue), sizeof(WorkQueue)));

  // A forced fetch moves to the new slot, although a READY unit exists.
  ASSERT_EQ(GetNextUnit(queue, &position, 1, 0), 0);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(queue->current, 7u);
  EXPECT_EQ(fakes().asked, (std::vector<std::string>{"download unit"}));
  EXPECT_NE(Log().find("- Preparing to get new work unit...\n"), std::string::npos);

  // Keeping the position leaves both alone.
  ASSERT_EQ(GetNextUnit(queue, &position, 1, 1), 0);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(queue->current, 7u);
  EXPECT_EQ(queue->slots[8].state, UNIT_READY);

  // A failed forced fetch still leaves the READY unit to work on.
  fakes().getWorkResults = {-1};
  ASSERT_EQ(GetNextUnit(queue, &position, 1, 0), 0);
  EXPECT_EQ(position, 8u);
}

// A queue of results from the future (a clock set back) has nothing to give up: the results
// go back first, then the next unit comes into the first free slot.
TEST_F(QueueTest, GetNextUnitReturnsTheResultsOfAFullQueueBeforeFetching) {
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) Put(p, UnitSpec{UNIT_DONE, 200000});
  uint32_t position = 4;
  EXPECT_EQ(GetNextUnit(queue, &position, 0, 0), 0);
  EXPECT_EQ(fakes().workServerFiles.size(), QUEUE_SLOTS);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(queue->slots[5].state, UNIT_READY);
}

TEST_F(QueueTest, BatchModeFetchesUpToTenUnits) {
  clientSettings.batchMode = true;
  clientSettings.clientType = 2;
  uint32_t position = 0;
  ASSERT_EQ(GetNextUnit(queue, &position, 0, 0), 0);
  EXPECT_EQ(CountUnits(queue, UNIT_READY), 10u);
  EXPECT_EQ(position, 0u);  // the last one fetched: 1, 2, ..., 9, then 0
  EXPECT_NE(Log().find("- Preparing to get new work units...\n"), std::string::npos);
  EXPECT_NE(Log().find("Got 10 more work units.\n"), std::string::npos);

  // The extra fetches do not wait and stop at the first failure.
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) queue->slots[p].state = UNIT_EMPTY;
  Put(5, UnitSpec{UNIT_DONE});
  fakes().getWorkResults = {-1, 0, 0, 0, -1, 0};  // one retry of the waiting fetch
  fakes().getWorkFiles.clear();
  position = 0;
  ASSERT_EQ(GetNextUnit(queue, &position, 0, 0), 0);
  EXPECT_EQ(
      fakes().getWorkFiles,
      (std::vector<std::string>{"work/wudata_01.dat", "work/wudata_01.dat", "work/wudata_02.dat",
                                "work/wudata_03.dat", "work/wudata_04.dat"}));
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(CountUnits(queue, UNIT_READY), 3u);
  EXPECT_NE(Log().find("Got 3 more work units.\n"), std::string::npos);
}

// One ReturnUnit call on the unit at position 3.
struct ReturnCase {
  const char* name;
  uint32_t state;
  uint32_t collectionServer;
  uint32_t failedBefore;
  std::vector<int> workServer;  // results of the work-server upload
  std::vector<int> collection;  // results of the collection-server upload
  int result;
  uint32_t stateAfter;
  uint32_t failedAfter;
  bool resultFileKept;
  size_t collectionCalls;
  std::vector<std::string> logged;
};

// The completed count grows once queue.dat no longer holds the accepted result: when that save
// fails, the count is missed rather than made twice by a second upload after a restart.
TEST_F(QueueTest, AcceptedResultIsCountedOnlyAfterTheQueueIsSaved) {
  VarnConfigFree(&clientConfig);
  VarnConfigLoad(&clientConfig, nullptr);
  for (uint32_t p : {3u, 4u}) {
    Put(p, UnitSpec{UNIT_DONE});
    queue->slots[p].finishedNormally = 1;
  }
  ASSERT_EQ(ReturnUnit(queue, 3), 0);
  EXPECT_EQ(ReadFile(QUEUE_FILE_NAME).substr(8 + 3 * UNIT_RECORD_SIZE, 4), std::string(4, '\0'));
  EXPECT_NE(ReadFile(CONFIG_FILE_NAME).find("local=1\n"), std::string::npos);

  ASSERT_EQ(unlink(QUEUE_FILE_NAME), 0);
  ASSERT_EQ(mkdir(QUEUE_FILE_NAME, 0700), 0);  // no save can replace it
  ASSERT_EQ(ReturnUnit(queue, 4), 0);
  EXPECT_EQ(queue->slots[4].state, UNIT_EMPTY);
  EXPECT_NE(Log().find("- Could not save work queue to disk\n"), std::string::npos);
  EXPECT_NE(ReadFile(CONFIG_FILE_NAME).find("local=1\n"), std::string::npos);
  ASSERT_EQ(rmdir(QUEUE_FILE_NAME), 0);
  VarnConfigFree(&clientConfig);
}

TEST_F(QueueTest, ReturnUnitOutcomes) {
  const ReturnCase cases[] = {
      {"accepted", UNIT_DONE, 0, 0, {0}, {}, 0, UNIT_EMPTY, 0, false, 0, {}},
      {"a READY unit is not sent",
       UNIT_READY,
       0,
       0,
       {},
       {},
       -1,
       UNIT_READY,
       0,
       true,
       0,
       {"- Warning: Asked to send unfinished unit to server\n"}},
      {"unreadable result",
       UNIT_DONE,
       0,
       0,
       {-2},
       {},
       -1,
       UNIT_EMPTY,
       0,
       true,
       0,
       {"- Error: Could not read unit 03 file. Removing from queue.\n"}},
      {"refused for good", UNIT_DONE, 0, 2, {22}, {}, -1, UNIT_EMPTY, 0, true, 0, {}},
      {"first failure keeps the unit",
       UNIT_DONE,
       0x0B000001,
       0,
       {-1},
       {},
       -1,
       UNIT_DONE,
       1,
       true,
       0,
       {"- Error: Could not transmit unit 03 (completed March 1) to work server.\n",
        "- 1 failed uploads of this unit.\n", "  Keeping unit 03 in queue.\n"}},
      {"second failure without a collection server",
       UNIT_DONE,
       0,
       1,
       {-1},
       {},
       -1,
       UNIT_DONE,
       2,
       true,
       0,
       {"  Keeping unit 03 in queue.\n"}},
      {"second failure goes to the collection server",
       UNIT_DONE,
       0x0B000001,
       1,
       {-1},
       {0},
       0,
       UNIT_EMPTY,
       2,
       false,
       1,
       {"  Successfully sent unit 03 to Collection server.\n"}},
      {"a collection server that refuses for good drops the unit",
       UNIT_DONE,
       0x0B000001,
       1,
       {-1},
       {22},
       0,
       UNIT_EMPTY,
       2,
       false,
       1,
       {"  Successfully sent unit 03 to Collection server.\n"}},
      {"the collection server fails too",
       UNIT_DONE,
       0x0B000001,
       4,
       {-1},
       {-1},
       -1,
       UNIT_DONE,
       5,
       true,
       1,
       {"  Could not transmit unit 03 to Collection server; keeping in queue.\n"}},
  };
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logStart = Log().size();
    Put(3, UnitSpec{c.state, 1000, 0xa2, 0x0A000001, 8080, c.collectionServer});
    queue->slots[3].finishTime.seconds = 60 * 86400 + 3600;  // March 1
    queue->slots[3].failedUploads = c.failedBefore;
    WriteFile("work/wuresults_03.dat", "result", 6);
    fakes().workServerResults = c.workServer;
    fakes().collectionResults = c.collection;
    fakes().workServerFiles.clear();
    fakes().collectionFiles.clear();

    EXPECT_EQ(ReturnUnit(queue, 3), c.result);
    EXPECT_EQ(queue->slots[3].state, c.stateAfter);
    if (c.stateAfter != UNIT_EMPTY) {
      EXPECT_EQ(queue->slots[3].failedUploads, c.failedAfter);
    }
    EXPECT_EQ(FileExists("work/wuresults_03.dat"), c.resultFileKept);
    EXPECT_EQ(fakes().workServerFiles.size(), c.state == UNIT_DONE ? 1u : 0u);
    EXPECT_EQ(fakes().collectionFiles.size(), c.collectionCalls);
    if (c.collectionCalls > 0) {
      EXPECT_EQ(fakes().collectionFiles[0], "work/wuresults_03.dat");
    }
    EXPECT_EQ(sendingGuard.load(), 0);
    if (c.state == UNIT_DONE) {  // every upload ends with a save
      EXPECT_EQ(QueueFile(), std::string(reinterpret_cast<char*>(queue), sizeof(WorkQueue)));
    }
    const std::string log = Log().substr(logStart);
    for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(QueueTest, ReturnUnitGuardAndBadPosition) {
  Put(2, UnitSpec{UNIT_DONE});
  EXPECT_EQ(ReturnUnit(queue, 10), -1);
  EXPECT_NE(Log().find("- Error: Bad queue index while trying to send finished unit\n"),
            std::string::npos);
  sendingGuard = 1;
  EXPECT_EQ(ReturnUnit(queue, 2), -1);
  EXPECT_NE(Log().find("- Already sending work\n"), std::string::npos);
  EXPECT_EQ(sendingGuard.load(), 1);  // it belongs to the other upload
  EXPECT_TRUE(fakes().workServerFiles.empty());
  EXPECT_EQ(queue->slots[2].state, UNIT_DONE);
}

TEST_F(QueueTest, AnUploadDoesNotTouchASlotRefilledMeanwhile) {
  Put(3, UnitSpec{UNIT_DONE, 1000});
  WriteFile("work/wuresults_03.dat", "result", 6);
  // While the upload runs, the other thread deletes the unit and a new one finishes there.
  fakes().duringUpload = [this] {
    QueueLockScope lock;
    queue->slots[3] = MakeUnit(UnitSpec{UNIT_DONE, 2000});
  };
  EXPECT_EQ(ReturnUnit(queue, 3), 0);
  EXPECT_EQ(queue->slots[3].state, UNIT_DONE);
  EXPECT_EQ(queue->slots[3].downloadTime.seconds, 2000);
  EXPECT_TRUE(FileExists("work/wuresults_03.dat"));
}

TEST_F(QueueTest, ReturnAllUnitsInPositionOrder) {
  Put(5, UnitSpec{UNIT_DONE});
  Put(0, UnitSpec{UNIT_DONE});
  Put(2, UnitSpec{UNIT_READY});
  EXPECT_EQ(CountUnits(queue, UNIT_DONE), 2u);
  fakes().workServerResults = {0, -1};
  EXPECT_EQ(ReturnAllUnits(queue), -1);
  EXPECT_EQ(fakes().workServerFiles,
            (std::vector<std::string>{"work/wuresults_00.dat", "work/wuresults_05.dat"}));
  EXPECT_NE(Log().find("Trying to send all finished work units\n"), std::string::npos);
  EXPECT_NE(Log().find("+ Sent 1 of 2 completed units to the server\n"), std::string::npos);

  EXPECT_EQ(ReturnAllUnits(queue), 0);  // position 5 now goes through
  EXPECT_EQ(CountUnits(queue, UNIT_DONE), 0u);
  EXPECT_EQ(ReturnAllUnits(queue), 0);
  EXPECT_NE(Log().find("+ No unsent completed units remaining.\n"), std::string::npos);
}

TEST_F(QueueTest, SendThreadPassUsesTheNetworkOnlyWhenAllowed) {
  fakes().networkMayBeUsed = 0;
  Put(1, UnitSpec{UNIT_DONE});
  Put(4, UnitSpec{UNIT_DONE, 10, 0xa2, 1, 80, 0, 100});  // overdue: swept before the sends
  SendThreadPass(queue);                                 // the first pass always sends
  EXPECT_EQ(firstPass.load(), 0);
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{4}));
  EXPECT_EQ(fakes().workServerFiles, (std::vector<std::string>{"work/wuresults_01.dat"}));
  EXPECT_NE(Log().find("- Autosending finished units...\n"), std::string::npos);
  EXPECT_NE(Log().find("- Autosend completed\n"), std::string::npos);

  Put(1, UnitSpec{UNIT_DONE});
  SendThreadPass(queue);  // later passes wait for the network
  EXPECT_EQ(fakes().workServerFiles.size(), 1u);
  fakes().networkMayBeUsed = 1;
  SendThreadPass(queue);
  EXPECT_EQ(fakes().workServerFiles.size(), 2u);
}

// The send thread runs its first pass, uploads and log lines included, on its own stack; a
// child process runs it, as the thread never ends.
TEST_F(QueueTest, SendThreadRunsItsFirstPass) {
  Put(3, UnitSpec{UNIT_DONE});
  Put(5, UnitSpec{UNIT_DONE, 10, 0xa2, 1, 80, 0, 100});
  fakes().workServerResults = {-1};
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (StartSendThread(queue) != 0) _exit(2);
    for (int i = 0; i < 1000 && firstPass; i++) usleep(10000);
    _exit(firstPass ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Unit 5's deadline"), std::string::npos);
  EXPECT_NE(log.find("- Error: Could not transmit unit 03"), std::string::npos);
  EXPECT_NE(log.find("- Autosend completed\n"), std::string::npos);
}

TEST_F(QueueTest, CountResultsForServerReadsTheQueueFile) {
  EXPECT_EQ(CountResultsForServer(0x0A000001), 0u);  // no queue.dat
  Put(0, UnitSpec{UNIT_DONE, 1, 0xa2, 0x0A000001});
  Put(3, UnitSpec{UNIT_DONE, 1, 0xa2, 0x0A000002});
  Put(7, UnitSpec{UNIT_DONE, 1, 0xa2, 0x0A000001});
  Put(8, UnitSpec{UNIT_READY, 1, 0xa2, 0x0A000001});
  ASSERT_EQ(SaveQueue(queue), 0);
  Put(9, UnitSpec{UNIT_DONE, 1, 0xa2, 0x0A000001});  // only in memory
  EXPECT_EQ(CountResultsForServer(0x0A000001), 2u);
  EXPECT_EQ(CountResultsForServer(0x0A000002), 1u);
  EXPECT_EQ(CountResultsForServer(0x0A000003), 0u);
}

TEST_F(QueueTest, PurgeQueueDeletesEveryPositionButFinishedResults) {
  Put(2, UnitSpec{UNIT_READY});
  Put(5, UnitSpec{UNIT_DONE});
  Put(9, UnitSpec{UNIT_DONE});
  EXPECT_EQ(PurgeQueue(queue), 0);
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 7, 8}));
  EXPECT_EQ(queue->slots[2].state, UNIT_EMPTY);
  EXPECT_EQ(queue->slots[5].state, UNIT_DONE);
  EXPECT_EQ(queue->slots[9].state, UNIT_DONE);
  queueServices.deleteUnit = [](uint32_t position) { return position == 4 ? -1 : 0; };
  EXPECT_EQ(PurgeQueue(queue), -1);
}

TEST_F(QueueTest, ClockHelpers) {
  fakes().now = VarnTime{-20, 5};
  EXPECT_EQ(NowSeconds(), -20);
  EXPECT_EQ(SecondsSince(-100), 80);
  EXPECT_EQ(SecondsSince(0), -20);
  // Times read from queue.dat may hold anything: the difference holds at the range's ends.
  EXPECT_EQ(SecondsSince(INT64_MAX), INT64_MIN);
  EXPECT_EQ(SecondsSince(INT64_MIN), INT64_MAX - 19);
  fakes().now = VarnTime{20, 0};
  EXPECT_EQ(SecondsSince(INT64_MIN), INT64_MAX);
  fakes().now = VarnTime{INT64_MIN, 0};
  EXPECT_EQ(SecondsSince(1), INT64_MIN);
  EXPECT_EQ(SecondsSince(INT64_MIN), 0);
}

}  // namespace
}  // namespace queuetest
