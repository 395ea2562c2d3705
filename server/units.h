// The kinds of work unit a work server hands out: how a unit is made, which unit a returned
// result answers, and how the result is judged. The reference core's Ising kind is built in;
// each [core XX] section of the configuration adds a kind whose units a command makes and whose
// results a command judges.
#pragma once
#include <cstdint>
#include <string>

#include "server/settings.h"

// What reading or judging a result can find.
constexpr int UNIT_RESULT_GOOD = 0;
constexpr int UNIT_RESULT_BAD_FORMAT = -1;  // no result of this kind, unfinished, or impossible
constexpr int UNIT_RESULT_BAD_DIGEST = -2;  // its checksum does not match its bytes
constexpr int UNIT_RESULT_UNJUDGED = -3;    // the judge failed: the result is neither good nor bad

// What a result says of itself.
struct UnitResultFacts {
  std::string unit;      // the bytes of the unit it answers
  uint32_t coreVersion;  // version of the core that wrote it
};

struct UnitKind {
  uint32_t coreType;
  const char* coreName;
  uint32_t credit;  // points for a credited unit
  // The kind's commands; null for the built-in kind. Commands run outside the database's
  // thread, and a command kind's result begins with the bytes of its unit.
  const CoreKindSettings* commands;
  // Makes unit number `serial` into `unit`: 0, or -1 (`why` says why).
  int (*make)(const UnitKind* kind, const ServerSettings* settings, uint64_t serial,
              std::string* unit, std::string* why);
  // Reads what a result says of itself: UNIT_RESULT_GOOD, _BAD_FORMAT or _BAD_DIGEST. Null for
  // a command kind, whose unit is found among those its machine was given.
  int (*inspect)(const std::string& result, UnitResultFacts* facts);
  // Judges a result against its unit with the judging settings: UNIT_RESULT_GOOD, _BAD_FORMAT,
  // _BAD_DIGEST or _UNJUDGED; `reason` says why a result is not good.
  int (*judge)(const UnitKind* kind, const ServerSettings* settings, const std::string& unit,
               const std::string& result, std::string* reason);
  // Whether `unit` was made by a server holding the settings' project key (its tag fits). Null
  // for a kind whose units carry no tag: only the database that made them knows them.
  bool (*issued)(const ServerSettings* settings, const std::string& unit);
};

// The kind whose turn it is to have a new unit made, of those the settings hand out in turn.
UnitKind UnitKindForWork(const ServerSettings* settings);
// The kind of core type `coreType`: true and `kind` filled, or false when none is handed out.
bool UnitKindOf(const ServerSettings* settings, uint32_t coreType, UnitKind* kind);
// The core types handed out, as a comma-separated list of decimal numbers.
std::string UnitKindTypes(const ServerSettings* settings);
