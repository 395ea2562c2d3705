// Unit deadlines and the performance fraction: the sweep that deletes overdue waiting units, the
// interrupt of a running core whose unit passes its deadline, and the running average of the
// part of the deadline time left when units finish.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/queue_file.h"

// Set when the core was stopped because its unit passed the deadline; the client thread reads
// and clears it when the core then exits with code 102.
extern std::atomic<int> deadlineInterrupted;
// The position whose unit the client thread has in hand, from marking it ACTIVE until its exit
// code has been acted on (-1 for none); the sweep passes over it, since a save during that time
// shows the unit as READY before its core has started.
extern std::atomic<int> unitInHand;

// Whether deadlines are enforced: the core setting ignoredeadlines does not begin with y or Y.
int DeadlinesEnforced();
// Logs every overdue DONE and then READY unit and, when deadlines are enforced, deletes it.
// While a core runs, the client thread's position (the queue's current) is passed over.
void CheckDeadlines(WorkQueue* queue);
// 1 when the current time is strictly later than `time`, else 0.
int DeadlinePassed(VarnTime time);
// Folds the finished unit at `position` into the performance fraction (caller saves).
void UpdatePerformanceFraction(WorkQueue* queue, uint32_t position);
// The deadline interrupt of the core monitor's progress check, on the unit at the queue's
// current position: when deadlines are enforced, a core runs, the unit is ACTIVE and its
// deadline has passed, logs it, sets deadlineInterrupted and sends signal 2 to the core.
// Returns 1 when it stopped the core, else 0.
int DeadlineInterrupt(WorkQueue* queue);
