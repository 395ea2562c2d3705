// Core download: the names derived from a unit's core location, the GET of the bundle, and its
// installation.
#include "client/core_download.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "client/core_bundle.h"
#include "client/file_download.h"
#include "client/log.h"
#include "lib/os_file.h"

namespace {

// The server part of a location may hold this many characters.
constexpr size_t SERVER_SCAN_LIMIT = 128;

// The bundle file a download is writing, for a shutdown that cuts the download short.
std::atomic<bool> downloading{false};
char downloadingName[sizeof CoreLocation::bundleName];

}  // namespace

void SplitCoreLocation(CoreLocation* out, uint32_t coreType, const char* coreLocation,
                       uint8_t downloadFlags) {
  std::memset(out, 0, sizeof *out);
  const char* location = coreLocation != nullptr ? coreLocation : "";

  // The first character always belongs to the server, even a '/'.
  size_t length = 0;
  if (location[0] != '\0') {
    out->server[0] = location[0];
    length = 1;
    while (length < SERVER_SCAN_LIMIT && location[length] != '\0' && location[length] != '/') {
      out->server[length] = location[length];
      length++;
    }
  }
  const char* rest = location + length;

  std::snprintf(out->bundleName, sizeof out->bundleName, "Core_%x.clx", coreType);
  if ((downloadFlags & CORE_LOCATION_NAMES_BUNDLE) == 0) {
    std::snprintf(out->remotePath, sizeof out->remotePath, "%s/%s", rest, out->bundleName);
    return;
  }
  // The location already names a bundle: replace that name with ours.
  const char* old = std::strstr(rest, "Core_");
  size_t kept = old != nullptr ? static_cast<size_t>(old - rest) : std::strlen(rest);
  if (kept > sizeof out->remotePath - 1) kept = sizeof out->remotePath - 1;
  std::memcpy(out->remotePath, rest, kept);
  std::snprintf(out->remotePath + kept, sizeof out->remotePath - kept, "%s", out->bundleName);
}

int DownloadCore(uint32_t coreType, const char* coreProgramName, const char* coreLocation,
                 uint8_t downloadFlags) {
  LogMessage(3, "+ Downloading new core: %s\n", coreProgramName);
  CoreLocation names;
  SplitCoreLocation(&names, coreType, coreLocation, downloadFlags);
  LogMessage(6, "Downloading core (%s from %s)\n", names.remotePath, names.server);

  const char* failed = nullptr;
  std::memcpy(downloadingName, names.bundleName, sizeof downloadingName);
  downloading = true;
  int fetched = DownloadFile(names.server, names.remotePath, names.bundleName);
  // A shutdown meanwhile has removed the file already.
  if (!downloading.exchange(false)) fetched = -1;
  if (fetched != 0) {
    // What a failed download wrote is no bundle.
    VarnFileDelete(names.bundleName);
    failed = "download";
  } else if (InstallCore(names.bundleName, coreProgramName) != 0) {
    failed = "extract";
  }
  if (failed != nullptr) {
    LogMessage(3, "+ Error: Could not %s core\n", failed);
    return -1;
  }
  LogMessage(3, "+ Core successfully engaged\n");
  VarnFileDelete(names.bundleName);
  return 0;
}

void RemovePartialCoreDownload() {
  // The download still has the file open, which the library's delete would respect; the name
  // goes at once, and what is still written goes nowhere.
  if (downloading.exchange(false)) unlink(downloadingName);
}
