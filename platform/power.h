// The power status of the machine: whether it runs on mains or on battery.
//
// Read from /sys/class/power_supply, or from the directory named by the environment variable
// CALYXA_POWER_SUPPLY, which has the same shape: one subdirectory per supply holding the files
// "type" and "online". A supply of type "Mains" with online 1 means mains power; Mains supplies
// that are all offline mean battery; no Mains supply at all leaves the line status unknown.
#pragma once
#include <cstdint>

// Line status values, as the power status reports them.
constexpr uint8_t PLATFORM_AC_OFFLINE = 0;
constexpr uint8_t PLATFORM_AC_ONLINE = 1;
constexpr uint8_t PLATFORM_AC_UNKNOWN = 255;

// Writes the AC line status to `acLine`. 0; -1 when the supply directory cannot be read.
int PlatformPowerStatus(uint8_t* acLine);
