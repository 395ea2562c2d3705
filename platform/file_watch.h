// Waiting for a file to be made or written without looking at it again and again: the system's
// file-change notification (inotify), with a wake-up that another thread can give.
//
// A watch follows one path: until the file exists it watches the directory for the file's
// creation (or its arrival by a rename); once the file exists, only writes to it. A watch that
// cannot be had leaves the caller to look at the file on its own time.
#pragma once
#include <cstdint>

// One watch; zeroed (or made by PlatformFileWatchOpen) before use.
struct PlatformFileWatch {
  int notify;      // the notification descriptor, -1 when closed
  int wake;        // the wake-up descriptor, -1 when closed
  int watch;       // the watch in force: the directory's, then the file's
  bool onFile;     // whether `watch` is the file's
  char name[256];  // the file's name within its directory
  char path[256];  // the whole path
};

// A wait without a time limit.
constexpr uint32_t PLATFORM_FILE_WATCH_FOREVER = UINT32_MAX;

// Starts watching `path` (at most 255 characters): 0; -1 when the system gives no watch (the
// record is then closed).
int PlatformFileWatchOpen(PlatformFileWatch* watch, const char* path);

// Waits until the file was made or written since the last wait, the watch was woken, or
// `milliseconds` passed (PLATFORM_FILE_WATCH_FOREVER: no limit). 0 a change or a wake-up; 1 the
// time ran out; -1 the wait failed.
int PlatformFileWatchWait(PlatformFileWatch* watch, uint32_t milliseconds);

// Ends the current or the next wait at once; may be called from any thread while the watch is
// open.
void PlatformFileWatchWake(PlatformFileWatch* watch);

// Ends the watch; safe on a closed record.
void PlatformFileWatchClose(PlatformFileWatch* watch);
