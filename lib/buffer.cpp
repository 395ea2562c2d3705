// Growable ring buffer of bytes in queue and stack modes.
#include "lib/buffer.h"

#include <cstring>

#include "lib/alloc.h"

int VarnBufferInit(VarnBuffer* buffer, uint64_t capacity, int32_t mode, uint64_t growthStep,
                   const void* initialData, uint64_t initialLength) {
  if (buffer == nullptr) return VARN_BUFFER_E_ARGUMENT;
  if (buffer->mode != 0) return VARN_BUFFER_E_STATE;
  if (mode != BUFFER_QUEUE && mode != BUFFER_STACK) return VARN_BUFFER_E_MODE;
  *buffer = VarnBuffer{};
  uint8_t* storage = nullptr;
  if (capacity != 0) {
    storage = static_cast<uint8_t*>(VARN_ALLOC(capacity));
    if (storage == nullptr) return VARN_BUFFER_E_MEMORY;
  }
  buffer->storage = storage;
  buffer->capacity = capacity;
  buffer->mode = mode;
  buffer->growthStep = growthStep;
  if (initialData == nullptr) return 0;
  return VarnBufferPut(buffer, initialData, initialLength);
}

// Makes room for n more bytes, growing the storage and moving a wrapped tail to its new end.
static int VarnBufferReserve(VarnBuffer* buffer, uint64_t n) {
  if (n > UINT64_MAX - buffer->length) return VARN_BUFFER_E_MEMORY;
  uint64_t needed = buffer->length + n;
  if (needed <= buffer->capacity) return 0;
  uint64_t step = buffer->growthStep;
  if (step == 0) return VARN_BUFFER_E_STATE;
  uint64_t steps = needed / step + (needed % step != 0 ? 1 : 0);
  if (steps > UINT64_MAX / step) return VARN_BUFFER_E_MEMORY;
  uint64_t newCapacity = steps * step;
  uint8_t* storage = static_cast<uint8_t*>(VARN_REALLOC(buffer->storage, newCapacity));
  if (storage == nullptr) return VARN_BUFFER_E_MEMORY;
  uint64_t oldCapacity = buffer->capacity;
  buffer->storage = storage;
  if (buffer->writePosition == 0 && buffer->length != 0) buffer->writePosition = oldCapacity;
  if (buffer->length != 0 && buffer->readPosition >= buffer->writePosition) {
    uint64_t growth = newCapacity - oldCapacity;
    memmove(storage + buffer->readPosition + growth, storage + buffer->readPosition,
            oldCapacity - buffer->readPosition);
    buffer->readPosition += growth;
  }
  buffer->capacity = newCapacity;
  return 0;
}

int VarnBufferPut(VarnBuffer* buffer, const void* data, uint64_t length) {
  if (buffer == nullptr) return VARN_BUFFER_E_ARGUMENT;
  if (length == 0) return 0;
  if (data == nullptr) return VARN_BUFFER_E_DATA;
  int result = VarnBufferReserve(buffer, length);
  if (result != 0) return result;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t first = buffer->capacity - buffer->writePosition;
  if (first > length) first = length;
  memcpy(buffer->storage + buffer->writePosition, bytes, first);
  memcpy(buffer->storage, bytes + first, length - first);
  buffer->writePosition = (buffer->writePosition + length) % buffer->capacity;
  buffer->length += length;
  return 0;
}

uint64_t VarnBufferTake(void* destination, uint64_t length, VarnBuffer* buffer) {
  if (buffer == nullptr) return 0;
  if (buffer->mode != BUFFER_QUEUE && buffer->mode != BUFFER_STACK) return VARN_BUFFER_NOT_SET_UP;
  if (length > buffer->length) length = buffer->length;
  if (length == 0 || destination == nullptr) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);
  if (buffer->mode == BUFFER_QUEUE) {
    uint64_t first = buffer->capacity - buffer->readPosition;
    if (first > length) first = length;
    memcpy(out, buffer->storage + buffer->readPosition, first);
    memcpy(out + first, buffer->storage, length - first);
    buffer->readPosition = (buffer->readPosition + length) % buffer->capacity;
  } else {
    // A full stack has its write offset at 0: with capacity 8, taking 3 gives before 0 and rest 3,
    // copies from offset 5 and leaves the write offset at 5.
    uint64_t before = buffer->writePosition < length ? buffer->writePosition : length;
    uint64_t rest = length - before;
    memcpy(out + rest, buffer->storage + buffer->writePosition - before, before);
    memcpy(out, buffer->storage + buffer->capacity - rest, rest);
    buffer->writePosition = rest == 0 ? buffer->writePosition - before : buffer->capacity - rest;
  }
  buffer->length -= length;
  return length;
}

uint64_t VarnBufferLength(const VarnBuffer* buffer) {
  return buffer == nullptr ? 0 : buffer->length;
}

void VarnBufferFree(VarnBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->storage != nullptr) VARN_FREE(buffer->storage);
  *buffer = VarnBuffer{};
}
