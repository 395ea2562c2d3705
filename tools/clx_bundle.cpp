// clx-bundle: makes the project's signing key pairs and signed core bundles, and checks bundles.
//
//   clx-bundle keygen --private FILE --public FILE [--bits N] [--version 0|1] [--name TEXT]
//                     [--valid-days N] [--if-missing]
//   clx-bundle pack --key PRIVATE --in PROGRAM --out BUNDLE [--name FILE-NAME]
//                   [--kind K] [--mark M] [--time SECONDS]
//   clx-bundle pack --key PRIVATE --payload STREAM --out BUNDLE [...]
//       (--payload takes an already compressed stream, or any bytes, as the payload unchanged)
//   clx-bundle verify --public FILE BUNDLE
//
// The public key is written as the client's key blob; the private key file holds that blob (in
// hexadecimal) followed by the RSA key in PEM form, and is readable by its owner only. A bundle is
// a 512-byte header, a bzip2 stream and a signature blob; the signed block carries the signing
// time, kind, mark and the bundle digest (MD5 of the payload, then the first 16 bytes of its
// SHA-1). OpenSSL does the key generation and the private-key operation only; the formats, the
// digest and the check of a bundle are the client's own code.
#include <bzlib.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/crypto.h"
#include "lib/os_time.h"
#include "protocol/bundle.h"

namespace {

using Bytes = std::vector<uint8_t>;

const int64_t kEpochOffset = 946684800;  // 1970-01-01 to 2000-01-01, in seconds
// The first line of a private key file. LoadPrivateKey compares it exactly, so a changed text
// makes existing key files unreadable.
const char kPrivateMagic[] = "CALYXA SIGNING KEY";

// One public key as the client's blob describes it.
struct KeyInfo {
  // Selects the size of the name field (16 bytes for 0, otherwise 32) and, in Keygen, the public
  // exponent.
  uint16_t version = 0;
  uint32_t bits = 0;
  // This and expires are in seconds since 2000-01-01, the scale NowSince2000 uses.
  int64_t created = 0;
  // Random, and copied into each signature made with the key.
  uint64_t keyId = 0;
  int64_t expires = 0;
  std::string name;
  Bytes modulus;  // bits/8 bytes, big-endian
};

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
int Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always returns 1, so that a command can print its reason and end with "return Fail(...)" in one
// statement.
int Fail(const char* format, ...) {
  std::fprintf(stderr, "clx-bundle: ");
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "\n");
  return 1;
}

