// MD5 and SHA-1 as final stages of the transform chain.
#include "lib/security.h"

#include <cstring>

#include "lib/alloc.h"

namespace {

// Working state of a hash stage; wiped before it is released.
struct HashState {
  uint8_t block[64];   // bytes of the block being filled
  uint32_t chain[5];   // chaining words (MD5 uses four)
  uint64_t count;      // bytes fed, padding included
  VarnHash* out;       // where the digest goes
};

typedef void (*CompressFn)(uint32_t* chain, const uint8_t* block);

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint32_t LoadBE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// ---- MD5 (RFC 1321).

const uint32_t kMD5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

const int kMD5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void MD5Compress(uint32_t* chain, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i >> 4) {
      case 0: f = d ^ (b & (c ^ d)); g = i; break;
      case 1: f = c ^ (d & (b ^ c)); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
      default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMD5Sine[i] + x[g], kMD5Shift[i >> 4][i & 3]);
    a = t;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
}

// ---- SHA-1 (FIPS 180-1).

void SHA1Compress(uint32_t* chain, const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  chain[4] += e;
}

// ---- The stage callbacks shared by both digests.

int HashSetUp(VarnTransform* stage, va_list parameters, const uint32_t* initial, int words) {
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
  uint32_t position = static_cast<uint32_t>(state->count & 63);
  state->count += length;
  if (position != 0) {
    uint32_t room = 64 - position;
    if (length < room) {
      memcpy(state->block + position, in, length);
      return;
    }
    memcpy(state->block + position, in, room);
    compress(state->chain, state->block);
    in += room;
    length -= room;
  }
  for (; length >= 64; in += 64, length -= 64) compress(state->chain, in);
  memcpy(state->block, in, length);
}

// Pads the message with 0x80, zeros up to 56 modulo 64 and the 64-bit bit length, writes the
// first `size` bytes of the chaining words (in the digest's byte order) and wipes the state.
int HashFinish(VarnTransform* stage, CompressFn compress, bool bigEndian, uint32_t size) {
  HashState* state = static_cast<HashState*>(stage->privateState);
  uint64_t bits = state->count * 8;
  static const uint8_t kOne = 0x80, kZero = 0;
  HashFeed(state, compress, &kOne, 1);
  while ((state->count & 63) != 56) HashFeed(state, compress, &kZero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) {
    int shift = bigEndian ? 8 * (7 - i) : 8 * i;
    length[i] = static_cast<uint8_t>(bits >> shift);
  }
  HashFeed(state, compress, length, 8);
  VarnHash* out = state->out;
  memset(out->bytes, 0, sizeof out->bytes);
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t word = state->chain[i / 4];
    int shift = bigEndian ? 8 * (3 - i % 4) : 8 * (i % 4);
    out->bytes[i] = static_cast<uint8_t>(word >> shift);
  }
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
