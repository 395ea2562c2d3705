// The reference core's work units and results: the two-dimensional Ising model (square lattice,
// periodic, J = 1, no field) at one temperature, simulated by Metropolis sweeps. The server makes
// units and checks results with these functions; the core reads units and writes results.
//
// Both files are fixed-size records of big-endian fields that end in a SHA-1 checksum of every
// byte before it. Reals are IEEE-754 doubles stored as their 64-bit pattern.
//
// Unit (ISING_UNIT_BYTES):
//   0 "CXIU"  4 version  8 size  12 sweeps  16 thermalisation  20 interval
//   24 temperature  32 seed (u64)  40 SHA-1 of bytes 0-39
// Result, version 2 (ISING_RESULT_BYTES):
//   0 "CXIR"  4 version  8 the unit's 60 bytes  68 sweeps done  72 samples
//   76 energy, its error, |magnetisation|, its error, specific heat, its error,
//      susceptibility, its error (8 doubles)  140 the core's version  144 bins
//   148 bin length in samples  152 flags  156 autocorrelation time of the energy, and
//   164 of |magnetisation|, in sweeps (doubles)  172 SHA-1 of the final lattice
//   192 SHA-1 of bytes 0-191
// Result, version 1 (ISING_RESULT_V1_BYTES), still read: the same up to 140, then the SHA-1 of
//   the final lattice and at 160 the SHA-1 of bytes 0-159; it names no core version.
// Energy and magnetisation are per spin; the specific heat is N (<e^2> - <e>^2) / T^2 and the
// susceptibility N (<m^2> - <|m|>^2) / T, with N the number of spins and e, m per spin. Errors
// are one standard error from the spread of the bins of the measured series (the specific heat
// and the susceptibility bias-corrected by the jackknife); each bin is at least
// ISING_BIN_TAUS autocorrelation times long unless the flags say the run was too short.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/ising_exact.h"

constexpr uint32_t ISING_UNIT_VERSION = 1;
constexpr uint32_t ISING_RESULT_VERSION = 2;
constexpr size_t ISING_UNIT_BYTES = 60;
constexpr size_t ISING_RESULT_BYTES = 212;
constexpr size_t ISING_RESULT_V1_BYTES = 180;

// The reference core's own version (200 is 2.00), which its results carry. A result of format
// version 1 carries none: it was written by the reference core 1.x and counts as
// ISING_CORE_VERSION_V1.
constexpr uint32_t ISING_CORE_VERSION = 200;
constexpr uint32_t ISING_CORE_VERSION_V1 = 100;

// Flags of a result.
constexpr uint32_t ISING_TOO_SHORT = 1;        // bins shorter than ISING_BIN_TAUS times tau
constexpr uint32_t ISING_NOT_THERMALISED = 2;  // the measured series still drifted

// The error analysis: bins at least this many integrated autocorrelation times long, and at
// least ISING_BINS_MIN of them.
constexpr double ISING_BIN_TAUS = 20.0;
constexpr uint32_t ISING_BINS_MIN = 16;
// The judge's default tolerance in errors.
constexpr double ISING_JUDGE_SIGMAS = 6.0;
constexpr size_t ISING_DIGEST_BYTES = 20;

// Limits of a unit's parameters.
constexpr uint32_t ISING_SIZE_MIN = 4;  // side of the lattice; even
constexpr uint32_t ISING_SIZE_MAX = 16384;
constexpr uint32_t ISING_SAMPLES_MIN = 2;  // measurements (sweeps / interval)
constexpr double ISING_TEMPERATURE_MIN = 0.1;
constexpr double ISING_TEMPERATURE_MAX = 100.0;

// Results of the decoding and checking functions.
constexpr int ISING_E_LENGTH = -1;        // not the record's length
constexpr int ISING_E_MAGIC = -2;         // not this kind of record
constexpr int ISING_E_VERSION = -3;       // a version this code does not know
constexpr int ISING_E_CHECKSUM = -4;      // the checksum does not match the bytes
constexpr int ISING_E_RANGE = -5;         // a parameter outside its limits
constexpr int ISING_E_UNIT = -6;          // a result of another unit
constexpr int ISING_E_UNFINISHED = -7;    // fewer sweeps or samples than the unit asks for
constexpr int ISING_E_PHYSICS = -8;       // measurements impossible or far from the exact values
constexpr int ISING_E_ERRORS = -9;        // error bars outside what the unit's length allows
constexpr int ISING_E_THERMALISED = -10;  // the result says its run was not thermalised

// One work unit.
struct IsingUnit {
  uint32_t size;            // side L of the L x L lattice
  uint32_t sweeps;          // measured sweeps after thermalisation
  uint32_t thermalisation;  // sweeps before the first measurement
  uint32_t interval;        // sweeps from one measurement to the next
  double temperature;       // in units of J / k
  uint64_t seed;            // key of the random numbers
};

