// The work queue and its file queue.dat: the ten-slot queue of units and the figures that
// outlive single units, laid out as the exact 7,168-byte little-endian image that is also the
// file; loading (with conversion of older files), saving, the clean-up at start and the
// -queueinfo listing. One process-wide lock guards every change of the queue and its save.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/os_time.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "queue.dat is the little-endian memory image of the queue");

// Unit states (WorkUnitRecord::state). Any other value is unknown ("UNKNOWN:%02u").
constexpr uint32_t UNIT_EMPTY = 0;     // free slot
constexpr uint32_t UNIT_READY = 1;     // work data present, not being worked on
constexpr uint32_t UNIT_DONE = 2;      // the core has finished; the result waits for upload
constexpr uint32_t UNIT_ACTIVE = 3;    // the core works on it; saved as READY
constexpr uint32_t UNIT_FETCHING = 4;  // a download into this slot is under way

constexpr uint32_t QUEUE_VERSION = 600;              // version of the current layout
constexpr uint32_t QUEUE_SLOTS = 10;                 // positions 0 to 9
constexpr uint32_t QUEUE_IMAGE_SIZE = 7168;          // bytes of the queue and of queue.dat
constexpr uint32_t UNIT_RECORD_SIZE = 712;           // bytes of one slot
constexpr uint32_t UNIT_ASSIGNMENT_SIZE = 512;       // bytes of the stored work header
constexpr uint32_t UNIT_ASSIGNMENT_OFFSET = 176;     // slot offset of the stored work header
constexpr uint32_t DEFAULT_PACKET_LIMIT = 10484736;  // packet limit given to converted units

extern const char* const QUEUE_FILE_NAME;  // "queue.dat"
extern const char* const WORK_DIR;         // "work/"

// One slot of the queue, 712 bytes.
struct WorkUnitRecord {
  uint32_t state;             // 0   unit state, UNIT_*
  int32_t processors;         // 4   the smp setting when the unit was fetched
  VarnTime downloadTime;      // 8   when the unit arrived
  VarnTime finishTime;        // 24  when the core finished it (exit code 100 or 114)
  uint32_t hasDeadline;       // 40  1 when the server gave a deadline
  uint32_t finishedNormally;  // 44  1 when the core ended with exit code 100
  char coreLocation[127];     // 48  server and directory of the core bundle, NUL-terminated
  uint8_t downloadFlags;      // 175 bit 0x10: the location already names the bundle file
  uint8_t assignment[UNIT_ASSIGNMENT_SIZE];  // 176 the stored work header (type 500)
  VarnTime deadline;       // 688 downloadTime.seconds + deadline length; fraction 0
  uint32_t packetLimit;    // 704 largest result packet this unit may send
  uint32_t failedUploads;  // 708 failed uploads to the work server
};

// The whole queue, 7,168 bytes; also the exact content of queue.dat.
struct WorkQueue {
  uint32_t version;                   // 0    600
  uint32_t current;                   // 4    position of the unit being worked on
  WorkUnitRecord slots[QUEUE_SLOTS];  // 8    positions 0 to 9
  float performanceFraction;          // 7128 running average of deadline time left
  uint32_t performanceSamples;        // 7132 0 to 4
  uint32_t downloadSpeed;             // 7136 bytes per second
  uint32_t downloadSamples;           // 7140 0 to 4
  uint32_t uploadSpeed;               // 7144 bytes per second
  uint32_t uploadSamples;             // 7148 0 to 4
  VarnTime lastCollectionUpload;      // 7152 last result a collection server accepted
};

