// The server's settings: one table of keys of the [server] section of its configuration file,
// each overridable by a command-line flag of the same name, and the listeners with their roles.
#pragma once
#include <cstdint>

// Roles a listener plays.
constexpr uint32_t ROLE_ASSIGN = 1;   // user IDs and assignments
constexpr uint32_t ROLE_WORK = 2;     // work requests and results (type 300)
constexpr uint32_t ROLE_COLLECT = 4;  // results handed to a collection server (type 600)
constexpr uint32_t ROLE_BUNDLES = 8;  // core bundles by GET
constexpr uint32_t ROLE_STATS = 16;   // statistics and project pages
constexpr uint32_t ROLE_ALL = 31;

constexpr int SERVER_TEXT_SIZE = 256;
constexpr int SERVER_MAX_LISTENERS = 8;
constexpr int SERVER_MAX_WORK_SERVERS = 16;
constexpr int SERVER_MAX_CORE_KINDS = 8;

// A unit kind added by a [core XX] section: units made and results judged by commands of the
// operator's (each a program and its arguments, split at blanks, run without a shell).
struct CoreKindSettings {
  uint32_t coreType;             // XX of the section name, hexadecimal
  char name[64];                 // core name in work assignments
  char make[SERVER_TEXT_SIZE];   // writes one unit on standard output
  char judge[SERVER_TEXT_SIZE];  // exit status 0: accepted; else the reason on standard output
  uint32_t credit;               // points for a credited unit
  uint32_t timeout;              // seconds either command may take
};

// One listening address.
struct ServerListener {
  uint32_t address;  // IPv4, host order
  uint16_t port;     // 0: any free port
  uint32_t roles;    // ROLE_* bits
};

// Everything the server is told. ServerSettingsLoad fills it from the defaults, then the file,
// then the flags.
struct ServerSettings {
  char database[SERVER_TEXT_SIZE];  // SQLite database file, or postgresql:// URL
  char log[SERVER_TEXT_SIZE];       // conversation log file; empty: standard error
  char bundles[SERVER_TEXT_SIZE];   // directory of core bundles, served under /cores/
  char portFile[SERVER_TEXT_SIZE];  // when set, receives the first listener's port
  char news[128];                   // news text of every assignment
  char coreLocation[128];           // core location of assignments; empty: this server
  uint32_t threads;                 // worker threads
  uint32_t connections;             // connections open at once
  uint32_t timeout;                 // seconds a silent client keeps its connection
  uint32_t maxRequest;              // largest request body in bytes
  uint32_t deadline;                // seconds from download to a unit's deadline
  uint32_t replicate;               // 1: units go to two users unless the machine has earned trust
  uint32_t replicaPrefix;           // leading address bits two copies' machines differ in
  uint32_t disputeCap;              // results of a unit without agreement before it is set aside
  uint32_t trustAfter;              // clean agreements that earn a machine single copies; 0: never
  uint32_t quota;                   // units out per machine at once
  uint32_t userIdRate;              // user ID requests per address per minute; 0: no limit
  uint32_t workRate;                // work requests per address per minute; 0: no limit
  uint32_t collectRate;             // collection uploads per address per minute; 0: no limit
  uint32_t addressConnections;      // connections open at once from one address
  uint32_t requestTime;             // seconds a whole request may take
  char projectKey[80];              // the key the project's servers share, hex; empty: none
  uint32_t forwardRetry;            // seconds before collected results are sent on again
  uint32_t verifyFraction;          // per cent of the results the server runs again itself
  uint32_t verifyWorkers;           // reference-core processes for that at once
  char verifyCore[SERVER_TEXT_SIZE];  // the reference core program
  uint32_t minCoreVersion;      // results of older cores (by the core's own version) are refused
  uint32_t credit;              // points for a credited unit
  uint32_t unitSize;            // side of a unit's lattice
  uint32_t unitSweeps;          // measured sweeps of a unit, at least
  uint32_t unitThermalisation;  // sweeps before its first measurement, at least
  uint32_t unitInterval;        // sweeps between its measurements
  uint32_t judgeSigmas;         // errors a result's energy may lie from the exact value
  uint32_t workServers[SERVER_MAX_WORK_SERVERS];  // addresses named by assignments; none: self
  uint32_t workServerCount;
  uint32_t collectionServer;  // address named in work assignments; 0: none
  uint32_t aliveTimeout;      // seconds after its last mark that a work server is not named
  uint32_t operatorPage;      // 1: the operator page answers clients on loopback
  uint32_t isingUnits;        // 1: the built-in units of the reference core are handed out
  CoreKindSettings coreKinds[SERVER_MAX_CORE_KINDS];
  uint32_t coreKindCount;
  ServerListener listeners[SERVER_MAX_LISTENERS];
  uint32_t listenerCount;
};

// The configuration the packages install.
constexpr const char* SERVER_PACKAGED_CONFIG = "/etc/calyxa/clx-server.cfg";

// Parses "a.b.c.d" into a host-order address: 0, or -1.
int ParseIPv4(const char* text, uint32_t* address);
// Parses a role list ("assign,work,collect,bundles,stats" or "all"): 0, or -1.
int ParseRoles(const char* text, uint32_t* roles);
// Parses "ADDRESS:PORT" or "ADDRESS:PORT=ROLES" (roles default to all): 0, or -1.
int ParseListener(const char* text, ServerListener* listener);

// Loads the settings: defaults, then the configuration file `--config FILE` names (when it is
// named; `default_config` when none is and that file exists, null for none), then the flags of
// argv (from argv[first] on), then checks that they can work together. 0, or -1 after a
// message on standard error naming what was wrong.
int ServerSettingsLoad(ServerSettings* settings, int argc, char** argv, int first,
                       const char* defaultConfig = nullptr);
// Prints the flags and keys on standard output.
void ServerSettingsUsage(void);
