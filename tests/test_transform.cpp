// Transform chain: stage states and result codes, release of private state, the buffer stage,
// base64 against OpenSSL's encoder, bzip2 decoding of streams made by libbz2's compressor.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "lib/alloc.h"
#include "lib/buffer.h"
#include "lib/bzip2/bzip2.h"
#include "lib/transform.h"

namespace {

// A final stage for the tests: records what it receives and fails on request.
struct Probe {
  std::string received;
  // One entry for each accepted data call, zero lengths included, so tests can check how the
  // output was cut and not only its content.
  std::vector<size_t> pieces;
  int setUpResult = 0;
  int dataResult = 0;
  int endResult = 0;
  // Counts the runs of the end callback, which shows whether a stage was released once, twice or
  // not at all.
  int ends = 0;
};

// The extra arguments of VarnTransformInit arrive here as a va_list. va_arg must name the type
// that was passed, so callers have to hand over a Probe pointer.
int ProbeSetUp(VarnTransform* stage, va_list parameters) {
  Probe* probe = va_arg(parameters, Probe*);
  // Leaves before privateState is set, so a refused stage holds nothing that would need its end
  // callback later.
  if (probe->setUpResult != 0) return probe->setUpResult;
  stage->privateState = probe;
  return 0;
}

int ProbeData(VarnTransform* stage, const void* bytes, uint64_t length) {
  Probe* probe = static_cast<Probe*>(stage->privateState);
  // A refused piece is not recorded, so `received` holds only what was accepted.
  if (probe->dataResult != 0) return probe->dataResult;
  probe->received.append(static_cast<const char*>(bytes), length);
  probe->pieces.push_back(length);
  return 0;
}

int ProbeEnd(VarnTransform* stage) {
  Probe* probe = static_cast<Probe*>(stage->privateState);
  ++probe->ends;
  // The probe belongs to the test and is not freed. Clearing the pointer marks the stage as
  // holding nothing, without which a new set-up would be refused with -2.
  stage->privateState = nullptr;
  return probe->endResult;
}

// Stands for three arguments of VarnTransformInit; the next stage and the probe still follow it in
// the call.
#define PROBE ProbeSetUp, ProbeData, ProbeEnd

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Feeds `data` to `stage` in random pieces (some of them empty).
int FeedInPieces(VarnTransform* stage, const std::string& data, std::mt19937& rng, size_t most) {
  size_t at = 0;
  // The body runs at least once, so empty data still reaches the stage as one call of length 0.
  // `most` must be at least 1, since with 0 the loop would make no progress on data that is not
  // empty.
  do {
    size_t n = rng() % (most + 1);
    // The draw gives 0 to `most` bytes, and this cuts it to what is left. A very large `most`
    // therefore nearly always sends everything in one call.
    if (n > data.size() - at) n = data.size() - at;
    int r = VarnTransformData(stage, data.data() + at, n);
    if (r != 0) return r;
    at += n;
  } while (at < data.size());
  return 0;
}

std::string OpenSSLBase64(const std::string& in) {
  // Each started group of three bytes becomes four characters, and EVP_EncodeBlock also writes a
  // terminating zero. 57 bytes need 76 + 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the terminating zero, so this drops it.
  out.resize(n);
  return out;
}

std::string Bzip2Compress(const std::string& in) {
  // libbz2 guarantees that the result fits when the output has room for the input plus one percent
  // plus 600 bytes.
  unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  std::string out(size, '\0');
  // The 1 selects blocks of 100000 bytes, so the longer test inputs span several blocks. The call
  // replaces `size` with the compressed length, which the resize then uses.
  int r = BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(in.data()),
                                   static_cast<unsigned int>(in.size()), 1, 0, 0);
  EXPECT_EQ(r, BZ_OK);
  out.resize(size);
  return out;
}

// ---- The chain itself.