static_assert(sizeof(VarnTime) == 16, "time image: seconds, then fraction");
static_assert(sizeof(float) == 4, "32-bit float");
static_assert(offsetof(WorkUnitRecord, state) == 0, "slot layout");
static_assert(offsetof(WorkUnitRecord, processors) == 4, "slot layout");
static_assert(offsetof(WorkUnitRecord, downloadTime) == 8, "slot layout");
static_assert(offsetof(WorkUnitRecord, finishTime) == 24, "slot layout");
static_assert(offsetof(WorkUnitRecord, hasDeadline) == 40, "slot layout");
static_assert(offsetof(WorkUnitRecord, finishedNormally) == 44, "slot layout");
static_assert(offsetof(WorkUnitRecord, coreLocation) == 48, "slot layout");
static_assert(offsetof(WorkUnitRecord, downloadFlags) == 175, "slot layout");
static_assert(offsetof(WorkUnitRecord, assignment) == UNIT_ASSIGNMENT_OFFSET, "slot layout");
static_assert(offsetof(WorkUnitRecord, deadline) == 688, "slot layout");
static_assert(offsetof(WorkUnitRecord, packetLimit) == 704, "slot layout");
static_assert(offsetof(WorkUnitRecord, failedUploads) == 708, "slot layout");
static_assert(sizeof(WorkUnitRecord) == UNIT_RECORD_SIZE, "slot size");
static_assert(offsetof(WorkQueue, version) == 0, "queue layout");
static_assert(offsetof(WorkQueue, current) == 4, "queue layout");
static_assert(offsetof(WorkQueue, slots) == 8, "queue layout");
static_assert(offsetof(WorkQueue, performanceFraction) == 7128, "queue layout");
static_assert(offsetof(WorkQueue, performanceSamples) == 7132, "queue layout");
static_assert(offsetof(WorkQueue, downloadSpeed) == 7136, "queue layout");
static_assert(offsetof(WorkQueue, downloadSamples) == 7140, "queue layout");
static_assert(offsetof(WorkQueue, uploadSpeed) == 7144, "queue layout");
static_assert(offsetof(WorkQueue, uploadSamples) == 7148, "queue layout");
static_assert(offsetof(WorkQueue, lastCollectionUpload) == 7152, "queue layout");
static_assert(sizeof(WorkQueue) == QUEUE_IMAGE_SIZE, "queue size");

// The process-wide queue; null until start-up has loaded or created it.
extern WorkQueue* workQueue;

// The queue lock (recursive): take it around every change of a queue (slots, current position,
// figures) and around reads that must see a consistent slot; hold it for short steps only, never
// across a network conversation or a core run. SaveQueue takes it itself.
void LockQueue();
// Releases the queue lock taken by LockQueue.
void UnlockQueue();
// Holds the queue lock for the lifetime of a scope.
struct QueueLockScope {
  QueueLockScope() { LockQueue(); }
  ~QueueLockScope() { UnlockQueue(); }
  QueueLockScope(const QueueLockScope&) = delete;
  QueueLockScope& operator=(const QueueLockScope&) = delete;
};

// A new queue block: 7,168 zero bytes, version 600, current 0, every slot EMPTY (not saved);
// null when memory runs out. Freed with FreeQueue.
WorkQueue* CreateQueue();
// Frees a queue block from CreateQueue or LoadQueue; null is ignored.
void FreeQueue(WorkQueue* queue);

// Reads the queue file at `path` into a new block, converting versions up to 500; null (logged)
// when there is no file, an old one cannot be converted, or a current one is shorter than the
// whole image.
WorkQueue* LoadQueueFrom(const char* path);
// LoadQueueFrom of queue.dat in the working directory.
WorkQueue* LoadQueue();
// Converts the old queue file at `path` whose version is already in `queue` into the current
// layout and saves it there: 0, or -1. Used only by LoadQueueFrom.
int ConvertQueue(WorkQueue* queue, const char* path);
// Turns ACTIVE slots into READY and writes the whole image to the file at `path`, replacing the
// old file only once the new one is complete on disk: 0, or -1 (logged; the old file then stays
// as it was and the queue in memory is kept for the next save).
int SaveQueueTo(WorkQueue* queue, const char* path);
// SaveQueueTo queue.dat in the working directory.
int SaveQueue(WorkQueue* queue);
// The -queueinfo listing to console and log; returns 0.
int PrintQueue(WorkQueue* queue);
// Room enough for the whole listing of FormatQueue.
constexpr size_t QUEUE_LISTING_SIZE = 2048;
// The listing text of PrintQueue ("CURRENT QUEUE: \n" and one entry per slot) into `out`.
void FormatQueue(const WorkQueue* queue, char* out, size_t size);

// The number of DONE units in queue.dat whose work server is `address` (0 without a file).
uint32_t CountResultsForServer(uint32_t address);
// Whole seconds of the current time (since 2000-01-01 UTC), by the queue services' clock.
int64_t NowSeconds();
// a - b, held at the nearest end of the 64-bit range when the difference does not fit (times
// read from queue.dat may hold anything).
int64_t SaturatedDifference(int64_t a, int64_t b);
// NowSeconds() minus `seconds`, saturated.
int64_t SecondsSince(int64_t seconds);
