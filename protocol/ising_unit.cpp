// The Ising model's unit and result records, their checks and the exact values they are
// measured against.
#include "protocol/ising_unit.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/os_file.h"
#include "lib/security.h"
#include "lib/transform.h"

// Turns units and results into fixed-size records and back, and decides whether a returned result
// can be accepted. Encoders write the fields first and the checksum last; decoders pass
// CheckRecord before reading a field and fill a local copy, so the caller's structure changes only
// on success. A result record embeds the complete unit record, which lets IsingResultValidate
// compare it byte for byte with the unit handed out. Validation then goes on to completeness and
// finally to the physics, measured against the exact formulas at the end.
static const uint8_t UNIT_MAGIC[4] = {'C', 'X', 'I', 'U'};
static const uint8_t RESULT_MAGIC[4] = {'C', 'X', 'I', 'R'};
// Both the number of bytes the checksum covers and the offset where it is stored: 60 - 20 = 40
// here, 180 - 20 = 160 for a result.
constexpr size_t UNIT_CHECKED = ISING_UNIT_BYTES - ISING_DIGEST_BYTES;
constexpr size_t RESULT_CHECKED = ISING_RESULT_BYTES - ISING_DIGEST_BYTES;
constexpr double PI = 3.14159265358979323846;

int IsingDigest(uint8_t digest[ISING_DIGEST_BYTES], const void* bytes, size_t length) {
  VarnHash hash = {};
  VarnTransform stage = {};
  if (VarnTransformInit(&stage, VARN_HASH_SHA1, nullptr, &hash) != 0) return -1;
  int result = VarnTransformData(&stage, bytes, length);
  // The stage is ended even after a failed feed, and `digest` is left untouched unless both steps
  // worked.
  int end = VarnTransformEnd(&stage);
  if (result != 0 || end != 0) return -1;
  std::memcpy(digest, hash.bytes, ISING_DIGEST_BYTES);
  return 0;
}

static void SaveDouble(uint8_t* bytes, double value) {
  uint64_t bits;
  // Copying the bits keeps the value exact, where a conversion to an integer would round it: 1.0
  // is stored as 3F F0 and six zero bytes.
  std::memcpy(&bits, &value, sizeof bits);
  VarnSaveU64(bytes, bits);
}

