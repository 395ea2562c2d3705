// The units of the reference core (the Ising model at a temperature from a fixed ladder across
// the critical point, each with a seed of its own and as many sweeps as its temperature needs
// for honest errors, by the autocorrelation model), and the kinds of unit whose make and judge
// commands the configuration names.
#include "server/units.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>

#include "lib/os_file.h"
#include "protocol/ising_unit.h"
#include "server/commands.h"
#include "server/trust.h"

namespace {

constexpr uint32_t ISING_CORE_TYPE = 0xa2;

// Temperatures in turn: the ordered phase, around the transition, the disordered phase.
const double TEMPERATURES[] = {1.5, 1.8, 2.0, 2.1, 2.2, 2.25, 2.3, 2.4, 2.6, 3.0, 3.5};

// Largest unit a make command may write: the largest work packet a client takes by default.
constexpr size_t COMMAND_UNIT_MAX = 10484736;
// Longest reason kept from a judge's output, and the most of its output read.
constexpr size_t REASON_MAX = 200;
constexpr size_t JUDGE_OUTPUT_MAX = 65536;
// Exit status of a judge that refuses the result; any other but 0 is a judge that failed.
constexpr int JUDGE_REFUSES = 1;

// With a project key, the low half of a unit's seed is the key's tag over the rest of the unit
// (its bytes before the checksum, with that half zero): a unit no server of the project made
// cannot be named by a result the project takes.
uint32_t IsingTag(const TrustKey* key, IsingUnit unit) {
  unit.seed &= 0xFFFFFFFF00000000ull;
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, bytes);
  return TrustTag(key, bytes, ISING_UNIT_BYTES - ISING_DIGEST_BYTES);
}

bool IsingIssued(const ServerSettings* settings, const std::string& unit) {
  TrustKey key;
  IsingUnit decoded;
  if (TrustStart(settings->projectKey, &key) != 0 || !key.set ||
      IsingUnitDecode(&decoded, unit.data(), unit.size()) != 0)
    return false;
  return static_cast<uint32_t>(decoded.seed) == IsingTag(&key, decoded);
}

int IsingMake(const UnitKind*, const ServerSettings* settings, uint64_t serial, std::string* unit,
              std::string* why) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  IsingUnit made;
  double temperature = TEMPERATURES[serial % (sizeof TEMPERATURES / sizeof TEMPERATURES[0])];
  if (IsingUnitChoose(&made, settings->unitSize, temperature, settings->unitSweeps,
                      settings->unitThermalisation, settings->unitInterval, random()) != 0) {
    *why = "the unit settings make no Ising unit";
    return -1;
  }
  TrustKey key;
  if (TrustStart(settings->projectKey, &key) == 0 && key.set)
    made.seed = (made.seed & 0xFFFFFFFF00000000ull) | IsingTag(&key, made);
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

int IsingJudge(const UnitKind*, const ServerSettings* settings, const std::string& unit,
               const std::string& result, std::string* reason) {
  IsingUnit decoded;
  if (IsingUnitDecode(&decoded, unit.data(), unit.size()) != 0) {
    *reason = "the unit cannot be read";
    return UNIT_RESULT_BAD_FORMAT;
  }
  int status = IsingResultValidate(&decoded, result.data(), result.size(),
                                   double(settings->judgeSigmas), nullptr);
  switch (status) {
    case 0:
      break;
    case ISING_E_CHECKSUM:
      *reason = "the result's checksum does not match";
      break;
    case ISING_E_UNIT:
      *reason = "the result answers another unit";
      break;
    case ISING_E_UNFINISHED:
      *reason = "the result did not run all its unit's sweeps";
      break;
    case ISING_E_THERMALISED:
      *reason = "the result's run was not thermalised";
      break;
    case ISING_E_ERRORS:
      *reason = "the result's error bars are not what its unit's length gives";
      break;
    case ISING_E_PHYSICS:
      *reason = "the result's measurements are impossible or far from the exact values";
      break;
    default:
      *reason = "the result cannot be read";
  }
  return Verdict(status);
}

// Describes how a command ended, when it did not end by exiting.
std::string Failure(const char* what, const CommandOutcome& outcome, uint32_t timeout) {
  char text[160];
  if (outcome.started != 0)
    snprintf(text, sizeof text, "the %s command cannot be started: %s", what,
             strerror(outcome.started));
  else if (outcome.timedOut)
    snprintf(text, sizeof text, "the %s command did not finish in %u seconds", what, timeout);
  else if (outcome.outputTooLarge)
    snprintf(text, sizeof text, "the %s command wrote too much", what);
  else if (outcome.exitStatus < 0)
    snprintf(text, sizeof text, "the %s command was ended by a signal", what);
  else
    snprintf(text, sizeof text, "the %s command exited with status %d", what, outcome.exitStatus);
  return text;
}

