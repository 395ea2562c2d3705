// What the client costs while its core works: `clx` takes a unit from a clx-server on loopback
// and runs it with a core that only sleeps (and appends a line to its log every few seconds,
// or never); after a settling time the client's own CPU ticks, its wake-ups by thread (context
// switches from /proc) and its resident memory are read over the measured time. The core's own
// cost is not counted, nor the server's.
//
//   bench_idle [seconds] [--log-every N | --no-log] [--client PATH]
// (default: 60 seconds, a line every 5 s, the clx of this build; another clx, such as an older
// build's, can be measured beside it).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench_info.h"
#include "bench/client_sandbox.h"
#include "tests/server_support.h"

namespace {

struct ThreadFacts {
  std::string name;
  long switches = 0;          // voluntary and involuntary context switches
  long long nanoseconds = 0;  // time on a processor (schedstat), finer than the ticks
};

std::map<long, ThreadFacts> Threads(pid_t pid) {
  std::map<long, ThreadFacts> threads;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) return threads;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string base = taskDir + "/" + entry->d_name;
    std::string status = bench::ReadFile(base + "/status");
    ThreadFacts facts;
    facts.name = bench::ReadFile(base + "/comm");
    if (!facts.name.empty() && facts.name.back() == '\n') facts.name.pop_back();
    facts.switches = bench::StatusField(status, "voluntary_ctxt_switches") +
                     bench::StatusField(status, "nonvoluntary_ctxt_switches");
    facts.nanoseconds = atoll(bench::ReadFile(base + "/schedstat").c_str());
    threads[atol(entry->d_name)] = facts;
  }
  closedir(dir);
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, logEvery = 5;
  std::string program = CLX_CLIENT;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--client") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else if (strcmp(argv[i], "--no-log") == 0) {
      logEvery = 0;
    } else if (strcmp(argv[i], "--log-every") == 0 && i + 1 < argc) {
      logEvery = atoi(argv[++i]);
    } else {
      seconds = atoi(argv[i]);
    }
  }
  if (seconds <= 0) seconds = 60;
  bench::PrintRun(argc, argv, {"the client measured: " + program});
  const int settle = 5;
  serverproc::Server server;
  bench::Sandbox box;
  box.UseServer(server.port());
  box.WriteCore(bench::SleepingCore(logEvery));
  pid_t client = box.Start(program, {"-oneunit"});
  // The unit is fetched from the server, then the core starts.
  for (int waited = 0;
       waited < 300 &&
       bench::ReadFile(box.Path("console.txt")).find("Working on Unit") == std::string::npos;
       waited++)
    usleep(100000);
  sleep(settle);
  std::string procDir = "/proc/" + std::to_string(client);
  long long ticksBefore = bench::StatTicks(procDir + "/stat");
  std::map<long, ThreadFacts> before = Threads(client);
  sleep(static_cast<unsigned>(seconds));
  long long ticksAfter = bench::StatTicks(procDir + "/stat");
  std::map<long, ThreadFacts> after = Threads(client);
  std::string status = bench::ReadFile(procDir + "/status");
  bool running =
      bench::ReadFile(box.Path("console.txt")).find("Working on Unit ") != std::string::npos &&
      server.Sql("SELECT COUNT(*) FROM assignments") == "1";
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);

  long tick = sysconf(_SC_CLK_TCK);
  double minutes = seconds / 60.0;
  double ticksPerMinute = (ticksAfter - ticksBefore) / minutes;
  printf("client idle beside a sleeping core, %d s measured after %d s (%s)%s\n", seconds, settle,
         logEvery > 0 ? ("core log line every " + std::to_string(logEvery) + " s").c_str()
                      : "core writes no log",
         running ? "" : "  (CORE NOT RUNNING: see the client's console)");
  printf("CPU: %.2f ticks/min (tick %ld ms) = %.4f %% of one CPU\n", ticksPerMinute, 1000 / tick,
         100.0 * ticksPerMinute / (60.0 * tick));
  double total = 0, cpuNs = 0;
  for (const auto& [tid, facts] : after) {
    auto earlier = before.find(tid);
    bool old = earlier != before.end();
    long switches = facts.switches - (old ? earlier->second.switches : 0);
    long long ns = facts.nanoseconds - (old ? earlier->second.nanoseconds : 0);
    double rate = switches / static_cast<double>(seconds);
    total += rate;
    cpuNs += static_cast<double>(ns);
    printf("  thread %ld (%s): %.2f wake-ups/s, %.1f us of CPU/s\n", tid, facts.name.c_str(), rate,
           ns / 1000.0 / seconds);
  }
  printf("CPU by the threads' run time: %.3f ticks/min = %.5f %% of one CPU\n",
         cpuNs / minutes / (1e9 / tick), 100.0 * cpuNs / (seconds * 1e9));
  printf("wake-ups: %.2f /s in all (%zu threads)\n", total, after.size());
  printf("RSS %.1f MiB, peak RSS %.1f MiB\n", bench::StatusField(status, "VmRSS") / 1024.0,
         bench::StatusField(status, "VmHWM") / 1024.0);
  return running ? 0 : 1;
}
