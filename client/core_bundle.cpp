// Core bundle verification and unpacking, in pieces from the bundle file (or a bundle in
// memory): the payload is hashed and its signature checked first; then the same bytes are read
// once more, hashed again and decompressed into a temporary file beside the core program, and
// only when that second digest is the signed one is the temporary file renamed over the program.
// Neither the bundle nor the program is ever held whole, and a bad bundle never touches an
// existing core.
#include "client/core_bundle.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/core_key.h"
#include "client/log.h"
#include "lib/alloc.h"
#include "lib/bzip2/bzip2.h"
#include "lib/crypto.h"
#include "lib/os_file.h"
#include "lib/security.h"
#include "platform/replace_file.h"

namespace {

// Pieces of the payload fed to the decoder.
constexpr uint64_t UNPACK_READ_SIZE = 131072;
// Permission bits of a written core program and of a named file.
constexpr uint32_t PROGRAM_MODE = 0755;
constexpr uint32_t NAMED_FILE_MODE = 0644;
// The name and length that open a named payload.
constexpr uint32_t NAMED_PREFIX_SIZE = CORE_BUNDLE_NAME_SIZE + CORE_BUNDLE_NAMED_LENGTH_SIZE;

// A named payload may only write a plain file in the working directory.
bool IsPlainFileName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* c = name; *c != '\0'; c++)
    if (*c == '/' || *c == '\\' || *c == '|') return false;
  return true;
}

// Names the key a signature did not verify with, so that a core signed with another key is seen.
void LogUntrustedSigner(const uint8_t* key, uint64_t keyLength) {
  char fingerprint[CORE_KEY_FINGERPRINT_SIZE];
  CoreKeyFingerprintOf(key, keyLength, fingerprint, sizeof fingerprint);
  LogMessage(3,
             "- This client trusts only the core signing key %s: the core was signed with "
             "another key, or changed since\n",
             fingerprint);
}

// Checks the bundle's signature against the key blob; `header` receives the bundle's header
// and `signedDigest` the digest the signature signs. 0, or -1 after its message.
int VerifySource(const CoreBundleSource& source, const uint8_t* key, uint64_t keyLength,
                 CoreBundleHeader* header, uint8_t signedDigest[CORE_BUNDLE_DIGEST_SIZE]) {
  static const char* const MESSAGES[] = {
      "Signature is VALID\n",
      "Could not read compressed core for verification.\n",
      "Bad file format for downloaded core bundle.\n",
      "Hash error whilst verifying compressed core.\n",
      "Error reading signature from downloaded core file.\n",
      "Invalid signature in downloaded core file.\n",
      "Fatal: Could not load public key.\n",
      "Unable to decode signature from downloaded core file.\n",
      "Signature is _NOT_ valid on given file.\n",
  };
  CoreBundleVerdict verdict = CoreBundleVerify(source, key, keyLength, header, signedDigest);
  LogMessage(3, "%s", MESSAGES[verdict]);
  if (verdict == CORE_BUNDLE_UNDECODABLE || verdict == CORE_BUNDLE_NOT_VALID)
    LogUntrustedSigner(key, keyLength);
  return verdict == CORE_BUNDLE_VALID ? 0 : -1;
}

// The decompressed content on its way to its file: the core program, or the file a named
// payload names once its name and length have come. After a problem the rest is only counted.
struct ContentWriter {
  bool named;
  uint8_t prefix[NAMED_PREFIX_SIZE];  // the name and length of a named payload
  uint64_t prefixGot;
  char name[CORE_BUNDLE_NAME_SIZE + 1];
  uint64_t contentLeft;  // bytes of named content still to write
  PlatformReplacement file;
  bool opened;       // `file` is open
  bool badName;      // the named payload's name is refused
  bool writeFailed;  // the file could not be created or written
  uint64_t total;    // decompressed bytes, all told
};

// Starts the file the content goes to; a failure is recorded.
void OpenContentFile(ContentWriter* writer, const char* path) {
  writer->opened = PlatformReplacementOpen(&writer->file, path) == 0;
  writer->writeFailed = !writer->opened;
}

