// The client's own share of three everyday jobs, each beside a peer measured in the same run
// (medians of paired runs, the two taking turns):
//   wipe       deleting a 64 MiB file (zeros on the disk, then the name removed) beside
//              `shred -n0 -z -u`, in the current directory's file system;
//   start      `clx -queueinfo` with a one-unit queue beside starting /bin/true;
//   turnaround a core that exits at once, from its start to RunCore's return, beside spawning
//              the same core and waiting for it with waitpid: the difference is the client's
//              part between the core's exit and the upload;
//   install    a 64 MiB core from its signed bundle (checked, unpacked, written) beside
//              `bzip2 -dc` of the same stream and `openssl dgst -md5` of it, with the peak
//              memory the install adds.
//
//   bench_client [wipe|start|turnaround|install]...   (default: all four)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/client_sandbox.h"
#include "client/core_bundle.h"
#include "client/core_monitor.h"
#include "client/core_run.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/settings.h"
#include "lib/os_file.h"
#include "platform/spawn.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `argv` and waits for it: its exit status. Its standard output goes to `output` when
// one is named.
int RunProgram(std::vector<std::string> args, const std::string& output = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints a figure: medians of ours and the peer's times and their ratio.
void Report(const char* what, const char* peer, std::vector<double> ours,
            std::vector<double> theirs, bool right) {
  double a = bench::Median(ours), b = bench::Median(theirs);
  printf("%-10s ours %9.3f ms, %s %9.3f ms, ratio %.2f, difference %.3f ms%s\n", what, a * 1e3,
         peer, b * 1e3, a / b, (a - b) * 1e3, right ? "" : "  (RESULTS WRONG)");
}

void BenchWipe() {
  const size_t size = 64u << 20;
  std::string data(size, '\0');
  std::mt19937_64 rng(5);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  std::string path = "clx-bench-wipe.dat";
  // The file is written and on the disk before each timing, so both start alike.
  auto make = [&] {
    FILE* out = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, size, out);
    fflush(out);
    fdatasync(fileno(out));
    fclose(out);
  };
  std::vector<double> ours, theirs;
  bool right = true;
  for (int i = 0; i < 5; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      make();
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        right = right && VarnFileDelete(path.c_str()) == 0;
        ours.push_back(Since(start));
      } else {
        right = right && RunProgram({"/usr/bin/shred", "-n0", "-z", "-u", path}) == 0;
        theirs.push_back(Since(start));
      }
      right = right && access(path.c_str(), F_OK) != 0;
    }
  }
  Report("wipe", "shred", ours, theirs, right);
}

void BenchStart() {
  bench::Sandbox box;
  box.WriteQueueAndCore(bench::SleepingCore(0, 100));
  std::vector<double> ours, theirs;
  bool right = true;
  for (int i = 0; i < 21; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        pid_t pid = box.Start(CLX_CLIENT, {"-queueinfo"});
        int status = 0;
        waitpid(pid, &status, 0);
        ours.push_back(Since(start));
        right = right && WIFEXITED(status);
      } else {
        right = right && RunProgram({"/bin/true"}) == 0;
        theirs.push_back(Since(start));
      }
    }
  }
  std::string console = bench::ReadFile(box.Path("console.txt"));
  right = right && console.find("Loaded queue successfully.") != std::string::npos;
  Report("start", "/bin/true", ours, theirs, right);
  if (!right) printf("%s\n", console.substr(0, 2000).c_str());
}

