// The temporary directory and private files in it, over open(2) with O_NOFOLLOW.
#include "platform/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

// Picks a directory for temporary files and does the small file work in it, each function standing
// alone and holding no descriptor or state between calls. Failure is reported as -1. The path
// returned here may be the environment's own string, so it must not be freed or changed. With TEMP
// empty, XDG_RUNTIME_DIR unset and TMPDIR "/var/tmp", the result is "/var/tmp".
const char* PlatformTempDir() {
  for (const char* name : {"TEMP", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

int PlatformPrivateDirCreate(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  std::string full = path;
  // Every slash ends a prefix to create: "/a/b" makes "/a", then "/a/b" when `at` reaches the
  // size. Starting at 1 skips the root.
  for (size_t at = 1; at <= full.size(); ++at) {
    if (at < full.size() && full[at] != '/') continue;
    std::string part = full.substr(0, at);
    // EEXIST says only that the name is taken, perhaps by a file, so the check at the end decides.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  // The directory itself, not what a link in its place points to.
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  struct stat info {};
  return (lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
          (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
             ? 0
             : -1;
}

int PlatformPrivateFileRead(const char* path, char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = 0;
  if (path == nullptr || buffer == nullptr || length == nullptr) return -1;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // One read may deliver less than asked, so it repeats until the buffer is full or the file ends.
  // A longer file is cut to `size` and still gives 0.
  while (*length < size) {
    ssize_t got = read(fd, buffer + *length, size - *length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return -1;
    }
    if (got == 0) break;
    *length += static_cast<size_t>(got);
  }
  close(fd);
  return 0;
}

int PlatformPrivateFileWrite(const char* path, const char* data, size_t length) {
  if (path == nullptr || (data == nullptr && length > 0)) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < length) {
    ssize_t put = write(fd, data + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // close comes first in the condition so that the descriptor is released after a short write too.
  return (close(fd) == 0 && done == length) ? 0 : -1;
}

int PlatformPrivateFileRemove(const char* path) {
  if (path == nullptr) return -1;
  return (unlink(path) == 0 || errno == ENOENT) ? 0 : -1;
}
