// The client's settings: LoadSettings reads client.cfg into clientSettings, repairing a few
// values in the file; the user ID lives in the registry, or in client.cfg when no registry key
// can be opened.
#include "client/settings.h"

#include <cstdlib>
#include <cstring>

#include "client/log.h"
#include "client/password.h"
#include "client/user_id.h"
#include "lib/alloc.h"
#include "lib/os_file.h"
#include "lib/print.h"
#include "lib/socket.h"
#include "platform/memsize.h"
#include "platform/registry.h"
#include "platform/replace_file.h"

const char *const CONFIG_FILE_NAME = "client.cfg";
const char *const CONFIG_COPY_NAME = "client.cfg.bad";
const char *const STATISTICS_BASE_DEFAULT = "http://stats.calyxa.example";
const char *const PROJECT_BASE_DEFAULT = "http://www.calyxa.example";

ClientSettings clientSettings;
VarnConfig clientConfig;
uint32_t configBadLine = 0;
const char *programName = "clx5";
int (*serviceInstalledCheck)() = nullptr;

namespace {

const char *const REGISTRY_KEY = "Software\\Zorquell\\Calyxa";
const char *const REGISTRY_USER_ID = "UserID";

// Units completed by this process since the count was last read from `local`.
uint32_t completedUnits = 0;
VarnNetAddr proxyAddress;

// Copies `value` into a field of `size` bytes, cut to fit.
void CopySetting(char *field, size_t size, const char *value) {
  size_t length = value == nullptr ? 0 : strnlen(value, size - 1);
  if (length > 0) memcpy(field, value, length);
  field[length] = 0;
}

// Whether `value` consists of 1 to 12 decimal digits.
bool IsShortDecimal(const char *value) {
  if (value == nullptr || *value == 0) return false;
  size_t length = 0;
  for (; value[length] != 0; length++)
    if (value[length] < '0' || value[length] > '9' || length >= 12) return false;
  return true;
}

// A signed decimal setting: `fallback` when missing, 0 when it holds no number.
int64_t DecimalSetting(const char *section, const char *key, int64_t fallback) {
  const char *value = VarnConfigGet(&clientConfig, section, key);
  if (value == nullptr) return fallback;
  int64_t number = 0;
  if (VarnStringToNumber(&number, nullptr, value, 8, 1, 10) != 0) return 0;
  return number;
}

// A port setting: `fallback` when it is missing or not a port number.
uint16_t PortSetting(const char *section, const char *key, uint16_t fallback) {
  int64_t port = DecimalSetting(section, key, fallback);
  return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : fallback;
}

// Whether the value begins with the three letters "yes" in lower case.
bool IsLowerYes(const char *value) { return value != nullptr && strncmp(value, "yes", 3) == 0; }

bool ServiceInstalled() { return serviceInstalledCheck != nullptr && serviceInstalledCheck() == 1; }

// The user ID printed as upper-case hexadecimal without leading zeros.
void FormatUserId(char *text, size_t size, uint64_t id) { VarnPrintString(text, size, "%Y", id); }

// Reads hexadecimal text into a user ID: 0; -1 when it is missing, unreadable or 0.
int ParseUserId(const char *text, uint64_t *id) {
  uint64_t number = 0;
  if (text == nullptr || VarnStringToNumber(&number, nullptr, text, 8, 0, 16) != 0 || number == 0)
    return -1;
  *id = number;
  return 0;
}

// Opens the client's registry key under the machine's root, else the user's.
int OpenUserIdKey(RegistryKey *key, uint32_t access) {
  if (RegistryCreateKey(key, REGISTRY_LOCAL_MACHINE, REGISTRY_KEY, access) == 0) return 0;
  return RegistryCreateKey(key, REGISTRY_CURRENT_USER, REGISTRY_KEY, access);
}

// The `servers` section: where the assignment servers are and what the status page links to.
void ReadServerSettings(ClientSettings *s) {
  CopySetting(s->primaryHost, sizeof s->primaryHost,
              SettingValue("servers", "primary_host", "assign1.calyxa.example"));
  CopySetting(s->secondaryHost, sizeof s->secondaryHost,
              SettingValue("servers", "secondary_host", "assign2.calyxa.example"));
  s->primaryPort = PortSetting("servers", "primary_port", 8080);
  s->secondaryPort = PortSetting("servers", "secondary_port", 80);
  CopySetting(s->statisticsBase, sizeof s->statisticsBase,
              SettingValue("servers", "statistics_base", STATISTICS_BASE_DEFAULT));
  CopySetting(s->projectBase, sizeof s->projectBase,
              SettingValue("servers", "project_base", PROJECT_BASE_DEFAULT));
}

// The proxy settings; -1 when the proxy is active but its host or port is missing.
int ReadProxySettings(ClientSettings *s) {
  const char *active = VarnConfigGet(&clientConfig, "http", "active");
  if (active == nullptr) {
    VarnConfigSet(&clientConfig, "http", "active", "no");
    SaveClientConfig();
    return 0;
  }
  if (!IsLowerYes(active)) return 0;
  const char *host = VarnConfigGet(&clientConfig, "http", "host");
  if (host == nullptr) {
    LogMessage(3, "Bad proxy settings. Use %.30s -config to reconfigure\n", programName);
    return -1;
  }
  CopySetting(s->proxyHost, sizeof s->proxyHost, host);
  memset(&proxyAddress, 0, sizeof proxyAddress);
  if (VarnHostLookup(&proxyAddress, 1, host) != 1) {
    LogMessage(3, "Failed to resolve hostname for proxy. Will connect directly.\n");
    memset(&proxyAddress, 0, sizeof proxyAddress);
  } else {
    s->proxyActive = true;
    LogMessage(3, "- Proxy: %s", host);
  }
  const char *port = VarnConfigGet(&clientConfig, "http", "port");
  if (port == nullptr) {
    LogMessage(3, "+ Bad proxy settings. Please reconfigure\n");
    s->proxyActive = false;
    return -1;
  }
  s->proxyPort = static_cast<uint16_t>(DecimalSetting("http", "port", 0));
  proxyAddress.port = s->proxyPort;
  LogMessage(3, ":%u\n", static_cast<unsigned>(s->proxyPort));

  const char *use_password = VarnConfigGet(&clientConfig, "http", "usepasswd");
  if (use_password == nullptr) {
    VarnConfigSet(&clientConfig, "http", "usepasswd", "no");
    SaveClientConfig();
    return 0;
  }
  const char *name = VarnConfigGet(&clientConfig, "http", "proxy_name");
  const char *password = VarnConfigGet(&clientConfig, "http", "proxy_passwd");
  if (!IsLowerYes(use_password) || name == nullptr || *name == 0 || password == nullptr ||
      *password == 0)
    return 0;
  // The stored password may carry the scrambling marker: one byte more than the password.
  char clear[PROXY_CREDENTIAL_SIZE + 1];
  if (strlen(name) >= PROXY_CREDENTIAL_SIZE || strlen(password) > PROXY_CREDENTIAL_SIZE)
    return 0;
  memcpy(clear, password, strlen(password) + 1);
  UnscramblePassword(clear);
  if (strlen(clear) >= PROXY_CREDENTIAL_SIZE) return 0;
  CopySetting(s->proxyName, sizeof s->proxyName, name);
  CopySetting(s->proxyPassword, sizeof s->proxyPassword, clear);
  memset(clear, 0, sizeof clear);
  LogMessage(3, "- Proxy password enabled\n");
  return 0;
}

// The user ID: stored, else asked of the server and stored. -1 when none can be had.
int ObtainUserId(ClientSettings *s) {
  char text[USER_ID_TEXT_SIZE];
  if (LoadUserId(&s->userId) == 0) {
    FormatUserId(text, sizeof text, s->userId);
    LogMessage(3, "- User ID: %s\n", text);
    return 0;
  }
  LogMessage(3, "- User ID not found locally\n");
  LogMessage(3, "+ Requesting User ID from server\n");
  memset(text, 0, sizeof text);
  if (GetUserId(text) != 0) {
    LogMessage(4, "- Fatal: Could not get new user ID\n");
    return -1;
  }
  text[sizeof text - 1] = 0;
  LogMessage(4, "- Received User ID = %s\n", text);
  uint64_t id = 0;
  VarnStringToNumber(&id, nullptr, text, 8, 0, 16);
  s->userId = id;
  if (SaveUserId(id) != 0) LogMessage(3, "- Warning: Could not save user ID\n");
  return 0;
}

// A client.cfg with a line that cannot be read stays as it is; a copy goes beside it, so that
// even a later save by the dialogue leaves the volunteer's text.
void KeepConfigCopy() {
  LogMessage(3, "- %s: line %u cannot be read; the file is kept as it is\n", CONFIG_FILE_NAME,
             static_cast<unsigned>(configBadLine));
  VarnFileInfo info;
  memset(&info, 0, sizeof info);
  uint64_t length = 0;
  void *bytes = nullptr;
  if (VarnFileGetInfo(&info, CONFIG_FILE_NAME) == 0 && info.length >= 0) {
    bytes = VarnAlloc(static_cast<uint64_t>(info.length) + 1);
    if (bytes != nullptr &&
        ReadWholeFile(bytes, static_cast<uint64_t>(info.length), &length, CONFIG_FILE_NAME) != 0)
      length = 0;
  }
  if (bytes != nullptr && length == static_cast<uint64_t>(info.length) &&
      PlatformReplaceFile(CONFIG_COPY_NAME, bytes, length) == 0)
    LogMessage(3, "- A copy of it is in %s\n", CONFIG_COPY_NAME);
  else
    LogMessage(3, "- Could not save a copy of %s as %s\n", CONFIG_FILE_NAME, CONFIG_COPY_NAME);
  VarnFree(bytes);
}

}  // namespace

