// The services outside the queue that the queue operations, the queue file and the deadline
// checks call: the work download, the result uploads, the deletion of a unit, asking before
// networking, the network-use flags, the clock and the running core. The queue operations fill
// the table with the real services; tests point them at fakes.
#pragma once
#include <cstdint>

struct VarnTime;
struct WorkQueue;
struct WorkUnitRecord;

// The record handed to the download and the uploads is a private copy of the slot, so the queue
// lock is never held during a conversation.
struct QueueServices {
  int (*getWork)(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
  int (*sendToWorkServer)(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
  int (*sendToCollectionServer)(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
  int (*deleteUnit)(uint32_t position);
  void (*askBeforeNetworking)(const char* purpose);
  // Nonzero when the client does not ask before connecting, or the user has allowed network
  // use and ConnectionsClosed has not run since.
  int (*networkMayBeUsed)();
  void (*clock)(VarnTime* now);        // the current time
  int (*coreIsRunning)();              // nonzero while a core process runs (coreRunning)
  int (*signalCore)(uint32_t signal);  // sends a signal to the running core (VarnSignal)
};
// The services in use (the real ones unless a test replaced them).
extern QueueServices queueServices;
