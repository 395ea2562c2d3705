// The registry stand-in: a file-backed store with one directory per root, the key path as
// subdirectories and one file per value, holding the type name and the data on two lines.
//
// Roots: HKEY_LOCAL_MACHINE is /var/lib/calyxa/registry and HKEY_CURRENT_USER is
// $XDG_CONFIG_HOME/calyxa/registry (default ~/.config/calyxa/registry). When the environment
// variable CALYXA_REGISTRY names a directory, both roots are its subdirectories
// "HKEY_LOCAL_MACHINE" and "HKEY_CURRENT_USER" instead.
#pragma once
#include <cstdint>

// The two roots.
enum RegistryRoot { REGISTRY_LOCAL_MACHINE = 0, REGISTRY_CURRENT_USER = 1 };

// Value types.
constexpr uint32_t REGISTRY_SZ = 1;      // text, stored as it is ("REG_SZ")
constexpr uint32_t REGISTRY_BINARY = 3;  // bytes, stored as lower-case hexadecimal ("REG_BINARY")

// Access rights of an open key.
constexpr uint32_t REGISTRY_READ = 1;
constexpr uint32_t REGISTRY_WRITE = 2;

// Longest directory path of a key.
constexpr uint32_t REGISTRY_PATH_MAX = 1024;

// One open key. The caller owns it; RegistryCloseKey clears it.
struct RegistryKey {
  char path[REGISTRY_PATH_MAX];  // the key's directory
  uint32_t access;               // REGISTRY_READ and/or REGISTRY_WRITE
  uint32_t open;                 // 1 while open
};

// Opens `subkey` ("Software\Zorquell\Calyxa"; "\" or "/" separate the parts) under `root`,
// creating it (mode 0700) when it is missing, for `access`. Fails (-1) when the key cannot be
// created, or cannot be read or written as asked. 0 on success.
int RegistryCreateKey(RegistryKey* key, RegistryRoot root, const char* subkey, uint32_t access);
// Opens an existing key for `access`: 0; -2 the key does not exist; -1 other failure.
int RegistryOpenKey(RegistryKey* key, RegistryRoot root, const char* subkey, uint32_t access);
// Reads value `name`: its type into `*type` and its data into `data` of `*size` bytes, `*size`
// becoming the data's length (a text counts its terminating zero). 0; -2 no such value; -3 the
// data does not fit (`*size` says how much is needed); -1 unreadable, malformed or not readable
// by this key.
int RegistryQueryValue(RegistryKey* key, const char* name, uint32_t* type, void* data,
                       uint32_t* size);
// Writes value `name` atomically (mode 0600): 0; -1 on failure or a key without write access.
int RegistrySetValue(RegistryKey* key, const char* name, uint32_t type, const void* data,
                     uint32_t size);
// Closes the key and clears the record.
void RegistryCloseKey(RegistryKey* key);
