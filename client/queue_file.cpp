// The work queue file queue.dat: loading (with the conversion of files up to version 500),
// saving by replacement, the clean-up at start and the -queueinfo listing, plus the one lock
// that keeps the client thread, the send thread and the core monitor apart on the queue.
//
// A save writes the whole image beside queue.dat, flushes it to disk and renames it over
// queue.dat, so that a crash or power loss at any moment leaves either the old or the new
// image, never a mixture.
#include "client/queue_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/log.h"
#include "client/queue_services.h"
#include "lib/alloc.h"
#include "lib/os_file.h"
#include "lib/os_thread.h"
#include "lib/print.h"
#include "platform/replace_file.h"
#include "protocol/packet.h"

const char* const QUEUE_FILE_NAME = "queue.dat";
const char* const WORK_DIR = "work/";

WorkQueue* workQueue = nullptr;

// Size of the slots and of the tail after them in files before version 500.
static const uint32_t OLD_RECORD_SIZE = 704;
static const uint32_t TAIL_OFFSET = 8 + QUEUE_SLOTS * UNIT_RECORD_SIZE;  // 7128

static VarnMutex* QueueMutex() {
  static VarnMutex mutex;
  static const int ready = VarnMutexInit(&mutex);  // once, before any use (thread-safe static)
  (void)ready;
  return &mutex;
}

void LockQueue() { VarnMutexLock(QueueMutex(), VARN_MUTEX_BLOCKING); }

void UnlockQueue() { VarnMutexUnlock(QueueMutex()); }

WorkQueue* CreateQueue() {
  WorkQueue* queue = static_cast<WorkQueue*>(VarnAlloc(sizeof(WorkQueue)));
  if (queue != nullptr) queue->version = QUEUE_VERSION;
  return queue;
}

void FreeQueue(WorkQueue* queue) { VarnFree(queue); }

// Reads up to `length` bytes into `destination`; the bytes actually read.
static uint64_t ReadPart(VarnFile* file, void* destination, uint64_t length) {
  uint64_t got = 0;
  VarnFileRead(destination, &got, file, length);
  return got;
}

WorkQueue* LoadQueue() { return LoadQueueFrom(QUEUE_FILE_NAME); }

WorkQueue* LoadQueueFrom(const char* path) {
  VarnFile file;
  memset(&file, 0, sizeof(file));
  if (VarnFileOpen(&file, path, VARN_FILE_MODE_READ, VARN_FILE_LOCK_NONE) != 0) return nullptr;
  WorkQueue* queue = static_cast<WorkQueue*>(VarnAlloc(sizeof(WorkQueue)));
  if (queue == nullptr || ReadPart(&file, &queue->version, 4) != 4) {
    // Out of memory, or a file too short to hold even a version: nothing to load.
    if (queue != nullptr) LogMessage(3, "- Work queue file damaged: too short for a version\n");
    VarnFileClose(&file);
    VarnFree(queue);
    return nullptr;
  }
  if (queue->version < 501) {
    LogMessage(3, "Old queue version detected... converting\n");
    VarnFileClose(&file);
    if (ConvertQueue(queue, path) != 0) {
      VarnFree(queue);
      return nullptr;
    }
  } else {
    const uint64_t got =
        4 + ReadPart(&file, reinterpret_cast<uint8_t*>(queue) + 4, sizeof(WorkQueue) - 4);
    VarnFileClose(&file);
    if (got < sizeof(WorkQueue)) {
      // A file cut short holds units that cannot be told apart from empty slots.
      LogMessage(3, "- Work queue file damaged: %llu of %u bytes\n",
                 static_cast<unsigned long long>(got), QUEUE_IMAGE_SIZE);
      VarnFree(queue);
      return nullptr;
    }
  }
  LogMessage(3, "Loaded queue successfully.\n");
  return queue;
}

int ConvertQueue(WorkQueue* queue, const char* path) {
  uint8_t* image = reinterpret_cast<uint8_t*>(queue);
  const uint32_t old = queue->version;
  memset(image + 4, 0, sizeof(WorkQueue) - 4);
  LogMessage(3, "Queue v%.02f detected... converting\n", old / 100.0);

  VarnFile file;
  memset(&file, 0, sizeof(file));
  if (VarnFileOpen(&file, path, VARN_FILE_MODE_READ, VARN_FILE_LOCK_NONE) != 0) {
    LogMessage(3, "Couldn't load old queue for conversion\n");
    return -1;
  }
  if (ReadPart(&file, image, 8) != 8) {
    // The file changed under us; there is nothing left to convert.
    VarnFileClose(&file);
    LogMessage(3, "Couldn't load old queue for conversion\n");
    return -1;
  }
  queue->version = QUEUE_VERSION;
  // Parts missing from a short old file stay zero.
  if (old == 500) {
    ReadPart(&file, image + 8, sizeof(WorkQueue) - 8);
    queue->downloadSpeed >>= 10;
    queue->uploadSpeed >>= 10;
  } else {
    for (uint32_t p = 0; p < QUEUE_SLOTS; p++) ReadPart(&file, &queue->slots[p], OLD_RECORD_SIZE);
    ReadPart(&file, image + TAIL_OFFSET, 4);
    ReadPart(&file, image + TAIL_OFFSET + 4, 4);
    const bool speeds = old < 324 || old >= 400;
    if (speeds) ReadPart(&file, image + TAIL_OFFSET + 8, 16);
    for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
      WorkUnitRecord* unit = &queue->slots[p];
      if (!speeds) unit->processors = 0;
      unit->packetLimit = DEFAULT_PACKET_LIMIT;
      unit->failedUploads = 0;
    }
  }
  VarnFileClose(&file);
  return SaveQueueTo(queue, path);
}

