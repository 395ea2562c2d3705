// The client's settings: the table of configuration keys, through which ReadSettings reads
// client.cfg into clientSettings (repairing a few values in the file), WriteDefaultSettings
// writes the defaults and the dialogue and the status page find their keys; the user ID lives in
// the registry, or in client.cfg when no registry key can be opened.
#include "client/settings.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "client/log.h"
#include "client/password.h"
#include "lib/alloc.h"
#include "lib/os_file.h"
#include "lib/print.h"
#include "lib/socket.h"
#include "platform/registry.h"
#include "platform/replace_file.h"
#include "platform/services.h"

// Text from client.cfg is held key by key in clientConfig, and ReadSettings turns it into the
// typed record clientSettings. Keys that need no special care go through one loop over
// CONFIG_KEYS; the others are combined, repaired or logged by code of their own. Changes take the
// opposite path: ConfigSet alters clientConfig in memory, and SaveClientConfig writes it out
// unless configBadLine forbids it. ReadSettings has to run first, because it clears the whole
// record, user ID included. The user ID must then be put into the record before ReadMachineId,
// which seeds the random numbers from it.
const char* const CONFIG_FILE_NAME = "client.cfg";
const char* const CONFIG_COPY_NAME = "client.cfg.bad";
const char* const REGISTRY_KEY_PATH = "Software\\Zorquell\\Calyxa";

// Gives the byte distance of a member from the start of ClientSettings, which ReadTableSettings
// adds to the record's address. The member's type must match the row's kind, since the loop writes
// through a cast pointer and the compiler cannot check it.
#define FIELD(name) offsetof(ClientSettings, name)

