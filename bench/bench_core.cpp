// bench_core: speed of the reference core's sweep on a 2048 x 2048 lattice at Tc, beside a
// multi-spin peer written apart from it (bench/multispin_peer.h: its own layout and random
// numbers, checked here against the exact energy of the torus).
//
// 1. In this process: site updates per second of the core's sweep codes (plain, multi-spin,
//    multi-spin AVX2) and of the peer, taking turns, min / median / max of several runs.
// 2. 1, 2 and 4 processes: the core program under mpiexec on one unit (the rate per process it
//    logs), and as many copies of the peer at once, each on a lattice of its own; the parallel
//    efficiency against one process, min / median / max of several runs.
//    On a machine with fewer than four processors it says so and measures what it can.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_info.h"
#include "bench/multispin_peer.h"
#include "core/lattice.h"
#include "protocol/ising_unit.h"

namespace {

constexpr uint32_t kSide = 2048;
constexpr double kTemperature = 2.269185314213022;
constexpr int kRuns = 5;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Spread {
  double min, median, max;
};

Spread Summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {0, 0, 0};
  return {values.front(), values[values.size() / 2], values.back()};
}

void Print(const char* what, const Spread& s, const char* unit) {
  std::printf("  %-28s %.3g  (min %.3g, max %.3g) %s\n", what, s.median, s.min, s.max, unit);
}

// The core's sweep of a whole lattice in this process: site updates per second of `sweeps`.
class CoreSweep {
 public:
  CoreSweep(int code) {
    IsingLatticeInit(&lattice_, kSide, 0, kSide, kTemperature, 7, 1);
    lattice_.code = code;
  }
  ~CoreSweep() { IsingLatticeFree(&lattice_); }
  double Rate(uint32_t sweeps) {
    auto start = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < sweeps; ++t, ++sweep_) {
      for (int colour = 0; colour < 2; ++colour) {
        IsingLatticeUpdate(&lattice_, sweep_, colour);
        std::memcpy(IsingLatticeRow(&lattice_, colour, 0),
                    IsingLatticeRow(&lattice_, colour, kSide), IsingLatticeRowBytes(&lattice_));
        std::memcpy(IsingLatticeRow(&lattice_, colour, kSide + 1),
                    IsingLatticeRow(&lattice_, colour, 1), IsingLatticeRowBytes(&lattice_));
      }
    }
    return double(kSide) * kSide * sweeps / Seconds(start);
  }

 private:
  IsingLattice lattice_;
  uint32_t sweep_ = 0;
};

double PeerRate(peer::MultispinIsing* lattice, uint32_t sweeps) {
  auto start = std::chrono::steady_clock::now();
  for (uint32_t t = 0; t < sweeps; ++t) lattice->Sweep();
  return double(kSide) * kSide * sweeps / Seconds(start);
}

// The peer's mean energy per spin on 128 x 128 at T = 2.5 against the exact value of the torus,
// with a binned error: the check that it simulates the model.
void CheckPeer() {
  const uint32_t side = 128;
  const double temperature = 2.5;
  peer::MultispinIsing lattice(side, temperature, 11);
  for (int t = 0; t < 2000; ++t) lattice.Sweep();
  const int bins = 32, perBin = 500;
  std::vector<double> means;
  for (int b = 0; b < bins; ++b) {
    double sum = 0;
    for (int t = 0; t < perBin; ++t) {
      lattice.Sweep();
      sum += double(lattice.Energy()) / (side * side);
    }
    means.push_back(sum / perBin);
  }
  double mean = 0, squares = 0;
  for (double m : means) mean += m / bins;
  for (double m : means) squares += (m - mean) * (m - mean);
  double error = std::sqrt(squares / (bins * (bins - 1.0)));
  double exact, heat;
  IsingTorusExact(side, temperature, &exact, &heat);
  std::printf(
      "Peer checked on %u x %u at T = %.1f: energy %.6f +- %.6f, exact (%u x %u torus) %.6f"
      " (%.1f errors)\n",
      side, side, temperature, mean, error, side, side, exact, (mean - exact) / error);
}

// Runs `work` in `processes` processes at once; the rates they report (site updates per second).
std::vector<double> InParallel(int processes, const std::function<double()>& work) {
  std::vector<int> pipes;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    int fds[2];
    if (pipe(fds) != 0) break;
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      // At the core's own niceness (its -priority 96), so that both meet a busy machine alike.
      setpriority(PRIO_PROCESS, 0, 19);
      double rate = work();
      ssize_t wrote = write(fds[1], &rate, sizeof rate);
      _exit(wrote == ssize_t(sizeof rate) ? 0 : 1);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
    children.push_back(child);
  }
  std::vector<double> rates;
  for (size_t i = 0; i < children.size(); ++i) {
    double rate = 0;
    if (read(pipes[i], &rate, sizeof rate) == ssize_t(sizeof rate)) rates.push_back(rate);
    close(pipes[i]);
    waitpid(children[i], nullptr, 0);
  }
  return rates;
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

}  // namespace

