// The reference core's parts inside one process: the sweep gives the same lattice whatever the
// split into strips and whether the vector code runs; the measurement of energy and
// magnetisation; the series' estimates; the checkpoint record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/checkpoint.h"
#include "core/lattice.h"
#include "core/series.h"
#include "protocol/ising_unit.h"

namespace {

// A lattice cut into strips that swap their edge rows in this process, as the processes of a
// run do through MPI.
struct Strips {
  uint32_t size;
  std::vector<IsingLattice> parts;

  Strips(uint32_t side, const std::vector<uint32_t>& rows, double temperature, uint64_t seed,
         int code)
      : size(side), parts(rows.size()) {
    uint32_t first = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(IsingLatticeInit(&parts[i], side, first, rows[i], temperature, seed, 1), 0);
      parts[i].code = code;
      first += rows[i];
    }
    EXPECT_EQ(first, side);
    Exchange(0);
    Exchange(1);
  }
  ~Strips() {
    for (IsingLattice& part : parts) IsingLatticeFree(&part);
  }
  void Exchange(int colour) {
    size_t n = parts.size();
    for (size_t i = 0; i < n; ++i) {
      IsingLattice& above = parts[(i + n - 1) % n];
      IsingLattice& below = parts[(i + 1) % n];
      IsingLattice& self = parts[i];
      size_t bytes = IsingLatticeRowBytes(&self);
      std::memcpy(IsingLatticeRow(&self, colour, 0), IsingLatticeRow(&above, colour, above.rows),
                  bytes);
      std::memcpy(IsingLatticeRow(&self, colour, self.rows + 1), IsingLatticeRow(&below, colour, 1),
                  bytes);
    }
  }
  void Sweep(uint32_t sweep) {
    for (int colour = 0; colour < 2; ++colour) {
      for (IsingLattice& part : parts) IsingLatticeUpdate(&part, sweep, colour);
      Exchange(colour);
    }
  }
  std::vector<uint8_t> Sites() {
    std::vector<uint8_t> sites(size_t(size) * size);
    uint8_t* at = sites.data();
    for (IsingLattice& part : parts) {
      IsingLatticeGetSites(&part, at);
      at += size_t(part.rows) * size;
    }
    return sites;
  }
  void Measure(int64_t* energy, int64_t* magnetisation) {
    *energy = *magnetisation = 0;
    for (IsingLattice& part : parts) {
      int64_t e, m;
      IsingLatticeMeasure(&part, &e, &m);
      *energy += e;
      *magnetisation += m;
    }
  }
};

std::vector<uint8_t> SweepLattice(uint32_t side, const std::vector<uint32_t>& rows, int code,
                                  double temperature, uint32_t sweeps) {
  Strips strips(side, rows, temperature, 0xC0FFEE1234ULL, code);
  for (uint32_t t = 0; t < sweeps; ++t) strips.Sweep(t);
  return strips.Sites();
}

TEST(IsingSweep, EverySplitAndEveryCodeMakeTheSameLattice) {
  struct Case {
    uint32_t side;
    std::vector<uint32_t> split;
  };
  // Sides whose half rows are shorter than a word, one word exactly, a word and a tail, several
  // words (so that the wrap around the row crosses a whole and a partial word); strips of one
  // row, uneven strips.
  const Case cases[] = {
      {4, {1, 3}},     {6, {2, 2, 2}},      {64, {1, 31, 32}},
      {128, {64, 64}}, {130, {40, 41, 49}}, {300, {1, 1, 298}},
  };
  std::vector<int> codes = {ISING_CODE_MULTISPIN};
  if (IsingVectorAvailable()) codes.push_back(ISING_CODE_VECTOR);
  for (const Case& c : cases) {
    for (double temperature : {1.5, 2.3, 4.0}) {
      SCOPED_TRACE("side " + std::to_string(c.side) + " T " + std::to_string(temperature));
      uint32_t sweeps = c.side > 100 ? 6 : 25;
      std::vector<uint8_t> reference =
          SweepLattice(c.side, {c.side}, ISING_CODE_PLAIN, temperature, sweeps);
      EXPECT_EQ(SweepLattice(c.side, c.split, ISING_CODE_PLAIN, temperature, sweeps), reference);
      for (int code : codes) {
        EXPECT_EQ(SweepLattice(c.side, {c.side}, code, temperature, sweeps), reference) << code;
        EXPECT_EQ(SweepLattice(c.side, c.split, code, temperature, sweeps), reference) << code;
      }
      // Hot enough that the lattice cannot stay as it began: the sweep is no copy of its input.
      if (temperature > 3) {
        EXPECT_NE(std::count(reference.begin(), reference.end(), 1), long(reference.size()));
      }
    }
  }
}