const char *SettingValue(const char *section, const char *key, const char *fallback) {
  const char *value = VarnConfigGet(&clientConfig, section, key);
  return value != nullptr ? value : fallback;
}

bool SettingIsYes(const char *value) { return value != nullptr && (*value == 'y' || *value == 'Y'); }

int SaveClientConfig() {
  if (configBadLine != 0) return -1;
  int result = VarnConfigSave(&clientConfig, CONFIG_FILE_NAME);
  if (result != 0) LogMessage(3, "- Could not save %s\n", CONFIG_FILE_NAME);
  return result;
}

const VarnNetAddr *ProxyAddress() { return clientSettings.proxyActive ? &proxyAddress : nullptr; }

int LoadSettings() {
  ClientSettings *s = &clientSettings;
  uint32_t type = s->clientType;
  bool type_from_command_line = s->clientTypeFromCommandLine;
  memset(s, 0, sizeof *s);
  memset(&proxyAddress, 0, sizeof proxyAddress);
  s->clientType = type;
  s->clientTypeFromCommandLine = type_from_command_line;

  s->memoryAvailableMB = PlatformMemoryQuery != nullptr ? PlatformMemoryQuery() / 1048576 : 0;
  s->memoryMB = s->memoryAvailableMB;

  VarnConfigFree(&clientConfig);
  configBadLine = 0;
  if (VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME) != 0) return -1;
  if (clientConfig.bad_line != 0) {
    configBadLine = clientConfig.bad_line;
    KeepConfigCopy();
    return -2;
  }

  bool ask = SettingIsYes(VarnConfigGet(&clientConfig, "settings", "asknet"));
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

  s->corePriority = static_cast<int32_t>(DecimalSetting("core", "priority", 0));
  s->cpuUsage = static_cast<int32_t>(DecimalSetting("core", "cpuusage", 100));
  s->disableAssembly = SettingIsYes(VarnConfigGet(&clientConfig, "core", "disableassembly"));
  s->ignoreDeadlines = SettingIsYes(VarnConfigGet(&clientConfig, "core", "ignoredeadlines"));
  s->batteryPause = SettingIsYes(VarnConfigGet(&clientConfig, "power", "battery"));
  int64_t checkpoint = DecimalSetting("core", "checkpoint", CHECKPOINT_DEFAULT);
  s->checkpointMinutes = checkpoint >= CHECKPOINT_MIN && checkpoint <= CHECKPOINT_MAX
                             ? static_cast<uint32_t>(checkpoint)
                             : CHECKPOINT_DEFAULT;

  const char *memory = VarnConfigGet(&clientConfig, "clienttype", "memory");
  if (IsShortDecimal(memory) && s->memoryAvailableMB != 0)
    s->memoryMB = strtoull(memory, nullptr, 10);
  if (!s->clientTypeFromCommandLine)
    s->clientType = static_cast<uint32_t>(DecimalSetting("clienttype", "type", 0));
  s->batchMode =
      s->clientType == 2 && SettingIsYes(VarnConfigGet(&clientConfig, "clienttype", "nonet"));
  const char *smp = VarnConfigGet(&clientConfig, "clienttype", "smp");
  if (IsShortDecimal(smp)) s->processors = strtoull(smp, nullptr, 10);

  ReadServerSettings(s);
  if (ReadProxySettings(s) != 0) return -1;

  const char *packets = VarnConfigGet(&clientConfig, "settings", "bigpackets");
  s->packetLimit = PACKET_LIMIT_NORMAL;
  if (packets != nullptr && (*packets == 'b' || *packets == 'B')) s->packetLimit = PACKET_LIMIT_BIG;
  if (packets != nullptr && (*packets == 's' || *packets == 'S'))
    s->packetLimit = PACKET_LIMIT_SMALL;

  const char *name = VarnConfigGet(&clientConfig, "settings", "username");
  const char *team = VarnConfigGet(&clientConfig, "settings", "team");
  CopySetting(s->userName, sizeof s->userName, name);
  CopySetting(s->team, sizeof s->team, team);
  CopySetting(s->passkey, sizeof s->passkey, VarnConfigGet(&clientConfig, "settings", "passkey"));
  if (name != nullptr) {
    LogMessage(3, "- User name: %s", name);
    if (team != nullptr) LogMessage(3, " (Team %s)\n", team);
    else LogMessage(3, "\n");
  }

  if (ObtainUserId(s) != 0) return -1;

  uint32_t machine = 0;
  const char *machine_text = VarnConfigGet(&clientConfig, "settings", "machineid");
  if (machine_text == nullptr ||
      VarnStringToNumber(&machine, nullptr, machine_text, 4, 0, 0) != 0 || machine == 0 ||
      machine > MACHINE_ID_MAX) {
    machine = 1;
    VarnConfigSet(&clientConfig, "settings", "machineid", "1");
    SaveClientConfig();
  }
  s->machineId = machine;
  LogMessage(3, "- Machine ID: %u\n", static_cast<unsigned>(machine));
  LogMessage(3, "\n");

  srand(static_cast<unsigned>(s->userId & 0xFFFFFFFFu));
  return 0;
}