TEST(TransformChain, SetUpCodesAndStates) {
  Probe probe;
  VarnTransform stage{}, other{};
  EXPECT_EQ(VarnTransformInit(nullptr, PROBE, nullptr, &probe), -1);
  EXPECT_EQ(VarnTransformInit(&stage, nullptr, ProbeData, ProbeEnd, nullptr, &probe), -1);
  EXPECT_EQ(VarnTransformInit(&stage, ProbeSetUp, nullptr, ProbeEnd, nullptr, &probe), -1);
  EXPECT_EQ(VarnTransformInit(&stage, ProbeSetUp, ProbeData, nullptr, nullptr, &probe), -1);
  EXPECT_EQ(VarnTransformInit(&stage, PROBE, &other, &probe), -5);  // next never set up

  ASSERT_EQ(VarnTransformInit(&stage, PROBE, nullptr, &probe), 0);
  EXPECT_EQ(stage.marker, VARN_TRANSFORM_MARKER);
  EXPECT_EQ(stage.state, VARN_TRANSFORM_OPEN);
  EXPECT_EQ(VarnTransformInit(&stage, PROBE, nullptr, &probe), -2);  // holds private state
  // A call of length 0 is valid and already makes the stage active. A null pointer is refused even
  // with length 0, but that does not fail the stage: the end below still succeeds.
  ASSERT_EQ(VarnTransformData(&stage, "x", 0), 0);
  EXPECT_EQ(stage.state, VARN_TRANSFORM_ACTIVE);
  EXPECT_EQ(VarnTransformData(&stage, nullptr, 0), -1);
  ASSERT_EQ(VarnTransformEnd(&stage), 0);
  EXPECT_EQ(stage.state, VARN_TRANSFORM_ENDED);
  EXPECT_EQ(stage.privateState, nullptr);
  EXPECT_EQ(VarnTransformInit(&other, PROBE, &stage, &probe), -5);  // next has ended
  // The refused data must leave the state as ended. If it marked the stage failed, the next end
  // would return 0, as it does for `failed` further down, and not -2.
  EXPECT_EQ(VarnTransformData(&stage, "x", 1), -2);
  EXPECT_EQ(VarnTransformEnd(&stage), -2);  // ending twice
  EXPECT_EQ(stage.state, VARN_TRANSFORM_FAILED);
  EXPECT_EQ(probe.ends, 1);

  // An ended stage may be set up again.
  VarnTransform again{};
  ASSERT_EQ(VarnTransformInit(&again, PROBE, nullptr, &probe), 0);
  EXPECT_EQ(VarnTransformEnd(&again), 0);
  // Works only because ProbeEnd cleared privateState; a stage that still holds some is refused.
  ASSERT_EQ(VarnTransformInit(&again, PROBE, nullptr, &probe), 0);
  EXPECT_EQ(VarnTransformEnd(&again), 0);

  VarnTransform blank{};
  // A zeroed stage has no marker and gives -1, while a stage that was set up but is in the wrong
  // state gives -2.
  EXPECT_EQ(VarnTransformData(&blank, "x", 1), -1);
  EXPECT_EQ(VarnTransformEnd(&blank), -1);

  Probe refusing;
  refusing.setUpResult = -3;
  VarnTransform failed{};
  EXPECT_EQ(VarnTransformInit(&failed, PROBE, nullptr, &refusing), -3);
  EXPECT_EQ(failed.state, VARN_TRANSFORM_FAILED);
  EXPECT_EQ(VarnTransformData(&failed, "x", 1), -2);
  // Ending a failed stage only cleans up and reports success. As the set-up stored no private
  // state, the end callback does not run.
  EXPECT_EQ(VarnTransformEnd(&failed), 0);
  EXPECT_EQ(refusing.ends, 0);
}

