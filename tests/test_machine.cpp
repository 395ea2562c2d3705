// The machine description through the version-record and CPUID seams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/machine.h"
#include "platform/cpuid.h"
#include "platform/osversion.h"
#include "platform/services.h"
#include "protocol/packet.h"
#include "tests/proto_support.h"

namespace {

// Signature 0x0F29 is family 15, model 2, stepping 9; feature bit 23 is MMX.
const proto::FakeProcessor kIntel = {1, "GenuineIntel", 0x0F29, 1u << 23};

class MachineTest : public testing::Test {
 protected:
  void TearDown() override {
    PlatformServicesReset();
    ForgetMachineDescription();
  }
};

TEST_F(MachineTest, OperatingSystemCodesFollowTheVersionRecord) {
  // On 9x the minor version selects the system and the suffix letter the later edition: 4.0 with C
  // gives 2, 4.10 with A gives 4. On NT the codes run from 6 for 3.51 and 4.0 to 9 for 5.2; 5.3
  // and 6.0 are unknown, as is 5.1 on another platform.
  struct Case {
    const char* name;
    OSVersionRecord version;
    uint32_t code;
  } cases[] = {
      {"Windows 95", {OS_PLATFORM_9X, 4, 0, 950, " A"}, 1},
      {"Windows 95 OSR2", {OS_PLATFORM_9X, 4, 0, 1111, " C"}, 2},
      {"Windows 98", {OS_PLATFORM_9X, 4, 10, 1998, ""}, 3},
      {"Windows 98 Second Edition", {OS_PLATFORM_9X, 4, 10, 2222, " A "}, 4},
      {"Windows Me", {OS_PLATFORM_9X, 4, 90, 3000, ""}, 5},
      {"9x of another version", {OS_PLATFORM_9X, 4, 20, 0, ""}, 0},
      {"NT 3.51", {OS_PLATFORM_NT, 3, 51, 1057, ""}, 6},
      {"NT 4.0", {OS_PLATFORM_NT, 4, 0, 1381, "Service Pack 6"}, 6},
      {"Windows 2000", {OS_PLATFORM_NT, 5, 0, 2195, ""}, 7},
      {"Windows XP", {OS_PLATFORM_NT, 5, 1, 2600, ""}, 8},
      {"NT 5.2", {OS_PLATFORM_NT, 5, 2, 3790, ""}, 9},
      {"Windows Vista", {OS_PLATFORM_NT, 6, 0, 6000, ""}, 0},
      {"NT 5.3", {OS_PLATFORM_NT, 5, 3, 0, ""}, 0},
      {"another platform", {OS_PLATFORM_OTHER, 5, 1, 0, ""}, 0},
  };
  for (const auto& c : cases) {
    proto::UseMachine(kIntel, c.version);
    // Detection can print the system's name, as it does for Windows 98, so stdout is caught to
    // keep the test output quiet.
    testing::internal::CaptureStdout();
    uint32_t code = DetectOSType();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_F(MachineTest, Windows98NameIsPrintedOnlyByTheFirstQuery) {
  proto::UseMachine(kIntel, {OS_PLATFORM_9X, 4, 10, 2222, " A "});
  testing::internal::CaptureStdout();
  // GetOSType remembers its answer: the later calls return the same code without printing again.
  EXPECT_EQ(GetOSType(), OS_WIN98_SE);
  EXPECT_EQ(GetOSType(), OS_WIN98_SE);
  EXPECT_EQ(GetOSType(), OS_WIN98_SE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Microsoft Windows 98 ");
}

int refusals;  // version queries refused so far
// Refuses the extended record alone and answers another kind with NT 5.0, which must come out as
// Windows 2000.
int RefuseExtended(OSVersionRecord* record, int kind) {
  if (kind == OS_VERSION_EXTENDED) {
    refusals++;
    return -1;
  }
  *record = {OS_PLATFORM_NT, 5, 0, 2195, ""};
  return 0;
}
int RefuseBoth(OSVersionRecord*, int) {
  refusals++;
  return -1;
}

TEST_F(MachineTest, BasicRecordStandsInForARefusedExtendedOne) {
  refusals = 0;
  platformServices.versionRecord = RefuseExtended;
  EXPECT_EQ(DetectOSType(), OS_WIN2000);
  EXPECT_EQ(refusals, 1);
  platformServices.versionRecord = RefuseBoth;
  EXPECT_EQ(DetectOSType(), OS_UNKNOWN);
  EXPECT_EQ(refusals, 3);
}

TEST_F(MachineTest, ThisSystemIsAnotherPlatform) {
  ForgetMachineDescription();
  EXPECT_EQ(GetOSType(), OS_UNKNOWN);
#if defined(__x86_64__)
  EXPECT_EQ(HasCPUID(), 1);
  EXPECT_NE(CPUIDQuery(0).eax, 0u) << "leaf 0 names the highest leaf";
#endif
}

TEST_F(MachineTest, ProcessorCodesFollowVendorFamilyAndMMX) {
  const uint32_t mmx = 1u << 23;
  // The Intel family is bits 8 to 11 of the signature: 0x06F2 gives 6. With bit 23 set, families
  // 5, 6 and 15 get their MMX code, so 687 instead of 686; ~mmx sets every bit but that one and
  // gives 85. Without CPUID the code is 0 despite the Intel name.
  struct Case {
    proto::FakeProcessor processor;
    uint32_t code;
  } cases[] = {
      {{0, "GenuineIntel", 0x0F29, mmx}, 0},    {{1, "CyrixInstead", 0x0520, 0}, 1000},
      {{1, "AuthenticAMD", 0x0F48, mmx}, 2000}, {{1, "AuthenticAMD", 0x0500, 0}, 2000},
      {{1, "CentaurHauls", 0x0600, mmx}, 0},    {{1, "GenuineIntel", 0x0000, mmx}, 86},
      {{1, "GenuineIntel", 0x0100, 0}, 186},    {{1, "GenuineIntel", 0x0200, 0}, 286},
      {{1, "GenuineIntel", 0x0300, 0}, 386},    {{1, "GenuineIntel", 0x0480, mmx}, 486},
      {{1, "GenuineIntel", 0x0520, 0}, 586},    {{1, "GenuineIntel", 0x0543, mmx}, 587},
      {{1, "GenuineIntel", 0x0610, 0}, 686},    {{1, "GenuineIntel", 0x06F2, mmx}, 687},
      {{1, "GenuineIntel", 0x0700, mmx}, 0},    {{1, "GenuineIntel", 0x0800, 0}, 85},
      {{1, "GenuineIntel", 0x0F29, mmx}, 87},   {{1, "GenuineIntel", 0x0F29, ~mmx}, 85},
  };
  for (const auto& c : cases) {
    proto::UseMachine(c.processor, {OS_PLATFORM_OTHER, 0, 0, 0, ""});
    EXPECT_EQ(GetCPUType(), c.code) << c.processor.vendor << " " << std::hex << c.processor.eax;
  }
}

TEST_F(MachineTest, ProcessorIsDescribedOnceAndCopiedIntoRequests) {
  proto::UseMachine(kIntel, {OS_PLATFORM_OTHER, 0, 0, 0, ""});
  AssignmentServerRequest request;
  memset(&request, 0, sizeof request);
  proto::LogCapture log;
  FillCPUFields(&request);
  std::string text = log.Take();
  EXPECT_NE(text.find("- Detect CPU. Vendor: GenuineIntel, Family: 15, Model: 2, Stepping: 9\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::string(request.cpuVendor, 12), "GenuineIntel");
  EXPECT_EQ(request.cpuFeatures, 1u << 23);
  EXPECT_EQ(request.cpuSignature, 0x0F29u);

  // Once filled, the description is kept although the processor now reads otherwise.
  proto::CurrentProcessor() = {1, "AuthenticAMD", 0x0611, 0};
  proto::LogCapture again;
  // The processor was swapped without ForgetMachineDescription, so this call must copy the
  // remembered fields and log no new detection.
  FillCPUFields(&request);
  EXPECT_EQ(again.Take().find("Detect CPU"), std::string::npos);
  EXPECT_EQ(std::string(request.cpuVendor, 12), "GenuineIntel");
  EXPECT_EQ(GetCPUType(), CPU_AMD) << "the processor code is asked every time";
}

TEST_F(MachineTest, ProcessorWithoutCPUIDLeavesTheFieldsZero) {
  // The leading 0 says there is no CPUID; the vendor, signature and features after it must then
  // not reach the request.
  proto::UseMachine({0, "GenuineIntel", 0x0F29, 1u << 23}, {OS_PLATFORM_OTHER, 0, 0, 0, ""});
  AssignmentServerRequest request;
  // Filled with ones so that the zeros below prove the fields were written, not merely left alone.
  memset(&request, 0xFF, sizeof request);
  FillCPUFields(&request);
  EXPECT_EQ(std::string(request.cpuVendor, 12), std::string(12, '\0'));
  EXPECT_EQ(request.cpuFeatures, 0u);
  EXPECT_EQ(request.cpuSignature, 0u);
  EXPECT_EQ(GetCPUType(), CPU_UNKNOWN);
}

}  // namespace