int WriteDefaultSettings() {
  if (VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME) != 0) {
    VarnConfigFree(&clientConfig);
    VarnConfigLoad(&clientConfig, nullptr);
  }
  if (VarnConfigGet(&clientConfig, "settings", "username") == nullptr) {
    VarnConfigSet(&clientConfig, "settings", "username", "Anonymous");
    VarnConfigSet(&clientConfig, "settings", "team", "0");
  }
  // The passkey, the machine ID and asking before connecting are the volunteer's own and never
  // why settings fail to load (a user ID the server cannot give, say): they stay. The proxy
  // settings may be why, and go back to their defaults.
  static const char *const KEPT[][2] = {{"passkey", ""}, {"asknet", "no"}, {"machineid", "1"}};
  for (const auto &kept : KEPT)
    if (VarnConfigGet(&clientConfig, "settings", kept[0]) == nullptr)
      VarnConfigSet(&clientConfig, "settings", kept[0], kept[1]);
  VarnConfigSet(&clientConfig, "http", "active", "no");
  VarnConfigSet(&clientConfig, "http", "host", "localhost");
  VarnConfigSet(&clientConfig, "http", "port", "8080");
  VarnConfigSet(&clientConfig, "http", "usereg", "no");
  return SaveClientConfig();
}

int LoadUserId(uint64_t *id) {
  if (id == nullptr) return -1;
  RegistryKey key;
  if (OpenUserIdKey(&key, REGISTRY_READ) != 0)
    return ParseUserId(VarnConfigGet(&clientConfig, "settings", "userid"), id);
  uint8_t bytes[8];
  uint32_t type = 0, size = sizeof bytes;
  int result = RegistryQueryValue(&key, REGISTRY_USER_ID, &type, bytes, &size);
  RegistryCloseKey(&key);
  if (result != 0 || type != REGISTRY_BINARY || size != sizeof bytes) return -1;
  // The value holds the 64-bit number as it lies in memory, least significant byte first.
  uint64_t number = 0;
  for (int i = 7; i >= 0; i--) number = number << 8 | bytes[i];
  if (number == 0) return -1;
  *id = number;
  return 0;
}

