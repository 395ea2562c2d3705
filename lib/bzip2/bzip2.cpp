// The bzip2 decoding stage: glue between the transform chain and libbz2's stream decoder.
//
// The decoder runs while a part of the piece is unconsumed. Output still inside the decoder when
// the input is used up comes out in the next data call: libbz2 reads a block's bits before it
// writes that block, so the stream's end marker always arrives after its last output.
#include "lib/bzip2/bzip2.h"

#include <bzlib.h>

#include "lib/alloc.h"

// Output block allocated per data call, and the largest part of a piece given to libbz2 at once.
constexpr uint32_t kOutputBlock = 65536;
constexpr uint64_t kLargestPart = 1073741824;

// libbz2's working memory comes from the library's tracked allocator too.
static void* Bzip2Alloc(void* opaque, int items, int size) {
  if (items <= 0 || size <= 0) return nullptr;
  return VARN_ALLOC(static_cast<uint64_t>(items) * static_cast<uint64_t>(size));
}

static void Bzip2Free(void* opaque, void* block) {
  if (block != nullptr) VARN_FREE(block);
}

int VarnTransformBzip2DecodeSetUp(VarnTransform* stage, va_list parameters) {
  if (stage->next == nullptr) return VARN_TRANSFORM_E_NEXT;
  bz_stream* stream = static_cast<bz_stream*>(VARN_ALLOC(sizeof(bz_stream)));
  if (stream == nullptr) return VARN_TRANSFORM_E_STATE;
  stream->bzalloc = Bzip2Alloc;
  stream->bzfree = Bzip2Free;
  int result = BZ2_bzDecompressInit(stream, 0, 0);
  if (result != BZ_OK) {
    VARN_FREE(stream);
    return result == BZ_MEM_ERROR ? VARN_TRANSFORM_E_MEMORY : VARN_TRANSFORM_E_WORK;
  }
  stage->privateState = stream;
  return 0;
}

int VarnTransformBzip2DecodeData(VarnTransform* stage, const void* bytes, uint64_t length) {
  bz_stream* stream = static_cast<bz_stream*>(stage->privateState);
  char* block = static_cast<char*>(VARN_ALLOC(kOutputBlock));
  if (block == nullptr) return VARN_TRANSFORM_E_MEMORY;
  const char* in = static_cast<const char*>(bytes);
  int result = 0;
  bool ended = false;
  do {
    uint64_t part = length < kLargestPart ? length : kLargestPart;
    stream->next_in = const_cast<char*>(in);
    stream->avail_in = static_cast<unsigned int>(part);
    in += part;
    length -= part;
    do {
      stream->next_out = block;
      stream->avail_out = kOutputBlock;
      int status = BZ2_bzDecompress(stream);
      if (status != BZ_OK && status != BZ_STREAM_END) {
        result = VARN_TRANSFORM_E_WORK;
        break;
      }
      result = VarnTransformData(stage->next, block, kOutputBlock - stream->avail_out);
      ended = status == BZ_STREAM_END;
    } while (result == 0 && !ended && stream->avail_in > 0);
  } while (result == 0 && !ended && length > 0);
  // Bytes after the end of the stream are skipped; the decoder keeps no pointer into them.
  stream->next_in = nullptr;
  stream->avail_in = 0;
  VARN_FREE(block);
  return result;
}

int VarnTransformBzip2DecodeEnd(VarnTransform* stage) {
  bz_stream* stream = static_cast<bz_stream*>(stage->privateState);
  int status = BZ2_bzDecompressEnd(stream);
  VARN_FREE(stream);
  stage->privateState = nullptr;
  return status == BZ_OK ? 0 : VARN_TRANSFORM_E_WORK;
}
