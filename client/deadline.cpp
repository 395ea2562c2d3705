// Unit deadlines: the sweep over the queue, the interrupt of a core whose unit passes its
// deadline, and the performance fraction.
//
// The sweep runs on the client thread and on the send thread. While a core runs, the unit at
// the client thread's position is left to the deadline interrupt of the core monitor: deleting
// it from the send thread would run a clean-up core on the files the running core works on.
// For the same reason the interrupt takes that unit as READY too: any save while the core runs
// turns its ACTIVE state into READY.
#include "client/deadline.h"

#include "client/log.h"
#include "client/queue_services.h"
#include "client/settings.h"
#include "lib/print.h"
#include "protocol/packet.h"

std::atomic<int> deadlineInterrupted{0};
std::atomic<int> unitInHand{-1};

int DeadlinesEnforced() { return clientSettings.ignoreDeadlines ? 0 : 1; }

int DeadlinePassed(VarnTime time) {
  VarnTime now;
  queueServices.clock(&now);
  return VarnTimeLater(now, time);
}

static void LogDeadlinePassed(uint32_t position, VarnTime deadline) {
  char when[64];
  VarnTimePrint(when, sizeof(when), deadline, VARN_TIME_FORM_QUEUE);
  LogMessage(3, "Unit %i's deadline (%s) has passed.\n", static_cast<int>(position), when);
}

void CheckDeadlines(WorkQueue* queue) {
  static const uint32_t SWEPT[] = {UNIT_DONE, UNIT_READY};
  const int enforced = DeadlinesEnforced();
  for (uint32_t state : SWEPT) {
    for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
      VarnTime deadline;
      {
        QueueLockScope lock;
        const WorkUnitRecord* unit = &queue->slots[p];
        if (unit->state != state || unit->hasDeadline != 1) continue;
        if (p == queue->current && queueServices.coreIsRunning()) continue;
        if (static_cast<int>(p) == unitInHand.load()) continue;
        deadline = unit->deadline;
      }
      if (!DeadlinePassed(deadline)) continue;
      LogDeadlinePassed(p, deadline);
      if (enforced) queueServices.deleteUnit(p);
    }
  }
}

void UpdatePerformanceFraction(WorkQueue* queue, uint32_t position) {
  if (position >= QUEUE_SLOTS) return;
  QueueLockScope lock;
  const WorkUnitRecord* unit = &queue->slots[position];
  WorkPacketHeader header;
  ReadWorkHeader(&header, unit->assignment, PACKET_STORED);
  const int32_t length = header.deadlineSeconds;
  if (unit->hasDeadline != 1 || length < 1) return;
  const int64_t elapsed = SaturatedDifference(unit->finishTime.seconds, unit->downloadTime.seconds);
  const float f = static_cast<float>(1.0L - static_cast<long double>(elapsed) / length);
  if (f < 0.0f || f > 1.0f) return;
  const uint32_t n = queue->performanceSamples;
  queue->performanceFraction =
      static_cast<float>((n * static_cast<double>(queue->performanceFraction) + f) / (n + 1.0));
  if (n < 4) queue->performanceSamples = n + 1;
  LogMessage(6, "Unit %i finished with %.0f percent of time to deadline remaining.\n",
             static_cast<int>(position), f * 100.0);
  LogMessage(4, "Updated performance fraction: %f\n", queue->performanceFraction);
}

int DeadlineInterrupt(WorkQueue* queue) {
  if (queue == nullptr || !DeadlinesEnforced() || !queueServices.coreIsRunning()) return 0;
  uint32_t position;
  VarnTime deadline;
  {
    QueueLockScope lock;
    position = queue->current;
    if (position >= QUEUE_SLOTS) return 0;
    const WorkUnitRecord* unit = &queue->slots[position];
    if (unit->state != UNIT_ACTIVE && unit->state != UNIT_READY) return 0;
    if (unit->hasDeadline != 1) return 0;
    deadline = unit->deadline;
  }
  if (!DeadlinePassed(deadline)) return 0;
  LogDeadlinePassed(position, deadline);
  LogMessage(3, "Going to interrupt core and move on to next unit...\n");
  deadlineInterrupted = 1;
  queueServices.signalCore(2);
  return 1;
}