TEST(TransformChain, FailureComesBackThroughEveryStageAndStateIsReleasedOnce) {
  // The count is compared again at the end, so a block the encoder took and did not release shows
  // up.
  uint64_t blocks = VarnAllocTrackedCount();
  Probe sink;
  sink.dataResult = -9;
  VarnTransform last{}, encoder{};
  ASSERT_EQ(VarnTransformInit(&last, PROBE, nullptr, &sink), 0);
  ASSERT_EQ(VarnTransformInit(&encoder, VARN_TRANSFORM_BASE64_ENCODE, &last), 0);
  // 57 bytes fill exactly one line of 76 characters. The encoder therefore passes it on within the
  // data call and meets the sink's failure there, not at the end.
  std::string input(57, 'a');
  EXPECT_EQ(VarnTransformData(&encoder, input.data(), input.size()), -9);
  EXPECT_EQ(encoder.state, VARN_TRANSFORM_FAILED);
  EXPECT_EQ(last.state, VARN_TRANSFORM_FAILED);
  EXPECT_EQ(VarnTransformData(&encoder, "a", 1), -2);
  // The failure was already reported by the data call, so ending the chain returns 0. The sink's
  // end callback still runs, because it holds private state.
  EXPECT_EQ(VarnTransformEndChain(&encoder), 0);
  EXPECT_EQ(sink.ends, 1);
  EXPECT_EQ(encoder.state, VARN_TRANSFORM_ENDED);
  EXPECT_EQ(VarnAllocTrackedCount(), blocks);
}

TEST(TransformChain, EndChainEndsEveryStageAndReturnsFirstFailure) {
  Probe a, b, c;
  b.endResult = -4;
  c.endResult = -7;
  VarnTransform s1{}, s2{}, s3{};
  // A chain is built from its last stage backwards, because a next stage that is not set up is
  // refused with -5.
  ASSERT_EQ(VarnTransformInit(&s3, PROBE, nullptr, &c), 0);
  ASSERT_EQ(VarnTransformInit(&s2, PROBE, &s3, &b), 0);
  ASSERT_EQ(VarnTransformInit(&s1, PROBE, &s2, &a), 0);
  // Both s2 and s3 fail, and the code nearer the head wins: -4, not -7. The failure of s2 does not
  // stop s3 from being ended.
  EXPECT_EQ(VarnTransformEndChain(&s1), -4);
  EXPECT_EQ(a.ends + b.ends + c.ends, 3);
  EXPECT_EQ(s1.state, VARN_TRANSFORM_ENDED);
  EXPECT_EQ(s2.state, VARN_TRANSFORM_FAILED);
  EXPECT_EQ(s3.state, VARN_TRANSFORM_FAILED);
  // The failed ones are only cleaned up afterwards; their end callbacks do not run again.
  EXPECT_EQ(VarnTransformEnd(&s2), 0);
  EXPECT_EQ(b.ends, 1);
}

// ---- Buffer stage.

