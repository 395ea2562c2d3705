// The Ising model's unit and result records, their checks and the exact values they are
// measured against.
#include "protocol/ising_unit.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/os_file.h"
#include "lib/security.h"
#include "lib/transform.h"

static const uint8_t UNIT_MAGIC[4] = {'C', 'X', 'I', 'U'};
static const uint8_t RESULT_MAGIC[4] = {'C', 'X', 'I', 'R'};
constexpr size_t UNIT_CHECKED = ISING_UNIT_BYTES - ISING_DIGEST_BYTES;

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

// The version of a record of `length` bytes with `magic`: 0 and the version, or the failure.
static int RecordVersion(const void* bytes, size_t length, const uint8_t magic[4],
                         uint32_t* version) {
  if (bytes == nullptr || length < 8) return ISING_E_LENGTH;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  if (std::memcmp(record, magic, 4) != 0) return ISING_E_MAGIC;
  VarnLoadU32(version, record + 4);
  return 0;
}

// Checks the magic, the version and the closing checksum of a record of `size` bytes.
static int CheckRecord(const void* bytes, size_t length, size_t size, const uint8_t magic[4],
                       uint32_t version) {
  if (bytes == nullptr || length != size) return ISING_E_LENGTH;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  uint32_t recordVersion;
  int status = RecordVersion(bytes, length, magic, &recordVersion);
  if (status != 0) return status;
  if (recordVersion != version) return ISING_E_VERSION;
  uint8_t digest[ISING_DIGEST_BYTES];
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

size_t IsingResultBytes(const IsingResult* result) {
  return result->version == 1 ? ISING_RESULT_V1_BYTES : ISING_RESULT_BYTES;
}

// Offsets of the fields of version 2 that follow the eight figures.
constexpr size_t AT_CORE_VERSION = 140, AT_BINS = 144, AT_BIN_LENGTH = 148, AT_FLAGS = 152,
                 AT_TAU = 156, AT_DIGEST = 172, AT_V1_DIGEST = 140;

void IsingResultEncode(const IsingResult* result, uint8_t* bytes) {
  bool first = result->version == 1;
  std::memcpy(bytes, RESULT_MAGIC, 4);
  VarnSaveU32(bytes + 4, first ? 1 : ISING_RESULT_VERSION);
  IsingUnitEncode(&result->unit, bytes + 8);
  VarnSaveU32(bytes + 68, result->sweepsDone);
  VarnSaveU32(bytes + 72, result->samples);
  const double values[8] = {result->energy,         result->energyError,
                            result->magnetisation,  result->magnetisationError,
                            result->specificHeat,   result->specificHeatError,
                            result->susceptibility, result->susceptibilityError};
  for (int i = 0; i < 8; ++i) SaveDouble(bytes + 76 + 8 * i, values[i]);
  size_t digestAt = AT_V1_DIGEST;
  if (!first) {
    VarnSaveU32(bytes + AT_CORE_VERSION, result->coreVersion);
    VarnSaveU32(bytes + AT_BINS, result->bins);
    VarnSaveU32(bytes + AT_BIN_LENGTH, result->binLength);
    VarnSaveU32(bytes + AT_FLAGS, result->flags);
    SaveDouble(bytes + AT_TAU, result->tauEnergy);
    SaveDouble(bytes + AT_TAU + 8, result->tauMagnetisation);
    digestAt = AT_DIGEST;
  }
  std::memcpy(bytes + digestAt, result->latticeDigest, ISING_DIGEST_BYTES);
  size_t checked = IsingResultBytes(result) - ISING_DIGEST_BYTES;
  IsingDigest(bytes + checked, bytes, checked);
}

int IsingResultDecode(IsingResult* result, const void* bytes, size_t length) {
  uint32_t version = 0;
  int status = RecordVersion(bytes, length, RESULT_MAGIC, &version);
  if (status != 0) return status;
  bool first = version == 1;
  status = CheckRecord(bytes, length, first ? ISING_RESULT_V1_BYTES : ISING_RESULT_BYTES,
                       RESULT_MAGIC, first ? 1 : ISING_RESULT_VERSION);
  if (status != 0) return status;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  IsingResult read = {};
  read.version = version;
  status = IsingUnitDecode(&read.unit, record + 8, ISING_UNIT_BYTES);
  if (status != 0) return status;
  VarnLoadU32(&read.sweepsDone, record + 68);
  VarnLoadU32(&read.samples, record + 72);
  double* values[8] = {
      &read.energy,       &read.energyError,       &read.magnetisation,  &read.magnetisationError,
      &read.specificHeat, &read.specificHeatError, &read.susceptibility, &read.susceptibilityError};
  for (int i = 0; i < 8; ++i) *values[i] = LoadDouble(record + 76 + 8 * i);
  if (first) {
    read.coreVersion = ISING_CORE_VERSION_V1;
    std::memcpy(read.latticeDigest, record + AT_V1_DIGEST, ISING_DIGEST_BYTES);
  } else {
    VarnLoadU32(&read.coreVersion, record + AT_CORE_VERSION);
    VarnLoadU32(&read.bins, record + AT_BINS);
    VarnLoadU32(&read.binLength, record + AT_BIN_LENGTH);
    VarnLoadU32(&read.flags, record + AT_FLAGS);
    read.tauEnergy = LoadDouble(record + AT_TAU);
    read.tauMagnetisation = LoadDouble(record + AT_TAU + 8);
    std::memcpy(read.latticeDigest, record + AT_DIGEST, ISING_DIGEST_BYTES);
  }
  *result = read;
  return 0;
}

// The autocorrelation model. The integrated times of the energy and |m| of the checkerboard
// Metropolis sweep grow like l^2.17 with l the smaller of the side and a few correlation
// lengths (dynamic scaling). The core measured |m|'s time (the longer) at Tc as 10, 42 and 174
// sweeps on 16, 32 and 64 squared, and 2.9 and 9.1 sweeps on 64 squared at T = 2.0 and 2.5;
// the model lies 1.5 to 2.5 times above these, so that units made from it are long enough.
constexpr double TAU_EXPONENT = 2.17;
constexpr double TAU_AMPLITUDE = 0.04;
constexpr double TAU_WIDTHS = 3.0;  // correlation lengths that make up l away from Tc
constexpr double TAU_FLOOR = 2.0;   // sweeps: even uncorrelated phases keep a little memory

double IsingAutocorrelationModel(uint32_t size, double temperature) {
  double width = TAU_WIDTHS * IsingCorrelationLength(temperature);
  double length = width < double(size) ? width : double(size);
  return TAU_FLOOR + TAU_AMPLITUDE * std::pow(length, TAU_EXPONENT);
}

// Measured sweeps in bins of the model's time, and the thermalisation in the model's time: twice
// the bins the analysis needs (the model is a model), and a start that has long forgotten the
// ordered lattice it begins from.
constexpr double CHOSEN_BINS = 2.0 * ISING_BINS_MIN;
constexpr double CHOSEN_THERMALISATION_TAUS = 40.0;

int IsingUnitChoose(IsingUnit* unit, uint32_t size, double temperature, uint32_t sweeps,
                    uint32_t thermalisation, uint32_t interval, uint64_t seed) {
  *unit = IsingUnit{};
  if (interval == 0) return ISING_E_RANGE;
  // Samples are never counted as less than independent: at least half an interval.
  double tau = std::fmax(IsingAutocorrelationModel(size, temperature), 0.5 * interval);
  // Whole intervals, at least the smallest number of measurements and the sweeps asked for.
  double measured = std::fmax(CHOSEN_BINS * ISING_BIN_TAUS * tau, double(sweeps));
  measured = std::fmax(std::ceil(measured / interval), ISING_SAMPLES_MIN) * interval;
  double warm = std::fmax(std::ceil(CHOSEN_THERMALISATION_TAUS * tau), double(thermalisation));
  // NaN (a temperature that is no number) fails here too.
  if (!(measured + warm <= double(UINT32_MAX))) return ISING_E_RANGE;
  return IsingUnitMake(unit, size, temperature, uint32_t(measured), uint32_t(warm), interval, seed,
                       0, 0);
}

double IsingExpectedEnergyError(const IsingUnit* unit, double tau) {
  double energy, specificHeat;
  uint32_t samples = IsingUnitSamples(unit);
  if (samples == 0 || IsingTorusExact(unit->size, unit->temperature, &energy, &specificHeat) != 0)
    return -1;
  double sites = double(unit->size) * unit->size;
  double variance = specificHeat * unit->temperature * unit->temperature / sites;
  // Samples `interval` sweeps apart with correlations exp(-t / tau): 2 tau_int in samples is
  // coth(interval / (2 tau)); independent samples (tau 0) count once.
  double twice = tau > 0 ? 1 / std::tanh(unit->interval / (2 * tau)) : 1;
  return std::sqrt(variance * twice / samples);
}

// Whether `value` lies within [low, high]; false for a NaN.
static bool Within(double value, double low, double high) { return value >= low && value <= high; }

// What a result of format 2 says of its own analysis is consistent with its samples.
static bool SoundAnalysis(const IsingResult* r) {
  if (r->version == 1) return true;
  uint32_t fewest = r->samples < ISING_BINS_MIN ? r->samples : ISING_BINS_MIN;
  if (r->bins < fewest || r->bins > r->samples || r->binLength == 0 ||
      uint64_t(r->bins) * r->binLength > r->samples)
    return false;
  double low = 0.5 * r->unit.interval;  // tau_int is at least half a sample
  return Within(r->tauEnergy, low * 0.999, 1e12) &&
         Within(r->tauMagnetisation, low * 0.999, 1e12) &&
         (r->flags & ~(ISING_TOO_SHORT | ISING_NOT_THERMALISED)) == 0;
}

// Fluctuations a run resolves: a total energy that varies by at least a few excitations
// (Var E >= 64, one flip of an aligned spin changes E by 8). Below that the lattice sits in
// its ground state for most of the run, and errors and variances are counts of rare events.
static bool Fluctuating(const IsingUnit* unit, double specificHeat) {
  double sites = double(unit->size) * unit->size;
  return specificHeat * unit->temperature * unit->temperature * sites >= 64;
}

// The judge's physics: see IsingResultValidate.
static int JudgePhysics(const IsingResult* r, double sigmas) {
  const double errors[4] = {r->energyError, r->magnetisationError, r->specificHeatError,
                            r->susceptibilityError};
  for (double error : errors)
    if (!Within(error, 0.0, 1e6)) return ISING_E_PHYSICS;
  if (!Within(r->energy, -2.0, 2.0) || !Within(r->magnetisation, 0.0, 1.0) ||
      !Within(r->specificHeat, 0.0, 1e9) || !Within(r->susceptibility, 0.0, 1e12) ||
      !SoundAnalysis(r))
    return ISING_E_PHYSICS;
  const IsingUnit* unit = &r->unit;
  double temperature = unit->temperature;
  double energy, specificHeat;
  if (IsingTorusExact(unit->size, temperature, &energy, &specificHeat) != 0) return ISING_E_PHYSICS;
  double independent = IsingExpectedEnergyError(unit, 0);
  double modelled =
      IsingExpectedEnergyError(unit, IsingAutocorrelationModel(unit->size, temperature));
  bool fluctuating = Fluctuating(unit, specificHeat);
  if (r->energyError > 3 * modelled || (fluctuating && r->energyError < 0.5 * independent))
    return ISING_E_ERRORS;
  double energyError = r->energyError > independent ? r->energyError : independent;
  if (!(std::fabs(r->energy - energy) <= sigmas * energyError)) return ISING_E_PHYSICS;
  if (!fluctuating) return 0;
  if (!(std::fabs(r->specificHeat - specificHeat) <= sigmas * r->specificHeatError))
    return ISING_E_PHYSICS;
  if (IsingMagnetisationMeaningful(unit->size, temperature)) {
    double yang = IsingExactMagnetisation(temperature);
    double allowance = yang * std::exp(-double(unit->size) / IsingCorrelationLength(temperature));
    if (!(std::fabs(r->magnetisation - yang) <= sigmas * r->magnetisationError + allowance))
      return ISING_E_PHYSICS;
  }
  return 0;
}

int IsingResultValidate(const IsingUnit* unit, const void* bytes, size_t length, double sigmas,
                        IsingResult* result) {
  IsingResult read = {};
  int status = IsingResultDecode(&read, bytes, length);
  if (status != 0) return status;
  uint8_t expected[ISING_UNIT_BYTES];
  IsingUnitEncode(unit, expected);
  if (std::memcmp(expected, static_cast<const uint8_t*>(bytes) + 8, ISING_UNIT_BYTES) != 0)
    return ISING_E_UNIT;
  if (read.sweepsDone != IsingUnitTotalSweeps(unit) || read.samples != IsingUnitSamples(unit))
    return ISING_E_UNFINISHED;
  if (read.flags & ISING_NOT_THERMALISED) return ISING_E_THERMALISED;
  status = JudgePhysics(&read, sigmas);
  if (status != 0) return status;
  if (result != nullptr) *result = read;
  return 0;
}

int IsingResultDescribe(const IsingResult* result, char* buffer, size_t size) {
  char name[96];
  IsingUnitName(&result->unit, name, sizeof name);
  char digest[2 * ISING_DIGEST_BYTES + 1];
  for (size_t i = 0; i < ISING_DIGEST_BYTES; ++i)
    std::snprintf(digest + 2 * i, 3, "%02x", result->latticeDigest[i]);
  double temperature = result->unit.temperature;
  uint32_t side = result->unit.size;
  double energy = 0, specificHeat = 0;
  IsingTorusExact(side, temperature, &energy, &specificHeat);
  char analysis[256] = "";
  if (result->version != 1)
    std::snprintf(analysis, sizeof analysis,
                  "bins %u of %u samples\n"
                  "tau_energy %.3g sweeps\n"
                  "tau_magnetisation %.3g sweeps\n"
                  "long_enough %s\n"
                  "thermalised %s\n",
                  result->bins, result->binLength, result->tauEnergy, result->tauMagnetisation,
                  (result->flags & ISING_TOO_SHORT) ? "no" : "yes",
                  (result->flags & ISING_NOT_THERMALISED) ? "no" : "yes");
  char yang[96];
  if (IsingMagnetisationMeaningful(side, temperature))
    std::snprintf(yang, sizeof yang, "(exact (infinite lattice) %.6f)",
                  IsingExactMagnetisation(temperature));
  else
    std::snprintf(yang, sizeof yang, "(no exact value for %u x %u at this T)", side, side);
  return std::snprintf(buffer, size,
                       "unit %s\n"
                       "core_version %u\n"
                       "sweeps %u\n"
                       "samples %u\n"
                       "%s"
                       "energy %.6f +- %.6f (exact (%u x %u torus) %.6f)\n"
                       "magnetisation %.6f +- %.6f %s\n"
                       "specific_heat %.6f +- %.6f (exact (%u x %u torus) %.6f)\n"
                       "susceptibility %.6f +- %.6f\n"
                       "lattice_digest %s\n",
                       name, result->coreVersion, result->sweepsDone, result->samples, analysis,
                       result->energy, result->energyError, side, side, energy,
                       result->magnetisation, result->magnetisationError, yang,
                       result->specificHeat, result->specificHeatError, side, side, specificHeat,
                       result->susceptibility, result->susceptibilityError, digest);
}
