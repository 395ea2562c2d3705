// The unit kinds. The echo kind: a unit is a magic, its serial and random bytes, and its result
// is the unit returned unchanged.
#include "server/units.h"

#include <cstring>
#include <random>

namespace {

const char ECHO_MAGIC[8] = {'C', 'L', 'X', 'E', 'C', 'H', 'O', '1'};
constexpr size_t ECHO_SIZE = 64;
constexpr uint32_t ECHO_CORE_VERSION = 1;

int EchoMake(uint64_t serial, std::string* unit) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  unit->assign(ECHO_MAGIC, sizeof ECHO_MAGIC);
  for (int shift = 56; shift >= 0; shift -= 8) unit->push_back(static_cast<char>(serial >> shift));
  while (unit->size() < ECHO_SIZE) {
    uint64_t bits = random();
    for (int i = 0; i < 8 && unit->size() < ECHO_SIZE; i++)
      unit->push_back(static_cast<char>(bits >> (8 * i)));
  }
  return 0;
}

int EchoInspect(const std::string& result, UnitResultFacts* facts) {
  if (result.size() != ECHO_SIZE || memcmp(result.data(), ECHO_MAGIC, sizeof ECHO_MAGIC) != 0)
    return UNIT_RESULT_BAD_FORMAT;
  facts->serial = 0;
  for (int i = 8; i < 16; i++) facts->serial = (facts->serial << 8) | uint8_t(result[i]);
  facts->coreVersion = ECHO_CORE_VERSION;
  return 0;
}

int EchoJudge(const std::string& unit, const std::string& result) {
  if (result.size() != unit.size()) return UNIT_RESULT_BAD_FORMAT;
  return result == unit ? UNIT_RESULT_GOOD : UNIT_RESULT_BAD_DIGEST;
}

const UnitKind KINDS[] = {
    {0xa2, "Echo Core", EchoMake, EchoInspect, EchoJudge},
};

}  // namespace

const UnitKind* UnitKindForWork(void) { return &KINDS[0]; }

const UnitKind* UnitKindOfResult(const std::string& result, UnitResultFacts* facts) {
  for (const UnitKind& kind : KINDS)
    if (kind.inspect(result, facts) == 0) return &kind;
  return nullptr;
}
