// The Ising unit and result records: round trips of both result formats, every refusal of a
// damaged or foreign record, the unit maker's choice of sweeps, the server's judge, and the
// exact values: Kaufman's torus against enumeration and Onsager, Onsager against his free
// energy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/os_file.h"
#include "protocol/ising_unit.h"

namespace {

// Shared by the record, result and description tests: 2000 sweeps measured every 4, after 500 of
// thermalisation, so 2500 sweeps in total and 500 samples. The two closing zeros are run time and
// speed, needed when the sweeps are 0 and must be chosen.
IsingUnit SampleUnit() {
  IsingUnit unit;
  EXPECT_EQ(IsingUnitMake(&unit, 64, 2.0, 2000, 500, 4, 0x1234567890ULL, 0, 0), 0);
  return unit;
}

// Rewrites the closing checksum after a deliberate change, so that only the change is wrong.
void Reseal(uint8_t* bytes, size_t length) {
  // The digest fills the last ISING_DIGEST_BYTES of the record and covers what stands before them,
  // so the bytes hashed and the bytes written do not overlap.
  IsingDigest(bytes + length - ISING_DIGEST_BYTES, bytes, length - ISING_DIGEST_BYTES);
}

// A result with the exact values of the unit's torus and the errors its length gives.
IsingResult ExactResult(const IsingUnit& unit) {
  IsingResult result = {};
  result.version = ISING_RESULT_VERSION;
  result.unit = unit;
  result.sweepsDone = IsingUnitTotalSweeps(&unit);
  result.samples = IsingUnitSamples(&unit);
  double energy, specificHeat;
  EXPECT_EQ(IsingTorusExact(unit.size, unit.temperature, &energy, &specificHeat), 0);
  result.energy = energy;
  result.energyError =
      IsingExpectedEnergyError(&unit, IsingAutocorrelationModel(unit.size, unit.temperature));
  result.magnetisation = IsingExactMagnetisation(unit.temperature);
  result.magnetisationError = 0.001;
  result.specificHeat = specificHeat;
  result.specificHeatError = 0.05 * specificHeat;
  result.susceptibility = 0.5;
  result.susceptibilityError = 0.05;
  result.coreVersion = ISING_CORE_VERSION;
  result.bins = 16;
  result.binLength = result.samples / 16;
  result.tauEnergy = 2.0 * unit.interval;
  result.tauMagnetisation = 3.0 * unit.interval;
  for (size_t i = 0; i < ISING_DIGEST_BYTES; ++i) result.latticeDigest[i] = uint8_t(i * 7);
  return result;
}

TEST(IsingUnitRecord, RoundTripKeepsEveryParameterAndTheNameShowsThem) {
  IsingUnit unit = SampleUnit();
  unit.temperature = 2.269185314213022;  // a value with every bit of the mantissa in use
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, bytes);
  EXPECT_EQ(std::memcmp(bytes, "CXIU", 4), 0);
  IsingUnit read = {};
  ASSERT_EQ(IsingUnitDecode(&read, bytes, sizeof bytes), 0);
  EXPECT_EQ(read.size, 64u);
  EXPECT_EQ(read.sweeps, 2000u);
  EXPECT_EQ(read.thermalisation, 500u);
  EXPECT_EQ(read.interval, 4u);
  EXPECT_EQ(read.seed, 0x1234567890ULL);
  EXPECT_EQ(std::memcmp(&read.temperature, &unit.temperature, sizeof(double)), 0);
  char name[96];
  IsingUnitName(&read, name, sizeof name);
  EXPECT_STREQ(name, "Ising 64x64 T=2.2692 seed 78187493520");
}

