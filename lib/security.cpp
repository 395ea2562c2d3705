// MD5 and SHA-1 as final stages of the transform chain.
#include "lib/security.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lib/alloc.h"
#include "platform/cpuid.h"

namespace {

// The rounds' loops unrolled (GCC does it at -O2 only when asked; clang by itself).
#if defined(__GNUC__) && !defined(__clang__)
#define UNROLLED __attribute__((optimize("unroll-loops")))
#else
#define UNROLLED
#endif

// Working state of a hash stage; wiped before it is released.
struct HashState {
  uint8_t block[64];  // bytes of the block being filled
  // MD5 neither sets nor reads the fifth word.
  uint32_t chain[5];  // chaining words (MD5 uses four)
  // The low six bits double as the fill position in the block, so no separate index has to be kept
  // in step.
  uint64_t count;     // bytes fed, padding included
  // Not owned by the stage: the pointer is taken at set-up and written only when the stage ends,
  // so the area must live until then.
  VarnHash* out;      // where the digest goes
};

// Runs `blocks` 64-byte blocks through the compression function.
typedef void (*CompressFn)(uint32_t* chain, const uint8_t* data, uint64_t blocks);

// n must lie between 1 and 31, because a shift by 32 is undefined; the callers here pass constants
// in that range.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The copy lets p have any alignment, which is needed because whole blocks are read straight
  // from the caller's buffer.
  uint32_t word;
  memcpy(&word, p, 4);
  return word;
#else
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
#endif
}

inline uint32_t LoadBE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// ---- MD5 (RFC 1321).

const uint32_t kMD5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One step of round f with message word x, sine constant t and rotation r. The second round's
// function is written as a sum of two disjoint masks, so that its halves are computed side by
// side.
#define MD5_STEP(f, a, b, c, d, x, t, r) \
  a += f(b, c, d) + (x) + (t);           \
  a = Rotl(a, r) + b;
// Takes the bit of c where b is 1 and the bit of d where b is 0, with one operation fewer than the
// textbook and/or form.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Each bit of d lets only one side through, so the sum never carries and equals an or.
#define MD5_G(b, c, d) (((b) & (d)) + ((c) & ~(d)))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

UNROLLED void MD5Compress(uint32_t* chain, const uint8_t* data, uint64_t blocks) {
  uint32_t a0 = chain[0], b0 = chain[1], c0 = chain[2], d0 = chain[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    const uint32_t* t = kMD5Sine;
    for (int i = 0; i < 16; i += 4) {
      MD5_STEP(MD5_F, a, b, c, d, x[i], t[i], 7)
      MD5_STEP(MD5_F, d, a, b, c, x[i + 1], t[i + 1], 12)
      MD5_STEP(MD5_F, c, d, a, b, x[i + 2], t[i + 2], 17)
      MD5_STEP(MD5_F, b, c, d, a, x[i + 3], t[i + 3], 22)
    }
    for (int i = 16; i < 32; i += 4) {
      MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) & 15], t[i], 5)
      MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) & 15], t[i + 1], 9)
      MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) & 15], t[i + 2], 14)
      MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) & 15], t[i + 3], 20)
    }
    for (int i = 32; i < 48; i += 4) {
      MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], t[i], 4)
      MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], t[i + 1], 11)
      MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], t[i + 2], 16)
      MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], t[i + 3], 23)
    }
    for (int i = 48; i < 64; i += 4) {
      MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], t[i], 6)
      MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], t[i + 1], 10)
      MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], t[i + 2], 15)
      MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], t[i + 3], 21)
    }
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  chain[0] = a0;
  chain[1] = b0;
  chain[2] = c0;
  chain[3] = d0;
}

// ---- SHA-1 (FIPS 180-1).