// The keys: section, key, fallback, written default, range, how and where they load, questions.
const ConfigKey CONFIG_KEYS[CFG_KEY_COUNT] = {
    {CFG_USERNAME, "settings", "username", nullptr, "Anonymous", 0, 0, CONFIG_OWN, 0,
     "User name [%.63s]? ", "User Name? "},
    {CFG_TEAM, "settings", "team", nullptr, "0", 0, 0, CONFIG_OWN, 0, "Team Number [%.63s]? ",
     "Team Number? "},
    {CFG_PASSKEY, "settings", "passkey", nullptr, "", 0, 0, CONFIG_TEXT, FIELD(passkey),
     "Passkey [%.63s]? ", "Passkey (if you obtained one online)? "},
    {CFG_ASKNET, "settings", "asknet", "no", "no", 0, 0, CONFIG_OWN, 0,
     "Ask before fetching/sending work (no/yes) [%.5s]? ", nullptr},
    {CFG_BIGPACKETS, "settings", "bigpackets", "normal", nullptr, 0, 0, CONFIG_OWN, 0,
     "Acceptable size of work assignment and work result packets (bigger units\n"
     " may have large memory demands) -- 'small' is <5MB, 'normal' is <10MB, and\n"
     " 'big' is >10MB (small/normal/big) [%.6s]? ",
     nullptr},
    {CFG_MACHINEID, "settings", "machineid", "1", "1", 1, MACHINE_ID_MAX, CONFIG_OWN, 0,
     "Machine ID (1-16) [%.63s]? ", nullptr},
    {CFG_LOCAL, "settings", "local", nullptr, nullptr, 0, 0, CONFIG_OWN, 0, nullptr, nullptr},
    {CFG_USERID, "settings", "userid", nullptr, nullptr, 0, 0, CONFIG_OWN, 0, nullptr, nullptr},
    {CFG_PRIORITY, "core", "priority", "0", nullptr, 0, 0, CONFIG_NUMBER, FIELD(corePriority),
     "Core Priority (idle/low) [%.63s]? ", nullptr},
    {CFG_CPUUSAGE, "core", "cpuusage", "100", nullptr, 5, 100, CONFIG_NUMBER, FIELD(cpuUsage),
     "CPU usage requested (5-100) [%.63s]? ", nullptr},
    {CFG_DISABLEASSEMBLY, "core", "disableassembly", "no", nullptr, 0, 0, CONFIG_YES_NO,
     FIELD(disableAssembly), "Disable highly optimized assembly code (no/yes) [%.5s]? ", nullptr},
    {CFG_CHECKPOINT, "core", "checkpoint", "15", nullptr, CHECKPOINT_MIN, CHECKPOINT_MAX,
     CONFIG_RANGED, FIELD(checkpointMinutes),
     "Interval, in minutes, between checkpoints (%u-%u) [%.63s]? ", nullptr},
    {CFG_IGNOREDEADLINES, "core", "ignoredeadlines", "no", nullptr, 0, 0, CONFIG_YES_NO,
     FIELD(ignoreDeadlines),
     "Ignore any deadline information (mainly useful if\n system clock frequently has "
     "errors) (no/yes) [%.5s]? ",
     nullptr},
    {CFG_BATTERY, "power", "battery", "no", nullptr, 0, 0, CONFIG_YES_NO, FIELD(batteryPause),
     "Pause if battery power is being used (useful for laptops) (no/yes) [%.5s]? ", nullptr},
    {CFG_MEMORY, "clienttype", "memory", nullptr, nullptr, 0, 0, CONFIG_OWN, 0,
     "Memory, in MB, to indicate (%v available) [%v]? ", "Memory, in MB, to indicate? "},
    {CFG_TYPE, "clienttype", "type", "0", nullptr, 0, 0, CONFIG_OWN, 0,
     "Set -advmethods flag always, requesting new advanced\n  scientific cores and/or "
     "work units if available (no/yes) [%.63s]? ",
     nullptr},
    {CFG_NONET, "clienttype", "nonet", "no", nullptr, 0, 0, CONFIG_OWN, 0,
     "Minimize networking -- get and submit work in batches (no/yes) [%.5s]? ", nullptr},
    {CFG_SMP, "clienttype", "smp", nullptr, nullptr, 0, 0, CONFIG_OWN, 0, nullptr, nullptr},
    {CFG_PROXY_ACTIVE, "http", "active", "no", "no", 0, 0, CONFIG_OWN, 0,
     "Use proxy (yes/no) [%.63s]? ", nullptr},
    {CFG_PROXY_HOST, "http", "host", nullptr, "localhost", 0, 0, CONFIG_OWN, 0,
     "Proxy Name [%.63s]? ", "Proxy Name? "},
    {CFG_PROXY_PORT, "http", "port", nullptr, "8080", 0, 0, CONFIG_OWN, 0, "Proxy Port [%.63s]? ",
     "Proxy Port? "},
    {CFG_PROXY_USEPASSWD, "http", "usepasswd", "no", nullptr, 0, 0, CONFIG_OWN, 0,
     "Use username & password with proxy [%.63s]? ",
     "Use username & password with proxy (yes/no)? "},
    {CFG_PROXY_NAME, "http", "proxy_name", nullptr, nullptr, 0, 0, CONFIG_OWN, 0,
     "Proxy Username [%.63s]? ", "Proxy Username? "},
    {CFG_PROXY_PASSWD, "http", "proxy_passwd", nullptr, nullptr, 0, 0, CONFIG_OWN, 0, nullptr,
     "Proxy Password? "},
    {CFG_PROXY_USEREG, "http", "usereg", nullptr, "no", 0, 0, CONFIG_OWN, 0, nullptr, nullptr},
    {CFG_PRIMARY_HOST, "servers", "primary_host", "assign1.calyxa.example", nullptr, 0, 0,
     CONFIG_TEXT, FIELD(primaryHost), nullptr, nullptr},
    {CFG_PRIMARY_PORT, "servers", "primary_port", "8080", nullptr, 0, 0, CONFIG_PORT,
     FIELD(primaryPort), nullptr, nullptr},
    {CFG_SECONDARY_HOST, "servers", "secondary_host", "assign2.calyxa.example", nullptr, 0, 0,
     CONFIG_TEXT, FIELD(secondaryHost), nullptr, nullptr},
    {CFG_SECONDARY_PORT, "servers", "secondary_port", "80", nullptr, 0, 0, CONFIG_PORT,
     FIELD(secondaryPort), nullptr, nullptr},
    {CFG_STATISTICS_BASE, "servers", "statistics_base", "http://stats.calyxa.example", nullptr, 0,
     0, CONFIG_TEXT, FIELD(statisticsBase), nullptr, nullptr},
    {CFG_PROJECT_BASE, "servers", "project_base", "http://www.calyxa.example", nullptr, 0, 0,
     CONFIG_TEXT, FIELD(projectBase), nullptr, nullptr},
};

