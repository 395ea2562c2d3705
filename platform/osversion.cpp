// The system's version information: an "other platform" record with the kernel's release.
#include "platform/osversion.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

int PlatformVersionRecord(OSVersionRecord* record, int kind) {
  (void)kind;
  if (record == nullptr) return -1;
  memset(record, 0, sizeof *record);
  record->platform = OS_PLATFORM_OTHER;
  struct utsname name;
  if (uname(&name) == 0)
    sscanf(name.release, "%u.%u.%u", &record->major, &record->minor, &record->build);
  return 0;
}