TEST(TransformToBuffer, AppendsAndPassesOn) {
  VarnBuffer queue{}, stack{}, small{};
  // The queue starts with room for 4 bytes and may grow, so it takes all 11 below. `small` has 0
  // in place of the second 4 and cannot take a fifth byte.
  ASSERT_EQ(VarnBufferInit(&queue, 4, BUFFER_QUEUE, 4, nullptr, 0), 0);
  ASSERT_EQ(VarnBufferInit(&stack, 4, BUFFER_STACK, 4, nullptr, 0), 0);
  ASSERT_EQ(VarnBufferInit(&small, 4, BUFFER_QUEUE, 0, nullptr, 0), 0);
  VarnTransform stage{}, refused{}, tail{}, full{};
  // Only a queue is accepted as the target; a stack or a null buffer is refused at set-up.
  EXPECT_EQ(VarnTransformInit(&refused, VARN_TRANSFORM_TO_BUFFER, nullptr, &stack), -1);
  EXPECT_EQ(VarnTransformInit(&refused, VARN_TRANSFORM_TO_BUFFER, nullptr, nullptr), -1);
  Probe probe;
  ASSERT_EQ(VarnTransformInit(&tail, PROBE, nullptr, &probe), 0);
  ASSERT_EQ(VarnTransformInit(&stage, VARN_TRANSFORM_TO_BUFFER, &tail, &queue), 0);
  ASSERT_EQ(VarnTransformData(&stage, "hello ", 6), 0);
  ASSERT_EQ(VarnTransformData(&stage, "world", 5), 0);
  EXPECT_EQ(VarnTransformEndChain(&stage), 0);
  // The stage copies into the buffer and also hands the same bytes to the next stage, so both must
  // hold the full text.
  EXPECT_EQ(probe.received, "hello world");
  std::string held(VarnBufferLength(&queue), '\0');
  VarnBufferTake(&held[0], held.size(), &queue);
  EXPECT_EQ(held, "hello world");

  ASSERT_EQ(VarnTransformInit(&full, VARN_TRANSFORM_TO_BUFFER, nullptr, &small), 0);
  // Five bytes do not fit into four, and the failure comes back from the data call. The end that
  // follows only cleans up.
  EXPECT_EQ(VarnTransformData(&full, "12345", 5), -4);
  EXPECT_EQ(VarnTransformEnd(&full), 0);
  // The chain never releases the caller's buffer.
  EXPECT_EQ(small.mode, BUFFER_QUEUE);
  VarnBufferFree(&queue);
  VarnBufferFree(&stack);
  VarnBufferFree(&small);
}

// ---- Base64.

TEST(Base64, LineBoundariesAndPadding) {
  struct Case {
    size_t length;
    // Each full 57 input bytes leave at once as 76 characters, and the end sends the padded rest
    // or a call of length 0. 56 bytes give a single piece of 76 at the end, 57 give 76 and then 0,
    // and 116 give two lines and 4 characters for the last two bytes.
    std::vector<size_t> pieces;  // what the next stage receives: data calls, then the end
  } cases[] = {
      {0, {0}},      {1, {4}},      {2, {4}},           {3, {4}},           {56, {76}},
      {57, {76, 0}}, {58, {76, 4}}, {114, {76, 76, 0}}, {116, {76, 76, 4}},
  };
  for (const Case& c : cases) {
    std::string input(c.length, '\xFF');
    Probe probe;
    VarnTransform sink{}, encoder{};
    ASSERT_EQ(VarnTransformInit(&sink, PROBE, nullptr, &probe), 0);
    ASSERT_EQ(VarnTransformInit(&encoder, VARN_TRANSFORM_BASE64_ENCODE, &sink), 0);
    ASSERT_EQ(VarnTransformData(&encoder, input.data(), input.size()), 0);
    ASSERT_EQ(VarnTransformEndChain(&encoder), 0);
    EXPECT_EQ(probe.pieces, c.pieces) << c.length;
    EXPECT_EQ(probe.received, OpenSSLBase64(input)) << c.length;
  }
  Probe probe;
  VarnTransform sink{}, encoder{};
  ASSERT_EQ(VarnTransformInit(&sink, PROBE, nullptr, &probe), 0);
  ASSERT_EQ(VarnTransformInit(&encoder, VARN_TRANSFORM_BASE64_ENCODE, &sink), 0);
  // Bytes above 0x7F would show a sign extension, and the zero byte shows that the length counts,
  // not a terminator. Seven bytes leave one over, hence the two padding signs.
  const char high[] = "\x80\xFF\x7F\x00\xC0\x81\xFE";
  ASSERT_EQ(VarnTransformData(&encoder, high, 7), 0);
  ASSERT_EQ(VarnTransformEndChain(&encoder), 0);
  EXPECT_EQ(probe.received, "gP9/AMCB/g==");

  VarnTransform lonely{};
  // The encoder has nowhere to send its output without a next stage, so null is refused here
  // although the probe accepts it.
  EXPECT_EQ(VarnTransformInit(&lonely, VARN_TRANSFORM_BASE64_ENCODE, nullptr), -5);
}

