// Service mode: installing, removing and asking after the client's service, and running as a
// service: the dispatcher that main hands itself to, the control handler registration, the
// status reports and the control handler (stop, pause, continue, interrogate), and the
// debugger messages of a process that has no console.
#pragma once
#include <cstdint>

// Tasks of ManageService.
constexpr int SERVICE_TASK_INSTALL = 1;
constexpr int SERVICE_TASK_REMOVE = -1;
constexpr int SERVICE_TASK_QUERY = 0;

// Controls of ServiceControlHandler.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

// Room for a debugger message; a format of SERVICE_DEBUG_FORMAT_LIMIT characters or more is
// not written.
constexpr uint32_t SERVICE_DEBUG_SIZE = 1024;
constexpr uint32_t SERVICE_DEBUG_FORMAT_LIMIT = 1000;

// The argument that the installed service's command line carries.
extern const char* const SERVICE_START_ARGUMENT;  // "-svcstart"
// The name the dispatcher and the service control registration use.
extern const char* const SERVICE_DISPATCH_NAME;  // "Calyxa"

// Installs (1), removes (-1) or asks after (0) the service of this program: the service
// "CLX@" + the program's full path with every "/" as "+" (argument 0 of the argument list when
// it begins with "/", else the current directory, "/" and argument 0). 1 success (asking:
// installed); 0 failure (asking: not installed, or the question failed). Messages go to
// console and log without time stamps.
int ManageService(int task);
// ManageService(0): the check that settings.h's serviceInstalledCheck is pointed at.
int ServiceInstalled();
// The service name of the program `fullPath` into `out`: "CLX@" + fullPath with "/" as "+".
// 0; -1 when it does not fit.
int ServiceName(char* out, uint32_t size, const char* fullPath);
// The program's full path (see ManageService) into `out`: 0; -1 when it does not fit.
int ServiceProgramPath(char* out, uint32_t size);

// main's hand-over to the service manager: connects, runs `entry` (ClientStart) on a new thread
// with the start request's argument list and answers controls until the service is stopped.
// 0 once stopped; else the system error (1063 when the service manager did not start this
// process), for which main writes " [Calyxa] StartServiceCtrlDispatcher (%i)\n".
int ServiceStartDispatcher(void (*entry)(int count, char** arguments));
// Registers ServiceControlHandler, recording the state start pending (not yet reported):
// 1, or 0 with the debugger message " [Calyxa] RegisterServiceCtrlHandler failed %i\n".
int ServiceRegister();
// Reports the running state; a failed report writes its debugger message. Returns 1.
int ServiceRunning();
// Answers a control: stop (request shutdown, then report stopped), pause and continue (toggle
// the core when it is not already in the asked state), interrogate (report), anything else
// (debugger message). Runs on the dispatcher's thread.
void ServiceControlHandler(uint32_t control);
// The state last recorded (PLATFORM_SERVICE_* of platform/service_manager.h).
uint32_t ServiceState();
// Formats `format` with the library printer (so "%i" for the value) into SERVICE_DEBUG_SIZE
// bytes and writes it to the debugger output (syslog LOG_DEBUG and standard error).
void ServiceDebugMessage(const char* format, int32_t value);
