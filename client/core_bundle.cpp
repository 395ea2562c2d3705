// Core bundle verification and unpacking. The bundle is read into memory once: its payload is
// hashed and its signature checked there, and only those same bytes are then decompressed. The
// decompressed program is held in memory and replaces the core program file whole, so a bad
// bundle never touches an existing core.
#include "client/core_bundle.h"

#include <cstring>

#include "client/core_key.h"
#include "client/log.h"
#include "lib/alloc.h"
#include "lib/buffer.h"
#include "lib/bzip2/bzip2.h"
#include "lib/crypto.h"
#include "lib/os_file.h"
#include "lib/security.h"
#include "platform/replace_file.h"

namespace {

// Pieces of the payload fed to the digest and to the decoder.
constexpr uint64_t HASH_READ_SIZE = 4096;
constexpr uint64_t UNPACK_READ_SIZE = 131072;
// The decompressed payload collects in a buffer of this start size and growth step.
constexpr uint64_t UNPACK_BUFFER_SIZE = 65536;
constexpr uint64_t UNPACK_BUFFER_STEP = 4096;
// Permission bits of a written core program and of a named file.
constexpr uint32_t PROGRAM_MODE = 0755;
constexpr uint32_t NAMED_FILE_MODE = 0644;

// A named payload may only write a plain file in the working directory.
bool IsPlainFileName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* c = name; *c != '\0'; c++)
    if (*c == '/' || *c == '\\' || *c == '|') return false;
  return true;
}

// The bytes of the payload that the bundle holds: P, or fewer when it ends early.
uint64_t PayloadPresent(const CoreBundleHeader& header, uint64_t length) {
  uint64_t room = length - CORE_BUNDLE_HEADER_SIZE;
  return header.payloadLength < room ? header.payloadLength : room;
}

// Reads the whole bundle file into a new block (`*length` bytes, possibly fewer than the file
// holds when a read fails): 0, or -1 when it cannot be opened or no memory holds it.
int ReadBundle(const char* bundleFileName, uint8_t** bytes, uint64_t* length) {
  *bytes = nullptr;
  *length = 0;
  VarnFileInfo info = {};
  VarnFile file = {};
  if (VarnFileGetInfo(&info, bundleFileName) != 0 || info.length < 0 ||
      VarnFileOpen(&file, bundleFileName, VARN_FILE_MODE_READ, VARN_FILE_DENY_READ) != 0)
    return -1;
  uint64_t size = static_cast<uint64_t>(info.length);
  auto* block = static_cast<uint8_t*>(VarnAlloc(size > 0 ? size : 1));
  if (block == nullptr) {
    VarnFileClose(&file);
    return -1;
  }
  uint64_t got = 0;
  while (got < size) {
    uint64_t piece = 0;
    if (VarnFileRead(block + got, &piece, &file, size - got) != 0 || piece == 0) break;
    got += piece;
  }
  VarnFileClose(&file);
  *bytes = block;
  *length = got;
  return 0;
}

