// Throughput of the MD5 and SHA-1 stages and of the bzip2 stage, and the time of one 1024-bit
// signature decode, each beside a named peer measured in the same run: OpenSSL for the digests
// and the public-key operation, a plain libbz2 decoding loop for the bzip2 stage.
#include <bzlib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_info.h"
#include "lib/bzip2/bzip2.h"
#include "lib/crypto.h"
#include "lib/security.h"
#include "lib/transform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times a single call of work on the steady clock, so that a change of the system's wall time
// during a run can't distort the figure.
template <typename F>
double Seconds(F work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its values by copy because it sorts them, which leaves the caller's list in run order for
// the pairing in Ratios. The list must not be empty. An even count averages the middle two: {3, 1,
// 2, 10} sorts to 1, 2, 3, 10 and gives 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Timings of `ours` and `theirs` over `runs` pairs, the two taking turns (the machine is
// shared, so a burst of load hits both alike), in seconds: the medians in *tOurs and *tTheirs,
// and the ratios of the pairs (ours / theirs) as "median (min-max)" in *ratios.
// Pairs of runs and the digests' data (--small: two pairs of 4 MiB, for the test suite).
int kRuns = 7;
// Whether every result agreed with the peer's (the exit status).
bool allRight = true;
size_t kDataSize = 64u << 20;
// Both callables run kRuns times, so each must rebuild or reset whatever state it captures. After
// the last run, the captured results are those of that run.
template <typename F, typename G>
void Paired(F ours, G theirs, double* tOurs, double* tTheirs, std::string* ratios) {
  std::vector<double> a, b;
  for (int i = 0; i < kRuns; ++i) {
    // Even runs time ours first, odd runs theirs, so neither side keeps the benefit of caches
    // warmed by the other. Whatever the order, a[i] and b[i] belong to the same pair.
    if (i % 2 == 0) {
      a.push_back(Seconds(ours));
      b.push_back(Seconds(theirs));
    } else {
      b.push_back(Seconds(theirs));
      a.push_back(Seconds(ours));
    }
  }
  *tOurs = Median(a);
  *tTheirs = Median(b);
  *ratios = bench::Format(bench::SpreadOf(bench::Ratios(a, b)), 1, 2);
}

// A final stage that only counts what it receives.
int CountSetUp(VarnTransform* stage, va_list parameters) {
  // The argument must be a uint64_t*, as va_arg can't check it. The counter stays the caller's, so
  // the total can still be read after the stage has ended.
  stage->privateState = va_arg(parameters, uint64_t*);
  return 0;
}
// Adds to the total and never clears it, so the caller zeroes the counter before each run.
int CountData(VarnTransform* stage, const void*, uint64_t length) {
  *static_cast<uint64_t*>(stage->privateState) += length;
  return 0;
}
int CountEnd(VarnTransform* stage) {
  stage->privateState = nullptr;
  return 0;
}

// Hashes the same buffer with our stage and with EVP, both in pieces of 1 MiB so that the cost of
// calls is shared alike, then compares the digests. A mismatch is marked on the printed line and
// makes the exit status 1.
void BenchDigest(const char* name, const std::vector<uint8_t>& data, VarnTransformSetUpFn setUp,
                 VarnTransformDataFn feed, VarnTransformEndFn end, const EVP_MD* md,
                 const char* peer = "OpenSSL") {
  std::string ratios;
  const uint64_t piece = 1 << 20;
  VarnHash ours{};
  uint8_t theirs[EVP_MAX_MD_SIZE];
  double tOurs, tTheirs;
  Paired(
      [&] {
        VarnTransform stage{};
        // The null stands where BenchBzip2 passes its sink: nothing follows this stage, and the
        // digest is left in ours.
        VarnTransformInit(&stage, setUp, feed, end, nullptr, &ours);
        for (uint64_t at = 0; at < data.size(); at += piece) {
          VarnTransformData(&stage, data.data() + at, std::min<uint64_t>(piece, data.size() - at));
        }
        VarnTransformEnd(&stage);
      },
      [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (uint64_t at = 0; at < data.size(); at += piece) {
          EVP_DigestUpdate(ctx, data.data() + at, std::min<uint64_t>(piece, data.size() - at));
        }
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, theirs, &n);
        EVP_MD_CTX_free(ctx);
      },
      &tOurs, &tTheirs, &ratios);
  double mib = data.size() / 1048576.0;
  // Compares only as many bytes as the digest has, 16 for MD5 and 20 for SHA-1, since both buffers
  // have room for more.
  allRight = allRight && memcmp(ours.bytes, theirs, EVP_MD_get_size(md)) == 0;
  printf("%-14s %zu MiB: ours %8.1f MiB/s, %s %8.1f MiB/s, ratio %s%s\n", name, data.size() >> 20,
         mib / tOurs, peer, mib / tTheirs, ratios.c_str(),
         memcmp(ours.bytes, theirs, EVP_MD_get_size(md)) == 0 ? "" : "  (DIGESTS DIFFER)");
}

