// The units of the reference core: the Ising model at a temperature from a fixed ladder across
// the critical point, each with a seed of its own and as many sweeps as its temperature needs
// for honest errors (the autocorrelation model).
#include "server/units.h"

#include <random>

#include "lib/os_file.h"
#include "protocol/ising_unit.h"

namespace {

constexpr uint32_t ISING_CORE_TYPE = 0xa2;

// Temperatures in turn: the ordered phase, around the transition, the disordered phase.
const double TEMPERATURES[] = {1.5, 1.8, 2.0, 2.1, 2.2, 2.25, 2.3, 2.4, 2.6, 3.0, 3.5};

int IsingMake(const ServerSettings* settings, uint64_t serial, std::string* unit) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  IsingUnit made;
  double temperature = TEMPERATURES[serial % (sizeof TEMPERATURES / sizeof TEMPERATURES[0])];
  if (IsingUnitChoose(&made, settings->unitSize, temperature, settings->unitSweeps,
                      settings->unitThermalisation, settings->unitInterval, random()) != 0)
    return -1;
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&made, bytes);
  unit->assign(reinterpret_cast<char*>(bytes), sizeof bytes);
  return 0;
}

int Verdict(int status) {
  if (status == 0) return UNIT_RESULT_GOOD;
  return status == ISING_E_CHECKSUM ? UNIT_RESULT_BAD_DIGEST : UNIT_RESULT_BAD_FORMAT;
}

int IsingInspect(const std::string& result, UnitResultFacts* facts) {
  IsingResult read;
  int status = IsingResultDecode(&read, result.data(), result.size());
  if (status != 0) return Verdict(status);
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&read.unit, bytes);
  facts->unit.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
  // The version of the core that wrote it (for format 1, which names none, that of the
  // reference core 1.x).
  facts->coreVersion = read.coreVersion;
  return UNIT_RESULT_GOOD;
}

int IsingJudge(const ServerSettings* settings, const std::string& unit, const std::string& result) {
  IsingUnit decoded;
  if (IsingUnitDecode(&decoded, unit.data(), unit.size()) != 0) return UNIT_RESULT_BAD_FORMAT;
  return Verdict(IsingResultValidate(&decoded, result.data(), result.size(),
                                     double(settings->judgeSigmas), nullptr));
}

const UnitKind ISING = {ISING_CORE_TYPE, "Calyxa Ising Core", IsingMake, IsingInspect, IsingJudge};

}  // namespace

const UnitKind* UnitKindForWork(void) { return &ISING; }
