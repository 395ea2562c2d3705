// Checkpoint records of the core.
#include "core/checkpoint.h"

#include <cstring>

#include "lib/os_file.h"

static const uint8_t CHECKPOINT_MAGIC[4] = {'C', 'X', 'I', 'C'};
constexpr uint32_t CHECKPOINT_VERSION = 2;
constexpr size_t LATTICE_AT = 72 + ISING_SERIES_BYTES;

// Rounds up to whole bytes: side 10 has 100 sites and takes 13. The cast makes the product a
// size_t rather than a 32-bit one.
static size_t PackedBytes(uint32_t size) { return (size_t(size) * size + 7) / 8; }

size_t IsingCheckpointBytes(uint32_t size) {
  return LATTICE_AT + PackedBytes(size) + ISING_DIGEST_BYTES;
}

void IsingPackSites(uint8_t* bits, const uint8_t* sites, size_t count) {
  // Cleared first, since the loop only sets bits: site 10 sets 0x20 in byte 1.
  std::memset(bits, 0, (count + 7) / 8);
  for (size_t i = 0; i < count; ++i)
    if (sites[i]) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
}

void IsingUnpackSites(uint8_t* sites, const uint8_t* bits, size_t count) {
  for (size_t i = 0; i < count; ++i) sites[i] = (bits[i / 8] >> (7 - i % 8)) & 1;
}

void IsingCheckpointEncode(uint8_t* bytes, const uint8_t unitBytes[ISING_UNIT_BYTES], uint32_t size,
                           uint32_t sweepsDone, const IsingSeries* series, const uint8_t* sites) {
  std::memcpy(bytes, CHECKPOINT_MAGIC, 4);
  VarnSaveU32(bytes + 4, CHECKPOINT_VERSION);
  std::memcpy(bytes + 8, unitBytes, ISING_UNIT_BYTES);
  VarnSaveU32(bytes + 68, sweepsDone);
  IsingSeriesSave(series, bytes + 72);
  IsingPackSites(bytes + LATTICE_AT, sites, size_t(size) * size);
  size_t checked = IsingCheckpointBytes(size) - ISING_DIGEST_BYTES;
  IsingDigest(bytes + checked, bytes, checked);
}

int IsingCheckpointDecode(const uint8_t* bytes, size_t length,
                          const uint8_t unitBytes[ISING_UNIT_BYTES], uint32_t size,
                          uint32_t totalSweeps, uint32_t* sweepsDone, IsingSeries* series,
                          uint8_t* sites) {
  // The length is tested first, so the fixed offsets read below lie inside `bytes`.
  if (length != IsingCheckpointBytes(size) || std::memcmp(bytes, CHECKPOINT_MAGIC, 4) != 0)
    return -1;
  uint32_t version, done;
  VarnLoadU32(&version, bytes + 4);
  if (version != CHECKPOINT_VERSION || std::memcmp(bytes + 8, unitBytes, ISING_UNIT_BYTES) != 0)
    return -1;
  size_t checked = length - ISING_DIGEST_BYTES;
  uint8_t digest[ISING_DIGEST_BYTES];
  if (IsingDigest(digest, bytes, checked) != 0 ||
      std::memcmp(digest, bytes + checked, ISING_DIGEST_BYTES) != 0)
    return -1;
  VarnLoadU32(&done, bytes + 68);
  if (done > totalSweeps) return -1;
  IsingSeries read;
  // `series->total` is an input, set by the caller before the call. Loading into a local leaves
  // the caller's series untouched if this fails.
  if (IsingSeriesLoad(&read, bytes + 72, series->total) != 0) return -1;
  *sweepsDone = done;
  *series = read;
  IsingUnpackSites(sites, bytes + LATTICE_AT, size_t(size) * size);
  return 0;
}