#undef FIELD

ClientSettings clientSettings;
VarnConfig clientConfig;
uint32_t configBadLine = 0;
const char* programName = "clx5";
int (*serviceInstalledCheck)() = nullptr;

namespace {

const char* const REGISTRY_USER_ID = "UserID";

// The settings' own state: the units completed by this process since the count was last read
// from `local`, and the proxy's resolved address.
struct SettingsState {
  uint32_t completedUnits = 0;
  VarnNetAddr proxyAddress = {};
};
SettingsState state;

// Copies `value` into a field of `size` bytes, cut to fit.
void CopySetting(char* field, size_t size, const char* value) {
  // One byte is held back for the terminator: 300 characters going into a field of 256 are cut to
  // 255, and the zero lands at index 255. A null value counts as length 0 and leaves the field
  // empty.
  size_t length = value == nullptr ? 0 : strnlen(value, size - 1);
  if (length > 0) memcpy(field, value, length);
  field[length] = 0;
}

// Whether `value` consists of 1 to DECIMAL_DIGITS_MAX decimal digits.
bool IsShortDecimal(const char* value) {
  // IsDecimalNumber lets the empty text pass, so emptiness is tested here. A minus sign is no
  // digit, so a value that passes is never negative and can be cast to an unsigned type.
  return value != nullptr && *value != 0 && IsDecimalNumber(value) == 1;
}

// The signed decimal number of `text`: 0 when it holds none (or is null).
int64_t DecimalValue(const char* text) {
  int64_t number = 0;
  // Null is caught before the conversion. A failed conversion returns a plain 0, whatever it may
  // have left in `number`.
  if (text == nullptr || VarnStringToDecimal(&number, nullptr, text) != 0) return 0;
  return number;
}

// A decimal setting: its fallback when missing (0 without one), 0 when it holds no number.
int64_t DecimalSetting(ConfigKeyId id) { return DecimalValue(ConfigValue(id)); }

// Loads every key that the table alone describes into its field of `s`.
void ReadTableSettings(ClientSettings* s) {
  // A byte pointer, because the offsets in the table count bytes.
  uint8_t* record = reinterpret_cast<uint8_t*>(s);
  for (const ConfigKey& row : CONFIG_KEYS) {
    void* field = record + row.field;
    // Both numbers are worked out for every row, text rows included; the kinds that do not need
    // them ignore them.
    int64_t number = DecimalSetting(row.id);
    int64_t fallback = DecimalValue(row.fallback);
    switch (row.kind) {
      case CONFIG_OWN:
        // These rows carry offset 0, which is the address of userId, so nothing may be written
        // through `field` here.
        break;
      case CONFIG_TEXT:
        // The size is fixed by the kind, not taken from the row: a CONFIG_TEXT row must point at
        // an array of SETTING_TEXT_SIZE bytes, or the copy could run into the next member.
        CopySetting(static_cast<char*>(field), SETTING_TEXT_SIZE, ConfigValue(row.id));
        break;
      // Reads the stored value without the fallback, so a missing key is false. That agrees with
      // the fallback "no" of the rows of this kind; a row with the fallback "yes" would still load
      // as false.
      case CONFIG_YES_NO:
        *static_cast<bool*>(field) = SettingIsYes(ConfigGet(row.id));
        break;
      // The row's range is not applied for this kind; the number is stored as read.
      case CONFIG_NUMBER:
        *static_cast<int32_t*>(field) = static_cast<int32_t>(number);
        break;
      // For `checkpoint`, with its range of 3 to 30, a stored 45 gives the fallback 15. Text
      // without a number counts as 0, which is below 3, and so gives 15 too.
      case CONFIG_RANGED:
        *static_cast<uint32_t*>(field) =
            static_cast<uint32_t>(number >= row.low && number <= row.high ? number : fallback);
        break;
      // The range is tested on the 64-bit number, before the cast: 70000 would otherwise shrink to
      // 4464 in 16 bits. For `primary_port` it gives 8080 instead.
      case CONFIG_PORT:
        *static_cast<uint16_t*>(field) =
            static_cast<uint16_t>(number >= 1 && number <= 65535 ? number : fallback);
        break;
    }
  }
}

// Whether the value begins with the three letters "yes" in lower case.
bool IsLowerYes(const char* value) { return value != nullptr && strncmp(value, "yes", 3) == 0; }

bool ServiceInstalled() { return serviceInstalledCheck != nullptr && serviceInstalledCheck() == 1; }

// The user ID printed as upper-case hexadecimal without leading zeros.
void FormatUserId(char* text, size_t size, uint64_t id) { VarnPrintString(text, size, "%Y", id); }

// Reads hexadecimal text into a user ID: 0; -1 when it is missing, unreadable or 0.
int ParseUserId(const char* text, uint64_t* id) {
  // The result goes into a local first, so the caller's ID is left alone on failure. Zero is
  // refused because it stands for having no ID.
  uint64_t number = 0;
  if (text == nullptr || VarnStringToNumber(&number, nullptr, text, 8, 0, 16) != 0 || number == 0)
    return -1;
  *id = number;
  return 0;
}

// Opens the client's registry key under the machine's root, else the user's.
int OpenUserIdKey(RegistryKey* key, uint32_t access) {
  // On success the key is open and the caller has to close it. When both roots fail, the callers
  // turn to `userid` in client.cfg.
  if (RegistryCreateKey(key, REGISTRY_LOCAL_MACHINE, REGISTRY_KEY_PATH, access) == 0) return 0;
  return RegistryCreateKey(key, REGISTRY_CURRENT_USER, REGISTRY_KEY_PATH, access);
}

// The proxy settings; -1 when the proxy is active but its host or port is missing.
int ReadProxySettings(ClientSettings* s) {
  const char* active = ConfigGet(CFG_PROXY_ACTIVE);
  if (active == nullptr) {
    ConfigSet(CFG_PROXY_ACTIVE, ConfigValue(CFG_PROXY_ACTIVE));
    SaveClientConfig();
    return 0;
  }
  if (!IsLowerYes(active)) return 0;
  const char* host = ConfigGet(CFG_PROXY_HOST);
  if (host == nullptr) {
    LogMessage(3, "Bad proxy settings. Use %.30s -config to reconfigure\n", programName);
    return -1;
  }
  CopySetting(s->proxyHost, sizeof s->proxyHost, host);
  memset(&state.proxyAddress, 0, sizeof state.proxyAddress);
  // "- Proxy: host" and its ":port" (or the complaint that follows it) are one line.
  LogLineBegin();
  if (VarnHostLookup(&state.proxyAddress, 1, host) != 1) {
    LogMessage(3, "Failed to resolve hostname for proxy. Will connect directly.\n");
    memset(&state.proxyAddress, 0, sizeof state.proxyAddress);
  } else {
    s->proxyActive = true;
    LogMessage(3, "- Proxy: %s", host);
  }
  const char* port = ConfigGet(CFG_PROXY_PORT);
  if (port == nullptr) {
    LogMessage(3, "+ Bad proxy settings. Please reconfigure\n");
    LogLineEnd();
    s->proxyActive = false;
    return -1;
  }
  s->proxyPort = static_cast<uint16_t>(DecimalSetting(CFG_PROXY_PORT));
  state.proxyAddress.port = s->proxyPort;
  LogMessage(3, ":%u\n", static_cast<unsigned>(s->proxyPort));
  LogLineEnd();

  const char* use_password = ConfigGet(CFG_PROXY_USEPASSWD);
  if (use_password == nullptr) {
    ConfigSet(CFG_PROXY_USEPASSWD, ConfigValue(CFG_PROXY_USEPASSWD));
    SaveClientConfig();
    return 0;
  }
  const char* name = ConfigGet(CFG_PROXY_NAME);
  const char* password = ConfigGet(CFG_PROXY_PASSWD);
  if (!IsLowerYes(use_password) || name == nullptr || *name == 0 || password == nullptr ||
      *password == 0)
    return 0;
  // The stored password may carry the scrambling marker: one byte more than the password.
  char clear[PROXY_CREDENTIAL_SIZE + 1];
  if (strlen(name) >= PROXY_CREDENTIAL_SIZE || strlen(password) > PROXY_CREDENTIAL_SIZE) return 0;
  memcpy(clear, password, strlen(password) + 1);
  UnscramblePassword(clear);
  if (strlen(clear) >= PROXY_CREDENTIAL_SIZE) return 0;
  CopySetting(s->proxyName, sizeof s->proxyName, name);
  CopySetting(s->proxyPassword, sizeof s->proxyPassword, clear);
  memset(clear, 0, sizeof clear);
  LogMessage(3, "- Proxy password enabled\n");
  return 0;
}

// Names, at start, every section and key of client.cfg that the client does not know: a
// misspelt one is otherwise read as missing. The file stays as it is.
void WarnUnknownKeys() {
  for (uint32_t i = 0; i < clientConfig.section_count; i++) {
    const VarnConfigSection& section = clientConfig.sections[i];
    bool knownSection = false;
    for (const ConfigKey& row : CONFIG_KEYS)
      knownSection = knownSection || strcmp(row.section, section.name) == 0;
    if (!knownSection) {
      LogMessage(3, "%s: unknown section [%s]\n", CONFIG_FILE_NAME, section.name);
      continue;
    }
    for (uint32_t j = 0; j < section.entry_count; j++) {
      const VarnConfigEntry& entry = section.entries[j];
      if (entry.state == VARN_CONFIG_DELETED) continue;
      bool known = false;
      for (const ConfigKey& row : CONFIG_KEYS)
        known =
            known || (strcmp(row.section, section.name) == 0 && strcmp(row.key, entry.key) == 0);
      if (!known)
        LogMessage(3, "%s: unknown key %s in [%s]\n", CONFIG_FILE_NAME, entry.key, section.name);
    }
  }
}

// A client.cfg with a line that cannot be read stays as it is; a copy goes beside it, so that
// even a later save by the dialogue leaves the volunteer's text.
void KeepConfigCopy() {
  LogMessage(3, "- %s: line %u cannot be read; the file is kept as it is\n", CONFIG_FILE_NAME,
             static_cast<unsigned>(configBadLine));
  VarnFileInfo info;
  memset(&info, 0, sizeof info);
  uint64_t length = 0;
  void* bytes = nullptr;
  // The length is signed, so a negative one is ruled out before the casts to unsigned below.
  if (VarnFileGetInfo(&info, CONFIG_FILE_NAME) == 0 && info.length >= 0) {
    bytes = VarnAlloc(static_cast<uint64_t>(info.length) + 1);
    if (bytes != nullptr &&
        ReadWholeFile(bytes, static_cast<uint64_t>(info.length), &length, CONFIG_FILE_NAME) != 0)
      length = 0;
  }
  // The copy is written only when as many bytes were read as the file was said to hold, so a
  // partial read never takes the place of an earlier copy.
  if (bytes != nullptr && length == static_cast<uint64_t>(info.length) &&
      PlatformReplaceFile(CONFIG_COPY_NAME, bytes, length) == 0)
    LogMessage(3, "- A copy of it is in %s\n", CONFIG_COPY_NAME);
  else
    LogMessage(3, "- Could not save a copy of %s as %s\n", CONFIG_FILE_NAME, CONFIG_COPY_NAME);
  VarnFree(bytes);
}

}  // namespace