// The checks of VerifyCoreBundleBytes after the bundle is in memory.
int VerifyBytes(const uint8_t* bundle, uint64_t length, const uint8_t* key, uint64_t keyLength) {
  if (bundle == nullptr || length < CORE_BUNDLE_HEADER_SIZE) {
    LogMessage(3, "Could not read compressed core for verification.\n");
    return -1;
  }
  CoreBundleHeader header;
  CoreBundleHeaderDecode(&header, bundle);
  if (header.magic != CORE_BUNDLE_MAGIC) {
    LogMessage(3, "Bad file format for downloaded core bundle.\n");
    return -1;
  }

  // Hash exactly the payload's P bytes (fewer when the bundle ends early).
  const uint8_t* payload = bundle + CORE_BUNDLE_HEADER_SIZE;
  uint64_t present = PayloadPresent(header, length);
  uint8_t computed[CORE_BUNDLE_DIGEST_SIZE] = {};
  VarnTransform hash = {};
  VarnTransformInit(&hash, CORE_BUNDLE_HASH, nullptr, computed);
  bool hashFailed = false;
  for (uint64_t done = 0; done < present && !hashFailed;) {
    uint64_t piece = present - done < HASH_READ_SIZE ? present - done : HASH_READ_SIZE;
    hashFailed = VarnTransformData(&hash, payload + done, piece) != 0;
    done += piece;
  }
  VarnTransformEnd(&hash);
  if (hashFailed) {
    LogMessage(3, "Hash error whilst verifying compressed core.\n");
    return -1;
  }

  // The signature follows the payload's P bytes; a bundle that ends before it has none, and a
  // signature block is never larger than CORE_BUNDLE_SIGNATURE_MAX.
  uint64_t after = length - CORE_BUNDLE_HEADER_SIZE - present;
  if (header.signatureLength > CORE_BUNDLE_SIGNATURE_MAX || present < header.payloadLength ||
      after < header.signatureLength) {
    LogMessage(3, "Error reading signature from downloaded core file.\n");
    return -1;
  }
  VarnSignature signature = {};
  uint64_t used = 0;
  if (VarnSignatureLoad(&signature, &used, payload + present, header.signatureLength) != 0) {
    LogMessage(3, "Invalid signature in downloaded core file.\n");
    VarnSignatureFree(&signature);
    return -1;
  }
  VarnKey trusted = {};
  if (key == nullptr || VarnKeyLoad(&trusted, &used, key, keyLength, nullptr) != 0) {
    LogMessage(3, "Fatal: Could not load public key.\n");
    VarnSignatureFree(&signature);
    VarnKeyFree(&trusted);
    return -1;
  }
  VarnHash signedDigest = {};
  VarnTime signingTime = {};
  uint8_t kind = 0, mark = 0;
  int decoded = VarnSignatureDecode(&signedDigest, &signingTime, &kind, &mark, &signature, &trusted);
  VarnSignatureFree(&signature);
  VarnKeyFree(&trusted);
  if (decoded != 0) {
    LogMessage(3, "Unable to decode signature from downloaded core file.\n");
    return -1;
  }
  if (std::memcmp(signedDigest.bytes, computed, sizeof computed) != 0 || kind != CORE_BUNDLE_KIND ||
      mark != CORE_BUNDLE_MARK) {
    LogMessage(3, "Signature is _NOT_ valid on given file.\n");
    return -1;
  }
  LogMessage(3, "Signature is VALID\n");
  return 0;
}

// Decompresses the payload's P bytes (those present) into `buffer`: 0, or -1 after its message.
int Decompress(const uint8_t* payload, uint64_t payloadLength, VarnBuffer* buffer) {
  VarnTransform collect = {}, decode = {};
  if (VarnTransformInit(&collect, VARN_TRANSFORM_TO_BUFFER, nullptr, buffer) != 0) {
    LogMessage(3, "UnzipCore: Memory problem 1.\n");
    VarnTransformEnd(&collect);
    return -1;
  }
  if (VarnTransformInit(&decode, VARN_TRANSFORM_BZIP2_DECODE, &collect) != 0) {
    LogMessage(3, "UnzipCore: Memory problem 2\n");
    VarnTransformEnd(&decode);
    VarnTransformEnd(&collect);
    return -1;
  }
  // Only the payload goes to the decoder: the signature after it is no part of the stream.
  bool failed = false;
  for (uint64_t done = 0; done < payloadLength && !failed;) {
    uint64_t piece = payloadLength - done < UNPACK_READ_SIZE ? payloadLength - done : UNPACK_READ_SIZE;
    failed = VarnTransformData(&decode, payload + done, piece) != 0;
    done += piece;
  }
  if (failed) {
    LogMessage(3, "UnzipCore: Deompression failure\n");
    VarnTransformEndChain(&decode);
    return -1;
  }
  if (VarnTransformEndChain(&decode) != 0) {
    LogMessage(3, "UnzipCore: Decompression error\n");
    return -1;
  }
  return 0;
}

// Takes `length` bytes out of the buffer into a new block; null when they are not all there.
uint8_t* TakeBlock(VarnBuffer* buffer, uint64_t length) {
  auto* block = static_cast<uint8_t*>(VarnAlloc(length > 0 ? length : 1));
  if (block == nullptr) return nullptr;
  if (length > 0 && VarnBufferTake(block, length, buffer) != length) {
    VarnFree(block);
    return nullptr;
  }
  return block;
}

