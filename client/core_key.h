// The public key the client trusts for core bundles, compiled in as constant data.
#pragma once
#include <cstdint>

// The key blob (type 5, the library's public-key format) of the build's signing key.
extern const uint8_t kCoreSigningKey[];
// Its length in bytes: 176 for the default 1024-bit key.
extern const uint64_t kCoreSigningKeySize;
