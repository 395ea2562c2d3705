// The table of server settings and the loading from file and command line.
#include "server/settings.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "server/store.h"

namespace {

// Fills a ServerSettings from built-in defaults, configuration files and command-line flags, in
// that order, so that a later source overrides an earlier one. One table, SETTINGS, drives it: a
// row ties a key to a field's offset, its kind, its limits and its help text, and ApplySetting is
// the single place that checks and stores a value by that row. Listeners and [core XX] sections
// are lists and have their own parsers. ServerSettingsLoad runs the whole sequence and ends with
// CheckSettings, which sees the final values; parsers return -1 on bad input and loading stops
// there.
enum SettingKind {
  SETTING_TEXT,
  SETTING_NUMBER,
  SETTING_YESNO,
  SETTING_ADDRESS,
  SETTING_ADDRESSES
};

// One setting. The default is kept as text and goes through the same parser as a value from a file
// or a flag.
struct SettingRow {
  const char* key;
  SettingKind kind;
  const char* fallback;
  // min and max are inclusive and are looked at for SETTING_NUMBER alone.
  uint32_t min;
  uint32_t max;
  size_t field;  // offsetof the ServerSettings field
  size_t size;   // room of a text field
  // Help text. If it contains "(default", ServerSettingsUsage does not add the fallback to the
  // line.
  const char* meaning;
};

// The room is the field's own sizeof, so changing the array in ServerSettings changes the longest
// value accepted as well.
#define TEXT(key, field, fallback, meaning)                             \
  {                                                                     \
    key, SETTING_TEXT, fallback, 0, 0, offsetof(ServerSettings, field), \
        sizeof(ServerSettings::field), meaning                          \
  }
// The field must be a uint32_t: ApplySetting writes exactly that type at the offset.
#define NUMBER(key, field, fallback, min, max, meaning) \
  { key, SETTING_NUMBER, fallback, min, max, offsetof(ServerSettings, field), 0, meaning }

// A row here is enough to give a setting its [server] key, its --flag and its line in the usage
// text. Keys use underscores, since flags have their hyphens turned into underscores before the
// lookup. A default must itself pass the row's checks, because the result of applying it is not
// looked at.
const SettingRow SETTINGS[] = {
    TEXT("database", database, "clx-server.db",
         "SQLite database file, or postgresql://USER@HOST/NAME for one several hosts share"),
    TEXT("log", log, "", "conversation log file (default: standard error)"),
    TEXT("bundles", bundles, "cores", "directory of core bundles, served under /cores/"),
    TEXT("port_file", portFile, "", "file that receives the first listener's port"),
    TEXT("news", news, "Welcome to Calyxa.", "news text of every assignment"),
    TEXT("core_location", coreLocation, "", "where clients fetch cores (default: this server)"),
    NUMBER("threads", threads, "32", 1, 256, "worker threads"),
    NUMBER("connections", connections, "256", 1, 65535, "connections open at once"),
    NUMBER("timeout", timeout, "60", 1, 86400, "seconds before a silent client is dropped"),
    NUMBER("max_request", maxRequest, "26213888", 512, 0x7FFFFFFF, "largest request, bytes"),
    NUMBER("deadline", deadline, "259200", 1, 0x7FFFFFFF, "seconds a unit has until its deadline"),
    {"replicate", SETTING_YESNO, "yes", 0, 1, offsetof(ServerSettings, replicate), 0,
     "yes: a unit goes to two users and is credited when both results agree"},
    NUMBER("replica_prefix", replicaPrefix, "24", 0, 32,
           "leading address bits in which the two machines of a unit differ (0: any)"),
    NUMBER("dispute_cap", disputeCap, "5", 2, 1000,
           "results of a unit without two agreeing before it is set aside as in error"),
    NUMBER("trust_after", trustAfter, "20", 0, 0x7FFFFFFF,
           "results agreed without a fault that earn a machine single copies (0: never)"),
    NUMBER("quota", quota, "20", 1, 100000, "units out per machine at once"),
    NUMBER("userid_rate", userIdRate, "10", 0, 0x7FFFFFFF,
           "user ID requests per address per minute (0: no limit)"),
    NUMBER("work_rate", workRate, "120", 0, 0x7FFFFFFF,
           "work requests per address per minute (0: no limit)"),
    NUMBER("collect_rate", collectRate, "120", 0, 0x7FFFFFFF,
           "collection uploads per address per minute (0: no limit)"),
    NUMBER("address_connections", addressConnections, "32", 1, 65535,
           "connections open at once from one address"),
    NUMBER("request_time", requestTime, "300", 1, 86400,
           "seconds a whole request may take, however steadily it trickles"),
    TEXT("project_key", projectKey, "",
         "64 hex digits the project's servers share: user IDs, units, forwarded results"),
    NUMBER("forward_retry", forwardRetry, "300", 1, 86400,
           "seconds before collected results a work server did not answer are sent again"),
    NUMBER("verify_fraction", verifyFraction, "0", 0, 100,
           "per cent of the results the server runs again with the reference core"),
    NUMBER("verify_workers", verifyWorkers, "1", 1, 64,
           "reference-core processes (idle scheduling class) running results again at once"),
    TEXT("verify_core", verifyCore, "calyxa-core", "the reference core program for that"),
    NUMBER("min_core_version", minCoreVersion, "0", 0, 0xFFFFFFFF,
           "oldest core version taken (the reference core 2.00 is 200; results of format 1 "
           "count as 100)"),
    NUMBER("credit", credit, "10", 0, 1000000, "points for a credited unit"),
    NUMBER("unit_size", unitSize, "128", 4, 16384, "side of a unit's lattice (even)"),
    NUMBER("unit_sweeps", unitSweeps, "20000", 2, 0x7FFFFFFF,
           "measured sweeps of a unit, at least (more where its temperature needs them)"),
    NUMBER("unit_thermalisation", unitThermalisation, "2000", 0, 0x7FFFFFFF,
           "sweeps before a unit's first measurement, at least"),
    NUMBER("unit_interval", unitInterval, "20", 1, 0x7FFFFFFF, "sweeps between measurements"),
    NUMBER("judge_sigmas", judgeSigmas, "6", 1, 1000,
           "errors a result's energy and specific heat may lie from the exact values"),
    {"work_servers", SETTING_ADDRESSES, "", 0, 0, offsetof(ServerSettings, workServers), 0,
     "comma-separated work server addresses assignments name (default: this server)"},
    {"operator_page", SETTING_YESNO, "yes", 0, 1, offsetof(ServerSettings, operatorPage), 0,
     "yes: /operator.html answers clients on loopback (127.0.0.0/8); no: nobody"},
    {"collection_server", SETTING_ADDRESS, "", 0, 0, offsetof(ServerSettings, collectionServer), 0,
     "collection server address work assignments name (default: none)"},
    NUMBER("alive_timeout", aliveTimeout, "10", 2, 3600,
           "seconds after a work server's last mark of life that assignments stop naming it"),
    {"ising_units", SETTING_YESNO, "yes", 0, 1, offsetof(ServerSettings, isingUnits), 0,
     "no: only the [core XX] sections' kinds of unit are handed out"},
};

// Seconds a [core XX] command may take unless its section says otherwise.
constexpr uint32_t CORE_COMMAND_TIMEOUT = 60;

// A [core XX] section: the kind of unit of core type XX. 0, or -1 after a message.
int LoadCoreKind(ServerSettings* settings, const char* path, const VarnConfigSection& section) {
  // Skips "core ", which the caller has already matched; the rest is the type, so [core a3] gives
  // 0xa3, or 163.
  const char* type = section.name + 5;
  char* end = nullptr;
  unsigned long coreType = strtoul(type, &end, 16);
  // At most 8 hexadecimal digits, so the value fits the 32-bit field it is cast to below. Type 0
  // is refused, as is an empty type or one with other characters after the digits.
  if (*type == '\0' || *end != '\0' || strlen(type) > 8 || coreType == 0) {
    fprintf(stderr, "clx-server: %s: [%s]: the core type must be hexadecimal, as [core a3]\n", path,
            section.name);
    return -1;
  }
  if (settings->coreKindCount == SERVER_MAX_CORE_KINDS) {
    fprintf(stderr, "clx-server: %s: more than %d [core] sections\n", path, SERVER_MAX_CORE_KINDS);
    return -1;
  }
  // Built up in a local copy and stored at the very end, so a section with an error adds nothing
  // to the settings. The zeroing also leaves make and judge empty, which the check after the loop
  // relies on.
  CoreKindSettings kind;
  memset(&kind, 0, sizeof kind);
  kind.coreType = static_cast<uint32_t>(coreType);
  // The name if the section gives none, with the type as it was written: "Core a3".
  snprintf(kind.name, sizeof kind.name, "Core %s", type);
  // The default is the general credit, so LoadFile has to apply the [server] keys before it comes
  // to the [core XX] sections.
  kind.credit = settings->credit;
  kind.timeout = CORE_COMMAND_TIMEOUT;
  for (uint32_t e = 0; e < section.entry_count; e++) {
    const VarnConfigEntry& entry = section.entries[e];
    // A deleted entry still has its place in the array and must be skipped.
    if (entry.state == VARN_CONFIG_DELETED) continue;
    const char* key = entry.key;
    const char* value = entry.value;
    // The key decides which of the two pointers is set: field with its room for text, number for a
    // count. The check and the storing below follow from that.
    char* field = nullptr;
    size_t room = 0;
    uint32_t* number = nullptr;
    if (strcmp(key, "name") == 0) {
      field = kind.name;
      room = sizeof kind.name;
    } else if (strcmp(key, "make") == 0) {
      field = kind.make;
      room = sizeof kind.make;
    } else if (strcmp(key, "judge") == 0) {
      field = kind.judge;
      room = sizeof kind.judge;
    } else if (strcmp(key, "credit") == 0 || strcmp(key, "timeout") == 0) {
      // The first letter is enough to tell the two apart, as the condition above has let through
      // just credit and timeout.
      number = key[0] == 'c' ? &kind.credit : &kind.timeout;
    } else {
      fprintf(stderr, "clx-server: %s: unknown key %s in [%s]\n", path, key, section.name);
      return -1;
    }
    bool bad = false;
    if (field != nullptr) {
      // room includes the terminating zero, so a text of exactly room characters is too long. An
      // empty text is refused too.
      bad = strlen(value) >= room || *value == '\0';
      if (!bad) snprintf(field, room, "%s", value);
    } else {
      unsigned long long parsed = strtoull(value, &end, 10);
      // The first character must be a digit because strtoull would skip blanks and take a minus
      // sign. A number too large for it comes back as the maximum and fails the limit of 1000000.
      // Credit may be 0, a timeout may not.
      bad = *value < '0' || *value > '9' || *end != '\0' || parsed > 1000000 ||
            (number == &kind.timeout && parsed == 0);
      if (!bad) *number = static_cast<uint32_t>(parsed);
    }
    if (bad) {
      fprintf(stderr, "clx-server: %s: bad value for %s in [%s]: %s\n", path, key, section.name,
              value);
      return -1;
    }
  }
  // A kind of unit cannot do without either command: one makes its units and the other judges
  // their results.
  if (kind.make[0] == '\0' || kind.judge[0] == '\0') {
    fprintf(stderr, "clx-server: %s: [%s] needs make= and judge=\n", path, section.name);
    return -1;
  }
  // Compares the numbers, not the text, so [core a3] and [core A3] clash. Kinds loaded from an
  // earlier configuration file count as well.
  for (uint32_t k = 0; k < settings->coreKindCount; k++)
    if (settings->coreKinds[k].coreType == kind.coreType) {
      fprintf(stderr, "clx-server: %s: core type %s is named twice\n", path, type);
      return -1;
    }
  settings->coreKinds[settings->coreKindCount++] = kind;
  return 0;
}

// Checks a value by its row and stores it at the row's offset: 0, or -1 without a message, which
// the caller prints because it knows whether a file or a flag was at fault. Several sources may
// set the same field in turn, so storing must fully replace what was there.
int ApplySetting(ServerSettings* settings, const SettingRow& row, const char* value) {
  char* base = reinterpret_cast<char*>(settings);
  switch (row.kind) {
    case SETTING_TEXT:
      // Equal length is refused too: the terminating zero needs the last byte.
      if (strlen(value) >= row.size) return -1;
      // Clearing the whole field ends the text and removes the tail of a longer earlier value.
      memset(base + row.field, 0, row.size);
      memcpy(base + row.field, value, strlen(value));
      return 0;
    case SETTING_NUMBER: {
      char* end = nullptr;
      // Keeps out blanks and signs, which strtoull would accept; "-1" would otherwise wrap to a
      // huge number.
      if (*value < '0' || *value > '9') return -1;
      unsigned long long number = strtoull(value, &end, 10);
      // The limits are tested on the 64-bit number, before the cast. After it, 4294967297 would
      // have become 1 and passed.
      if (*end != '\0' || number < row.min || number > row.max) return -1;
      *reinterpret_cast<uint32_t*>(base + row.field) = static_cast<uint32_t>(number);
      return 0;
    }
    case SETTING_YESNO:
      // Exactly these two words, in lower case; they are stored as 1 and 0.
      if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) return -1;
      *reinterpret_cast<uint32_t*>(base + row.field) = strcmp(value, "yes") == 0;
      return 0;
    case SETTING_ADDRESS:
      // An empty value means no collection server and is stored as 0. ParseIPv4 would refuse it,
      // so it is handled first.
      if (*value == '\0') {
        settings->collectionServer = 0;
        return 0;
      }
      return ParseIPv4(value, reinterpret_cast<uint32_t*>(base + row.field));
    case SETTING_ADDRESSES: {
      // A new list replaces the earlier one, so a flag does not add to the servers of the file. An
      // empty value leaves the count at 0.
      settings->workServerCount = 0;
      const char* at = value;
      while (*at != '\0') {
        const char* comma = strchr(at, ',');
        size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : strlen(at);
        char one[32];
        // An empty piece, as between two commas in a row, is an error. The upper limit leaves room
        // for the zero added below.
        if (length == 0 || length >= sizeof one) return -1;
        if (settings->workServerCount == SERVER_MAX_WORK_SERVERS) return -1;
        memcpy(one, at, length);
        one[length] = '\0';
        if (ParseIPv4(one, &settings->workServers[settings->workServerCount]) != 0) return -1;
        // Counted after the address has parsed, so the count covers complete entries.
        settings->workServerCount++;
        at += length + (comma != nullptr ? 1 : 0);
      }
      return 0;
    }
  }
  return -1;
}

