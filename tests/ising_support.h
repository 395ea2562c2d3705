// tests/ising_support.h: what the tests of the reference core program share: unit files, the
// core started directly or through mpiexec as a process of its own, and waiting for it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/ising_unit.h"
#include "tests/test_support.h"

namespace isingtest {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Longest wait for the core; generous, since a loaded machine gives a nice-19 core little time.
constexpr int kPatienceMs = 180000;

// The divisor of long waits handed to the core: a checkpoint interval of one minute becomes
// 100 ms.
constexpr const char* kWaitDivisor = "600";

inline std::string UnitBytes(uint32_t size, double temperature, uint32_t sweeps,
                             uint32_t thermalisation, uint32_t interval, uint64_t seed) {
  IsingUnit unit;
  EXPECT_EQ(IsingUnitMake(&unit, size, temperature, sweeps, thermalisation, interval, seed, 0, 0),
            0);
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// Starts the core with `arguments`, directly (`processes` 0) or through mpiexec with that many
// processes; its output goes to core_output.txt.
inline pid_t StartCore(const std::vector<std::string>& arguments, int processes = 0) {
  std::vector<std::string> line;
  if (processes > 0) line = {"mpiexec", "-np", std::to_string(processes), "-host", "127.0.0.1"};
  line.push_back(CLX_CORE_PROGRAM);
  line.insert(line.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& piece : line) argv.push_back(&piece[0]);
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int out = open("core_output.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("CALYXA_WAIT_DIVISOR", kWaitDivisor, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

// The exit code of `child`, or 128 + N when a signal N ended it; -1 (and a failure) when it
// outlives kPatienceMs.
inline int WaitCore(pid_t child) {
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kPatienceMs)) {
      ADD_FAILURE() << "the core did not end";
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunCoreProgram(const std::vector<std::string>& arguments, int processes = 0) {
  return WaitCore(StartCore(arguments, processes));
}

// How often `needle` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Waits until `path` holds `needle` (at least `times` times): false after kPatienceMs.
inline bool WaitForText(const std::string& path, const std::string& needle, size_t times = 1) {
  for (int waited = 0; waited < kPatienceMs; waited += 5) {
    if (Count(ReadFile(path), needle) >= times) return true;
    usleep(5000);
  }
  return false;
}

// Whether mpiexec is on PATH.
inline bool HaveMpiexec() { return system("command -v mpiexec >/dev/null 2>&1") == 0; }

}  // namespace isingtest
