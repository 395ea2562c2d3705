// RSA keys and signatures in the library's own blob format, and the verification of a
// signature with a public key. Blobs hold big-endian numbers; times are whole seconds.
//
// Key blob: type (2: 5 public, 10 private), version (2: 0 or 1), bits (4), created (8), keyId
// (8), expires (8), name (16 bytes in version 0, 32 in version 1, NUL-padded), modulus (bits/8).
// The public exponent is 17 for version 0 and 65537 for version 1.
// Signature blob: type (2: 80), version (2), bits (4), created (8), keyId (8), expires (8),
// kind (1), mark (1), the value s (bits/8).
// Signed block, s^e mod n as bits/8 - 1 bytes: filler, signing time (8), kind (1), mark (1),
// digest (32).
#pragma once
#include <cstdint>

#include "lib/bignum.h"
#include "lib/os_time.h"
#include "lib/security.h"

// Results of the key and signature functions (compare by name).
constexpr int VARN_CRYPTO_OK = 0;
constexpr int VARN_CRYPTO_E_ARGUMENT = -1;  // null argument, short signature blob, private key,
                                            // small key or unknown kind (decode)
constexpr int VARN_CRYPTO_E_NUMBER = -2;    // a number cannot be read or the arithmetic failed
constexpr int VARN_CRYPTO_E_FORMAT = -3;    // bad type, version, bits, kind or mark; another key;
                                            // a signing time outside the key's validity

// Blob types.
constexpr uint16_t VARN_KEY_TYPE_PUBLIC = 5;
constexpr uint16_t VARN_KEY_TYPE_PRIVATE = 10;
constexpr uint16_t VARN_SIGNATURE_TYPE = 80;
// Header sizes of the key blob by version, and of the signature blob.
constexpr uint32_t VARN_KEY_HEADER_V0 = 48;
constexpr uint32_t VARN_KEY_HEADER_V1 = 64;
constexpr uint32_t VARN_SIGNATURE_HEADER = 34;
// The smallest modulus accepted, in bits.
constexpr uint32_t VARN_KEY_MIN_BITS = 512;
// Marks of a signed block.
constexpr uint8_t VARN_SIGNATURE_MARK_A = 0x33;
constexpr uint8_t VARN_SIGNATURE_MARK_B = 0xCC;

// A key; caller-owned, cleared before use, released with VarnKeyFree.
struct VarnKey {
  uint16_t type;
  uint16_t version;
  uint32_t bits;
  int64_t created;  // start of validity, seconds
  uint64_t keyId;
  int64_t expires;  // end of validity, seconds
  char name[33];    // up to 32 bytes of text
  VarnBignum modulus;
  // Numbers of a private key; never loaded by the client.
  VarnBignum privateExponent;
  VarnBignum primeP;
  VarnBignum primeQ;
};

// A signature; caller-owned, cleared before use, released with VarnSignatureFree.
struct VarnSignature {
  uint16_t type;
  uint16_t version;
  uint32_t bits;
  int64_t created;
  uint64_t keyId;
  int64_t expires;  // kept, not examined
  uint8_t kind;
  uint8_t mark;
  VarnBignum value;  // s
};

// Fills `key` from a key blob of `length` bytes; `used` receives the bytes it occupies (header
// plus modulus). 0; -1 a null argument, or a private key (not loadable here); -3 a bad type,
// version or bits, or a blob shorter than header plus modulus; -2 the modulus cannot be read.
int VarnKeyLoad(VarnKey* key, uint64_t* used, const void* blob, uint64_t length,
                const char* passPhrase);
// Fills `signature` from a signature blob; `used` becomes bits/8 + 34. 0; -1 a null argument or
// a blob shorter than bits/8 + 34; -3 a bad type, version, bits, kind or mark; -2 the value
// cannot be read.
int VarnSignatureLoad(VarnSignature* signature, uint64_t* used, const void* blob, uint64_t length);
// Applies the public key to the signature and returns the signed block's digest, signing time
// (fraction 0), kind and mark. 0; -1 a null argument, a key under 512 bits or a blob kind that
// is 0 or unknown; -3 the signature names another key (created, keyId, bits), the signing time
// lies outside the key's validity, or the block's kind or mark is unknown; -2 the arithmetic
// failed or the result does not fit in bits - 8 bits. The caller decides which kind and mark it
// accepts and compares the digest.
int VarnSignatureDecode(VarnHash* digest, VarnTime* signingTime, uint8_t* kind, uint8_t* mark,
                        const VarnSignature* signature, const VarnKey* key);
// The size of a public key blob of `version` and `bits`, and of a signature blob of `bits`.
uint64_t VarnKeyBlobSize(uint16_t version, uint32_t bits);
uint64_t VarnSignatureBlobSize(uint32_t bits);
// Writes the public key blob that VarnKeyLoad reads back as `key`'s version, bits, created,
// keyId, expires and name (cut to the version's name field), with the modulus given as bits/8
// big-endian bytes, into `blob` (VarnKeyBlobSize bytes). 0; -1 a null argument, a version other
// than 0 or 1, or bits that are no whole number of bytes.
int VarnKeyBlobWrite(uint8_t* blob, const VarnKey* key, const uint8_t* modulus);
// Writes the signature blob that VarnSignatureLoad reads back as `signature`'s version, bits,
// created, keyId, expires, kind and mark, with the value s given as bits/8 big-endian bytes,
// into `blob` (VarnSignatureBlobSize bytes). 0; -1 a null argument or bits that are no whole
// number of bytes.
int VarnSignatureBlobWrite(uint8_t* blob, const VarnSignature* signature, const uint8_t* value);
// Wipes and releases the numbers and clears the record; null is ignored.
void VarnKeyFree(VarnKey* key);
void VarnSignatureFree(VarnSignature* signature);
