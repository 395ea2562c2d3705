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
// Result (ISING_RESULT_BYTES):
//   0 "CXIR"  4 version  8 the unit's 60 bytes  68 sweeps done  72 samples
//   76 energy, its error, |magnetisation|, its error, specific heat, its error,
//      susceptibility, its error (8 doubles)  140 SHA-1 of the final lattice
//   160 SHA-1 of bytes 0-159
// Energy and magnetisation are per spin; the specific heat is N (<e^2> - <e>^2) / T^2 and the
// susceptibility N (<m^2> - <|m|>^2) / T, with N the number of spins and e, m per spin. Errors
// are one standard error from the spread of the bins of the measured series.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t ISING_UNIT_VERSION = 1;
constexpr uint32_t ISING_RESULT_VERSION = 1;
constexpr size_t ISING_UNIT_BYTES = 60;
constexpr size_t ISING_RESULT_BYTES = 180;
constexpr size_t ISING_DIGEST_BYTES = 20;

// Limits of a unit's parameters.
constexpr uint32_t ISING_SIZE_MIN = 4;  // side of the lattice; even
constexpr uint32_t ISING_SIZE_MAX = 16384;
constexpr uint32_t ISING_SAMPLES_MIN = 2;  // measurements (sweeps / interval)
constexpr double ISING_TEMPERATURE_MIN = 0.1;
constexpr double ISING_TEMPERATURE_MAX = 100.0;

// Onsager's critical temperature 2 / ln(1 + sqrt 2).
constexpr double ISING_CRITICAL_TEMPERATURE = 2.269185314213022;

// Results of the decoding and checking functions.
constexpr int ISING_E_LENGTH = -1;      // not the record's length
constexpr int ISING_E_MAGIC = -2;       // not this kind of record
constexpr int ISING_E_VERSION = -3;     // a version this code does not know
constexpr int ISING_E_CHECKSUM = -4;    // the checksum does not match the bytes
constexpr int ISING_E_RANGE = -5;       // a parameter outside its limits
constexpr int ISING_E_UNIT = -6;        // a result of another unit
constexpr int ISING_E_UNFINISHED = -7;  // fewer sweeps or samples than the unit asks for
constexpr int ISING_E_PHYSICS = -8;     // measurements impossible or far from the exact values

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
  IsingUnit unit;                            // the unit it answers
  uint32_t sweepsDone;                       // thermalisation + sweeps when finished
  uint32_t samples;                          // measurements taken
  double energy, energyError;                // per spin
  double magnetisation, magnetisationError;  // |M| per spin
  double specificHeat, specificHeatError;
  double susceptibility, susceptibilityError;
  uint8_t latticeDigest[ISING_DIGEST_BYTES];  // SHA-1 of the final lattice
};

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

// Writes the result's ISING_RESULT_BYTES bytes.
void IsingResultEncode(const IsingResult* result, uint8_t* bytes);
// Reads a result: 0, ISING_E_LENGTH, ISING_E_MAGIC, ISING_E_VERSION, ISING_E_CHECKSUM, or the
// unit's decoding failure.
int IsingResultDecode(IsingResult* result, const void* bytes, size_t length);
// Decodes the result and checks it against `unit`: it answers that unit, ran all its sweeps,
// and its measurements are possible and agree with the exact values of the infinite lattice
// within their errors and a finite-size allowance. 0, a decoding failure, ISING_E_UNIT,
// ISING_E_UNFINISHED or ISING_E_PHYSICS. `result` may be null.
int IsingResultValidate(const IsingUnit* unit, const void* bytes, size_t length,
                        IsingResult* result);
// Writes a readable account of the result (one "name value" line per quantity, with the exact
// values for comparison) into `buffer`; returns the length it needed, as snprintf does.
int IsingResultDescribe(const IsingResult* result, char* buffer, size_t size);

// Exact energy per spin of the infinite lattice at `temperature` (Onsager).
double IsingExactEnergy(double temperature);
// Exact spontaneous magnetisation per spin of the infinite lattice (Yang): 0 from Tc up.
double IsingExactMagnetisation(double temperature);

// SHA-1 of `length` bytes into `digest`: 0, or -1 when the hash could not be had.
int IsingDigest(uint8_t digest[ISING_DIGEST_BYTES], const void* bytes, size_t length);
