// The configuration loader on any file, and the saver after it: what the saver writes loads
// back as the same entries in the same order, and saving that again writes the same bytes.
// Input: the file; its last line, when it holds "=", also changes an entry before the save.
#include "lib/config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;

// Every live entry with its section's name, in the order the saver writes them.
Entries Live(const VarnConfig& config) {
  Entries out;
  for (uint32_t s = 0; s < config.section_count; s++) {
    const VarnConfigSection& section = config.sections[s];
    for (uint32_t e = 0; e < section.entry_count; e++) {
      const VarnConfigEntry& entry = section.entries[e];
      if (entry.state == VARN_CONFIG_DELETED) continue;
      out.emplace_back(section.name, entry.key, entry.value);
    }
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

void Spill(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = FuzzDirectory("config");
  const std::string input = dir + "/input.cfg", saved = dir + "/saved.cfg",
                    again = dir + "/again.cfg";
  Spill(input, data, size);
  VarnConfig config{};
  if (VarnConfigLoad(&config, input.c_str()) != 0) abort();

  // A change to an entry of the first section, with a key and value free of the format's own
  // bytes, as the client's settings are.
  std::string text(reinterpret_cast<const char*>(data), size);
  const size_t lastLine = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  const std::string change = text.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  const size_t equals = change.find('=');
  if (config.section_count > 0 && equals != std::string::npos &&
      change.find_first_of(std::string("\r\n[]\0", 5)) == std::string::npos) {
    const std::string key = change.substr(0, equals), value = change.substr(equals + 1);
    const std::string section = config.sections[0].name;
    if (VarnConfigSet(&config, section.c_str(), key.c_str(),
                      value.empty() ? nullptr : value.c_str()) != 0)
      abort();
    const char* got = VarnConfigGet(&config, section.c_str(), key.c_str());
    if (!value.empty() && (got == nullptr || value != got)) abort();
  }

  const Entries before = Live(config);
  if (VarnConfigSave(&config, saved.c_str()) != 0) abort();
  VarnConfig reloaded{};
  if (VarnConfigLoad(&reloaded, saved.c_str()) != 0) abort();
  if (Live(reloaded) != before) abort();
  if (VarnConfigSave(&reloaded, again.c_str()) != 0) abort();
  if (Slurp(saved) != Slurp(again)) abort();
  VarnConfigFree(&config);
  VarnConfigFree(&reloaded);
  return 0;
}
