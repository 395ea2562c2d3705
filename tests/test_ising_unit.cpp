// The Ising unit and result records: round trips, every refusal of a damaged or foreign record,
// the unit maker's choice of sweeps, the server's result check, and the exact values against
// an independent computation from Onsager's free energy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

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

// A result with the exact infinite-lattice values and small errors.
IsingResult ExactResult(const IsingUnit& unit) {
  IsingResult result = {};
  result.unit = unit;
  // Both counts are derived from the unit, since the check refuses a result that is one short of
  // either.
  result.sweepsDone = IsingUnitTotalSweeps(&unit);
  result.samples = IsingUnitSamples(&unit);
  result.energy = IsingExactEnergy(unit.temperature);
  result.energyError = 0.001;
  result.magnetisation = IsingExactMagnetisation(unit.temperature);
  result.magnetisationError = 0.001;
  result.specificHeat = 1.0;
  result.specificHeatError = 0.1;
  result.susceptibility = 0.5;
  result.susceptibilityError = 0.05;
  // The pattern 00 07 0e 15 and so on would show a shifted digest, and the description test looks
  // for these first four bytes. The cast keeps the low eight bits once i * 7 passes 255.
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

TEST(IsingResultCheck, TheExactAnswerToItsOwnUnitPasses) {
  for (double temperature : {1.8, 2.269, 3.0}) {
    IsingUnit unit = SampleUnit();
    unit.temperature = temperature;
    IsingResult result = ExactResult(unit);
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    IsingResult read = {};
    ASSERT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, &read), 0) << temperature;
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
  // Each change is made before encoding, so the checksum matches and the refusal comes from the
  // content. The first energy case is off by 10 * 0.001 + 4.0 / 64 = 0.0725; -2.5 lies below -2,
  // the lowest energy per spin on the square lattice.
  const Case cases[] = {
      {"another seed", [](IsingResult* r) { r->unit.seed += 1; }, ISING_E_UNIT},
      {"another temperature", [](IsingResult* r) { r->unit.temperature = 1.9; }, ISING_E_UNIT},
      {"one sweep short", [](IsingResult* r) { r->sweepsDone -= 1; }, ISING_E_UNFINISHED},
      {"a sample missing", [](IsingResult* r) { r->samples -= 1; }, ISING_E_UNFINISHED},
      {"energy ten errors and the allowance off",
       [](IsingResult* r) { r->energy += 10 * 0.001 + 4.0 / 64; }, ISING_E_PHYSICS},
      {"energy below the ground state", [](IsingResult* r) { r->energy = -2.5; }, ISING_E_PHYSICS},
      {"no magnetisation in the ordered phase", [](IsingResult* r) { r->magnetisation = 0.0; },
       ISING_E_PHYSICS},
      {"a NaN error", [](IsingResult* r) { r->energyError = std::nan(""); }, ISING_E_PHYSICS},
      {"a negative specific heat", [](IsingResult* r) { r->specificHeat = -1; }, ISING_E_PHYSICS},
  };
  IsingUnit unit = SampleUnit();
  // At 1.8 the exact magnetisation is about 0.957, so 0 is far outside the error of 0.001. Above
  // the critical temperature 0 would be the right answer.
  unit.temperature = 1.8;
  for (const Case& c : cases) {
    IsingResult result = ExactResult(unit);
    c.change(&result);
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, nullptr), c.expected) << c.what;
  }
  IsingResult result = ExactResult(unit);
  uint8_t bytes[ISING_RESULT_BYTES];
  IsingResultEncode(&result, bytes);
  // Flipped after encoding, so the checksum no longer fits. The last check passes the same damaged
  // bytes one short and gets the length code: length is tested first.
  bytes[100] ^= 4;
  EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes, nullptr), ISING_E_CHECKSUM);
  EXPECT_EQ(IsingResultValidate(&unit, bytes, sizeof bytes - 1, nullptr), ISING_E_LENGTH);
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
       {"unit Ising 64x64 T=2.0000", "sweeps 2500\n", "samples 500\n", "energy -1.745",
        "(exact -1.745", "magnetisation 0.911", "specific_heat 1.000000 +- 0.100000",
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