// A command kind's unit: what its make command writes, with the unit's number in CLX_UNIT.
int CommandMake(const UnitKind* kind, const ServerSettings*, uint64_t serial, std::string* unit,
                std::string* why) {
  const CoreKindSettings& commands = *kind->commands;
  CommandDirectory directory;
  char number[24];
  snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(serial));
  CommandOutcome outcome = RunCommand(commands.make, directory.path(), "CLX_UNIT", number,
                                      commands.timeout, COMMAND_UNIT_MAX, unit);
  if (outcome.started == 0 && outcome.exitStatus == 0 && !unit->empty()) return 0;
  *why = outcome.started == 0 && outcome.exitStatus == 0
             ? "the make command wrote no unit"
             : Failure("make", outcome, commands.timeout);
  unit->clear();
  return -1;
}

// The first line of a judge's output, printable and short.
std::string ReasonOf(const std::string& output) {
  std::string reason;
  for (char c : output) {
    if (c == '\n' || reason.size() == REASON_MAX) break;
    reason.push_back(c >= 32 && c < 127 ? c : '?');
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

// A command kind's judge, run where the unit and the result lie as wudata.dat and
// wuresults.dat: exit status 0 accepts, 1 refuses with the reason it prints; anything else is a
// judge that failed, and the result stays with its client for another try.
int CommandJudge(const UnitKind* kind, const ServerSettings*, const std::string& unit,
                 const std::string& result, std::string* reason) {
  const CoreKindSettings& commands = *kind->commands;
  CommandDirectory directory;
  if (directory.Write("wudata.dat", unit) != 0 || directory.Write("wuresults.dat", result) != 0) {
    *reason = "the unit and result cannot be laid out for the judge";
    return UNIT_RESULT_UNJUDGED;
  }
  std::string output;
  CommandOutcome outcome = RunCommand(commands.judge, directory.path(), nullptr, nullptr,
                                      commands.timeout, JUDGE_OUTPUT_MAX, &output);
  if (outcome.started == 0 && outcome.exitStatus == 0) return UNIT_RESULT_GOOD;
  if (outcome.started == 0 && outcome.exitStatus == JUDGE_REFUSES) {
    *reason = ReasonOf(output);
    if (reason->empty()) *reason = "refused by the judge";
    return UNIT_RESULT_BAD_FORMAT;
  }
  *reason = Failure("judge", outcome, commands.timeout);
  return UNIT_RESULT_UNJUDGED;
}

const UnitKind ISING = {ISING_CORE_TYPE, "Calyxa Ising Core", 0,          nullptr,
                        IsingMake,       IsingInspect,        IsingJudge, IsingIssued};

UnitKind CommandKind(const CoreKindSettings& commands) {
  return {commands.coreType, commands.name, commands.credit, &commands,
          CommandMake,       nullptr,       CommandJudge,    nullptr};
}

// The kinds handed out: the built-in one first unless it is switched off, then the configured.
uint32_t KindCount(const ServerSettings* settings) {
  return (settings->isingUnits != 0 ? 1 : 0) + settings->coreKindCount;
}

UnitKind KindAt(const ServerSettings* settings, uint32_t index) {
  if (settings->isingUnits != 0) {
    if (index == 0) {
      UnitKind kind = ISING;
      kind.credit = settings->credit;
      return kind;
    }
    index--;
  }
  return CommandKind(settings->coreKinds[index]);
}

}  // namespace

UnitKind UnitKindForWork(const ServerSettings* settings) {
  static std::atomic<uint32_t> turn{0};
  uint32_t count = KindCount(settings);
  if (count == 0) return KindAt(settings, 0);  // never so once the settings are checked
  return KindAt(settings, count > 1 ? turn.fetch_add(1) % count : 0);
}

bool UnitKindOf(const ServerSettings* settings, uint32_t coreType, UnitKind* kind) {
  for (uint32_t i = 0; i < KindCount(settings); i++) {
    *kind = KindAt(settings, i);
    if (kind->coreType == coreType) return true;
  }
  return false;
}

std::string UnitKindTypes(const ServerSettings* settings) {
  std::string types;
  for (uint32_t i = 0; i < KindCount(settings); i++) {
    if (!types.empty()) types += ",";
    types += std::to_string(KindAt(settings, i).coreType);
  }
  return types;
}
