// The machine description sent in every request: the operating-system code, the processor code
// and the raw processor identification (vendor text, feature flags, signature).
#pragma once
#include <cstdint>

#include "platform/cpuid.h"
#include "protocol/packet.h"

// OSType codes.
constexpr uint32_t OS_UNKNOWN = 0;
constexpr uint32_t OS_WIN95 = 1;
constexpr uint32_t OS_WIN95_OSR2 = 2;
constexpr uint32_t OS_WIN98 = 3;
constexpr uint32_t OS_WIN98_SE = 4;
constexpr uint32_t OS_WINME = 5;
constexpr uint32_t OS_WINNT4 = 6;
constexpr uint32_t OS_WIN2000 = 7;
constexpr uint32_t OS_WINXP = 8;
constexpr uint32_t OS_NT52 = 9;

// CPUType codes that are not an Intel family code.
constexpr uint32_t CPU_UNKNOWN = 0;
constexpr uint32_t CPU_CYRIX = 1000;
constexpr uint32_t CPU_AMD = 2000;

// The processor identification, filled once.
struct CPUSignature {
  char vendor[12];     // vendor text of leaf 0 (EBX, EDX, ECX), no NUL
  uint32_t features;   // leaf 1, EDX
  uint32_t signature;  // leaf 1, EAX: family bits 8-11, model 4-7, stepping 0-3
};

// The OSType, detected on the first call and kept.
uint32_t GetOSType();
// The OSType of the running system, from its version record.
uint32_t DetectOSType();
// The CPUType, from the processor on every call.
uint32_t GetCPUType();
// 1 when the processor has CPUID, else 0.
int HasCPUID();
// The registers of CPUID for `leaf`.
CPUIDRegisters CPUIDQuery(uint32_t leaf);
// Fills the process-wide CPUSignature on the first call; then, when `request` is not null,
// copies it into its cpuVendor, cpuFeatures and cpuSignature.
void FillCPUFields(AssignmentServerRequest* request);
// Forgets the kept OSType and CPUSignature, so that the next calls detect them again (tests).
void ForgetMachineDescription();