static double LoadDouble(const uint8_t* bytes) {
  uint64_t bits;
  VarnLoadU64(&bits, bytes);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Checks the magic, the version and the closing checksum of a record of `size` bytes.
static int CheckRecord(const void* bytes, size_t length, size_t size, const uint8_t magic[4],
                       uint32_t version) {
  // The length must match exactly before anything else, because all later reads rely on it.
  if (bytes == nullptr || length != size) return ISING_E_LENGTH;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  if (std::memcmp(record, magic, 4) != 0) return ISING_E_MAGIC;
  uint32_t recordVersion;
  VarnLoadU32(&recordVersion, record + 4);
  if (recordVersion != version) return ISING_E_VERSION;
  uint8_t digest[ISING_DIGEST_BYTES];
  // The digest covers all but the last 20 bytes. A hash that cannot be computed counts as a
  // mismatch too.
  if (IsingDigest(digest, record, size - ISING_DIGEST_BYTES) != 0 ||
      std::memcmp(digest, record + size - ISING_DIGEST_BYTES, ISING_DIGEST_BYTES) != 0)
    return ISING_E_CHECKSUM;
  return 0;
}

uint32_t IsingUnitSamples(const IsingUnit* unit) {
  // The guard allows a call on an unchecked unit. 1000 sweeps at interval 10 give 100 samples.
  return unit->interval == 0 ? 0 : unit->sweeps / unit->interval;
}

// The 32-bit sum cannot wrap for a unit that passed IsingUnitCheck.
uint32_t IsingUnitTotalSweeps(const IsingUnit* unit) { return unit->thermalisation + unit->sweeps; }

int IsingUnitCheck(const IsingUnit* unit) {
  if (unit->size < ISING_SIZE_MIN || unit->size > ISING_SIZE_MAX || unit->size % 2 != 0)
    return ISING_E_RANGE;
  // The comparisons are written so that a NaN fails them.
  if (!(unit->temperature >= ISING_TEMPERATURE_MIN && unit->temperature <= ISING_TEMPERATURE_MAX))
    return ISING_E_RANGE;
  // The zero test must come first, as it guards the remainder. At interval 10, 1005 sweeps fail
  // for the remainder and 10 sweeps for giving a single sample.
  if (unit->interval == 0 || unit->sweeps % unit->interval != 0 ||
      IsingUnitSamples(unit) < ISING_SAMPLES_MIN)
    return ISING_E_RANGE;
  // Adding in 64 bits exposes a sum that would wrap in 32.
  if (uint64_t(unit->thermalisation) + unit->sweeps > UINT32_MAX) return ISING_E_RANGE;
  return 0;
}

int IsingUnitMake(IsingUnit* unit, uint32_t size, double temperature, uint32_t sweeps,
                  uint32_t thermalisation, uint32_t interval, uint64_t seed, double seconds,
                  double updatesPerSecond) {
  *unit = IsingUnit{};
  unit->size = size;
  unit->temperature = temperature;
  unit->thermalisation = thermalisation;
  unit->interval = interval;
  unit->seed = seed;
  // If the sweeps cannot be derived they stay 0, which gives no samples and makes the closing
  // check fail.
  if (sweeps == 0 && interval > 0 && size > 0 && seconds > 0 && updatesPerSecond > 0) {
    // Sweeps that fill the time after thermalisation, whole intervals, never fewer than the
    // smallest number of measurements.
    double total = seconds * updatesPerSecond / (double(size) * size);
    // With size 256, 10 seconds and 65536000 updates per second, the total is 10000 sweeps; after
    // 1000 for thermalisation, interval 100 leaves 90 samples, thus 9000 sweeps. Too short a time
    // makes this negative, and the minimum is used instead.
    double measured = (total - thermalisation) / interval;
    double samples = measured < ISING_SAMPLES_MIN ? ISING_SAMPLES_MIN : std::floor(measured);
    // Tested as doubles before the cast, since converting a value too large for uint32_t is
    // undefined.
    if (samples * interval <= double(UINT32_MAX - thermalisation)) {
      sweeps = uint32_t(samples) * interval;
    }
  }
  unit->sweeps = sweeps;
  return IsingUnitCheck(unit);
}

void IsingUnitName(const IsingUnit* unit, char* buffer, size_t size) {
  std::snprintf(buffer, size, "Ising %ux%u T=%.4f seed %llu", unit->size, unit->size,
                unit->temperature, static_cast<unsigned long long>(unit->seed));
}

void IsingUnitEncode(const IsingUnit* unit, uint8_t* bytes) {
  std::memcpy(bytes, UNIT_MAGIC, 4);
  VarnSaveU32(bytes + 4, ISING_UNIT_VERSION);
  VarnSaveU32(bytes + 8, unit->size);
  VarnSaveU32(bytes + 12, unit->sweeps);
  VarnSaveU32(bytes + 16, unit->thermalisation);
  VarnSaveU32(bytes + 20, unit->interval);
  SaveDouble(bytes + 24, unit->temperature);
  VarnSaveU64(bytes + 32, unit->seed);
  // Has to follow every field, as it hashes bytes 0 to 39 as they stand.
  IsingDigest(bytes + UNIT_CHECKED, bytes, UNIT_CHECKED);
}

int IsingUnitDecode(IsingUnit* unit, const void* bytes, size_t length) {
  int result = CheckRecord(bytes, length, ISING_UNIT_BYTES, UNIT_MAGIC, ISING_UNIT_VERSION);
  if (result != 0) return result;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  IsingUnit read = {};
  VarnLoadU32(&read.size, record + 8);
  VarnLoadU32(&read.sweeps, record + 12);
  VarnLoadU32(&read.thermalisation, record + 16);
  VarnLoadU32(&read.interval, record + 20);
  read.temperature = LoadDouble(record + 24);
  VarnLoadU64(&read.seed, record + 32);
  // A matching checksum shows only that the bytes are intact, so the limits are checked
  // separately.
  result = IsingUnitCheck(&read);
  if (result != 0) return result;
  *unit = read;
  return 0;
}

void IsingResultEncode(const IsingResult* result, uint8_t* bytes) {
  std::memcpy(bytes, RESULT_MAGIC, 4);
  VarnSaveU32(bytes + 4, ISING_RESULT_VERSION);
  // The nested record keeps its own magic and checksum and fills bytes 8 to 67.
  IsingUnitEncode(&result->unit, bytes + 8);
  VarnSaveU32(bytes + 68, result->sweepsDone);
  VarnSaveU32(bytes + 72, result->samples);
  // This order is the file layout and must match the pointer list in IsingResultDecode. The last
  // value starts at 76 + 56 = 132 and ends where the lattice digest begins.
  const double values[8] = {result->energy,         result->energyError,
                            result->magnetisation,  result->magnetisationError,
                            result->specificHeat,   result->specificHeatError,
                            result->susceptibility, result->susceptibilityError};
  for (int i = 0; i < 8; ++i) SaveDouble(bytes + 76 + 8 * i, values[i]);
  std::memcpy(bytes + 140, result->latticeDigest, ISING_DIGEST_BYTES);
  IsingDigest(bytes + RESULT_CHECKED, bytes, RESULT_CHECKED);
}

int IsingResultDecode(IsingResult* result, const void* bytes, size_t length) {
  int status = CheckRecord(bytes, length, ISING_RESULT_BYTES, RESULT_MAGIC, ISING_RESULT_VERSION);
  if (status != 0) return status;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  IsingResult read = {};
  // The nested unit reports the same codes as the outer record, so a status does not tell which of
  // the two failed.
  status = IsingUnitDecode(&read.unit, record + 8, ISING_UNIT_BYTES);
  if (status != 0) return status;
  VarnLoadU32(&read.sweepsDone, record + 68);
  VarnLoadU32(&read.samples, record + 72);
  double* values[8] = {
      &read.energy,       &read.energyError,       &read.magnetisation,  &read.magnetisationError,
      &read.specificHeat, &read.specificHeatError, &read.susceptibility, &read.susceptibilityError};
  for (int i = 0; i < 8; ++i) *values[i] = LoadDouble(record + 76 + 8 * i);
  std::memcpy(read.latticeDigest, record + 140, ISING_DIGEST_BYTES);
  *result = read;
  return 0;
}

// Whether `value` lies within [low, high]; false for a NaN.
static bool Within(double value, double low, double high) { return value >= low && value <= high; }

// Checks a result's numbers: possible values, sane errors, and agreement with the exact
// infinite-lattice values where a finite lattice approaches them (the energy everywhere, the
// magnetisation away from the critical region), within five errors and an allowance of order
// 1/L for the lattice's finite size.
static bool PlausiblePhysics(const IsingResult* result) {
  const double errors[4] = {result->energyError, result->magnetisationError,
                            result->specificHeatError, result->susceptibilityError};
  // This must precede the comparisons below: with a NaN error their limit would be NaN, the test
  // would be false and any value would pass.
  for (double error : errors)
    if (!Within(error, 0.0, 1e6)) return false;
  // Each spin accounts for two bonds of energy -1 or +1, hence the range from -2 to 2.
  if (!Within(result->energy, -2.0, 2.0) || !Within(result->magnetisation, 0.0, 1.0) ||
      !Within(result->specificHeat, 0.0, 1e9) || !Within(result->susceptibility, 0.0, 1e12))
    return false;
  double temperature = result->unit.temperature;
  double size = result->unit.size;
  // For size 256 and an error of 0.001 the allowed distance is 0.005 + 0.015625, about 0.0206.
  if (std::fabs(result->energy - IsingExactEnergy(temperature)) >
      5 * result->energyError + 4.0 / size)
    return false;
  // The limits are about 2.042 and 2.950. At a temperature of 2.5, between them, the magnetisation
  // is held only to its range of 0 to 1.
  bool ordered = temperature <= 0.9 * ISING_CRITICAL_TEMPERATURE;
  bool disordered = temperature >= 1.3 * ISING_CRITICAL_TEMPERATURE;
  if ((ordered || disordered) &&
      std::fabs(result->magnetisation - IsingExactMagnetisation(temperature)) >
          5 * result->magnetisationError + 8.0 / size)
    return false;
  return true;
}

int IsingResultValidate(const IsingUnit* unit, const void* bytes, size_t length,
                        IsingResult* result) {
  IsingResult read = {};
  int status = IsingResultDecode(&read, bytes, length);
  if (status != 0) return status;
  uint8_t expected[ISING_UNIT_BYTES];
  IsingUnitEncode(unit, expected);
  // Comparing encoded bytes covers every parameter at once, with the temperature matched bit for
  // bit.
  if (std::memcmp(expected, static_cast<const uint8_t*>(bytes) + 8, ISING_UNIT_BYTES) != 0)
    return ISING_E_UNIT;
  // Any difference is refused, so a surplus of sweeps or samples fails as well.
  if (read.sweepsDone != IsingUnitTotalSweeps(unit) || read.samples != IsingUnitSamples(unit))
    return ISING_E_UNFINISHED;
  if (!PlausiblePhysics(&read)) return ISING_E_PHYSICS;
  if (result != nullptr) *result = read;
  return 0;
}

int IsingResultDescribe(const IsingResult* result, char* buffer, size_t size) {
  char name[96];
  IsingUnitName(&result->unit, name, sizeof name);
  char digest[2 * ISING_DIGEST_BYTES + 1];
  // Each pass writes two digits and a NUL that the next one overwrites; the last NUL takes the
  // array's extra byte.
  for (size_t i = 0; i < ISING_DIGEST_BYTES; ++i)
    std::snprintf(digest + 2 * i, 3, "%02x", result->latticeDigest[i]);
  double temperature = result->unit.temperature;
  return std::snprintf(buffer, size,
                       "unit %s\n"
                       "sweeps %u\n"
                       "samples %u\n"
                       "energy %.6f +- %.6f (exact %.6f)\n"
                       "magnetisation %.6f +- %.6f (exact %.6f)\n"
                       "specific_heat %.6f +- %.6f\n"
                       "susceptibility %.6f +- %.6f\n"
                       "lattice_digest %s\n",
                       name, result->sweepsDone, result->samples, result->energy,
                       result->energyError, IsingExactEnergy(temperature), result->magnetisation,
                       result->magnetisationError, IsingExactMagnetisation(temperature),
                       result->specificHeat, result->specificHeatError, result->susceptibility,
                       result->susceptibilityError, digest);
}

// Complete elliptic integral of the first kind K(k), by the arithmetic-geometric mean.
static double EllipticK(double k) {
  // Needs k below 1, which IsingExactEnergy ensures. The two means close in on each other very
  // quickly; the cap of 64 ends the loop if rounding keeps them apart. For k = 0 they are equal at
  // once and the result is PI / 2.
  double a = 1.0;
  double b = std::sqrt(1.0 - k * k);
  for (int i = 0; i < 64 && std::fabs(a - b) > 1e-16 * a; ++i) {
    // Held aside because the geometric mean on the next line still needs the old `a`.
    double mean = 0.5 * (a + b);
    b = std::sqrt(a * b);
    a = mean;
  }
  return PI / (2.0 * a);
}

double IsingExactEnergy(double temperature) {
  double beta2 = 2.0 / temperature;
  double t = std::tanh(beta2);
  // This modulus is largest, 1, where sinh(2 / T) is 1, which is the critical temperature, and
  // falls off on both sides.
  double k = 2.0 * std::sinh(beta2) / (std::cosh(beta2) * std::cosh(beta2));
  // At Tc the modulus reaches 1, where K diverges but its factor 2 tanh^2 - 1 vanishes faster.
  double weight = 2.0 * t * t - 1.0;
  // Rounding can bring k to 1 or just above, where the root in EllipticK would fail. Dropping the
  // term leaves the critical energy, -sqrt 2 or about -1.4142.
  double elliptic = k >= 1.0 ? 0.0 : weight * EllipticK(k);
  // At T = 0.1, t is almost 1 and k almost 0, so `elliptic` is PI / 2 and the energy is -2, all
  // spins aligned.
  return -(1.0 / t) * (1.0 + (2.0 / PI) * elliptic);
}

double IsingExactMagnetisation(double temperature) {
  // Above the critical temperature sinh falls below 1, and the power of a negative number would be
  // NaN.
  if (temperature >= ISING_CRITICAL_TEMPERATURE) return 0.0;
  double s = std::sinh(2.0 / temperature);
  // At T = 2, s is about 1.1752 and its fourth power 1.9075, so the result is 0.4757 to the power
  // 1/8, about 0.911.
  return std::pow(1.0 - 1.0 / (s * s * s * s), 0.125);
}
