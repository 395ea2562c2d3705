// The kind of work unit a work server hands out: how a unit is made, which unit a returned
// result answers, and how the result is judged.
#pragma once
#include <cstdint>
#include <string>

#include "server/settings.h"

// What reading or judging a result can find.
constexpr int UNIT_RESULT_GOOD = 0;
constexpr int UNIT_RESULT_BAD_FORMAT = -1;  // no result of this kind, unfinished, or impossible
constexpr int UNIT_RESULT_BAD_DIGEST = -2;  // its checksum does not match its bytes

// What a result says of itself.
struct UnitResultFacts {
  std::string unit;      // the bytes of the unit it answers
  uint32_t coreVersion;  // version of the core that wrote it
};

struct UnitKind {
  uint32_t coreType;
  const char* coreName;
  // Makes unit number `serial` into `unit` with the unit settings: 0, or -1.
  int (*make)(const ServerSettings* settings, uint64_t serial, std::string* unit);
  // Reads what a result says of itself: UNIT_RESULT_GOOD, _BAD_FORMAT or _BAD_DIGEST.
  int (*inspect)(const std::string& result, UnitResultFacts* facts);
  // Judges a result against its unit with the judging settings: UNIT_RESULT_GOOD, _BAD_FORMAT
  // or _BAD_DIGEST.
  int (*judge)(const ServerSettings* settings, const std::string& unit, const std::string& result);
};

// The kind every work request receives.
const UnitKind* UnitKindForWork(void);
