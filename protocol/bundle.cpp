// The core bundle format: header images and the bundle digest.
#include "protocol/bundle.h"

#include <cstdio>
#include <cstring>

#include "lib/alloc.h"
#include "lib/os_file.h"
#include "lib/security.h"

namespace {

// Working state of the bundle digest stage.
struct BundleHashState {
  uint8_t* output;
  VarnTransform md5;
  VarnTransform sha1;
  VarnHash md5Result;
  VarnHash sha1Result;
};

void ReleaseHashState(BundleHashState* state) {
  VarnMemSet(state, sizeof *state, 0);
  VARN_FREE(state);
}

}  // namespace

void CoreBundleHeaderDecode(CoreBundleHeader* header,
                            const uint8_t image[CORE_BUNDLE_HEADER_SIZE]) {
  VarnLoadU32(&header->magic, image);
  VarnLoadU64(&header->payloadLength, image + 16);
  VarnLoadU64(&header->signatureLength, image + 24);
  VarnLoadU32(&header->namedPayload, image + 32);
}

void CoreBundleHeaderEncode(const CoreBundleHeader& header,
                            uint8_t image[CORE_BUNDLE_HEADER_SIZE]) {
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
  stage->privateState = state;
  return 0;
}

int CoreBundleHashData(VarnTransform* stage, const void* bytes, uint64_t length) {
  auto* state = static_cast<BundleHashState*>(stage->privateState);
  int result = VarnTransformData(&state->md5, bytes, length);
  if (result == 0) result = VarnTransformData(&state->sha1, bytes, length);
  return result;
}

int CoreBundleHashEnd(VarnTransform* stage) {
  auto* state = static_cast<BundleHashState*>(stage->privateState);
  int result = VarnTransformEnd(&state->md5);
  int sha1Result = VarnTransformEnd(&state->sha1);
  if (result == 0) result = sha1Result;
  if (result == 0) {
    std::memcpy(state->output, state->md5Result.bytes, 16);
    std::memcpy(state->output + 16, state->sha1Result.bytes, 16);
  }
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
  return result != 0 ? result : ended;
}

void CoreKeyFingerprintOf(const void* blob, uint64_t length, char* text, uint32_t size) {
  if (size == 0) return;
  VarnHash digest = {};
  VarnTransform stage = {};
  int result = VarnTransformInit(&stage, VARN_HASH_SHA1, nullptr, &digest);
  if (result == 0 && length > 0) result = VarnTransformData(&stage, blob, length);
  int ended = VarnTransformEnd(&stage);
  if (result != 0 || ended != 0 || size < CORE_KEY_FINGERPRINT_SIZE) {
    snprintf(text, size, "unknown");
    return;
  }
  static const char hex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < VARN_SHA1_SIZE; i++) {
    text[2 * i] = hex[digest.bytes[i] >> 4];
    text[2 * i + 1] = hex[digest.bytes[i] & 15];
  }
  text[2 * VARN_SHA1_SIZE] = '\0';
}