// The ID is used directly as the row index, so the rows of CONFIG_KEYS must stay in enum order;
// two swapped rows would make each ID read the other's key.
const char* ConfigGet(ConfigKeyId id) {
  return VarnConfigGet(&clientConfig, CONFIG_KEYS[id].section, CONFIG_KEYS[id].key);
}

// The fallback replaces a missing key, not an empty one: a key stored with no text stays empty.
// The result can still be null, as for `username`, whose row has no fallback.
const char* ConfigValue(ConfigKeyId id) {
  const char* value = ConfigGet(id);
  return value != nullptr ? value : CONFIG_KEYS[id].fallback;
}

int ConfigSet(ConfigKeyId id, const char* value) {
  return VarnConfigSet(&clientConfig, CONFIG_KEYS[id].section, CONFIG_KEYS[id].key, value);
}

int IsDecimalNumber(const char* text) {
  size_t length = strlen(text);
  // Twelve digits fit easily into 64 bits, so a number that passes cannot overflow there. The text
  // must not be null, since strlen has already read it.
  if (length > DECIMAL_DIGITS_MAX) return 0;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return 0;
  return 1;
}

bool SettingIsYes(const char* value) {
  return value != nullptr && (*value == 'y' || *value == 'Y');
}

int SaveClientConfig() {
  // Everything here that saves goes through this test, so the defaults, the machine ID, the user
  // ID and the unit count are all held back together. The changed values stay in clientConfig for
  // the life of the loaded configuration.
  if (configBadLine != 0) return -1;
  int result = VarnConfigSave(&clientConfig, CONFIG_FILE_NAME);
  if (result != 0) LogMessage(3, "- Could not save %s\n", CONFIG_FILE_NAME);
  return result;
}

