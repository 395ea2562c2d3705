// Fetching a missing or outdated core: the bundle for a core type is downloaded from the server
// its unit names, installed, and deleted once the core program is in place.
#pragma once
#include <cstddef>
#include <cstdint>

// Bit of a unit's download flags: the location already ends with a bundle file name.
constexpr uint8_t CORE_LOCATION_NAMES_BUNDLE = 0x10;

// The server, bundle file and remote path that a unit's core location gives.
struct CoreLocation {
  char server[129];      // up to 128 characters
  char bundleName[104];  // "Core_%x.clx"
  char remotePath[308];  // path on the server
};

// Splits `coreLocation` and builds the names for `coreType` as the download uses them.
void SplitCoreLocation(CoreLocation* out, uint32_t coreType, const char* coreLocation,
                       uint8_t downloadFlags);

// Downloads and installs the core for `coreType` into `coreProgramName`: 0 when the core was
// written from a validly signed bundle; -1 (logged) when the download or the installation failed.
// The bundle file is deleted after success and after a failed download, and kept after a failed
// installation.
int DownloadCore(uint32_t coreType, const char* coreProgramName, const char* coreLocation,
                 uint8_t downloadFlags);
// Deletes the bundle file of a download in progress (a shutdown cuts it short); nothing when no
// download runs. Safe on any thread.
void RemovePartialCoreDownload();
