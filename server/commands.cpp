// Commands over posix_spawn: the child gets a process group of its own (so that the time limit
// ends whatever it started), an empty signal mask and default dispositions (the server blocks
// and ignores signals its commands must still receive), and no descriptor of the server's but
// the three standard ones; its standard error is the server's.
#include "server/commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// The monotonic clock does not jump when the system time is set, so time limits hold.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Called by nftw for each entry. Returning 0 even when remove fails lets the walk go on and delete
// the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Ends the child's process group and collects the child: its wait status.
int EndChild(pid_t child) {
  // A negative pid addresses the whole group, whose id equals the child's pid because RunCommand
  // spawns it as group leader. The kill must come before waitpid, which would otherwise wait for
  // the command to end by itself.
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

CommandDirectory::CommandDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/clx-server-command.XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy. On failure
  // path_ stays empty, which Write and RunCommand report as an error.
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  if (mkdtemp(text.data()) != nullptr) path_ = text.data();
}

CommandDirectory::~CommandDirectory() {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following symbolic links out of the directory.
  if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int CommandDirectory::Write(const char* name, const std::string& bytes) const {
  if (path_.empty()) return -1;
  std::string file = path_ + "/" + name;
  // O_EXCL makes a second write to the same name fail instead of replacing the file.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close runs first, so the descriptor is released even after a short write, and its own error
  // counts as failure.
  return close(fd) == 0 && done == bytes.size() ? 0 : -1;
}

CommandOutcome RunCommand(const char* commandLine, const std::string& directory,
                          const char* variable, const char* value, uint32_t timeoutSeconds,
                          size_t outputLimit, std::string* output) {
  CommandOutcome outcome = {0, -1, false, false};
  output->clear();
  std::vector<std::string> words;
  // Splits at blanks only; quotes have no meaning, so an argument cannot contain a space.
  for (const char* at = commandLine; *at != '\0';) {
    size_t blank = strspn(at, " \t");
    at += blank;
    size_t length = strcspn(at, " \t");
    if (length > 0) words.emplace_back(at, length);
    at += length;
  }
  if (words.empty() || directory.empty()) {
    outcome.started = words.empty() ? EINVAL : ENOENT;
    return outcome;
  }
  std::vector<char*> arguments;
  // These pointers reach into `words`, which must not change until the spawn is done.
  for (std::string& word : words) arguments.push_back(&word[0]);
  arguments.push_back(nullptr);
  std::vector<std::string> settings;
  std::vector<char*> environment;
  size_t nameLength = variable != nullptr ? strlen(variable) : 0;
  // Leaves out an inherited entry of the same name, so the child sees one value. The check for "="
  // keeps longer names: setting `PATH` does not drop `PATHEXT=...`.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++)
    if (variable == nullptr || strncmp(*entry, variable, nameLength) != 0 ||
        (*entry)[nameLength] != '=')
      environment.push_back(*entry);
  if (variable != nullptr) {
    settings.push_back(std::string(variable) + "=" + value);
    environment.push_back(&settings.back()[0]);
  }
  environment.push_back(nullptr);

  int pipeFds[2];
  // Both ends close on exec; the dup2 below gives the child a copy as descriptor 1 without that
  // flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.started = errno;
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The mask, dispositions and group set above take effect only through these flags.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = 0;
  int spawned = posix_spawnp(&child, arguments[0], &actions, &attributes, arguments.data(),
                             environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the server held its own write end, the read loop would never see the end of the output.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    outcome.started = spawned;
    return outcome;
  }

  const int64_t deadline = NowMs() + static_cast<int64_t>(timeoutSeconds) * 1000;
  char block[65536];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      outcome.timedOut = true;
      break;
    }
    struct pollfd wait = {pipeFds[0], POLLIN, 0};
    // Waiting at most a second per round also keeps a long time limit within poll's int.
    int ready = poll(&wait, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(pipeFds[0], block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output of exactly the limit is accepted. The block that would pass it is dropped whole, so
    // `output` never exceeds the limit.
    if (output->size() + static_cast<size_t>(n) > outputLimit) {
      outcome.outputTooLarge = true;
      break;
    }
    output->append(block, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (outcome.timedOut || outcome.outputTooLarge) {
    status = EndChild(child);
  } else {
    // The output has ended; the command has what is left of its time to exit.
    pid_t done = 0;
    // A command may close its output and keep running, so its exit is polled every 10 ms. waitpid
    // is asked before the clock, so a command that has already exited is not counted as timed out.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && NowMs() < deadline) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (done == 0) {
      outcome.timedOut = true;
      status = EndChild(child);
    } else {
      kill(-child, SIGKILL);  // whatever it left running in its group
    }
  }
  // A command ended by a signal has no exit status and keeps the initial -1.
  if (!outcome.timedOut && !outcome.outputTooLarge && WIFEXITED(status))
    outcome.exitStatus = WEXITSTATUS(status);
  return outcome;
}