TEST(IsingUnitRecord, DamagedOrForeignRecordsAreRefusedWithTheirOwnCode) {
  struct Case {
    const char* what;
    std::function<size_t(uint8_t*)> damage;  // returns the length handed to the decoder
    int expected;
  };
  // Cases without Reseal show the order of the checks: a wrong magic is reported although the
  // checksum no longer matches either. Resealed ones carry a valid checksum, so the version or
  // range is what gets them refused.
  const Case cases[] = {
      {"one byte short", [](uint8_t*) { return ISING_UNIT_BYTES - 1; }, ISING_E_LENGTH},
      {"one byte long", [](uint8_t*) { return ISING_UNIT_BYTES + 1; }, ISING_E_LENGTH},
      {"a result's magic",
       [](uint8_t* b) {
         b[3] = 'R';
         return ISING_UNIT_BYTES;
       },
       ISING_E_MAGIC},
      {"a later version",
       [](uint8_t* b) {
         VarnSaveU32(b + 4, 2);
         Reseal(b, ISING_UNIT_BYTES);
         return ISING_UNIT_BYTES;
       },
       ISING_E_VERSION},
      {"a changed seed",
       [](uint8_t* b) {
         b[39] ^= 1;
         return ISING_UNIT_BYTES;
       },
       ISING_E_CHECKSUM},
      {"a changed checksum",
       [](uint8_t* b) {
         b[59] ^= 0x80;
         return ISING_UNIT_BYTES;
       },
       ISING_E_CHECKSUM},
      {"an odd size, sealed",
       [](uint8_t* b) {
         VarnSaveU32(b + 8, 63);
         Reseal(b, ISING_UNIT_BYTES);
         return ISING_UNIT_BYTES;
       },
       ISING_E_RANGE},
      {"a NaN temperature, sealed",
       [](uint8_t* b) {
         // This bit pattern is a quiet NaN. Comparisons with NaN are false, so a range test made
         // of two rejecting comparisons would let it through.
         VarnSaveU64(b + 24, 0x7ff8000000000000ULL);
         Reseal(b, ISING_UNIT_BYTES);
         return ISING_UNIT_BYTES;
       },
       ISING_E_RANGE},
  };
  for (const Case& c : cases) {
    // One byte larger than a record, so that the case "one byte long" hands over a length the
    // array really has.
    uint8_t bytes[ISING_UNIT_BYTES + 1] = {};
    IsingUnit unit = SampleUnit();
    IsingUnitEncode(&unit, bytes);
    size_t length = c.damage(bytes);
    IsingUnit read = {};
    // 99 differs from the 64 in the record, so a decoder that stored fields before finishing its
    // checks would show here.
    read.size = 99;
    EXPECT_EQ(IsingUnitDecode(&read, bytes, length), c.expected) << c.what;
    EXPECT_EQ(read.size, 99u) << c.what << ": a refused record leaves the unit as it was";
  }
}

TEST(IsingUnitMaker, ParametersOutsideTheirLimitsMakeNoUnit) {
  struct Case {
    const char* what;
    uint32_t size;
    double temperature;
    uint32_t sweeps, thermalisation, interval;
  };
  // Each row breaks one rule. 100 sweeps at interval 3 leave one over; 10 at interval 10 give one
  // measurement where two are needed; 4000000000 + 400000000 is 4400000000, above 4294967295,
  // though each number fits 32 bits by itself.
  const Case cases[] = {
      {"odd side", 65, 2.0, 100, 0, 1},
      {"side below the smallest", 2, 2.0, 100, 0, 1},
      {"side above the largest", ISING_SIZE_MAX + 2, 2.0, 100, 0, 1},
      {"zero temperature", 64, 0.0, 100, 0, 1},
      {"NaN temperature", 64, std::nan(""), 100, 0, 1},
      {"no interval", 64, 2.0, 100, 0, 0},
      {"sweeps not whole intervals", 64, 2.0, 100, 0, 3},
      {"a single measurement", 64, 2.0, 10, 0, 10},
      {"sweeps beyond 32 bits", 64, 2.0, 4000000000u, 400000000u, 1},
  };
  for (const Case& c : cases) {
    IsingUnit unit;
    EXPECT_EQ(IsingUnitMake(&unit, c.size, c.temperature, c.sweeps, c.thermalisation, c.interval, 1,
                            0, 0),
              ISING_E_RANGE)
        << c.what;
  }
}

