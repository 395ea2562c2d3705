// tests/config_support.h: what the configuration, settings, log and status tests share: a
// private working directory that the test process moves into, and whole-file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace configtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline uint32_t FileMode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A fresh directory under the system's temporary directory, made the working directory for the
// test's lifetime and removed afterwards.
class WorkingDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/clx-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(getcwd(previous_, sizeof previous_) != nullptr, true);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (chdir(previous_) != 0) return;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) return;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  char previous_[4096];
};

}  // namespace configtest