// Writes the decompressed content to its file: 0, or -1 after its message.
int WriteContent(VarnBuffer* buffer, bool named, const char* bundleFileName,
                 const char* coreProgramName) {
  if (!named) {
    // The buffer has only been appended to, so it holds the program in one piece.
    const uint8_t* program = buffer->storage + buffer->readPosition;
    if (PlatformReplaceFileWithMode(coreProgramName, program, VarnBufferLength(buffer),
                                    PROGRAM_MODE) != 0) {
      LogMessage(3, "- Couldn't open file %s \n", coreProgramName);
      return -1;
    }
    return 0;
  }

  char name[CORE_BUNDLE_NAME_SIZE + 1] = {};
  uint8_t lengthField[CORE_BUNDLE_NAMED_LENGTH_SIZE];
  uint64_t nameGot = VarnBufferTake(name, CORE_BUNDLE_NAME_SIZE, buffer);
  uint64_t lengthGot = VarnBufferTake(lengthField, sizeof lengthField, buffer);
  // The name must end inside its field and be a plain file name in the working directory.
  if (nameGot != CORE_BUNDLE_NAME_SIZE || lengthGot != sizeof lengthField ||
      std::memchr(name, 0, CORE_BUNDLE_NAME_SIZE) == nullptr || !IsPlainFileName(name)) {
    LogMessage(3, "- Couldn't open file %s \n", name);
    return -1;
  }
  uint64_t length = 0;
  VarnLoadU64(&length, lengthField);
  uint8_t* content = length <= VarnBufferLength(buffer) ? TakeBlock(buffer, length) : nullptr;
  if (content == nullptr) {
    LogMessage(3, "- Not enough data in core %s \n", bundleFileName);
    return -1;
  }
  int result = PlatformReplaceFileWithMode(name, content, length, NAMED_FILE_MODE);
  VarnFree(content);
  if (result != 0) {
    LogMessage(3, "- Couldn't open file %s \n", name);
    return -1;
  }
  return 0;
}

// The unpacking of a verified bundle in memory: 0, or -1 after its message.
int Unpack(const uint8_t* bundle, uint64_t length, const char* bundleName,
           const char* coreProgramName) {
  LogMessage(3, "\n");
  LogMessage(3, "Trying to unzip core %s\n", coreProgramName);
  CoreBundleHeader header;
  CoreBundleHeaderDecode(&header, bundle);

  VarnBuffer buffer = {};
  if (VarnBufferInit(&buffer, UNPACK_BUFFER_SIZE, BUFFER_QUEUE, UNPACK_BUFFER_STEP, nullptr, 0) != 0) {
    LogMessage(3, "UnzipCore: Memory problem 1.\n");
    return -1;
  }
  int result = Decompress(bundle + CORE_BUNDLE_HEADER_SIZE, PayloadPresent(header, length), &buffer);
  uint64_t total = VarnBufferLength(&buffer);
  if (result == 0)
    result = WriteContent(&buffer, header.namedPayload != 0, bundleName, coreProgramName);
  VarnBufferFree(&buffer);
  if (result != 0) return -1;
  LogMessage(3, "Decompressed %s (%u bytes) successfully\n", coreProgramName,
             static_cast<unsigned>(total));
  return 0;
}

}  // namespace

int VerifyCoreBundleBytes(const uint8_t* bundle, uint64_t length, const uint8_t* key,
                          uint64_t keyLength) {
  return VerifyBytes(bundle, length, key, keyLength);
}

int VerifyCoreBundle(const char* bundleFileName) {
  uint8_t* bundle = nullptr;
  uint64_t length = 0;
  if (ReadBundle(bundleFileName, &bundle, &length) != 0) {
    LogMessage(3, "Error opening compressed core file\n");
    return -1;
  }
  int result = VerifyBytes(bundle, length, kCoreSigningKey, kCoreSigningKeySize);
  VarnFree(bundle);
  return result;
}

int InstallCoreBytes(const uint8_t* bundle, uint64_t length, const char* bundleName,
                     const char* coreProgramName, const uint8_t* key, uint64_t keyLength) {
  LogMessage(3, "Verifying core %s...\n", bundleName);
  if (VerifyBytes(bundle, length, key, keyLength) != 0) {
    LogMessage(3, "Failed to verify core\n");
    return -1;
  }
  return Unpack(bundle, length, bundleName, coreProgramName);
}

int InstallCore(const char* bundleFileName, const char* coreProgramName) {
  uint8_t* bundle = nullptr;
  uint64_t length = 0;
  if (ReadBundle(bundleFileName, &bundle, &length) != 0) {
    LogMessage(3, "Verifying core %s...\n", bundleFileName);
    LogMessage(3, "Error opening compressed core file\n");
    LogMessage(3, "Failed to verify core\n");
    return -1;
  }
  int result = InstallCoreBytes(bundle, length, bundleFileName, coreProgramName, kCoreSigningKey,
                                kCoreSigningKeySize);
  VarnFree(bundle);
  return result;
}
