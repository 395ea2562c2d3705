// Child processes over posix_spawn and waitpid.
#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

static bool ValidPid(uint64_t processId) {
  return processId > 0 && processId <= static_cast<uint64_t>(INT_MAX);
}

static bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file to run for `name`: itself when it holds a "/", else (with `searchCwd`) the working
// directory's file of that name, else the first match along PATH (an empty PATH entry is the
// working directory; without PATH, "/usr/bin:/bin").
static bool FindProgram(const std::string& name, bool searchCwd, std::string* path) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return true;
  }
  if (searchCwd && IsExecutableFile("./" + name)) {
    *path = "./" + name;
    return true;
  }
  const char* search = std::getenv("PATH");
  std::string list = search != nullptr ? search : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) {
      *path = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Puts the thread or process `who` (0: the calling thread) into the idle scheduling class,
// or gives it nice 19 when that class is refused.
static void MakeIdle(pid_t who) {
  sched_param param{};
  if (sched_getscheduler(who) == SCHED_IDLE || sched_setscheduler(who, SCHED_IDLE, &param) == 0)
    return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(who), 19);
}

struct SpawnJob {
  const char* program;
  const PlatformProcessOptions* options;
  pid_t child;
  int error;
};

// Makes the child's descriptor `target` what `source` says (PLATFORM_FD_*, or a descriptor).
static int SetStandardDescriptor(posix_spawn_file_actions_t* actions, int target, int source) {
  if (source == PLATFORM_FD_SHARED) return 0;
  if (source == PLATFORM_FD_NULL)
    return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
  if (source < 0) return EBADF;
  return posix_spawn_file_actions_adddup2(actions, source, target);
}

