// Configuration files: the strict parser that reads back what the saver writes, the in-memory
// sections and entries, and the saver that replaces the file whole.
//
// Entries read from the file point into `text` (the parser turns "]", "=", line feeds and the
// carriage returns before them into zero bytes); entries set at run time hold key and value in
// one allocation of their own.
#include "lib/config.h"

#include <cstring>

#include "lib/alloc.h"
#include "lib/os_file.h"
#include "platform/replace_file.h"

namespace {

// Holds settings as an array of sections, each with its own array of entries, behind one lock that
// loading creates; loading therefore comes before reading, setting or saving. A load takes the
// whole file into one block and splits it in place. Setting a value reuses the entry's room when
// it can and otherwise gives the entry its own block, and the state of each entry and section
// records whether its bytes must be freed separately. Deleted entries keep their slot, and lookup
// and saving pass over them.
bool TakeLock(VarnConfig* config) { return VarnMutexLock(&config->lock, VARN_MUTEX_BLOCKING) == 0; }

// Releases the sections and entries (and the text they point into), keeping the lock.
void ClearContents(VarnConfig* config) {
  for (uint32_t s = 0; s < config->section_count; s++) {
    VarnConfigSection* section = &config->sections[s];
    for (uint32_t e = 0; e < section->entry_count; e++)
      if (section->entries[e].state == VARN_CONFIG_SET) VARN_FREE(section->entries[e].key);
    VARN_FREE(section->entries);
    if (section->state == VARN_CONFIG_SET) VARN_FREE(section->name);
  }
  VARN_FREE(config->sections);
  VARN_FREE(config->text);
  config->sections = nullptr;
  config->section_count = 0;
  config->text = nullptr;
  config->text_length = 0;
  config->bad_line = 0;
  config->ignored_lines = 0;
}

VarnConfigSection* AppendSection(VarnConfig* config, char* name, uint32_t state) {
  // Growing may move the array, so section pointers taken before this call must not be used after
  // it.
  void* grown =
      VARN_REALLOC(config->sections, (config->section_count + 1ull) * sizeof(VarnConfigSection));
  if (grown == nullptr) return nullptr;
  config->sections = static_cast<VarnConfigSection*>(grown);
  VarnConfigSection* section = &config->sections[config->section_count++];
  memset(section, 0, sizeof *section);
  section->size = static_cast<uint32_t>(strlen(name) + 1);
  section->state = state;
  section->name = name;
  return section;
}

// The entry comes back zeroed, without a key, so the caller must fill it in before releasing the
// lock.
VarnConfigEntry* AppendEntry(VarnConfigSection* section) {
  void* grown =
      VARN_REALLOC(section->entries, (section->entry_count + 1ull) * sizeof(VarnConfigEntry));
  if (grown == nullptr) return nullptr;
  section->entries = static_cast<VarnConfigEntry*>(grown);
  VarnConfigEntry* entry = &section->entries[section->entry_count++];
  memset(entry, 0, sizeof *entry);
  return entry;
}

// One allocation holding `key`, its zero, then `value`; `size` bytes (at least both lengths + 2).
char* NewEntryText(const char* key, const char* value, uint64_t size) {
  char* block = static_cast<char*>(VARN_ALLOC(size));
  if (block == nullptr) return nullptr;
  size_t key_length = strlen(key);
  memcpy(block, key, key_length + 1);
  memcpy(block + key_length + 1, value, strlen(value) + 1);
  return block;
}

// Parses `config->text` line by line: section headers, key=value entries and empty lines, each
// line ending in LF or CR LF (the last may lack it). Lines before the first section header are
// passed over, and ignored_lines names the last of them. At the first line of any other form (or
// one holding a zero byte) inside a section the parse stops, keeping what came before, and bad_line
// names it; so does a file with text but no section at all, which a save would otherwise replace
// whole. -1 when memory runs out, keeping what was parsed.
int Parse(VarnConfig* config) {
  char* p = config->text;
  char* const end = config->text + config->text_length;
  VarnConfigSection* section = nullptr;
  for (uint32_t number = 1; p < end; number++) {
    char* lineEnd = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lineEnd == nullptr) lineEnd = end;
    char* next = lineEnd < end ? lineEnd + 1 : end;
    *lineEnd = 0;
    // Every CR before the line feed belongs to the line end: a value saved again must read
    // back the same, and the saver ends it with a bare line feed.
    while (lineEnd > p && lineEnd[-1] == '\r') *--lineEnd = 0;
    char* line = p;
    p = next;
    if (section == nullptr && line[0] != '[') {
      if (line != lineEnd) config->ignored_lines = number;
      continue;
    }
    if (memchr(line, 0, static_cast<size_t>(lineEnd - line)) != nullptr) {
      config->bad_line = number;
      return 0;
    }
    if (line == lineEnd) continue;
    if (line[0] == '[') {
      char* close = strchr(line + 1, ']');
      if (close == nullptr || close[1] != 0) {
        config->bad_line = number;
        return 0;
      }
      *close = 0;
      section = AppendSection(config, line + 1, VARN_CONFIG_FROM_FILE);
      if (section == nullptr) return -1;
      continue;
    }
    char* equals = strchr(line, '=');
    if (section == nullptr || equals == nullptr) {
      config->bad_line = number;
      return 0;
    }
    *equals = 0;
    VarnConfigEntry* entry = AppendEntry(section);
    if (entry == nullptr) return -1;
    entry->size = static_cast<uint32_t>(strlen(line) + strlen(equals + 1) + 2);
    entry->state = VARN_CONFIG_FROM_FILE;
    entry->key = line;
    entry->value = equals + 1;
  }
  if (section == nullptr && config->ignored_lines != 0) {
    config->bad_line = 1;
    config->ignored_lines = 0;
  }
  return 0;
}