TEST(IsingSweep, DecisionsFollowTheRandomPlanesOfTheirSite) {
  // One site with all four neighbours aligned: its flip costs 8 and is taken exactly when the
  // number its planes spell (bit 31 - k from plane k) is below exp(-8 / T) * 2^32.
  const double temperature = 20.0;  // so that both outcomes occur over a few sweeps
  const uint32_t side = 8;
  for (int code : {ISING_CODE_PLAIN, ISING_CODE_MULTISPIN, ISING_CODE_VECTOR}) {
    if (code == ISING_CODE_VECTOR && !IsingVectorAvailable()) continue;
    Strips strips(side, {side}, temperature, 99, code);
    IsingLattice& lattice = strips.parts[0];
    uint32_t threshold = uint32_t(std::floor(std::exp(-8.0 / temperature) * 4294967296.0));
    EXPECT_EQ(lattice.threshold[4], threshold);
    int flips = 0, stays = 0;
    for (uint32_t sweep = 0; sweep < 40; ++sweep) {
      // Reset to all up: site x = 2, y = 3 is colour 1, entry 1 of row 3.
      std::vector<uint8_t> up(size_t(side) * side, 1);
      IsingLatticeSetSites(&lattice, up.data());
      strips.Exchange(0);
      strips.Exchange(1);
      IsingLatticeUpdate(&lattice, sweep, 1);
      uint32_t number = 0;
      for (uint32_t block = 0; block < 16; ++block) {
        uint64_t planes[2];
        IsingRandomPlanes(lattice.key, sweep, 3, 0, 1, block, planes);
        for (int h = 0; h < 2; ++h)
          number |= uint32_t((planes[h] >> 1) & 1) << (31 - (2 * block + h));
      }
      bool flipped = (IsingLatticeRow(&lattice, 1, 4)[0] >> 1 & 1) == 0;
      EXPECT_EQ(flipped, number < threshold) << "sweep " << sweep << " code " << code;
      (flipped ? flips : stays)++;
    }
    EXPECT_GT(flips, 0);
    EXPECT_GT(stays, 0);
  }
}

TEST(IsingMeasure, EnergyAndMagnetisationOfKnownLattices) {
  const uint32_t side = 10;
  const int64_t sites = side * side;
  struct Case {
    const char* what;
    int (*spin)(uint32_t x, uint32_t y);
    int64_t energy, magnetisation;
  };
  const Case cases[] = {
      {"all up", [](uint32_t, uint32_t) { return 1; }, -2 * sites, sites},
      {"all down", [](uint32_t, uint32_t) { return 0; }, -2 * sites, -sites},
      {"checkerboard", [](uint32_t x, uint32_t y) { return int((x + y) % 2); }, 2 * sites, 0},
      // Two domain walls of 10 bonds each across the rows: 20 of the 200 bonds broken.
      {"half up in columns", [](uint32_t x, uint32_t) { return int(x < 5); }, -2 * sites + 40, 0},
      {"one row down", [](uint32_t, uint32_t y) { return int(y != 9); }, -2 * sites + 40,
       sites - 20},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> sitesUp(sites);
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x) sitesUp[y * side + x] = uint8_t(c.spin(x, y));
    Strips strips(side, {3, 7}, 2.0, 1, ISING_CODE_PLAIN);
    uint8_t* at = sitesUp.data();
    for (IsingLattice& part : strips.parts) {
      IsingLatticeSetSites(&part, at);
      at += part.rows * side;
    }
    strips.Exchange(0);
    strips.Exchange(1);
    int64_t energy, magnetisation;
    strips.Measure(&energy, &magnetisation);
    EXPECT_EQ(energy, c.energy) << c.what;
    EXPECT_EQ(magnetisation, c.magnetisation) << c.what;
    EXPECT_EQ(strips.Sites(), sitesUp) << c.what;
  }
}

// A Gaussian AR(1) series x' = rho x + sqrt(1 - rho^2) noise of unit variance, whose integrated
// autocorrelation time is (1 + rho) / (2 (1 - rho)) samples, as integers of `scale`.
std::vector<int64_t> Autoregressive(double rho, size_t n, double scale, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> noise;
  std::vector<int64_t> series(n);
  double x = noise(random);
  for (size_t i = 0; i < n; ++i) {
    x = rho * x + std::sqrt(1 - rho * rho) * noise(random);
    series[i] = int64_t(std::llround(scale * x));
  }
  return series;
}