TEST(IsingUnitMaker, SweepsChosenFromARunTimeFillItInWholeIntervals) {
  IsingUnit unit;
  // 10 s at 1e8 updates/s on 64 x 64 is 244140 sweeps, 1000 of them thermalisation.
  ASSERT_EQ(IsingUnitMake(&unit, 64, 2.5, 0, 1000, 10, 5, 10.0, 1e8), 0);
  // 244140 less 1000 for thermalisation leaves 243140, already a multiple of 10. The bounds allow
  // for rounding down by less than one interval, but the total must not exceed the time given.
  EXPECT_EQ(unit.sweeps % 10, 0u);
  EXPECT_LE(IsingUnitTotalSweeps(&unit), 244140u);
  EXPECT_GT(IsingUnitTotalSweeps(&unit), 244140u - 10);
  // A time too short for two measurements still makes a unit with two.
  ASSERT_EQ(IsingUnitMake(&unit, 1024, 2.5, 0, 100, 10, 5, 1e-6, 1e8), 0);
  // 1e-6 s at 1e8 updates/s is 100 updates, while one sweep of 1024 x 1024 takes 1048576. The
  // minimum number of samples wins over the run time.
  EXPECT_EQ(IsingUnitSamples(&unit), ISING_SAMPLES_MIN);
}

TEST(IsingUnitMaker, UnitsAreLongEnoughForHonestErrorsAtTheirTemperature) {
  // At Tc the autocorrelation time grows like L^2.17, away from it like the correlation length
  // to that power: a unit holds 32 bins of 20 times the model's time, and a thermalisation of
  // 40, never less than asked for and in whole intervals.
  struct Case {
    uint32_t size;
    double temperature;
  };
  const Case cases[] = {{16, 2.269}, {64, 2.269}, {128, 2.269}, {128, 1.5}, {128, 3.5}, {8, 2.0}};
  double critical64 = 0;
  for (const Case& c : cases) {
    IsingUnit unit;
    ASSERT_EQ(IsingUnitChoose(&unit, c.size, c.temperature, 1000, 100, 10, 9), 0);
    double tau = std::fmax(IsingAutocorrelationModel(c.size, c.temperature), 5.0);
    EXPECT_GE(unit.sweeps, 32 * ISING_BIN_TAUS * tau) << c.size << " " << c.temperature;
    EXPECT_LT(unit.sweeps, std::fmax(32 * ISING_BIN_TAUS * tau + 10, 1000.0 + 10));
    EXPECT_GE(unit.sweeps, 1000u);
    EXPECT_EQ(unit.sweeps % 10, 0u);
    EXPECT_GE(unit.thermalisation, std::fmax(40 * tau, 100));
    if (c.size == 64) critical64 = IsingAutocorrelationModel(64, c.temperature);
  }
  // The times the core measured for |m| at Tc (10, 42, 174 sweeps on 16, 32, 64) lie below the
  // model, and the model grows with the right power.
  EXPECT_GT(IsingAutocorrelationModel(16, 2.269), 10);
  EXPECT_GT(IsingAutocorrelationModel(32, 2.269), 42);
  EXPECT_GT(critical64, 174);
  EXPECT_NEAR(
      std::log(IsingAutocorrelationModel(256, 2.269) / IsingAutocorrelationModel(128, 2.269)) /
          std::log(2.0),
      2.17, 0.02);
  EXPECT_LT(IsingAutocorrelationModel(128, 1.5), 10);
  IsingUnit unit;
  EXPECT_EQ(IsingUnitChoose(&unit, 16384, 2.269, 0, 0, 1, 1), ISING_E_RANGE);
  EXPECT_EQ(IsingUnitChoose(&unit, 64, std::nan(""), 0, 0, 1, 1), ISING_E_RANGE);
  EXPECT_EQ(IsingUnitChoose(&unit, 64, 2.0, 0, 0, 0, 1), ISING_E_RANGE);
}

