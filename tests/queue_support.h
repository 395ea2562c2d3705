// tests/queue_support.h: what the work-queue tests share: a private working directory with its
// own log, units built through the stored work header, and fake server conversations, clock,
// unit deletion and core state behind the queue's service table.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "client/deadline.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "protocol/packet.h"
#include "tests/test_support.h"

namespace queuetest {

// Long waits (the retry back-off) shrink to almost nothing; set before the first wait.
static const int kWaitDivisor = setenv("CALYXA_WAIT_DIVISOR", "1000000", 1);

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A unit in `state` downloaded at `downloadSeconds`, with a stored work header that names the
// core type, the work server and its port, the collection server, the deadline length and
// the tag. A positive deadline length also sets hasDeadline and deadline.
struct UnitSpec {
  uint32_t state = UNIT_READY;
  int64_t downloadSeconds = 1000;
  uint32_t coreType = 0xa2;
  uint32_t workServer = 0x0A000001;  // 10.0.0.1
  uint32_t workServerPort = 8080;
  uint32_t collectionServer = 0;
  int32_t deadlineSeconds = 0;
  const char* tag = "";
};

inline WorkUnitRecord MakeUnit(const UnitSpec& spec) {
  WorkUnitRecord unit;
  memset(&unit, 0, sizeof(unit));
  unit.state = spec.state;
  unit.downloadTime.seconds = spec.downloadSeconds;
  WorkPacketHeader header;
  memset(&header, 0, sizeof(header));
  header.type = PKT_STORED_ASSIGNMENT;
  header.coreType = spec.coreType;
  header.workServer = spec.workServer;
  header.workServerPort = spec.workServerPort;
  header.collectionServer = spec.collectionServer;
  header.deadlineSeconds = spec.deadlineSeconds;
  snprintf(header.tag, sizeof(header.tag), "%s", spec.tag);
  WriteWorkHeader(header, unit.assignment, PACKET_STORED);
  if (spec.deadlineSeconds > 0) {
    unit.hasDeadline = 1;
    unit.deadline.seconds = spec.downloadSeconds + spec.deadlineSeconds;
  }
  unit.packetLimit = DEFAULT_PACKET_LIMIT;
  return unit;
}

// The fakes behind queueServices, with what they were asked.
struct Fakes {
  std::mutex lock;
  VarnTime now{100000, 0};
  // Results of the next downloads (0 when the list is used up) and the unit they deliver.
  std::vector<int> getWorkResults;
  UnitSpec delivered;
  std::vector<std::string> getWorkFiles;
  // Results of the next uploads (0 when used up) and the result files they were handed.
  std::vector<int> workServerResults, collectionResults;
  std::vector<std::string> workServerFiles, collectionFiles;
  std::function<void()> duringUpload;  // runs inside each work-server upload
  std::vector<uint32_t> deleted;       // positions handed to DeleteUnit
  std::vector<std::string> asked;      // AskBeforeNetworking purposes
  int networkMayBeUsed = 1;
  int coreRunning = 0;
  std::vector<uint32_t> signals;  // signals sent to the core
};

inline Fakes& fakes() {
  static Fakes f;
  return f;
}

inline int Next(std::vector<int>& results) {
  if (results.empty()) return 0;
  int r = results.front();
  results.erase(results.begin());
  return r;
}

inline int FakeGetWork(WorkUnitRecord* unit, const char* fileName, WorkQueue*) {
  std::lock_guard<std::mutex> hold(fakes().lock);
  fakes().getWorkFiles.push_back(fileName);
  const int r = Next(fakes().getWorkResults);
  if (r == 0) {
    UnitSpec spec = fakes().delivered;
    spec.downloadSeconds = fakes().now.seconds;
    WorkUnitRecord made = MakeUnit(spec);
    made.state = UNIT_EMPTY;
    made.failedUploads = 7;  // the queue must reset it
    *unit = made;
  }
  return r;
}

inline int FakeSendToWorkServer(WorkUnitRecord*, const char* fileName, WorkQueue*) {
  std::function<void()> during;
  int r;
  {
    std::lock_guard<std::mutex> hold(fakes().lock);
    fakes().workServerFiles.push_back(fileName);
    r = Next(fakes().workServerResults);
    during = fakes().duringUpload;
  }
  if (during) during();
  return r;
}

inline int FakeSendToCollectionServer(WorkUnitRecord*, const char* fileName, WorkQueue*) {
  std::lock_guard<std::mutex> hold(fakes().lock);
  fakes().collectionFiles.push_back(fileName);
  return Next(fakes().collectionResults);
}

// Deleting a unit empties its slot, as DeleteUnit does when no core file is present.
inline int FakeDeleteUnit(uint32_t position) {
  {
    std::lock_guard<std::mutex> hold(fakes().lock);
    fakes().deleted.push_back(position);
  }
  return EmptySlot(workQueue, position);
}

inline void FakeAsk(const char* purpose) {
  std::lock_guard<std::mutex> hold(fakes().lock);
  fakes().asked.push_back(purpose);
}

inline int FakeNetworkMayBeUsed() {
  std::lock_guard<std::mutex> hold(fakes().lock);
  return fakes().networkMayBeUsed;
}

inline void FakeClock(VarnTime* now) {
  std::lock_guard<std::mutex> hold(fakes().lock);
  *now = fakes().now;
}

inline int FakeCoreIsRunning() {
  std::lock_guard<std::mutex> hold(fakes().lock);
  return fakes().coreRunning;
}

inline int FakeSignalCore(uint32_t signal) {
  std::lock_guard<std::mutex> hold(fakes().lock);
  fakes().signals.push_back(signal);
  return 0;
}

// Each test runs in a fresh working directory with a work/ folder, its own log at verbosity
// 9, a fresh queue as the process-wide queue, and the fakes in place.
class QueueTest : public testsupport::TempDirTest {
 protected:
  QueueTest() : TempDirTest("clx-queue", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mkdir("work", 0700), 0);
    ResetClientState();
    verbosity = 9;
    OpenLog();
    logStart_ = ReadFile(LOG_FILE_NAME).size();

