// Key and signature blobs and signature decoding, with RSA key pairs made by OpenSSL for the
// test and signatures computed with OpenSSL's arithmetic.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/alloc.h"
#include "lib/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `size` bytes of `value`, highest first, by shifting right 8 * i bits.
// PutBig(out, 1032, 4) appends 00 00 04 08. Bits above the chosen size are dropped, and `size`
// must not exceed 8, the width of the value.
void PutBig(Bytes& out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Pads with leading zeros to exactly `size` bytes, so that a number with a small top byte still
// fills its field in a blob. BN_bn2binpad returns -1 when the number does not fit, which the
// expectation reports.
Bytes BnBytes(const BIGNUM* n, int size) {
  Bytes out(size);
  EXPECT_GT(BN_bn2binpad(n, out.data(), size), 0);
  return out;
}

// A key pair of the test, with the fields its blobs carry.
struct TestKey {
  uint16_t version = 0;
  uint32_t bits = 1024;
  int64_t created = 100000;
  uint64_t keyId = 0x1122334455667788ull;
  int64_t expires = 900000;
  // The three numbers are owned through raw pointers. Tests that copy a TestKey to alter its
  // fields share them with the original, so a copy must never go to FreeKey.
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  BIGNUM* e = nullptr;
};

// Fills `key` with a fresh RSA pair. The caller must pass null number pointers, as a default
// TestKey or FreeKey leaves them, because a pointer already held would be reused or lost. The
// ASSERT macros return from this function alone, so the caller goes on after a failure.
void MakeKey(TestKey* key, uint16_t version, uint32_t bits) {
  key->version = version;
  key->bits = bits;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  ASSERT_NE(ctx, nullptr);
  BIGNUM* e = BN_new();
  // The exponent follows the version: 17 for version 0, 65537 for version 1. KeyBlob hands no
  // exponent to the library, so the version is what tells the decoder which one to use.
  BN_set_word(e, version == 0 ? 17 : 65537);
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_generate(ctx, &pkey), 1);
  // With a null target, EVP_PKEY_get_bn_param allocates a new BIGNUM. `n` and `d` therefore
  // outlive `pkey`, which is freed below.
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &key->n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &key->d), 1);
  // The set1 call above took its own copy of `e`, so this one stays with the key until FreeKey.
  key->e = e;
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
}

// Ends by resetting the struct, so the pointers are null again. That lets MakeKey fill it once
// more and makes a second FreeKey harmless, since BN_free accepts null.
void FreeKey(TestKey* key) {
  BN_free(key->n);
  BN_clear_free(key->d);
  BN_free(key->e);
  *key = TestKey{};
}

// The key's public blob, written by the library.
Bytes KeyBlob(const TestKey& key) {
  VarnKey fields{};
  fields.version = key.version;
  fields.bits = key.bits;
  fields.created = key.created;
  fields.keyId = key.keyId;
  fields.expires = key.expires;
  // The name has 32 characters, and its first 16 are "test signing key". A version-0 blob keeps
  // just those 16, a version-1 blob all 32, so one name shows both field widths.
  snprintf(fields.name, sizeof fields.name, "%s", "test signing key, longer than 16");
  Bytes blob(VarnKeyBlobSize(key.version, key.bits));
  Bytes modulus = BnBytes(key.n, static_cast<int>(key.bits / 8));
  EXPECT_EQ(VarnKeyBlobWrite(blob.data(), &fields, modulus.data()), 0);
  return blob;
}

// What a signature carries: its blob fields and the content of its signed block.
struct SignedFields {
  // Lies inside the default validity of TestKey, 100000 to 900000, so a signature decodes unless a
  // test changes something.
  int64_t time = 500000;
  // Kind and mark exist twice, once inside the signed block and once in the plain blob fields.
  // Setting them apart lets a test tell which copy the decoder checks or returns.
  uint8_t blockKind = 5;
  uint8_t blockMark = 0xCC;
  uint8_t blobKind = 5;
  uint8_t blobMark = 0xCC;
  VarnHash digest{};
};