// Reads the whole file at `path` into a new zero-terminated block.
int ReadText(const char* path, char** text, uint64_t* length) {
  VarnFile file;
  memset(&file, 0, sizeof file);
  int result = VarnFileOpen(&file, path, VARN_FILE_MODE_READ, VARN_FILE_DENY_READ);
  if (result != 0) return result;
  result = VarnFileLength(length, &file);
  if (result != 0) {
    VarnFileClose(&file);
    return result;
  }
  *text = static_cast<char*>(VARN_ALLOC(*length + 1));
  uint64_t got = 0;
  // A short read is a failure too, so a partly read file is not parsed; an empty file skips the
  // read and succeeds.
  if (*text == nullptr ||
      (*length > 0 && (VarnFileRead(*text, &got, &file, *length) != 0 || got != *length))) {
    VARN_FREE(*text);
    *text = nullptr;
    VarnFileClose(&file);
    return 1;  // read into nothing: the caller empties the configuration
  }
  VarnFileClose(&file);
  return 0;
}

// The saved form of every live entry.
struct SaveText {
  char* bytes;
  uint64_t length;
  uint64_t capacity;
  // Once set, later appends do nothing, so the saver needs to check it only at the end.
  bool failed;
};

void Append(SaveText* out, const char* bytes, uint64_t length) {
  if (out->failed) return;
  if (out->length + length > out->capacity) {
    // Adding `length` makes the new piece fit even from nothing: a first [ gives 0 * 2 + 1 + 256 =
    // 257 bytes.
    uint64_t capacity = out->capacity * 2 + length + 256;
    void* grown = VARN_REALLOC(out->bytes, capacity);
    if (grown == nullptr) {
      out->failed = true;
      return;
    }
    out->bytes = static_cast<char*>(grown);
    out->capacity = capacity;
  }
  memcpy(out->bytes + out->length, bytes, length);
  out->length += length;
}

void AppendText(SaveText* out, const char* text) { Append(out, text, strlen(text)); }

