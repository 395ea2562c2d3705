// The table of replaceable system services, and the wait divisor.
#include "platform/services.h"

#include <cstdlib>

#include "platform/memsize.h"
#include "platform/message_box.h"
#include "platform/uuid.h"

const PlatformServices REAL_PLATFORM_SERVICES = {
    PlatformHasCPUID,      PlatformCPUIDQuery, PlatformPhysicalMemory,
    PlatformVersionRecord, PlatformNewUuid,    PlatformMessageBox,
};

PlatformServices platformServices = REAL_PLATFORM_SERVICES;

void PlatformServicesReset() { platformServices = REAL_PLATFORM_SERVICES; }

uint64_t PlatformWaitDivisor() {
  static const uint64_t divisor = [] {
    const char* text = std::getenv("CALYXA_WAIT_DIVISOR");
    if (text == nullptr || *text == '\0') return uint64_t{1};
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return (*end == '\0' && value > 0) ? uint64_t{value} : uint64_t{1};
  }();
  return divisor;
}
