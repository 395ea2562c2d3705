// The bzip2 decoding stage of the transform chain, over libbz2's stream decoder.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "lib/transform.h"

// Bzip2 decoder: no parameters, needs a next stage (-5). Set-up: -2 no memory for the stream
// record, -3 libbz2 is out of memory, -4 any other decoder failure. Data: -3 no output block,
// -4 a decoder error, which includes input that arrives after the stream has ended; bytes after
// the end of the stream in the same piece are ignored. End: -4 when libbz2 reports an error; it
// does not check that the stream was complete.
int VarnTransformBzip2DecodeSetUp(VarnTransform* stage, va_list parameters);
int VarnTransformBzip2DecodeData(VarnTransform* stage, const void* bytes, uint64_t length);
int VarnTransformBzip2DecodeEnd(VarnTransform* stage);
#define VARN_TRANSFORM_BZIP2_DECODE \
  VarnTransformBzip2DecodeSetUp, VarnTransformBzip2DecodeData, VarnTransformBzip2DecodeEnd
