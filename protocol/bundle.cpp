// The core bundle format: header images and the bundle digest.
#include "protocol/bundle.h"

#include <cstdio>
#include <cstring>

#include "lib/alloc.h"
#include "lib/crypto.h"
#include "lib/os_file.h"
#include "lib/security.h"

namespace {

// Pieces of the payload fed to the digest.
constexpr uint64_t HASH_READ_SIZE = 4096;

// Working state of the bundle digest stage.
struct BundleHashState {
  // The caller's 32-byte area. It is written only in CoreBundleHashEnd, so it must outlive the
  // stage.
  uint8_t* output;
  VarnTransform md5;
  VarnTransform sha1;
  // The inner stages deliver their digests here when they are ended, so the state must stay in
  // place until both have finished.
  VarnHash md5Result;
  VarnHash sha1Result;
};

void ReleaseHashState(BundleHashState* state) {
  VarnMemSet(state, sizeof *state, 0);
  VARN_FREE(state);
}

}  // namespace

// Picks out the four fields without judging them: the magic is left for the caller to compare, and
// the bytes between the fields are ignored.
void CoreBundleHeaderDecode(CoreBundleHeader* header,
                            const uint8_t image[CORE_BUNDLE_HEADER_SIZE]) {
  VarnLoadU32(&header->magic, image);
  VarnLoadU64(&header->payloadLength, image + 16);
  VarnLoadU64(&header->signatureLength, image + 24);
  VarnLoadU32(&header->namedPayload, image + 32);
}

void CoreBundleHeaderEncode(const CoreBundleHeader& header,
                            uint8_t image[CORE_BUNDLE_HEADER_SIZE]) {
  // Zeroing first gives bytes 4 to 15 and 36 to 511 their required zeros, since the saves below
  // touch only the fields.
  std::memset(image, 0, CORE_BUNDLE_HEADER_SIZE);
  VarnSaveU32(image, header.magic);
  VarnSaveU64(image + 16, header.payloadLength);
  VarnSaveU64(image + 24, header.signatureLength);
  VarnSaveU32(image + 32, header.namedPayload);
}

int CoreBundleHashSetUp(VarnTransform* stage, va_list parameters) {
  uint8_t* output = va_arg(parameters, uint8_t*);
  if (output == nullptr) return VARN_TRANSFORM_E_ARGUMENT;
  auto* state = static_cast<BundleHashState*>(VARN_ALLOC(sizeof(BundleHashState)));
  if (state == nullptr) return VARN_TRANSFORM_E_MEMORY;
  state->output = output;
  int result = VarnTransformInit(&state->md5, VARN_HASH_MD5, nullptr, &state->md5Result);
  if (result == 0)
    result = VarnTransformInit(&state->sha1, VARN_HASH_SHA1, nullptr, &state->sha1Result);
  if (result != 0) {
    VarnTransformEnd(&state->md5);
    VarnTransformEnd(&state->sha1);
    ReleaseHashState(state);
    return result;
  }
  // The stage takes over the state only once both inner stages are ready. CoreBundleHashEnd
  // releases it.
  stage->privateState = state;
  return 0;
}

// Feeds the same bytes to both inner stages. A failure of the first keeps them from the second,
// after which the two no longer cover the same input and the digest is unusable.
int CoreBundleHashData(VarnTransform* stage, const void* bytes, uint64_t length) {
  auto* state = static_cast<BundleHashState*>(stage->privateState);
  int result = VarnTransformData(&state->md5, bytes, length);
  if (result == 0) result = VarnTransformData(&state->sha1, bytes, length);
  return result;
}

int CoreBundleHashEnd(VarnTransform* stage) {
  auto* state = static_cast<BundleHashState*>(stage->privateState);
  // Both inner stages are ended before either result is looked at, so a failure of one does not
  // leave the other open. The first failure is the one reported.
  int result = VarnTransformEnd(&state->md5);
  int sha1Result = VarnTransformEnd(&state->sha1);
  if (result == 0) result = sha1Result;
  if (result == 0) {
    std::memcpy(state->output, state->md5Result.bytes, 16);
    // SHA-1 yields 20 bytes, of which the last 4 are dropped: 16 + 16 fills the 32-byte digest.
    std::memcpy(state->output + 16, state->sha1Result.bytes, 16);
  }
  // The results live inside the state, so the copies above have to come before its release.
  ReleaseHashState(state);
  stage->privateState = nullptr;
  return result;
}