// Writes decompressed bytes to the content file.
void WriteContent(ContentWriter* writer, const uint8_t* bytes, uint64_t length) {
  if (writer->opened && !writer->writeFailed &&
      PlatformReplacementWrite(&writer->file, bytes, length) != 0)
    writer->writeFailed = true;
}

// The decoder's output stage: its parameter is the ContentWriter. It never fails, so that the
// decoder's own errors are told apart from the content's; the problems are read afterwards.
int ContentSetUp(VarnTransform* stage, va_list parameters) {
  stage->privateState = va_arg(parameters, ContentWriter*);
  return stage->privateState != nullptr ? 0 : VARN_TRANSFORM_E_ARGUMENT;
}

int ContentData(VarnTransform* stage, const void* data, uint64_t length) {
  auto* writer = static_cast<ContentWriter*>(stage->privateState);
  const auto* bytes = static_cast<const uint8_t*>(data);
  writer->total += length;
  if (!writer->named) {
    WriteContent(writer, bytes, length);
    return 0;
  }
  if (writer->prefixGot < NAMED_PREFIX_SIZE) {
    uint64_t take = NAMED_PREFIX_SIZE - writer->prefixGot < length
                        ? NAMED_PREFIX_SIZE - writer->prefixGot
                        : length;
    std::memcpy(writer->prefix + writer->prefixGot, bytes, take);
    writer->prefixGot += take;
    bytes += take;
    length -= take;
    if (writer->prefixGot < NAMED_PREFIX_SIZE) return 0;
    // The name must end inside its field and be a plain file name in the working directory.
    std::memcpy(writer->name, writer->prefix, CORE_BUNDLE_NAME_SIZE);
    writer->badName = std::memchr(writer->prefix, 0, CORE_BUNDLE_NAME_SIZE) == nullptr ||
                      !IsPlainFileName(writer->name);
    VarnLoadU64(&writer->contentLeft, writer->prefix + CORE_BUNDLE_NAME_SIZE);
    if (!writer->badName) OpenContentFile(writer, writer->name);
  }
  // Bytes after the named content are no part of it.
  uint64_t part = length < writer->contentLeft ? length : writer->contentLeft;
  WriteContent(writer, bytes, part);
  writer->contentLeft -= part;
  return 0;
}

int ContentEnd(VarnTransform* stage) {
  stage->privateState = nullptr;
  return 0;
}

#define CONTENT_WRITER ContentSetUp, ContentData, ContentEnd

// The pieces of the payload between the thread that reads and decompresses them and the one
// that hashes them: a ring of UNPACK_PIECES pieces; a piece is read again only once it is
// hashed, and the hashing never waits for the decoder.
constexpr int UNPACK_PIECES = 4;

struct PieceRing {
  uint8_t* pieces;  // UNPACK_PIECES pieces of UNPACK_READ_SIZE bytes
  uint64_t sizes[UNPACK_PIECES];
  uint64_t read = 0;    // pieces read and handed over
  uint64_t hashed = 0;  // pieces hashed
  bool ended = false;   // no more pieces come
  bool hashFailed = false;
  std::mutex lock;
  std::condition_variable changed;
};

// The hashing thread: every piece as it is read, then the digest.
void HashPieces(PieceRing* ring, VarnTransform* hash) {
  std::unique_lock<std::mutex> hold(ring->lock);
  for (;;) {
    ring->changed.wait(hold, [ring] { return ring->hashed < ring->read || ring->ended; });
    if (ring->hashed == ring->read) break;
    uint64_t slot = ring->hashed % UNPACK_PIECES;
    hold.unlock();
    bool failed =
        VarnTransformData(hash, ring->pieces + slot * UNPACK_READ_SIZE, ring->sizes[slot]) != 0;
    hold.lock();
    ring->hashFailed = ring->hashFailed || failed;
    ring->hashed++;
    ring->changed.notify_all();
  }
}