// Lays out random filler, 8 bytes of time, kind, mark and the 32-byte digest. For 1024 bits that
// is 85 + 8 + 1 + 1 + 32 = 127 bytes, one less than the modulus. The block read as a number thus
// stays below a full-length modulus, and raising the signature to `e` gives it back unchanged.
Bytes SignedBlock(const TestKey& key, const SignedFields& f, std::mt19937& rng) {
  Bytes block;
  for (uint32_t i = 0; i < key.bits / 8 - 43; ++i) block.push_back(static_cast<uint8_t>(rng()));
  PutBig(block, static_cast<uint64_t>(f.time), 8);
  block.push_back(f.blockKind);
  block.push_back(f.blockMark);
  block.insert(block.end(), f.digest.bytes, f.digest.bytes + 32);
  return block;
}

// The signature blob, written by the library.
Bytes SignatureBlob(const TestKey& key, const SignedFields& f, const BIGNUM* s) {
  // Kind and mark come from the blob pair of `f`, not from the block pair. `s` may exceed the
  // modulus but must fit in bits / 8 bytes, or BnBytes reports a failure.
  VarnSignature fields{};
  fields.version = key.version;
  fields.bits = key.bits;
  fields.created = key.created;
  fields.keyId = key.keyId;
  fields.expires = key.expires;
  fields.kind = f.blobKind;
  fields.mark = f.blobMark;
  Bytes blob(VarnSignatureBlobSize(key.bits));
  Bytes value = BnBytes(s, static_cast<int>(key.bits / 8));
  EXPECT_EQ(VarnSignatureBlobWrite(blob.data(), &fields, value.data()), 0);
  return blob;
}

// s = m^d mod n over the signed block.
BIGNUM* Sign(const TestKey& key, const Bytes& block) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* m = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  BIGNUM* s = BN_new();
  BN_mod_exp(s, m, key.d, key.n, ctx);
  BN_free(m);
  BN_CTX_free(ctx);
  // The caller owns the result and must free it with BN_free.
  return s;
}

// Each call draws new filler from `rng`, so the same fields give a different block, and a
// different signature value, each time.
Bytes MakeSignature(const TestKey& key, const SignedFields& f, std::mt19937& rng) {
  BIGNUM* s = Sign(key, SignedBlock(key, f, rng));
  Bytes blob = SignatureBlob(key, f, s);
  BN_free(s);
  return blob;
}

struct Decoded {
  // Starts at a value that no test expects, so a result that was never stored cannot pass for a
  // real one.
  int result = 99;
  VarnHash digest{};
  VarnTime time{-1, 1};
  uint8_t kind = 0, mark = 0;
};

// Loads both blobs, decodes and frees both again, so the tracked block count in TearDown stays
// balanced. The outputs are returned even when decoding fails, since some tests look at the time
// of a refused signature.
Decoded Decode(const Bytes& keyBlob, const Bytes& signatureBlob) {
  Decoded out;
  VarnKey key{};
  VarnSignature signature{};
  uint64_t used = 0;
  EXPECT_EQ(VarnKeyLoad(&key, &used, keyBlob.data(), keyBlob.size(), nullptr), 0);
  EXPECT_EQ(VarnSignatureLoad(&signature, &used, signatureBlob.data(), signatureBlob.size()), 0);
  out.result = VarnSignatureDecode(&out.digest, &out.time, &out.kind, &out.mark, &signature, &key);
  VarnKeyFree(&key);
  VarnSignatureFree(&signature);
  return out;
}

// The two key pairs are generated once and shared by the tests, because RSA generation is slow;
// tests must leave them unchanged. Around each test the fixture compares the library's count of
// tracked blocks, so a test that forgets a VarnKeyFree or VarnSignatureFree fails in TearDown.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MakeKey(&v0, 0, 1024);
    // The version-1 key also serves for a signature value above the modulus: keep one whose
    // modulus leaves room for s + n below 2^bits.
    for (int i = 0; i < 20; ++i) {
      MakeKey(&v1, 1, 1024);
      // A top byte below 0xE0 puts n under 7/8 of 2^1024, so at least one in seven signature
      // values s < n also satisfies s + n < 2^1024. The last round keeps its key whatever its
      // size, so that v1 is never left freed.
      if (i == 19 || (BN_num_bits(v1.n) == 1024 && BnBytes(v1.n, 128)[0] < 0xE0)) break;
      FreeKey(&v1);
    }
  }
  static void TearDownTestSuite() {
    FreeKey(&v0);
    FreeKey(&v1);
  }
  void SetUp() override {
    blocks_ = VarnAllocTrackedCount();
    for (auto& b : fields.digest.bytes) b = static_cast<uint8_t>(rng());
  }
  void TearDown() override { EXPECT_EQ(VarnAllocTrackedCount(), blocks_); }

  static TestKey v0, v1;
  // A fixed seed repeats filler and digests from run to run; the RSA keys still differ, as OpenSSL
  // draws them itself.
  std::mt19937 rng{17};
  SignedFields fields;
  uint64_t blocks_ = 0;
};
TestKey Signatures::v0, Signatures::v1;

