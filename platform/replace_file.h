// Replacing a file's contents so that a crash or a full disk never leaves it half-written:
// the new contents go to a fresh file beside it, reach the disk, and are renamed over it.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes `length` bytes as the new contents of `path` (mode 0600, readable by its owner only):
// a temporary file in the same directory is written, flushed to disk and renamed over `path`,
// then the directory is flushed. On any failure the temporary file is removed and `path` keeps
// its old contents. 0; -2 the directory does not exist; -1 any other failure.
int PlatformReplaceFile(const char* path, const void* data, uint64_t length);
// PlatformReplaceFile with the permission bits `mode` for the new file (0755 for a program).
int PlatformReplaceFileWithMode(const char* path, const void* data, uint64_t length, uint32_t mode);

// A replacement written piece by piece, for contents too large to hold in memory: opened,
// written, then committed (flushed and renamed over its target) or abandoned (removed). Until
// the commit the target keeps its old contents, or stays absent.
struct PlatformReplacement {
  int fd;                    // the temporary file; -1 when none is open
  bool failed;               // a write fell short: the commit will refuse
  char target[4096];         // the path being replaced
  char temporary[4096 + 8];  // "<target>.XXXXXX", made unique at the open; empty when none
};
// Creates the temporary file beside `path` (mode 0600): 0; -2 the directory does not exist;
// -1 any other failure (also a path too long). The record needs no preparation.
int PlatformReplacementOpen(PlatformReplacement* replacement, const char* path);
// Appends `length` bytes: 0, or -1 (the replacement is then bound to fail).
int PlatformReplacementWrite(PlatformReplacement* replacement, const void* data, uint64_t length);
// Sets `mode`, flushes the file to disk and renames it over the target, then flushes the
// directory: 0; -1 on any failure, the temporary file removed and the target left as it was.
int PlatformReplacementCommit(PlatformReplacement* replacement, uint32_t mode);
// Removes the temporary file; the target is left as it was. Harmless after a commit or twice.
void PlatformReplacementAbandon(PlatformReplacement* replacement);
// Removes the temporary files that replacements of files in `directory` left behind when the
// process was killed before the rename: regular files named "<target>.XXXXXX" (six characters of
// the temporary-name alphabet) whose target `ownsTarget` accepts. The number removed, or -1 when
// the directory cannot be read.
int PlatformRemoveReplacementLeftovers(const char* directory,
                                       bool (*ownsTarget)(const char* target));
// Moves `path` to the first free name of "<path><suffix>", "<path><suffix>.1" ... ".99",
// never replacing a file: 0 and that name in `kept` (of `size` bytes); -1 (nothing moved).
int PlatformKeepAside(const char* path, const char* suffix, char* kept, size_t size);