TEST(Base64, RandomDataInRandomPiecesEqualsStandardEncoding) {
  std::mt19937 rng(11);
  uint64_t blocks = VarnAllocTrackedCount();
  // The step grows with the length: 0 to 8 are all tried, which covers each padding case, and
  // longer ones more sparsely.
  for (size_t length = 0; length < 400; length += 1 + length / 8) {
    // The limits range from single bytes, through pieces around the 57-byte line, to more than the
    // whole input.
    for (size_t most : {1u, 7u, 60u, 500u}) {
      std::string input = RandomBytes(rng, length);
      VarnBuffer out{};
      ASSERT_EQ(VarnBufferInit(&out, 0, BUFFER_QUEUE, 64, nullptr, 0), 0);
      VarnTransform sink{}, encoder{};
      ASSERT_EQ(VarnTransformInit(&sink, VARN_TRANSFORM_TO_BUFFER, nullptr, &out), 0);
      ASSERT_EQ(VarnTransformInit(&encoder, VARN_TRANSFORM_BASE64_ENCODE, &sink), 0);
      ASSERT_EQ(FeedInPieces(&encoder, input, rng, most), 0);
      ASSERT_EQ(VarnTransformEndChain(&encoder), 0);
      std::string text(reinterpret_cast<char*>(out.storage), out.length);
      EXPECT_EQ(text, OpenSSLBase64(input)) << length << " in pieces of up to " << most;
      VarnBufferFree(&out);
    }
  }
  EXPECT_EQ(VarnAllocTrackedCount(), blocks);
}

// ---- Bzip2.

// Decodes `stream` fed in pieces of up to `most` bytes into a buffer; returns the first failure.
int Bzip2Decode(const std::string& stream, std::mt19937& rng, size_t most, std::string* out) {
  VarnBuffer buffer{};
  VarnBufferInit(&buffer, 65536, BUFFER_QUEUE, 4096, nullptr, 0);
  VarnTransform sink{}, decoder{};
  int r = VarnTransformInit(&sink, VARN_TRANSFORM_TO_BUFFER, nullptr, &buffer);
  if (r == 0) r = VarnTransformInit(&decoder, VARN_TRANSFORM_BZIP2_DECODE, &sink);
  if (r == 0) r = FeedInPieces(&decoder, stream, rng, most);
  // Runs even after a failure, so that the decoder's private state is released. Its result counts
  // only when nothing failed before.
  int e = VarnTransformEndChain(&decoder);
  if (r == 0) r = e;
  // Copies whatever was decoded, also after a failure, and has to do so before the buffer is
  // freed.
  out->assign(reinterpret_cast<char*>(buffer.storage), buffer.length);
  VarnBufferFree(&buffer);
  return r;
}

TEST(Bzip2, RoundTripsStreamsInAnyPieces) {
  std::mt19937 rng(5);
  uint64_t blocks = VarnAllocTrackedCount();
  std::string text;
  while (text.size() < 400000) text += "core " + std::to_string(text.size() % 977) + "\n";
  struct Case {
    // The empty string still compresses to a stream with a header and a trailer. The 150000 random
    // bytes and the long text exceed one 100000-byte block, so the decoder must carry on across
    // blocks.
    std::string data;
    size_t most;
  } cases[] = {
      {"", 1000},
      {"a", 1},
      {RandomBytes(rng, 100000), 4096},
      {RandomBytes(rng, 150000), 131072},
      // Compresses to far less than one output block: many output blocks per input piece.
      {text, 1u << 30},
      {text, 131072},
      {text, 777},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Bzip2Decode(Bzip2Compress(c.data), rng, c.most, &out), 0);
    // Compares with == so that a mismatch does not print hundreds of kilobytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(out == c.data) << c.data.size() << " bytes in pieces of up to " << c.most;
  }
  EXPECT_EQ(VarnAllocTrackedCount(), blocks);
}

