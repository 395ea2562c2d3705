// The library's file layer: files opened with explicit access, creation and sharing modes,
// reads and writes in 64-bit lengths, seeking, wiping truncation and deletion (a file is
// overwritten with zero bytes before it is shortened or removed), file information, directory
// tests and creation, the whole-file helpers and the big-endian load/save helpers.
//
// Library paths use "/" and may carry "|" markers: when a path holds a "|" within its first
// 256 characters every "|" is removed before the system sees it; the result holds at most 256
// characters. In directory creation the first "|" marks the end of the path's fixed root.
#pragma once
#include <cstdint>

#include "lib/int128.h"
#include "lib/os_time.h"

// Longest path, in characters, that the system is handed.
constexpr uint32_t VARN_PATH_MAX = 256;

// Open mode flags.
constexpr uint32_t VARN_FILE_MODE_EXISTS = 0x01;    // only test that the file exists
constexpr uint32_t VARN_FILE_MODE_READ = 0x02;      // read access
constexpr uint32_t VARN_FILE_MODE_WRITE = 0x04;     // write access
constexpr uint32_t VARN_FILE_MODE_APPEND = 0x08;    // write access, positioned at the end
constexpr uint32_t VARN_FILE_MODE_CREATE = 0x10;    // create the file if it is missing
constexpr uint32_t VARN_FILE_MODE_TRUNCATE = 0x20;  // wipe and cut to length 0 (needs write)
constexpr uint32_t VARN_FILE_MODE_SYNC = 0x40;      // writes reach the disk before returning

// Lock modes: what other openers (through this library, in any process) are refused.
constexpr uint32_t VARN_FILE_LOCK_NONE = 0;
constexpr uint32_t VARN_FILE_DENY_READ = 1;   // other opens for reading are refused
constexpr uint32_t VARN_FILE_DENY_WRITE = 2;  // other opens for writing are refused
                                              // 3 = both

// `open_marker` of an open record.
constexpr uint32_t VARN_FILE_OPEN_MARKER = 98712;

// One open file. The caller owns it and zeroes it before the first open.
struct VarnFile {
  char path[VARN_PATH_MAX + 1];  // the path passed to open (bounded copy)
  int handle;                    // the system's file descriptor while open
  uint32_t open_marker;          // VARN_FILE_OPEN_MARKER while open, 0 otherwise
  uint32_t mode;                 // the mode flags of the open
  uint32_t lock;                 // the lock mode of the open; cleared at close
};

// File types and rights of VarnFileInfo.
constexpr uint32_t VARN_FILE_TYPE_REGULAR = 1;
constexpr uint32_t VARN_FILE_TYPE_DIRECTORY = 2;
constexpr uint32_t VARN_FILE_TYPE_CHARDEV = 3;
constexpr uint32_t VARN_FILE_TYPE_OTHER = 4;
constexpr uint32_t VARN_FILE_RIGHT_READ = 1;
constexpr uint32_t VARN_FILE_RIGHT_WRITE = 2;
constexpr uint32_t VARN_FILE_RIGHT_APPEND = 4;  // granted together with write
constexpr uint32_t VARN_FILE_RIGHT_EXECUTE = 8;

// What VarnFileGetInfo reports about a path.
struct VarnFileInfo {
  int64_t length;     // size in bytes
  uint32_t type;      // VARN_FILE_TYPE_*
  uint32_t rights;    // sum of VARN_FILE_RIGHT_* for the calling process
  VarnTime modified;  // last modification (whole seconds)
  VarnTime created;   // creation; the status change time where the system keeps no birth time
  VarnTime accessed;  // last access
};

// Directory modes of VarnDirOpen.
constexpr uint32_t VARN_DIR_MODE_OPEN = 0;
constexpr uint32_t VARN_DIR_MODE_EXISTS = 4;  // test only; the record stays closed
constexpr uint32_t VARN_DIR_MODE_CREATE = 8;  // create with its parents; the record stays closed

// One opened directory search. The caller owns it and zeroes it before the first open.
struct VarnDir {
  char path[VARN_PATH_MAX];  // the converted path
  uint32_t open;             // 1 while open
  void* search;              // the system's directory stream
};

// The results of the file and directory functions. The values are the file layer's own, and one
// value means different things in different functions, so each meaning has a name of its own:
// callers compare by name.
constexpr int VARN_FILE_OK = 0;
constexpr int VARN_FILE_E_FAILED = -1;       // any other failure
constexpr int VARN_FILE_E_NOT_FOUND = -2;    // null record, or no such file
constexpr int VARN_FILE_E_DENIES_READ = -5;  // this open denies reading and another reads
constexpr int VARN_FILE_E_LOCKED = -6;       // refused by another opener's conflicting lock
constexpr int VARN_FILE_E_END = -7;          // a read found no byte left
constexpr int VARN_FILE_E_TRUNCATE = -7;     // the system refused to set the end
constexpr int VARN_FILE_E_OPEN_STATE = -10;  // already open (open), not open (the others)
constexpr int VARN_FILE_E_SEEK = -11;        // the move failed
constexpr int VARN_FILE_E_PATH = -12;        // the path could not be converted
constexpr int VARN_FILE_E_MODE = -13;        // invalid mode or lock
constexpr int VARN_FILE_E_LENGTH = -16;      // the system could not tell the length
constexpr int VARN_FILE_E_ARGUMENT = -18;    // null record or out-parameter (write)
constexpr int VARN_FILE_E_SHORT_WRITE = -2;  // WriteWholeFile: the write fell short
constexpr int VARN_DIR_E_NOT_FOUND = -2;     // null record, or not a directory
constexpr int VARN_DIR_E_CREATE = -5;        // the creation failed
constexpr int VARN_DIR_E_MODE = -7;          // invalid mode
constexpr int VARN_DIR_E_OPEN_STATE = -8;    // already open (open), not open (close)
constexpr int VARN_DIR_E_PATH = -9;          // path too long or unconvertible
constexpr int VARN_DIR_E_BUFFER = -10;       // VarnDirCurrent: null buffer

