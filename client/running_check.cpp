// The running-client marker: %TEMP%/clx/f<machine ID>, two lines: the owner's process id, then
// its working directory.
#include "client/running_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/log.h"
#include "client/settings.h"
#include "lib/console.h"
#include "lib/os_file.h"
#include "lib/os_signal.h"
#include "lib/os_thread.h"
#include "platform/tempdir.h"

// Room for the expanded "TEMP=%TEMP%" text, and for each of the marker's two reads.
static constexpr size_t MARKER_PATH_SIZE = 512;
static constexpr size_t MARKER_LINE_SIZE = 512;

// The marker's path, built once.
struct RunningCheckState {
  char markerPath[MARKER_PATH_SIZE + 16] = {};
  bool markerPathBuilt = false;
};
static RunningCheckState state;

// Builds the marker path and creates its directory: true when there is a path.
static bool BuildMarkerPath(uint32_t machineId) {
  if (state.markerPathBuilt) return true;
  char expanded[MARKER_PATH_SIZE];
  int length = std::snprintf(expanded, sizeof expanded, "TEMP=%s", PlatformTempDir());
  if (length < 0 || static_cast<size_t>(length) >= sizeof expanded) return false;
  const char* directory = expanded + std::strlen("TEMP=");
  char dir[MARKER_PATH_SIZE + 8];
  std::snprintf(dir, sizeof dir, "%s/clx/", directory);
  // A marker directory that others could write would let them plant the marker: no check then.
  if (PlatformPrivateDirCreate(dir) != 0) return false;
  std::snprintf(state.markerPath, sizeof state.markerPath, "%sf%d", dir,
                static_cast<int>(machineId));
  state.markerPathBuilt = true;
  return true;
}

// The conflict check: ends the process when the marker names another live process.
static void CheckOwner(uint32_t machineId) {
  char text[MARKER_LINE_SIZE * 2];
  size_t length = 0;
  if (PlatformPrivateFileRead(state.markerPath, text, sizeof text - 1, &length) != 0) return;
  text[length] = '\0';
  // The first line, at most 511 characters, starts with the owner's id.
  size_t firstLength = std::strcspn(text, "\n");
  if (firstLength > MARKER_LINE_SIZE - 1) firstLength = MARKER_LINE_SIZE - 1;
  char first[MARKER_LINE_SIZE];
  std::memcpy(first, text, firstLength);
  first[firstLength] = '\0';
  uint64_t owner = std::strtoull(first, nullptr, 10);
  if (owner == 0 || owner == VarnProcessId() || VarnSignal(owner, 0) != 0) return;

  // The rest, at most 511 bytes, holds the owner's directory up to its newline.
  const char* rest = text + firstLength + (text[firstLength] == '\n' ? 1 : 0);
  char directory[MARKER_LINE_SIZE];
  std::snprintf(directory, sizeof directory, "%s", rest);
  char* newline = std::strchr(directory, '\n');
  if (newline != nullptr)
    *newline = '\0';
  else
    directory[0] = '\0';

  PrintMessage(LOG_ALWAYS, "\nA potential conflict was detected:\n");
  PrintMessage(LOG_ALWAYS,
               "\nProcess %u is currently running and may also be a client with Mach. ID %u.\n",
               static_cast<unsigned>(owner), machineId);
  PrintMessage(LOG_ALWAYS,
               "Program will now exit. Upon restart, this check will not be done -- \nyou may "
               "wish to check that no client is currently running in\n%s before "
               "restarting.\n\n",
               directory);
  PrintMessage(LOG_ALWAYS, "Please press any key to exit.\n");
  char key[1];
  VarnConsoleReadLine(key, sizeof key, VARN_CONSOLE_STDIN);
  PlatformPrivateFileRemove(state.markerPath);
  std::exit(1);
}

void CheckRunningClient(int mode) {
  uint32_t machineId = clientSettings.machineId;
  if (machineId < 1 || machineId > MACHINE_ID_MAX) return;
  if (!BuildMarkerPath(machineId)) return;
  if (mode == RUNNING_CHECK_REMOVE) {
    PlatformPrivateFileRemove(state.markerPath);
    return;
  }
  if (mode == RUNNING_CHECK_START) CheckOwner(machineId);
  if (mode != RUNNING_CHECK_START && mode != RUNNING_CHECK_WRITE) return;
  char directory[VARN_PATH_MAX];
  if (VarnCurrentDirectory(directory) != 0) directory[0] = '\0';
  char marker[MARKER_LINE_SIZE];
  int length = std::snprintf(marker, sizeof marker, "%d\n%.256s\n",
                             static_cast<int>(VarnProcessId()), directory);
  PlatformPrivateFileWrite(state.markerPath, marker, static_cast<size_t>(length));
}

void ResetRunningCheck() { state = {}; }
