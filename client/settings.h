// The client's settings: client.cfg loaded into one process-wide record, the defaults, the user
// ID kept in the registry, and the count of completed units.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/config.h"

struct VarnNetAddr;

// The configuration file in the working directory.
extern const char* const CONFIG_FILE_NAME;  // "client.cfg"
// The client's registry key, holding the user ID and the working directory.
extern const char* const REGISTRY_KEY_PATH;  // "Software\Zorquell\Calyxa"

// Largest accepted work packet: the default, and for `bigpackets` beginning with b/B or s/S.
constexpr uint32_t PACKET_LIMIT_NORMAL = 10484736;
constexpr uint32_t PACKET_LIMIT_BIG = 524286976;
constexpr uint32_t PACKET_LIMIT_SMALL = 5241856;

// Range of `checkpoint` (minutes); range of `machineid`.
constexpr uint32_t CHECKPOINT_MIN = 3;
constexpr uint32_t CHECKPOINT_MAX = 30;
constexpr uint32_t MACHINE_ID_MAX = 16;

// Room for a text setting; values of 64 characters or more are too long for every packet field,
// so a longer value cut to this size stays too long.
constexpr int SETTING_TEXT_SIZE = 256;
// Room for the proxy user name and password (up to 63 characters each).
constexpr int PROXY_CREDENTIAL_SIZE = 64;

// Every setting the client works with, rebuilt by each LoadSettings.
struct ClientSettings {
  uint64_t userId;                   // the user ID issued by an assignment server
  char userName[SETTING_TEXT_SIZE];  // `settings` `username`, empty when missing
  char team[SETTING_TEXT_SIZE];      // `settings` `team`, empty when missing
  char passkey[SETTING_TEXT_SIZE];   // `settings` `passkey`, empty when missing
  uint32_t machineId;                // `settings` `machineid`, 1 to 16
  uint32_t packetLimit;              // largest accepted work packet, from `bigpackets`
  bool askBeforeConnecting;          // `asknet` yes and not installed as a service
  bool networkInUse;                 // 1 when not asking; 0 until the user has been asked

  uint64_t memoryAvailableMB;      // the machine's physical memory in MB (0: unknown)
  uint64_t memoryMB;               // memory reported to servers: `clienttype` `memory`
  uint32_t clientType;             // `clienttype` `type` unless the command line set it
  bool clientTypeFromCommandLine;  // set by the command line before LoadSettings
  bool batchMode;                  // client type 2 with `nonet` yes
  uint64_t processors;             // `clienttype` `smp`, 0 when not configured

  int32_t corePriority;        // `core` `priority`: 0 idle, 96 low
  int32_t cpuUsage;            // `core` `cpuusage`, percent
  bool disableAssembly;        // `core` `disableassembly`
  uint32_t checkpointMinutes;  // `core` `checkpoint`, 3 to 30
  bool ignoreDeadlines;        // `core` `ignoredeadlines`
  bool batteryPause;           // `power` `battery`

  bool proxyActive;                           // a proxy host was configured and resolved
  char proxyHost[SETTING_TEXT_SIZE];          // `http` `host`
  uint16_t proxyPort;                         // `http` `port`
  char proxyName[PROXY_CREDENTIAL_SIZE];      // proxy user name, empty when none is used
  char proxyPassword[PROXY_CREDENTIAL_SIZE];  // unscrambled proxy password, empty when none

  char primaryHost[SETTING_TEXT_SIZE];     // `servers` `primary_host`
  uint16_t primaryPort;                    // `servers` `primary_port`
  char secondaryHost[SETTING_TEXT_SIZE];   // `servers` `secondary_host`
  uint16_t secondaryPort;                  // `servers` `secondary_port`
  char statisticsBase[SETTING_TEXT_SIZE];  // `servers` `statistics_base`
  char projectBase[SETTING_TEXT_SIZE];     // `servers` `project_base`
};

// The keys of client.cfg, one row each in CONFIG_KEYS.
enum ConfigKeyId {
  CFG_USERNAME,
  CFG_TEAM,
  CFG_PASSKEY,
  CFG_ASKNET,
  CFG_BIGPACKETS,
  CFG_MACHINEID,
  CFG_LOCAL,
  CFG_USERID,
  CFG_PRIORITY,
  CFG_CPUUSAGE,
  CFG_DISABLEASSEMBLY,
  CFG_CHECKPOINT,
  CFG_IGNOREDEADLINES,
  CFG_BATTERY,
  CFG_MEMORY,
  CFG_TYPE,
  CFG_NONET,
  CFG_SMP,
  CFG_PROXY_ACTIVE,
  CFG_PROXY_HOST,
  CFG_PROXY_PORT,
  CFG_PROXY_USEPASSWD,
  CFG_PROXY_NAME,
  CFG_PROXY_PASSWD,
  CFG_PROXY_USEREG,
  CFG_PRIMARY_HOST,
  CFG_PRIMARY_PORT,
  CFG_SECONDARY_HOST,
  CFG_SECONDARY_PORT,
  CFG_STATISTICS_BASE,
  CFG_PROJECT_BASE,
  CFG_KEY_COUNT
};

