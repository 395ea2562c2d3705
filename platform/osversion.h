// The system's version information as a version record of the kind the operating-system code
// of the machine description reads (platform, major and minor version, service-pack text).
//
// This system is none of the platforms that record names, so the query is answered with an
// "other platform" record; tests replace it through platformServices (platform/services.h).
#pragma once
#include <cstdint>

// Platforms of a version record.
constexpr uint32_t OS_PLATFORM_OTHER = 0;  // none of the two below
constexpr uint32_t OS_PLATFORM_9X = 1;     // the 9x family
constexpr uint32_t OS_PLATFORM_NT = 2;     // the NT family

// The two kinds of version record that can be asked for.
constexpr int OS_VERSION_BASIC = 0;
constexpr int OS_VERSION_EXTENDED = 1;

// One version record.
struct OSVersionRecord {
  uint32_t platform;      // OS_PLATFORM_*
  uint32_t major;         // major version
  uint32_t minor;         // minor version
  uint32_t build;         // build number
  char servicePack[128];  // service-pack text, NUL-terminated
};

// Fills `record` with the running system's version, of the extended or basic kind: 0, or -1
// when the query is refused.
int PlatformVersionRecord(OSVersionRecord* record, int kind);