// Appends the low size bytes of value, highest first: 1500 (0x05DC) with size 8 gives six zero
// bytes, then 05 DC.
void PutBig(std::vector<uint8_t>& out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The header that key and signature blobs share: type, version 0, bits, created 1000, key 42,
// expires 2000.
void PutHeader(std::vector<uint8_t>& out, uint16_t type, uint32_t bits) {
  // The fields take 2 + 2 + 4 + 8 + 8 + 8 = 32 bytes. The offsets 34 and 48 in BenchSignature
  // count on that length.
  PutBig(out, type, 2);
  PutBig(out, 0, 2);
  PutBig(out, bits, 4);
  PutBig(out, 1000, 8);
  PutBig(out, 42, 8);
  PutBig(out, 2000, 8);
}

// Makes a new RSA key, signs a hand-built block with the bare private operation, and packs key and
// signature into blobs for our loader. Our decode and OpenSSL's public operation then work on the
// same signature value.
void BenchSignature() {
  const int bits = 1024;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 17);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, bits);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, e);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_generate(kctx, &pkey);
  BIGNUM *n = nullptr, *d = nullptr;
  // With n and d null on entry, OpenSSL allocates both numbers, and this function frees them at
  // its end.
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);

  // The block is 127 bytes, one less than the modulus, so its value is below n and the public
  // operation gives it back unchanged.
  std::vector<uint8_t> keyBlob, block(bits / 8 - 1, 0x5A), sigBlob;
  PutHeader(keyBlob, VARN_KEY_TYPE_PUBLIC, bits);
  // The resize leaves bytes 32 to 47 zero and makes room for the 128-byte modulus at 48.
  keyBlob.resize(48 + bits / 8);
  BN_bn2binpad(n, keyBlob.data() + 48, bits / 8);
  // k is 128 - 43 = 85: the time fills bytes 85 to 92, the values 5 and 0xCC follow at 93 and 94,
  // and the last 32 bytes keep the filler.
  size_t k = bits / 8 - 43;
  std::vector<uint8_t> time;
  PutBig(time, 1500, 8);
  memcpy(block.data() + k, time.data(), 8);
  block[k + 8] = 5;
  block[k + 9] = 0xCC;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* m = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  BIGNUM* s = BN_new();
  BN_mod_exp(s, m, d, n, ctx);
  PutHeader(sigBlob, VARN_SIGNATURE_TYPE, bits);
  // These two bytes repeat the ones placed in the signed block and bring the blob to 34 bytes,
  // where the signature value starts.
  sigBlob.push_back(5);
  sigBlob.push_back(0xCC);
  sigBlob.resize(34 + bits / 8);
  // The padded form writes leading zeros when s happens to be short, so the value always fills its
  // 128 bytes.
  BN_bn2binpad(s, sigBlob.data() + 34, bits / 8);

  VarnKey key{};
  VarnSignature signature{};
  uint64_t used;
  // The bitwise | runs both loads even if the first fails, and keeps a nonzero result from either.
  int loaded = VarnKeyLoad(&key, &used, keyBlob.data(), keyBlob.size(), nullptr) |
               VarnSignatureLoad(&signature, &used, sigBlob.data(), sigBlob.size());
  const int rounds = 2000;
  int result = 0;
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_recover_init(vctx);
  // Without padding, OpenSSL returns the whole 128-byte result, which can be compared with the
  // block directly.
  EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_NO_PADDING);
  std::vector<uint8_t> out(bits / 8);
  bool same = true;
  double tOurs, tTheirs;
  std::string ratios;
  Paired(
      [&] {
        for (int i = 0; i < rounds; ++i) {
          VarnHash digest;
          VarnTime when;
          uint8_t kind, mark;
          result |= VarnSignatureDecode(&digest, &when, &kind, &mark, &signature, &key);
        }
      },
      [&] {
        for (int i = 0; i < rounds; ++i) {
          // The call reads this as the room available and overwrites it with the length written,
          // so it is set again for each round.
          size_t outLength = out.size();
          EVP_PKEY_verify_recover(vctx, out.data(), &outLength, sigBlob.data() + 34, bits / 8);
          // The block is one byte shorter than the output, whose first byte is the leading zero,
          // so the comparison starts at out + 1.
          same = same && outLength == out.size() &&
                 memcmp(out.data() + 1, block.data(), block.size()) == 0;
        }
      },
      &tOurs, &tTheirs, &ratios);
  // Each timing covers 2000 operations; the division gives the time of one. The ratios need none,
  // as both sides did the same number.
  tOurs /= rounds;
  tTheirs /= rounds;
  printf(
      "RSA-1024 e=17: our signature decode %.2f us, OpenSSL public-key operation %.2f us, "
      "ratio %s%s\n",
      tOurs * 1e6, tTheirs * 1e6, ratios.c_str(),
      (loaded | result) == 0 && same ? "" : "  (RESULTS WRONG)");
  allRight = allRight && (loaded | result) == 0 && same;
  VarnKeyFree(&key);
  VarnSignatureFree(&signature);
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(pkey);
  BN_free(e);
  BN_free(n);
  BN_clear_free(d);
  BN_free(m);
  BN_free(s);
  BN_CTX_free(ctx);
}

