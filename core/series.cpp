// Binning: the samples of a run are split into at most ISING_FINE_BINS runs of consecutive
// samples. Joined into ever longer bins, the error of the mean grows until the bins are long
// against the time the chain needs to forget; the ratio of that error to the error of
// independent samples is twice the integrated autocorrelation time. The sums are exact
// integers, so a series resumed from a checkpoint gives the same figures to the last bit.
#include "core/series.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/os_file.h"

// A run is taken as thermalised when its thermalisation lasted this many autocorrelation times
// and the means of the two halves of its series differ by fewer errors than this.
constexpr double THERMALISATION_TAUS = 10.0;
constexpr double DRIFT_SIGMAS = 5.0;

static uint32_t Bins(uint32_t total) { return total < ISING_FINE_BINS ? total : ISING_FINE_BINS; }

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

// A set of bins: counts and sums.
struct Binned {
  std::vector<uint64_t> count;
  std::vector<std::array<__int128, 4>> sum;
};

// The fine bins [0, fine) joined evenly into `bins` bins.
static Binned Join(const IsingSeries* series, uint32_t fine, uint32_t bins) {
  Binned joined;
  joined.count.assign(bins, 0);
  joined.sum.assign(bins, {0, 0, 0, 0});
  for (uint32_t i = 0; i < fine; ++i) {
    uint32_t b = uint32_t(uint64_t(i) * bins / fine);
    joined.count[b] += series->count[i];
    for (int q = 0; q < 4; ++q) joined.sum[b][q] += series->sum[i][q];
  }
  return joined;
}

// Jackknife over the bins: the estimates (the means plain, the specific heat and the
// susceptibility bias-corrected) and their errors.
static void Jackknife(const Binned& binned, uint64_t n, const __int128 all[4], double sites,
                      double temperature, double values[4], double errors[4]) {
  Estimates(n, all, sites, temperature, values);
  std::vector<std::array<double, 4>> left;
  for (size_t b = 0; b < binned.count.size(); ++b) {
    if (binned.count[b] == 0 || binned.count[b] == n) continue;
    __int128 rest[4];
    for (int q = 0; q < 4; ++q) rest[q] = all[q] - binned.sum[b][q];
    std::array<double, 4> estimate;
    Estimates(n - binned.count[b], rest, sites, temperature, estimate.data());
    left.push_back(estimate);
  }
  size_t used = left.size();
  for (int q = 0; q < 4; ++q) {
    errors[q] = 0;
    if (used < 2) continue;
    double mean = 0;
    for (const auto& estimate : left) mean += estimate[q];
    mean /= double(used);
    double squares = 0;
    for (const auto& estimate : left) squares += (estimate[q] - mean) * (estimate[q] - mean);
    errors[q] = std::sqrt(squares * double(used - 1) / double(used));
    // The jackknife's correction of the O(1/n) bias of a variance; the means have none.
    if (q >= 2) values[q] = double(used) * values[q] - double(used - 1) * mean;
  }
}

// The shortest bin, in samples.
static uint64_t Shortest(const Binned& binned) {
  uint64_t shortest = UINT64_MAX;
  for (uint64_t count : binned.count) shortest = count < shortest ? count : shortest;
  return shortest;
}