// Appends the lowest `width` bytes, most significant first: 0x1234 with width 2 gives 0x12, 0x34.
// Higher bytes are dropped without notice, so the width must fit the value.
void PutBig(Bytes& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool ReadFile(const std::string& path, Bytes& out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  out.clear();
  uint8_t block[65536];
  size_t got;
  // fread returns 0 at the end of the file as well as on an error; ferror below tells them apart.
  // An empty file is a success with empty output.
  while ((got = std::fread(block, 1, sizeof block, file)) > 0)
    out.insert(out.end(), block, block + got);
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Writes the whole file beside its final name, then renames it into place.
bool WriteFile(const std::string& path, const void* data, size_t length, mode_t mode) {
  // In the same directory as the target, so the rename stays within one file system and replaces
  // an existing file in one step.
  std::string temporary = path + ".tmp";
  // The mode given here counts only when the file is created, and the umask can narrow it. The
  // fchmod below sets it exactly.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // A temporary file left over from an interrupted run keeps its old mode: narrow it before
  // a private key goes in.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    // write may take only part of the data, so the loop goes on from what was accepted.
    ssize_t wrote = write(fd, bytes + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    // Zero bytes written also counts as a failure; retrying it could loop for ever.
    if (wrote <= 0) {
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  // The data is forced to disk before the rename, so the final name does not come to stand for
  // content that was never stored. When a step fails, the file already under that name stays as it
  // was.
  if (fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

bool FromHex(const std::string& text, Bytes& out) {
  // Two digits make one byte, so an odd length cannot be valid. Empty text passes and gives no
  // bytes.
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(pair, &end, 16);
    // strtoul stops at the first character that is no hex digit, so a pair such as "4x" leaves
    // `end` before the terminator and is refused. The output may then already hold the bytes
    // before it.
    if (*end != '\0') return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// The public key blob, written by the library that reads it.
Bytes EncodeKeyBlob(const KeyInfo& key) {
  VarnKey fields = {};
  fields.version = key.version;
  fields.bits = key.bits;
  fields.created = key.created;
  fields.keyId = key.keyId;
  fields.expires = key.expires;
  std::snprintf(fields.name, sizeof fields.name, "%s", key.name.c_str());
  Bytes blob(VarnKeyBlobSize(key.version, key.bits));
  VarnKeyBlobWrite(blob.data(), &fields, key.modulus.data());
  return blob;
}

// The fields of a public key blob, read as the client reads them (the modulus stays out).
bool DecodeKeyBlob(const Bytes& blob, KeyInfo& key) {
  // Starts zeroed because it is freed below whether or not the load succeeds. The caller's key
  // changes only on success.
  VarnKey loaded = {};
  uint64_t used = 0;
  bool ok = VarnKeyLoad(&loaded, &used, blob.data(), blob.size(), nullptr) == 0;
  if (ok) {
    key.version = loaded.version;
    key.bits = loaded.bits;
    key.created = loaded.created;
    key.keyId = loaded.keyId;
    key.expires = loaded.expires;
    key.name = loaded.name;
  }
  VarnKeyFree(&loaded);
  return ok;
}

int64_t NowSince2000() { return static_cast<int64_t>(std::time(nullptr)) - kEpochOffset; }

// Reads "--option value" pairs and bare words; returns false on an unknown option.
struct Arguments {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;

  // With an option given twice, the first one counts. The pointer refers to text inside `options`,
  // so it is valid only while this object lives unchanged; an option that was not given yields
  // null.
  const char* Get(const char* name) const {
    for (const auto& option : options)
      if (option.first == name) return option.second.c_str();
    return nullptr;
  }
  bool Has(const char* name) const {
    for (const auto& flag : flags)
      if (flag == name) return true;
    return false;
  }
};

bool ParseArguments(int argc, char** argv, const std::vector<std::string>& valued,
                    const std::vector<std::string>& boolean, Arguments& out) {
  for (int i = 0; i < argc; i++) {
    std::string word = argv[i];
    // True for a word that does not begin with "--". A single dash does not make an option, so
    // "-x" is kept as a bare word and the commands then judge the number of words.
    if (word.rfind("--", 0) != 0) {
      out.words.push_back(word);
      continue;
    }
    bool known = false;
    for (const auto& name : valued)
      if (word == name) {
        // The next word is taken as the value whatever it looks like, even if it starts with "--".
        // An option at the very end has no value and fails the parse.
        if (i + 1 >= argc) return false;
        out.options.emplace_back(word, argv[++i]);
        known = true;
      }
    for (const auto& name : boolean)
      if (word == name) {
        out.flags.push_back(word);
        known = true;
      }
    if (!known) return false;
  }
  return true;
}

// Accepts a number only if the whole text is used and it lies in the range, ends included. `value`
// is overwritten even when the answer is false, so callers must give up then and not go on with
// their default.
bool ParseNumber(const char* text, long long low, long long high, long long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno, which it does not clear on success. Base 0 also
  // takes 0x40 as 64 and 010 as 8.
  errno = 0;
  value = std::strtoll(text, &end, 0);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Checks all options, makes the pair, and writes the private file before the public one. The same
// blob goes into both, so the two files describe one key.
int Keygen(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv,
                      {"--private", "--public", "--bits", "--version", "--name", "--valid-days"},
                      {"--if-missing"}, args) ||
      !args.words.empty() || args.Get("--private") == nullptr || args.Get("--public") == nullptr)
    return Fail(
        "usage: clx-bundle keygen --private FILE --public FILE [--bits N] [--version 0|1] "
        "[--name TEXT] [--valid-days N] [--if-missing]");
  std::string privatePath = args.Get("--private"), publicPath = args.Get("--public");
  // Only when both files exist is nothing done. If one is missing, a new pair replaces both, since
  // the remaining file could not match a new partner.
  if (args.Has("--if-missing") && access(privatePath.c_str(), F_OK) == 0 &&
      access(publicPath.c_str(), F_OK) == 0)
    return 0;

  long long version = 0, bits = 1024, days = 36500;
  if (args.Get("--version") && !ParseNumber(args.Get("--version"), 0, 1, version))
    return Fail("--version must be 0 or 1");
  // A multiple of 8 lets the modulus fill bits/8 whole bytes, the length that the blob, the signed
  // block and the signature are all built on.
  if (args.Get("--bits") && (!ParseNumber(args.Get("--bits"), 512, 16384, bits) || bits % 8 != 0))
    return Fail("--bits must be a multiple of 8 from 512 to 16384");
  if (args.Get("--valid-days") && !ParseNumber(args.Get("--valid-days"), 1, 1000000, days))
    return Fail("--valid-days must be a positive number of days");
  KeyInfo key;
  key.version = static_cast<uint16_t>(version);
  key.bits = static_cast<uint32_t>(bits);
  key.name = args.Get("--name") ? args.Get("--name") : "calyxa-cores";
  // A name of exactly 16 or 32 bytes is still accepted.
  if (key.name.size() > (key.version == 0 ? 16u : 32u))
    return Fail("--name is too long for the key's name field");
  // Valid from a day back, so that a bundle signed on a machine whose clock lags still verifies.
  key.created = NowSince2000() - 86400;
  // The days count from the start set a day back, so 36500 days end 36499 days from now.
  key.expires = key.created + days * 86400;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key.keyId), sizeof key.keyId) != 1)
    return Fail("no random bytes for the key id");

  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* exponent = BN_new();
  EVP_PKEY* pair = nullptr;
  // The blob has no field for the exponent, so whoever loads the key can know it only from the
  // version. These two values have to stay in step with the loading code.
  BN_set_word(exponent, key.version == 0 ? 17 : 65537);
  // The chain stops at the first step that fails and leaves `pair` null. The exponent is freed
  // right after in either case, as the context keeps its own copy.
  bool made = context && EVP_PKEY_keygen_init(context) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) > 0 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) > 0 &&
              EVP_PKEY_keygen(context, &pair) > 0;
  BN_free(exponent);
  EVP_PKEY_CTX_free(context);
  if (!made) return Fail("key generation failed");

  // OpenSSL allocates the number when handed a null pointer, so it has to be freed here.
  BIGNUM* modulus = nullptr;
  EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &modulus);
  key.modulus.resize(key.bits / 8);
  // The modulus must have its top bit set, that is exactly `bits` bits. Pack depends on this: it
  // signs a number of the same byte length whose top byte is zero. BN_bn2binpad writes the full
  // width of the buffer.
  bool exact = modulus && BN_num_bits(modulus) == static_cast<int>(key.bits) &&
               BN_bn2binpad(modulus, key.modulus.data(), static_cast<int>(key.modulus.size())) > 0;
  BN_free(modulus);
  if (!exact) {
    EVP_PKEY_free(pair);
    return Fail("the generated modulus has the wrong size");
  }

  Bytes blob = EncodeKeyBlob(key);
  BIO* pem = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the PEM text is plain and the 0600 mode of the file is
  // what limits who can read it. LoadPrivateKey likewise passes no passphrase.
  bool written = PEM_write_bio_PrivateKey(pem, pair, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  EVP_PKEY_free(pair);
  char* pemText = nullptr;
  // `pemText` points into the BIO's own memory, so the text is copied below before the BIO is
  // freed.
  long pemLength = BIO_get_mem_data(pem, &pemText);
  std::string privateText =
      std::string(kPrivateMagic) + "\npublic " + ToHex(blob) + "\n" +
      std::string(pemText ? pemText : "", pemText ? static_cast<size_t>(pemLength) : 0);
  BIO_free(pem);
  if (!written) return Fail("cannot encode the private key");
  bool saved = WriteFile(privatePath, privateText.data(), privateText.size(), 0600);
  // Wiped before the result is looked at, so a failed write clears it too. OPENSSL_cleanse is used
  // since the compiler may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(&privateText[0], privateText.size());
  if (!saved) return Fail("cannot write %s", privatePath.c_str());
  // If this fails, the private file is already in place. A later run with --if-missing finds the
  // public one absent and makes a fresh pair.
  if (!WriteFile(publicPath, blob.data(), blob.size(), 0644))
    return Fail("cannot write %s", publicPath.c_str());
  return 0;
}

// Loads a private key file: the public blob it carries and the RSA key.
bool LoadPrivateKey(const std::string& path, KeyInfo& key, EVP_PKEY** pair) {
  Bytes text;
  if (!ReadFile(path, text)) return false;
  std::string content(text.begin(), text.end());
  OPENSSL_cleanse(text.data(), text.size());
  bool ok = false;
  // The file has to hold two complete lines before the PEM text. Without a first newline the
  // second search is skipped, and both positions say "not found".
  size_t line1 = content.find('\n');
  size_t line2 = line1 == std::string::npos ? line1 : content.find('\n', line1 + 1);
  if (line2 != std::string::npos && content.compare(0, line1, kPrivateMagic) == 0 &&
      content.compare(line1 + 1, 7, "public ") == 0) {
    Bytes blob;
    // "public " has 7 characters, so the hex text starts 8 after the first newline. That newline
    // is at 18, so the hex begins at 26; for a blob of 176 bytes it is 352 digits long and the
    // second newline is at 378.
    if (FromHex(content.substr(line1 + 8, line2 - line1 - 8), blob) && DecodeKeyBlob(blob, key)) {
      // The BIO reads straight from `content`, which therefore must not be wiped or changed until
      // the key is parsed.
      BIO* pem =
          BIO_new_mem_buf(content.data() + line2 + 1, static_cast<int>(content.size() - line2 - 1));
      *pair = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
      BIO_free(pem);
      ok = *pair != nullptr;
    }
  }
  // Reached with a good file or a malformed one, so the text with the key is cleared on both
  // paths.
  OPENSSL_cleanse(&content[0], content.size());
  return ok;
}

bool Compress(const Bytes& input, Bytes& output) {
  // bzip2 asks for room of the input plus 1% plus 600 bytes, so that data which does not shrink
  // still fits: 1000000 bytes get 1010600. On return `room` holds the length really used, and the
  // output is cut to it.
  unsigned int room = static_cast<unsigned int>(input.size() + input.size() / 100 + 600);
  output.resize(room);
  Bytes source = input;  // the compressor takes a non-const pointer
  int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(output.data()), &room,
                                        reinterpret_cast<char*>(source.data()),
                                        static_cast<unsigned int>(source.size()), 9, 0, 0);
  if (result != BZ_OK) return false;
  output.resize(room);
  return true;
}

