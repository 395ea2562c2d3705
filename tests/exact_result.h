// tests/exact_result.h: results of reference-core units made without running the model: the
// exact values of the unit's torus stand in for measurements, with the errors the unit's length
// gives by the autocorrelation model, which every honest run reproduces within its errors, so a
// server takes them as it takes a core's.
#pragma once

#include <cstring>
#include <string>

#include "protocol/ising_unit.h"

namespace ising {

// The measurements of a finished run of the unit `unitBytes` (all zero for bytes that are no
// unit): every sweep and sample done, the exact values with the errors its length gives.
inline IsingResult ExactMeasurements(const std::string& unitBytes) {
  IsingResult result;
  memset(&result, 0, sizeof result);
  if (IsingUnitDecode(&result.unit, unitBytes.data(), unitBytes.size()) != 0) return result;
  const IsingUnit& unit = result.unit;
  double temperature = unit.temperature;
  result.version = ISING_RESULT_VERSION;
  result.coreVersion = ISING_CORE_VERSION;
  result.sweepsDone = IsingUnitTotalSweeps(&unit);
  result.samples = IsingUnitSamples(&unit);
  double tau = IsingAutocorrelationModel(unit.size, temperature);
  if (tau < 0.5 * unit.interval) tau = 0.5 * unit.interval;
  double energy = 0, specificHeat = 0;
  IsingTorusExact(unit.size, temperature, &energy, &specificHeat);
  result.energy = energy;
  result.energyError = IsingExpectedEnergyError(&unit, tau);
  result.magnetisation = IsingExactMagnetisation(temperature);
  result.magnetisationError = 0.01;
  result.specificHeat = specificHeat;
  result.specificHeatError = 0.1 * specificHeat;
  result.susceptibility = 1.0;
  result.susceptibilityError = 0.1;
  result.bins = result.samples < ISING_BINS_MIN ? result.samples : ISING_BINS_MIN;
  result.binLength = result.bins > 0 ? result.samples / result.bins : 0;
  result.tauEnergy = tau;
  result.tauMagnetisation = tau;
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