void BenchTurnaround() {
  bench::Sandbox box;
  box.WriteQueueAndCore(bench::SleepingCore(0, 100));
  char home[4096];
  if (getcwd(home, sizeof home) == nullptr || chdir(box.dir().c_str()) != 0) return;
  clientSettings = ClientSettings{};
  clientSettings.cpuUsage = 100;
  clientSettings.checkpointMinutes = 15;
  clientSettings.machineId = 1;
  verbosity = 3;
  workQueue = CreateQueue();
  OpenLog();
  std::vector<double> ours, theirs;
  bool right = true;
  for (int i = 0; i < 21; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        right = right && RunCore("ClxCore_a2.exe", 0xa2, "work/", "00", 0) == 100;
        ours.push_back(Since(start));
      } else {
        right = right && RunProgram({"./ClxCore_a2.exe", "-dir", "work/", "-suffix", "00"}) == 100;
        theirs.push_back(Since(start));
      }
    }
  }
  CloseLog();
  FreeQueue(workQueue);
  workQueue = nullptr;
  Report("turnaround", "spawn+wait", ours, theirs, right);
  if (chdir(home) != 0) {
  }
}

void BenchInstall() {
  bench::Sandbox box;
  char home[4096];
  if (getcwd(home, sizeof home) == nullptr || chdir(box.dir().c_str()) != 0) return;
  {
    // Program-like bytes: words of an instruction listing with some noise, 64 MiB.
    std::mt19937 rng(3);
    std::string program;
    program.reserve(64u << 20);
    const char* words[] = {"load ", "store ", "jump ", "call ", "ret ", "push ", "pop ", "\n"};
    while (program.size() < (64u << 20)) {
      program += words[rng() % 8];
      if (rng() % 5 == 0) program += static_cast<char>(rng());
    }
    program.resize(64u << 20);
    bench::WriteFile("program", program, 0755);
  }
  std::string tool = std::string(CLX_BINARY_DIR) + "/tools/clx-bundle";
  std::string key = std::string(CLX_BINARY_DIR) + "/keys/core-signing.key";
  bool right = RunProgram({"/bin/bzip2", "-9", "-k", "program"}) == 0 &&
               RunProgram({tool, "pack", "--key", key, "--payload", "program.bz2", "--out",
                           "Core_a2.clx"}) == 0;
  std::vector<double> ours, theirs, added;
  for (int i = 0; right && i < 5; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        // In a child, so that its peak memory is the install's own.
        int report[2];
        if (pipe(report) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
          close(report[0]);
          OpenLog();
          rusage before{}, after{};
          getrusage(RUSAGE_SELF, &before);
          int rc = InstallCore("Core_a2.clx", "ClxCore_a2.exe");
          getrusage(RUSAGE_SELF, &after);
          long grown = rc == 0 ? after.ru_maxrss - before.ru_maxrss : -1;
          if (write(report[1], &grown, sizeof grown) < 0) {
          }
          _exit(rc == 0 ? 0 : 1);
        }
        close(report[1]);
        long grown = -1;
        if (read(report[0], &grown, sizeof grown) != sizeof grown) grown = -1;
        close(report[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ours.push_back(Since(start));
        right = right && grown >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        added.push_back(grown / 1024.0);
      } else {
        right = right && RunProgram({"/bin/bzip2", "-dc", "program.bz2"}, "unpacked") == 0 &&
                RunProgram({"/usr/bin/openssl", "dgst", "-md5", "program.bz2"}, "/dev/null") == 0;
        theirs.push_back(Since(start));
      }
    }
  }
  right = right && bench::ReadFile("ClxCore_a2.exe") == bench::ReadFile("program");
  Report("install", "bzip2+dgst", ours, theirs, right);
  printf("install    peak memory added by the install: %.1f MiB (median)\n", bench::Median(added));
  if (chdir(home) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> jobs;
  for (int i = 1; i < argc; ++i) jobs.push_back(argv[i]);
  if (jobs.empty()) jobs = {"wipe", "start", "turnaround", "install"};
  printf("Medians of paired runs; ratio = our time / the peer's time.\n");
  for (const std::string& job : jobs) {
    if (job == "wipe") BenchWipe();
    if (job == "start") BenchStart();
    if (job == "turnaround") BenchTurnaround();
    if (job == "install") BenchInstall();
  }
  return 0;
}