static int SpawnNow(SpawnJob* job) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attributes) != 0) return ENOMEM;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return ENOMEM;
  }
  const PlatformProcessOptions* options = job->options;
  const bool ownGroup = (options->flags & PLATFORM_PROCESS_OWN_GROUP) != 0;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) spawnFlags |= POSIX_SPAWN_SETPGROUP;
  int error = posix_spawnattr_setflags(&attributes, spawnFlags);
  if (error == 0 && ownGroup) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  for (int fd = 0; fd < 3 && error == 0; ++fd)
    error = SetStandardDescriptor(&actions, fd, options->stdio[fd]);
  // Descriptors opened elsewhere without close-on-exec must not leak into the child; closing
  // them in the child covers those that another thread opens while we spawn.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (error == 0 && options->cwd != nullptr)
    error = posix_spawn_file_actions_addchdir_np(&actions, options->cwd);
  if (error == 0)
    error = posix_spawn(&job->child, job->program, &actions, &attributes, options->argv,
                        options->env != nullptr ? options->env : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

// Runs the spawn on a short-lived thread that is itself in the idle class: the child is born
// in that class, so whatever it starts at once (mpiexec starts the core's processes) inherits
// it too. Setting the class on the child only after the spawn would race with those starts.
static void* IdleSpawnThread(void* argument) {
  SpawnJob* job = static_cast<SpawnJob*>(argument);
  MakeIdle(0);
  job->error = SpawnNow(job);
  return nullptr;
}

PlatformProcessOptions PlatformProcessDefaults(const char* file, char* const* argv) {
  PlatformProcessOptions options;
  options.file = file;
  options.argv = argv;
  options.cwd = nullptr;
  options.env = nullptr;
  options.stdio[0] = PLATFORM_FD_NULL;
  options.stdio[1] = PLATFORM_FD_SHARED;
  options.stdio[2] = PLATFORM_FD_SHARED;
  options.flags = 0;
  return options;
}

int PlatformProcessStart(const PlatformProcessOptions* options, uint64_t* processId) {
  if (processId != nullptr) *processId = 0;
  if (options == nullptr || processId == nullptr || options->file == nullptr ||
      options->file[0] == '\0' || options->argv == nullptr || options->argv[0] == nullptr)
    return -EINVAL;
  std::string program;
  if (!FindProgram(options->file, (options->flags & PLATFORM_PROCESS_SEARCH_CWD) != 0, &program))
    return -ENOENT;

  SpawnJob job{program.c_str(), options, 0, 0};
  bool bornIdle = false;
  if ((options->flags & PLATFORM_PROCESS_IDLE) != 0) {
    pthread_t thread;
    bornIdle = pthread_create(&thread, nullptr, IdleSpawnThread, &job) == 0;
    if (bornIdle) pthread_join(thread, nullptr);
  }
  if (!bornIdle) job.error = SpawnNow(&job);
  if (job.error != 0) return -job.error;
  if (job.child <= 0) return -ECHILD;
  // A child of the idle helper thread was born idle and may since have chosen its own class;
  // only a start made without that thread is moved here.
  if ((options->flags & PLATFORM_PROCESS_IDLE) != 0 && !bornIdle) MakeIdle(job.child);
  *processId = static_cast<uint64_t>(job.child);
  return 0;
}

int PlatformSpawn(const char* commandLine, uint64_t* processId) {
  if (processId != nullptr) *processId = 0;
  if (commandLine == nullptr || processId == nullptr) return -EINVAL;
  std::vector<std::string> words;
  std::string word;
  for (const char* p = commandLine;; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  if (words.empty()) return -EINVAL;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  PlatformProcessOptions options = PlatformProcessDefaults(argv[0], argv.data());
  options.flags = PLATFORM_PROCESS_OWN_GROUP | PLATFORM_PROCESS_IDLE | PLATFORM_PROCESS_SEARCH_CWD;
  return PlatformProcessStart(&options, processId);
}

// The exit code of a waitpid status: its exit status, or 128 + N when signal N killed it.
static uint32_t StatusCode(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

// The exit code of a child collected by waitpid with `options` (WNOHANG or 0):
// PLATFORM_STILL_ACTIVE while it runs, 0 when it is no child of this process.
static uint32_t CollectChild(uint64_t processId, int options) {
  if (!ValidPid(processId)) return 0;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(static_cast<pid_t>(processId), &status, options);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return PLATFORM_STILL_ACTIVE;
  if (result < 0) return 0;
  return StatusCode(status);
}

uint32_t PlatformProcessExitCode(uint64_t processId) { return CollectChild(processId, WNOHANG); }

uint32_t PlatformProcessWait(uint64_t processId) { return CollectChild(processId, 0); }

void PlatformProcessAwaitExit(uint64_t processId, uint32_t milliseconds) {
  if (!ValidPid(processId)) return;
  // A process descriptor becomes readable when the process ends.
  int descriptor = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (descriptor >= 0) {
    pollfd watch{descriptor, POLLIN, 0};
    int limit = static_cast<int>(milliseconds > INT_MAX ? INT_MAX : milliseconds);
    while (poll(&watch, 1, limit) < 0 && errno == EINTR) {
    }
    close(descriptor);
    return;
  }
  if (errno == ESRCH) return;
  // Without process descriptors: look every 50 ms whether the child has ended, leaving it
  // to be reaped by the exit-code read.
  const uint32_t step = 50;
  for (uint32_t waited = 0; waited < milliseconds; waited += step) {
    siginfo_t info{};
    int found = waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT);
    if (found != 0 && errno != EINTR) return;
    if (found == 0 && info.si_pid != 0) return;
    uint32_t nap = milliseconds - waited < step ? milliseconds - waited : step;
    timespec pause{0, static_cast<long>(nap) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

int PlatformProcessAlive(uint64_t processId) {
  if (!ValidPid(processId)) return 0;
  return (kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM) ? 1 : 0;
}

int PlatformProcessKill(uint64_t processId) {
  if (!ValidPid(processId)) return -1;
  return kill(static_cast<pid_t>(processId), SIGKILL) == 0 ? 0 : -1;
}

size_t PlatformProcessChildren(uint64_t processId, uint64_t* children, size_t capacity) {
  size_t count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long long pid = std::strtoull(entry->d_name, &end, 10);
    if (pid == 0 || *end != '\0') continue;
    char statPath[64], text[512];
    std::snprintf(statPath, sizeof statPath, "/proc/%llu/stat", pid);
    int fd = open(statPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* afterName = std::strrchr(text, ')');
    unsigned long long parent = 0;
    if (afterName == nullptr || std::sscanf(afterName + 1, " %*c %llu", &parent) != 1 ||
        parent != processId)
      continue;
    if (count < capacity) children[count] = pid;
    ++count;
  }
  closedir(proc);
  return count;
}