// A value as messages may show it: a database URL without its password.
std::string Shown(const SettingRow& row, const char* value) {
  return strcmp(row.key, "database") == 0 ? StoreShownLocation(value) : std::string(value);
}

// The key must match exactly, case included; null when the table has no such row, which both
// callers report as an unknown name.
const SettingRow* FindSetting(const char* key) {
  for (const SettingRow& row : SETTINGS)
    if (strcmp(row.key, key) == 0) return &row;
  return nullptr;
}

// Returns -1 when the array is full, leaving the listeners already there as they are.
int AddListener(ServerSettings* settings, const ServerListener& listener) {
  if (settings->listenerCount == SERVER_MAX_LISTENERS) return -1;
  settings->listeners[settings->listenerCount++] = listener;
  return 0;
}

// The [server] keys and the [listen] sections of a configuration file.
int LoadFile(ServerSettings* settings, const char* path) {
  VarnConfig config;
  memset(&config, 0, sizeof config);
  if (VarnConfigLoad(&config, path) != 0) {
    fprintf(stderr, "clx-server: cannot read configuration %s\n", path);
    // The configuration is released here as well as at the end of the function, the two ways out.
    VarnConfigFree(&config);
    return -1;
  }
  int result = 0;
  // Walks the table rather than the file, so a key the file leaves out keeps its default or the
  // value of an earlier file. The loop goes on after a bad value, and one run thus reports all of
  // them in [server].
  for (const SettingRow& row : SETTINGS) {
    const char* value = VarnConfigGet(&config, "server", row.key);
    if (value != nullptr && ApplySetting(settings, row, value) != 0) {
      fprintf(stderr, "clx-server: %s: bad value for %s: %s\n", path, row.key,
              Shown(row, value).c_str());
      result = -1;
    }
  }
  // A misspelt key or section would otherwise be read as missing.
  for (uint32_t s = 0; s < config.section_count && result == 0; s++) {
    VarnConfigSection& section = config.sections[s];
    if (strcmp(section.name, "server") == 0) {
      // Looks in the other direction from the loop above: from the file's keys to the table.
      for (uint32_t e = 0; e < section.entry_count; e++)
        if (section.entries[e].state != VARN_CONFIG_DELETED &&
            FindSetting(section.entries[e].key) == nullptr) {
          fprintf(stderr, "clx-server: %s: unknown key %s in [server]\n", path,
                  section.entries[e].key);
          result = -1;
        }
    } else if (strncmp(section.name, "core ", 5) == 0) {
      result = LoadCoreKind(settings, path, section);
    } else if (strcmp(section.name, "listen") != 0) {
      fprintf(stderr, "clx-server: %s: unknown section [%s]\n", path, section.name);
      result = -1;
    }
  }
  // Every [listen] section is one listener: address, port, roles.
  for (uint32_t s = 0; s < config.section_count && result == 0; s++) {
    VarnConfigSection& section = config.sections[s];
    if (strcmp(section.name, "listen") != 0) continue;
    ServerListener listener = {0x7F000001, 8080, ROLE_ALL};
    for (uint32_t e = 0; e < section.entry_count; e++) {
      VarnConfigEntry& entry = section.entries[e];
      if (entry.state == VARN_CONFIG_DELETED) continue;
      int bad = 0;
      if (strcmp(entry.key, "address") == 0) {
        bad = ParseIPv4(entry.value, &listener.address);
      } else if (strcmp(entry.key, "port") == 0) {
        char* end = nullptr;
        unsigned long port = strtoul(entry.value, &end, 10);
        // The limit is checked on the unsigned long. The cast below may cut a larger number short,
        // but then bad is set and the listener is not added.
        bad = *entry.value == '\0' || *end != '\0' || port > 65535;
        listener.port = static_cast<uint16_t>(port);
      } else if (strcmp(entry.key, "roles") == 0) {
        bad = ParseRoles(entry.value, &listener.roles);
      } else {
        // An unknown key is treated like a bad value, so a misspelt one is not silently dropped.
        bad = 1;
      }
      if (bad != 0) {
        fprintf(stderr, "clx-server: %s: bad [listen] entry %s=%s\n", path, entry.key, entry.value);
        result = -1;
      }
    }
    // Added once the whole section has been read without an error.
    if (result == 0 && AddListener(settings, listener) != 0) {
      fprintf(stderr, "clx-server: %s: too many listeners\n", path);
      result = -1;
    }
  }
  VarnConfigFree(&config);
  return result;
}