const VarnNetAddr* ProxyAddress() {
  return clientSettings.proxyActive ? &state.proxyAddress : nullptr;
}

int ReadSettings() {
  ClientSettings* s = &clientSettings;
  uint32_t type = s->clientType;
  bool type_from_command_line = s->clientTypeFromCommandLine;
  memset(s, 0, sizeof *s);
  memset(&state.proxyAddress, 0, sizeof state.proxyAddress);
  s->clientType = type;
  s->clientTypeFromCommandLine = type_from_command_line;

  s->memoryAvailableMB = platformServices.memorySize() / 1048576;
  s->memoryMB = s->memoryAvailableMB;

  VarnConfigFree(&clientConfig);
  configBadLine = 0;
  if (VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME) != 0) return -1;
  if (clientConfig.bad_line != 0) {
    configBadLine = clientConfig.bad_line;
    KeepConfigCopy();
    return SETTINGS_E_BAD_LINE;
  }
  WarnUnknownKeys();
  if (clientConfig.ignored_lines != 0)
    LogMessage(3,
               "- %s: the text before its first section (lines 1 to %u) is ignored and will not "
               "be kept when the file is next written\n",
               CONFIG_FILE_NAME, static_cast<unsigned>(clientConfig.ignored_lines));

  bool ask = SettingIsYes(ConfigGet(CFG_ASKNET));
  if (ask && !ServiceInstalled()) {
    s->askBeforeConnecting = true;
    s->networkInUse = false;
    LogMessage(3, "- Ask before connecting: Yes\n");
  } else {
    s->askBeforeConnecting = false;
    s->networkInUse = true;
    LogMessage(3, ask ? "- Ask before connecting: No (because a service)\n"
                      : "- Ask before connecting: No\n");
  }

  ReadTableSettings(s);

  const char* memory = ConfigGet(CFG_MEMORY);
  if (IsShortDecimal(memory) && s->memoryAvailableMB != 0)
    s->memoryMB = static_cast<uint64_t>(DecimalValue(memory));
  if (!s->clientTypeFromCommandLine)
    s->clientType = static_cast<uint32_t>(DecimalSetting(CFG_TYPE));
  s->batchMode = s->clientType == 2 && SettingIsYes(ConfigGet(CFG_NONET));
  const char* smp = ConfigGet(CFG_SMP);
  if (IsShortDecimal(smp)) s->processors = static_cast<uint64_t>(DecimalValue(smp));

  if (ReadProxySettings(s) != 0) return -1;

  const char* packets = ConfigGet(CFG_BIGPACKETS);
  s->packetLimit = PACKET_LIMIT_NORMAL;
  if (packets != nullptr && (*packets == 'b' || *packets == 'B')) s->packetLimit = PACKET_LIMIT_BIG;
  if (packets != nullptr && (*packets == 's' || *packets == 'S'))
    s->packetLimit = PACKET_LIMIT_SMALL;

  const char* name = ConfigGet(CFG_USERNAME);
  const char* team = ConfigGet(CFG_TEAM);
  CopySetting(s->team, sizeof s->team, team);
  if (name != nullptr && *name != 0) {
    CopySetting(s->userName, sizeof s->userName, name);
    LogLineBegin();
    LogMessage(3, "- User name: %s", name);
    if (team != nullptr)
      LogMessage(3, " (Team %s)\n", team);
    else
      LogMessage(3, "\n");
    LogLineEnd();
  } else {
    // Without a name the servers would credit a blank one; the default name stands in.
    CopySetting(s->userName, sizeof s->userName, CONFIG_KEYS[CFG_USERNAME].initial);
    LogMessage(3, "- No user name in %s: units will be credited to %s\n", CONFIG_FILE_NAME,
               s->userName);
  }

  return 0;
}