int main(int argc, char** argv) {
  bench::PrintRun(argc, argv,
                  {"bench/multispin_peer.h, a multi-spin sweep written apart from the core",
                   "mpiexec: " + bench::FirstLine("mpiexec --version | grep -i version")});
  CheckPeer();
  std::printf("Ising sweep, %u x %u lattice at Tc, this process (%d runs, taking turns)\n", kSide,
              kSide, kRuns);
  peer::MultispinIsing peerLattice(kSide, kTemperature, 7);
  CoreSweep plain(ISING_CODE_PLAIN), multispin(ISING_CODE_MULTISPIN);
  std::unique_ptr<CoreSweep> vector;
  if (IsingVectorAvailable()) vector.reset(new CoreSweep(ISING_CODE_VECTOR));
  PeerRate(&peerLattice, 20);  // warm-up, both
  if (vector) vector->Rate(20);
  std::vector<double> peerRates, vectorRates, multispinRates, plainRates;
  for (int run = 0; run < kRuns; ++run) {
    peerRates.push_back(PeerRate(&peerLattice, 40));
    if (vector) vectorRates.push_back(vector->Rate(40));
    multispinRates.push_back(multispin.Rate(20));
    if (run < 2) plainRates.push_back(plain.Rate(1));
  }
  Spread peerSpread = Summary(peerRates);
  Print("multi-spin peer:", peerSpread, "site updates/s");
  Print("core, plain sweep:", Summary(plainRates), "site updates/s");
  Print("core, multi-spin:", Summary(multispinRates), "site updates/s");
  if (vector) {
    Print("core, multi-spin AVX2:", Summary(vectorRates), "site updates/s");
    std::vector<double> ratios;
    for (int run = 0; run < kRuns; ++run) ratios.push_back(vectorRates[run] / peerRates[run]);
    Print("core AVX2 / peer, per turn:", Summary(ratios), "x");
  } else {
    std::printf("  multi-spin AVX2: this processor has no AVX2\n");
  }

  std::string core = argc > 1 ? argv[1] : CLX_CORE_PROGRAM;
  if (system("command -v mpiexec >/dev/null 2>&1") != 0) {
    std::printf("mpiexec is missing: no parallel figures\n");
    return 0;
  }
  char directory[] = "/tmp/bench-core-XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0 || system("mkdir work") != 0) return 1;
  IsingUnit unit;
  IsingUnitMake(&unit, kSide, kTemperature, 400, 0, 10, 7, 0, 0);
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, bytes);
  std::ofstream("work/wudata_00.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes), sizeof bytes);

  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf(
      "1, 2, 4 processes (%ld processors here): the core under mpiexec, %u sweeps of one "
      "unit; the peer, one lattice each, 100 sweeps; per process, %d runs\n",
      processors, unit.sweeps, kRuns);
  double coreSingle = 0, peerSingle = 0;
  for (int processes : {1, 2, 4}) {
    if (processes > processors) {
      std::printf("  %d processes: this machine has only %ld processors; not measured\n", processes,
                  processors);
      continue;
    }
    std::vector<double> coreRates, peerAll;
    for (int run = 0; run < kRuns; ++run) {
      coreRates.push_back(ProgramRateOnce(core, processes));
      std::vector<double> rates = InParallel(processes, [] {
        peer::MultispinIsing lattice(kSide, kTemperature, uint64_t(getpid()));
        PeerRate(&lattice, 10);
        return PeerRate(&lattice, 100);
      });
      double sum = 0;
      for (double r : rates) sum += r;
      peerAll.push_back(rates.empty() ? 0 : sum / double(rates.size()));
    }
    Spread coreSpread = Summary(coreRates), peerSpread2 = Summary(peerAll);
    if (processes == 1) {
      coreSingle = coreSpread.median;
      peerSingle = peerSpread2.median;
    }
    std::printf(
        "  %d process%s: core %.3g (min %.3g, max %.3g), efficiency %.0f %%; peer %.3g "
        "(min %.3g, max %.3g), efficiency %.0f %%; core / peer %.2f\n",
        processes, processes == 1 ? "" : "es", coreSpread.median, coreSpread.min, coreSpread.max,
        coreSingle > 0 ? 100 * coreSpread.median / coreSingle : 0.0, peerSpread2.median,
        peerSpread2.min, peerSpread2.max,
        peerSingle > 0 ? 100 * peerSpread2.median / peerSingle : 0.0,
        peerSpread2.median > 0 ? coreSpread.median / peerSpread2.median : 0.0);
  }
  if (system(("rm -rf " + std::string(directory)).c_str()) != 0) return 1;
  return 0;
}