TEST_F(Signatures, DecodeYieldsTheSignedFieldsForBothVersions) {
  for (const TestKey* key : {&v0, &v1}) {
    Bytes keyBlob = KeyBlob(*key);
    // Type 5, the version and the bits lead the blob, big-endian, and the modulus ends it.
    EXPECT_EQ(Bytes(keyBlob.begin(), keyBlob.begin() + 8),
              (Bytes{0, 5, 0, static_cast<uint8_t>(key->version), 0, 0, 4, 0}));
    EXPECT_EQ(Bytes(keyBlob.end() - 128, keyBlob.end()), BnBytes(key->n, 128));
    VarnKey loaded{};
    uint64_t used = 0;
    keyBlob.push_back(0xEE);  // bytes after the blob are not part of it
    ASSERT_EQ(VarnKeyLoad(&loaded, &used, keyBlob.data(), keyBlob.size(), nullptr), 0);
    // The header takes 48 bytes in version 0 and 64 in version 1, the 16 extra being the longer
    // name. With a 128-byte modulus that makes 176 and 192, without the byte appended above.
    EXPECT_EQ(used, (key->version == 0 ? 48u : 64u) + key->bits / 8);
    EXPECT_STREQ(loaded.name,
                 key->version == 0 ? "test signing key" : "test signing key, longer than 16");
    EXPECT_EQ(loaded.keyId, key->keyId);
    EXPECT_EQ(loaded.created, key->created);
    EXPECT_EQ(loaded.expires, key->expires);
    VarnKeyFree(&loaded);
    EXPECT_EQ(loaded.modulus.words, nullptr);

    struct Case {
      uint8_t kind, mark;
    } cases[] = {{5, 0xCC}, {6, 0x33}, {0, 0xCC}, {255, 0x33}};
    for (const Case& c : cases) {
      fields.blockKind = c.kind;
      fields.blockMark = c.mark;
      // Differs from each block kind in the table, so the kind checked below can only have come
      // from the signed block. It also shows that a blob kind of 9 loads and decodes.
      fields.blobKind = 9;
      Bytes signature = MakeSignature(*key, fields, rng);
      VarnSignature s{};
      ASSERT_EQ(VarnSignatureLoad(&s, &used, signature.data(), signature.size()), 0);
      // 34 header bytes and the value: 128 + 34 = 162.
      EXPECT_EQ(used, key->bits / 8 + 34);
      VarnSignatureFree(&s);
      Decoded d = Decode(keyBlob, signature);
      ASSERT_EQ(d.result, 0) << "version " << key->version;
      EXPECT_EQ(memcmp(d.digest.bytes, fields.digest.bytes, 32), 0);
      EXPECT_EQ(d.time.seconds, fields.time);
      EXPECT_EQ(d.time.fraction, 0u);
      EXPECT_EQ(d.kind, c.kind);
      EXPECT_EQ(d.mark, c.mark);
    }
  }
}

TEST_F(Signatures, SigningTimeWithinTheKeysValidity) {
  // Both ends of the validity are included, so 100000 and 900000 pass while 99999 and 900001 give
  // -3. The last row needs signed comparison: read as unsigned, -1 would be far above 10 and be
  // refused.
  struct Case {
    int64_t created, expires, time;
    int result;
  } cases[] = {
      {100000, 900000, 100000, 0}, {100000, 900000, 900000, 0},
      {100000, 900000, 99999, -3}, {100000, 900000, 900001, -3},
      {-5000, -10, -4000, 0},      {-5000, -10, -9, -3},  // signed comparison
      {-5000, 10, -1, 0},
  };
  for (const Case& c : cases) {
    // Shares the BIGNUMs of v0 and is never freed. The changed dates go into both the key blob and
    // the signature blob, which have to agree for decoding to get as far as the time check.
    TestKey key = v0;
    key.created = c.created;
    key.expires = c.expires;
    fields.time = c.time;
    Decoded d = Decode(KeyBlob(key), MakeSignature(key, fields, rng));
    EXPECT_EQ(d.result, c.result) << c.created << ".." << c.expires << " at " << c.time;
    // The time is stored even when the result is -3, so a caller can report when a refused
    // signature was made.
    EXPECT_EQ(d.time.seconds, c.time);
  }
}

