// Files and directories over POSIX descriptors. Sharing modes are kept by the share-lock
// stand-in, so two opens whose modes conflict refuse each other in any process.
//
// Choices of this layer:
// - An open asks the system for read and write together whenever it writes, because a share
//   lock needs a readable descriptor; a file that may be written but not read cannot be opened
//   for writing. Reads and writes are refused (-1) on a record not opened for them.
// - Directories cannot be opened as files (-1).
// - A delete does not follow a final symbolic link: it removes the link and wipes nothing.
//   Anything but a regular file is removed without a wipe.
// - Zeros written by a wipe (of a truncation or a delete) are flushed to the disk before the
//   file is cut or its name goes, so that the old bytes do not survive on it.
#include "lib/os_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "platform/share_lock.h"

namespace {

constexpr uint64_t kPieceSize = 1073741824;  // reads and writes move at most 1 GiB at a time
constexpr uint64_t kWipePiece = 1048576;     // a wipe writes in pieces this large, then syncs once
constexpr uint64_t kWipeSmallPiece = 4096;   // without memory for a large piece
constexpr uint32_t kModeLimit = 0x7F;
constexpr uint32_t kLockLimit = 3;
constexpr uint32_t kDirSearchPathMax = 253;  // a search path leaves room for its wildcard

// A library path for the system: every "|" removed when one lies in the first VARN_PATH_MAX
// characters. 0; -1 null, or longer than VARN_PATH_MAX characters after conversion.
int ConvertPath(const char* path, char converted[VARN_PATH_MAX + 1]) {
  if (path == nullptr) return -1;
  bool marked = false;
  for (uint32_t i = 0; i < VARN_PATH_MAX && path[i] != '\0'; i++) {
    if (path[i] == '|') marked = true;
  }
  uint32_t length = 0;
  for (const char* p = path; *p != '\0'; p++) {
    if (marked && *p == '|') continue;
    if (length == VARN_PATH_MAX) return -1;
    converted[length++] = *p;
  }
  converted[length] = '\0';
  return 0;
}

// Copies as much of `source` as fits into `destination` of `size` bytes, terminated.
void CopyBounded(char* destination, const char* source, size_t size) {
  size_t length = strnlen(source, size - 1);
  memcpy(destination, source, length);
  destination[length] = '\0';
}

int IsNotFound(int error) { return error == ENOENT || error == ENOTDIR; }

void CloseRecord(VarnFile* file) {
  close(file->handle);
  file->handle = -1;
  file->open_marker = 0;
  file->lock = 0;
}

// Steps 3 to 6 of an open, on a converted path; `extra_flags` are added to the system open.
int OpenConverted(VarnFile* file, const char* converted, int extra_flags) {
  uint32_t mode = file->mode;
  bool writes = (mode & (VARN_FILE_MODE_WRITE | VARN_FILE_MODE_APPEND)) != 0;
  int flags = O_CLOEXEC | O_NOCTTY | extra_flags | (writes ? O_RDWR : O_RDONLY);
  if (mode & VARN_FILE_MODE_CREATE) flags |= O_CREAT;
  if (mode & VARN_FILE_MODE_SYNC) flags |= O_SYNC;
  int fd;
  do {
    fd = open(converted, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IsNotFound(errno) ? VARN_FILE_E_NOT_FOUND : VARN_FILE_E_FAILED;

  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(fd);
    return -1;
  }
  uint32_t access = 0;
  if (mode & VARN_FILE_MODE_READ) access |= PLATFORM_SHARE_READ;
  if (writes) access |= PLATFORM_SHARE_WRITE;
  uint32_t deny = 0;
  if (file->lock & VARN_FILE_DENY_READ) deny |= PLATFORM_SHARE_READ;
  if (file->lock & VARN_FILE_DENY_WRITE) deny |= PLATFORM_SHARE_WRITE;
  int rc = PlatformShareLockTake(fd, access, deny);
  if (rc != 0) {
    close(fd);
    if (rc < 0) return VARN_FILE_E_FAILED;
    return (file->lock & VARN_FILE_DENY_READ) ? VARN_FILE_E_DENIES_READ : VARN_FILE_E_LOCKED;
  }

  file->handle = fd;
  file->open_marker = VARN_FILE_OPEN_MARKER;
  if ((mode & VARN_FILE_MODE_APPEND) && lseek(fd, 0, SEEK_END) < 0) {
    CloseRecord(file);
    return VARN_FILE_E_SEEK;
  }
  if (mode & VARN_FILE_MODE_TRUNCATE) {
    rc = VarnFileTruncate(file, 0);
    if (rc != 0) {
      CloseRecord(file);
      return rc;
    }
  }
  return 0;
}

// Checks and keeps the open's arguments; the converted path into `converted`.
int PrepareOpen(VarnFile* file, const char* path, uint32_t mode, uint32_t lock,
                char converted[VARN_PATH_MAX + 1]) {
  if (file == nullptr) return VARN_FILE_E_NOT_FOUND;
  if (file->open_marker == VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  if (mode > kModeLimit || lock > kLockLimit) return VARN_FILE_E_MODE;
  if ((mode & VARN_FILE_MODE_TRUNCATE) && !(mode & VARN_FILE_MODE_WRITE)) return VARN_FILE_E_MODE;
  if ((mode & VARN_FILE_MODE_APPEND) && (mode & VARN_FILE_MODE_READ)) return VARN_FILE_E_MODE;
  if (ConvertPath(path, converted) != 0) return VARN_FILE_E_PATH;
  CopyBounded(file->path, path, sizeof file->path);
  file->handle = -1;
  file->mode = mode;
  file->lock = lock;
  return 0;
}

// Overwrites the file with zeros from `offset` to its end.
int WipeFrom(VarnFile* file, uint64_t offset) {
  uint64_t length = 0;
  int rc = VarnFileLength(&length, file);
  if (rc != 0) return rc;
  rc = VarnFileSeek(file, offset);
  if (rc != 0 || offset >= length) return rc;

  uint8_t small[kWipeSmallPiece] = {};
  uint8_t* zeros = static_cast<uint8_t*>(VARN_ALLOC(kWipePiece));
  const uint8_t* source = zeros != nullptr ? zeros : small;
  uint64_t piece_size = zeros != nullptr ? kWipePiece : kWipeSmallPiece;
  uint64_t position = offset;
  while (position < length) {
    uint64_t piece = length - position < piece_size ? length - position : piece_size;
    uint64_t written = 0;
    rc = VarnFileWrite(file, &written, source, piece);
    position += written;
    if (rc != 0 || written == 0) break;
  }
  VARN_FREE(zeros);
  if (rc == 0 && !(file->mode & VARN_FILE_MODE_SYNC) && fdatasync(file->handle) != 0) rc = -1;
  return rc;
}

VarnTime TimeFromUnix(int64_t seconds) {
  VarnTime time;
  time.seconds = seconds - VARN_TIME_UNIX_OFFSET;
  time.fraction = 0;
  return time;
}

}  // namespace

int VarnFileOpen(VarnFile* file, const char* path, uint32_t mode, uint32_t lock) {
  char converted[VARN_PATH_MAX + 1];
  int rc = PrepareOpen(file, path, mode, lock, converted);
  if (rc != 0) return rc;
  if (mode & VARN_FILE_MODE_EXISTS) {
    struct stat status;
    if (stat(converted, &status) == 0) return 0;
    return IsNotFound(errno) ? -2 : -1;
  }
  return OpenConverted(file, converted, 0);
}

int VarnFileClose(VarnFile* file) {
  if (file == nullptr) return VARN_FILE_E_NOT_FOUND;
  if (file->open_marker != VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  int rc = close(file->handle);
  file->handle = -1;
  file->open_marker = 0;
  file->lock = 0;
  // The descriptor is gone even when close reports an error; only the report differs.
  return rc == 0 ? 0 : -2;
}

int VarnFileRead(void* buffer, uint64_t* bytes_read, VarnFile* file, uint64_t length) {
  if (bytes_read != nullptr) *bytes_read = 0;
  if (bytes_read == nullptr || file == nullptr) return -1;
  if (file->open_marker != VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  if (!(file->mode & VARN_FILE_MODE_READ) || (buffer == nullptr && length != 0)) return -1;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  // A piece that comes back short is continued from where it ended: a pipe or a slow device
  // may deliver less than asked in the middle of the data.
  while (total < length) {
    uint64_t piece = length - total < kPieceSize ? length - total : kPieceSize;
    ssize_t got = read(file->handle, bytes + total, static_cast<size_t>(piece));
    if (got < 0) {
      if (errno == EINTR) continue;
      *bytes_read = total;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
  }
  *bytes_read = total;
  return (total == 0 && length != 0) ? VARN_FILE_E_END : VARN_FILE_OK;
}

int VarnFileWrite(VarnFile* file, uint64_t* bytes_written, const void* buffer, uint64_t length) {
  if (bytes_written != nullptr) *bytes_written = 0;
  if (file == nullptr || bytes_written == nullptr) return VARN_FILE_E_ARGUMENT;
  if (file->open_marker != VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  if (!(file->mode & (VARN_FILE_MODE_WRITE | VARN_FILE_MODE_APPEND))) return -1;
  if (buffer == nullptr && length != 0) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint64_t total = 0;
  while (total < length) {
    uint64_t piece = length - total < kPieceSize ? length - total : kPieceSize;
    ssize_t put = write(file->handle, bytes + total, static_cast<size_t>(piece));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *bytes_written = total;
      return -1;
    }
    total += static_cast<uint64_t>(put);
  }
  *bytes_written = total;
  return 0;
}

int VarnFileSeek(VarnFile* file, uint64_t offset) {
  if (file == nullptr) return VARN_FILE_E_NOT_FOUND;
  if (file->open_marker != VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return VARN_FILE_E_SEEK;
  if (lseek(file->handle, static_cast<off_t>(offset), SEEK_SET) < 0) return VARN_FILE_E_SEEK;
  return 0;
}

int VarnFileLength(uint64_t* length, VarnFile* file) {
  if (file == nullptr) return VARN_FILE_E_NOT_FOUND;
  if (file->open_marker != VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  struct stat status;
  if (length == nullptr || fstat(file->handle, &status) != 0) return VARN_FILE_E_LENGTH;
  *length = static_cast<uint64_t>(status.st_size);
  return 0;
}

int VarnFileTruncate(VarnFile* file, uint64_t length) {
  int rc = WipeFrom(file, length);
  if (rc != 0) return rc;
  rc = VarnFileSeek(file, length);
  if (rc != 0) return rc;
  if (ftruncate(file->handle, static_cast<off_t>(length)) != 0) return VARN_FILE_E_TRUNCATE;
  return 0;
}

int VarnFileDelete(const char* path) {
  char converted[VARN_PATH_MAX + 1];
  VarnFile file;
  memset(&file, 0, sizeof file);
  int rc = PrepareOpen(&file, path, VARN_FILE_MODE_WRITE, VARN_FILE_DENY_WRITE, converted);
  if (rc != 0) return rc;
  // Neither follow a final link (the link goes, its target stays as it is) nor wait for the
  // other end of a named pipe.
  rc = OpenConverted(&file, converted, O_NOFOLLOW | O_NONBLOCK);
  if (rc == VARN_FILE_E_NOT_FOUND) return 0;
  if (rc == 0) {
    struct stat status;
    int wipe = 0;
    if (fstat(file.handle, &status) == 0 && S_ISREG(status.st_mode)) wipe = WipeFrom(&file, 0);
    VarnFileClose(&file);
    if (wipe != 0) return wipe;
  } else {
    struct stat status;
    if (lstat(converted, &status) != 0) return IsNotFound(errno) ? 0 : -1;
    if (!S_ISLNK(status.st_mode)) return rc;
  }
  if (unlink(converted) != 0) return IsNotFound(errno) ? 0 : -1;
  return 0;
}

int VarnFileRename(const char* from, const char* to) {
  char source[VARN_PATH_MAX + 1], target[VARN_PATH_MAX + 1];
  if (ConvertPath(from, source) != 0 || ConvertPath(to, target) != 0) return VARN_FILE_E_PATH;
  if (rename(source, target) == 0) return VARN_FILE_OK;
  return IsNotFound(errno) ? VARN_FILE_E_NOT_FOUND : VARN_FILE_E_FAILED;
}

int VarnFileFlush(VarnFile* file) {
  if (file == nullptr) return VARN_FILE_E_NOT_FOUND;
  if (file->open_marker != VARN_FILE_OPEN_MARKER) return VARN_FILE_E_OPEN_STATE;
  return fsync(file->handle) == 0 ? VARN_FILE_OK : VARN_FILE_E_FAILED;
}

int VarnChangeDirectory(const char* path) {
  if (path == nullptr) return VARN_DIR_E_NOT_FOUND;
  if (chdir(path) == 0) return VARN_FILE_OK;
  return IsNotFound(errno) ? VARN_DIR_E_NOT_FOUND : VARN_FILE_E_FAILED;
}

int VarnFileGetInfo(VarnFileInfo* info, const char* path) {
  if (info == nullptr || path == nullptr) return -1;
  memset(info, 0, sizeof *info);
  char converted[VARN_PATH_MAX + 1];
  if (ConvertPath(path, converted) != 0) return VARN_FILE_E_PATH;
  struct statx status;
  if (statx(AT_FDCWD, converted, 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
    return IsNotFound(errno) ? -2 : -1;
  }
  info->length = static_cast<int64_t>(status.stx_size);
  if (S_ISREG(status.stx_mode)) {
    info->type = VARN_FILE_TYPE_REGULAR;
  } else if (S_ISDIR(status.stx_mode)) {
    info->type = VARN_FILE_TYPE_DIRECTORY;
  } else if (S_ISCHR(status.stx_mode)) {
    info->type = VARN_FILE_TYPE_CHARDEV;
  } else {
    info->type = VARN_FILE_TYPE_OTHER;
  }
  if (access(converted, R_OK) == 0) info->rights |= VARN_FILE_RIGHT_READ;
  if (access(converted, W_OK) == 0) info->rights |= VARN_FILE_RIGHT_WRITE | VARN_FILE_RIGHT_APPEND;
  if (access(converted, X_OK) == 0) info->rights |= VARN_FILE_RIGHT_EXECUTE;
  info->modified = TimeFromUnix(status.stx_mtime.tv_sec);
  info->accessed = TimeFromUnix(status.stx_atime.tv_sec);
  bool born = (status.stx_mask & STATX_BTIME) != 0;
  info->created = TimeFromUnix(born ? status.stx_btime.tv_sec : status.stx_ctime.tv_sec);
  return 0;
}

namespace {

// Creates the directory `path` (a library path, one trailing "/" dropped) and its missing
// parents, never anything at or before the first "|".
int CreateDirectories(const char* path) {
  char work[2 * VARN_PATH_MAX + 1];  // room for the "|" markers that conversion removes
  char converted[VARN_PATH_MAX + 1];
  if (ConvertPath(path, converted) != 0 || strlen(path) >= sizeof work) return VARN_DIR_E_PATH;
  memcpy(work, path, strlen(path) + 1);
  size_t length = strlen(work);
  if (length > 0 && work[length - 1] == '/') work[--length] = '\0';
  const char* marker = strchr(work, '|');
  // Cutting the path at or before this position would leave only the fixed root.
  size_t root_limit = marker != nullptr ? static_cast<size_t>(marker - work) + 1 : 0;

  uint32_t levels_up = 0;
  for (;;) {
    ConvertPath(work, converted);
    if (mkdir(converted, 0777) == 0) break;
    if (errno == EEXIST) {
      // Something of that name is there already: fine only if it is a directory.
      struct stat status;
      if (stat(converted, &status) != 0 || !S_ISDIR(status.st_mode)) return VARN_DIR_E_CREATE;
      break;
    }
    if (errno != ENOENT) return VARN_DIR_E_CREATE;
    char* slash = strrchr(work, '/');
    if (slash == nullptr || static_cast<size_t>(slash - work) <= root_limit)
      return VARN_DIR_E_CREATE;
    *slash = '\0';
    levels_up++;
  }
  // Go back down, restoring one "/" per level.
  while (levels_up > 0) {
    work[strlen(work)] = '/';
    levels_up--;
    ConvertPath(work, converted);
    if (mkdir(converted, 0777) != 0) {
      struct stat status;
      if (errno != EEXIST || stat(converted, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return VARN_DIR_E_CREATE;
      }
    }
  }
  return 0;
}

}  // namespace

int VarnDirOpen(VarnDir* dir, const char* path, uint32_t mode) {
  if (dir == nullptr) return VARN_DIR_E_NOT_FOUND;
  if (dir->open != 0) return VARN_DIR_E_OPEN_STATE;
  if (mode != VARN_DIR_MODE_OPEN && mode != VARN_DIR_MODE_EXISTS && mode != VARN_DIR_MODE_CREATE) {
    return VARN_DIR_E_MODE;
  }
  if (path == nullptr) return VARN_DIR_E_PATH;
  if (mode == VARN_DIR_MODE_CREATE) return CreateDirectories(path);

  char converted[VARN_PATH_MAX + 1];
  if (ConvertPath(path, converted) != 0 || strlen(converted) > kDirSearchPathMax)
    return VARN_DIR_E_PATH;
  DIR* search = opendir(converted);
  if (search == nullptr) return IsNotFound(errno) ? -2 : -1;
  if (mode == VARN_DIR_MODE_EXISTS) {
    closedir(search);
    return 0;
  }
  CopyBounded(dir->path, converted, sizeof dir->path);
  dir->search = search;
  dir->open = 1;
  return 0;
}

int VarnDirClose(VarnDir* dir) {
  if (dir == nullptr) return VARN_DIR_E_NOT_FOUND;
  if (dir->open == 0) return VARN_DIR_E_OPEN_STATE;
  int rc = closedir(static_cast<DIR*>(dir->search));
  memset(dir, 0, sizeof *dir);
  return rc == 0 ? 0 : -2;
}

int VarnCurrentDirectory(char* buffer) {
  if (buffer == nullptr) return VARN_DIR_E_BUFFER;
  if (getcwd(buffer, VARN_PATH_MAX) == nullptr) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

int WriteWholeFile(const void* buffer, uint64_t length, const char* path) {
  if (path == nullptr) return -1;
  FILE* stream = fopen(path, "wbe");
  if (stream == nullptr) return -1;
  size_t written = 0;
  if (buffer != nullptr && length != 0) written = fwrite(buffer, 1, length, stream);
  // Buffered bytes that cannot reach the file at the close count as a short write.
  int closed = fclose(stream);
  if (written != length || closed != 0) return VARN_FILE_E_SHORT_WRITE;
  return 0;
}

int ReadWholeFile(void* buffer, uint64_t capacity, uint64_t* bytes_read, const char* path) {
  if (bytes_read != nullptr) *bytes_read = 0;
  if (buffer == nullptr || bytes_read == nullptr || path == nullptr) return -1;
  FILE* stream = fopen(path, "rbe");
  if (stream == nullptr) return -1;
  size_t got = fread(buffer, 1, capacity, stream);
  fclose(stream);
  *bytes_read = got;
  return got == 0 ? -1 : 0;
}

namespace {

// The `count` bytes at `source`, most significant first, as a number.
uint64_t LoadBigEndian(const void* source, int count) {
  const uint8_t* b = static_cast<const uint8_t*>(source);
  uint64_t value = 0;
  for (int i = 0; i < count; i++) value = (value << 8) | b[i];
  return value;
}

// The low `count` bytes of `value` into `destination`, most significant first.
void SaveBigEndian(void* destination, uint64_t value, int count) {
  uint8_t* b = static_cast<uint8_t*>(destination);
  for (int i = count - 1; i >= 0; i--, value >>= 8) b[i] = static_cast<uint8_t>(value);
}

}  // namespace

void VarnLoadU16(uint16_t* destination, const void* source) {
  *destination = static_cast<uint16_t>(LoadBigEndian(source, 2));
}

void VarnSaveU16(void* destination, uint16_t source) { SaveBigEndian(destination, source, 2); }

void VarnLoadU32(uint32_t* destination, const void* source) {
  *destination = static_cast<uint32_t>(LoadBigEndian(source, 4));
}

void VarnSaveU32(void* destination, uint32_t source) { SaveBigEndian(destination, source, 4); }

void VarnLoadU64(uint64_t* destination, const void* source) {
  *destination = LoadBigEndian(source, 8);
}

void VarnSaveU64(void* destination, uint64_t source) { SaveBigEndian(destination, source, 8); }

void VarnLoadU128(VarnU128* destination, const void* source) {
  const uint8_t* b = static_cast<const uint8_t*>(source);
  VarnLoadU64(&destination->hi, b);
  VarnLoadU64(&destination->lo, b + 8);
}

void VarnSaveU128(void* destination, VarnU128 source) {
  uint8_t* b = static_cast<uint8_t*>(destination);
  VarnSaveU64(b, source.hi);
  VarnSaveU64(b + 8, source.lo);
}
