// Queue operations: finding and counting slots, choosing the next unit, fetching new units into
// free slots (waiting and retrying when there is nothing else to do), returning finished results
// to the work server or a collection server, and the send thread that returns results in the
// background every six hours.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/queue_file.h"
#include "client/queue_services.h"

// The real services, which queueServices holds unless a test replaced them.
extern const QueueServices REAL_QUEUE_SERVICES;

// Set while ReturnUnit works, so that two uploads never run at once.
extern std::atomic<int> sendingGuard;
// 1 at process start; cleared when the send thread has finished its first pass (or could not
// be started). Batch mode waits on it.
extern std::atomic<uint16_t> firstPass;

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
// Deletes the files of the unit at `position` through a clean-up run of its core and empties
// the slot: 0 when the core answered 101 and the slot was emptied, else -1 (the slot is
// emptied all the same).
int DeleteUnit(uint32_t position);
// At start: deletes FETCHING slots and slots in unknown states (DeleteUnit, which works on
// workQueue: set it first), with a message.
void CleanQueue(WorkQueue* queue);
