// The size of the machine's physical memory. Tests point PlatformMemoryQuery elsewhere.
#pragma once
#include <cstdint>

// The physical memory in bytes (pages × page size), or 0 when the system does not say.
uint64_t PlatformPhysicalMemory();

// The query in use: PlatformPhysicalMemory unless a test replaced it.
extern uint64_t (*PlatformMemoryQuery)();
