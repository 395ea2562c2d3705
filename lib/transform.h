// Chains of byte-stream stages. A stage receives bytes in pieces of any size, does its work and
// hands its output to the next stage; the same three calls drive every kind of stage: set it up
// (VarnTransformInit), feed it (VarnTransformData), finish it (VarnTransformEnd). A stage kind
// is a triple of callbacks; this file offers the buffer stage and the base64 encoder.
#pragma once
#include <cstdarg>
#include <cstdint>

struct VarnTransform;
struct VarnBuffer;

// Set-up callback: reads the kind's extra parameters from `parameters`, sets `privateState`.
typedef int (*VarnTransformSetUpFn)(VarnTransform* stage, va_list parameters);
// Data callback: takes one piece of input.
typedef int (*VarnTransformDataFn)(VarnTransform* stage, const void* bytes, uint64_t length);
// End callback: passes on what is still held and releases `privateState` on success.
typedef int (*VarnTransformEndFn)(VarnTransform* stage);

// Marker of a stage that has been set up.
constexpr uint32_t VARN_TRANSFORM_MARKER = 0x42DEC0DE;
// States of a stage.
constexpr uint32_t VARN_TRANSFORM_OPEN = 42;    // set up, no data yet
constexpr uint32_t VARN_TRANSFORM_ACTIVE = 43;  // has taken data
constexpr uint32_t VARN_TRANSFORM_ENDED = 44;   // finished
constexpr uint32_t VARN_TRANSFORM_FAILED = 45;  // a set-up, data or end call failed

// One stage, owned by the caller and cleared to zero before its set-up.
struct VarnTransform {
  uint32_t marker;             // VARN_TRANSFORM_MARKER once set up
  uint32_t state;              // one of the states above
  void* privateState;          // the kind's working state, set by its set-up callback
  VarnTransformSetUpFn setUp;  // the kind's callbacks
  VarnTransformDataFn data;
  VarnTransformEndFn end;
  VarnTransform* next;  // the stage that receives this stage's output; may be null
};

// Sets up `stage` with a kind's callbacks and `next`, then runs the set-up callback with the
// extra parameters: 0; -1 stage or callback missing; -5 `next` is not a set-up stage that is
// open or active; -2 the stage already holds private state; else the set-up's own failure
// (the stage is then failed).
int VarnTransformInit(VarnTransform* stage, VarnTransformSetUpFn setUp, VarnTransformDataFn data,
                      VarnTransformEndFn end, VarnTransform* next, ...);
// Feeds `length` bytes (0 allowed): 0; -1 bad marker or null bytes; -2 not open or active;
// else the data callback's failure (the stage is then failed).
int VarnTransformData(VarnTransform* stage, const void* bytes, uint64_t length);
// Finishes `stage` (a failed stage is only cleaned up, with result 0): 0; -1 bad marker; -2 not
// open or active; else the end callback's failure. Does not end the next stage.
int VarnTransformEnd(VarnTransform* stage);
// Ends `stage` and every stage after it along `next`, all of them even when one fails: 0, or
// the first failure.
int VarnTransformEndChain(VarnTransform* stage);

// Failure codes of the stages.
constexpr int VARN_TRANSFORM_E_ARGUMENT = -1;  // invalid stage or argument
constexpr int VARN_TRANSFORM_E_STATE = -2;     // wrong state
constexpr int VARN_TRANSFORM_E_MEMORY = -3;    // no memory for a stage's state or block
constexpr int VARN_TRANSFORM_E_WORK = -4;      // the stage's own work failed
constexpr int VARN_TRANSFORM_E_NEXT = -5;      // missing or invalid next stage

// Buffer stage: one parameter, a VarnBuffer* in BUFFER_QUEUE mode (any other: -1). Appends every
// piece to the buffer (failure: -4) and passes it on to the next stage when there is one. The
// buffer belongs to the caller; the chain never releases it.
int VarnTransformToBufferSetUp(VarnTransform* stage, va_list parameters);
int VarnTransformToBufferData(VarnTransform* stage, const void* bytes, uint64_t length);
int VarnTransformToBufferEnd(VarnTransform* stage);
#define VARN_TRANSFORM_TO_BUFFER \
  VarnTransformToBufferSetUp, VarnTransformToBufferData, VarnTransformToBufferEnd

// Base64 encoder (standard alphabet, "=" padding, one unbroken line): no parameters, needs a
// next stage (-5). Passes 76 characters on for every 57 input bytes as soon as they are complete
// and the rest, padded, at the end.
int VarnTransformBase64EncodeSetUp(VarnTransform* stage, va_list parameters);
int VarnTransformBase64EncodeData(VarnTransform* stage, const void* bytes, uint64_t length);
int VarnTransformBase64EncodeEnd(VarnTransform* stage);
#define VARN_TRANSFORM_BASE64_ENCODE \
  VarnTransformBase64EncodeSetUp, VarnTransformBase64EncodeData, VarnTransformBase64EncodeEnd