TEST(IsingResultCheck, TheExactAnswerToItsOwnUnitPasses) {
  for (double temperature : {1.8, 2.269, 3.0}) {
    IsingUnit unit = SampleUnit();
    unit.temperature = temperature;
    IsingResult result = ExactResult(unit);
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    IsingResult read = {};
    ASSERT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, ISING_JUDGE_SIGMAS, &read), 0)
        << temperature;
    EXPECT_EQ(std::memcmp(read.latticeDigest, result.latticeDigest, ISING_DIGEST_BYTES), 0);
    EXPECT_EQ(read.energy, result.energy);
    EXPECT_EQ(read.susceptibilityError, result.susceptibilityError);
  }
}

TEST(IsingResultCheck, WrongUnfinishedOrImpossibleResultsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(IsingResult*)> change;
    int expected;
  };
  const Case cases[] = {
      {"another seed", [](IsingResult* r) { r->unit.seed += 1; }, ISING_E_UNIT},
      {"another temperature", [](IsingResult* r) { r->unit.temperature = 1.9; }, ISING_E_UNIT},
      {"one sweep short", [](IsingResult* r) { r->sweepsDone -= 1; }, ISING_E_UNFINISHED},
      {"a sample missing", [](IsingResult* r) { r->samples -= 1; }, ISING_E_UNFINISHED},
      {"energy ten errors off", [](IsingResult* r) { r->energy += 10 * r->energyError; },
       ISING_E_PHYSICS},
      {"specific heat ten errors off",
       [](IsingResult* r) { r->specificHeat += 10 * r->specificHeatError; }, ISING_E_PHYSICS},
      {"huge error bars, and so any energy",
       [](IsingResult* r) {
         r->energyError = 0.05;
         r->energy += 0.1;
       },
       ISING_E_ERRORS},
      {"error bars far below what independent samples allow",
       [](IsingResult* r) { r->energyError *= 0.01; }, ISING_E_ERRORS},
      {"a run that says it was not thermalised",
       [](IsingResult* r) { r->flags = ISING_NOT_THERMALISED; }, ISING_E_THERMALISED},
      {"bins that the samples cannot fill", [](IsingResult* r) { r->bins = r->samples + 1; },
       ISING_E_PHYSICS},
      {"energy below the ground state", [](IsingResult* r) { r->energy = -2.5; }, ISING_E_PHYSICS},
      {"no magnetisation in the ordered phase", [](IsingResult* r) { r->magnetisation = 0.0; },
       ISING_E_PHYSICS},
      {"a NaN error", [](IsingResult* r) { r->energyError = std::nan(""); }, ISING_E_PHYSICS},
      {"a negative specific heat", [](IsingResult* r) { r->specificHeat = -1; }, ISING_E_PHYSICS},
  };
  IsingUnit unit = SampleUnit();
  unit.temperature = 1.8;
  for (const Case& c : cases) {
    IsingResult result = ExactResult(unit);
    c.change(&result);
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, ISING_JUDGE_SIGMAS, nullptr),
              c.expected)
        << c.what;
  }
  IsingResult result = ExactResult(unit);
  uint8_t bytes[ISING_RESULT_BYTES];
  IsingResultEncode(&result, bytes);
  bytes[100] ^= 4;
  EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, ISING_JUDGE_SIGMAS, nullptr),
            ISING_E_CHECKSUM);
  EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes - 1, ISING_JUDGE_SIGMAS, nullptr),
            ISING_E_LENGTH);
}

