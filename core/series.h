// The measured series of a run, kept as exact integer sums in fine bins of consecutive samples,
// and the estimates made from it at the end: the integrated autocorrelation times of the energy
// and |m| by a binning analysis, errors from bins at least ISING_BIN_TAUS times the longer of
// them, and the check that the series no longer drifts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/ising_unit.h"

// Fine bins a series is split into (fewer when the run has fewer samples); the analysis joins
// neighbours in twos, fours, ... down to ISING_BINS_MIN bins.
constexpr uint32_t ISING_FINE_BINS = 1024;
// Bytes of a series in a checkpoint.
constexpr size_t ISING_SERIES_BYTES = 8 + ISING_FINE_BINS * (4 + 4 * 16);

// Sums per bin of the total energy E, E^2, |M| and M^2 of the samples that fell in it.
struct IsingSeries {
  uint32_t samples;  // taken so far
  uint32_t total;    // the run's whole number of samples
  uint32_t count[ISING_FINE_BINS];
  __int128 sum[ISING_FINE_BINS][4];
};

// An empty series for a run of `total` samples.
void IsingSeriesInit(IsingSeries* series, uint32_t total);
// Adds one sample: the total energy and magnetisation of the whole lattice.
void IsingSeriesAdd(IsingSeries* series, int64_t energy, int64_t magnetisation);
// Fills the measurements of `result` (energy, magnetisation, specific heat, susceptibility and
// their errors, the sample count, the bins, the autocorrelation times and the flags) for a
// lattice of `sites` spins at `temperature`, measured every `interval` sweeps after
// `thermalisation` sweeps.
void IsingSeriesEstimate(const IsingSeries* series, double sites, double temperature,
                         uint32_t interval, uint32_t thermalisation, IsingResult* result);

// The series as ISING_SERIES_BYTES big-endian bytes, and back (0, or -1 when the bytes describe
// no series of `total` samples).
void IsingSeriesSave(const IsingSeries* series, uint8_t* bytes);
int IsingSeriesLoad(IsingSeries* series, const uint8_t* bytes, uint32_t total);
