// The registry stand-in over plain files. A value file holds "REG_BINARY\n" or "REG_SZ\n", then
// the data and a line feed; binary data is written as lower-case hexadecimal, two digits a byte.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/replace_file.h"

namespace {

// Maps registry keys to directories and values to files. Opening a key only resolves and checks a
// path, leaving no descriptor open between calls. Both open functions share one helper, which
// fills the caller's record with the path, the rights and an open mark. Query and set then rely on
// that record: they test the mark and the right, build the value's path and read or replace the
// whole file.
constexpr size_t VALUE_FILE_MAX = 65536;

const char* const ROOT_NAMES[2] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};

// The environment is read at each call, and a variable set to nothing counts as unset. With
// CALYXA_REGISTRY=/tmp/r, root 1 gives /tmp/r/HKEY_CURRENT_USER.
std::string RootDirectory(RegistryRoot root) {
  const char* seam = getenv("CALYXA_REGISTRY");
  if (seam != nullptr && *seam != 0) return std::string(seam) + "/" + ROOT_NAMES[root];
  if (root == REGISTRY_LOCAL_MACHINE) return "/var/lib/calyxa/registry";
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != 0) return std::string(config) + "/calyxa/registry";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/calyxa/registry";
}

// The key's directory; empty when a part of the subkey is empty, "." or "..".
std::string KeyDirectory(RegistryRoot root, const char* subkey) {
  std::string path = RootDirectory(root);
  std::string part;
  // The terminating zero also ends a part, so the last one is appended before the loop leaves:
  // "A\B/C" gives the root plus "/A/B/C".
  for (const char* c = subkey;; c++) {
    if (*c == '\\' || *c == '/' || *c == 0) {
      // Refused before it joins the path, so ".." cannot climb above the root. A leading, doubled
      // or trailing separator leaves an empty part and fails too.
      if (part.empty() || part == "." || part == "..") return std::string();
      path += "/" + part;
      part.clear();
      if (*c == 0) break;
    } else {
      part += *c;
    }
  }
  return path;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and its missing parents, mode 0700.
bool MakeDirectories(const std::string& path) {
  if (IsDirectory(path)) return true;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash)))
    return false;
  // Another process may have created the directory since the check above, which is no failure.
  return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsDirectory(path));
}

bool Permits(const std::string& path, uint32_t access) {
  // Reaching a file inside a directory needs search permission, whichever right is asked for.
  int mode = X_OK;
  if (access & REGISTRY_READ) mode |= R_OK;
  if (access & REGISTRY_WRITE) mode |= W_OK;
  return ::access(path.c_str(), mode) == 0;
}

int OpenKey(RegistryKey* key, RegistryRoot root, const char* subkey, uint32_t access, bool create) {
  if (key == nullptr) return -1;
  // Cleared before the other checks, so a failed open leaves a closed key that later calls refuse.
  memset(key, 0, sizeof *key);
  if (subkey == nullptr || (root != REGISTRY_LOCAL_MACHINE && root != REGISTRY_CURRENT_USER) ||
      (access & (REGISTRY_READ | REGISTRY_WRITE)) == 0)
    return -1;
  std::string path = KeyDirectory(root, subkey);
  // Tested before anything is created; 1023 characters still leave room for the terminating zero.
  if (path.empty() || path.size() >= REGISTRY_PATH_MAX) return -1;
  if (!IsDirectory(path)) {
    if (!create) return -2;
    if (!MakeDirectories(path)) return -1;
  }
  if (!Permits(path, access)) return -1;
  memcpy(key->path, path.c_str(), path.size() + 1);
  key->access = access;
  key->open = 1;
  return 0;
}

// A value's name may not leave the key's directory.
bool ValidName(const char* name) {
  return name != nullptr && *name != 0 && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int RegistryCreateKey(RegistryKey* key, RegistryRoot root, const char* subkey, uint32_t access) {
  return OpenKey(key, root, subkey, access, true);
}

int RegistryOpenKey(RegistryKey* key, RegistryRoot root, const char* subkey, uint32_t access) {
  return OpenKey(key, root, subkey, access, false);
}

int RegistryQueryValue(RegistryKey* key, const char* name, uint32_t* type, void* data,
                       uint32_t* size) {
  if (key == nullptr || key->open != 1 || !(key->access & REGISTRY_READ) || !ValidName(name) ||
      type == nullptr || size == nullptr)
    return -1;
  std::string path = std::string(key->path) + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? -2 : -1;
  std::string file;
  char chunk[4096];
  ssize_t n;
  // Stops soon after the limit is passed instead of reading a huge file to its end; exactly 65536
  // bytes are still accepted.
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && file.size() <= VALUE_FILE_MAX)
    file.append(chunk, static_cast<size_t>(n));
  close(fd);
  if (n < 0 || file.size() > VALUE_FILE_MAX) return -1;

  size_t first = file.find('\n');
  if (first == std::string::npos || file.empty() || file.back() != '\n') return -1;
  std::string type_name = file.substr(0, first);
  // Leaves out the type line and the final line feed: "REG_BINARY\n0aff\n" has 16 bytes and first
  // = 10, so 16 - 10 - 2 = 4 characters remain, decoded to the bytes 10 and 255.
  std::string text = file.substr(first + 1, file.size() - first - 2);
  std::string bytes;
  if (type_name == "REG_BINARY") {
    *type = REGISTRY_BINARY;
    if (text.size() % 2 != 0) return -1;
    for (size_t i = 0; i < text.size(); i += 2) {
      int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
      if (high < 0 || low < 0) return -1;
      bytes += static_cast<char>(high * 16 + low);
    }
  } else if (type_name == "REG_SZ") {
    *type = REGISTRY_SZ;
    if (text.find('\n') != std::string::npos) return -1;
    bytes = text;
    bytes += '\0';
  } else {
    return -1;
  }
  // The caller's room is saved before `*size` is overwritten, so the needed length is reported
  // even with -3. A null `data` thus serves to ask for the size.
  uint32_t room = *size;
  *size = static_cast<uint32_t>(bytes.size());
  if (bytes.size() > room || (data == nullptr && !bytes.empty())) return -3;
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  return 0;
}

int RegistrySetValue(RegistryKey* key, const char* name, uint32_t type, const void* data,
                     uint32_t size) {
  if (key == nullptr || key->open != 1 || !(key->access & REGISTRY_WRITE) || !ValidName(name) ||
      (data == nullptr && size > 0))
    return -1;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // The contents are built completely before the disk is touched, so refused data leaves the
  // stored value as it was.
  std::string file;
  if (type == REGISTRY_BINARY) {
    static const char digits[] = "0123456789abcdef";
    file = "REG_BINARY\n";
    for (uint32_t i = 0; i < size; i++) {
      file += digits[bytes[i] >> 4];
      file += digits[bytes[i] & 15];
    }
  } else if (type == REGISTRY_SZ) {
    file = "REG_SZ\n";
    // A text value is stored up to its terminating zero; it cannot hold a line feed.
    for (uint32_t i = 0; i < size && bytes[i] != 0; i++) {
      if (bytes[i] == '\n') return -1;
      file += static_cast<char>(bytes[i]);
    }
  } else {
    return -1;
  }
  file += '\n';
  std::string path = std::string(key->path) + "/" + name;
  return PlatformReplaceFile(path.c_str(), file.data(), file.size()) == 0 ? 0 : -1;
}

void RegistryCloseKey(RegistryKey* key) {
  // No descriptor belongs to a key, so zeroing the open mark is all that closing takes.
  if (key != nullptr) memset(key, 0, sizeof *key);
}
