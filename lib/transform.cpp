// The transform chain: driving stages through set-up, data and end, the buffer stage and the
// base64 encoder.
//
// Private state is released exactly once: a set-up that fails releases what it allocated, an
// end callback always releases its state (also when it fails) and clears the pointer, and a
// failed data call leaves the state for the end callback, which VarnTransformEnd runs on a
// failed stage for clean-up.
#include "lib/transform.h"

#include <cstring>

#include "lib/alloc.h"
#include "lib/buffer.h"

static bool VarnTransformIsLive(const VarnTransform* stage) {
  return stage->marker == VARN_TRANSFORM_MARKER &&
         (stage->state == VARN_TRANSFORM_OPEN || stage->state == VARN_TRANSFORM_ACTIVE);
}

int VarnTransformInit(VarnTransform* stage, VarnTransformSetUpFn setUp, VarnTransformDataFn data,
                      VarnTransformEndFn end, VarnTransform* next, ...) {
  if (stage == nullptr || setUp == nullptr || data == nullptr || end == nullptr) {
    return VARN_TRANSFORM_E_ARGUMENT;
  }
  if (next != nullptr && !VarnTransformIsLive(next)) return VARN_TRANSFORM_E_NEXT;
  if (stage->privateState != nullptr) return VARN_TRANSFORM_E_STATE;
  stage->marker = VARN_TRANSFORM_MARKER;
  stage->state = VARN_TRANSFORM_OPEN;
  stage->setUp = setUp;
  stage->data = data;
  stage->end = end;
  stage->next = next;
  va_list parameters;
  va_start(parameters, next);
  int result = setUp(stage, parameters);
  va_end(parameters);
  if (result != 0) stage->state = VARN_TRANSFORM_FAILED;
  return result;
}

int VarnTransformData(VarnTransform* stage, const void* bytes, uint64_t length) {
  if (stage == nullptr || stage->marker != VARN_TRANSFORM_MARKER || bytes == nullptr) {
    return VARN_TRANSFORM_E_ARGUMENT;
  }
  if (!VarnTransformIsLive(stage)) return VARN_TRANSFORM_E_STATE;
  int result = stage->data(stage, bytes, length);
  stage->state = result != 0 ? VARN_TRANSFORM_FAILED : VARN_TRANSFORM_ACTIVE;
  return result;
}

int VarnTransformEnd(VarnTransform* stage) {
  if (stage == nullptr || stage->marker != VARN_TRANSFORM_MARKER) return VARN_TRANSFORM_E_ARGUMENT;
  if (stage->state == VARN_TRANSFORM_FAILED) {
    if (stage->privateState != nullptr) stage->end(stage);
    stage->privateState = nullptr;
    stage->state = VARN_TRANSFORM_ENDED;
    return 0;
  }
  if (!VarnTransformIsLive(stage) || stage->privateState == nullptr) {
    stage->state = VARN_TRANSFORM_FAILED;
    return VARN_TRANSFORM_E_STATE;
  }
  int result = stage->end(stage);
  stage->privateState = nullptr;
  stage->state = result != 0 ? VARN_TRANSFORM_FAILED : VARN_TRANSFORM_ENDED;
  return result;
}

int VarnTransformEndChain(VarnTransform* stage) {
  int first = 0;
  for (VarnTransform* s = stage; s != nullptr; s = s->next) {
    int result = VarnTransformEnd(s);
    if (first == 0) first = result;
  }
  return first;
}

// ---- Buffer stage: the private state is the caller's buffer itself.

int VarnTransformToBufferSetUp(VarnTransform* stage, va_list parameters) {
  VarnBuffer* buffer = va_arg(parameters, VarnBuffer*);
  if (buffer == nullptr || buffer->mode != BUFFER_QUEUE) return VARN_TRANSFORM_E_ARGUMENT;
  stage->privateState = buffer;
  return 0;
}

