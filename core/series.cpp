// Binning: the samples of a run are split into at most ISING_BINS runs of consecutive samples,
// long against the time the chain needs to forget, so that the bins are nearly independent.
// The sums are exact integers, so a series resumed from a checkpoint gives the same figures to
// the last bit.
#include "core/series.h"

#include <cmath>
#include <cstring>

#include "lib/os_file.h"

static uint32_t Bins(uint32_t total) { return total < ISING_BINS ? total : ISING_BINS; }

void IsingSeriesInit(IsingSeries* series, uint32_t total) {
  std::memset(series, 0, sizeof *series);
  series->total = total;
}

void IsingSeriesAdd(IsingSeries* series, int64_t energy, int64_t magnetisation) {
  if (series->samples >= series->total) return;
  uint32_t bin = uint32_t(uint64_t(series->samples) * Bins(series->total) / series->total);
  __int128 e = energy, m = magnetisation < 0 ? -magnetisation : magnetisation;
  series->count[bin]++;
  series->sum[bin][0] += e;
  series->sum[bin][1] += e * e;
  series->sum[bin][2] += m;
  series->sum[bin][3] += m * m;
  series->samples++;
}

// Mean and variance of a quantity from the count, its sum and the sum of its squares; the
// variance from the exact integer n * sum(x^2) - sum(x)^2.
static void Moments(uint64_t n, __int128 sum, __int128 squares, double* mean, double* variance) {
  double count = double(n);
  *mean = double(sum) / count;
  __int128 spread = __int128(n) * squares - sum * sum;
  *variance = double(spread) / (count * count);
}

// Energy, |magnetisation|, specific heat and susceptibility per spin of `n` samples with the
// sums `sums`.
static void Estimates(uint64_t n, const __int128 sums[4], double sites, double temperature,
                      double values[4]) {
  double e, eVariance, m, mVariance;
  Moments(n, sums[0], sums[1], &e, &eVariance);
  Moments(n, sums[2], sums[3], &m, &mVariance);
  // Per spin: e = E / N, so N (<e^2> - <e>^2) / T^2 = Var(E) / (N T^2); likewise for m.
  values[0] = e / sites;
  values[1] = m / sites;
  values[2] = eVariance / (sites * temperature * temperature);
  values[3] = mVariance / (sites * temperature);
}

// The errors are jackknife errors over the bins: each bin left out in turn, the spread of the
// estimates of the rest. For the means this is the plain binning error; for the specific heat
// and the susceptibility it also holds for the bias of a variance from few samples.
void IsingSeriesEstimate(const IsingSeries* series, double sites, double temperature,
                         IsingResult* result) {
  uint32_t bins = Bins(series->total);
  uint64_t n = 0;
  __int128 all[4] = {0, 0, 0, 0};
  for (uint32_t b = 0; b < bins; ++b) {
    for (int q = 0; q < 4; ++q) all[q] += series->sum[b][q];
    n += series->count[b];
  }
  result->samples = series->samples;
  if (n == 0) return;
  double whole[4];
  Estimates(n, all, sites, temperature, whole);
  double left[ISING_BINS][4];
  uint32_t used = 0;
  for (uint32_t b = 0; b < bins; ++b) {
    if (series->count[b] == 0 || series->count[b] == n) continue;
    __int128 rest[4];
    for (int q = 0; q < 4; ++q) rest[q] = all[q] - series->sum[b][q];
    Estimates(n - series->count[b], rest, sites, temperature, left[used++]);
  }
  double errors[4] = {0, 0, 0, 0};
  for (int q = 0; used >= 2 && q < 4; ++q) {
    double mean = 0;
    for (uint32_t b = 0; b < used; ++b) mean += left[b][q];
    mean /= used;
    double squares = 0;
    for (uint32_t b = 0; b < used; ++b) squares += (left[b][q] - mean) * (left[b][q] - mean);
    errors[q] = std::sqrt(squares * (used - 1) / used);
  }
  result->energy = whole[0];
  result->magnetisation = whole[1];
  result->specificHeat = whole[2];
  result->susceptibility = whole[3];
  result->energyError = errors[0];
  result->magnetisationError = errors[1];
  result->specificHeatError = errors[2];
  result->susceptibilityError = errors[3];
}

static void Save128(uint8_t* bytes, __int128 value) {
  unsigned __int128 bits = static_cast<unsigned __int128>(value);
  VarnSaveU64(bytes, uint64_t(bits >> 64));
  VarnSaveU64(bytes + 8, uint64_t(bits));
}

static __int128 Load128(const uint8_t* bytes) {
  uint64_t high, low;
  VarnLoadU64(&high, bytes);
  VarnLoadU64(&low, bytes + 8);
  return static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
}

void IsingSeriesSave(const IsingSeries* series, uint8_t* bytes) {
  VarnSaveU32(bytes, series->samples);
  VarnSaveU32(bytes + 4, series->total);
  uint8_t* at = bytes + 8;
  for (uint32_t b = 0; b < ISING_BINS; ++b) {
    VarnSaveU32(at, series->count[b]);
    at += 4;
    for (int q = 0; q < 4; ++q, at += 16) Save128(at, series->sum[b][q]);
  }
}

int IsingSeriesLoad(IsingSeries* series, const uint8_t* bytes, uint32_t total) {
  IsingSeries read;
  IsingSeriesInit(&read, total);
  uint32_t savedTotal;
  VarnLoadU32(&read.samples, bytes);
  VarnLoadU32(&savedTotal, bytes + 4);
  if (savedTotal != total || read.samples > total) return -1;
  const uint8_t* at = bytes + 8;
  uint64_t counted = 0;
  for (uint32_t b = 0; b < ISING_BINS; ++b) {
    VarnLoadU32(&read.count[b], at);
    counted += read.count[b];
    at += 4;
    for (int q = 0; q < 4; ++q, at += 16) read.sum[b][q] = Load128(at);
  }
  if (counted != read.samples) return -1;
  *series = read;
  return 0;
}
