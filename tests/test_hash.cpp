// MD5 and SHA-1 stages against OpenSSL's digests: every length up to 1,000 bytes, long inputs in
// random pieces, the padding boundaries, and the layout of the 32-byte output area.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "lib/alloc.h"
#include "lib/security.h"
#include "lib/transform.h"

namespace {

// The values serve as indices into kKinds, so the first two rows of that table must stay in this
// order.
enum Digest { kMD5, kSHA1 };

struct Kind {
  const char* name;
  VarnTransformSetUpFn setUp;
  VarnTransformDataFn data;
  VarnTransformEndFn end;
  // Returns the OpenSSL digest that the stage in the same row is compared with.
  const EVP_MD* (*oracle)();
  uint32_t size;
  bool portable;  // SHA-1 through the portable code even where the processor has instructions
} const kKinds[] = {
    {"MD5", VARN_HASH_MD5, EVP_md5, VARN_MD5_SIZE, false},
    {"SHA-1", VARN_HASH_SHA1, EVP_sha1, VARN_SHA1_SIZE, false},
    {"SHA-1 portable", VARN_HASH_SHA1, EVP_sha1, VARN_SHA1_SIZE, true},
};

// The area starts as zeros and the digest covers only its first 16 or 20 bytes, so the result also
// says what the stage must leave in the rest of the 32 bytes.
VarnHash Expected(const Kind& kind, const std::string& data) {
  VarnHash h{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.bytes, &n, kind.oracle(), nullptr);
  EXPECT_EQ(n, kind.size);
  return h;
}

// Hashes `data` in pieces of 1 to `most` bytes (all at once when most is 0).
VarnHash Ours(const Kind& kind, const std::string& data, std::mt19937* rng, size_t most) {
  // The switch is not tied to one stage, so it is set before the stage is initialised and turned
  // off again before returning; otherwise the next SHA-1 row would run the portable code too.
  VarnHashSHA1Portable(kind.portable);
  VarnHash h;
  // A filler other than zero reveals bytes the stage forgets to write: they would read a5 where 00
  // is expected.
  memset(h.bytes, 0xA5, sizeof h.bytes);
  VarnTransform stage{};
  EXPECT_EQ(VarnTransformInit(&stage, kind.setUp, kind.data, kind.end, nullptr, &h), 0);
  size_t at = 0;
  // Empty input never enters the loop, so its digest comes from set-up and end alone. Otherwise a
  // piece is 1 to `most` bytes long, cut down to what is left.
  while (at < data.size()) {
    size_t n = most == 0 ? data.size() : 1 + (*rng)() % most;
    if (n > data.size() - at) n = data.size() - at;
    EXPECT_EQ(VarnTransformData(&stage, data.data() + at, n), 0);
    at += n;
  }
  EXPECT_EQ(VarnTransformEnd(&stage), 0);
  VarnHashSHA1Portable(false);
  return h;
}

std::string Hex(const VarnHash& h) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h.bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The tests seed the generator with fixed numbers, so a failing length or split comes back on the
// next run.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Hash, KnownDigestsFillTheAreaWithZerosAfterTheDigest) {
  struct Case {
    int kind;
    std::string input;
    std::string hex;
  } cases[] = {
      {kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  std::mt19937 rng(1);
  for (const Case& c : cases) {
    const Kind& kind = kKinds[c.kind];
    // The 32-byte area gives 64 hex digits: an MD5 digest fills 32 and is followed by 32 zeros, a
    // SHA-1 digest fills 40 and is followed by 24.
    std::string want = c.hex + std::string(64 - c.hex.size(), '0');
    EXPECT_EQ(Hex(Ours(kind, c.input, &rng, 0)), want) << kind.name << " " << c.input;
    EXPECT_EQ(Hex(Ours(kind, c.input, &rng, 1)), want) << kind.name << " one byte at a time";
  }
}

TEST(Hash, EveryLengthUpToAThousandBytes) {
  std::mt19937 rng(2);
  for (const Kind& kind : kKinds) {
    for (size_t length = 0; length <= 1000; ++length) {
      std::string data = RandomBytes(rng, length);
      VarnHash want = Expected(kind, data);
      VarnHash whole = Ours(kind, data, &rng, 0);
      // Pieces of up to 70 bytes can fall short of a 64-byte block, complete one or run past it,
      // which exercises the carrying over of partial blocks.
      VarnHash pieces = Ours(kind, data, &rng, 70);
      ASSERT_EQ(memcmp(whole.bytes, want.bytes, 32), 0) << kind.name << " length " << length;
      ASSERT_EQ(memcmp(pieces.bytes, want.bytes, 32), 0) << kind.name << " length " << length;
    }
  }
}

TEST(Hash, PaddingBoundaries) {
  // 55 fits the length in the same block; 56 and 120 spill it into another; 63/64/65 straddle.
  std::mt19937 rng(3);
  for (const Kind& kind : kKinds) {
    // Padding takes one marker byte and eight length bytes: 55 + 9 = 64 fills one block exactly
    // and 119 + 9 = 128 fills two, while one byte more needs another block.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 128u}) {
      std::string data(length, '\x80');
      VarnHash want = Expected(kind, data);
      for (size_t most : {0u, 1u, 56u, 64u}) {
        VarnHash got = Ours(kind, data, &rng, most);
        EXPECT_EQ(memcmp(got.bytes, want.bytes, 32), 0) << kind.name << " " << length;
      }
    }
  }
}

TEST(Hash, SeveralMebibytesInRandomPieces) {
  std::mt19937 rng(4);
  // The 13 extra bytes leave the last block partly filled. The length is 41,943,144 bits, which
  // needs 26 bits, so a length counter cut to 16 bits would give a wrong digest.
  std::string data = RandomBytes(rng, 5 * 1024 * 1024 + 13);
  for (const Kind& kind : kKinds) {
    VarnHash want = Expected(kind, data);
    for (size_t most : {1000u, 70000u}) {
      VarnHash got = Ours(kind, data, &rng, most);
      EXPECT_EQ(memcmp(got.bytes, want.bytes, 32), 0) << kind.name << " pieces up to " << most;
    }
  }
}

TEST(Hash, SetUpWithoutOutputAreaAndRelease) {
  uint64_t blocks = VarnAllocTrackedCount();
  for (const Kind& kind : kKinds) {
    VarnTransform stage{};
    // Set-up fails without an area to write to. Ending the failed stage must still succeed, and
    // the block count compared at the end of the test shows that neither path keeps memory.
    EXPECT_EQ(VarnTransformInit(&stage, kind.setUp, kind.data, kind.end, nullptr,
                                static_cast<VarnHash*>(nullptr)),
              -1);
    EXPECT_EQ(stage.state, VARN_TRANSFORM_FAILED);
    EXPECT_EQ(VarnTransformEnd(&stage), 0);
    // Data of length 0 is allowed; the stage does not pass anything on.
    VarnHash h;
    VarnTransform again{};
    ASSERT_EQ(VarnTransformInit(&again, kind.setUp, kind.data, kind.end, nullptr, &h), 0);
    EXPECT_EQ(VarnTransformData(&again, "", 0), 0);
    EXPECT_EQ(VarnTransformEnd(&again), 0);
    EXPECT_EQ(memcmp(h.bytes, Expected(kind, "").bytes, 32), 0);
  }
  EXPECT_EQ(VarnAllocTrackedCount(), blocks);
}

}  // namespace