// What the settings cannot do together, found before the server starts rather than at the first
// work request: 0, or -1 after a message naming the setting.
int CheckSettings(const ServerSettings* settings) {
  // Units come from the built-in Ising kind or from [core XX] sections; with neither there would
  // be nothing to hand out.
  if (settings->isingUnits == 0 && settings->coreKindCount == 0) {
    fprintf(stderr, "clx-server: ising_units=no leaves no kind of unit: add a [core XX] section\n");
    return -1;
  }
  // The lattice side matters to Ising units alone, so without them an odd unit_size does no harm.
  if (settings->isingUnits == 0) return 0;
  // The table's limits express a range, not evenness: 129 lies within 4 to 16384 and is stopped
  // here.
  if (settings->unitSize % 2 != 0) {
    fprintf(stderr, "clx-server: unit_size must be even: %u\n", settings->unitSize);
    return -1;
  }
  return 0;
}

}  // namespace

int ParseIPv4(const char* text, uint32_t* address) {
  uint32_t value = 0;
  const char* at = text;
  for (int part = 0; part < 4; part++) {
    // Each part needs at least one digit, which rules out "10..0.1" and an empty text.
    if (*at < '0' || *at > '9') return -1;
    uint32_t number = 0;
    int digits = 0;
    while (*at >= '0' && *at <= '9') {
      number = number * 10 + static_cast<uint32_t>(*at++ - '0');
      // Tested after each digit, so a long run of digits cannot overflow. "256" fails on its value
      // and "0001" on its fourth digit.
      if (++digits > 3 || number > 255) return -1;
    }
    value = (value << 8) | number;
    // Three dots, one after each part but the last; the increment also steps over the dot.
    if (part < 3 && *at++ != '.') return -1;
  }
  // Anything left over, such as a port or a fifth part, makes the address invalid.
  if (*at != '\0') return -1;
  *address = value;
  return 0;
}

