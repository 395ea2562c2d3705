// The processor's identification instruction (CPUID): whether it exists and what it reports
// for a leaf. On x86 and x86-64 the instruction is asked; on other processors it does not exist.
// Tests replace it through platformServices (platform/services.h).
#pragma once
#include <cstdint>

// The four registers CPUID gives for one leaf.
struct CPUIDRegisters {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};

// 1 when the processor has CPUID (the ID bit of the flags register can be changed), else 0.
int PlatformHasCPUID();
// The registers of CPUID for `leaf` (sub-leaf 0); all zero where the instruction does not exist.
void PlatformCPUIDQuery(uint32_t leaf, CPUIDRegisters* out);