TEST(IsingResultCheck, TheSmallTorusIsJudgedByItsOwnExactValues) {
  // L = 16 at T = 2.5, two million sweeps: the torus's energy lies many errors from the
  // infinite lattice's. A result at the torus's value passes; one at the infinite lattice's
  // value fails, as does one at the torus's value shifted by ten errors; a setting of fifteen
  // errors lets that pass.
  IsingUnit unit;
  ASSERT_EQ(IsingUnitChoose(&unit, 16, 2.5, 2000000, 0, 10, 3), 0);
  IsingResult result = ExactResult(unit);
  double torus = result.energy;
  EXPECT_GT(std::fabs(torus - IsingExactEnergy(2.5)), 15 * result.energyError);
  struct Case {
    double energy, sigmas;
    int expected;
  };
  const Case cases[] = {{torus, 6, 0},
                        {torus - 4 * result.energyError, 6, 0},
                        {IsingExactEnergy(2.5), 6, ISING_E_PHYSICS},
                        {torus + 10 * result.energyError, 6, ISING_E_PHYSICS},
                        {torus + 10 * result.energyError, 15, 0}};
  for (const Case& c : cases) {
    result.energy = c.energy;
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, c.sigmas, nullptr), c.expected)
        << c.energy << " at " << c.sigmas << " errors";
  }
}

TEST(IsingResultCheck, MagnetisationIsJudgedWhereTheLatticeIsWideEnough) {
  // Below Tc on a lattice many correlation lengths wide |m| is Yang's value; close to Tc or on
  // a small lattice it is not, and no value is refused for it.
  struct Case {
    uint32_t size;
    double temperature;
    bool judged;
  };
  const Case cases[] = {{64, 1.8, true}, {64, 2.2, false}, {512, 2.2, true}, {64, 3.0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsingMagnetisationMeaningful(c.size, c.temperature), c.judged) << c.size;
    IsingUnit unit;
    ASSERT_EQ(IsingUnitChoose(&unit, c.size, c.temperature, 0, 0, 10, 3), 0);
    IsingResult result = ExactResult(unit);
    result.magnetisation = 0.5 * IsingExactMagnetisation(c.temperature) + 0.1;
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, 6, nullptr),
              c.judged ? ISING_E_PHYSICS : 0)
        << c.size << " at " << c.temperature;
  }
}

TEST(IsingResultRecord, FormatOneIsStillReadAndBothFormatsRoundTrip) {
  IsingUnit unit = SampleUnit();
  IsingResult result = ExactResult(unit);
  result.flags = ISING_TOO_SHORT;
  for (uint32_t version : {1u, 2u}) {
    result.version = version;
    std::vector<uint8_t> bytes(IsingResultBytes(&result));
    IsingResultEncode(&result, bytes.data());
    EXPECT_EQ(bytes.size(), version == 1 ? ISING_RESULT_V1_BYTES : ISING_RESULT_BYTES);
    IsingResult read = {};
    ASSERT_EQ(IsingResultDecode(&read, bytes.data(), bytes.size()), 0) << version;
    EXPECT_EQ(read.version, version);
    EXPECT_EQ(read.energy, result.energy);
    EXPECT_EQ(std::memcmp(read.latticeDigest, result.latticeDigest, ISING_DIGEST_BYTES), 0);
    // Format 1 names no core and no analysis: it counts as the core that wrote it, 1.x.
    EXPECT_EQ(read.coreVersion, version == 1 ? ISING_CORE_VERSION_V1 : ISING_CORE_VERSION);
    EXPECT_EQ(read.flags, version == 1 ? 0u : ISING_TOO_SHORT);
    EXPECT_EQ(read.tauMagnetisation, version == 1 ? 0.0 : result.tauMagnetisation);
    std::vector<uint8_t> again(bytes.size());
    IsingResultEncode(&read, again.data());
    EXPECT_EQ(again, bytes) << version;
    EXPECT_EQ(IsingResultValidate(&unit, bytes.data(), bytes.size(), 6, nullptr), 0) << version;
    // The other format's length is no result of this version.
    EXPECT_EQ(IsingResultDecode(&read, bytes.data(), bytes.size() - 32), ISING_E_LENGTH);
  }
  uint8_t later[ISING_RESULT_BYTES];
  IsingResultEncode(&result, later);
  VarnSaveU32(later + 4, 3);
  Reseal(later, sizeof later);
  IsingResult read;
  EXPECT_EQ(IsingResultDecode(&read, later, sizeof later), ISING_E_VERSION);
}