// Turns a comma-separated list into the union of its role bits: "work,stats" gives ROLE_WORK |
// ROLE_STATS. Repeating a role changes nothing. *roles is written only when the list is valid.
int ParseRoles(const char* text, uint32_t* roles) {
  static const struct {
    const char* name;
    uint32_t role;
  } names[] = {{"assign", ROLE_ASSIGN},   {"work", ROLE_WORK},   {"collect", ROLE_COLLECT},
               {"bundles", ROLE_BUNDLES}, {"stats", ROLE_STATS}, {"all", ROLE_ALL}};
  uint32_t value = 0;
  const char* at = text;
  while (*at != '\0') {
    // The length up to the next comma or, for the last name, up to the end.
    size_t length = strcspn(at, ",");
    uint32_t found = 0;
    // The lengths are compared too, so "stat" does not pass for "stats". Blanks are not skipped:
    // "work, stats" fails on its second name.
    for (const auto& n : names)
      if (strlen(n.name) == length && strncmp(n.name, at, length) == 0) found = n.role;
    // 0 stands for no match, so a role added to the table must have a nonzero value.
    if (found == 0) return -1;
    value |= found;
    at += length;
    if (*at == ',') at++;
  }
  // An empty text names no role, and a listener without one would answer nothing.
  if (value == 0) return -1;
  *roles = value;
  return 0;
}

