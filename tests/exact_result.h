// tests/exact_result.h: results of reference-core units made without running the model: the
// exact values of the infinite lattice stand in for measurements, which every honest run
// reproduces within its errors, so a server takes them as it takes a core's.
#pragma once

#include <cstring>
#include <string>

#include "protocol/ising_unit.h"

namespace ising {

// The measurements of a finished run of the unit `unitBytes` (all zero for bytes that are no
// unit): every sweep and sample done, the exact values with small errors.
inline IsingResult ExactMeasurements(const std::string& unitBytes) {
  IsingResult result;
  memset(&result, 0, sizeof result);
  if (IsingUnitDecode(&result.unit, unitBytes.data(), unitBytes.size()) != 0) return result;
  double temperature = result.unit.temperature;
  result.sweepsDone = IsingUnitTotalSweeps(&result.unit);
  result.samples = IsingUnitSamples(&result.unit);
  result.energy = IsingExactEnergy(temperature);
  result.energyError = 0.01;
  result.magnetisation = IsingExactMagnetisation(temperature);
  result.magnetisationError = 0.01;
  result.specificHeat = 1.0;
  result.specificHeatError = 0.1;
  result.susceptibility = 1.0;
  result.susceptibilityError = 0.1;
  return result;
}

inline std::string Encode(const IsingResult& result) {
  uint8_t bytes[ISING_RESULT_BYTES];
  IsingResultEncode(&result, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// The result of a run of the unit `unitBytes`; the same bytes every time for one unit.
inline std::string ExactResult(const std::string& unitBytes) {
  return Encode(ExactMeasurements(unitBytes));
}

}  // namespace ising
