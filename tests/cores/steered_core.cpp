// A small core program for the tests of core launch and supervision. It keeps the core's side
// of the client's interface (command line, files in the work directory, exit codes, signals 2
// and 15 through its own semaphores) and does what the test asks of it, step by step.
//
// The steps come from the environment: STEERED_CORE_PLAN for a normal run and
// STEERED_CORE_CLEANUP_PLAN for a clean-up run (defaults "exit:100" and "clean;exit:101"),
// separated by ";":
//   log:TEXT      append the line TEXT to work/logfile_pp.txt
//   progress:T:D  write the 512-byte progress record work/wuinfo_pp.dat (T steps, D done)
//   report        write the facts about this process to work/core_report_pp.txt
//   wait:FILE     wait until FILE exists (and no pause holds the core; a pause that holds it
//                 while FILE is there is written once to work/core_held_pp.txt)
//   hold          wait until signal 2 arrives
//   clean         remove work/wudata_pp.dat, wuresults_pp.dat and wuinfo_pp.dat
//   kill:N        end by the system's signal N
//   exit:N        exit with code N
// Signal 2 ends the core with 102 at any time; signal 15 toggles a pause that halts the steps
// and is recorded in work/core_state_pp.txt ("paused" or "running"). Under mpiexec only
// rank 0 works; the other ranks exit at once with 0. Every wait ends after a minute (exit 3).
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/os_signal.h"

static std::atomic<int> stopRequested{0};
static std::atomic<int> paused{0};
static std::string workDir = "work/";
static std::string suffix = "00";
static std::string arguments;

static constexpr int WAIT_LIMIT_MS = 60000;
static constexpr int WAIT_STEP_MS = 5;

static std::string UnitFile(const char* stem, const char* extension) {
  return workDir + stem + "_" + suffix + extension;
}

// Replaces `path` in one step, so that a reader sees the old or the new content only.
static void WriteAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
}

static void OnStop(int) { stopRequested = 1; }

static void OnToggle(int) {
  // The state is on record before the main thread can go on (and perhaps exit) with it.
  int now = paused ? 0 : 1;
  WriteAtomically(UnitFile("core_state", ".txt"), now ? "paused\n" : "running\n");
  paused = now;
}

// Sleeps one step; ends the core when signal 2 has arrived or the wait has lasted a minute.
static void WaitStep(int* waited) {
  if (stopRequested) std::exit(102);
  usleep(WAIT_STEP_MS * 1000);
  *waited += WAIT_STEP_MS;
  if (*waited > WAIT_LIMIT_MS) std::exit(3);
}

static void WaitWhilePaused() {
  int waited = 0;
  while (paused || stopRequested) WaitStep(&waited);
}

static const char* Disposition(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  if (action.sa_handler == SIG_DFL) return "default";
  return action.sa_handler == SIG_IGN ? "ignore" : "handler";
}

static void Report() {
  std::string text;
  auto add = [&text](const char* key, const std::string& value) {
    text += std::string(key) + "=" + value + "\n";
  };
  add("pid", std::to_string(getpid()));
  add("pgid", std::to_string(getpgrp()));
  add("ppid", std::to_string(getppid()));
  add("policy",
      sched_getscheduler(0) == SCHED_IDLE ? "idle" : std::to_string(sched_getscheduler(0)));
  add("nice", std::to_string(getpriority(PRIO_PROCESS, 0)));

  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&mask, s) == 1) blocked += (blocked.empty() ? "" : ",") + std::to_string(s);
  add("blocked", blocked);
  add("sigint", Disposition(SIGINT));
  add("sigterm", Disposition(SIGTERM));
  add("sigpipe", Disposition(SIGPIPE));

  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
    }
    closedir(dir);
  }
  add("fds", fds);

  struct stat in {
  }, null{};
  bool stdinNull = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                   in.st_rdev == null.st_rdev;
  add("stdin", stdinNull ? "null" : "other");
  add("args", arguments);
  WriteAtomically(UnitFile("core_report", ".txt"), text);
}

static void AppendLog(const std::string& line) {
  FILE* file = std::fopen(UnitFile("logfile", ".txt").c_str(), "ab");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

static void WriteProgress(uint32_t total, uint32_t done) {
  uint8_t record[512] = {0};
  std::snprintf(reinterpret_cast<char*>(record + 4), 80, "%s", "Steered unit");
  for (int i = 0; i < 4; ++i) {
    record[84 + i] = static_cast<uint8_t>(total >> (8 * i));
    record[88 + i] = static_cast<uint8_t>(done >> (8 * i));
  }
  std::string path = UnitFile("wuinfo", ".dat");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(record, 1, sizeof record, file);
  std::fclose(file);
}

static void RunStep(const std::string& step) {
  std::string name = step.substr(0, step.find(':'));
  std::string value = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
  int waited = 0;
  if (name == "log") {
    AppendLog(value);
  } else if (name == "progress") {
    unsigned long total = std::strtoul(value.c_str(), nullptr, 10);
    std::string rest =
        value.find(':') == std::string::npos ? "0" : value.substr(value.find(':') + 1);
    WriteProgress(static_cast<uint32_t>(total),
                  static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10)));
  } else if (name == "report") {
    Report();
  } else if (name == "wait") {
    struct stat info {};
    bool told = false;
    while (stat(value.c_str(), &info) != 0 || paused) {
      // The file is there but the pause holds the core: said once, for those who wait on it.
      if (paused && !told && stat(value.c_str(), &info) == 0) {
        WriteAtomically(UnitFile("core_held", ".txt"), value + "\n");
        told = true;
      }
      WaitStep(&waited);
    }
  } else if (name == "hold") {
    for (;;) WaitStep(&waited);
  } else if (name == "clean") {
    for (const char* stem : {"wudata", "wuresults", "wuinfo"})
      std::remove(UnitFile(stem, ".dat").c_str());
  } else if (name == "kill") {
    std::signal(std::atoi(value.c_str()), SIG_DFL);
    std::raise(std::atoi(value.c_str()));
  } else if (name == "exit") {
    std::exit(std::atoi(value.c_str()));
  }
}

int main(int argc, char** argv) {
  const char* rank = std::getenv("PMI_RANK");
  if (rank != nullptr && std::strcmp(rank, "0") != 0) return 0;
  bool cleanup = false;
  for (int i = 1; i < argc; ++i) {
    arguments += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::strcmp(argv[i], "-dir") == 0 && i + 1 < argc)
      workDir = argv[i + 1];
    else if (std::strcmp(argv[i], "-suffix") == 0 && i + 1 < argc)
      suffix = argv[i + 1];
    else if (std::strcmp(argv[i], "-cleanup") == 0)
      cleanup = true;
  }
  if (VarnSignalRegister(VARN_SIGNAL_STOP, OnStop) != 0 ||
      VarnSignalRegister(VARN_SIGNAL_TOGGLE, OnToggle) != 0)
    return 2;

  const char* plan = std::getenv(cleanup ? "STEERED_CORE_CLEANUP_PLAN" : "STEERED_CORE_PLAN");
  std::string steps = plan != nullptr ? plan : cleanup ? "clean;exit:101" : "exit:100";
  size_t start = 0;
  while (start <= steps.size()) {
    size_t end = steps.find(';', start);
    if (end == std::string::npos) end = steps.size();
    WaitWhilePaused();
    RunStep(steps.substr(start, end - start));
    start = end + 1;
  }
  WaitWhilePaused();
  return 100;
}
