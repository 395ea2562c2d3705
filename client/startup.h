// Start-up of the client program: the run request handed to the client thread, the process-wide
// start-up flags, the way from the process entry to the client thread (console and service start
// alike), the command line, and the usage, licence and banner texts.
#pragma once
#include <cstdint>

// Run modes of a ClientCommand.
constexpr int32_t MODE_WORK = 100;       // the unit loop
constexpr int32_t MODE_CONFIGURE = 101;  // configure during start-up, then work
constexpr int32_t MODE_DELETE = 102;     // delete queue position `value`, then shut down
constexpr int32_t MODE_SEND = 103;       // return one (`unit`) or all (`value` 1) results, then shut down
constexpr int32_t MODE_QUEUEINFO = 104;  // print the queue, then shut down

// The run request: filled by ParseArguments, handed to the client thread, read-only afterwards.
struct ClientCommand {
  int32_t mode;   // MODE_*; MODE_WORK before parsing
  int32_t value;  // MODE_DELETE: the position; MODE_SEND: 1 to send all results, else 0
  int32_t unit;   // MODE_SEND with value 0: the position whose result is sent
  int32_t ready;  // 1 once ClientInit has finished
};

// The program's version text, printed by the usage text and the banner.
extern const char *const CLIENT_VERSION_NAME;  // "6.10vuve3"
// The name the dispatcher and the service control registration use.
extern const char *const SERVICE_DISPATCH_NAME;  // "Calyxa"
// Stack of the client thread: 5 MB.
constexpr uint64_t CLIENT_THREAD_STACK_SIZE = 5242880;
// One step of the starting thread's endless idle sleep, in milliseconds.
constexpr uint64_t IDLE_SLEEP_STEP_MS = 268435455;
// Longest launch directory the launch facts print.
constexpr uint32_t LAUNCH_DIRECTORY_MAX = 511;
// Registry key and value of the working directory; a value of this many bytes or more is refused.
extern const char *const REGISTRY_KEY_PATH;  // "Software\Zorquell\Calyxa"
extern const char *const DIRECTORY_VALUE;    // "DirName"
constexpr uint32_t DIRECTORY_VALUE_LIMIT = 999;

// The one run request of the process.
extern ClientCommand clientCommand;

// The argument list: the command line, and in a service the arguments of the start request after it.
extern int argumentCount;
extern char **argumentList;

// Start-up flags (serviceMode, forceAssembly and artFlag live with the core launch, core_run.h;
// the verbosity and the console-output flag with the log, log.h; programName with the settings).
extern bool startedAsService;   // any argument was exactly "-svcstart"
extern bool useLocalDirectory;  // "-local", or started as a service: no registry lookup
extern bool configureOnly;      // "-configonly": exit after the configuration
extern bool oneUnit;            // "-oneunit": exit after the first finished unit is returned
extern bool pauseAfterUnit;     // "-pause": wait for Enter after each finished unit
// The edition number of this client: always 2, the console edition.
extern uint32_t clientSubtype;

// Copies `count` arguments into the argument list (argument 0 included) and sets the service
// flags when one of them is "-svcstart". The process entry calls it first.
void CopyArguments(int count, char **arguments);
// Sets programName from argument 0: the text after its last "/" or "\"; "clx5" without one.
void SetProgramName(const char *argument0);

// Console start and service entry alike: `count` and `arguments` are the start request's (in a
// console start the command line itself). Runs the initialisation, starts the client thread and
// then sleeps for ever; returns only when a service cannot register its control handler.
void ClientStart(int count, char **arguments);
// The initialisation of the client, every step in order: 0, or the process ends; -1 only in a
// service after a bad command line (the shutdown has run, the service entry then returns).
int ClientInit(ClientCommand *command);
// Parses arguments 1 to count - 1 into `command` and the start-up flags; messages go to the
// console. 0, or -1 on the first bad argument.
int ParseArguments(int count, char **arguments, ClientCommand *command);
// Looks up the working directory in the registry for `subtype` and changes to it: 0 when found
// (a failing directory change counts as found), -1 when not.
int LookUpWorkingDirectory(uint32_t subtype);

// The usage text, to the console only.
void PrintUsage();
// The licence agreement, to standard output.
void PrintLicense();
// The banner, to console and log without time stamps.
void PrintBanner();
// The edition name of `subtype` (with a blank before and after it), or null when it has none.
const char *EditionName(uint32_t subtype);