// The message schedule is kept as 16 words and extended in place as the rounds go.
#define SHA1_W(i) \
  (w[(i)&15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// The word, the constant and the function are added before `a`, the result of the step before,
// so that only its rotation and one addition wait for it.
#define SHA1_STEP(f, k, a, b, c, d, e, x) \
  e += (k) + (x);                         \
  e += f(b, c, d);                        \
  e += Rotl(a, 5);                        \
  b = Rotl(b, 30);
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// The two parts of the majority never share a bit, so they may be added one at a time.
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

UNROLLED void SHA1CompressBlock(uint32_t* chain, const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  for (int i = 0; i < 15; i += 5) {
    SHA1_STEP(SHA1_CH, 0x5A827999, a, b, c, d, e, w[i])
    SHA1_STEP(SHA1_CH, 0x5A827999, e, a, b, c, d, w[i + 1])
    SHA1_STEP(SHA1_CH, 0x5A827999, d, e, a, b, c, w[i + 2])
    SHA1_STEP(SHA1_CH, 0x5A827999, c, d, e, a, b, w[i + 3])
    SHA1_STEP(SHA1_CH, 0x5A827999, b, c, d, e, a, w[i + 4])
  }
  SHA1_STEP(SHA1_CH, 0x5A827999, a, b, c, d, e, w[15])
  SHA1_STEP(SHA1_CH, 0x5A827999, e, a, b, c, d, SHA1_W(16))
  SHA1_STEP(SHA1_CH, 0x5A827999, d, e, a, b, c, SHA1_W(17))
  SHA1_STEP(SHA1_CH, 0x5A827999, c, d, e, a, b, SHA1_W(18))
  SHA1_STEP(SHA1_CH, 0x5A827999, b, c, d, e, a, SHA1_W(19))
  for (int i = 20; i < 40; i += 5) {
    SHA1_STEP(SHA1_PARITY, 0x6ED9EBA1, a, b, c, d, e, SHA1_W(i))
    SHA1_STEP(SHA1_PARITY, 0x6ED9EBA1, e, a, b, c, d, SHA1_W(i + 1))
    SHA1_STEP(SHA1_PARITY, 0x6ED9EBA1, d, e, a, b, c, SHA1_W(i + 2))
    SHA1_STEP(SHA1_PARITY, 0x6ED9EBA1, c, d, e, a, b, SHA1_W(i + 3))
    SHA1_STEP(SHA1_PARITY, 0x6ED9EBA1, b, c, d, e, a, SHA1_W(i + 4))
  }
  for (int i = 40; i < 60; i += 5) {
    SHA1_STEP(SHA1_MAJ, 0x8F1BBCDC, a, b, c, d, e, SHA1_W(i))
    SHA1_STEP(SHA1_MAJ, 0x8F1BBCDC, e, a, b, c, d, SHA1_W(i + 1))
    SHA1_STEP(SHA1_MAJ, 0x8F1BBCDC, d, e, a, b, c, SHA1_W(i + 2))
    SHA1_STEP(SHA1_MAJ, 0x8F1BBCDC, c, d, e, a, b, SHA1_W(i + 3))
    SHA1_STEP(SHA1_MAJ, 0x8F1BBCDC, b, c, d, e, a, SHA1_W(i + 4))
  }
  for (int i = 60; i < 80; i += 5) {
    SHA1_STEP(SHA1_PARITY, 0xCA62C1D6, a, b, c, d, e, SHA1_W(i))
    SHA1_STEP(SHA1_PARITY, 0xCA62C1D6, e, a, b, c, d, SHA1_W(i + 1))
    SHA1_STEP(SHA1_PARITY, 0xCA62C1D6, d, e, a, b, c, SHA1_W(i + 2))
    SHA1_STEP(SHA1_PARITY, 0xCA62C1D6, c, d, e, a, b, SHA1_W(i + 3))
    SHA1_STEP(SHA1_PARITY, 0xCA62C1D6, b, c, d, e, a, SHA1_W(i + 4))
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  chain[4] += e;
}

void SHA1CompressPortable(uint32_t* chain, const uint8_t* data, uint64_t blocks) {
  for (; blocks > 0; --blocks, data += 64) SHA1CompressBlock(chain, data);
}

#if defined(__x86_64__)
// The same compression with the processor's SHA instructions: four rounds per instruction,
// the message schedule extended four words at a time. In group g (rounds 4g to 4g + 3) `cur`
// holds words 4g to 4g + 3; the three others are prepared for the groups after it.
#define SHA1_NI_GROUP(f, ea, eb, cur, next, after, prev) \
  ea = _mm_sha1nexte_epu32(ea, cur);                     \
  eb = abcd;                                             \
  next = _mm_sha1msg2_epu32(next, cur);                  \
  abcd = _mm_sha1rnds4_epu32(abcd, ea, f);               \
  prev = _mm_sha1msg1_epu32(prev, cur);                  \
  after = _mm_xor_si128(after, cur);

// Takes and leaves the chain in the same layout as the portable function, so either can continue a
// message the other began. It must run only where ProcessorHasSHA is true.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA1CompressInstructions(uint32_t* chain,
                                                                          const uint8_t* data,
                                                                          uint64_t blocks) {
  // Reverses all 16 bytes of a load, which turns the words big-endian and also puts the first word
  // in the top lane, where the SHA instructions expect it.
  const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so chain[0] lands in the top one.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B);
  // The fifth word travels alone in the top lane; the lanes below must be zero, or they would be
  // added into message words.
  __m128i e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i savedAbcd = abcd, savedE = e0, e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in), order);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), order);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), order);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), order);
    // The first group adds e directly because it is already the true value. Later groups use
    // sha1nexte, which derives e by rotating the a of four rounds earlier.
    e0 = _mm_add_epi32(e0, m0);
    // The state before the four rounds is kept because its a becomes the next group's e; e0 and e1
    // take turns in this role.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    // The schedule is built in three parts: msg1 here, an xor with a later vector, then msg2 once
    // the preceding four words are final.
    m0 = _mm_sha1msg1_epu32(m0, m1);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // Rounds 12 to 15 onwards. The first argument selects round function and constant, changing at
    // rounds 20, 40 and 60, while the four message registers shift one place per group. Swapping
    // e0 and e1 or the register order in any line breaks the digest.
    SHA1_NI_GROUP(0, e1, e0, m3, m0, m1, m2)
    SHA1_NI_GROUP(0, e0, e1, m0, m1, m2, m3)
    SHA1_NI_GROUP(1, e1, e0, m1, m2, m3, m0)
    SHA1_NI_GROUP(1, e0, e1, m2, m3, m0, m1)
    SHA1_NI_GROUP(1, e1, e0, m3, m0, m1, m2)
    SHA1_NI_GROUP(1, e0, e1, m0, m1, m2, m3)
    SHA1_NI_GROUP(1, e1, e0, m1, m2, m3, m0)
    SHA1_NI_GROUP(2, e0, e1, m2, m3, m0, m1)
    SHA1_NI_GROUP(2, e1, e0, m3, m0, m1, m2)
    SHA1_NI_GROUP(2, e0, e1, m0, m1, m2, m3)
    SHA1_NI_GROUP(2, e1, e0, m1, m2, m3, m0)
    SHA1_NI_GROUP(2, e0, e1, m2, m3, m0, m1)
    SHA1_NI_GROUP(3, e1, e0, m3, m0, m1, m2)
    SHA1_NI_GROUP(3, e0, e1, m0, m1, m2, m3)
    SHA1_NI_GROUP(3, e1, e0, m1, m2, m3, m0)
    SHA1_NI_GROUP(3, e0, e1, m2, m3, m0, m1)
    e1 = _mm_sha1nexte_epu32(e1, m3);
    // The last group, rounds 76 to 79, needs no further schedule words, so only the state is
    // advanced.
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // Rotates the a from before the last four rounds into the final e and adds the saved e in the
    // same instruction.
    e0 = _mm_sha1nexte_epu32(e0, savedE);
    abcd = _mm_add_epi32(abcd, savedAbcd);
  }
  // Undoes the lane reversal made on entry.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1B));
  chain[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// All three features named in the target attribute of SHA1CompressInstructions are required, since
// the compiler may use any of them there.
bool ProcessorHasSHA() {
  CPUIDRegisters highest, features, extended;
  PlatformCPUIDQuery(0, &highest);
  // Leaf 7 may be read only if leaf 0 reports it; beyond the highest leaf the registers do not
  // describe these features.
  if (highest.eax < 7) return false;
  PlatformCPUIDQuery(1, &features);
  PlatformCPUIDQuery(7, &extended);
  bool ssse3 = (features.ecx & (1u << 9)) != 0, sse41 = (features.ecx & (1u << 19)) != 0;
  return ssse3 && sse41 && (extended.ebx & (1u << 29)) != 0;
}
#else
bool ProcessorHasSHA() { return false; }
#endif

// The SHA-1 compression in use: the instructions where the processor has them.
CompressFn ChosenSHA1() {
#if defined(__x86_64__)
  if (ProcessorHasSHA()) return SHA1CompressInstructions;
#endif
  return SHA1CompressPortable;
}

// Atomic because VarnHashSHA1Portable may replace it while stages run on other threads.
std::atomic<CompressFn> sha1Compress{ChosenSHA1()};

// A fixed function to hand to HashFeed; the choice is loaded anew on each call. Relaxed order is
// enough, as no other data is published with the pointer.
void SHA1Compress(uint32_t* chain, const uint8_t* data, uint64_t blocks) {
  sha1Compress.load(std::memory_order_relaxed)(chain, data, blocks);
}

// ---- The stage callbacks shared by both digests.

int HashSetUp(VarnTransform* stage, va_list parameters, const uint32_t* initial, int words) {
  // The null check comes before the allocation, so neither failure leaves anything to release, and
  // privateState is set only on success.
  VarnHash* out = va_arg(parameters, VarnHash*);
  if (out == nullptr) return VARN_TRANSFORM_E_ARGUMENT;
  HashState* state = static_cast<HashState*>(VARN_ALLOC(sizeof(HashState)));
  if (state == nullptr) return VARN_TRANSFORM_E_MEMORY;
  memcpy(state->chain, initial, sizeof(uint32_t) * words);
  state->out = out;
  stage->privateState = state;
  return 0;
}

// Adds bytes to the block; every full block goes through the compression function. Whole
// blocks of the input are compressed where they lie.
void HashFeed(HashState* state, CompressFn compress, const uint8_t* in, uint64_t length) {
  // Example: with 60 bytes counted, 200 more first fill the 4 free places and compress that block;
  // 196 remain, of which 192 are compressed in place as three blocks and 4 are stored. The count
  // is then 260, and 260 & 63 is 4 again.
  uint32_t position = static_cast<uint32_t>(state->count & 63);
  state->count += length;
  if (position != 0) {
    uint32_t room = 64 - position;
    // Exactly enough bytes to fill the block fall through, so a full block is never left waiting.
    if (length < room) {
      memcpy(state->block + position, in, length);
      return;
    }
    memcpy(state->block + position, in, room);
    compress(state->chain, state->block, 1);
    in += room;
    length -= room;
  }
  // One call for the whole run, so the compression function can keep its state in registers
  // between blocks.
  if (length >= 64) compress(state->chain, in, length / 64);
  memcpy(state->block, in + (length & ~uint64_t{63}), length & 63);
}

// Pads the message with 0x80, zeros up to 56 modulo 64 and the 64-bit bit length, writes the
// first `size` bytes of the chaining words (in the digest's byte order) and wipes the state.
int HashFinish(VarnTransform* stage, CompressFn compress, bool bigEndian, uint32_t size) {
  HashState* state = static_cast<HashState*>(stage->privateState);
  // Taken before the padding, which HashFeed also adds to the count.
  uint64_t bits = state->count * 8;
  static const uint8_t kOne = 0x80, kZero = 0;
  // For a 3-byte message the 0x80 makes 4 bytes and 52 zeros follow. With 60 bytes in the block,
  // the zeros complete it and go on to 56 in another.
  HashFeed(state, compress, &kOne, 1);
  while ((state->count & 63) != 56) HashFeed(state, compress, &kZero, 1);
  uint8_t length[8];
  // A 3-byte message has 24 bits: the 24 goes into the last byte for SHA-1 and into the first for
  // MD5.
  for (int i = 0; i < 8; ++i) {
    int shift = bigEndian ? 8 * (7 - i) : 8 * i;
    length[i] = static_cast<uint8_t>(bits >> shift);
  }
  // These 8 bytes fill the block from 56 to 64, which triggers the final compression; the chain is
  // complete only after this call.
  HashFeed(state, compress, length, 8);
  VarnHash* out = state->out;
  memset(out->bytes, 0, sizeof out->bytes);
  // Byte 5, for example, comes from word 1, shifted by 16 in big-endian order and by 8 in
  // little-endian order.
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t word = state->chain[i / 4];
    int shift = bigEndian ? 8 * (3 - i % 4) : 8 * (i % 4);
    out->bytes[i] = static_cast<uint8_t>(word >> shift);
  }
  // A plain memset just before the release could be dropped by the compiler as a dead store.
  explicit_bzero(state, sizeof *state);
  VARN_FREE(state);
  stage->privateState = nullptr;
  return 0;
}

