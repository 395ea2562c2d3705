// Queue operations: finding and counting slots, choosing the next unit, fetching new units into
// free slots (waiting and retrying when there is nothing else to do), returning finished results
// to the work server or a collection server, and the send thread that returns results in the
// background every six hours.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/queue_file.h"

// Set while ReturnUnit works, so that two uploads never run at once.
extern std::atomic<int> sendingGuard;
// 1 at process start; cleared when the send thread has finished its first pass (or could not
// be started). Batch mode waits on it.
extern std::atomic<uint16_t> firstPass;

// What the queue operations and the deadline checks call outside the queue: the work download
// (GetWork), the result uploads (SendResultsToWorkServer, SendResultsToCollectionServer),
// DeleteUnit, AskBeforeNetworking, the network-use flags, the clock and the running core.
// Tests point them at fakes. The record handed to the download and the uploads is a private
// copy of the slot, so the queue lock is never held during a conversation.
struct QueueServices {
  int (*getWork)(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
  int (*sendToWorkServer)(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
  int (*sendToCollectionServer)(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
  int (*deleteUnit)(uint32_t position);
  void (*askBeforeNetworking)(const char* purpose);
  // Nonzero when the client does not ask before connecting, or the user has allowed network
  // use and ConnectionsClosed has not run since.
  int (*networkMayBeUsed)();
  void (*clock)(VarnTime* now);       // the current time
  int (*coreIsRunning)();             // nonzero while a core process runs (coreRunning)
  int (*signalCore)(uint32_t signal); // sends a signal to the running core (VarnSignal)
};
// The services in use (the real ones unless a test replaced them).
extern QueueServices queueServices;

// Next slot in `state` after *position, cyclically (the given position is looked at last):
// 0 and *position set, or -1 when there is none.
int FindUnit(WorkQueue* queue, uint32_t state, uint32_t* position);
// The number of slots in `state`.
uint32_t CountUnits(WorkQueue* queue, uint32_t state);
// Sets the slot EMPTY (failedUploads 0) and saves: the result of SaveQueue, -1 for a position
// of 10 or more.
int EmptySlot(WorkQueue* queue, uint32_t position);
// The slot to give up for new work: a result past its (enforced) deadline, else an unfinished
// unit, the one with the earliest downloadTime first: 0 and *position; -1 when every non-EMPTY
// slot holds a result that may still count.
int FindOldestUnit(WorkQueue* queue, uint32_t* position);
// DeleteUnit on every position but those holding a finished result: 0 when all succeeded,
// else -1.
int PurgeQueue(WorkQueue* queue);
// Fetches one unit into a free slot after *position; with `wait`, makes room by emptying the
// slot FindOldestUnit names, or, while every slot holds a result that may still count, returns
// results until one is accepted, and retries the download for ever. 0 and *position = the new
// READY slot, or -1.
int FetchUnit(WorkQueue* queue, int wait, uint32_t* position);
// Chooses the next unit, fetching as needed (more than one in batch mode); unless keepPosition,
// the queue's current position and *position follow the choice. 0, or -1.
int GetNextUnit(WorkQueue* queue, uint32_t* position, int forceFetch, int keepPosition);
// Uploads the result of the DONE unit at `position`: 0 when a server accepted it, else -1.
int ReturnUnit(WorkQueue* queue, uint32_t position);
// Uploads every DONE unit's result, position 0 first: 0 when none failed, else -1.
int ReturnAllUnits(WorkQueue* queue);
// Thread entry of the send thread (argument: the WorkQueue); sweeps deadlines and returns
// results every six hours; never returns.
void SendThreadMain(void* queue);
// Stack of the send thread: room for a whole server conversation and its log messages.
constexpr uint64_t SEND_THREAD_STACK_SIZE = 1048576;
// Starts SendThreadMain on `queue` with SEND_THREAD_STACK_SIZE: 0, or -1 when the thread
// cannot be started.
int StartSendThread(WorkQueue* queue);
// One pass of the send thread: deadline sweep, then the returns when the network may be used;
// clears firstPass.
void SendThreadPass(WorkQueue* queue);
// The number of DONE units in queue.dat whose work server is `address` (0 without a file).
uint32_t CountResultsForServer(uint32_t address);
// Whole seconds of the current time (since 2000-01-01 UTC).
int64_t NowSeconds();
// a - b, held at the nearest end of the 64-bit range when the difference does not fit (times
// read from queue.dat may hold anything).
int64_t SaturatedDifference(int64_t a, int64_t b);
// NowSeconds() minus `seconds`, saturated.
int64_t SecondsSince(int64_t seconds);