int VarnTransformToBufferData(VarnTransform* stage, const void* bytes, uint64_t length) {
  VarnBuffer* buffer = static_cast<VarnBuffer*>(stage->privateState);
  if (VarnBufferPut(buffer, bytes, length) != 0) return VARN_TRANSFORM_E_WORK;
  if (stage->next == nullptr) return 0;
  return VarnTransformData(stage->next, bytes, length);
}

int VarnTransformToBufferEnd(VarnTransform* stage) {
  stage->privateState = nullptr;
  return 0;
}

// ---- Base64 encoder.

static const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Input bytes per output line piece, and the characters they become.
constexpr uint32_t kBase64Block = 57;
constexpr uint32_t kBase64Line = 76;

// Bytes that wait for a complete block. The encoder may carry credentials, so its state and
// output areas are wiped after use.
struct Base64State {
  uint32_t pending;
  uint8_t bytes[kBase64Block];
};

// Encodes `length` bytes into `out`; returns the count of characters written.
static uint32_t Base64Encode(const uint8_t* in, uint32_t length, char* out) {
  uint32_t n = 0;
  uint32_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[n++] = kBase64Alphabet[group >> 18];
    out[n++] = kBase64Alphabet[(group >> 12) & 63];
    out[n++] = kBase64Alphabet[(group >> 6) & 63];
    out[n++] = kBase64Alphabet[group & 63];
  }
  if (length - i == 2) {
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[n++] = kBase64Alphabet[group >> 18];
    out[n++] = kBase64Alphabet[(group >> 12) & 63];
    out[n++] = kBase64Alphabet[(group >> 6) & 63];
    out[n++] = '=';
  } else if (length - i == 1) {
    uint32_t group = uint32_t{in[i]} << 16;
    out[n++] = kBase64Alphabet[group >> 18];
    out[n++] = kBase64Alphabet[(group >> 12) & 63];
    out[n++] = '=';
    out[n++] = '=';
  }
  return n;
}

static void Base64Release(VarnTransform* stage) {
  Base64State* state = static_cast<Base64State*>(stage->privateState);
  explicit_bzero(state, sizeof *state);
  VARN_FREE(state);
  stage->privateState = nullptr;
}

int VarnTransformBase64EncodeSetUp(VarnTransform* stage, va_list parameters) {
  if (stage->next == nullptr) return VARN_TRANSFORM_E_NEXT;
  void* state = VARN_ALLOC(sizeof(Base64State));
  if (state == nullptr) return VARN_TRANSFORM_E_MEMORY;
  stage->privateState = state;
  return 0;
}

int VarnTransformBase64EncodeData(VarnTransform* stage, const void* bytes, uint64_t length) {
  Base64State* state = static_cast<Base64State*>(stage->privateState);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  if (length < kBase64Block - state->pending) {
    memcpy(state->bytes + state->pending, in, length);
    state->pending += static_cast<uint32_t>(length);
    return 0;
  }
  char line[kBase64Line];
  int result = 0;
  while (result == 0 && state->pending + length >= kBase64Block) {
    const uint8_t* block = in;
    uint32_t take = kBase64Block - state->pending;
    if (state->pending != 0) {
      memcpy(state->bytes + state->pending, in, take);
      block = state->bytes;
      state->pending = 0;
    }
    in += take;
    length -= take;
    Base64Encode(block, kBase64Block, line);
    result = VarnTransformData(stage->next, line, kBase64Line);
  }
  if (result == 0) {
    memcpy(state->bytes, in, length);
    state->pending = static_cast<uint32_t>(length);
  }
  explicit_bzero(line, sizeof line);
  return result;
}

int VarnTransformBase64EncodeEnd(VarnTransform* stage) {
  Base64State* state = static_cast<Base64State*>(stage->privateState);
  char tail[kBase64Line];
  uint32_t n = Base64Encode(state->bytes, state->pending, tail);
  // A failed stage is only being cleaned up: it passes nothing on.
  int result = 0;
  if (stage->state != VARN_TRANSFORM_FAILED) result = VarnTransformData(stage->next, tail, n);
  explicit_bzero(tail, sizeof tail);
  Base64Release(stage);
  return result;
}
