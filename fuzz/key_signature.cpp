// Key and signature blobs from outside, and the decoding of a signature with the key: a decoded
// block must be what OpenSSL's arithmetic makes of the same numbers.
//
// Input: the key blob's length (2 bytes, big-endian), the key blob, then the signature blob.
#include <openssl/bn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t keyLength = (size_t(data[0]) << 8) | data[1];
  if (keyLength > size - 2) keyLength = size - 2;
  const uint8_t* keyBlob = data + 2;
  const uint8_t* signatureBlob = keyBlob + keyLength;
  const size_t signatureLength = size - 2 - keyLength;

  VarnKey key{};
  VarnSignature signature{};
  uint64_t used = 0;
  const int keyStatus = VarnKeyLoad(&key, &used, keyBlob, keyLength, nullptr);
  if (keyStatus == 0 && (used > keyLength || key.bits < VARN_KEY_MIN_BITS)) abort();
  used = 0;
  const int signatureStatus = VarnSignatureLoad(&signature, &used, signatureBlob, signatureLength);
  if (signatureStatus == 0 && used > signatureLength) abort();

  if (keyStatus == 0 && signatureStatus == 0) {
    VarnHash digest{};
    VarnTime signingTime{};
    uint8_t kind = 0, mark = 0;
    if (VarnSignatureDecode(&digest, &signingTime, &kind, &mark, &signature, &key) == 0) {
      // s^e mod n as bits/8 - 1 bytes ends in the signing time, kind, mark and digest.
      const uint32_t bytes = key.bits / 8;
      BIGNUM* n = BN_bin2bn(keyBlob + (key.version == 0 ? VARN_KEY_HEADER_V0 : VARN_KEY_HEADER_V1),
                            int(bytes), nullptr);
      BIGNUM* s = BN_bin2bn(signatureBlob + VARN_SIGNATURE_HEADER, int(bytes), nullptr);
      BIGNUM* e = BN_new();
      BIGNUM* m = BN_new();
      BN_CTX* ctx = BN_CTX_new();
      BN_set_word(e, key.version == 0 ? 17 : 65537);
      BN_mod_exp(m, s, e, n, ctx);
      std::vector<uint8_t> block(bytes - 1);
      if (BN_bn2binpad(m, block.data(), int(block.size())) < 0) abort();
      const uint8_t* tail = block.data() + block.size() - 42;
      int64_t seconds = 0;
      for (int i = 0; i < 8; i++) seconds = int64_t(uint64_t(seconds) << 8 | tail[i]);
      if (signingTime.seconds != seconds || kind != tail[8] || mark != tail[9] ||
          memcmp(&digest, tail + 10, 32) != 0)
        abort();
      BN_free(n);
      BN_free(s);
      BN_free(e);
      BN_free(m);
      BN_CTX_free(ctx);
    }
  }
  VarnKeyFree(&key);
  VarnSignatureFree(&signature);
  return 0;
}
