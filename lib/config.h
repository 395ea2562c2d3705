// Configuration files: named sections of key=value entries, in memory and in a strict text
// format ("[name]\n", "key=value\n", an empty line after each section; CR LF line ends are
// read too), with one lock each.
#pragma once
#include <cstdint>

#include "lib/os_thread.h"

// States of a section.
constexpr uint32_t VARN_CONFIG_FROM_FILE = 1;  // the name (or key and value) lie in `text`
constexpr uint32_t VARN_CONFIG_SET = 2;        // held in an allocation of its own
// State of a deleted entry: it keeps its place and is never written.
constexpr uint32_t VARN_CONFIG_DELETED = 0;

// One key=value entry.
struct VarnConfigEntry {
  uint32_t size;   // bytes available for key and value: their lengths + 2
  uint32_t state;  // VARN_CONFIG_DELETED, VARN_CONFIG_FROM_FILE or VARN_CONFIG_SET
  char* key;       // zero-terminated
  char* value;     // zero-terminated
};

// One section: a name and its entries in file order, then in order of creation.
struct VarnConfigSection {
  uint32_t size;             // length of the name + 1
  uint32_t state;            // VARN_CONFIG_FROM_FILE or VARN_CONFIG_SET
  char* name;                // without brackets
  VarnConfigEntry* entries;  // entry_count entries
  uint32_t entry_count;
};

// A configuration. Zero it before the first VarnConfigLoad, which also creates its lock.
struct VarnConfig {
  char* text;                   // the file as last loaded, followed by a zero byte
  uint64_t text_length;         // bytes of the file in `text`
  VarnConfigSection* sections;  // section_count sections
  uint32_t section_count;
  uint32_t bad_line;       // first line of the file that could not be read; 0 when none
  uint32_t ignored_lines;  // the text before the first section (its last line); 0 when none
  VarnMutex lock;          // guards everything above
};

// With a path: reads and parses the file, replacing what `config` held. Text before the first
// section is ignored (ignored_lines says so; a save does not keep it); a line of no known form
// (or with a zero byte) in a section, or text with no section at all, ends the parse there and
// is named in bad_line, with 0 returned for what came before. 0; the file layer's
// error (config untouched) when it cannot be opened or measured; -1 (config left empty) on a
// short read or no memory; -1 (what was parsed kept) when memory runs out while parsing.
// With a null path: makes `config` empty; -1 if it already has sections.
int VarnConfigLoad(VarnConfig* config, const char* path);
// The value of the first live entry `key` in a section named `section`, or null. The text
// stays valid until that entry is set again or the configuration is loaded again.
const char* VarnConfigGet(VarnConfig* config, const char* section, const char* key);
// Creates or changes an entry; a null `value` deletes it: 0; -1 on a null config, section or
// key, a lock failure, or no memory.
int VarnConfigSet(VarnConfig* config, const char* section, const char* key, const char* value);
// Writes every live entry to `path`: the new contents go to a file beside it, are flushed to
// disk and then renamed over it, so the old file stays whole until the new one is complete.
// A newly created file is readable by its owner only. 0; -1 on a lock failure or a failed
// write (the old file untouched); the file layer's error when the new file cannot be created.
int VarnConfigSave(VarnConfig* config, const char* path);
// Releases everything `config` holds and zeroes it; the next load creates a new lock.
void VarnConfigFree(VarnConfig* config);