int Pack(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(
          argc, argv,
          {"--key", "--in", "--payload", "--out", "--name", "--kind", "--mark", "--time"}, {},
          args) ||
      !args.words.empty() || !args.Get("--key") || !args.Get("--out") ||
      (args.Get("--in") == nullptr) == (args.Get("--payload") == nullptr) ||
      (args.Get("--payload") && args.Get("--name")))
    return Fail(
        "usage: clx-bundle pack --key PRIVATE (--in PROGRAM [--name FILE-NAME] | --payload STREAM) "
        "--out BUNDLE [--kind K] [--mark M] [--time SECONDS]");
  long long kind = CORE_BUNDLE_KIND, mark = CORE_BUNDLE_MARK, signingTime = NowSince2000();
  if (args.Get("--kind") && !ParseNumber(args.Get("--kind"), 0, 255, kind))
    return Fail("--kind must be a byte");
  if (args.Get("--mark") && !ParseNumber(args.Get("--mark"), 0, 255, mark))
    return Fail("--mark must be a byte");
  if (args.Get("--time") && !ParseNumber(args.Get("--time"), INT64_MIN, INT64_MAX, signingTime))
    return Fail("--time must be seconds since 2000-01-01 UTC");
  const char* name = args.Get("--name");
  if (name && std::strlen(name) >= CORE_BUNDLE_NAME_SIZE)
    return Fail("--name is longer than 63 bytes");

  KeyInfo key;
  EVP_PKEY* pair = nullptr;
  if (!LoadPrivateKey(args.Get("--key"), key, &pair))
    return Fail("cannot load the private key %s", args.Get("--key"));
  const char* source = args.Get("--in") ? args.Get("--in") : args.Get("--payload");
  Bytes program, content, payload;
  if (!ReadFile(source, program)) {
    EVP_PKEY_free(pair);
    return Fail("cannot read %s", source);
  }
  if (args.Get("--payload")) {
    payload = program;
  } else {
    if (name) {
      content.assign(CORE_BUNDLE_NAME_SIZE, 0);
      std::memcpy(content.data(), name, std::strlen(name));
      PutBig(content, program.size(), CORE_BUNDLE_NAMED_LENGTH_SIZE);
    }
    content.insert(content.end(), program.begin(), program.end());
    if (!Compress(content, payload)) {
      EVP_PKEY_free(pair);
      return Fail("compression failed");
    }
  }

  // The signed block: filler, signing time, kind, mark, digest; bits/8 - 1 bytes in all.
  size_t blockSize = key.bits / 8 - 1;
  Bytes block(blockSize);
  size_t filler = blockSize - (8 + 1 + 1 + CORE_BUNDLE_DIGEST_SIZE);
  RAND_bytes(block.data(), static_cast<int>(filler));
  for (int i = 0; i < 8; i++)
    block[filler + static_cast<size_t>(i)] =
        static_cast<uint8_t>(static_cast<uint64_t>(signingTime) >> (56 - 8 * i));
  block[filler + 8] = static_cast<uint8_t>(kind);
  block[filler + 9] = static_cast<uint8_t>(mark);
  if (CoreBundleDigest(payload.data(), payload.size(), &block[filler + 10]) != 0) {
    EVP_PKEY_free(pair);
    return Fail("digest failed");
  }

  Bytes input(1, 0);
  input.insert(input.end(), block.begin(), block.end());
  Bytes value(key.bits / 8);
  size_t valueLength = value.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(pair, nullptr);
  bool signedOk =
      context && EVP_PKEY_sign_init(context) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) > 0 &&
      EVP_PKEY_sign(context, value.data(), &valueLength, input.data(), input.size()) > 0 &&
      valueLength == value.size();
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(pair);
  if (!signedOk) return Fail("signing failed");

  VarnSignature fields = {};
  fields.version = key.version;
  fields.bits = key.bits;
  fields.created = key.created;
  fields.keyId = key.keyId;
  fields.expires = key.expires;
  fields.kind = static_cast<uint8_t>(kind);
  fields.mark = static_cast<uint8_t>(mark);
  Bytes signature(VarnSignatureBlobSize(key.bits));
  VarnSignatureBlobWrite(signature.data(), &fields, value.data());

  CoreBundleHeader header = {CORE_BUNDLE_MAGIC, payload.size(), signature.size(), name ? 1u : 0u};
  Bytes bundle(CORE_BUNDLE_HEADER_SIZE);
  CoreBundleHeaderEncode(header, bundle.data());
  bundle.insert(bundle.end(), payload.begin(), payload.end());
  bundle.insert(bundle.end(), signature.begin(), signature.end());
  if (!WriteFile(args.Get("--out"), bundle.data(), bundle.size(), 0644))
    return Fail("cannot write %s", args.Get("--out"));
  return 0;
}