TEST_F(Signatures, DecodeFailures) {
  Bytes keyBlob = KeyBlob(v0);
  // Block kind or mark outside its set.
  struct Case {
    uint8_t kind, mark;
  } bad[] = {{7, 0xCC}, {4, 0x33}, {5, 0x34}, {5, 0x00}};
  for (const Case& c : bad) {
    // Only the block copies change; the blob keeps 5 and 0xCC, so loading succeeds and the -3
    // comes from decoding.
    fields.blockKind = c.kind;
    fields.blockMark = c.mark;
    EXPECT_EQ(Decode(keyBlob, MakeSignature(v0, fields, rng)).result, -3)
        << int(c.kind) << "/" << int(c.mark);
  }
  // Restores valid kinds and marks for the steps below. The digest becomes zero too, which does
  // not matter here because they compare results only.
  fields = SignedFields{};

  // The signature names another key, or another key size.
  for (int field = 0; field < 3; ++field) {
    TestKey other = v0;
    if (field == 0) other.keyId ^= 1;
    if (field == 1) other.created -= 1;
    // 1032 bits give a 129-byte value and a larger blob that still loads by itself; the mismatch
    // with the 1024-bit key shows up in decoding.
    if (field == 2) other.bits = 1032;
    Bytes signature = MakeSignature(other, fields, rng);
    EXPECT_EQ(Decode(keyBlob, signature).result, -3) << field;
  }

  // A blob kind of 0 loads but is not decoded.
  fields.blobKind = 0;
  EXPECT_EQ(Decode(keyBlob, MakeSignature(v0, fields, rng)).result, -1);
  fields.blobKind = 5;

  // A value whose power needs more than bits - 8 bits.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* s = BN_new();
  BIGNUM* m = BN_new();
  // Works backwards from a random `s`, with no signing involved. A block takes 127 bytes, or 1016
  // bits, so a longer power cannot be one. Powers that short are under one in 128, so the loop
  // nearly always ends on its first pass.
  do {
    BN_rand_range(s, v0.n);
    BN_mod_exp(m, s, v0.e, v0.n, ctx);
  } while (BN_num_bits(m) <= 1016);
  EXPECT_EQ(Decode(keyBlob, SignatureBlob(v0, fields, s)).result, -2);
  BN_free(s);
  BN_free(m);
  BN_CTX_free(ctx);

  // Null arguments and a key that was never loaded.
  VarnKey key{};
  VarnSignature signature{};
  uint64_t used;
  Bytes signatureBlob = MakeSignature(v0, fields, rng);
  ASSERT_EQ(VarnKeyLoad(&key, &used, keyBlob.data(), keyBlob.size(), nullptr), 0);
  ASSERT_EQ(VarnSignatureLoad(&signature, &used, signatureBlob.data(), signatureBlob.size()), 0);
  VarnHash digest;
  VarnTime time;
  uint8_t kind, mark;
  // One argument is null at a time and the rest are valid, so each -1 belongs to that argument
  // alone.
  EXPECT_EQ(VarnSignatureDecode(nullptr, &time, &kind, &mark, &signature, &key), -1);
  EXPECT_EQ(VarnSignatureDecode(&digest, nullptr, &kind, &mark, &signature, &key), -1);
  EXPECT_EQ(VarnSignatureDecode(&digest, &time, nullptr, &mark, &signature, &key), -1);
  EXPECT_EQ(VarnSignatureDecode(&digest, &time, &kind, nullptr, &signature, &key), -1);
  EXPECT_EQ(VarnSignatureDecode(&digest, &time, &kind, &mark, nullptr, &key), -1);
  EXPECT_EQ(VarnSignatureDecode(&digest, &time, &kind, &mark, &signature, nullptr), -1);
  VarnKey empty{};
  EXPECT_EQ(VarnSignatureDecode(&digest, &time, &kind, &mark, &signature, &empty), -1);
  // The same pair decodes once nothing is missing, which shows that the refusals above came from
  // the null arguments and the empty key.
  EXPECT_EQ(VarnSignatureDecode(&digest, &time, &kind, &mark, &signature, &key), 0);
  VarnKeyFree(&key);
  VarnSignatureFree(&signature);
  const VarnKey cleared{};
  // Compares the whole struct byte by byte, so VarnKeyFree must clear all fields and not just
  // release the modulus.
  EXPECT_EQ(memcmp(&key, &cleared, sizeof key), 0);
}