TEST(IsingSeriesEstimates, AutocorrelationTimesOfKnownSeriesAndBinsLongAgainstThem) {
  // The energy with rho 0.8 (tau 4.5 samples), |M| with rho 0.98 (tau 49.5): the bins must be
  // at least 20 x 49.5 samples long, and the errors those of the known times.
  const size_t n = 400000;
  const double sites = 10000, temperature = 2.0;
  std::vector<int64_t> energy = Autoregressive(0.8, n, 1000, 1);
  std::vector<int64_t> magnetisation = Autoregressive(0.98, n, 1000, 2);
  auto series = std::make_unique<IsingSeries>();
  IsingSeriesInit(series.get(), uint32_t(n));
  for (size_t i = 0; i < n; ++i)
    IsingSeriesAdd(series.get(), energy[i] - 20000000, magnetisation[i] + 5000000);
  IsingResult result = {};
  const uint32_t interval = 2;
  IsingSeriesEstimate(series.get(), sites, temperature, interval, 10000, &result);
  EXPECT_EQ(result.samples, n);
  EXPECT_NEAR(result.tauEnergy / interval, 4.5, 0.45);
  EXPECT_NEAR(result.tauMagnetisation / interval, 49.5, 7);
  EXPECT_GE(result.binLength, 20 * 49.5);
  EXPECT_GE(result.bins, ISING_BINS_MIN);
  EXPECT_LE(uint64_t(result.bins) * result.binLength, n);
  EXPECT_EQ(result.flags, 0u);
  // The error of a mean of n samples of variance 1 (scale 1000, per spin /1e4) and time tau.
  EXPECT_NEAR(result.energyError, 0.1 * std::sqrt(2 * 4.5 / n), 0.15 * 0.1 * std::sqrt(9.0 / n));
  EXPECT_NEAR(result.magnetisationError, 0.1 * std::sqrt(2 * 49.5 / n),
              0.2 * 0.1 * std::sqrt(99.0 / n));
  // The specific heat is the variance: 1e6 / (N T^2).
  EXPECT_NEAR(result.specificHeat, 1e6 / (sites * temperature * temperature),
              5 * result.specificHeatError);
  EXPECT_GT(result.specificHeatError, 0);
}

TEST(IsingSeriesEstimates, ShortRunsAndDriftingRunsSaySo) {
  struct Case {
    const char* what;
    double rho;
    size_t n;
    int64_t drift;  // added to the first tenth of the energies
    uint32_t thermalisation;
    uint32_t flags;
    uint32_t checked;  // the flags compared (a drift also lengthens the times measured)
  };
  const Case cases[] = {
      {"long enough, thermalised", 0.5, 20000, 0, 1000, 0, 3},
      // tau 1000 samples: 16 bins of 1250 samples are far too short.
      {"too short", 0.999, 20000, 0, 1000000, ISING_TOO_SHORT, 3},
      {"a drift at the start", 0.5, 20000, 2000, 1000, ISING_NOT_THERMALISED,
       ISING_NOT_THERMALISED},
      // tau 1.5 samples of 2 sweeps: ten times it is 30 sweeps.
      {"a thermalisation shorter than ten times tau", 0.5, 20000, 0, 20, ISING_NOT_THERMALISED, 3},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> energy = Autoregressive(c.rho, c.n, 1000, 3);
    auto series = std::make_unique<IsingSeries>();
    IsingSeriesInit(series.get(), uint32_t(c.n));
    for (size_t i = 0; i < c.n; ++i)
      IsingSeriesAdd(series.get(), energy[i] + (i < c.n / 10 ? c.drift : 0), energy[i] / 2 + 40000);
    IsingResult result = {};
    IsingSeriesEstimate(series.get(), 10000, 2.0, 2, c.thermalisation, &result);
    EXPECT_EQ(result.flags & c.checked, c.flags) << c.what;
    EXPECT_GE(result.bins, ISING_BINS_MIN) << c.what;
  }
}

TEST(IsingSeriesEstimates, TheJackknifeTakesTheBiasOutOfAShortRunsVariance) {
  // Many runs of 20 independent samples of variance 1: the plain variance is low by 1/20 on
  // average; the jackknife's estimate is not.
  double corrected = 0;
  const int runs = 2000;
  const size_t n = 20;
  for (int run = 0; run < runs; ++run) {
    std::vector<int64_t> energy = Autoregressive(0, n, 1000, 100 + run);
    auto series = std::make_unique<IsingSeries>();
    IsingSeriesInit(series.get(), uint32_t(n));
    for (int64_t e : energy) IsingSeriesAdd(series.get(), e, 0);
    IsingResult result = {};
    IsingSeriesEstimate(series.get(), 1, 1, 1, 1000, &result);
    corrected += result.specificHeat / 1e6;
  }
  corrected /= runs;
  EXPECT_NEAR(corrected, 1.0, 0.025);
}

