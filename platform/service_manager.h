// The service manager: systemd. Installing a service writes a unit file (Type=notify) into the
// unit directory and asks systemctl to reload and enable it; removing disables and deletes it;
// a service is installed when its unit file exists. Running under the manager, the dispatcher
// connects to the notify socket named by NOTIFY_SOCKET, runs the service entry on a new thread
// and turns the manager's signals into controls on its own thread: SIGTERM stop, SIGUSR1 pause,
// SIGUSR2 continue. Status reports are notify datagrams (READY=1, STATUS=..., STOPPING=1).
//
// The unit directory is CALYXA_UNIT_DIR when that is set, else /etc/systemd/system for root and
// ~/.config/systemd/user (below XDG_CONFIG_HOME when set) for everybody else; a system unit is
// wanted by multi-user.target, a user unit by default.target (a user's manager has no
// multi-user.target). systemctl runs only for the standard directory (the manager does not read
// one named by CALYXA_UNIT_DIR), when it is on PATH and systemd runs (/run/systemd/system, and
// for a user unit the user manager's socket, exist), with --user for a user unit, as an
// argument list, never a shell.
// Errors are numbered as the system's service calls number them where a caller tells them
// apart (below); any other failure is the errno value.
#pragma once
#include <cstddef>
#include <cstdint>

// Error numbers of the service layer.
constexpr int PLATFORM_SERVICE_ACCESS_DENIED = 5;         // no right to the unit directory
constexpr int PLATFORM_SERVICE_DOES_NOT_EXIST = 1060;     // no unit file of that name
constexpr int PLATFORM_SERVICE_NOT_CONNECTED = 1063;      // not started by the service manager
constexpr int PLATFORM_SERVICE_MARKED_FOR_DELETE = 1072;  // removed meanwhile by somebody else
constexpr int PLATFORM_SERVICE_EXISTS = 1073;             // a unit file of that name exists
// A systemctl that fails gives minus its exit status (-128 - N when signal N ended it).

// Service states, numbered as the system's service states are.
constexpr uint32_t PLATFORM_SERVICE_STOPPED = 1;
constexpr uint32_t PLATFORM_SERVICE_START_PENDING = 2;
constexpr uint32_t PLATFORM_SERVICE_STOP_PENDING = 3;
constexpr uint32_t PLATFORM_SERVICE_RUNNING = 4;
constexpr uint32_t PLATFORM_SERVICE_PAUSED = 7;

// Controls handed to the control handler.
constexpr uint32_t PLATFORM_SERVICE_CONTROL_STOP = 1;         // SIGTERM
constexpr uint32_t PLATFORM_SERVICE_CONTROL_PAUSE = 2;        // SIGUSR1
constexpr uint32_t PLATFORM_SERVICE_CONTROL_CONTINUE = 3;     // SIGUSR2
constexpr uint32_t PLATFORM_SERVICE_CONTROL_INTERROGATE = 4;  // never raised by a signal here

// An open service manager: the unit directory and whether its units are a user's.
struct PlatformServiceManager {
  char unitDirectory[4096];
  int userScope;     // 1: systemctl --user, WantedBy=default.target
  int managerReads;  // 1: the standard directory of the scope, which the manager reads
};

// Control handler and service entry.
typedef void (*PlatformServiceHandler)(uint32_t control);
typedef void (*PlatformServiceEntry)(int count, char** arguments);

// Opens the service manager: finds the unit directory; `forChange` 1 also creates it when
// missing and requires the right to write there. 0 or an error number.
int PlatformServiceManagerOpen(PlatformServiceManager* manager, int forChange);
// The unit file name for the service name `name`: the name escaped as systemd-escape escapes
// an instance ("@" and what comes before it kept; every byte but letters, digits, ":", "_" and
// "." as \xNN, a leading "." too), then ".service". 0; -1 when it does not fit into `size`.
int PlatformServiceUnitName(char* out, size_t size, const char* name);
// Writes the unit file of `name` (Description = `name`) that starts `program` with the one
// argument `argument` in `directory`, then reloads and enables it when systemd runs. A program
// that is no executable file, a program path the manager would refuse (not absolute, holding
// "\" or a quote) and texts holding control characters are refused (errno values); an existing
// unit file is kept (PLATFORM_SERVICE_EXISTS). An enable that fails takes the unit file away
// again. A `user` (not null) is the account the service runs as (User=). 0 or an error number.
int PlatformServiceCreate(PlatformServiceManager* manager, const char* name, const char* program,
                          const char* argument, const char* directory, const char* user);
// Whether the unit file of `name` exists: 0, PLATFORM_SERVICE_DOES_NOT_EXIST, or another error.
int PlatformServiceOpen(PlatformServiceManager* manager, const char* name);
// Disables the service when systemd runs and deletes its unit file: 0,
// PLATFORM_SERVICE_MARKED_FOR_DELETE when the file vanished meanwhile, or another error.
int PlatformServiceDelete(PlatformServiceManager* manager, const char* name);

// Connects to the service manager (NOTIFY_SOCKET, which the children of this process do not
// inherit), runs `entry` with argument list { `name` } on a new thread and answers the
// manager's signals on the calling thread through the registered handler, until the state
// STOPPED has been reported or the entry returned before registering a handler.
// SIGTERM, SIGUSR1 and SIGUSR2 are blocked in the calling thread first, so in every thread
// started afterwards: call it before any other thread exists. 0 once stopped;
// PLATFORM_SERVICE_NOT_CONNECTED without NOTIFY_SOCKET; another error number.
int PlatformServiceDispatch(const char* name, PlatformServiceEntry entry);
// 1 while the dispatcher runs, else 0.
int PlatformServiceDispatcherActive();
// Registers the control handler of the service `name` run by the dispatcher: 0, or
// PLATFORM_SERVICE_NOT_CONNECTED when no dispatcher runs.
int PlatformServiceRegisterHandler(const char* name, PlatformServiceHandler handler);
// Reports `state` to the service manager as notify datagram: 0 or an error number.
int PlatformServiceReport(uint32_t state);

// Writes `text` to the debugger output: syslog at LOG_DEBUG and standard error.
void PlatformDebugOutput(const char* text);
