// The kinds of work unit a work server hands out: how a unit is made, how the result that
// comes back names its unit and its core's version, and how it is judged.
#pragma once
#include <cstdint>
#include <string>

// What judging a result can find.
constexpr int UNIT_RESULT_GOOD = 0;
constexpr int UNIT_RESULT_BAD_FORMAT = -1;   // not a result of this kind, or out of bounds
constexpr int UNIT_RESULT_BAD_DIGEST = -2;   // the result's own digest does not match its bytes

// The facts a result states about itself.
struct UnitResultFacts {
  uint64_t serial;       // the unit it belongs to, as given to the maker
  uint32_t coreVersion;  // version of the core that computed it
};

struct UnitKind {
  uint32_t coreType;
  const char* coreName;
  // Makes unit number `serial` into `unit`: 0, or -1.
  int (*make)(uint64_t serial, std::string* unit);
  // Reads what a result says of itself: 0, or UNIT_RESULT_BAD_FORMAT when it is no result of
  // this kind.
  int (*inspect)(const std::string& result, UnitResultFacts* facts);
  // Judges a result against its unit: UNIT_RESULT_GOOD, _BAD_FORMAT or _BAD_DIGEST.
  int (*judge)(const std::string& unit, const std::string& result);
};

// The kind every work request receives.
const UnitKind* UnitKindForWork(void);
// The kind whose results `result` is, or null.
const UnitKind* UnitKindOfResult(const std::string& result, UnitResultFacts* facts);