// Checks a bundle with the client's own verification; prints why it is refused.
int Verify(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, {"--public"}, {}, args) || args.words.size() != 1 ||
      !args.Get("--public"))
    return Fail("usage: clx-bundle verify --public FILE BUNDLE");
  Bytes blob, bundle;
  VarnKey key = {};
  uint64_t used = 0;
  if (!ReadFile(args.Get("--public"), blob) ||
      VarnKeyLoad(&key, &used, blob.data(), blob.size(), nullptr) != 0) {
    VarnKeyFree(&key);
    return Fail("cannot load the public key %s", args.Get("--public"));
  }
  VarnKeyFree(&key);
  const char* bundleName = args.words[0].c_str();
  static const char* const REASONS[] = {
      nullptr,
      "is not a core bundle (shorter than its header)",
      "is not a core bundle",
      "the payload cannot be read",
      "the bundle's lengths do not match its content",
      "the signature blob cannot be read",
      "the public key cannot be loaded",
      "the signature names another key, lies outside the key's validity or does not decode",
      "the signature is not valid for this bundle",
  };
  const char* why = nullptr;
  if (!ReadFile(args.words[0], bundle)) {
    why = "cannot be read";
  } else {
    CoreBundleHeader header;
    uint8_t digest[CORE_BUNDLE_DIGEST_SIZE];
    why = REASONS[CoreBundleVerify({bundle.data(), nullptr, bundle.size()}, blob.data(),
                                   blob.size(), &header, digest)];
  }
  if (why != nullptr) return Fail("%s: %s", bundleName, why);
  std::printf("%s: signature valid\n", bundleName);
  return 0;
}