void BenchBzip2() {
  // Text-like data that compresses about as well as a program does.
  std::mt19937 rng(3);
  // A fixed seed gives the same text on every run: 16 MiB by default, 1 MiB with --small.
  std::string plain;
  const char* words[] = {"load ", "store ", "jump ", "call ", "ret ", "push ", "pop ", "\n"};
  while (plain.size() < kDataSize / 4) {
    plain += words[rng() % 8];
    // About one word in five is followed by an arbitrary byte, which keeps the text from
    // compressing too well.
    if (rng() % 5 == 0) plain += static_cast<char>(rng());
  }
  // On entry size is the room for the output, with the margin libbz2 asks for in the worst case
  // (1% and 600 bytes); on return it is the compressed length, to which the stream is cut.
  unsigned int size = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 600);
  std::string stream(size, '\0');
  BZ2_bzBuffToBuffCompress(&stream[0], &size, &plain[0], static_cast<unsigned int>(plain.size()), 9,
                           0, 0);
  stream.resize(size);

  const size_t piece = 131072;
  uint64_t ours = 0, theirs = 0;
  std::vector<char> out(65536);
  double tOurs, tTheirs;
  std::string ratios;
  Paired(
      [&] {
        ours = 0;
        VarnTransform sink{}, decoder{};
        // The sink is set up first, as the decoder is then given its address to pass output on to.
        VarnTransformInit(&sink, CountSetUp, CountData, CountEnd, nullptr, &ours);
        VarnTransformInit(&decoder, VARN_TRANSFORM_BZIP2_DECODE, &sink);
        for (size_t at = 0; at < stream.size(); at += piece) {
          if (VarnTransformData(&decoder, stream.data() + at,
                                std::min(piece, stream.size() - at)) != 0)
            break;
        }
        VarnTransformEndChain(&decoder);
      },
      [&] {
        theirs = 0;
        bz_stream z{};
        BZ2_bzDecompressInit(&z, 0, 0);
        int status = BZ_OK;
        for (size_t at = 0; at < stream.size() && status == BZ_OK; at += piece) {
          z.next_in = &stream[at];
          z.avail_in = static_cast<unsigned int>(std::min(piece, stream.size() - at));
          // One piece of input can fill the output buffer many times, so the loop goes on until
          // the piece is used up or the status changes. The stream's trailer comes after its last
          // block, so input remains until that block's output has been taken.
          do {
            z.next_out = out.data();
            z.avail_out = static_cast<unsigned int>(out.size());
            status = BZ2_bzDecompress(&z);
            theirs += out.size() - z.avail_out;
          } while (status == BZ_OK && z.avail_in > 0);
        }
        BZ2_bzDecompressEnd(&z);
      },
      &tOurs, &tTheirs, &ratios);
  double mib = plain.size() / 1048576.0;
  printf(
      "bzip2  %.0f MiB out of %.1f MiB: our stage %.1f MiB/s, plain libbz2 loop %.1f MiB/s, "
      "ratio %s%s\n",
      mib, stream.size() / 1048576.0, mib / tOurs, mib / tTheirs, ratios.c_str(),
      ours == plain.size() && theirs == plain.size() ? "" : "  (SIZES DIFFER)");
  // A decoder that stopped early on an error shows up here as a short count.
  allRight = allRight && ours == plain.size() && theirs == plain.size();
}

