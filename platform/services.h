// The system services that tests replace, in one table: the processor's identification
// instruction, the physical memory size, the version record, the UUID generator and the message
// box. Everything above platform/ reaches them through platformServices; a test points a row at
// a fake and ResetClientState (or PlatformServicesReset) puts the real ones back.
#pragma once
#include <cstdint>

#include "platform/cpuid.h"
#include "platform/osversion.h"

struct PlatformServices {
  int (*hasCPUID)();                                          // PlatformHasCPUID
  void (*cpuidQuery)(uint32_t leaf, CPUIDRegisters* out);     // PlatformCPUIDQuery
  uint64_t (*memorySize)();                                   // PlatformPhysicalMemory
  int (*versionRecord)(OSVersionRecord* record, int kind);    // PlatformVersionRecord
  void (*newUuid)(uint8_t* uuid);                             // PlatformNewUuid
  void (*messageBox)(const char* caption, const char* text);  // PlatformMessageBox
};

// The real services.
extern const PlatformServices REAL_PLATFORM_SERVICES;
// The services in use: the real ones unless a test replaced them.
extern PlatformServices platformServices;
// Puts the real services back.
void PlatformServicesReset();

// The divisor of long waits for the client and the reference core: the environment variable
// CALYXA_WAIT_DIVISOR when it is a whole number above 0 (a test seam), else 1. Read once.
uint64_t PlatformWaitDivisor();
