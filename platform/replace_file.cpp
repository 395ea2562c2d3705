// Atomic file replacement over write-beside, fsync and rename(2).
#include "platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Flushes the directory that holds `path`, so that the rename itself survives a crash.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "name" gives ".", "/name" gives "/" and "/a/b" gives "/a".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here are not reported: the rename has already taken effect.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The characters mkstemp puts in place of "XXXXXX".
bool IsTemporaryNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

int PlatformReplaceFile(const char* path, const void* data, uint64_t length) {
  return PlatformReplaceFileWithMode(path, data, length, 0600);
}

int PlatformReplaceFileWithMode(const char* path, const void* data, uint64_t length,
                                uint32_t mode) {
  if (path == nullptr || *path == 0 || (data == nullptr && length > 0)) return -1;
  PlatformReplacement replacement;
  int opened = PlatformReplacementOpen(&replacement, path);
  if (opened != 0) return opened;
  if (PlatformReplacementWrite(&replacement, data, length) != 0) {
    PlatformReplacementAbandon(&replacement);
    return -1;
  }
  return PlatformReplacementCommit(&replacement, mode);
}

int PlatformReplacementOpen(PlatformReplacement* replacement, const char* path) {
  // Set before any check, so that after a failed open the record is one that Write and Commit
  // refuse and Abandon accepts.
  replacement->fd = -1;
  replacement->failed = false;
  replacement->target[0] = 0;
  replacement->temporary[0] = 0;
  if (path == nullptr || *path == 0) return -1;
  size_t length = strlen(path);
  // The longest path is 4095 characters; with ".XXXXXX" and the terminating zero it needs 4103 of
  // the 4104 bytes in `temporary`.
  if (length >= sizeof replacement->target) return -1;
  memcpy(replacement->target, path, length + 1);
  // The file must lie beside its target, since rename cannot cross file systems.
  snprintf(replacement->temporary, sizeof replacement->temporary, "%s.XXXXXX", path);
  // mkstemp creates the file with mode 0600 and a name no other writer uses.
  int fd = mkstemp(replacement->temporary);
  if (fd < 0) {
    // No file was created, so a later Abandon must find no name to unlink.
    replacement->temporary[0] = 0;
    return errno == ENOENT || errno == ENOTDIR ? -2 : -1;
  }
  // Keeps the descriptor out of programs this process starts.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  replacement->fd = fd;
  return 0;
}

int PlatformReplacementWrite(PlatformReplacement* replacement, const void* data, uint64_t length) {
  if (replacement->fd < 0 || replacement->failed || (data == nullptr && length > 0)) {
    // The failure sticks: later writes are refused too, as appending after a gap would let Commit
    // publish damaged contents.
    replacement->failed = true;
    return -1;
  }
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // A write may take only part of the data. If 6 of 10 bytes are taken, the next round offers
    // the remaining 4.
    ssize_t n = write(replacement->fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      replacement->failed = true;
      return -1;
    }
    bytes += n;
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

int PlatformReplacementCommit(PlatformReplacement* replacement, uint32_t mode) {
  if (replacement->fd < 0) return -1;
  bool ok = !replacement->failed;
  // mkstemp already gave the file mode 0600, so only another mode needs setting.
  if (ok && mode != 0600 && fchmod(replacement->fd, static_cast<mode_t>(mode)) != 0) ok = false;
  // This must precede the rename, or a crash could leave the target's name on data that never
  // reached the disk.
  if (ok && fsync(replacement->fd) != 0) ok = false;
  // Closed even after an earlier failure, so the descriptor does not leak. Clearing `fd` next
  // keeps Abandon from closing a number that may already be in use again.
  if (close(replacement->fd) != 0) ok = false;
  replacement->fd = -1;
  if (ok && rename(replacement->temporary, replacement->target) != 0) ok = false;
  if (!ok) {
    PlatformReplacementAbandon(replacement);
    return -1;
  }
  // The temporary name is gone after the rename; forgetting it makes a later Abandon do nothing.
  replacement->temporary[0] = 0;
  SyncDirectoryOf(replacement->target);
  return 0;
}

void PlatformReplacementAbandon(PlatformReplacement* replacement) {
  if (replacement->fd >= 0) close(replacement->fd);
  replacement->fd = -1;
  if (replacement->temporary[0] != 0) unlink(replacement->temporary);
  replacement->temporary[0] = 0;
}

// Must not run while a replacement in this directory is under way, because its live temporary file
// looks just like a leftover.
int PlatformRemoveReplacementLeftovers(const char* directory,
                                       bool (*ownsTarget)(const char* target)) {
  if (directory == nullptr || ownsTarget == nullptr) return -1;
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int removed = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    size_t length = strlen(name);
    // One character of target, the dot and six more make 8. "cfg.aB3x9Z" has its dot at 10 - 7 = 3
    // and yields the target "cfg".
    if (length < 8 || name[length - 7] != '.') continue;
    bool temporary = true;
    for (size_t i = length - 6; i < length; i++)
      temporary = temporary && IsTemporaryNameCharacter(name[i]);
    if (!temporary) continue;
    std::string target(name, length - 7);
    // The shape alone is not enough: "notes.backup" fits it as well, so the caller decides by
    // target.
    if (!ownsTarget(target.c_str())) continue;
    std::string path = std::string(directory) + "/" + name;
    struct stat info;
    // lstat does not follow links, so a symbolic link is skipped even when it points to a regular
    // file.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (unlink(path.c_str()) == 0) removed++;
  }
  closedir(dir);
  return removed;
}

int PlatformKeepAside(const char* path, const char* suffix, char* kept, size_t size) {
  if (path == nullptr || suffix == nullptr || kept == nullptr || size == 0) return -1;
  for (int n = 0; n < 100; n++) {
    std::string target = std::string(path) + suffix;
    if (n > 0) target += "." + std::to_string(n);
    // A hard link never replaces an existing name, so no earlier copy is lost.
    if (link(path, target.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (unlink(path) != 0) {
      // The file has both names at this point; dropping the new one makes -1 mean that nothing
      // moved.
      unlink(target.c_str());
      return -1;
    }
    snprintf(kept, size, "%s", target.c_str());
    return 0;
  }
  return -1;
}
