// The service manager over systemd: unit files and systemctl for installing and removing, the
// notify socket and the manager's signals for running as a service.
//
// A service stop sends SIGTERM to the main process only (KillMode=process): the client stops
// its core itself, through the core's own stop signal, and leaves it to end on its own, as a
// core does when its client goes away; a SIGTERM to the whole group would end the core before
// it could stop cleanly.
#include "platform/service_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/spawn.h"

namespace {

// Unit names are at most this long (systemd's limit).
constexpr size_t UNIT_NAME_MAX = 255;

// How often the dispatcher looks whether the service entry gave up before registering.
constexpr long DISPATCH_POLL_NS = 200L * 1000 * 1000;

int DirectoryError(int error) {
  return error == EACCES || error == EPERM ? PLATFORM_SERVICE_ACCESS_DENIED : error;
}

bool HasControlCharacter(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    if (*p < 32 || *p == 127) return true;
  return false;
}

// Creates `path` and its missing parents, mode 0755.
int MakeDirectories(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int error = MakeDirectories(path.substr(0, slash));
    if (error != 0) return error;
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Whether the manager of `manager`'s scope runs: the system manager leaves /run/systemd/system,
// a user's manager its private socket in the runtime directory.
bool ManagerRuns(const PlatformServiceManager* manager) {
  if (manager->managerReads == 0) return false;
  if (access("/run/systemd/system", F_OK) != 0) return false;
  if (manager->userScope == 0) return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == 0) return false;
  return access((std::string(runtime) + "/systemd/private").c_str(), F_OK) == 0;
}

// Runs systemctl with `verb` (and `unit`) for `manager`'s scope, when systemctl exists and the
// manager runs: 0 (also when there is nothing to ask), -127 when it cannot be started, or minus
// its exit code (128 + N when signal N ended it).
int Systemctl(const PlatformServiceManager* manager, const char* verb, const char* unit) {
  if (!ManagerRuns(manager)) return 0;
  const char* arguments[5];
  int count = 0;
  arguments[count++] = "systemctl";
  if (manager->userScope != 0) arguments[count++] = "--user";
  arguments[count++] = verb;
  if (unit != nullptr) arguments[count++] = unit;
  arguments[count] = nullptr;

  PlatformProcessOptions options =
      PlatformProcessDefaults("systemctl", const_cast<char* const*>(arguments));
  uint64_t child = 0;
  int started = PlatformProcessStart(&options, &child);
  // Without systemctl on PATH there is nothing to ask.
  if (started == -ENOENT) return 0;
  if (started != 0) return -127;
  uint32_t code = PlatformProcessWait(child);
  return code == 0 ? 0 : -static_cast<int>(code);
}

// Appends `text` with every "%" doubled, as unit files write a literal "%".
void AppendLiteral(std::string* out, const char* text) {
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '%') out->push_back('%');
    out->push_back(*p);
  }
}

std::string UnitPath(const PlatformServiceManager* manager, const char* name, int* error) {
  char unit[UNIT_NAME_MAX + 1];
  if (PlatformServiceUnitName(unit, sizeof unit, name) != 0) {
    *error = ENAMETOOLONG;
    return std::string();
  }
  *error = 0;
  return std::string(manager->unitDirectory) + "/" + unit;
}

// Writes `text` to a new file `path` (mode 0644), flushed to disk before it appears under its
// name: 0, PLATFORM_SERVICE_EXISTS when a file of that name exists, or an errno value.
int WriteNewFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return DirectoryError(errno);
  fchmod(fd, 0644);
  size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  // link() refuses an existing name, so a unit written meanwhile by somebody else is kept.
  if (error == 0 && link(temporary.c_str(), path.c_str()) != 0)
    error = errno == EEXIST ? PLATFORM_SERVICE_EXISTS : DirectoryError(errno);
  unlink(temporary.c_str());
  return error;
}

// Dispatcher state.
std::atomic<int> dispatcherActive{0};
std::atomic<int> notifyFd{-1};
std::atomic<PlatformServiceHandler> controlHandler{nullptr};
std::atomic<uint32_t> reportedState{0};
std::atomic<int> entryReturned{0};
PlatformServiceEntry serviceEntry = nullptr;
char entryName[64];
char* entryArguments[2] = {entryName, nullptr};

void* EntryThreadMain(void*) {
  serviceEntry(1, entryArguments);
  entryReturned = 1;
  return nullptr;
}