int SaveQueue(WorkQueue* queue) { return SaveQueueTo(queue, QUEUE_FILE_NAME); }

int SaveQueueTo(WorkQueue* queue, const char* path) {
  if (queue == nullptr) return -1;
  QueueLockScope lock;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++)
    if (queue->slots[p].state == UNIT_ACTIVE) queue->slots[p].state = UNIT_READY;
  if (PlatformReplaceFile(path, queue, sizeof(WorkQueue)) != 0) {
    // The queue in memory stays as it is; the next save writes it whole.
    LogMessage(3, "- Could not save work queue to disk\n");
    return -1;
  }
  return 0;
}

// Appends a printf-style text to `out` (of `size` bytes) at *used, bounded.
__attribute__((format(printf, 4, 5))) static void Append(char* out, size_t size, size_t* used,
                                                         const char* format, ...) {
  if (*used >= size) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out + *used, size - *used, format, args);
  va_end(args);
  if (n > 0) *used = (*used + n < size) ? *used + n : size - 1;
}

// Copies a text field of `width` bytes that may lack its NUL.
static void CopyField(char* out, const char* field, size_t width) {
  size_t n = strnlen(field, width);
  memcpy(out, field, n);
  out[n] = '\0';
}

static const char* const STATE_NAMES[] = {"EMPTY", "READY", "DONE", "ACTIVE", "FETCHING"};

void FormatQueue(const WorkQueue* queue, char* out, size_t size) {
  size_t used = 0;
  if (size == 0) return;
  out[0] = '\0';
  Append(out, size, &used, "CURRENT QUEUE: \n");
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    const WorkUnitRecord* unit = &queue->slots[p];
    char name[24];
    if (unit->state <= UNIT_FETCHING)
      snprintf(name, sizeof(name), "%s", STATE_NAMES[unit->state]);
    else
      snprintf(name, sizeof(name), "UNKNOWN:%02u", unit->state);
    Append(out, size, &used, "%02d %c%-9s", static_cast<int>(p), p == queue->current ? '*' : ' ',
           name);
    if (unit->state == UNIT_EMPTY || unit->state == UNIT_FETCHING) {
      Append(out, size, &used, "\n");
      continue;
    }
    WorkPacketHeader header;
    ReadWorkHeader(&header, unit->assignment, PACKET_STORED);
    const uint32_t ws = header.workServer;
    Append(out, size, &used, " %x %u.%u.%u.%u:%u  ", header.coreType, ws >> 24, (ws >> 16) & 255,
           (ws >> 8) & 255, ws & 255, header.workServerPort);
    char when[64];
    VarnTimePrint(when, sizeof(when), unit->downloadTime, VARN_TIME_FORM_QUEUE);
    Append(out, size, &used, "%s", when);
    if (unit->state == UNIT_DONE) {
      VarnTimePrint(when, sizeof(when), unit->finishTime, VARN_TIME_FORM_QUEUE);
      Append(out, size, &used, "->%s", when);
    } else if ((unit->state == UNIT_READY || unit->state == UNIT_ACTIVE) &&
               unit->hasDeadline == 1) {
      VarnTimePrint(when, sizeof(when), unit->deadline, VARN_TIME_FORM_QUEUE);
      Append(out, size, &used, " | %s", when);
    }
    char tag[sizeof(header.tag) + 1];
    CopyField(tag, header.tag, sizeof(header.tag));
    if (tag[0] != '\0') Append(out, size, &used, "\n[ %16s ]", tag);
    Append(out, size, &used, "\n");
  }
}

int PrintQueue(WorkQueue* queue) {
  LogMessage(3, "Printing Queue Information\n");
  char text[QUEUE_LISTING_SIZE];
  {
    QueueLockScope lock;
    FormatQueue(queue, text, sizeof(text));
  }
  PrintMessage(LOG_ALWAYS, "%s", text);
  return 0;
}

int64_t NowSeconds() {
  VarnTime now;
  queueServices.clock(&now);
  return now.seconds;
}

int64_t SaturatedDifference(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

int64_t SecondsSince(int64_t seconds) { return SaturatedDifference(NowSeconds(), seconds); }

uint32_t CountResultsForServer(uint32_t address) {
  WorkQueue* queue = LoadQueue();
  if (queue == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    const WorkUnitRecord* unit = &queue->slots[p];
    if (unit->state != UNIT_DONE) continue;
    WorkPacketHeader header;
    ReadWorkHeader(&header, unit->assignment, PACKET_STORED);
    if (header.workServer == address) count++;
  }
  FreeQueue(queue);
  return count;
}
