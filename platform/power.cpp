// Power status from the kernel's power-supply class directory.
#include "platform/power.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The first line of a small text file, without its line end; empty when it cannot be read.
static std::string FirstLine(const std::string& path) {
  char text[64] = {0};
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::string();
  if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
  std::fclose(file);
  text[std::strcspn(text, "\r\n")] = '\0';
  return text;
}

int PlatformPowerStatus(uint8_t* acLine) {
  if (acLine == nullptr) return -1;
  const char* override = std::getenv("CALYXA_POWER_SUPPLY");
  std::string root =
      (override != nullptr && *override != '\0') ? override : "/sys/class/power_supply";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return -1;
  bool mains = false, online = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string supply = root + "/" + entry->d_name;
    if (FirstLine(supply + "/type") != "Mains") continue;
    mains = true;
    if (FirstLine(supply + "/online") == "1") online = true;
  }
  closedir(dir);
  *acLine = !mains ? PLATFORM_AC_UNKNOWN : online ? PLATFORM_AC_ONLINE : PLATFORM_AC_OFFLINE;
  return 0;
}