void IsingSeriesEstimate(const IsingSeries* series, double sites, double temperature,
                         uint32_t interval, uint32_t thermalisation, IsingResult* result) {
  uint32_t fine = Bins(series->total);
  uint64_t n = 0;
  __int128 all[4] = {0, 0, 0, 0};
  for (uint32_t b = 0; b < fine; ++b) {
    for (int q = 0; q < 4; ++q) all[q] += series->sum[b][q];
    n += series->count[b];
  }
  result->samples = series->samples;
  if (n == 0) return;
  // The variances of single samples, per spin, against which the binned errors are measured.
  double mean, energyVariance, magnetisationVariance;
  Moments(n, all[0], all[1], &mean, &energyVariance);
  Moments(n, all[2], all[3], &mean, &magnetisationVariance);
  energyVariance /= sites * sites;
  magnetisationVariance /= sites * sites;
  // In samples; 0 for a quantity that never changed, which needs no bins at all.
  auto tau = [n](double error, double variance) {
    return variance > 0 ? double(n) * error * error / (2 * variance) : 0.0;
  };

  // Bins of 1, 2, 4, ... fine bins, down to the fewest allowed: the first whose bins are long
  // enough for both times measured with them.
  uint32_t fewest = fine < ISING_BINS_MIN ? fine : ISING_BINS_MIN;
  double values[4] = {0, 0, 0, 0}, errors[4] = {0, 0, 0, 0};
  double tauEnergy = 0, tauMagnetisation = 0;
  uint32_t bins = fine;
  uint64_t length = 0;
  bool enough = false;
  for (uint32_t join = 1; fine / join >= fewest && fine / join > 0; join *= 2) {
    bins = fine / join;
    Binned binned = Join(series, fine, bins);
    Jackknife(binned, n, all, sites, temperature, values, errors);
    tauEnergy = tau(errors[0], energyVariance);
    tauMagnetisation = tau(errors[1], magnetisationVariance);
    length = Shortest(binned);
    double longer = tauEnergy > tauMagnetisation ? tauEnergy : tauMagnetisation;
    if (double(length) >= ISING_BIN_TAUS * longer) {
      enough = true;
      break;
    }
    if (fine / (join * 2) < fewest) break;
  }
  result->energy = values[0];
  result->magnetisation = values[1];
  result->specificHeat = values[2];
  result->susceptibility = values[3];
  result->energyError = errors[0];
  result->magnetisationError = errors[1];
  result->specificHeatError = errors[2];
  result->susceptibilityError = errors[3];
  result->bins = bins;
  result->binLength = uint32_t(length);
  // Reported as integrated times, which are at least half a sample.
  result->tauEnergy = std::fmax(tauEnergy, 0.5) * interval;
  result->tauMagnetisation = std::fmax(tauMagnetisation, 0.5) * interval;
  result->flags = enough ? 0 : ISING_TOO_SHORT;

  // Thermalised: long enough before the first sample, and no drift between the halves.
  double longest =
      result->tauEnergy > result->tauMagnetisation ? result->tauEnergy : result->tauMagnetisation;
  bool drifted = double(thermalisation) < THERMALISATION_TAUS * longest;
  if (fine >= 2) {
    Binned halves = Join(series, fine, 2);
    for (int q = 0; q < 2; ++q) {
      double first = double(halves.sum[0][2 * q]) / double(halves.count[0]) / sites;
      double second = double(halves.sum[1][2 * q]) / double(halves.count[1]) / sites;
      // Each half's mean has twice the variance of the whole run's.
      if (!(std::fabs(second - first) <= DRIFT_SIGMAS * 2 * errors[q])) drifted = true;
    }
  }
  if (drifted) result->flags |= ISING_NOT_THERMALISED;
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
  for (uint32_t b = 0; b < ISING_FINE_BINS; ++b) {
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
  for (uint32_t b = 0; b < ISING_FINE_BINS; ++b) {
    VarnLoadU32(&read.count[b], at);
    counted += read.count[b];
    at += 4;
    for (int q = 0; q < 4; ++q, at += 16) read.sum[b][q] = Load128(at);
  }
  if (counted != read.samples) return -1;
  // Every bin holds the samples a run puts there: sample i goes to bin i F / total.
  uint64_t fine = Bins(total);
  for (uint64_t b = 0; b < ISING_FINE_BINS; ++b) {
    uint64_t first = b < fine ? (b * total + fine - 1) / fine : total;
    uint64_t next = b + 1 <= fine ? ((b + 1) * total + fine - 1) / fine : total;
    uint64_t taken = read.samples < first ? 0 : (read.samples < next ? read.samples : next) - first;
    if (read.count[b] != taken) return -1;
  }
  *series = read;
  return 0;
}
