// tests/test_support.h: small helpers that many test programs share: whole files read and
// written at once, and a fresh directory under /tmp for each test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// A program built with a sanitizer reserves terabytes of address space for the sanitizer's
// shadow memory: a limit on its address space stops it, so such builds do without the limits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// The whole file at `path` (empty when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file at `path` with `size` bytes from `data`.
inline void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Replaces the file at `path` with `bytes`.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  WriteFile(path, bytes.data(), bytes.size());
}

// Replaces the file at `path` with `bytes`, then sets its permission bits to `mode`.
inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  WriteFile(path, bytes);
  chmod(path.c_str(), mode);
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The permission bits of `path` (0 when it is missing).
inline uint32_t FileMode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A fresh directory /tmp/<prefix>-XXXXXX for each test, made the working directory for the
// test's lifetime when `enter`, and removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest(const char* prefix, bool enter) : prefix_(prefix), enter_(enter) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    if (!enter_) return;
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    entered_ = true;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (entered_ && chdir(home_) != 0) {
      ADD_FAILURE() << "cannot return to " << home_;
      return;
    }
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::string prefix_;
  bool enter_;
  bool entered_ = false;
  char home_[4096];
};

}  // namespace testsupport