TEST(Bzip2, BytesAfterTheStream) {
  std::mt19937 rng(3);
  std::string data = RandomBytes(rng, 20000);
  std::string stream = Bzip2Compress(data);
  uint64_t blocks = VarnAllocTrackedCount();

  // In the same piece they are ignored.
  std::string out;
  // The limit is far above the stream's length, so the stream and the 162 extra bytes arrive in
  // one call.
  EXPECT_EQ(Bzip2Decode(stream + std::string(162, 'S'), rng, 1u << 30, &out), 0);
  EXPECT_TRUE(out == data);

  // In a later call they are refused, and the stage stays failed.
  VarnBuffer buffer{};
  ASSERT_EQ(VarnBufferInit(&buffer, 0, BUFFER_QUEUE, 4096, nullptr, 0), 0);
  VarnTransform sink{}, decoder{};
  ASSERT_EQ(VarnTransformInit(&sink, VARN_TRANSFORM_TO_BUFFER, nullptr, &buffer), 0);
  ASSERT_EQ(VarnTransformInit(&decoder, VARN_TRANSFORM_BZIP2_DECODE, &sink), 0);
  // Called directly so that the piece ends exactly where the stream does. All the output must
  // already be in the buffer when the call returns, before any end.
  ASSERT_EQ(VarnTransformData(&decoder, stream.data(), stream.size()), 0);
  EXPECT_EQ(buffer.length, data.size());
  // The first extra call fails with -4 and marks the stage; later calls meet the failed state and
  // get -2.
  EXPECT_EQ(VarnTransformData(&decoder, "SIG", 3), -4);
  EXPECT_EQ(decoder.state, VARN_TRANSFORM_FAILED);
  EXPECT_EQ(VarnTransformData(&decoder, "SIG", 3), -2);
  EXPECT_EQ(VarnTransformEnd(&decoder), 0);
  EXPECT_EQ(VarnTransformEnd(&sink), 0);
  VarnBufferFree(&buffer);
  EXPECT_EQ(VarnAllocTrackedCount(), blocks);
}

TEST(Bzip2, DamagedOrIncompleteStreams) {
  std::mt19937 rng(9);
  std::string data = RandomBytes(rng, 50000);
  std::string stream = Bzip2Compress(data);
  std::string damaged = stream;
  // Changes four bits in the middle, so the header still looks right and the damage has to be
  // found in the block data or by its checksum.
  damaged[damaged.size() / 2] ^= 0x55;
  std::string out;
  EXPECT_EQ(Bzip2Decode(damaged, rng, 4096, &out), -4);
  // A bzip2 stream begins with the letters BZh, so this text is rejected from its first bytes.
  EXPECT_EQ(Bzip2Decode("not a bzip2 stream", rng, 100, &out), -4);
  // Ending does not check that the stream was complete.
  EXPECT_EQ(Bzip2Decode(stream.substr(0, stream.size() / 2), rng, 4096, &out), 0);
  // The 50000 bytes fit into a single block, which can only be decoded once it has arrived whole,
  // so half the stream cannot give all the data.
  EXPECT_LT(out.size(), data.size());

  // A failure of the next stage comes back unchanged.
  Probe probe;
  // Differs from the decoder's own -4, so the result shows which stage failed.
  probe.dataResult = -8;
  VarnTransform sink{}, decoder{};
  ASSERT_EQ(VarnTransformInit(&sink, PROBE, nullptr, &probe), 0);
  ASSERT_EQ(VarnTransformInit(&decoder, VARN_TRANSFORM_BZIP2_DECODE, &sink), 0);
  EXPECT_EQ(VarnTransformData(&decoder, stream.data(), stream.size()), -8);
  EXPECT_EQ(VarnTransformEndChain(&decoder), 0);

  VarnTransform lonely{};
  EXPECT_EQ(VarnTransformInit(&lonely, VARN_TRANSFORM_BZIP2_DECODE, nullptr), -5);
}

}  // namespace
