// Service mode: the client's service with the service manager, and the control handler and
// status reports of a client that runs as a service.
#include "client/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/command_line.h"
#include "client/core_monitor.h"
#include "client/log.h"
#include "client/shutdown.h"
#include "lib/alloc.h"
#include "lib/print.h"
#include "lib/text.h"
#include "platform/service_manager.h"

// Ties the client to the service manager in two separate ways. ManageService installs, removes or
// queries the service, deriving the program path from argument 0 and the service name from that
// path, so no name has to be stored. A process running as a service goes through the dispatcher,
// registers the control handler and then reports that it runs. From then on the handler turns
// controls into shutdown or pause requests. Both sides share one atomic state, which status
// reports record and interrogation sends back.
const char* const SERVICE_DISPATCH_NAME = "Calyxa";
const char* const SERVICE_START_ARGUMENT = "-svcstart";

namespace {

// Room for the launch directory.
constexpr uint32_t DIRECTORY_SIZE = 4096;

// The service's current state, as last recorded.
std::atomic<uint32_t> serviceState{PLATFORM_SERVICE_STOPPED};

// Records `state` and reports it; a failed report writes its debugger message. 1 reported.
int ReportState(uint32_t state) {
  // Recorded before the report, so a later interrogation repeats this state even when the report
  // fails.
  serviceState = state;
  int error = PlatformServiceReport(state);
  if (error == 0) return 1;
  ServiceDebugMessage(" [Calyxa] SetServiceStatus error %i\n", error);
  return 0;
}

const char* ArgumentZero() {
  return argumentCount > 0 && argumentList != nullptr ? argumentList[0] : nullptr;
}

// The files a client makes in its directory, handed to the directory's owner when root installs
// the service for it, so that the service, which runs as that owner, can go on with them.
const char* const OWNED_FILES[] = {
    "client.cfg", "client.cfg.bad", "CLXlog.txt",   "CLXlog-Prev.txt", "CLXlog2.txt",
    "clx.lock",   "queue.dat",      "unitinfo.txt", "MyCalyxa.html",   "work"};

// Gives the client's files in the working directory to `owner`: only plain files and the work
// directory that are this process's own and have one link, never through a symbolic link.
void HandFilesTo(uid_t owner, gid_t group) {
  for (const char* name : OWNED_FILES) {
    struct stat info;
    if (fstatat(AT_FDCWD, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool plain = S_ISREG(info.st_mode) && info.st_nlink == 1;
    if ((!plain && !S_ISDIR(info.st_mode)) || info.st_uid != geteuid()) continue;
    fchownat(AT_FDCWD, name, owner, group, AT_SYMLINK_NOFOLLOW);
  }
}

}  // namespace

// "/opt/clx" becomes "CLX@+opt+clx": 4 + 8 characters, so `size` must be at least 13 with the
// terminator.
int ServiceName(char* out, uint32_t size, const char* fullPath) {
  if (out == nullptr || fullPath == nullptr) return -1;
  uint64_t length = 4 + VarnStrLen(fullPath);
  if (length + 1 > size) return -1;
  VarnStrCopy(out, "CLX@", size);
  VarnStrCopy(out + 4, fullPath, size - 4);
  for (char* p = out + 4; *p != 0; ++p)
    if (*p == '/') *p = '+';
  return 0;
}

int ServiceProgramPath(char* out, uint32_t size) {
  if (out == nullptr || size == 0) return -1;
  const char* argument0 = ArgumentZero();
  if (argument0 == nullptr || argument0[0] == 0) return -1;
  std::string path = argument0;
  if (argument0[0] != '/') {
    char directory[DIRECTORY_SIZE];
    if (getcwd(directory, sizeof directory) == nullptr) return -1;
    path = std::string(directory) + "/" + argument0;
  }
  // The program's directory resolved ("./clx" and the full path name one service), the program
  // itself not: a link to an installed client names the directory it lies in.
  size_t slash = path.find_last_of('/');
  std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  char* resolved = realpath(directory.c_str(), nullptr);
  if (resolved != nullptr) {
    std::string base = resolved;
    path = (base == "/" ? "" : base) + path.substr(slash);
    free(resolved);
  }
  if (path.size() + 1 > size) return -1;
  return VarnStrCopy(out, path.c_str(), size);
}

int ManageService(int task) {
  PlatformServiceManager manager;
  int error = PlatformServiceManagerOpen(&manager, task == SERVICE_TASK_INSTALL ? 1 : 0);
  if (error != 0) {
    PrintMessage(LOG_ALWAYS, "Opening Service Manager failed (%i)\n", error);
    if (error == PLATFORM_SERVICE_ACCESS_DENIED) {
      PrintMessage(LOG_ALWAYS, "Windows denied access for this operation.\n");
      PrintMessage(LOG_ALWAYS, "You must be logged on with Administrator privileges.\n");
    }
    return 0;
  }

  const uint32_t pathSize = DIRECTORY_SIZE + 512;
  char* binary = static_cast<char*>(VarnAlloc(pathSize));
  if (binary == nullptr || ServiceProgramPath(binary, pathSize) != 0) {
    PrintMessage(LOG_ALWAYS, "Could not allocate memory for binary name.\n");
    VarnFree(binary);
    return 0;
  }
  const uint32_t nameSize = pathSize + 8;
  char* name = static_cast<char*>(VarnAlloc(nameSize));
  if (name == nullptr || ServiceName(name, nameSize, binary) != 0) {
    PrintMessage(LOG_ALWAYS, "Could not allocate memory for service name.\n");
    VarnFree(name);
    VarnFree(binary);
    return 0;
  }

  int result = 0;
  switch (task) {
    case SERVICE_TASK_INSTALL: {
      // The service works in the program's directory; installed by root for a directory of
      // another user's, it runs as that user: never are downloaded cores run as root for it.
      std::string directory(binary, strrchr(binary, '/') - binary);
      if (directory.empty()) directory = "/";
      struct stat info;
      error = stat(directory.c_str(), &info) == 0 ? 0 : errno;
      const char* user = nullptr;
      char number[16];
      if (error == 0 && geteuid() == 0 && info.st_uid != 0) {
        struct passwd* entry = getpwuid(info.st_uid);
        snprintf(number, sizeof number, "%u", static_cast<unsigned>(info.st_uid));
        user = entry != nullptr ? entry->pw_name : number;
        if (entry != nullptr) info.st_gid = entry->pw_gid;
      }
      if (error == 0)
        error = PlatformServiceCreate(&manager, name, binary, SERVICE_START_ARGUMENT,
                                      directory.c_str(), user);
      if (error != 0) {
        PrintMessage(LOG_ALWAYS, "Creating Service failed (%i)\n", error);
      } else {
        result = 1;
        if (user != nullptr) {
          HandFilesTo(info.st_uid, info.st_gid);
          PrintMessage(LOG_ALWAYS, "The service runs as %s, the owner of %s.\n", user,
                       directory.c_str());
        }
      }
      break;
    }
    case SERVICE_TASK_REMOVE:
      error = PlatformServiceOpen(&manager, name);
      if (error != 0) {
        PrintMessage(LOG_ALWAYS, "Opening Service failed (%i)\n", error);
        break;
      }
      error = PlatformServiceDelete(&manager, name);
      if (error == PLATFORM_SERVICE_MARKED_FOR_DELETE) {
        PrintMessage(LOG_ALWAYS, "Service already marked for deletion.\n");
        result = 1;
      } else if (error != 0) {
        PrintMessage(LOG_ALWAYS, "Deleting Service failed (%i)\n", error);
      } else {
        result = 1;
      }
      break;
    case SERVICE_TASK_QUERY:
      error = PlatformServiceOpen(&manager, name);
      if (error == 0)
        result = 1;
      else if (error != PLATFORM_SERVICE_DOES_NOT_EXIST)
        PrintMessage(LOG_ALWAYS, "Opening Service failed (%i)", error);
      break;
    default:
      PrintMessage(LOG_ALWAYS, "Unknown service management task!\n");
      break;
  }
  VarnFree(name);
  VarnFree(binary);
  return result;
}

int ServiceInstalled() { return ManageService(SERVICE_TASK_QUERY); }

int ServiceStartDispatcher(void (*entry)(int count, char** arguments)) {
  return PlatformServiceDispatch(SERVICE_DISPATCH_NAME, entry);
}

int ServiceRegister() {
  // Set before the handler is registered, so a control that arrives right away finds start
  // pending, not the initial stopped state.
  serviceState = PLATFORM_SERVICE_START_PENDING;
  int error = PlatformServiceRegisterHandler(SERVICE_DISPATCH_NAME, ServiceControlHandler);
  if (error == 0) return 1;
  ServiceDebugMessage(" [Calyxa] RegisterServiceCtrlHandler failed %i\n", error);
  return 0;
}

int ServiceRunning() {
  ReportState(PLATFORM_SERVICE_RUNNING);
  return 1;
}

void ServiceControlHandler(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Stop pending goes out before the shutdown request, so the service manager hears that the
      // stop was taken up first.
      ReportState(PLATFORM_SERVICE_STOP_PENDING);
      LogMessage(3, "Service stop request received.\n");
      RequestShutdown();
      ServiceDebugMessage(" [Calyxa] Leaving service \n", 0);
      serviceState = PLATFORM_SERVICE_STOPPED;
      PlatformServiceReport(PLATFORM_SERVICE_STOPPED);
      return;
    case SERVICE_CONTROL_PAUSE:
      // PauseToggle flips the state, so without this test a second pause control would resume the
      // core.
      if (corePaused.load() == 0) PauseToggle();
      ReportState(PLATFORM_SERVICE_PAUSED);
      return;
    case SERVICE_CONTROL_CONTINUE:
      if (corePaused.load() != 0) PauseToggle();
      ReportState(PLATFORM_SERVICE_RUNNING);
      return;
    case SERVICE_CONTROL_INTERROGATE:
      ReportState(serviceState.load());
      return;
    default:
      ServiceDebugMessage(" [Calyxa] Unrecognized opcode %i\n", static_cast<int32_t>(control));
      // An unknown control still gets a status report, with the recorded state unchanged.
      ReportState(serviceState.load());
      return;
  }
}

uint32_t ServiceState() { return serviceState.load(); }

void ServiceDebugMessage(const char* format, int32_t value) {
  // With one "%i", the longest accepted format of 999 characters grows to at most 1008, since
  // "-2147483648" has 11 characters. That fits the 1024-byte buffer.
  if (format == nullptr || VarnStrLen(format) >= SERVICE_DEBUG_FORMAT_LIMIT) return;
  char text[SERVICE_DEBUG_SIZE];
  VarnPrintString(text, sizeof text, format, value);
  PlatformDebugOutput(text);
}