int ReadMachineId() {
  ClientSettings* s = &clientSettings;
  uint32_t machine = 0;
  const char* machine_text = ConfigGet(CFG_MACHINEID);
  const ConfigKey& row = CONFIG_KEYS[CFG_MACHINEID];
  if (machine_text == nullptr ||
      VarnStringToNumber(&machine, nullptr, machine_text, 4, 0, 0) != 0 || machine < row.low ||
      machine > row.high) {
    if (machine_text == nullptr)
      LogMessage(3, "- No machine ID in %s: it is now %s\n", CONFIG_FILE_NAME, row.fallback);
    else
      LogMessage(3, "- Machine ID %.20s in %s is not 1 to %u: it is now %s\n", machine_text,
                 CONFIG_FILE_NAME, static_cast<unsigned>(row.high), row.fallback);
    machine = static_cast<uint32_t>(DecimalValue(row.fallback));
    ConfigSet(CFG_MACHINEID, row.fallback);
    SaveClientConfig();
  }
  s->machineId = machine;
  LogMessage(3, "- Machine ID: %u\n", static_cast<unsigned>(machine));
  LogMessage(3, "\n");

  srand(static_cast<unsigned>(s->userId & 0xFFFFFFFFu));
  return 0;
}

int WriteDefaultSettings() {
  // Reads the file again, so what to keep is decided by what is stored there and unsaved changes
  // in clientConfig do not count.
  if (VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME) != 0) {
    VarnConfigFree(&clientConfig);
    VarnConfigLoad(&clientConfig, nullptr);
  }
  // A stored user name keeps itself and the team. The passkey, the machine ID and asking before
  // connecting are the volunteer's own and never why settings fail to load (a user ID the server
  // cannot give, say): they stay too. The proxy settings may be why, and go back to their
  // defaults.
  bool keepIdentity = ConfigGet(CFG_USERNAME) != nullptr;
  for (const ConfigKey& row : CONFIG_KEYS) {
    // Keys without a written default keep what is stored: `cpuusage` and `proxy_name`, for
    // example, come through unchanged.
    if (row.initial == nullptr) continue;
    // Name and team go together: with a stored name but no team, no team is written, so team 0 is
    // not put beside a name that had none.
    if (keepIdentity && (row.id == CFG_USERNAME || row.id == CFG_TEAM)) continue;
    bool volunteers = row.id == CFG_PASSKEY || row.id == CFG_ASKNET || row.id == CFG_MACHINEID;
    // These are kept only if stored; a missing `machineid` still gets its "1".
    if (volunteers && ConfigGet(row.id) != nullptr) continue;
    ConfigSet(row.id, row.initial);
  }
  return SaveClientConfig();
}