bool IsLive(const VarnConfigEntry* entry) {
  return entry->state == VARN_CONFIG_FROM_FILE || entry->state == VARN_CONFIG_SET;
}

}  // namespace

// A return of 0 does not prove that the whole file was taken in: a malformed line also ends in 0
// and shows only in bad_line. The record must be zeroed before its first load, since its old
// fields are read here.
int VarnConfigLoad(VarnConfig* config, const char* path) {
  if (config == nullptr) return -1;
  if (config->lock.initialized != VARN_MUTEX_INITIALIZED && VarnMutexInit(&config->lock) != 0)
    return -1;
  if (!TakeLock(config)) return -1;
  if (path == nullptr) {
    int result = config->section_count > 0 ? -1 : 0;
    if (result == 0) ClearContents(config);
    VarnMutexUnlock(&config->lock);
    return result;
  }
  char* text = nullptr;
  uint64_t length = 0;
  // The file is read before the old contents go: a negative result leaves them in place, while 1
  // empties them and is returned as -1.
  int result = ReadText(path, &text, &length);
  if (result < 0) {
    VarnMutexUnlock(&config->lock);
    return result;
  }
  ClearContents(config);
  if (result > 0) {
    VarnMutexUnlock(&config->lock);
    return -1;
  }
  // The configuration owns the block before parsing starts, so a later clear releases it even when
  // Parse runs out of memory.
  config->text = text;
  config->text_length = length;
  result = Parse(config);
  VarnMutexUnlock(&config->lock);
  return result;
}

// The result points at the entry's own bytes, not at a copy, so it must not be used after that
// entry is set again or the configuration is reloaded or freed. Sections sharing a name are
// searched in order, and the first live match wins.
const char* VarnConfigGet(VarnConfig* config, const char* section, const char* key) {
  if (config == nullptr || section == nullptr || key == nullptr || !TakeLock(config))
    return nullptr;
  const char* value = nullptr;
  for (uint32_t s = 0; s < config->section_count && value == nullptr; s++) {
    VarnConfigSection* candidate = &config->sections[s];
    if (strcmp(candidate->name, section) != 0) continue;
    for (uint32_t e = 0; e < candidate->entry_count; e++) {
      VarnConfigEntry* entry = &candidate->entries[e];
      if (IsLive(entry) && strcmp(entry->key, key) == 0) {
        value = entry->value;
        break;
      }
    }
  }
  VarnMutexUnlock(&config->lock);
  return value;
}