int SaveUserId(uint64_t id) {
  RegistryKey key;
  if (OpenUserIdKey(&key, REGISTRY_WRITE) != 0) {
    char text[32];
    FormatUserId(text, sizeof text, id);
    // A save that failed is reported, so that the caller warns that the ID was not kept.
    if (VarnConfigSet(&clientConfig, "settings", "userid", text) != 0) return -1;
    return SaveClientConfig() == 0 ? 0 : -1;
  }
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  int result = RegistrySetValue(&key, REGISTRY_USER_ID, REGISTRY_BINARY, bytes, sizeof bytes);
  RegistryCloseKey(&key);
  return result == 0 ? 0 : -1;
}

int CountCompletedUnit() {
  char text[32];
  if (completedUnits == 0) {
    const char *local = VarnConfigGet(&clientConfig, "settings", "local");
    if (local == nullptr) {
      LogMessage(3, "+ Starting local stats count at 1\n");
      VarnConfigSet(&clientConfig, "settings", "local", "1");
      return SaveClientConfig();
    }
    completedUnits = static_cast<uint32_t>(DecimalSetting("settings", "local", 0)) + 1;
  } else {
    completedUnits++;
  }
  LogMessage(3, "+ Number of Units Completed: %u\n\n", static_cast<unsigned>(completedUnits));
  VarnPrintString(text, sizeof text, "%i", static_cast<int32_t>(completedUnits));
  VarnConfigSet(&clientConfig, "settings", "local", text);
  return SaveClientConfig();
}