int ParseListener(const char* text, ServerListener* listener) {
  char copy[SERVER_TEXT_SIZE];
  if (strlen(text) >= sizeof copy) return -1;
  strcpy(copy, text);
  listener->roles = ROLE_ALL;
  // The roles are cut off first, so that the text after the colon is the port alone.
  char* equals = strchr(copy, '=');
  if (equals != nullptr) {
    *equals = '\0';
    if (ParseRoles(equals + 1, &listener->roles) != 0) return -1;
  }
  // The address is required: a bare "8080" has no colon and is refused.
  char* colon = strrchr(copy, ':');
  if (colon == nullptr) return -1;
  *colon = '\0';
  char* end = nullptr;
  unsigned long port = strtoul(colon + 1, &end, 10);
  // The colon has been overwritten by now, but colon[1] is still the port's first character; an
  // empty port is refused.
  if (colon[1] == '\0' || *end != '\0' || port > 65535) return -1;
  listener->port = static_cast<uint16_t>(port);
  return ParseIPv4(copy, &listener->address);
}

int ServerSettingsLoad(ServerSettings* settings, int argc, char** argv, int first,
                       const char* defaultConfig) {
  // Also sets the counts of listeners, work servers and core kinds to 0, which the loading below
  // adds to.
  memset(settings, 0, sizeof *settings);
  for (const SettingRow& row : SETTINGS) ApplySetting(settings, row, row.fallback);

  // The file first, so that flags override it wherever they stand.
  bool named = false;
  // Looks for --config alone and leaves other arguments for the loop below. Several files are read
  // in the order given: a later one overrides single values, while its [listen] and [core XX]
  // sections join those already loaded.
  for (int i = first; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--config") != 0) continue;
    named = true;
    if (LoadFile(settings, argv[i + 1]) != 0) return -1;
  }
  // The default file is used when none was named, and its absence is no error. A named file must
  // be readable.
  if (!named && defaultConfig != nullptr && access(defaultConfig, F_OK) == 0 &&
      LoadFile(settings, defaultConfig) != 0)
    return -1;
  // Remembers whether the listeners so far came from files, for the first --listen to decide
  // whether to clear them.
  uint32_t fileListeners = settings->listenerCount;
  for (int i = first; i < argc; i++) {
    const char* flag = argv[i];
    // Each flag takes a value, so a last flag without one is refused along with words that do not
    // start with "--".
    if (strncmp(flag, "--", 2) != 0 || i + 1 >= argc) {
      fprintf(stderr, "clx-server: unexpected argument %s (see clx-server --help)\n", flag);
      return -1;
    }
    // Moves over the value, so the loop goes on at the next flag.
    const char* value = argv[++i];
    if (strcmp(flag, "--config") == 0) continue;
    if (strcmp(flag, "--listen") == 0) {
      // Listeners given as flags replace those of the file.
      if (fileListeners != 0) {
        settings->listenerCount = 0;
        // Cleared once: with two listeners in the file and two --listen flags, the first flag
        // removes the file's two and the second adds to the first.
        fileListeners = 0;
      }
      ServerListener listener;
      // The listener is added only if it parsed, as the second call is skipped after a failure of
      // the first.
      if (ParseListener(value, &listener) != 0 || AddListener(settings, listener) != 0) {
        fprintf(stderr, "clx-server: bad listener %s (ADDRESS:PORT[=ROLES])\n", value);
        return -1;
      }
      continue;
    }
    char key[64];
    snprintf(key, sizeof key, "%s", flag + 2);
    // Lets "--port-file" find the key port_file; underscores work as they are.
    for (char* c = key; *c != '\0'; c++)
      if (*c == '-') *c = '_';
    const SettingRow* row = FindSetting(key);
    if (row == nullptr) {
      fprintf(stderr, "clx-server: unknown flag %s (see clx-server --help)\n", flag);
      return -1;
    }
    if (ApplySetting(settings, *row, value) != 0) {
      fprintf(stderr, "clx-server: bad value for %s: %s\n", flag, Shown(*row, value).c_str());
      return -1;
    }
  }
  // Neither the files nor the flags named a listener, so the server listens on loopback alone,
  // with every role.
  if (settings->listenerCount == 0) {
    ServerListener listener = {0x7F000001, 8080, ROLE_ALL};
    AddListener(settings, listener);
  }
  // Checked last, because a flag may still have changed what a file set.
  return CheckSettings(settings);
}