TEST(IsingResultCheck, DescriptionNamesEveryQuantityWithTheExactValue) {
  IsingUnit unit = SampleUnit();
  IsingResult result = ExactResult(unit);
  char text[1024];
  int length = IsingResultDescribe(&result, text, sizeof text);
  ASSERT_GT(length, 0);
  ASSERT_LT(size_t(length), sizeof text);
  std::string shown(text);
  for (const char* line :
       {"unit Ising 64x64 T=2.0000", "core_version 200\n", "sweeps 2500\n", "samples 500\n",
        "bins 16 of 31 samples\n", "tau_energy 8 sweeps\n", "long_enough yes\n",
        "thermalised yes\n", "energy -1.745", "(exact (64 x 64 torus) -1.745",
        "magnetisation 0.911", "(exact (infinite lattice) 0.911", "specific_heat 0.72",
        "susceptibility 0.5", "lattice_digest 00070e15"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
}

// beta f from Onsager's double integral, by the midpoint rule (the integrand is smooth and
// periodic away from Tc, so the rule converges fast).
double FreeEnergyTimesBeta(double beta) {
  const int n = 600;
  const double pi = 3.14159265358979323846;
  double c = std::cosh(2 * beta), s = std::sinh(2 * beta);
  double sum = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double a = 2 * pi * (i + 0.5) / n, b = 2 * pi * (j + 0.5) / n;
      // Since c * c = 1 + s * s, the smallest argument, at a = b = 0, is (1 - s) squared. It
      // reaches zero when sinh(2 beta) = 1, the critical point, so the temperatures tested against
      // this sum keep away from it.
      sum += std::log(c * c - s * (std::cos(a) + std::cos(b)));
    }
  double integral = sum * (2 * pi / n) * (2 * pi / n);
  return -(std::log(2.0) + integral / (8 * pi * pi));
}

TEST(IsingExactValues, EnergyIsTheDerivativeOfOnsagersFreeEnergy) {
  for (double temperature : {1.5, 1.8, 2.0, 2.6, 3.0, 5.0}) {
    double beta = 1 / temperature, h = 1e-4;
    // Energy per spin is the derivative of beta f by beta. The central difference has an error of
    // order h * h, about 1e-8, well within the tolerance of 2e-6.
    double derivative = (FreeEnergyTimesBeta(beta + h) - FreeEnergyTimesBeta(beta - h)) / (2 * h);
    EXPECT_NEAR(IsingExactEnergy(temperature), derivative, 2e-6) << temperature;
  }
}

TEST(IsingExactValues, KaufmansTorusIsTheEnumerationOfTheFourByFourLattice) {
  // Every one of the 2^16 states of the 4 x 4 torus, counted by energy.
  const int side = 4, sites = 16;
  std::map<int, double> states;
  for (uint32_t c = 0; c < (1u << sites); ++c) {
    int energy = 0;
    auto spin = [c](int x, int y) { return (c >> ((y % side) * side + x % side)) & 1 ? 1 : -1; };
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) energy -= spin(x, y) * (spin(x + 1, y) + spin(x, y + 1));
    states[energy] += 1;
  }
  for (double temperature : {0.3, 1.0, 2.0, ISING_CRITICAL_TEMPERATURE, 2.5, 4.0, 100.0}) {
    double z = 0, first = 0, second = 0;
    for (const auto& [energy, count] : states) {
      double weight = count * std::exp(-(energy + 2.0 * sites) / temperature);
      z += weight;
      first += weight * energy;
      second += weight * energy * energy;
    }
    double mean = first / z, variance = second / z - mean * mean;
    double energy, specificHeat;
    ASSERT_EQ(IsingTorusExact(4, temperature, &energy, &specificHeat), 0);
    EXPECT_NEAR(energy, mean / sites, 1e-12) << temperature;
    EXPECT_NEAR(specificHeat, variance / (sites * temperature * temperature), 1e-12) << temperature;
  }
}

