// Core bundles from outside: a payload (a bzip2 stream, or anything) is packed with a header
// and signed with the harness's own key, which fuzz builds trust instead of the maker's, so that
// the input reaches past the signature into the unpacking. An installed program must be exactly
// what bzip2 itself makes of the payload; a bundle whose signature does not verify installs
// nothing.
//
// Input: a flags byte, a length byte, then the payload. Flags: 1 named payload, 2 spoil the
// signature, 4 cut the file short by the length byte, 8 state a payload length that is off by
// the length byte (16: shorter, else longer), 32 the same for the signature length.
#include "client/core_bundle.h"

#include <bzlib.h>
#include <openssl/bn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/core_key.h"
#include "client/log.h"
#include "fuzz/fuzz_support.h"
#include "lib/crypto.h"
#include "lib/os_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The private exponent of the harness's key (fuzz/test_key.pub: 1024 bits, exponent 17, key ID
// below), made for fuzzing only.
const char kPrivateExponent[] =
    "aa30d44b6805d265fc490ddde8b7648d1cec03fb14eb7e69c4a0f1533ed9d2cb"
    "b93c56944f5bf398428ebccd7425ca9382404e03dace23888eeaa9c46cff0f26"
    "b7b9414fba1e1975e1cd1db410e1e42ac312a64107d2659d80fd0d408a36df19"
    "5c027e426c29ca1ce6781005270fb4e5be44e3c88151cde115243fbe79e62df1";
const uint64_t kTestKeyId = 0x0F0F5EED0F0F5EEDull;
const uint32_t kBits = 1024;

// Whether the build trusts the harness's key (fuzz builds do; others trust their own).
bool TrustsTestKey() {
  uint64_t keyId = 0;
  for (int i = 16; i < 24; i++) keyId = keyId << 8 | kCoreSigningKey[i];
  return keyId == kTestKeyId && kCoreSigningKeySize == 48 + kBits / 8;
}

// The signature blob for the bundle digest of `payload`, made as the bundle tool makes it.
Bytes Sign(const Bytes& payload) {
  const size_t blockSize = kBits / 8 - 1, filler = blockSize - 42;
  Bytes block(blockSize, 0x5A);
  const int64_t signingTime = 1000;
  for (int i = 0; i < 8; i++) block[filler + i] = uint8_t(uint64_t(signingTime) >> (56 - 8 * i));
  block[filler + 8] = CORE_BUNDLE_KIND;
  block[filler + 9] = CORE_BUNDLE_MARK;
  if (CoreBundleDigest(payload.data(), payload.size(), &block[filler + 10]) != 0) abort();
  static BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = nullptr;
  BN_hex2bn(&d, kPrivateExponent);
  BIGNUM* n = BN_bin2bn(kCoreSigningKey + 48, kBits / 8, nullptr);
  BIGNUM* m = BN_bin2bn(block.data(), int(block.size()), nullptr);
  BIGNUM* s = BN_new();
  BN_mod_exp(s, m, d, n, ctx);
  Bytes value(kBits / 8);
  BN_bn2binpad(s, value.data(), int(value.size()));
  BN_free(d);
  BN_free(n);
  BN_free(m);
  BN_free(s);

  // The key reference (created, key ID, expires) is the built-in key's.
  VarnSignature fields = {};
  uint64_t created = 0, expires = 0;
  VarnLoadU64(&created, kCoreSigningKey + 8);
  VarnLoadU64(&fields.keyId, kCoreSigningKey + 16);
  VarnLoadU64(&expires, kCoreSigningKey + 24);
  fields.created = int64_t(created);
  fields.expires = int64_t(expires);
  fields.bits = kBits;
  fields.kind = CORE_BUNDLE_KIND;
  fields.mark = CORE_BUNDLE_MARK;
  Bytes blob(VarnSignatureBlobSize(kBits));
  VarnSignatureBlobWrite(blob.data(), &fields, value.data());
  return blob;
}

// What bzip2 makes of the first stream of `payload`; of a stream that stops early or is damaged,
// what it made of the blocks before (a signed stream cut short installs those too).
void Unpack(const Bytes& payload, Bytes* out) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) abort();
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(payload.data()));
  stream.avail_in = unsigned(payload.size());
  int status = BZ_OK;
  char chunk[65536];
  while (status == BZ_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = BZ2_bzDecompress(&stream);
    out->insert(out->end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
}

std::string Slurp(const char* path) {
  std::string bytes;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return "<missing>";
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (chdir(FuzzDirectory("core_bundle").c_str()) != 0) abort();
    verbosity = 0;
    console_output = false;
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  const uint8_t flags = data[0], amount = data[1];
  const Bytes payload(data + 2, data + size);
  const bool named = flags & 1, spoiled = flags & 2, cut = flags & 4, lying = flags & 8;

  Bytes signature = Sign(payload);
  if (spoiled) signature.back() ^= 1;
  CoreBundleHeader header = {CORE_BUNDLE_MAGIC, payload.size(), signature.size(), named ? 1u : 0u};
  if (lying) header.payloadLength += (flags & 16) ? -uint64_t(amount) : uint64_t(amount);
  const bool lyingSignature = flags & 32;
  if (lyingSignature) header.signatureLength += (flags & 16) ? -uint64_t(amount) : uint64_t(amount);
  Bytes bundle(CORE_BUNDLE_HEADER_SIZE);
  CoreBundleHeaderEncode(header, bundle.data());
  bundle.insert(bundle.end(), payload.begin(), payload.end());
  bundle.insert(bundle.end(), signature.begin(), signature.end());
  if (cut) bundle.resize(bundle.size() > amount ? bundle.size() - amount : 0);
  FILE* f = fopen("Core_a2.clx", "wb");
  if (f == nullptr || fwrite(bundle.data(), 1, bundle.size(), f) != bundle.size() || fclose(f) != 0)
    abort();
  unlink("core.exe");

  const bool whole = !spoiled && !(cut && amount > 0) && !((lying || lyingSignature) && amount > 0);
  const int verified = VerifyCoreBundle("Core_a2.clx");
  if (verified == 0 && (!TrustsTestKey() || spoiled)) abort();
  if (whole && TrustsTestKey() && verified != 0) abort();

  const int installed = InstallCore("Core_a2.clx", "core.exe");
  if (installed == 0 && verified != 0) abort();
  Bytes expected;
  Unpack(payload, &expected);
  if (installed == 0 && !named && whole) {
    // The program is bzip2's output to the byte.
    if (Slurp("core.exe") != std::string(expected.begin(), expected.end())) abort();
  }
  if (installed == 0 && named) {
    // The named file holds the content after the name and its length, and nothing else came.
    if (expected.size() < CORE_BUNDLE_NAME_SIZE + CORE_BUNDLE_NAMED_LENGTH_SIZE) abort();
    const std::string name(reinterpret_cast<const char*>(expected.data()));
    uint64_t length = 0;
    for (uint32_t i = 0; i < CORE_BUNDLE_NAMED_LENGTH_SIZE; i++)
      length = length << 8 | expected[CORE_BUNDLE_NAME_SIZE + i];
    const auto content = expected.begin() + CORE_BUNDLE_NAME_SIZE + CORE_BUNDLE_NAMED_LENGTH_SIZE;
    if (name.empty() || name.find('/') != std::string::npos || access("core.exe", F_OK) == 0 ||
        length > uint64_t(expected.end() - content) ||
        Slurp(name.c_str()) != std::string(content, content + length))
      abort();
    unlink(name.c_str());
  }
  if (installed != 0 && access("core.exe", F_OK) == 0) abort();
  return 0;
}