TEST(IsingSeriesEstimates, FluctuationsThatChangeAlongTheRunGiveAnErrorOfTheirVariance) {
  // The energy fluctuates in the first half of the run only: the bins disagree about the
  // specific heat, and so its error is well above zero.
  IsingSeries series;
  IsingSeriesInit(&series, 64);
  for (int i = 0; i < 64; ++i) IsingSeriesAdd(&series, i < 32 ? (i % 2 ? -100 : -140) : -120, 1);
  IsingResult result = {};
  IsingSeriesEstimate(&series, 100, 2.0, 1, 1000, &result);
  EXPECT_NEAR(result.specificHeat, 200.0 / (100 * 4.0), 0.2 * 200.0 / (100 * 4.0));
  EXPECT_GT(result.specificHeatError, 0.1 * result.specificHeat);
  EXPECT_LT(result.specificHeatError, result.specificHeat);
}

TEST(IsingSeriesEstimates, HugeLatticesKeepExactSums) {
  // Totals of a 16384 x 16384 lattice squared overflow 64 bits and lose digits in a double.
  IsingSeries series;
  IsingSeriesInit(&series, 4);
  const int64_t ground = -2LL * 16384 * 16384;
  for (int64_t e : {ground, ground + 4, ground, ground + 4}) IsingSeriesAdd(&series, e, 1);
  IsingResult result = {};
  IsingSeriesEstimate(&series, 16384.0 * 16384.0, 1.0, 1, 1000, &result);
  // The variance of the four samples is 4, 16 / 3 with the jackknife's correction for n - 1.
  EXPECT_DOUBLE_EQ(result.specificHeat, 16.0 / 3.0 / (16384.0 * 16384.0));
}

TEST(IsingCheckpointRecord, RoundTripAndRefusals) {
  IsingUnit unit;
  ASSERT_EQ(IsingUnitMake(&unit, 6, 2.0, 40, 10, 2, 5, 0, 0), 0);
  uint8_t unitBytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, unitBytes);
  IsingSeries series;
  IsingSeriesInit(&series, IsingUnitSamples(&unit));
  for (int i = 0; i < 7; ++i) IsingSeriesAdd(&series, -60 + i, 36 - 2 * i);
  std::vector<uint8_t> sites(36);
  for (size_t i = 0; i < sites.size(); ++i) sites[i] = uint8_t((i * 7 / 3) % 2);
  std::vector<uint8_t> bytes(IsingCheckpointBytes(6));
  IsingCheckpointEncode(bytes.data(), unitBytes, 6, 24, &series, sites.data());

  uint32_t done = 0;
  IsingSeries read;
  IsingSeriesInit(&read, IsingUnitSamples(&unit));
  std::vector<uint8_t> readSites(36, 9);
  ASSERT_EQ(IsingCheckpointDecode(bytes.data(), bytes.size(), unitBytes, 6, 50, &done, &read,
                                  readSites.data()),
            0);
  EXPECT_EQ(done, 24u);
  EXPECT_EQ(readSites, sites);
  EXPECT_EQ(read.samples, 7u);
  EXPECT_EQ(std::memcmp(read.sum, series.sum, sizeof series.sum), 0);

  struct Case {
    const char* what;
    size_t at;  // byte to change; SIZE_MAX: cut the last byte
  };
  const Case cases[] = {{"magic", 0},
                        {"unit", 40},
                        {"sweeps", 70},
                        {"series", 100},
                        {"lattice", bytes.size() - 21},
                        {"checksum", bytes.size() - 1},
                        {"short", SIZE_MAX}};
  for (const Case& c : cases) {
    std::vector<uint8_t> damaged = bytes;
    size_t length = damaged.size();
    if (c.at == SIZE_MAX)
      length--;
    else
      damaged[c.at] ^= 0x10;
    done = 77;
    EXPECT_EQ(IsingCheckpointDecode(damaged.data(), length, unitBytes, 6, 50, &done, &read,
                                    readSites.data()),
              -1)
        << c.what;
    EXPECT_EQ(done, 77u) << c.what;
  }
  // A sealed checkpoint whose series holds a sample in a bin the run would not have put it in.
  IsingSeries moved = series;
  moved.count[0]--;
  moved.count[1]++;
  std::vector<uint8_t> resealed(bytes.size());
  IsingCheckpointEncode(resealed.data(), unitBytes, 6, 24, &moved, sites.data());
  EXPECT_EQ(IsingCheckpointDecode(resealed.data(), resealed.size(), unitBytes, 6, 50, &done, &read,
                                  readSites.data()),
            -1);
  // A sound checkpoint of another unit.
  uint8_t other[ISING_UNIT_BYTES];
  unit.seed = 6;
  IsingUnitEncode(&unit, other);
  EXPECT_EQ(IsingCheckpointDecode(bytes.data(), bytes.size(), other, 6, 50, &done, &read,
                                  readSites.data()),
            -1);
}

}  // namespace
