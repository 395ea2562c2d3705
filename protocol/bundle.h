// Core bundles: the signed, bzip2-compressed form in which core programs travel from their maker
// to the client. A bundle is a 512-byte header, the compressed payload and a signature blob
// (the library's signature format) whose signed block carries the bundle digest of the payload.
// The payload decompresses to the core program itself or, when the header says so, to a named
// file: a 64-byte NUL-padded name, the content's length as 8 big-endian bytes, the content.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "lib/os_file.h"
#include "lib/transform.h"

// Size of the bundle header and the magic number that opens it.
constexpr uint32_t CORE_BUNDLE_HEADER_SIZE = 512;
constexpr uint32_t CORE_BUNDLE_MAGIC = 0xDEAF0FAD;
// The signed block of a valid bundle carries this kind and mark.
constexpr uint8_t CORE_BUNDLE_KIND = 5;
constexpr uint8_t CORE_BUNDLE_MARK = 0xCC;
// Size of the name field at the start of a named payload, and of the length after it.
constexpr uint32_t CORE_BUNDLE_NAME_SIZE = 64;
constexpr uint32_t CORE_BUNDLE_NAMED_LENGTH_SIZE = 8;
// Size of the bundle digest.
constexpr uint32_t CORE_BUNDLE_DIGEST_SIZE = 32;

// The fields of a bundle header (big-endian in the file; every other byte is zero).
struct CoreBundleHeader {
  uint32_t magic;            // offset 0: CORE_BUNDLE_MAGIC
  uint64_t payloadLength;    // offset 16: P, bytes of the bzip2 stream
  uint64_t signatureLength;  // offset 24: S, bytes of the signature blob
  uint32_t namedPayload;     // offset 32: 0 = the payload is the core program itself
};

// Decodes the fields of a 512-byte header image.
void CoreBundleHeaderDecode(CoreBundleHeader* header, const uint8_t image[CORE_BUNDLE_HEADER_SIZE]);
// Encodes `header` as a 512-byte image, zeros between and after the fields.
void CoreBundleHeaderEncode(const CoreBundleHeader& header, uint8_t image[CORE_BUNDLE_HEADER_SIZE]);

// The bundle digest as a final transform stage: one parameter, a pointer to a 32-byte area
// (null: -1; no memory for the state: -3). The area receives the MD5 digest of the bytes fed in,
// then the first 16 bytes of their SHA-1 digest.
int CoreBundleHashSetUp(VarnTransform* stage, va_list parameters);
int CoreBundleHashData(VarnTransform* stage, const void* bytes, uint64_t length);
int CoreBundleHashEnd(VarnTransform* stage);
#define CORE_BUNDLE_HASH CoreBundleHashSetUp, CoreBundleHashData, CoreBundleHashEnd

// The bundle digest of `length` bytes at `bytes` into `digest`: 0, or the stage's failure.
int CoreBundleDigest(const void* bytes, uint64_t length, uint8_t digest[CORE_BUNDLE_DIGEST_SIZE]);

// Largest signature blob a bundle is read with (a blob of the largest key is a few kilobytes);
// bytes of a longer signature field beyond it must be present, and are not examined.
constexpr uint64_t CORE_BUNDLE_SIGNATURE_MAX = 65536;

// Where a bundle's bytes are read from: `length` bytes at `bytes`, or else the open `file`.
struct CoreBundleSource {
  const uint8_t* bytes;
  VarnFile* file;
  uint64_t length;
};

// Reads the `length` bytes at `offset` of the bundle: 0, or -1 when they cannot all be read.
int CoreBundleRead(const CoreBundleSource& source, uint64_t offset, uint8_t* buffer,
                   uint64_t length);
// The payload bytes the bundle holds: P, or fewer when it ends early.
uint64_t CoreBundlePayloadPresent(const CoreBundleHeader& header, uint64_t bundleLength);

// The verdict of a bundle check, in the order the check finds them.
enum CoreBundleVerdict {
  CORE_BUNDLE_VALID = 0,
  CORE_BUNDLE_SHORT,          // fewer than the header's 512 bytes
  CORE_BUNDLE_NOT_A_BUNDLE,   // another magic number
  CORE_BUNDLE_HASH_FAILED,    // the payload could not be read or hashed
  CORE_BUNDLE_NO_SIGNATURE,   // the S signature bytes do not all follow the P payload bytes
  CORE_BUNDLE_BAD_SIGNATURE,  // the signature field holds no complete signature blob
  CORE_BUNDLE_BAD_KEY,        // the trusted key blob cannot be loaded
  CORE_BUNDLE_UNDECODABLE,    // the signature names another key, lies outside the key's
                              // validity, or does not decode with it
  CORE_BUNDLE_NOT_VALID,      // the signed digest, kind or mark is not the bundle's
};

// Checks a bundle's signature against the public key blob `key` (`keyLength` bytes), reading
// it in pieces: the header, the P payload bytes hashed in reads of 4096, then the S bytes of
// the signature field, which must all be there and begin with a complete signature blob made
// with that key (its reference and its size: bits/8 + 34 bytes). The signed block must carry the
// payload's bundle digest, CORE_BUNDLE_KIND and CORE_BUNDLE_MARK. `header` receives the header
// (once it could be read) and, when valid, `signedDigest` the digest the signature signs.
CoreBundleVerdict CoreBundleVerify(const CoreBundleSource& source, const uint8_t* key,
                                   uint64_t keyLength, CoreBundleHeader* header,
                                   uint8_t signedDigest[CORE_BUNDLE_DIGEST_SIZE]);
// Room for a key's fingerprint as text: 40 hexadecimal digits and the zero.
constexpr uint32_t CORE_KEY_FINGERPRINT_SIZE = 41;
// The fingerprint of a public-key blob, the SHA-1 digest of its bytes in lower-case
// hexadecimal, into `text` ("unknown" when it cannot be made): the same for the client's
// built-in key and for the key file the bundle tool reads.
void CoreKeyFingerprintOf(const void* blob, uint64_t length, char* text, uint32_t size);
