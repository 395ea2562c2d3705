// Core bundle verification and unpacking. The bundle is read twice: once to hash the payload and
// check the signature, once to decompress the payload. The decompressed program is held in memory
// and replaces the core program file whole, so a bad bundle never touches an existing core.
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

// Reads of the payload while hashing, and of the bundle while unpacking.
constexpr uint64_t HASH_READ_SIZE = 4096;
constexpr uint64_t UNPACK_READ_SIZE = 131072;
// The decompressed payload collects in a buffer of this start size and growth step.
constexpr uint64_t UNPACK_BUFFER_SIZE = 65536;
constexpr uint64_t UNPACK_BUFFER_STEP = 4096;
// The signature block is allocated with this much room beyond its length.
constexpr uint64_t SIGNATURE_SLACK = 1024;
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

}  // namespace

int VerifyCoreBundle(const char* bundleFileName) {
  VarnFile file = {};
  if (VarnFileOpen(&file, bundleFileName, VARN_FILE_MODE_READ, VARN_FILE_DENY_READ) != 0) {
    LogMessage(3, "Error opening compressed core file\n");
    return -1;
  }
  uint8_t image[CORE_BUNDLE_HEADER_SIZE];
  uint64_t got = 0;
  if (VarnFileRead(image, &got, &file, sizeof image) != 0 || got != sizeof image) {
    LogMessage(3, "Could not read compressed core for verification.\n");
    VarnFileClose(&file);
    return -1;
  }
  CoreBundleHeader header;
  CoreBundleHeaderDecode(&header, image);
  if (header.magic != CORE_BUNDLE_MAGIC) {
    LogMessage(3, "Bad file format for downloaded core bundle.\n");
    VarnFileClose(&file);
    return -1;
  }

  // Hash exactly the payload's P bytes (fewer when the file ends early).
  uint8_t computed[32] = {};
  VarnTransform hash = {};
  VarnTransformInit(&hash, CORE_BUNDLE_HASH, nullptr, computed);
  uint8_t block[HASH_READ_SIZE];
  uint64_t request = header.payloadLength < HASH_READ_SIZE ? header.payloadLength : HASH_READ_SIZE;
  uint64_t total = 0;
  bool hashFailed = false;
  while (request > 0) {
    if (VarnFileRead(block, &got, &file, request) != 0 || got == 0) break;
    total += request;
    if (total + request > header.payloadLength) request = header.payloadLength - total;
    if (VarnTransformData(&hash, block, got) != 0) {
      hashFailed = true;
      break;
    }
  }
  VarnTransformEnd(&hash);
  if (hashFailed) {
    LogMessage(3, "Hash error whilst verifying compressed core.\n");
    VarnFileClose(&file);
    return -1;
  }

  // The signature length comes from the file: it must fit in what the file holds after the
  // payload before it sizes anything.
  uint64_t fileLength = 0;
  if (VarnFileLength(&fileLength, &file) != 0 ||
      header.signatureLength > CORE_BUNDLE_SIGNATURE_MAX ||
      fileLength < CORE_BUNDLE_HEADER_SIZE + header.signatureLength ||
      header.payloadLength > fileLength - CORE_BUNDLE_HEADER_SIZE - header.signatureLength) {
    LogMessage(3, "Error reading signature from downloaded core file.\n");
    VarnFileClose(&file);
    return -1;
  }
  auto* signatureBlob = static_cast<uint8_t*>(VarnAlloc(header.signatureLength + SIGNATURE_SLACK));
  if (signatureBlob == nullptr) {
    LogMessage(3, "Memory problems.\n");
    VarnFree(signatureBlob);
    VarnFileClose(&file);
    return -1;
  }
  int read = VarnFileRead(signatureBlob, &got, &file, header.signatureLength);
  VarnFileClose(&file);
  if (read != 0 || got != header.signatureLength) {
    LogMessage(3, "Error reading signature from downloaded core file.\n");
    VarnFree(signatureBlob);
    return -1;
  }
  VarnSignature signature = {};
  uint64_t used = 0;
  int loaded = VarnSignatureLoad(&signature, &used, signatureBlob, header.signatureLength);
  VarnFree(signatureBlob);
  if (loaded != 0) {
    LogMessage(3, "Invalid signature in downloaded core file.\n");
    VarnSignatureFree(&signature);
    return -1;
  }
  VarnKey key = {};
  if (VarnKeyLoad(&key, &used, kCoreSigningKey, kCoreSigningKeySize, nullptr) != 0) {
    LogMessage(3, "Fatal: Could not load public key.\n");
    VarnSignatureFree(&signature);
    VarnKeyFree(&key);
    return -1;
  }
  VarnHash signedDigest = {};
  VarnTime signingTime = {};
  uint8_t kind = 0, mark = 0;
  int decoded = VarnSignatureDecode(&signedDigest, &signingTime, &kind, &mark, &signature, &key);
  VarnSignatureFree(&signature);
  VarnKeyFree(&key);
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

namespace {

// Decompresses the payload's P bytes into `buffer`: 0, or -1 after its message.
int Decompress(VarnFile* file, uint64_t payloadLength, VarnBuffer* buffer) {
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
  auto* block = static_cast<uint8_t*>(VarnAlloc(UNPACK_READ_SIZE));
  bool failed = block == nullptr;
  // Only the payload goes to the decoder: the signature after it is no part of the stream.
  uint64_t left = payloadLength;
  while (!failed && left > 0) {
    uint64_t got = 0;
    uint64_t request = left < UNPACK_READ_SIZE ? left : UNPACK_READ_SIZE;
    if (VarnFileRead(block, &got, file, request) != 0 || got == 0) break;
    left -= got;
    failed = VarnTransformData(&decode, block, got) != 0;
  }
  VarnFree(block);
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

}  // namespace

int InstallCore(const char* bundleFileName, const char* coreProgramName) {
  LogMessage(3, "Verifying core %s...\n", bundleFileName);
  if (VerifyCoreBundle(bundleFileName) != 0) {
    LogMessage(3, "Failed to verify core\n");
    return -1;
  }
  LogMessage(3, "\n");
  LogMessage(3, "Trying to unzip core %s\n", coreProgramName);

  VarnFile file = {};
  if (VarnFileOpen(&file, bundleFileName, VARN_FILE_MODE_READ, VARN_FILE_LOCK_NONE) != 0) {
    LogMessage(3, "- Couldn't open file %s\n", bundleFileName);
    return -1;
  }
  uint8_t image[CORE_BUNDLE_HEADER_SIZE];
  uint64_t got = 0;
  if (VarnFileRead(image, &got, &file, sizeof image) != 0 || got != sizeof image) {
    LogMessage(3, "- Couldn't read core header %s\n", bundleFileName);
    VarnFileClose(&file);
    return -1;
  }
  CoreBundleHeader header;
  CoreBundleHeaderDecode(&header, image);

  VarnBuffer buffer = {};
  if (VarnBufferInit(&buffer, UNPACK_BUFFER_SIZE, BUFFER_QUEUE, UNPACK_BUFFER_STEP, nullptr, 0) != 0) {
    LogMessage(3, "UnzipCore: Memory problem 1.\n");
    VarnFileClose(&file);
    return -1;
  }
  int result = Decompress(&file, header.payloadLength, &buffer);
  VarnFileClose(&file);
  uint64_t total = VarnBufferLength(&buffer);
  if (result == 0)
    result = WriteContent(&buffer, header.namedPayload != 0, bundleFileName, coreProgramName);
  VarnBufferFree(&buffer);
  if (result != 0) return -1;
  LogMessage(3, "Decompressed %s (%u bytes) successfully\n", coreProgramName,
             static_cast<unsigned>(total));
  return 0;
}
