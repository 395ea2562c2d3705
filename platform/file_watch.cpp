// File-change notification over inotify, woken through an eventfd.
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Turns inotify events into a timed wait that another thread can cut short. Opening watches the
// directory first, then tries to move the watch to the file; a wait repeats that attempt once the
// awaited name appears. Each wait polls the inotify descriptor and the eventfd together, so either
// one ends the sleep. Deadlines come from the monotonic clock, which setting the system time does
// not shift.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr uint32_t DIRECTORY_EVENTS = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t FILE_EVENTS = IN_MODIFY;

// Moves the watch from the directory to the file once the file exists: 0, or -1 while it does
// not (or cannot be watched).
int WatchFile(PlatformFileWatch* watch) {
  // The file's watch is added before the directory's is dropped, so a failure leaves the old one
  // in force.
  int onFile = inotify_add_watch(watch->notify, watch->path, FILE_EVENTS);
  if (onFile < 0) return -1;
  if (watch->watch >= 0 && watch->watch != onFile) inotify_rm_watch(watch->notify, watch->watch);
  watch->watch = onFile;
  watch->onFile = true;
  return 0;
}

}  // namespace

int PlatformFileWatchOpen(PlatformFileWatch* watch, const char* path) {
  if (watch == nullptr) return -1;
  std::memset(watch, 0, sizeof *watch);
  watch->notify = watch->wake = watch->watch = -1;
  size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= sizeof watch->path) return -1;
  std::memcpy(watch->path, path, length + 1);
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  std::memcpy(watch->name, name, std::strlen(name) + 1);
  char directory[256];
  if (slash == nullptr) {
    std::strcpy(directory, ".");
  } else {
    // The root keeps its slash: "/a" gives "/", while "/tmp/a" gives "/tmp".
    size_t end = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(directory, path, end);
    directory[end] = '\0';
  }
  watch->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watch->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watch->notify >= 0 && watch->wake >= 0) {
    watch->watch = inotify_add_watch(watch->notify, directory, DIRECTORY_EVENTS);
    // The file may have been made before the directory's watch began.
    if (watch->watch >= 0) {
      // Failure is fine here: the directory watch then reports the file's creation.
      WatchFile(watch);
      return 0;
    }
  }
  PlatformFileWatchClose(watch);
  return -1;
}

int PlatformFileWatchWait(PlatformFileWatch* watch, uint32_t milliseconds) {
  if (watch == nullptr || watch->notify < 0) return -1;
  bool forever = milliseconds == PLATFORM_FILE_WATCH_FOREVER;
  int64_t deadline = NowMs() + milliseconds;
  for (;;) {
    int64_t left = deadline - NowMs();
    int limit = forever ? -1 : left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    pollfd ends[2] = {{watch->notify, POLLIN, 0}, {watch->wake, POLLIN, 0}};
    int ready = poll(ends, 2, limit);
    // The deadline is fixed, so an interrupted poll resumes with only the time left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 1;
    bool woken = (ends[1].revents & POLLIN) != 0;
    if (woken) {
      uint64_t count;
      // Reading resets the eventfd counter, so several wake-ups merge into one and the next poll
      // can sleep again.
      if (read(watch->wake, &count, sizeof count) < 0) {
      }
    }
    bool changed = false;
    alignas(inotify_event) char events[4096];
    ssize_t got;
    // The descriptor is non-blocking: reading until it fails drains the queue, and a burst of
    // writes ends one wait.
    while ((got = read(watch->notify, events, sizeof events)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
        // Skips events still queued from a watch that has since been replaced.
        if (event->wd == watch->watch) {
          if (watch->onFile)
            changed = true;
          else if (event->len > 0 && std::strcmp(event->name, watch->name) == 0)
            changed = true;
        }
        // Records vary in size, as `len` counts the name bytes after the fixed part.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // Done after draining, because it changes the descriptor that events are matched against.
    if (changed && !watch->onFile) WatchFile(watch);
    if (changed || woken) return 0;
    // Only other files of the directory changed: wait on until the same limit.
  }
}

void PlatformFileWatchWake(PlatformFileWatch* watch) {
  if (watch == nullptr || watch->wake < 0) return;
  uint64_t one = 1;
  // The count stays until read, so a wake-up given before a wait ends that wait.
  if (write(watch->wake, &one, sizeof one) < 0) {
  }
}

void PlatformFileWatchClose(PlatformFileWatch* watch) {
  if (watch == nullptr) return;
  if (watch->notify >= 0) close(watch->notify);
  if (watch->wake >= 0) close(watch->wake);
  watch->notify = watch->wake = watch->watch = -1;
  watch->onFile = false;
}
