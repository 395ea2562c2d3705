// Memory blocks of the library: zero-filled allocation rounded up to 16 bytes, the tracked
// allocator that remembers the source file and line of every live block, and raw memory
// operations with explicit lengths.
#pragma once
#include <cstdint>

// Sizes and lengths of this many bytes or more are refused everywhere.
constexpr uint64_t VARN_MEM_LIMIT = 0x100000000ull;

// A zero-filled block of `size` rounded up to a multiple of 16; null for 0, for VARN_MEM_LIMIT
// or more, and when memory runs out. A test seam: the environment variable CALYXA_ALLOC_FAIL=N
// refuses the Nth allocation of the process (this and VarnRealloc, counted from 1) once, with a
// line on standard error.
void* VarnAlloc(uint64_t size);
// Resizes `block` to `size` rounded up to 16 (a null block allocates); size 0 frees the block
// through VarnFreeTracked and returns null; null (block untouched) for VARN_MEM_LIMIT or more.
void* VarnRealloc(void* block, uint64_t size);
// Frees `block` (and drops its record if it was tracked); null is ignored.
void VarnFree(void* block);

// VarnAlloc, then records the block with `file` and `line`; null when either step fails.
void* VarnAllocTracked(uint64_t size, const char* file, uint32_t line);
// VarnRealloc, then updates the block's record (or records it when it was not tracked).
void* VarnReallocTracked(void* block, uint64_t size, const char* file, uint32_t line);
// Drops the block's record and frees it: 0; -1 (nothing freed) when the tracker's lock fails.
int VarnFreeTracked(void* block);

// The library's own modules allocate through these, so that every block names its origin.
#define VARN_ALLOC(size) VarnAllocTracked((size), __FILE__, __LINE__)
#define VARN_REALLOC(block, size) VarnReallocTracked((block), (size), __FILE__, __LINE__)
#define VARN_FREE(block) VarnFreeTracked(block)

// What the tracker knows of one live block (diagnostics).
struct VarnAllocInfo {
  char alloc_file[256];    // source file of the allocation
  char realloc_file[256];  // source file of the last reallocation, empty if none
  uint64_t size;           // the size asked for
  uint32_t alloc_line;     // line of the allocation
  uint32_t realloc_line;   // line of the last reallocation, 0 if none
};
// Fills `info` for a tracked block: 0; -1 when the block is not tracked or a pointer is null.
int VarnAllocQuery(const void* block, VarnAllocInfo* info);
// The number of live tracked blocks.
uint64_t VarnAllocTrackedCount(void);

// Copies `length` bytes, also between overlapping areas: 0; -1 for a null pointer or a length
// of VARN_MEM_LIMIT or more.
int VarnMemCopy(void* destination, const void* source, uint64_t length);
// Fills `length` bytes with `byte`: 0; -1 for a null pointer or a length too large.
int VarnMemSet(void* destination, uint64_t length, uint8_t byte);
// Difference of the first differing bytes (unsigned), 0 when equal; with a null pointer or
// length 0: 0 when a and b are the same pointer, else -1.
int VarnMemCompare(const void* a, const void* b, uint64_t length);
// pointer + offset; null when the pointer is null, the offset too large, or the sum wraps.
void* VarnPtrAdd(void* pointer, uint64_t offset);