TEST(IsingExactValues, TheTorusApproachesOnsagerAsItGrows) {
  // Away from Tc the finite-size corrections fall off exponentially: at L = 512 the energy is
  // Onsager's and the specific heat the derivative of his energy. At Tc the energy approaches
  // it like 1/L and the specific heat grows like (8 / pi) Kc^2 ln L.
  for (double temperature : {1.5, 2.0, 2.6, 3.0, 5.0}) {
    double energy, specificHeat;
    ASSERT_EQ(IsingTorusExact(512, temperature, &energy, &specificHeat), 0);
    EXPECT_NEAR(energy, IsingExactEnergy(temperature), 1e-10) << temperature;
    double h = 1e-5;
    double slope =
        (IsingExactEnergy(temperature + h) - IsingExactEnergy(temperature - h)) / (2 * h);
    EXPECT_NEAR(specificHeat, slope, 1e-6) << temperature;
  }
  double previousGap = 0, previousHeat = 0;
  for (uint32_t size : {256u, 512u, 1024u, 2048u}) {
    double energy, specificHeat;
    ASSERT_EQ(IsingTorusExact(size, ISING_CRITICAL_TEMPERATURE, &energy, &specificHeat), 0);
    double gap = energy - IsingExactEnergy(ISING_CRITICAL_TEMPERATURE);
    EXPECT_LT(gap, 0);
    if (previousGap != 0) {
      EXPECT_NEAR(gap / previousGap, 0.5, 0.01) << size;
      double kc = 1 / ISING_CRITICAL_TEMPERATURE;
      EXPECT_NEAR(specificHeat - previousHeat, 8 / M_PI * kc * kc * std::log(2.0), 0.01) << size;
    }
    previousGap = gap;
    previousHeat = specificHeat;
  }
  double energy, specificHeat;
  EXPECT_EQ(IsingTorusExact(1, 2.0, &energy, &specificHeat), -1);
  EXPECT_EQ(IsingTorusExact(16, 0.0, &energy, &specificHeat), -1);
  EXPECT_EQ(IsingTorusExact(16, std::nan(""), &energy, &specificHeat), -1);
}

TEST(IsingExactValues, CriticalPointAndLimits) {
  EXPECT_NEAR(ISING_CRITICAL_TEMPERATURE, 2 / std::log(1 + std::sqrt(2.0)), 1e-15);
  EXPECT_NEAR(IsingExactEnergy(ISING_CRITICAL_TEMPERATURE), -std::sqrt(2.0), 1e-9);
  EXPECT_NEAR(IsingExactEnergy(0.2), -2.0, 1e-9);
  EXPECT_NEAR(IsingExactEnergy(100.0), 0.0, 0.03);
  EXPECT_NEAR(IsingExactMagnetisation(0.2), 1.0, 1e-9);
  EXPECT_NEAR(IsingExactMagnetisation(1.8), std::pow(1 - std::pow(std::sinh(2 / 1.8), -4), 0.125),
              1e-15);
  // Magnetisation falls to zero with the power 1/8, so even this close below the critical point it
  // is still about 0.34; hence the wide tolerance and the separate check that it is positive.
  EXPECT_NEAR(IsingExactMagnetisation(2.2691), 0.0, 0.5);
  EXPECT_GT(IsingExactMagnetisation(2.2691), 0.0);
  EXPECT_EQ(IsingExactMagnetisation(ISING_CRITICAL_TEMPERATURE), 0.0);
  EXPECT_EQ(IsingExactMagnetisation(3.0), 0.0);
}

}  // namespace
