// The system's UUID generator (libuuid): a new 16-byte UUID record as it lies in memory.
// Tests replace it through platformServices (platform/services.h).
#pragma once
#include <cstdint>

// Bytes of a UUID record.
constexpr int PLATFORM_UUID_SIZE = 16;

// Fills `uuid` with a newly generated UUID record.
void PlatformNewUuid(uint8_t* uuid);
