// What the harnesses share: a private scratch directory for the inputs that must be files.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A directory of this process for harness `name`, made on first use: in memory (/dev/shm) when
// the machine has it, since the savers flush every file to disk; removed when the process ends.
inline const std::string& FuzzDirectory(const char* name) {
  static const std::string dir = [name] {
    std::string pattern =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/clx-fuzz-" + name +
        "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return pattern;
  }();
  static const int removal = atexit([] { system(("rm -rf '" + dir + "'").c_str()); });
  (void)removal;
  return dir;
}