// How LoadSettings moves a key into its ClientSettings field.
enum ConfigKind {
  CONFIG_OWN,     // read by code of its own (logged, repaired or combined with other keys)
  CONFIG_TEXT,    // char[SETTING_TEXT_SIZE], cut to fit; the fallback when missing
  CONFIG_YES_NO,  // bool: SettingIsYes
  CONFIG_NUMBER,  // int32_t: the fallback when missing, 0 when it holds no number
  CONFIG_RANGED,  // uint32_t: the fallback when missing or outside low to high
  CONFIG_PORT,    // uint16_t: the fallback when missing or not a port number
};

// One key of client.cfg.
struct ConfigKey {
  ConfigKeyId id;
  const char* section;
  const char* key;
  const char* fallback;  // what a missing key counts as (null: missing stays missing)
  const char* initial;   // what WriteDefaultSettings writes (null: nothing)
  int64_t low, high;     // the accepted numbers (both 0: any)
  ConfigKind kind;
  size_t field;  // offsetof its ClientSettings field; 0 for CONFIG_OWN rows
  // The dialogue's question showing the current value, and the one it asks when no value is
  // stored (null: the first, showing the fallback); null when the dialogue does not ask.
  const char* question;
  const char* bareQuestion;
};

// Every key, in ConfigKeyId order.
extern const ConfigKey CONFIG_KEYS[CFG_KEY_COUNT];

// The stored value of a key in clientConfig, or null when it is missing.
const char* ConfigGet(ConfigKeyId id);
// The stored value, or the key's fallback when it is missing.
const char* ConfigValue(ConfigKeyId id);
// Stores `value` for the key in clientConfig (not saved): the configuration layer's result.
int ConfigSet(ConfigKeyId id, const char* value);

// The one settings record of the process.
extern ClientSettings clientSettings;
// The one configuration of the process, as loaded from client.cfg.
extern VarnConfig clientConfig;
// The program's name for messages (printed with "%.30s"); start-up sets it.
extern const char* programName;
// Answers whether the client is installed as a service (1) or not (0); null counts as not.
extern int (*serviceInstalledCheck)();

// The result of ReadSettings (and LoadSettings) for a client.cfg with a line that cannot be read.
constexpr int SETTINGS_E_BAD_LINE = -2;

// Loads client.cfg into clientSettings up to the user ID, logs the main settings and repairs a
// missing `active` or `usepasswd`: 0, or -1 when the file cannot be loaded or the proxy lacks
// host or port; SETTINGS_E_BAD_LINE when the file holds a line that cannot be read: the line is
// logged, configBadLine set, a copy made as client.cfg.bad, and nothing repaired or saved.
int ReadSettings();
// Reads `machineid` into clientSettings (a bad one becomes 1 and is saved), logs it and seeds
// the random numbers with the user ID: 0.
int ReadMachineId();
// Writes the defaults into client.cfg, keeping a stored user name and team, passkey, machine ID
// and `asknet`; the save's result.
int WriteDefaultSettings();
// Saves clientConfig to client.cfg; 0 or the configuration layer's error (logged); -1 without
// writing anything while configBadLine is set.
int SaveClientConfig();
// The first line of client.cfg that LoadSettings could not read (0: the file was read whole).
// While it is set, client.cfg is never saved over, so that nothing of the file is lost.
// Returns clientSettings, clientConfig, configBadLine and the settings' own state (the
// completed-units count, the proxy address) to their start values (for tests).
void ResetSettings();
extern uint32_t configBadLine;
// The copy of a client.cfg that could not be read whole.
extern const char* const CONFIG_COPY_NAME;

// Longest decimal number a number setting or answer may have.
constexpr size_t DECIMAL_DIGITS_MAX = 12;
// 1 when `text` has at most DECIMAL_DIGITS_MAX characters, all decimal digits (the empty text
// passes), else 0.
int IsDecimalNumber(const char* text);
// Whether a yes/no value is true: its first character is y or Y (null: false).
bool SettingIsYes(const char* value);

// Reads the user ID from the registry (or the `settings` `userid` fallback); 0, or -1 when none.
int LoadUserId(uint64_t* id);
// Stores the user ID in the registry (or in `settings` `userid`, saving client.cfg, when no
// registry key can be opened); 0, or -1 when it could not be stored.
int SaveUserId(uint64_t id);

// Counts one more completed unit in `settings` `local`; the result of saving client.cfg.
int CountCompletedUnit();

// The proxy address to connect through, or null when the connection is direct.
const VarnNetAddr* ProxyAddress();
