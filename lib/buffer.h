// Growable ring buffer of bytes, used as a queue (oldest bytes out first) or as a stack (newest
// block out first). Appending and taking never move the bytes already held; the storage grows
// in whole multiples of a growth step when an append does not fit.
#pragma once
#include <cstdint>

// Modes of a buffer (0 = not set up).
constexpr int32_t BUFFER_QUEUE = 1;  // bytes are taken oldest first
constexpr int32_t BUFFER_STACK = 2;  // bytes are taken newest first, as a block in its order

// What VarnBufferTake returns for a buffer that is not set up.
// Results of the buffer functions (compare by name).
constexpr int VARN_BUFFER_OK = 0;
constexpr int VARN_BUFFER_E_MEMORY = -1;    // storage not allocated, or growing failed
constexpr int VARN_BUFFER_E_DATA = -1;      // null data with a length (put)
constexpr int VARN_BUFFER_E_STATE = -2;     // already set up; no room and no growth step
constexpr int VARN_BUFFER_E_MODE = -3;      // unknown mode
constexpr int VARN_BUFFER_E_ARGUMENT = -4;  // null buffer
constexpr uint64_t VARN_BUFFER_NOT_SET_UP = static_cast<uint64_t>(-3);

// A ring buffer; all zero before VarnBufferInit, all zero again after VarnBufferFree. A buffer
// that has only been appended to since its set-up holds its bytes contiguously from `storage`.
struct VarnBuffer {
  uint64_t length;         // bytes held
  uint64_t capacity;       // size of the storage in bytes
  uint64_t growthStep;     // the storage grows in multiples of this; 0 = fixed size
  uint64_t writePosition;  // offset where the next appended byte goes
  uint64_t readPosition;   // offset of the oldest byte held
  uint8_t* storage;        // the storage block, owned by the buffer
  int32_t mode;            // 0, BUFFER_QUEUE or BUFFER_STACK
};

// Sets up `buffer` with `capacity` bytes of storage, then appends `initialLength` bytes of
// `initialData` when it is given: 0 (or the append's result); -4 null buffer; -2 already set
// up; -3 unknown mode; -1 storage not allocated.
int VarnBufferInit(VarnBuffer* buffer, uint64_t capacity, int32_t mode, uint64_t growthStep,
                   const void* initialData, uint64_t initialLength);
// Appends `length` bytes: 0; -4 null buffer; -2 they do not fit and the growth step is 0;
// -1 growing or copying failed. Nothing is appended on failure.
int VarnBufferPut(VarnBuffer* buffer, const void* data, uint64_t length);
// Moves up to `length` bytes into `destination` (oldest first in a queue, the newest block in a
// stack): the count moved; 0 for a null buffer or 0 bytes; VARN_BUFFER_NOT_SET_UP.
uint64_t VarnBufferTake(void* destination, uint64_t length, VarnBuffer* buffer);
// Bytes held; 0 for a null buffer.
uint64_t VarnBufferLength(const VarnBuffer* buffer);
// Frees the storage and zeroes the record; null is ignored.
void VarnBufferFree(VarnBuffer* buffer);