    Fakes& f = fakes();
    std::lock_guard<std::mutex> hold(f.lock);
    f.now = VarnTime{100000, 0};
    f.getWorkResults.clear();
    f.delivered = UnitSpec();
    f.getWorkFiles.clear();
    f.workServerResults.clear();
    f.collectionResults.clear();
    f.workServerFiles.clear();
    f.collectionFiles.clear();
    f.duringUpload = nullptr;
    f.deleted.clear();
    f.asked.clear();
    f.networkMayBeUsed = 1;
    f.coreRunning = 0;
    f.signals.clear();
    savedServices_ = queueServices;
    queueServices = QueueServices{FakeGetWork,
                                  FakeSendToWorkServer,
                                  FakeSendToCollectionServer,
                                  FakeDeleteUnit,
                                  FakeAsk,
                                  FakeNetworkMayBeUsed,
                                  FakeClock,
                                  FakeCoreIsRunning,
                                  FakeSignalCore};
    savedSettings_ = clientSettings;
    clientSettings.batchMode = false;
    clientSettings.clientType = 0;
    clientSettings.ignoreDeadlines = false;
    queue = CreateQueue();
    ASSERT_NE(queue, nullptr);
    workQueue = queue;
  }

  void TearDown() override {
    workQueue = nullptr;
    FreeQueue(queue);
    queueServices = savedServices_;
    clientSettings = savedSettings_;
    CloseLog();
    TempDirTest::TearDown();
  }

  // The log written since the test began, with CR LF turned into LF.
  std::string Log() const {
    std::string text = ReadFile(LOG_FILE_NAME).substr(logStart_);
    std::string out;
    for (char c : text)
      if (c != '\r') out += c;
    return out;
  }

  void Put(uint32_t position, const UnitSpec& spec) { queue->slots[position] = MakeUnit(spec); }

  std::string QueueFile() const { return ReadFile(QUEUE_FILE_NAME); }

  WorkQueue* queue = nullptr;

 private:
  size_t logStart_ = 0;
  QueueServices savedServices_;
  ClientSettings savedSettings_;
};

}  // namespace queuetest
