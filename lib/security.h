// Message digests as final stages of the transform chain: MD5 and SHA-1. A stage is set up with
// a pointer to a VarnHash, fed pieces of any size, and its end writes the digest.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "lib/transform.h"

// Output area of every hash stage: the digest in its standard byte order in the first bytes
// (16 for MD5, 20 for SHA-1), zeros after it, so two areas compare as 32 bytes.
struct VarnHash {
  uint8_t bytes[32];
};

// Digest sizes.
constexpr uint32_t VARN_MD5_SIZE = 16;
constexpr uint32_t VARN_SHA1_SIZE = 20;

// MD5 stage: one parameter, a VarnHash* (null: -1); set-up -3 without memory; data always 0;
// end writes the digest, wipes and releases the state.
int VarnHashMD5SetUp(VarnTransform* stage, va_list parameters);
int VarnHashMD5Data(VarnTransform* stage, const void* bytes, uint64_t length);
int VarnHashMD5End(VarnTransform* stage);
#define VARN_HASH_MD5 VarnHashMD5SetUp, VarnHashMD5Data, VarnHashMD5End

// SHA-1 stage: as the MD5 stage.
int VarnHashSHA1SetUp(VarnTransform* stage, va_list parameters);
int VarnHashSHA1Data(VarnTransform* stage, const void* bytes, uint64_t length);
int VarnHashSHA1End(VarnTransform* stage);
#define VARN_HASH_SHA1 VarnHashSHA1SetUp, VarnHashSHA1Data, VarnHashSHA1End

// SHA-1 uses the processor's SHA instructions where it has them (true here), the portable code
// elsewhere. VarnHashSHA1Portable(true) makes every stage use the portable code from then on
// (false: back to the choice by processor); both give the same digests.
bool VarnHashSHA1Instructions();
void VarnHashSHA1Portable(bool portable);