// Decompresses the payload's P bytes (those present) into the writer, hashing them into
// `digest` on a second thread as they are read: 0, or -1 after its message.
int Decompress(const CoreBundleSource& source, uint64_t payloadLength, ContentWriter* writer,
               uint8_t digest[CORE_BUNDLE_DIGEST_SIZE]) {
  VarnTransform content = {}, decode = {}, hash = {};
  PieceRing ring;
  ring.pieces = static_cast<uint8_t*>(VarnAlloc(UNPACK_READ_SIZE * UNPACK_PIECES));
  if (ring.pieces == nullptr || VarnTransformInit(&content, CONTENT_WRITER, nullptr, writer) != 0) {
    LogMessage(3, "UnzipCore: Memory problem 1.\n");
    VarnFree(ring.pieces);
    return -1;
  }
  if (VarnTransformInit(&decode, VARN_TRANSFORM_BZIP2_DECODE, &content) != 0 ||
      VarnTransformInit(&hash, CORE_BUNDLE_HASH, nullptr, digest) != 0) {
    LogMessage(3, "UnzipCore: Memory problem 2\n");
    VarnTransformEnd(&hash);
    VarnTransformEndChain(&decode);
    VarnFree(ring.pieces);
    return -1;
  }
  std::thread hasher(HashPieces, &ring, &hash);
  // Only the payload goes to the decoder: the signature after it is no part of the stream.
  bool failed = false;
  for (uint64_t done = 0; done < payloadLength && !failed;) {
    uint64_t size =
        payloadLength - done < UNPACK_READ_SIZE ? payloadLength - done : UNPACK_READ_SIZE;
    uint64_t slot;
    {
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.changed.wait(hold, [&ring] { return ring.read - ring.hashed < UNPACK_PIECES; });
      slot = ring.read % UNPACK_PIECES;
    }
    uint8_t* piece = ring.pieces + slot * UNPACK_READ_SIZE;
    failed = CoreBundleRead(source, CORE_BUNDLE_HEADER_SIZE + done, piece, size) != 0;
    if (!failed) {
      {
        std::lock_guard<std::mutex> hold(ring.lock);
        ring.sizes[slot] = size;
        ring.read++;
        ring.changed.notify_all();
      }
      failed = VarnTransformData(&decode, piece, size) != 0;
    }
    done += size;
  }
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.ended = true;
    ring.changed.notify_all();
  }
  hasher.join();
  failed = failed || ring.hashFailed;
  VarnFree(ring.pieces);
  int hashed = VarnTransformEnd(&hash);
  if (failed) {
    LogMessage(3, "UnzipCore: Deompression failure\n");
    VarnTransformEndChain(&decode);
    return -1;
  }
  if (VarnTransformEndChain(&decode) != 0 || hashed != 0) {
    LogMessage(3, "UnzipCore: Decompression error\n");
    return -1;
  }
  return 0;
}

// The unpacking of a verified bundle with its header and the digest its signature signs: 0, or
// -1 after its message.
int Unpack(const CoreBundleSource& source, const CoreBundleHeader& header, const char* bundleName,
           const char* coreProgramName, const uint8_t signedDigest[CORE_BUNDLE_DIGEST_SIZE]) {
  LogMessage(3, "\n");
  LogMessage(3, "Trying to unzip core %s\n", coreProgramName);

  auto* writer = static_cast<ContentWriter*>(VarnAlloc(sizeof(ContentWriter)));
  if (writer == nullptr) {
    LogMessage(3, "UnzipCore: Memory problem 1.\n");
    return -1;
  }
  std::memset(writer, 0, sizeof *writer);
  writer->named = header.namedPayload != 0;
  if (!writer->named) OpenContentFile(writer, coreProgramName);
  uint8_t digest[CORE_BUNDLE_DIGEST_SIZE] = {};
  int result = Decompress(source, CoreBundlePayloadPresent(header, source.length), writer, digest);
  if (writer->named && writer->prefixGot < NAMED_PREFIX_SIZE)
    std::memcpy(
        writer->name, writer->prefix,
        writer->prefixGot < CORE_BUNDLE_NAME_SIZE ? writer->prefixGot : CORE_BUNDLE_NAME_SIZE);
  const char* target = writer->named ? writer->name : coreProgramName;
  if (result == 0 && std::memcmp(digest, signedDigest, sizeof digest) != 0) {
    // The bundle changed after it was verified: what was unpacked is not what was signed.
    LogMessage(3, "Signature is _NOT_ valid on given file.\n");
    result = -1;
  } else if (result == 0 && writer->named &&
             (writer->prefixGot < NAMED_PREFIX_SIZE || writer->badName)) {
    LogMessage(3, "- Couldn't open file %s \n", writer->name);
    result = -1;
  } else if (result == 0 && writer->named && writer->contentLeft > 0) {
    LogMessage(3, "- Not enough data in core %s \n", bundleName);
    result = -1;
  } else if (result == 0 &&
             (writer->writeFailed ||
              PlatformReplacementCommit(&writer->file,
                                        writer->named ? NAMED_FILE_MODE : PROGRAM_MODE) != 0)) {
    LogMessage(3, "- Couldn't open file %s \n", target);
    result = -1;
  }
  if (writer->opened) PlatformReplacementAbandon(&writer->file);
  uint64_t total = writer->total;
  VarnFree(writer);
  if (result != 0) return -1;
  LogMessage(3, "Decompressed %s (%u bytes) successfully\n", coreProgramName,
             static_cast<unsigned>(total));
  return 0;
}

