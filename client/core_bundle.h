// Core bundles: the signed, bzip2-compressed form in which core programs reach the client. A
// bundle is a 512-byte header, the compressed payload and a signature blob; nothing of it is
// unpacked before the signature has been checked against the built-in key.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "lib/transform.h"

// Size of the bundle header and the magic number that opens it.
constexpr uint32_t CORE_BUNDLE_HEADER_SIZE = 512;
constexpr uint32_t CORE_BUNDLE_MAGIC = 0xDEAF0FAD;
// Largest signature block a bundle may carry (a signature blob is a few hundred bytes).
constexpr uint64_t CORE_BUNDLE_SIGNATURE_MAX = 65536;
// The signed block of a valid bundle carries this kind and mark.
constexpr uint8_t CORE_BUNDLE_KIND = 5;
constexpr uint8_t CORE_BUNDLE_MARK = 0xCC;
// Size of the 64-byte name field at the start of a named payload.
constexpr uint32_t CORE_BUNDLE_NAME_SIZE = 64;

// The fields of a bundle header that the client reads (big-endian in the file).
struct CoreBundleHeader {
  uint32_t magic;            // offset 0: CORE_BUNDLE_MAGIC
  uint64_t payloadLength;    // offset 16: P, bytes of the bzip2 stream
  uint64_t signatureLength;  // offset 24: S, bytes of the signature blob
  uint32_t namedPayload;     // offset 32: 0 = the payload is the core program itself
};

// Decodes the fields of a 512-byte header image.
void CoreBundleHeaderDecode(CoreBundleHeader* header, const uint8_t image[CORE_BUNDLE_HEADER_SIZE]);

// The bundle digest as a final transform stage: one parameter, a pointer to a 32-byte area
// (null: -1; no memory for the state: -3). The area receives the MD5 digest of the bytes fed in,
// then the first 16 bytes of their SHA-1 digest.
int CoreBundleHashSetUp(VarnTransform* stage, va_list parameters);
int CoreBundleHashData(VarnTransform* stage, const void* bytes, uint64_t length);
int CoreBundleHashEnd(VarnTransform* stage);
#define CORE_BUNDLE_HASH CoreBundleHashSetUp, CoreBundleHashData, CoreBundleHashEnd

// Checks the bundle's signature against the built-in key: 0 valid; -1 (logged) otherwise.
int VerifyCoreBundle(const char* bundleFileName);
// Verifies the bundle, then unpacks its payload into `coreProgramName` (made executable) or into
// the file its signed name gives: 0; -1 (logged) otherwise. An existing core program file is only
// ever replaced whole.
int InstallCore(const char* bundleFileName, const char* coreProgramName);