// Opens `path` into `file` with `mode` (VARN_FILE_MODE_*) and `lock` (0-3): 0; -2 null record
// or file not found; -10 record already open; -13 invalid mode or lock; -12 path conversion
// failed; -5 (this open denies reading) or -6 refused by another opener's conflicting lock;
// -11 the move to the end failed (append); the truncation's result; -1 any other failure.
// With VARN_FILE_MODE_EXISTS nothing is opened: 0 the file exists, -2 it does not, -1 error.
int VarnFileOpen(VarnFile* file, const char* path, uint32_t mode, uint32_t lock);
// Closes and clears the record: 0; -2 null record or the system refused; -10 not open.
int VarnFileClose(VarnFile* file);
// Reads up to `length` bytes at the current position: 0 (fewer bytes when the end of the file
// came first); -7 no byte at all was left; -1 read error, null argument or not opened for
// reading; -10 not open. `*bytes_read` holds the bytes read in every case.
int VarnFileRead(void* buffer, uint64_t* bytes_read, VarnFile* file, uint64_t length);
// Writes `length` bytes at the current position: 0; -1 write error or not opened for writing;
// -10 not open; -18 null record or out-parameter. `*bytes_written` holds the bytes written.
int VarnFileWrite(VarnFile* file, uint64_t* bytes_written, const void* buffer, uint64_t length);
// Moves to `offset` from the start: 0; -11 failed; -10 not open; -2 null record.
int VarnFileSeek(VarnFile* file, uint64_t offset);
// The file's length: 0; -16 the system failed; -10 not open; -2 null record.
int VarnFileLength(uint64_t* length, VarnFile* file);
// Wipes from `length` to the end, then sets the end there and leaves the position at it:
// 0; -7 the system refused to set the end; the wipe's or the seek's result.
int VarnFileTruncate(VarnFile* file, uint64_t length);
// Wipes and removes `path`: 0, also when it did not exist; -12 path conversion failed; -1 the
// removal failed; the open's result when the file cannot be opened (e.g. -6, held by a writer).
// Renames `from` to `to`, replacing `to`: 0; VARN_FILE_E_NOT_FOUND when `from` is not there;
// VARN_FILE_E_PATH when a path cannot be converted; VARN_FILE_E_FAILED otherwise.
int VarnFileRename(const char* from, const char* to);
// Flushes what was written to `file` to the disk: 0; VARN_FILE_E_NOT_FOUND null record;
// VARN_FILE_E_OPEN_STATE not open; VARN_FILE_E_FAILED the system refused.
int VarnFileFlush(VarnFile* file);
int VarnFileDelete(const char* path);
// Information about `path`: 0; -2 not found; -12 path conversion failed; -1 other failure or a
// null argument.
int VarnFileGetInfo(VarnFileInfo* info, const char* path);

// Opens (mode 0), tests (4) or creates with its parents (8) the directory `path`: 0; -2 null
// record, or not a directory (missing, or a file); -8 record already open; -7 invalid mode;
// -9 path too long or unconvertible; -5 creation failed; -1 other failure.
int VarnDirOpen(VarnDir* dir, const char* path, uint32_t mode);
// Ends the search and clears the record: 0; -2 null record or the system refused; -8 not open.
int VarnDirClose(VarnDir* dir);
// The current working directory into a 256-byte buffer: 0; -10 null buffer; -1 the system
// failed or the directory is longer than 255 characters.
int VarnCurrentDirectory(char* buffer);
// Makes `path` (as given: a directory path of any length) the working directory: 0;
// VARN_DIR_E_NOT_FOUND when it is null or not there; VARN_FILE_E_FAILED otherwise.
int VarnChangeDirectory(const char* path);

// Creates or truncates `path` and writes `length` bytes: 0; -1 the file cannot be created;
// -2 the write (or its flush to the file) falls short.
int WriteWholeFile(const void* buffer, uint64_t length, const char* path);
// Reads up to `capacity` bytes from the start of `path`; `*bytes_read` gets the count:
// 0; -1 the file cannot be opened or nothing was read.
int ReadWholeFile(void* buffer, uint64_t capacity, uint64_t* bytes_read, const char* path);

// Big-endian helpers, (destination, source): the byte array holds the most significant byte
// first; a 128-bit value is its high half followed by its low half.
void VarnLoadU16(uint16_t* destination, const void* source);
void VarnSaveU16(void* destination, uint16_t source);
void VarnLoadU32(uint32_t* destination, const void* source);
void VarnSaveU32(void* destination, uint32_t source);
void VarnLoadU64(uint64_t* destination, const void* source);
void VarnSaveU64(void* destination, uint64_t source);
void VarnLoadU128(VarnU128* destination, const void* source);
void VarnSaveU128(void* destination, VarnU128 source);
