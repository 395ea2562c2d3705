// The queue file as it is found at start: any bytes in queue.dat, of the current or an old
// version, are loaded (or refused), cleaned, listed, swept for deadlines and saved; what was
// saved loads back as the same image.
#include "client/queue.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/deadline.h"
#include "client/log.h"
#include "client/queue_file.h"
#include "fuzz/fuzz_support.h"

namespace {

int FakeDelete(uint32_t position) {
  if (position >= QUEUE_SLOTS || workQueue == nullptr) return -1;
  return EmptySlot(workQueue, position);
}
int RefuseConversation(WorkUnitRecord*, const char*, WorkQueue*) { return -1; }
int NoNetwork() { return 0; }
int NoCore() { return 0; }
int NoSignal(uint32_t) { return -1; }
void FixedClock(VarnTime* now) { *now = VarnTime{800000000, 0}; }

// The queue works in the current directory: a private one, with no waits and no log.
void SetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  if (chdir(FuzzDirectory("queue").c_str()) != 0) abort();
  setenv("CALYXA_WAIT_DIVISOR", "1000000", 1);
  verbosity = 0;
  console_output = false;
  queueServices.getWork = RefuseConversation;
  queueServices.sendToWorkServer = RefuseConversation;
  queueServices.sendToCollectionServer = RefuseConversation;
  queueServices.deleteUnit = FakeDelete;
  queueServices.networkMayBeUsed = NoNetwork;
  queueServices.clock = FixedClock;
  queueServices.coreIsRunning = NoCore;
  queueServices.signalCore = NoSignal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  FILE* f = fopen(QUEUE_FILE_NAME, "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

  WorkQueue* queue = LoadQueue();
  if (queue == nullptr) return 0;
  if (queue->version != QUEUE_VERSION && size >= 4 && queue->version < 501) abort();
  workQueue = queue;
  CleanQueue(queue);
  char listing[QUEUE_LISTING_SIZE];
  FormatQueue(queue, listing, sizeof listing);
  if (strlen(listing) >= sizeof listing) abort();
  CheckDeadlines(queue);
  uint32_t position = 0;
  FindOldestUnit(queue, &position);
  if (FindUnit(queue, UNIT_READY, &position) == 0 && position >= QUEUE_SLOTS) abort();
  if (SaveQueue(queue) != 0) abort();

  // What was saved comes back unchanged.
  WorkQueue* again = LoadQueue();
  if (again == nullptr || memcmp(again, queue, sizeof *queue) != 0) abort();
  workQueue = nullptr;
  FreeQueue(again);
  FreeQueue(queue);
  return 0;
}