const uint32_t kMD5Initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
const uint32_t kSHA1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

int VarnHashMD5SetUp(VarnTransform* stage, va_list parameters) {
  return HashSetUp(stage, parameters, kMD5Initial, 4);
}

// Uses the compression function directly, as MD5 has no second implementation to choose from.
int VarnHashMD5Data(VarnTransform* stage, const void* bytes, uint64_t length) {
  HashFeed(static_cast<HashState*>(stage->privateState), MD5Compress,
           static_cast<const uint8_t*>(bytes), length);
  return 0;
}

int VarnHashMD5End(VarnTransform* stage) {
  return HashFinish(stage, MD5Compress, false, VARN_MD5_SIZE);
}

int VarnHashSHA1SetUp(VarnTransform* stage, va_list parameters) {
  return HashSetUp(stage, parameters, kSHA1Initial, 5);
}

int VarnHashSHA1Data(VarnTransform* stage, const void* bytes, uint64_t length) {
  HashFeed(static_cast<HashState*>(stage->privateState), SHA1Compress,
           static_cast<const uint8_t*>(bytes), length);
  return 0;
}

int VarnHashSHA1End(VarnTransform* stage) {
  return HashFinish(stage, SHA1Compress, true, VARN_SHA1_SIZE);
}

// Reports what the processor offers, not what is in use: it stays true after
// VarnHashSHA1Portable(true).
bool VarnHashSHA1Instructions() { return ProcessorHasSHA(); }

// Stages already running switch at their next compression call, which does not alter their digests
// because both functions share the chain layout.
void VarnHashSHA1Portable(bool portable) {
  sha1Compress.store(portable ? SHA1CompressPortable : ChosenSHA1());
}
