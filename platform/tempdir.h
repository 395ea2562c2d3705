// The temporary directory (%TEMP%) and private files in it.
//
// %TEMP% is the first non-empty of the environment variables TEMP, XDG_RUNTIME_DIR and
// TMPDIR, else "/tmp". Directories made here are created with mode 0700; files are opened
// without following a symbolic link in their last component and created with mode 0600, so
// that a link planted under a shared temporary directory cannot redirect them.
#pragma once
#include <cstddef>

// The temporary directory's path (never null, never empty).
const char* PlatformTempDir();

// Creates the directory `path` and its missing parents, each with mode 0700. An existing
// directory is fine and keeps its mode, as long as it is private: -1 when `path` itself is a
// symbolic link, belongs to another user, or may be written by group or others (someone else
// could then plant or replace files in it). 0; -1 on failure.
int PlatformPrivateDirCreate(const char* path);

// Reads at most `size` bytes of the file `path` into `buffer` and writes their count to
// `length`. 0; -1 missing, a symbolic link, or unreadable.
int PlatformPrivateFileRead(const char* path, char* buffer, size_t size, size_t* length);

// Creates or truncates the file `path` (mode 0600) and writes `length` bytes. 0; -1 when it
// cannot be created (also when it is a symbolic link) or written completely.
int PlatformPrivateFileWrite(const char* path, const char* data, size_t length);

// Removes the file `path` (a symbolic link itself, never its target). 0 also when it is
// missing; -1 on failure.
int PlatformPrivateFileRemove(const char* path);
