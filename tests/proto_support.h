// tests/proto_support.h: what the server-protocol tests share: HTTP answers for the scripted
// loopback server, a port on which nothing listens, capture of log lines, a fixed machine (CPUID
// and version record), settings pointing at the loopback servers, and a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/log.h"
#include "client/machine.h"
#include "client/settings.h"
#include "platform/cpuid.h"
#include "platform/osversion.h"
#include "platform/services.h"
#include "protocol/packet.h"
#include "tests/net_loopback.h"

namespace proto {

// An HTTP/1.1 response with a counted body.
inline std::string HttpResponse(uint32_t status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of a request read by Conn::ReadRequest.
inline std::string BodyOf(const std::string& request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// A handler that reads one request and sends `response` as it stands.
inline loopback::Handler Answer(const std::string& response) {
  return [response](loopback::Conn& c) {
    c.ReadRequest();
    c.Send(response);
  };
}

// A handler that closes the connection at once: the server cannot be reached.
inline loopback::Handler Refuse() {
  return [](loopback::Conn& c) { c.Reset(); };
}

// A port of 127.0.0.1 on which nothing listens while the record lives (bound, never listening).
class ClosedPort {
 public:
  ClosedPort() { fd_ = loopback::LoopbackSocket(&port_, 0); }
  ~ClosedPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Collects what the log writes to the console while it lives (every level).
class LogCapture {
 public:
  LogCapture() {
    savedVerbosity_ = verbosity;
    savedConsole_ = console_output;
    verbosity = 9;
    console_output = true;
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) Take();
  }
  // Ends the capture and returns the text.
  std::string Take() {
    taken_ = true;
    text_ = testing::internal::GetCapturedStdout();
    verbosity = savedVerbosity_;
    console_output = savedConsole_;
    return text_;
  }

 private:
  std::string text_;
  uint32_t savedVerbosity_ = 3;
  bool savedConsole_ = false;
  bool taken_ = false;
};

// How often `needle` occurs in `text`.
inline int Occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    count++;
  return count;
}

// A processor for the CPUID seam: vendor text, leaf-1 EAX and EDX; `present` 0 = no CPUID.
struct FakeProcessor {
  int present;
  char vendor[13];
  uint32_t eax;
  uint32_t edx;
};

inline FakeProcessor& CurrentProcessor() {
  static FakeProcessor processor = {1, "GenuineIntel", 0x0F29, 1u << 23};
  return processor;
}

inline int FakeHasCPUID() { return CurrentProcessor().present; }

inline void FakeCPUIDQuery(uint32_t leaf, CPUIDRegisters* out) {
  const FakeProcessor& p = CurrentProcessor();
  memset(out, 0, sizeof *out);
  if (leaf == 0) {
    uint32_t words[3] = {0, 0, 0};
    for (int i = 0; i < 12; i++)
      words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(p.vendor[i])) << (8 * (i % 4));
    out->eax = 1;
    out->ebx = words[0];
    out->edx = words[1];
    out->ecx = words[2];
  } else if (leaf == 1) {
    out->eax = p.eax;
    out->edx = p.edx;
  }
}

// A version record for the version seam.
inline OSVersionRecord& CurrentVersion() {
  static OSVersionRecord version = {OS_PLATFORM_NT, 5, 1, 2600, "Service Pack 2"};
  return version;
}

inline int FakeVersionQuery(OSVersionRecord* record, int kind) {
  *record = CurrentVersion();
  return 0;
}

// Points the machine seams at `processor` and `version`, and forgets what was detected.
inline void UseMachine(const FakeProcessor& processor, const OSVersionRecord& version) {
  CurrentProcessor() = processor;
  CurrentVersion() = version;
  platformServices.hasCPUID = FakeHasCPUID;
  platformServices.cpuidQuery = FakeCPUIDQuery;
  platformServices.versionRecord = FakeVersionQuery;
  ForgetMachineDescription();
}

// The machine most tests run on: Intel family 15 with MMX (87) under NT 5.1 (8).
inline void UseStandardMachine() {
  UseMachine({1, "GenuineIntel", 0x0F29, 1u << 23}, {OS_PLATFORM_NT, 5, 1, 2600, "SP2"});
}

// Settings for the tests: both assignment servers on 127.0.0.1 at the given ports.
inline void UseSettings(uint16_t primaryPort, uint16_t secondaryPort) {
  ClientSettings& s = clientSettings;
  memset(&s, 0, sizeof s);
  s.userId = 0x1122334455667788ull;
  strcpy(s.userName, "volunteer");
  strcpy(s.team, "42");
  s.machineId = 1;
  s.packetLimit = PACKET_LIMIT_NORMAL;
  s.networkInUse = true;
  s.memoryMB = 2048;
  s.clientType = 3;
  s.processors = 4;
  strcpy(s.primaryHost, "127.0.0.1");
  s.primaryPort = primaryPort;
  strcpy(s.secondaryHost, "127.0.0.1");
  s.secondaryPort = secondaryPort;
}

// A fresh scratch directory that is the working directory while the record lives.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/clx-proto-XXXXXX";
    path_ = mkdtemp(pattern);
    char here[4096];
    previous_ = getcwd(here, sizeof here) != nullptr ? here : "/";
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path_;
  }
  ~ScratchDirectory() {
    if (chdir(previous_.c_str()) != 0) return;
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) return;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// Big-endian numbers written straight into an expected image.
inline void Be32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) image[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline void Be64(std::vector<uint8_t>& image, size_t offset, uint64_t value) {
  Be32(image, offset, static_cast<uint32_t>(value >> 32));
  Be32(image, offset + 4, static_cast<uint32_t>(value));
}

inline void Be16(std::vector<uint8_t>& image, size_t offset, uint16_t value) {
  image[offset] = static_cast<uint8_t>(value >> 8);
  image[offset + 1] = static_cast<uint8_t>(value);
}

inline void Text(std::vector<uint8_t>& image, size_t offset, const std::string& text) {
  memcpy(image.data() + offset, text.data(), text.size());
}

inline uint32_t FloatBits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  return bits;
}

// The four bytes at `offset` as a big-endian number.
inline uint32_t ReadBe32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

}  // namespace proto