int VarnConfigSet(VarnConfig* config, const char* section, const char* key, const char* value) {
  if (config == nullptr || section == nullptr || key == nullptr || !TakeLock(config)) return -1;
  const char* new_value = value == nullptr ? "" : value;
  uint64_t key_length = strlen(key);
  uint64_t n = key_length + 1 + strlen(new_value) + 1;
  int result = 0;

  VarnConfigSection* found = nullptr;
  for (uint32_t s = 0; s < config->section_count && found == nullptr; s++)
    if (strcmp(config->sections[s].name, section) == 0) found = &config->sections[s];
  VarnConfigEntry* entry = nullptr;
  if (found == nullptr) {
    char* name = static_cast<char*>(VARN_ALLOC(strlen(section) + 1));
    if (name != nullptr) memcpy(name, section, strlen(section) + 1);
    found = name == nullptr ? nullptr : AppendSection(config, name, VARN_CONFIG_SET);
    if (found == nullptr) {
      VARN_FREE(name);
      result = -1;
    }
  } else {
    for (uint32_t e = 0; e < found->entry_count && entry == nullptr; e++)
      if (found->entries[e].key != nullptr && strcmp(found->entries[e].key, key) == 0)
        entry = &found->entries[e];
  }

  if (result == 0 && entry != nullptr) {
    if (value == nullptr) {
      // A set entry gives back its block at once, and its null key keeps the search above from
      // matching the slot. A file entry keeps its key and room, so it can be revived.
      if (entry->state == VARN_CONFIG_SET) {
        VARN_FREE(entry->key);
        entry->key = nullptr;
        entry->value = nullptr;
        entry->size = 0;
      }
      entry->state = VARN_CONFIG_DELETED;
    } else if (n < entry->size) {
      // `size` stays at the original room, so a longer value may still fit later. For a=bc with
      // size 5, the value x (n = 4) is written here, while xy (n = 5) gets a new block.
      entry->value = entry->key + key_length + 1;
      memcpy(entry->value, new_value, strlen(new_value) + 1);
      // The key still lies in `text`; marking the entry as set would make ClearContents free a
      // pointer into that block.
      if (entry->state == VARN_CONFIG_DELETED) entry->state = VARN_CONFIG_FROM_FILE;
    } else if (entry->state == VARN_CONFIG_SET) {
      char* grown = static_cast<char*>(VARN_REALLOC(entry->key, n));
      if (grown == nullptr) {
        result = -1;
      } else {
        entry->key = grown;
        entry->value = grown + key_length + 1;
        memcpy(entry->value, new_value, strlen(new_value) + 1);
        entry->size = static_cast<uint32_t>(n);
      }
    } else {
      // Room inside the file text cannot grow, so the entry moves to its own block; the old bytes
      // stay in `text` until that is freed.
      char* block = NewEntryText(key, new_value, n);
      if (block == nullptr) {
        result = -1;
      } else {
        entry->key = block;
        entry->value = block + key_length + 1;
        entry->size = static_cast<uint32_t>(n);
        entry->state = VARN_CONFIG_SET;
      }
    }
  } else if (result == 0) {
    char* block = NewEntryText(key, new_value, n);
    VarnConfigEntry* added = block == nullptr ? nullptr : AppendEntry(found);
    if (added == nullptr) {
      VARN_FREE(block);
      result = -1;
    } else {
      added->size = static_cast<uint32_t>(n);
      added->state = VARN_CONFIG_SET;
      added->key = block;
      added->value = block + key_length + 1;
    }
  }
  VarnMutexUnlock(&config->lock);
  return result;
}

int VarnConfigSave(VarnConfig* config, const char* path) {
  if (config == nullptr || path == nullptr || !TakeLock(config)) return -1;
  SaveText out;
  memset(&out, 0, sizeof out);
  for (uint32_t s = 0; s < config->section_count; s++) {
    VarnConfigSection* section = &config->sections[s];
    bool written = false;
    for (uint32_t e = 0; e < section->entry_count; e++) {
      VarnConfigEntry* entry = &section->entries[e];
      if (!IsLive(entry)) continue;
      // The header waits for the first live entry, so a section that is empty or holds only
      // deleted entries is left out of the file.
      if (!written) {
        AppendText(&out, "[");
        AppendText(&out, section->name);
        AppendText(&out, "]\n");
        written = true;
      }
      AppendText(&out, entry->key);
      AppendText(&out, "=");
      AppendText(&out, entry->value);
      AppendText(&out, "\n");
    }
    if (written) AppendText(&out, "\n");
  }
  // After a failed append the text is incomplete, so the file is not replaced.
  int result = out.failed ? -1 : PlatformReplaceFile(path, out.bytes, out.length);
  VARN_FREE(out.bytes);
  VarnMutexUnlock(&config->lock);
  return result;
}

void VarnConfigFree(VarnConfig* config) {
  if (config == nullptr) return;
  if (config->lock.initialized == VARN_MUTEX_INITIALIZED) {
    if (!TakeLock(config)) return;
    ClearContents(config);
    VarnMutexUnlock(&config->lock);
  } else {
    ClearContents(config);
  }
  // The lock is part of the record, so it is zeroed only after the unlock; no other thread may be
  // using the configuration by then.
  memset(config, 0, sizeof *config);
}
