// Zero-filled allocation, the tracked allocator and the raw memory operations.
#include "lib/alloc.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

// Adding 15 and clearing the low four bits turns 1 into 16, keeps 16 and turns 17 into 32. Callers
// refuse sizes of VARN_MEM_LIMIT or more first, so the sum cannot wrap.
uint64_t RoundUp16(uint64_t size) { return (size + 15) & ~uint64_t(15); }

void CopyName(char* field, const char* name) {
  field[0] = 0;
  if (name == nullptr) return;
  // A longer name is cut to 255 bytes, which leaves the last byte of the 256-byte field for the
  // terminator.
  size_t n = strnlen(name, 255);
  memcpy(field, name, n);
  field[n] = 0;
}

// The tracker: one record per live tracked block, keyed by its address. The table is made on
// first use and never destroyed, so that blocks freed late in the process's exit still find it.
// Its lock is initialised statically, so the first tracked call may come from any thread.
pthread_mutex_t trackerLock = PTHREAD_MUTEX_INITIALIZER;

// The map has no locking of its own, so callers hold trackerLock for as long as they use the
// reference.
std::unordered_map<const void*, VarnAllocInfo>& Table() {
  static auto* table = new std::unordered_map<const void*, VarnAllocInfo>();
  return *table;
}

bool Lock() { return pthread_mutex_lock(&trackerLock) == 0; }
void Unlock() { pthread_mutex_unlock(&trackerLock); }

// The allocation-failure seam: CALYXA_ALLOC_FAIL=N refuses the Nth allocation of the process
// (VarnAlloc and VarnRealloc alike, counted from 1), once.
std::atomic<uint64_t> allocations{0};

uint64_t FailingAllocation() {
  static const uint64_t nth = [] {
    const char* text = std::getenv("CALYXA_ALLOC_FAIL");
    if (text == nullptr || *text == '\0') return uint64_t{0};
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' ? uint64_t{value} : uint64_t{0};
  }();
  return nth;
}

// Whether this allocation is the one the seam refuses; says so on standard error.
bool Refused() {
  uint64_t nth = FailingAllocation();
  if (nth == 0) return false;
  uint64_t count = ++allocations;
  if (count != nth) return false;
  std::fprintf(stderr, "CALYXA_ALLOC_FAIL: allocation %llu refused\n",
               static_cast<unsigned long long>(count));
  return true;
}

}  // namespace

void* VarnAlloc(uint64_t size) {
  if (size == 0 || size >= VARN_MEM_LIMIT || Refused()) return nullptr;
  return calloc(1, RoundUp16(size));
}

void* VarnRealloc(void* block, uint64_t size) {
  if (size == 0) {
    if (block != nullptr) VarnFreeTracked(block);
    return nullptr;
  }
  if (size >= VARN_MEM_LIMIT) return nullptr;
  if (block == nullptr) return VarnAlloc(size);
  if (Refused()) return nullptr;
  return realloc(block, RoundUp16(size));
}

// A tracked block freed this way loses its record too, so that no record outlives its block.
void VarnFree(void* block) {
  if (block == nullptr) return;
  if (Lock()) {
    Table().erase(block);
    Unlock();
  }
  free(block);
}

void* VarnAllocTracked(uint64_t size, const char* file, uint32_t line) {
  void* block = VarnAlloc(size);
  if (block == nullptr) return nullptr;
  // A block that cannot be recorded is given back, so the caller never gets an untracked one.
  if (!Lock()) {
    free(block);
    return nullptr;
  }
  VarnAllocInfo& info = Table()[block];
  CopyName(info.alloc_file, file);
  info.realloc_file[0] = 0;
  info.size = size;
  info.alloc_line = line;
  info.realloc_line = 0;
  Unlock();
  return block;
}

void* VarnReallocTracked(void* block, uint64_t size, const char* file, uint32_t line) {
  if (block == nullptr) return VarnAllocTracked(size, file, line);
  // Handled before locking, because the free inside VarnRealloc takes the same lock, which is not
  // recursive.
  if (size == 0) {
    VarnRealloc(block, 0);
    return nullptr;
  }
  if (!Lock()) return nullptr;
  // The lock is held across the resize: once realloc releases the old address, another thread
  // could be given it and record it before the old record is moved. On failure both block and
  // record stay as they were.
  void* moved = VarnRealloc(block, size);
  if (moved != nullptr) {
    auto& table = Table();
    VarnAllocInfo info;
    auto old = table.find(block);
    if (old != table.end()) {
      // Copied out first, since erasing destroys the entry; the origin of the allocation thus
      // survives the move.
      info = old->second;
      table.erase(old);
      CopyName(info.realloc_file, file);
      info.realloc_line = line;
    } else {
      CopyName(info.alloc_file, file);
      info.alloc_line = line;
      info.realloc_file[0] = 0;
      info.realloc_line = 0;
    }
    // The size before rounding: a request for 20 is recorded as 20, though the block has 32 bytes.
    info.size = size;
    table[moved] = info;
  }
  Unlock();
  return moved;
}

int VarnFreeTracked(void* block) {
  if (block == nullptr) return 0;
  if (!Lock()) return -1;
  // The record goes before the block, or a new block at the same address could lose its record.
  Table().erase(block);
  Unlock();
  free(block);
  return 0;
}

int VarnAllocQuery(const void* block, VarnAllocInfo* info) {
  // The lock is tried last, so a null pointer returns without holding it.
  if (block == nullptr || info == nullptr || !Lock()) return -1;
  auto& table = Table();
  auto found = table.find(block);
  int result = -1;
  if (found != table.end()) {
    *info = found->second;
    result = 0;
  }
  Unlock();
  return result;
}

uint64_t VarnAllocTrackedCount(void) {
  if (!Lock()) return 0;
  uint64_t count = Table().size();
  Unlock();
  return count;
}

int VarnMemCopy(void* destination, const void* source, uint64_t length) {
  if (destination == nullptr || source == nullptr || length >= VARN_MEM_LIMIT) return -1;
  if (destination != source && length != 0) memmove(destination, source, length);
  return 0;
}

int VarnMemSet(void* destination, uint64_t length, uint8_t byte) {
  if (destination == nullptr || length >= VARN_MEM_LIMIT) return -1;
  memset(destination, byte, length);
  return 0;
}

int VarnMemCompare(const void* a, const void* b, uint64_t length) {
  if (a == nullptr || b == nullptr || length == 0) return a == b ? 0 : -1;
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (uint64_t i = 0; i < length; i++) {
    // Bytes 0x01 and 0xFF give 1 - 255 = -254.
    if (x[i] != y[i]) return int(x[i]) - int(y[i]);
  }
  return 0;
}

void* VarnPtrAdd(void* pointer, uint64_t offset) {
  if (pointer == nullptr || offset >= VARN_MEM_LIMIT) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(pointer);
  uintptr_t sum = base + uintptr_t(offset);
  // An unsigned sum that wrapped is smaller than its base.
  if (sum < base) return nullptr;
  return reinterpret_cast<void*>(sum);
}
