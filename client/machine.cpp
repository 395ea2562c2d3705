// The machine description: operating-system and processor codes, and the processor's raw
// identification for assignment requests.
#include "client/machine.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/log.h"
#include "platform/osversion.h"
#include "platform/services.h"

// What the machine description keeps once detected.
struct MachineState {
  uint32_t keptOSType = 0;
  bool osTypeKept = false;
  CPUSignature cpuSignature = {};
  bool cpuSignatureFilled = false;
};
static MachineState state;
// The send thread's first result upload and the client thread's first fetch may ask together.
static std::mutex osTypeLock;

uint32_t GetOSType() {
  std::lock_guard<std::mutex> hold(osTypeLock);
  if (!state.osTypeKept) {
    state.keptOSType = DetectOSType();
    state.osTypeKept = true;
  }
  return state.keptOSType;
}

static uint32_t NTType(const OSVersionRecord& version) {
  // Versions below 4 also count as NT 4; anything above 5.2, such as 6.0, ends as OS_UNKNOWN.
  if (version.major <= 4) return OS_WINNT4;
  if (version.major == 5 && version.minor == 0) return OS_WIN2000;
  if (version.major == 5 && version.minor == 1) return OS_WINXP;
  if (version.major == 5 && version.minor == 2) return OS_NT52;
  return OS_UNKNOWN;
}

static uint32_t NineXType(const OSVersionRecord& version) {
  // The release letter is the second character of the service pack text, as in " C", where a space
  // comes first.
  char second = version.servicePack[1];
  if (version.major != 4) return OS_UNKNOWN;
  if (version.minor == 0) return second == 'C' ? OS_WIN95_OSR2 : OS_WIN95;
  if (version.minor == 10) {
    fputs("Microsoft Windows 98 ", stdout);
    fflush(stdout);
    return second == 'A' ? OS_WIN98_SE : OS_WIN98;
  }
  if (version.minor == 90) return OS_WINME;
  return OS_UNKNOWN;
}

uint32_t DetectOSType() {
  OSVersionRecord version;
  memset(&version, 0, sizeof version);
  if (platformServices.versionRecord(&version, OS_VERSION_EXTENDED) != 0) {
    memset(&version, 0, sizeof version);
    if (platformServices.versionRecord(&version, OS_VERSION_BASIC) != 0) return OS_UNKNOWN;
  }
  version.servicePack[sizeof version.servicePack - 1] = '\0';
  if (version.platform == OS_PLATFORM_NT) return NTType(version);
  if (version.platform == OS_PLATFORM_9X) return NineXType(version);
  return OS_UNKNOWN;
}

int HasCPUID() { return platformServices.hasCPUID() ? 1 : 0; }

CPUIDRegisters CPUIDQuery(uint32_t leaf) {
  CPUIDRegisters registers;
  memset(&registers, 0, sizeof registers);
  platformServices.cpuidQuery(leaf, &registers);
  return registers;
}

// The 12 vendor characters of leaf 0, in the order of EBX, EDX, ECX, low byte first.
static void VendorText(char* vendor, const CPUIDRegisters& leaf0) {
  const uint32_t words[3] = {leaf0.ebx, leaf0.edx, leaf0.ecx};
  // i / 4 picks the register and i % 4 the byte in it: an EBX of 0x756E6547 gives 47, 65, 6E, 75,
  // which reads "Genu".
  for (int i = 0; i < 12; i++) vendor[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
}

// Bits 8 to 11 alone, so the result is 0 to 15: signature 0x673 is family 6, with model 7 and
// stepping 3.
static uint32_t Family(uint32_t signature) { return (signature >> 8) & 0xF; }

uint32_t GetCPUType() {
  if (!HasCPUID()) return CPU_UNKNOWN;
  char vendor[12];
  VendorText(vendor, CPUIDQuery(0));
  CPUIDRegisters leaf1 = CPUIDQuery(1);

  // The vendor text has no NUL, so it is compared by length. Cyrix and AMD get their code whatever
  // the family; the family codes below are for Intel.
  if (memcmp(vendor, "CyrixInstead", 12) == 0) return CPU_CYRIX;
  if (memcmp(vendor, "AuthenticAMD", 12) == 0) return CPU_AMD;
  if (memcmp(vendor, "GenuineIntel", 12) != 0) return CPU_UNKNOWN;

  uint32_t family = Family(leaf1.eax);
  bool mmx = (leaf1.edx >> 23) & 1;
  // Puts the family in front of 86: family 4 gives 86 + 400 = 486. From family 5 on, MMX (bit 23
  // of EDX) changes the last digit to 7.
  if (family <= 4) return 86 + 100 * family;
  if (family == 5) return mmx ? 587 : 586;
  if (family == 6) return mmx ? 687 : 686;
  if (family == 7) return CPU_UNKNOWN;
  // Families 8 to 15 share this pair of codes, which carries no family digit.
  return mmx ? 87 : 85;
}

void FillCPUFields(AssignmentServerRequest* request) {
  if (!state.cpuSignatureFilled) {
    LogLineBegin();
    LogMessage(6, "- Detect CPU.");
    memset(&state.cpuSignature, 0, sizeof state.cpuSignature);
    if (HasCPUID()) {
      VendorText(state.cpuSignature.vendor, CPUIDQuery(0));
      CPUIDRegisters leaf1 = CPUIDQuery(1);
      state.cpuSignature.signature = leaf1.eax;
      state.cpuSignature.features = leaf1.edx;
    }
    uint32_t signature = state.cpuSignature.signature;
    LogMessage(6, " Vendor: %.12s, Family: %d, Model: %d, Stepping: %d\n",
               state.cpuSignature.vendor, static_cast<int>(Family(signature)),
               static_cast<int>((signature >> 4) & 0xF), static_cast<int>(signature & 0xF));
    LogLineEnd();
    state.cpuSignatureFilled = true;
  }
  if (request != nullptr) {
    memcpy(request->cpuVendor, state.cpuSignature.vendor, sizeof request->cpuVendor);
    request->cpuFeatures = state.cpuSignature.features;
    request->cpuSignature = state.cpuSignature.signature;
  }
}

void ForgetMachineDescription() {
  std::lock_guard<std::mutex> hold(osTypeLock);
  state = {};
}
