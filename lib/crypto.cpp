// RSA keys and signatures in the library's blob format, and signature decoding with a public key.
#include "lib/crypto.h"

#include <cstring>

#include "lib/alloc.h"
#include "lib/os_file.h"

namespace {

// Blob kinds that a public key accepts; 0 is allowed in a blob but never decoded.
bool KnownKind(uint8_t kind) {
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 9:
    case 10:
    case 15:
    case 255:
      return true;
    default:
      return false;
  }
}

// VarnSignatureLoad applies this to the blob's mark, and VarnSignatureDecode to the mark recovered
// from the signed block.
bool KnownMark(uint8_t mark) {
  return mark == VARN_SIGNATURE_MARK_A || mark == VARN_SIGNATURE_MARK_B;
}

// The fields that key and signature blobs share: type, version, bits, created, keyId, expires.
struct BlobHeader {
  uint16_t type;
  uint16_t version;
  uint32_t bits;
  int64_t created;
  uint64_t keyId;
  int64_t expires;
};

// Reads the 32 header bytes that key and signature blobs share.
BlobHeader LoadHeader(const uint8_t* blob) {
  // No length is checked here, so callers must first make sure that 32 bytes are readable.
  BlobHeader h;
  uint64_t created, expires;
  VarnLoadU16(&h.type, blob);
  VarnLoadU16(&h.version, blob + 2);
  VarnLoadU32(&h.bits, blob + 4);
  VarnLoadU64(&created, blob + 8);
  VarnLoadU64(&h.keyId, blob + 16);
  VarnLoadU64(&expires, blob + 24);
  // Times are read as unsigned and then cast, so a stored value with its top bit set becomes a
  // negative time.
  h.created = static_cast<int64_t>(created);
  h.expires = static_cast<int64_t>(expires);
  return h;
}

// Copies the shared header fields into a key or a signature record.
template <typename Record>
void StoreHeader(Record* record, const BlobHeader& h) {
  record->type = h.type;
  record->version = h.version;
  record->bits = h.bits;
  record->created = h.created;
  record->keyId = h.keyId;
  record->expires = h.expires;
}

// Writes the 32 header bytes that key and signature blobs share.
template <typename Record>
void SaveHeader(uint8_t* blob, uint16_t type, const Record* record) {
  VarnSaveU16(blob, type);
  VarnSaveU16(blob + 2, record->version);
  VarnSaveU32(blob + 4, record->bits);
  VarnSaveU64(blob + 8, static_cast<uint64_t>(record->created));
  VarnSaveU64(blob + 16, record->keyId);
  VarnSaveU64(blob + 24, static_cast<uint64_t>(record->expires));
}

}  // namespace

uint64_t VarnKeyBlobSize(uint16_t version, uint32_t bits) {
  return uint64_t{version == 0 ? VARN_KEY_HEADER_V0 : VARN_KEY_HEADER_V1} + bits / 8;
}

uint64_t VarnSignatureBlobSize(uint32_t bits) { return uint64_t{VARN_SIGNATURE_HEADER} + bits / 8; }

int VarnKeyBlobWrite(uint8_t* blob, const VarnKey* key, const uint8_t* modulus) {
  if (blob == nullptr || key == nullptr || modulus == nullptr || key->version > 1 ||
      key->bits % 8 != 0)
    return VARN_CRYPTO_E_ARGUMENT;
  SaveHeader(blob, VARN_KEY_TYPE_PUBLIC, key);
  uint32_t header = key->version == 0 ? VARN_KEY_HEADER_V0 : VARN_KEY_HEADER_V1;
  uint32_t nameSize = header - 32;
  size_t n = strnlen(key->name, sizeof key->name);
  memset(blob + 32, 0, nameSize);
  memcpy(blob + 32, key->name, n < nameSize ? n : nameSize);
  memcpy(blob + header, modulus, key->bits / 8);
  return 0;
}

int VarnSignatureBlobWrite(uint8_t* blob, const VarnSignature* signature, const uint8_t* value) {
  if (blob == nullptr || signature == nullptr || value == nullptr || signature->bits % 8 != 0)
    return VARN_CRYPTO_E_ARGUMENT;
  SaveHeader(blob, VARN_SIGNATURE_TYPE, signature);
  blob[32] = signature->kind;
  blob[33] = signature->mark;
  memcpy(blob + VARN_SIGNATURE_HEADER, value, signature->bits / 8);
  return 0;
}

