// The directory lock over flock(2): the lock belongs to the open file description, which only
// this process holds (close-on-exec, so a core started by the client never keeps it).
#include "platform/dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor holding the lock, -1 while none is held.
int heldFd = -1;

}  // namespace

int PlatformDirectoryLock(const char* path) {
  if (heldFd >= 0) {
    struct stat held, wanted;
    if (fstat(heldFd, &held) == 0 && stat(path, &wanted) == 0 && held.st_dev == wanted.st_dev &&
        held.st_ino == wanted.st_ino)
      return 0;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? PLATFORM_LOCK_HELD : error;
  }
  if (heldFd >= 0) close(heldFd);
  heldFd = fd;
  return 0;
}