// OpenSSL's SHA-1 and MD5 without the instructions of vector and SHA extensions (the
// OPENSSL_ia32cap mask clears SSSE3, AVX, AVX2 and SHA), the fair peer of the portable code.
constexpr const char* kIntegerOnly = "~0x1000020000000000:~0x20000020";

}  // namespace

int main(int argc, char** argv) {
  bool small = false;
  // Accepted at any position, because the second process gets it after --integer-peer, which must
  // come first.
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--small") == 0) small = true;
  if (small) {
    kRuns = 2;
    kDataSize = 4u << 20;
  }
  // The second process: only the portable code against OpenSSL's integer code.
  if (argc > 1 && strcmp(argv[1], "--integer-peer") == 0) {
    std::vector<uint8_t> data(kDataSize);
    std::mt19937_64 rng(1);
    // Both data sizes are multiples of 8, so the last 8-byte copy ends exactly at the end of the
    // buffer.
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&data[i], &v, 8);
    }
    VarnHashSHA1Portable(true);
    // VARN_HASH_SHA1 supplies three arguments at once: the set-up, data and end functions.
    BenchDigest("SHA-1 portable", data, VARN_HASH_SHA1, EVP_sha1(), "OpenSSL integer");
    BenchDigest("MD5", data, VARN_HASH_MD5, EVP_md5(), "OpenSSL integer");
    return allRight ? 0 : 1;
  }
  bench::PrintRun(argc, argv,
                  {std::string("OpenSSL: ") + OpenSSL_version(OPENSSL_VERSION),
                   std::string("libbz2: ") + BZ2_bzlibVersion()});
  printf(
      "Medians of %d paired runs; ratios are our time divided by OpenSSL's or libbz2's "
      "(1.00 = as fast, below 1 = faster), median (min-max) of the pairs.\n",
      kRuns);
  std::vector<uint8_t> data(kDataSize);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  BenchDigest("MD5", data, VARN_HASH_MD5, EVP_md5());
  BenchDigest("SHA-1", data, VARN_HASH_SHA1, EVP_sha1());
  // Where the SHA instructions are in use, the portable code gets a line of its own, and the
  // switch is then put back.
  if (VarnHashSHA1Instructions()) {
    VarnHashSHA1Portable(true);
    BenchDigest("SHA-1 portable", data, VARN_HASH_SHA1, EVP_sha1());
    VarnHashSHA1Portable(false);
  }
  BenchSignature();
  BenchBzip2();
  fflush(stdout);
  // OpenSSL reads the mask when it is loaded, so a new process is needed. The path uses this
  // process's number because /proc/self would depend on who resolves it, and the quotes keep the
  // shell from touching the mask.
  std::string self = "OPENSSL_ia32cap='" + std::string(kIntegerOnly) + "' /proc/" +
                     std::to_string(getpid()) + "/exe --integer-peer" + (small ? " --small" : "");
  printf("OpenSSL on integer instructions only (OPENSSL_ia32cap=%s):\n", kIntegerOnly);
  // The child writes to the same output, so text still buffered here would otherwise appear after
  // its lines.
  fflush(stdout);
  // The child runs whatever happened before; the status is 0 only if its digests and all the
  // results here agreed.
  return system(self.c_str()) == 0 && allRight ? 0 : 1;
}