int CoreBundleDigest(const void* bytes, uint64_t length, uint8_t digest[CORE_BUNDLE_DIGEST_SIZE]) {
  VarnTransform hash = {};
  int result = VarnTransformInit(&hash, CORE_BUNDLE_HASH, nullptr, digest);
  if (result != 0) {
    VarnTransformEnd(&hash);
    return result;
  }
  // No bytes to feed leave the stage as set up (an empty area may have no address).
  if (length > 0) result = VarnTransformData(&hash, bytes, length);
  int ended = VarnTransformEnd(&hash);
  // A failure while feeding takes precedence over one from ending the stage.
  return result != 0 ? result : ended;
}

int CoreBundleRead(const CoreBundleSource& source, uint64_t offset, uint8_t* buffer,
                   uint64_t length) {
  // Checking the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 600 bytes, offset 512 and length 100, only 88 remain and the read is refused.
  if (offset > source.length || length > source.length - offset) return -1;
  if (source.bytes == nullptr && source.file == nullptr) return -1;
  // Memory wins when both a pointer and a file are given.
  if (source.bytes != nullptr) {
    if (length > 0) std::memcpy(buffer, source.bytes + offset, length);
    return 0;
  }
  if (VarnFileSeek(source.file, offset) != 0) return -1;
  // A file read may deliver less than asked, so it is repeated until the range is complete. A read
  // of zero bytes means the file ended early and must fail, or the loop would never finish. On
  // failure the buffer may be partly filled.
  for (uint64_t got = 0; got < length;) {
    uint64_t piece = 0;
    if (VarnFileRead(buffer + got, &piece, source.file, length - got) != 0 || piece == 0) return -1;
    got += piece;
  }
  return 0;
}

uint64_t CoreBundlePayloadPresent(const CoreBundleHeader& header, uint64_t bundleLength) {
  // The bundle must hold at least the 512 header bytes, or this subtraction wraps;
  // CoreBundleVerify checks that first. A bundle of 1000 bytes has room for 488, so P = 600 gives
  // 488 and P = 400 gives 400.
  uint64_t room = bundleLength - CORE_BUNDLE_HEADER_SIZE;
  return header.payloadLength < room ? header.payloadLength : room;
}

