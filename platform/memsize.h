// The size of the machine's physical memory. Tests replace it through platformServices
// (platform/services.h).
#pragma once
#include <cstdint>

// The physical memory in bytes (pages × page size), or 0 when the system does not say.
uint64_t PlatformPhysicalMemory();
