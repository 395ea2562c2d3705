// Sharing modes for open files: an opener states the access it takes (read, write) and the
// access it denies to everyone else (deny read, deny write); an open whose access or denial
// conflicts with another open of the same file is refused, within one process and across
// processes. Only opens that take part through this stand-in see each other.
//
// Each open holds open-file-description locks (fcntl F_OFD_SETLK), shared, on four reserved
// bytes far beyond any file's data, one byte per access and per denial; an opener first sets its
// own bytes and then tests the opposite bytes for locks of other descriptions. Of two opens that
// race, at least one sees the other, so a conflict is never missed (both may be refused). The
// locks end when the last descriptor of that open file description is closed.
#pragma once
#include <cstdint>

// Access taken and access denied, combined by "|".
constexpr uint32_t PLATFORM_SHARE_READ = 1;
constexpr uint32_t PLATFORM_SHARE_WRITE = 2;

// Takes the share locks of the open descriptor `fd` (opened for reading, O_RDONLY or O_RDWR)
// for `access` and `deny`: 0; 1 refused, another open conflicts; -1 the system failed. After a
// refusal or failure the descriptor may hold some of its bytes: the caller closes it.
// Descriptors of anything but a regular file take part in no sharing and always succeed.
int PlatformShareLockTake(int fd, uint32_t access, uint32_t deny);
