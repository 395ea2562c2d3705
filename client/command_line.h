// The command line: the argument list copied at start, the run request and the start-up flags
// parsed from it, and the usage and licence texts.
#pragma once
#include <cstdint>

// Run modes of a ClientCommand.
constexpr int32_t MODE_WORK = 100;       // the unit loop
constexpr int32_t MODE_CONFIGURE = 101;  // configure during start-up, then work
constexpr int32_t MODE_DELETE = 102;     // delete queue position `value`, then shut down
constexpr int32_t MODE_SEND =
    103;  // return one (`unit`) or all (`value` 1) results, then shut down
constexpr int32_t MODE_QUEUEINFO = 104;  // print the queue, then shut down

// The run request: filled by ParseArguments, handed to the client thread, read-only afterwards.
struct ClientCommand {
  int32_t mode;   // MODE_*; MODE_WORK before parsing
  int32_t value;  // MODE_DELETE: the position; MODE_SEND: 1 to send all results, else 0
  int32_t unit;   // MODE_SEND with value 0: the position whose result is sent
  int32_t ready;  // 1 once ClientInit has finished
};

// The program's version text, printed by the usage text and the banner.
extern const char* const CLIENT_VERSION_NAME;  // "6.10vuve3"

// The one run request of the process.
extern ClientCommand clientCommand;

// The argument list: the command line, and in a service the arguments of the start request after
// it.
extern int argumentCount;
extern char** argumentList;

// Start-up flags (the verbosity and the console-output flag live with the log, log.h;
// programName with the settings).
extern bool startedAsService;   // any argument was exactly "-svcstart"
extern bool useLocalDirectory;  // "-local", or started as a service: no registry lookup
extern bool configureOnly;      // "-configonly": exit after the configuration
extern bool oneUnit;            // "-oneunit": exit after the first finished unit is returned
extern bool pauseAfterUnit;     // "-pause": wait for Enter after each finished unit
extern bool serviceMode;        // "-service", or started as a service: the core gets " -service"
extern bool forceAssembly;      // "-forceasm": the core gets " -forceasm"
extern bool artFlag;            // "-art": the core gets " -art"
// The edition number of this client: always 2, the console edition.
extern uint32_t clientSubtype;

// Copies `count` arguments into the argument list (argument 0 included) and sets the service
// flags when one of them is "-svcstart". The process entry calls it first. 0; -1 when memory
// runs out (a client must not run without the arguments it was given).
int CopyArguments(int count, char** arguments);
// Sets programName from argument 0: the text after its last "/" or "\"; "clx5" without one.
void SetProgramName(const char* argument0);
// Appends copies of arguments 1 to count - 1 to the argument list (a service's start request):
// 0; -1 (the list as it was) when memory runs out.
int AppendArguments(int count, char** arguments);
// Parses arguments 1 to count - 1 into `command` and the start-up flags; messages go to the
// console. 0, or -1 on the first bad argument.
int ParseArguments(int count, char** arguments, ClientCommand* command);
// The usage text, to the console only.
void PrintUsage();
// The licence agreement, to standard output.
void PrintLicense();
