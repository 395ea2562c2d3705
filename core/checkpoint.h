// The core's checkpoint: everything a run needs to go on exactly where it was, in one file
// that is replaced whole (a crash leaves the previous checkpoint).
//
// Layout (big-endian): 0 "CXIC"  4 version  8 the unit's record  68 sweeps done
//   72 the series  then the lattice, one bit per site row by row (first site in the high bit)
//   then a SHA-1 of every byte before it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/series.h"
#include "protocol/ising_unit.h"

// Bytes of the checkpoint of a lattice of side `size`.
size_t IsingCheckpointBytes(uint32_t size);

// Writes the checkpoint of a run of the unit `unitBytes` (its encoded record) that has done
// `sweepsDone` sweeps, with its series and the whole lattice `sites` (one byte per site, 1 up).
void IsingCheckpointEncode(uint8_t* bytes, const uint8_t unitBytes[ISING_UNIT_BYTES], uint32_t size,
                           uint32_t sweepsDone, const IsingSeries* series, const uint8_t* sites);
// Reads a checkpoint of the unit `unitBytes`: 0, or -1 when it is damaged, of another unit or
// of another format. Nothing is changed on failure.
int IsingCheckpointDecode(const uint8_t* bytes, size_t length,
                          const uint8_t unitBytes[ISING_UNIT_BYTES], uint32_t size,
                          uint32_t totalSweeps, uint32_t* sweepsDone, IsingSeries* series,
                          uint8_t* sites);

// Packs one byte per site into bits (first site in the high bit of the first byte), and back.
void IsingPackSites(uint8_t* bits, const uint8_t* sites, size_t count);
void IsingUnpackSites(uint8_t* sites, const uint8_t* bits, size_t count);
