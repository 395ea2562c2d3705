// Sharing modes over open-file-description byte-range locks (see the header).
#include "platform/share_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The reserved bytes: far beyond the data of any file, below the largest offset.
constexpr off_t kShareLockBase = 0x7FFFFFFFFFFFF000;
constexpr off_t kAccessReadByte = kShareLockBase + 0;
constexpr off_t kAccessWriteByte = kShareLockBase + 1;
constexpr off_t kDenyReadByte = kShareLockBase + 2;
constexpr off_t kDenyWriteByte = kShareLockBase + 3;

// Sets a shared lock on one byte: 0; 1 another description holds it exclusively; -1 failure.
int SetSharedByte(int fd, off_t byte) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EACCES) ? 1 : -1;
  }
  return 0;
}

// Tests whether another open file description holds any lock on one byte: 1 yes; 0 no; -1.
int ByteHeldByOthers(int fd, off_t byte) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;  // conflicts with every lock of another description
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
    if (errno != EINTR) return -1;
  }
  return lock.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace

int PlatformShareLockTake(int fd, uint32_t access, uint32_t deny) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) return 0;

  // Announce this open first, then look for the opposite side of each claim.
  struct Claim {
    bool wanted;
    off_t own;       // the byte this open sets
    off_t opposite;  // the byte whose holders this open conflicts with
  };
  const Claim claims[] = {
      {(access & PLATFORM_SHARE_READ) != 0, kAccessReadByte, kDenyReadByte},
      {(access & PLATFORM_SHARE_WRITE) != 0, kAccessWriteByte, kDenyWriteByte},
      {(deny & PLATFORM_SHARE_READ) != 0, kDenyReadByte, kAccessReadByte},
      {(deny & PLATFORM_SHARE_WRITE) != 0, kDenyWriteByte, kAccessWriteByte},
  };
  for (const Claim& claim : claims) {
    if (!claim.wanted) continue;
    int rc = SetSharedByte(fd, claim.own);
    if (rc != 0) return rc;
  }
  for (const Claim& claim : claims) {
    if (!claim.wanted) continue;
    int rc = ByteHeldByOthers(fd, claim.opposite);
    if (rc != 0) return rc;
  }
  return 0;
}