// Connects a datagram socket to the notify socket `address` ("/path" or "@abstract"): the
// descriptor, or minus an errno value.
int ConnectNotifySocket(const char* address) {
  struct sockaddr_un peer;
  memset(&peer, 0, sizeof peer);
  peer.sun_family = AF_UNIX;
  size_t length = strlen(address);
  if ((address[0] != '/' && address[0] != '@') || length < 2) return -EINVAL;
  if (length >= sizeof peer.sun_path) return -ENAMETOOLONG;
  memcpy(peer.sun_path, address, length);
  if (address[0] == '@') peer.sun_path[0] = 0;
  socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length +
                                          (address[0] == '@' ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&peer), size) != 0) {
    int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

uint32_t ControlOf(int signal) {
  switch (signal) {
    case SIGTERM:
      return PLATFORM_SERVICE_CONTROL_STOP;
    case SIGUSR1:
      return PLATFORM_SERVICE_CONTROL_PAUSE;
    case SIGUSR2:
      return PLATFORM_SERVICE_CONTROL_CONTINUE;
    default:
      return 0;
  }
}

}  // namespace

int PlatformServiceManagerOpen(PlatformServiceManager* manager, int forChange) {
  memset(manager, 0, sizeof *manager);
  manager->userScope = geteuid() != 0 ? 1 : 0;
  std::string directory;
  const char* override = getenv("CALYXA_UNIT_DIR");
  manager->managerReads = override == nullptr || override[0] == 0 ? 1 : 0;
  if (manager->managerReads == 0) {
    directory = override;
  } else if (manager->userScope == 0) {
    directory = "/etc/systemd/system";
  } else {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
      directory = config;
    } else {
      const char* home = getenv("HOME");
      if (home == nullptr || home[0] == 0) {
        struct passwd* entry = getpwuid(geteuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
      }
      if (home == nullptr || home[0] == 0) return ENOENT;
      directory = std::string(home) + "/.config";
    }
    directory += "/systemd/user";
  }
  if (directory.size() >= sizeof manager->unitDirectory) return ENAMETOOLONG;
  memcpy(manager->unitDirectory, directory.c_str(), directory.size() + 1);
  if (forChange != 0) {
    int error = MakeDirectories(directory);
    if (error != 0) return DirectoryError(error);
    if (access(directory.c_str(), W_OK | X_OK) != 0) return DirectoryError(errno);
  }
  return 0;
}

int PlatformServiceUnitName(char* out, size_t size, const char* name) {
  static const char hex[] = "0123456789abcdef";
  std::string unit;
  const char* at = strchr(name, '@');
  bool first = true;
  for (const char* p = name; *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (p == at) {
      unit.push_back('@');
      first = true;
      continue;
    }
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ':' || c == '_' || (c == '.' && !first);
    if (plain) {
      unit.push_back(static_cast<char>(c));
    } else if (c == '/') {
      unit.push_back('-');
    } else {
      unit += "\\x";
      unit.push_back(hex[c >> 4]);
      unit.push_back(hex[c & 15]);
    }
    first = false;
  }
  unit += ".service";
  if (unit.size() > UNIT_NAME_MAX || unit.size() >= size) return -1;
  memcpy(out, unit.c_str(), unit.size() + 1);
  return 0;
}

