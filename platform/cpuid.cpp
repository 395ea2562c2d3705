// The processor's identification instruction through the compiler's <cpuid.h>. On i386 the
// compiler's check toggles the ID bit of the flags register; on x86-64 CPUID always exists.
#include "platform/cpuid.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

int PlatformHasCPUID() {
#if defined(__x86_64__)
  return 1;
#elif defined(__i386__)
  return __get_cpuid_max(0, nullptr) != 0 ? 1 : 0;
#else
  return 0;
#endif
}

void PlatformCPUIDQuery(uint32_t leaf, CPUIDRegisters* out) {
  memset(out, 0, sizeof *out);
#if defined(__i386__) || defined(__x86_64__)
  if (PlatformHasCPUID()) __cpuid_count(leaf, 0, out->eax, out->ebx, out->ecx, out->edx);
#else
  (void)leaf;
#endif
}
