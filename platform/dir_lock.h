// The lock that keeps one client to a directory: an exclusive lock (flock) on a file in the
// directory, taken at start and held until the process ends, so that it ends with the process
// however that ends (a kill included). The file itself holds nothing and stays behind.
#pragma once

// The lock could not be taken: another process holds it.
constexpr int PLATFORM_LOCK_HELD = -1;

// Opens (creating it, mode 0644) the file `path` and takes its exclusive lock without waiting:
// 0; PLATFORM_LOCK_HELD when another open of it holds the lock; an errno value when the file
// cannot be opened or locked. The descriptor is close-on-exec and stays open for the life of
// the process. A second call for the file this process already holds succeeds at once.
int PlatformDirectoryLock(const char* path);