// What a finished run measured.
struct IsingResult {
  uint32_t version;                          // its format: ISING_RESULT_VERSION or 1
  IsingUnit unit;                            // the unit it answers
  uint32_t sweepsDone;                       // thermalisation + sweeps when finished
  uint32_t samples;                          // measurements taken
  double energy, energyError;                // per spin
  double magnetisation, magnetisationError;  // |M| per spin
  double specificHeat, specificHeatError;
  double susceptibility, susceptibilityError;
  uint32_t coreVersion;                       // of the core that wrote it
  uint32_t bins;                              // the bins the errors come from (0: not known)
  uint32_t binLength;                         // samples in a bin (the shortest)
  uint32_t flags;                             // ISING_TOO_SHORT, ISING_NOT_THERMALISED
  double tauEnergy, tauMagnetisation;         // integrated autocorrelation times in sweeps
  uint8_t latticeDigest[ISING_DIGEST_BYTES];  // SHA-1 of the final lattice
};

// The model of the integrated autocorrelation time, in sweeps, of the slower of the energy and
// |m| under the core's Metropolis sweep on the L x L torus at `temperature`: it grows like
// min(L, a xi)^2.17 with the correlation length xi, and is meant to lie above the measured times.
double IsingAutocorrelationModel(uint32_t size, double temperature);
// Fills `unit` with sweeps and thermalisation long enough for honest errors at (size,
// temperature) by the autocorrelation model, never below `sweeps` and `thermalisation`: at
// least ISING_BINS_MIN bins of ISING_BIN_TAUS times the model's time, with a margin, and a
// thermalisation of many times it. 0, or ISING_E_RANGE.
int IsingUnitChoose(IsingUnit* unit, uint32_t size, double temperature, uint32_t sweeps,
                    uint32_t thermalisation, uint32_t interval, uint64_t seed);
// The energy error a run of `unit` should report when its autocorrelation time is `tau` sweeps,
// from the exact specific heat of the torus; -1 when it cannot be had.
double IsingExpectedEnergyError(const IsingUnit* unit, double tau);

// Fills `unit`; with `sweeps` 0 they are chosen so that the unit runs about `seconds` at
// `updatesPerSecond` site updates per second (at least ISING_SAMPLES_MIN measurements). 0, or
// ISING_E_RANGE when the parameters make no valid unit.
int IsingUnitMake(IsingUnit* unit, uint32_t size, double temperature, uint32_t sweeps,
                  uint32_t thermalisation, uint32_t interval, uint64_t seed, double seconds,
                  double updatesPerSecond);
// 0 when every parameter is within its limits, else ISING_E_RANGE.
int IsingUnitCheck(const IsingUnit* unit);
// Number of measurements a run of `unit` takes.
uint32_t IsingUnitSamples(const IsingUnit* unit);
// Sweeps of a whole run: thermalisation + sweeps.
uint32_t IsingUnitTotalSweeps(const IsingUnit* unit);
// The unit's name as the progress record shows it, e.g. "Ising 256x256 T=2.0000 seed 7".
void IsingUnitName(const IsingUnit* unit, char* buffer, size_t size);

// Writes the unit's ISING_UNIT_BYTES bytes.
void IsingUnitEncode(const IsingUnit* unit, uint8_t* bytes);
// Reads a unit: 0, ISING_E_LENGTH, ISING_E_MAGIC, ISING_E_VERSION, ISING_E_CHECKSUM or
// ISING_E_RANGE.
int IsingUnitDecode(IsingUnit* unit, const void* bytes, size_t length);

// Bytes of the result's record in its version: ISING_RESULT_BYTES, or ISING_RESULT_V1_BYTES.
size_t IsingResultBytes(const IsingResult* result);
// Writes the result's IsingResultBytes bytes in its version (0 is taken as the current one).
void IsingResultEncode(const IsingResult* result, uint8_t* bytes);
// Reads a result of either version: 0, ISING_E_LENGTH, ISING_E_MAGIC, ISING_E_VERSION,
// ISING_E_CHECKSUM, or the unit's decoding failure.
int IsingResultDecode(IsingResult* result, const void* bytes, size_t length);
// Decodes the result and judges it against `unit`: it answers that unit and ran all its
// sweeps (else ISING_E_UNIT, ISING_E_UNFINISHED); it does not say that its run was not
// thermalised (ISING_E_THERMALISED); its energy error lies within what the unit's length
// allows, from half the error of independent samples to three times the error the
// autocorrelation model predicts (ISING_E_ERRORS); and its figures are possible, its energy
// and specific heat within `sigmas` errors of the exact values of the L x L torus, and its
// |m| within `sigmas` errors of Yang's where the lattice is wide enough for that to hold
// (ISING_E_PHYSICS). 0, or the first failure. `result` may be null.
int IsingResultValidate(const IsingUnit* unit, const void* bytes, size_t length, double sigmas,
                        IsingResult* result);
// Writes a readable account of the result (one "name value" line per quantity, with the exact
// values for comparison) into `buffer`; returns the length it needed, as snprintf does.
int IsingResultDescribe(const IsingResult* result, char* buffer, size_t size);

// SHA-1 of `length` bytes into `digest`: 0, or -1 when the hash could not be had.
int IsingDigest(uint8_t digest[ISING_DIGEST_BYTES], const void* bytes, size_t length);