// Adding n to s leaves s^e mod n unchanged, so the decoder must accept the larger value and find
// the same block.
TEST_F(Signatures, ValueAboveTheModulusIsReduced) {
  Bytes keyBlob = KeyBlob(v1);
  BIGNUM* limit = BN_new();
  // 2^1024 is the first number that no longer fits in the 128 bytes of the value field.
  BN_set_bit(limit, 1024);
  BIGNUM* s = nullptr;
  for (int attempt = 0; attempt < 400; ++attempt) {
    BN_free(s);
    // Fresh filler gives a new s on each attempt, until s + n stays below the limit. With the
    // modulus chosen in SetUpTestSuite, 400 attempts are ample.
    s = Sign(v1, SignedBlock(v1, fields, rng));
    BN_add(s, s, v1.n);
    if (BN_cmp(s, limit) < 0) break;
  }
  ASSERT_LT(BN_cmp(s, limit), 0);
  ASSERT_GT(BN_cmp(s, v1.n), 0);
  Decoded d = Decode(keyBlob, SignatureBlob(v1, fields, s));
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(memcmp(d.digest.bytes, fields.digest.bytes, 32), 0);
  BN_free(s);
  BN_free(limit);
}

// Writes a field of a blob in place.
void Patch(Bytes& blob, size_t offset, uint64_t value, int size) {
  // Goes through PutBig, so the field is big-endian like the rest of the blob: Patch(blob, 4, 504,
  // 4) writes 00 00 01 F8 over the bits. The range must already lie inside the blob, as nothing is
  // resized.
  Bytes b;
  PutBig(b, value, size);
  std::copy(b.begin(), b.end(), blob.begin() + offset);
}

