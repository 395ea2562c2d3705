// bench_core: speed of the reference core's sweep on a 2048 x 2048 lattice.
//
// 1. In this process: site updates per second of the vector sweep against the plain sweep (the
//    named peer, a scalar checkerboard loop over the same random numbers), best of several runs.
// 2. The core program under mpiexec with 1, 2 and 4 processes on one unit: the updates per second
//    per process each run reports (best of several runs), and the parallel efficiency against
//    the single process.
//    On a machine with fewer than four processors it says so and measures what it can.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_info.h"
#include "core/lattice.h"
#include "protocol/ising_unit.h"

namespace {

constexpr uint32_t kSide = 2048;
constexpr int kRuns = 3;

// Site updates per second of `sweeps` sweeps of a whole lattice in this process.
double SweepRate(int vector, uint32_t sweeps) {
  IsingLattice lattice;
  if (IsingLatticeInit(&lattice, kSide, 0, kSide, 2.269, 7, vector) != 0) return 0;
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < sweeps; ++t) {
      for (int colour = 0; colour < 2; ++colour) {
        IsingLatticeUpdate(&lattice, run * sweeps + t, colour);
        std::memcpy(IsingLatticeRow(&lattice, colour, 0), IsingLatticeRow(&lattice, colour, kSide),
                    lattice.half);
        std::memcpy(IsingLatticeRow(&lattice, colour, kSide + 1),
                    IsingLatticeRow(&lattice, colour, 1), lattice.half);
      }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    double rate = double(kSide) * kSide * sweeps / took.count();
    if (rate > best) best = rate;
  }
  IsingLatticeFree(&lattice);
  return best;
}

// Runs the core once on `work/wudata_00.dat` with `processes` processes; the rate per process
// it logged, or 0.
double ProgramRateOnce(const std::string& core, int processes) {
  std::remove("work/logfile_00.txt");
  std::remove("work/wuresults_00.dat");
  std::remove("work/checkpoint_00.dat");
  std::string line = "mpiexec -np " + std::to_string(processes) + " -host 127.0.0.1 " + core +
                     " -dir work/ -suffix 00 -priority 96 >/dev/null 2>&1";
  int status = system(line.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 100) return 0;
  std::ifstream log("work/logfile_00.txt");
  std::string text;
  double rate = 0;
  while (std::getline(log, text)) {
    size_t at = text.find("Swept at ");
    if (at != std::string::npos) rate = std::atof(text.c_str() + at + 9);
  }
  return rate;
}

// The best of several runs.
double ProgramRate(const std::string& core, int processes) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    double rate = ProgramRateOnce(core, processes);
    if (rate > best) best = rate;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bench::PrintRun(argc, argv,
                  {"the plain sweep of this program",
                   "mpiexec: " + bench::FirstLine("mpiexec --version | grep -i version")});
  std::printf("Ising sweep, %u x %u lattice\n", kSide, kSide);
  double plain = SweepRate(0, 10);
  std::printf("  plain sweep (peer): %.3g site updates/s\n", plain);
  if (IsingVectorAvailable()) {
    double vector = SweepRate(1, 40);
    std::printf("  vector sweep:       %.3g site updates/s  (%.2f x the plain sweep)\n", vector,
                vector / plain);
  } else {
    std::printf("  vector sweep: this processor has no AVX2\n");
  }

  std::string core = argc > 1 ? argv[1] : CLX_CORE_PROGRAM;
  if (system("command -v mpiexec >/dev/null 2>&1") != 0) {
    std::printf("mpiexec is missing: no parallel figures\n");
    return 0;
  }
  char directory[] = "/tmp/bench-core-XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0 || system("mkdir work") != 0) return 1;
  IsingUnit unit;
  IsingUnitMake(&unit, kSide, 2.269, 300, 0, 10, 7, 0, 0);
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, bytes);
  std::ofstream("work/wudata_00.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes), sizeof bytes);

  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("Core program under mpiexec, %u sweeps (%ld processors here)\n", unit.sweeps,
              processors);
  double single = ProgramRate(core, 1);
  std::printf("  1 process:   %.3g site updates/s per process\n", single);
  for (int processes : {2, 4}) {
    if (processes > processors) {
      std::printf("  %d processes: this machine has only %ld processors; not measured\n", processes,
                  processors);
      continue;
    }
    double rate = ProgramRate(core, processes);
    std::printf("  %d processes: %.3g site updates/s per process, parallel efficiency %.0f %%\n",
                processes, rate, single > 0 ? 100 * rate / single : 0.0);
  }
  if (system(("rm -rf " + std::string(directory)).c_str()) != 0) return 1;
  return 0;
}
