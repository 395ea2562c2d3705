// The client's own share of three everyday jobs, each beside a peer measured in the same run
// (medians of paired runs, the two taking turns):
//   wipe       deleting a 64 MiB file (zeros on the disk, then the name removed) beside
//              `shred -n0 -z -u`, in the current directory's file system;
//   start      `clx -queueinfo` with a one-unit queue beside starting /bin/true;
//   turnaround a core that exits at once, from its start to RunCore's return, beside spawning
//              the same core and waiting for it with waitpid: the difference is the client's
//              part between the core's exit and the upload.
//
//   bench_client [wipe|start|turnaround]...   (default: all three)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/client_sandbox.h"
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

// Runs `argv` and waits for it: its exit status.
int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> jobs;
  for (int i = 1; i < argc; ++i) jobs.push_back(argv[i]);
  if (jobs.empty()) jobs = {"wipe", "start", "turnaround"};
  printf("Medians of paired runs; ratio = our time / the peer's time.\n");
  for (const std::string& job : jobs) {
    if (job == "wipe") BenchWipe();
    if (job == "start") BenchStart();
    if (job == "turnaround") BenchTurnaround();
  }
  return 0;
}
