// The reference core's checkpoint as it is found at start: any file, or a checkpoint made from
// the input and then damaged. A checkpoint that reads is one the core could have written: it
// encodes back to the same bytes, and one that does not read changes nothing.
//
// Input: the lattice side (a byte: 4 + 2 * (n % 7)), a mode (0: the bytes are the file; 1: the
// same with a correct checksum written over their end; 2: a checkpoint encoded from the bytes'
// sweeps, samples and sites, then with the byte at the position of the next two bytes flipped
// when they are not 0xFFFF), then the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/checkpoint.h"
#include "core/series.h"
#include "protocol/ising_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t side = 4 + 2 * (data[0] % 7);
  const uint8_t mode = data[1] % 3;
  const uint8_t* rest = data + 2;
  const size_t restSize = size - 2;

  IsingUnit unit{};
  if (IsingUnitMake(&unit, side, 2.0, 40, 10, 2, 7, 0, 0) != 0) abort();
  uint8_t unitBytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, unitBytes);
  const uint32_t totalSweeps = IsingUnitTotalSweeps(&unit);
  const size_t sites = size_t(side) * side;
  const size_t bytes = IsingCheckpointBytes(side);

  std::vector<uint8_t> file;
  bool flipped = false;
  if (mode == 2) {
    // A series of the run's samples so far, and sites, both from the input.
    IsingSeries series;
    IsingSeriesInit(&series, IsingUnitSamples(&unit));
    const uint32_t samples = restSize > 0 ? rest[0] % (series.total + 1) : 0;
    // Energies and magnetisations a lattice of this side can have.
    const int64_t n = int64_t(side) * side;
    for (uint32_t s = 0; s < samples; s++) {
      const int64_t pick = restSize > 1 + s ? rest[1 + s] % (n + 1) : 0;
      IsingSeriesAdd(&series, -2 * n + 4 * pick, -n + 2 * pick);
    }
    std::vector<uint8_t> spins(sites);
    for (size_t i = 0; i < sites; i++) spins[i] = (restSize > i && (rest[i] & 1)) ? 1 : 0;
    file.resize(bytes);
    const uint32_t done = 10 + samples * unit.interval;
    IsingCheckpointEncode(file.data(), unitBytes, side, done > totalSweeps ? totalSweeps : done,
                          &series, spins.data());
    flipped = restSize >= 3 && !(rest[1] == 0xFF && rest[2] == 0xFF);
    if (flipped) file[((size_t(rest[1]) << 8) | rest[2]) % file.size()] ^= 0xFF;
  } else {
    file.assign(rest, rest + restSize);
    if (mode == 1 && file.size() >= ISING_DIGEST_BYTES)
      IsingDigest(&file[file.size() - ISING_DIGEST_BYTES], file.data(),
                  file.size() - ISING_DIGEST_BYTES);
  }

  // The reader takes the run's number of samples from the series it is given.
  IsingSeries series;
  memset(&series, 0x5A, sizeof series);
  series.total = IsingUnitSamples(&unit);
  const IsingSeries untouched = series;
  std::vector<uint8_t> spins(sites, 7);
  uint32_t sweepsDone = 0xDEADBEEF;
  if (IsingCheckpointDecode(file.data(), file.size(), unitBytes, side, totalSweeps, &sweepsDone,
                            &series, spins.data()) != 0) {
    if (mode == 2 && !flipped) abort();  // what the core writes, it reads
    if (sweepsDone != 0xDEADBEEF || memcmp(&series, &untouched, sizeof series) != 0) abort();
    for (uint8_t s : spins)
      if (s != 7) abort();
    return 0;
  }
  if (sweepsDone > totalSweeps) abort();
  for (uint8_t s : spins)
    if (s > 1) abort();
  std::vector<uint8_t> again(bytes);
  IsingCheckpointEncode(again.data(), unitBytes, side, sweepsDone, &series, spins.data());
  if (file.size() != bytes || memcmp(again.data(), file.data(), bytes) != 0) abort();
  return 0;
}