int LoadUserId(uint64_t* id) {
  if (id == nullptr) return -1;
  RegistryKey key;
  // client.cfg is consulted only when neither key opens, and clientConfig must be loaded by then.
  // A key that opens but lacks the value ends in -1 without a look at the file.
  if (OpenUserIdKey(&key, REGISTRY_READ) != 0) return ParseUserId(ConfigGet(CFG_USERID), id);
  uint8_t bytes[8];
  // `size` goes in as the room in the buffer and comes back as the length of the value.
  uint32_t type = 0, size = sizeof bytes;
  int result = RegistryQueryValue(&key, REGISTRY_USER_ID, &type, bytes, &size);
  RegistryCloseKey(&key);
  // A value of another type or length is refused, so the loop below never uses bytes that were not
  // filled in.
  if (result != 0 || type != REGISTRY_BINARY || size != sizeof bytes) return -1;
  // The value holds the 64-bit number as it lies in memory, least significant byte first.
  uint64_t number = 0;
  // Starts at the highest byte and shifts it up: the bytes 34 12 followed by six zeros give
  // hexadecimal 1234.
  for (int i = 7; i >= 0; i--) number = number << 8 | bytes[i];
  if (number == 0) return -1;
  *id = number;
  return 0;
}

int SaveUserId(uint64_t id) {
  RegistryKey key;
  if (OpenUserIdKey(&key, REGISTRY_WRITE) != 0) {
    char text[32];
    // Written in hexadecimal because ParseUserId reads it back in base 16.
    FormatUserId(text, sizeof text, id);
    // A save that failed is reported, so that the caller warns that the ID was not kept.
    if (ConfigSet(CFG_USERID, text) != 0) return -1;
    return SaveClientConfig() == 0 ? 0 : -1;
  }
  uint8_t bytes[8];
  // The reverse of the loop in LoadUserId: byte i takes bits 8*i to 8*i+7, which fixes the order
  // whatever the machine's own is.
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  int result = RegistrySetValue(&key, REGISTRY_USER_ID, REGISTRY_BINARY, bytes, sizeof bytes);
  RegistryCloseKey(&key);
  return result == 0 ? 0 : -1;
}

int CountCompletedUnit() {
  char text[32];
  if (state.completedUnits == 0) {
    const char* local = ConfigGet(CFG_LOCAL);
    if (local == nullptr) {
      LogMessage(3, "+ Starting local stats count at 1\n");
      ConfigSet(CFG_LOCAL, "1");
      return SaveClientConfig();
    }
    state.completedUnits = static_cast<uint32_t>(DecimalSetting(CFG_LOCAL)) + 1;
  } else {
    state.completedUnits++;
  }
  LogMessage(3, "+ Number of Units Completed: %u\n\n", static_cast<unsigned>(state.completedUnits));
  VarnPrintString(text, sizeof text, "%i", static_cast<int32_t>(state.completedUnits));
  ConfigSet(CFG_LOCAL, text);
  return SaveClientConfig();
}

void ResetSettings() {
  clientSettings = ClientSettings{};
  VarnConfigFree(&clientConfig);
  configBadLine = 0;
  state = {};
}