TEST_F(Signatures, KeyLoadFailures) {
  Bytes good = KeyBlob(v0);
  // Each row spoils one field of a good blob: type at offset 0, version at 2, bits at 4. 504 is a
  // whole 63 bytes and fails for its size alone, while 1020 is large enough but no multiple of 8.
  // 1032 asks for 48 + 129 = 177 bytes of a 176-byte blob.
  struct Case {
    const char* what;
    size_t offset;
    uint64_t value;
    int size;
    int result;
  } cases[] = {
      {"private key", 0, VARN_KEY_TYPE_PRIVATE, 2, -1},
      {"unknown type", 0, 6, 2, -3},
      {"version 2", 2, 2, 2, -3},
      {"bits below 512", 4, 504, 4, -3},
      {"bits not whole bytes", 4, 1020, 4, -3},
      {"modulus longer than the blob", 4, 1032, 4, -3},
  };
  for (const Case& c : cases) {
    Bytes blob = good;
    Patch(blob, c.offset, c.value, c.size);
    VarnKey key{};
    uint64_t used = 0;
    EXPECT_EQ(VarnKeyLoad(&key, &used, blob.data(), blob.size(), nullptr), c.result) << c.what;
    VarnKeyFree(&key);
  }
  VarnKey key{};
  uint64_t used = 0;
  EXPECT_EQ(VarnKeyLoad(&key, &used, good.data(), good.size() - 1, nullptr), -3);
  EXPECT_EQ(VarnKeyLoad(&key, &used, good.data(), 4, nullptr), -3);
  EXPECT_EQ(VarnKeyLoad(nullptr, &used, good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(VarnKeyLoad(&key, nullptr, good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(VarnKeyLoad(&key, &used, nullptr, good.size(), nullptr), -1);
  // Blobs cut inside the header, each placed right before an unreadable page: the loader must
  // refuse them without reading past their end.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<uint8_t*>(area) + page, page, PROT_NONE), 0);
  // 48 bytes is the full version-0 header, so 47 stops one short of it, and 8 ends right after the
  // bits field.
  for (size_t length : {8u, 20u, 31u, 32u, 47u}) {
    // Ends the copy exactly at the page boundary, so reading a single byte too far would fault at
    // once.
    uint8_t* cut = static_cast<uint8_t*>(area) + page - length;
    memcpy(cut, good.data(), length);
    EXPECT_EQ(VarnKeyLoad(&key, &used, cut, length, nullptr), -3) << length << " bytes";
  }
  munmap(area, 2 * page);
  // Loading again into a loaded key releases the first modulus.
  ASSERT_EQ(VarnKeyLoad(&key, &used, good.data(), good.size(), nullptr), 0);
  ASSERT_EQ(VarnKeyLoad(&key, &used, good.data(), good.size(), nullptr), 0);
  // One free for two loads: if the second load had kept the first modulus, the block count in
  // TearDown would be off.
  VarnKeyFree(&key);
}

TEST_F(Signatures, SignatureLoadFailures) {
  Bytes good = MakeSignature(v0, fields, rng);
  // Kind and mark sit at offsets 32 and 33, right before the value. A blob that is too short gives
  // -1 here, where VarnKeyLoad answers -3: 1032 bits need 34 + 129 = 163 bytes and the blob has
  // 162.
  struct Case {
    const char* what;
    size_t offset;
    uint64_t value;
    int size;
    int result;
  } cases[] = {
      {"type", 0, 81, 2, -3},
      {"version 2", 2, 2, 2, -3},
      {"bits below 512", 4, 504, 4, -3},
      {"kind 7", 32, 7, 1, -3},
      {"kind 1", 32, 1, 1, -3},
      {"mark", 33, 0x3C, 1, -3},
      {"longer than the blob", 4, 1032, 4, -1},
  };
  for (const Case& c : cases) {
    Bytes blob = good;
    Patch(blob, c.offset, c.value, c.size);
    VarnSignature signature{};
    uint64_t used = 0;
    EXPECT_EQ(VarnSignatureLoad(&signature, &used, blob.data(), blob.size()), c.result) << c.what;
    VarnSignatureFree(&signature);
  }
  VarnSignature signature{};
  uint64_t used = 0;
  EXPECT_EQ(VarnSignatureLoad(&signature, &used, good.data(), good.size() - 1), -1);
  EXPECT_EQ(VarnSignatureLoad(&signature, &used, good.data(), 20), -1);
  EXPECT_EQ(VarnSignatureLoad(nullptr, &used, good.data(), good.size()), -1);
  EXPECT_EQ(VarnSignatureLoad(&signature, nullptr, good.data(), good.size()), -1);
  EXPECT_EQ(VarnSignatureLoad(&signature, &used, nullptr, good.size()), -1);
}

TEST_F(Signatures, NumbersTooLongToReadFailWithMinusTwo) {
  // A size beyond what a number may be read from: the blob is reserved, never touched.
  const uint32_t bits = 2147483592;
  // The extra 64 bytes cover the 48-byte key header as well as the 34-byte signature header. The
  // length checks therefore pass, and the failure has to come from reading the number.
  const size_t length = bits / 8 + 64;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) GTEST_SKIP() << "no address space for the reserved blob";
  uint8_t* blob = static_cast<uint8_t*>(area);
  Bytes header;
  PutBig(header, VARN_KEY_TYPE_PUBLIC, 2);
  PutBig(header, 0, 2);
  PutBig(header, bits, 4);
  memcpy(blob, header.data(), header.size());
  VarnKey key{};
  uint64_t used = 0;
  EXPECT_EQ(VarnKeyLoad(&key, &used, blob, length, nullptr), -2);
  // Version and bits have the same offsets in both kinds of blob, so changing the type is enough
  // to reuse the header.
  Patch(header, 0, VARN_SIGNATURE_TYPE, 2);
  memcpy(blob, header.data(), header.size());
  // The mapping starts out zeroed, and a mark of 0 is outside the accepted set. Without valid
  // bytes here the loader could refuse the blob before it reaches the number.
  blob[32] = 5;
  blob[33] = 0xCC;
  VarnSignature signature{};
  EXPECT_EQ(VarnSignatureLoad(&signature, &used, blob, length), -2);
  munmap(area, length);
}

}  // namespace