int PlatformServiceCreate(PlatformServiceManager* manager, const char* name, const char* program,
                          const char* argument, const char* directory, const char* user) {
  if (HasControlCharacter(name) || HasControlCharacter(program) || HasControlCharacter(argument) ||
      HasControlCharacter(directory) || (user != nullptr && HasControlCharacter(user)))
    return EINVAL;
  // The service manager refuses a program name holding either of these.
  if (program[0] != '/' || strpbrk(program, "\\\"") != nullptr || directory[0] != '/')
    return EINVAL;
  struct stat info;
  if (stat(program, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EISDIR;
  if (access(program, X_OK) != 0) return errno;

  int error = 0;
  std::string path = UnitPath(manager, name, &error);
  if (error != 0) return error;
  if (access(path.c_str(), F_OK) == 0) return PLATFORM_SERVICE_EXISTS;

  std::string text = "[Unit]\nDescription=";
  AppendLiteral(&text, name);
  text += "\n\n[Service]\nType=notify\nExecStart=\"";
  AppendLiteral(&text, program);
  text += "\" ";
  AppendLiteral(&text, argument);
  text += "\nWorkingDirectory=";
  AppendLiteral(&text, directory);
  if (user != nullptr) {
    text += "\nUser=";
    AppendLiteral(&text, user);
  }
  text += "\nKillMode=process\n\n[Install]\nWantedBy=";
  text += manager->userScope != 0 ? "default.target" : "multi-user.target";
  text += "\n";
  error = WriteNewFile(path, text);
  if (error != 0) return error;

  const char* unit = strrchr(path.c_str(), '/') + 1;
  error = Systemctl(manager, "daemon-reload", nullptr);
  if (error == 0) error = Systemctl(manager, "enable", unit);
  if (error != 0) {
    unlink(path.c_str());
    Systemctl(manager, "daemon-reload", nullptr);
  }
  return error;
}

int PlatformServiceOpen(PlatformServiceManager* manager, const char* name) {
  int error = 0;
  std::string path = UnitPath(manager, name, &error);
  if (error != 0) return error == ENAMETOOLONG ? PLATFORM_SERVICE_DOES_NOT_EXIST : error;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) return 0;
  if (errno == ENOENT || errno == ENOTDIR) return PLATFORM_SERVICE_DOES_NOT_EXIST;
  return DirectoryError(errno);
}

int PlatformServiceDelete(PlatformServiceManager* manager, const char* name) {
  int error = 0;
  std::string path = UnitPath(manager, name, &error);
  if (error != 0) return error;
  const char* unit = strrchr(path.c_str(), '/') + 1;
  error = Systemctl(manager, "disable", unit);
  if (error != 0) return error;
  if (unlink(path.c_str()) != 0)
    return errno == ENOENT ? PLATFORM_SERVICE_MARKED_FOR_DELETE : DirectoryError(errno);
  Systemctl(manager, "daemon-reload", nullptr);
  return 0;
}

int PlatformServiceDispatch(const char* name, PlatformServiceEntry entry) {
  const char* address = getenv("NOTIFY_SOCKET");
  if (address == nullptr || address[0] == 0) return PLATFORM_SERVICE_NOT_CONNECTED;
  if (entry == nullptr || dispatcherActive.load() != 0) return EINVAL;
  int fd = ConnectNotifySocket(address);
  if (fd < 0) return -fd;
  // The core and other children are no services of their own.
  unsetenv("NOTIFY_SOCKET");

  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGUSR1);
  sigaddset(&controls, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);

  notifyFd = fd;
  reportedState = PLATFORM_SERVICE_START_PENDING;
  controlHandler = nullptr;
  entryReturned = 0;
  serviceEntry = entry;
  snprintf(entryName, sizeof entryName, "%s", name);
  dispatcherActive = 1;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, EntryThreadMain, nullptr);
  pthread_attr_destroy(&attributes);

  // A control that arrives before the entry has registered its handler waits for it.
  uint32_t pending = 0;
  while (error == 0) {
    PlatformServiceHandler handler = controlHandler.load();
    if (handler != nullptr && pending != 0) {
      uint32_t control = pending;
      pending = 0;
      handler(control);
      continue;
    }
    if (reportedState.load() == PLATFORM_SERVICE_STOPPED) break;
    if (handler == nullptr && entryReturned.load() != 0) break;
    struct timespec wait = {0, DISPATCH_POLL_NS};
    int signal = sigtimedwait(&controls, nullptr, &wait);
    if (signal > 0) pending = ControlOf(signal);
  }

  dispatcherActive = 0;
  notifyFd = -1;
  close(fd);
  return error;
}

int PlatformServiceDispatcherActive() { return dispatcherActive.load(); }

int PlatformServiceRegisterHandler(const char* name, PlatformServiceHandler handler) {
  if (dispatcherActive.load() == 0) return PLATFORM_SERVICE_NOT_CONNECTED;
  if (name == nullptr || handler == nullptr) return EINVAL;
  controlHandler = handler;
  return 0;
}

int PlatformServiceReport(uint32_t state) {
  const char* message;
  switch (state) {
    case PLATFORM_SERVICE_START_PENDING:
      message = "STATUS=Starting";
      break;
    case PLATFORM_SERVICE_RUNNING:
      message = "READY=1\nSTATUS=Running";
      break;
    case PLATFORM_SERVICE_PAUSED:
      message = "STATUS=Paused";
      break;
    case PLATFORM_SERVICE_STOP_PENDING:
      message = "STOPPING=1\nSTATUS=Stopping";
      break;
    case PLATFORM_SERVICE_STOPPED:
      message = "STATUS=Stopped";
      break;
    default:
      return EINVAL;
  }
  int fd = notifyFd.load();
  if (dispatcherActive.load() == 0 || fd < 0) return PLATFORM_SERVICE_NOT_CONNECTED;
  reportedState = state;
  ssize_t sent;
  do sent = send(fd, message, strlen(message), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

void PlatformDebugOutput(const char* text) {
  syslog(LOG_DEBUG, "%s", text);
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(2, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    length -= static_cast<size_t>(n);
  }
}