// Opens the bundle file as a source: 0, or -1 when it cannot be opened or measured.
int OpenBundle(const char* bundleFileName, VarnFile* file, CoreBundleSource* source) {
  std::memset(file, 0, sizeof *file);
  *source = {nullptr, file, 0};
  if (VarnFileOpen(file, bundleFileName, VARN_FILE_MODE_READ, VARN_FILE_DENY_READ) != 0) return -1;
  if (VarnFileLength(&source->length, file) != 0) {
    VarnFileClose(file);
    return -1;
  }
  return 0;
}

// Verifies, then unpacks: 0, or -1 after the messages.
int Install(const CoreBundleSource& source, const char* bundleName, const char* coreProgramName,
            const uint8_t* key, uint64_t keyLength) {
  LogMessage(3, "Verifying core %s...\n", bundleName);
  CoreBundleHeader header;
  uint8_t signedDigest[CORE_BUNDLE_DIGEST_SIZE];
  if (VerifySource(source, key, keyLength, &header, signedDigest) != 0) {
    LogMessage(3, "Failed to verify core\n");
    return -1;
  }
  return Unpack(source, header, bundleName, coreProgramName, signedDigest);
}

}  // namespace

int VerifyCoreBundleBytes(const uint8_t* bundle, uint64_t length, const uint8_t* key,
                          uint64_t keyLength) {
  CoreBundleHeader header;
  uint8_t digest[CORE_BUNDLE_DIGEST_SIZE];
  if (bundle == nullptr) length = 0;
  return VerifySource({bundle, nullptr, length}, key, keyLength, &header, digest);
}

int VerifyCoreBundle(const char* bundleFileName) {
  VarnFile file;
  CoreBundleSource source;
  if (OpenBundle(bundleFileName, &file, &source) != 0) {
    LogMessage(3, "Error opening compressed core file\n");
    return -1;
  }
  CoreBundleHeader header;
  uint8_t digest[CORE_BUNDLE_DIGEST_SIZE];
  int result = VerifySource(source, kCoreSigningKey, kCoreSigningKeySize, &header, digest);
  VarnFileClose(&file);
  return result;
}

int InstallCoreBytes(const uint8_t* bundle, uint64_t length, const char* bundleName,
                     const char* coreProgramName, const uint8_t* key, uint64_t keyLength) {
  if (bundle == nullptr) length = 0;
  return Install({bundle, nullptr, length}, bundleName, coreProgramName, key, keyLength);
}

int InstallCore(const char* bundleFileName, const char* coreProgramName) {
  VarnFile file;
  CoreBundleSource source;
  if (OpenBundle(bundleFileName, &file, &source) != 0) {
    LogMessage(3, "Verifying core %s...\n", bundleFileName);
    LogMessage(3, "Error opening compressed core file\n");
    LogMessage(3, "Failed to verify core\n");
    return -1;
  }
  int result =
      Install(source, bundleFileName, coreProgramName, kCoreSigningKey, kCoreSigningKeySize);
  VarnFileClose(&file);
  return result;
}

void CoreKeyFingerprint(char* text, uint32_t size) {
  CoreKeyFingerprintOf(kCoreSigningKey, kCoreSigningKeySize, text, size);
}