int VarnKeyLoad(VarnKey* key, uint64_t* used, const void* blob, uint64_t length,
                const char* passPhrase) {
  if (key == nullptr || used == nullptr || blob == nullptr) return VARN_CRYPTO_E_ARGUMENT;
  VarnKeyFree(key);
  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  if (length < 8) return VARN_CRYPTO_E_FORMAT;
  // Type, version and bits say how long the blob must be; the rest is read only after that.
  uint16_t type, version;
  uint32_t bits;
  VarnLoadU16(&type, bytes);
  VarnLoadU16(&version, bytes + 2);
  VarnLoadU32(&bits, bytes + 4);
  if (type != VARN_KEY_TYPE_PUBLIC && type != VARN_KEY_TYPE_PRIVATE) return VARN_CRYPTO_E_FORMAT;
  // Private keys are kept only by the signing tool; this library loads none.
  if (type == VARN_KEY_TYPE_PRIVATE) return VARN_CRYPTO_E_ARGUMENT;
  if (version > 1 || bits < VARN_KEY_MIN_BITS || bits % 8 != 0) return VARN_CRYPTO_E_FORMAT;
  uint32_t header = version == 0 ? VARN_KEY_HEADER_V0 : VARN_KEY_HEADER_V1;
  uint64_t size = uint64_t{header} + bits / 8;
  if (length < size) return VARN_CRYPTO_E_FORMAT;
  BlobHeader h = LoadHeader(bytes);
  if (VarnBignumFromBytes(&key->modulus, bytes + header, h.bits) != 0) return VARN_CRYPTO_E_NUMBER;
  StoreHeader(key, h);
  uint32_t nameSize = header - 32;
  uint32_t n = 0;
  while (n < nameSize && bytes[32 + n] != 0) ++n;
  memcpy(key->name, bytes + 32, n);
  key->name[n] = 0;
  *used = size;
  return 0;
}

int VarnSignatureLoad(VarnSignature* signature, uint64_t* used, const void* blob, uint64_t length) {
  if (signature == nullptr || used == nullptr || blob == nullptr) return VARN_CRYPTO_E_ARGUMENT;
  VarnSignatureFree(signature);
  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  if (length < VARN_SIGNATURE_HEADER) return VARN_CRYPTO_E_ARGUMENT;
  BlobHeader h = LoadHeader(bytes);
  uint64_t size = uint64_t{h.bits} / 8 + VARN_SIGNATURE_HEADER;
  if (length < size) return VARN_CRYPTO_E_ARGUMENT;
  uint8_t kind = bytes[32], mark = bytes[33];
  if (h.type != VARN_SIGNATURE_TYPE || h.version > 1 || h.bits < VARN_KEY_MIN_BITS ||
      !KnownKind(kind) || !KnownMark(mark)) {
    return VARN_CRYPTO_E_FORMAT;
  }
  if (VarnBignumFromBytes(&signature->value, bytes + VARN_SIGNATURE_HEADER,
                          uint64_t{h.bits / 8} * 8) != 0) {
    return VARN_CRYPTO_E_NUMBER;
  }
  StoreHeader(signature, h);
  signature->kind = kind;
  signature->mark = mark;
  *used = size;
  return 0;
}

int VarnSignatureDecode(VarnHash* digest, VarnTime* signingTime, uint8_t* kind, uint8_t* mark,
                        const VarnSignature* signature, const VarnKey* key) {
  if (digest == nullptr || signingTime == nullptr || kind == nullptr || mark == nullptr ||
      signature == nullptr || key == nullptr) {
    return VARN_CRYPTO_E_ARGUMENT;
  }
  if (key->bits < VARN_KEY_MIN_BITS || signature->kind == 0 || !KnownKind(signature->kind)) {
    return VARN_CRYPTO_E_ARGUMENT;
  }
  if (signature->created != key->created || signature->keyId != key->keyId ||
      signature->bits != key->bits) {
    return VARN_CRYPTO_E_FORMAT;
  }
  // The public exponent is one word that is never released; a block of a key up to 4,096
  // bits lies on the stack.
  uint32_t exponentWord = key->version == 0 ? 17 : 65537;
  const VarnBignum exponent{&exponentWord, 1, 1, 0};
  VarnBignum m{};
  uint32_t blockSize = key->bits / 8 - 1;
  uint8_t onStack[512];
  uint8_t* block =
      blockSize <= sizeof onStack ? onStack : static_cast<uint8_t*>(VARN_ALLOC(blockSize));
  int status = block == nullptr ? -1 : 0;
  if (status == 0) status = VarnBignumModPower(&m, &signature->value, &exponent, &key->modulus);
  if (status == 0) status = VarnBignumToBytes(block, key->bits - 8, key->bits - 8, &m);
  if (status != 0) {
    status = VARN_CRYPTO_E_NUMBER;
  } else {
    const uint8_t* field = block + (key->bits / 8 - 43);
    uint64_t seconds;
    VarnLoadU64(&seconds, field);
    signingTime->seconds = static_cast<int64_t>(seconds);
    signingTime->fraction = 0;
    *kind = field[8];
    *mark = field[9];
    memcpy(digest->bytes, field + 10, sizeof digest->bytes);
    if (signingTime->seconds < key->created || signingTime->seconds > key->expires ||
        !KnownKind(*kind) || !KnownMark(*mark)) {
      status = VARN_CRYPTO_E_FORMAT;
    }
  }
  if (block != nullptr) {
    explicit_bzero(block, blockSize);
    if (block != onStack) VARN_FREE(block);
  }
  VarnBignumFree(&m);
  return status;
}

void VarnKeyFree(VarnKey* key) {
  if (key == nullptr) return;
  VarnBignumFree(&key->modulus);
  VarnBignumFree(&key->privateExponent);
  VarnBignumFree(&key->primeP);
  VarnBignumFree(&key->primeQ);
  // The numbers are released first, since zeroing the record would lose track of what they hold.
  explicit_bzero(key, sizeof *key);
}

void VarnSignatureFree(VarnSignature* signature) {
  if (signature == nullptr) return;
  VarnBignumFree(&signature->value);
  // Zeroing also sets kind to 0, so VarnSignatureDecode refuses a released signature.
  explicit_bzero(signature, sizeof *signature);
}