// Prints the fingerprint of a public key, as a client built with it logs it at start.
int Fingerprint(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, {"--public"}, {}, args) || !args.words.empty() ||
      !args.Get("--public"))
    return Fail("usage: clx-bundle fingerprint --public FILE");
  Bytes blob;
  VarnKey key = {};
  uint64_t used = 0;
  bool loaded = ReadFile(args.Get("--public"), blob) &&
                VarnKeyLoad(&key, &used, blob.data(), blob.size(), nullptr) == 0;
  VarnKeyFree(&key);
  if (!loaded) return Fail("cannot load the public key %s", args.Get("--public"));
  char text[CORE_KEY_FINGERPRINT_SIZE];
  CoreKeyFingerprintOf(blob.data(), blob.size(), text, sizeof text);
  std::printf("%s\n", text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) return Keygen(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "pack") == 0) return Pack(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "verify") == 0) return Verify(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "fingerprint") == 0) return Fingerprint(argc - 2, argv + 2);
  std::fprintf(
      stderr,
      "usage: clx-bundle keygen --private FILE --public FILE [--bits N] [--version 0|1]\n"
      "                         [--name TEXT] [--valid-days N] [--if-missing]\n"
      "       clx-bundle pack --key PRIVATE (--in PROGRAM [--name FILE-NAME] | --payload STREAM)\n"
      "                       --out BUNDLE [--kind K] [--mark M] [--time SECONDS]\n"
      "       clx-bundle verify --public FILE BUNDLE\n"
      "       clx-bundle fingerprint --public FILE\n");
  return 2;
}