CoreBundleVerdict CoreBundleVerify(const CoreBundleSource& source, const uint8_t* key,
                                   uint64_t keyLength, CoreBundleHeader* header,
                                   uint8_t signedDigest[CORE_BUNDLE_DIGEST_SIZE]) {
  // A bundle too short to read leaves the caller a header of zeros.
  std::memset(header, 0, sizeof *header);
  uint8_t image[CORE_BUNDLE_HEADER_SIZE];
  if (source.length < CORE_BUNDLE_HEADER_SIZE ||
      CoreBundleRead(source, 0, image, sizeof image) != 0)
    return CORE_BUNDLE_SHORT;
  CoreBundleHeaderDecode(header, image);
  if (header->magic != CORE_BUNDLE_MAGIC) return CORE_BUNDLE_NOT_A_BUNDLE;

  // Hash exactly the payload's P bytes (fewer when the bundle ends early).
  uint64_t present = CoreBundlePayloadPresent(*header, source.length);
  uint8_t computed[CORE_BUNDLE_DIGEST_SIZE] = {};
  VarnTransform hash = {};
  bool hashFailed = VarnTransformInit(&hash, CORE_BUNDLE_HASH, nullptr, computed) != 0;
  uint8_t piece[HASH_READ_SIZE];
  // P = 10000 is hashed in pieces of 4096, 4096 and 1808 bytes.
  for (uint64_t done = 0; done < present && !hashFailed;) {
    uint64_t size = present - done < HASH_READ_SIZE ? present - done : HASH_READ_SIZE;
    hashFailed = CoreBundleRead(source, CORE_BUNDLE_HEADER_SIZE + done, piece, size) != 0 ||
                 VarnTransformData(&hash, piece, size) != 0;
    done += size;
  }
  // The stage is ended even after a failed read; on success this is what fills the computed
  // digest.
  if (VarnTransformEnd(&hash) != 0) hashFailed = true;
  if (hashFailed) return CORE_BUNDLE_HASH_FAILED;

  // The S bytes of the signature field follow the payload's P bytes, all of them; the blob is
  // read from their start (a longer field's rest is never examined).
  uint64_t after = source.length - CORE_BUNDLE_HEADER_SIZE - present;
  if (present != header->payloadLength || after < header->signatureLength)
    return CORE_BUNDLE_NO_SIGNATURE;
  // S is still an unverified number from the header, so the cap bounds the allocation whatever it
  // claims.
  uint64_t blobLength = header->signatureLength < CORE_BUNDLE_SIGNATURE_MAX
                            ? header->signatureLength
                            : CORE_BUNDLE_SIGNATURE_MAX;
  // The extra byte keeps the request above zero when S is 0.
  uint8_t* blob = static_cast<uint8_t*>(VARN_ALLOC(blobLength + 1));
  if (blob == nullptr) return CORE_BUNDLE_NO_SIGNATURE;
  if (CoreBundleRead(source, CORE_BUNDLE_HEADER_SIZE + present, blob, blobLength) != 0) {
    VARN_FREE(blob);
    return CORE_BUNDLE_NO_SIGNATURE;
  }
  VarnSignature signature = {};
  uint64_t used = 0;
  int loaded = VarnSignatureLoad(&signature, &used, blob, blobLength);
  VARN_FREE(blob);
  if (loaded != 0) {
    VarnSignatureFree(&signature);
    return CORE_BUNDLE_BAD_SIGNATURE;
  }
  VarnKey trusted = {};
  if (key == nullptr || VarnKeyLoad(&trusted, &used, key, keyLength, nullptr) != 0) {
    VarnSignatureFree(&signature);
    VarnKeyFree(&trusted);
    return CORE_BUNDLE_BAD_KEY;
  }
  VarnHash signedBlock = {};
  VarnTime signingTime = {};
  uint8_t kind = 0, mark = 0;
  int decoded = VarnSignatureDecode(&signedBlock, &signingTime, &kind, &mark, &signature, &trusted);
  VarnSignatureFree(&signature);
  VarnKeyFree(&trusted);
  if (decoded != 0) return CORE_BUNDLE_UNDECODABLE;
  // Decoding alone is not enough: the signed block must also name this payload's digest and carry
  // the bundle's kind and mark.
  if (std::memcmp(signedBlock.bytes, computed, sizeof computed) != 0 || kind != CORE_BUNDLE_KIND ||
      mark != CORE_BUNDLE_MARK)
    return CORE_BUNDLE_NOT_VALID;
  // Reached only by a valid bundle; every other verdict leaves the caller's digest area untouched.
  std::memcpy(signedDigest, computed, sizeof computed);
  return CORE_BUNDLE_VALID;
}

void CoreKeyFingerprintOf(const void* blob, uint64_t length, char* text, uint32_t size) {
  if (size == 0) return;
  VarnHash digest = {};
  VarnTransform stage = {};
  int result = VarnTransformInit(&stage, VARN_HASH_SHA1, nullptr, &digest);
  if (result == 0 && length > 0) result = VarnTransformData(&stage, blob, length);
  int ended = VarnTransformEnd(&stage);
  // A buffer too small for the whole fingerprint gets the word instead, cut to fit, so a shortened
  // fingerprint is never shown.
  if (result != 0 || ended != 0 || size < CORE_KEY_FINGERPRINT_SIZE) {
    snprintf(text, size, "unknown");
    return;
  }
  static const char hex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < VARN_SHA1_SIZE; i++) {
    // The high four bits come first: a byte 0xA7 at index 3 becomes "a7" at positions 6 and 7.
    text[2 * i] = hex[digest.bytes[i] >> 4];
    text[2 * i + 1] = hex[digest.bytes[i] & 15];
  }
  text[2 * VARN_SHA1_SIZE] = '\0';
}