// The list of keys is printed from the table, with the defaults as written there, so it follows a
// change of the table by itself. The text around it is fixed.
void ServerSettingsUsage(void) {
  printf(
      "Usage: clx-server [run] [--config FILE] [--listen ADDRESS:PORT[=ROLES]]... [--KEY "
      "VALUE]...\n"
      "       clx-server status [--config FILE] [--database FILE|URL]\n"
      "       clx-server purge --validated-before YYYY-MM-DD --export FILE [--config FILE]\n"
      "                        [--database FILE|URL]\n"
      "       clx-server status [--config FILE] [--database FILE]   (the configuration is\n"
      "       /etc/calyxa/clx-server.cfg when that exists and none is named)\n"
      "Roles: assign, work, collect, bundles, stats, all (the default).\n"
      "Keys of the [server] section, each also a flag --KEY (with - or _):\n");
  // A meaning that names its default in words says it once.
  for (const SettingRow& row : SETTINGS)
    if (strstr(row.meaning, "(default") != nullptr)
      printf("  %-18s %s\n", row.key, row.meaning);
    else
      printf("  %-18s %s (default \"%s\")\n", row.key, row.meaning, row.fallback);
  printf(
      "A [listen] section (address=, port=, roles=) adds a listener; the default is\n"
      "127.0.0.1:8080 with every role.\n"
      "A [core XX] section (XX the core type in hexadecimal) adds a kind of unit: name= (the\n"
      "core's name), make= (a command that writes one unit on standard output), judge= (a\n"
      "command run where wudata.dat and wuresults.dat lie: exit status 0 accepts the result,\n"
      "any other refuses it with the reason it prints), credit= and timeout= (seconds, 60).\n");
}
