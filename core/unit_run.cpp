// One unit from the command line to the exit code, on every process of the run.
//
// The lattice's rows are split into strips, one per process; after each colour's half-sweep
// the processes swap their edge rows of that colour with the strips above and below. Between
// blocks of sweeps (at least a sweep, about a million site updates) the processes agree on
// what to do next in one reduction: go on, pause, write a checkpoint, or stop. Signals arrive
// at every process (each has its own semaphore pair), the lifeline and the checkpoint clock
// are watched by process 0, and the reduction makes every process see what any of them saw.
//
// The client starts four processes whatever the machine has. With more processes than
// processors a process that spins while it waits for a neighbour holds the processor that
// neighbour needs, so every wait of the sweep loop spins only briefly (not at all when the run
// has more processes than processors) and then sleeps between looks.
#include "core/unit_run.h"

#include <fcntl.h>
#include <mpi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/checkpoint.h"
#include "core/lattice.h"
#include "core/series.h"
#include "lib/os_file.h"
#include "lib/os_signal.h"
#include "platform/replace_file.h"
#include "platform/services.h"
#include "protocol/ising_unit.h"

// Site updates between two agreements of the processes.
constexpr double UPDATES_PER_CONTROL = 1 << 20;
// How often a paused run looks at its signals again.
constexpr int PAUSE_POLL_MS = 100;
// How long a wait for the other processes spins before it sleeps between looks, and the sleep.
constexpr double SPIN_MS = 5.0;
constexpr useconds_t WAIT_SLEEP_US = 20;

// Signals received by this process; counted, so that the processes can compare them.
static std::atomic<int> stopSignals{0};
static std::atomic<int> toggleSignals{0};

static void OnStop(int) { stopSignals++; }
static void OnToggle(int) { toggleSignals++; }

struct CoreOptions {
  std::string dir;
  std::string suffix;
  int cleanup = 0;
  long priority = 0;
  long cpu = 100;
  int vector = 1;
  long checkpointMinutes = 0;
  long lifeline = 0;
};

// The state of the run on one process.
struct UnitRun {
  CoreOptions options;
  int rank = 0;
  int processes = 1;
  IsingUnit unit = {};
  uint8_t unitBytes[ISING_UNIT_BYTES] = {};
  char name[80] = {};
  IsingLattice lattice = {};
  IsingSeries series = {};
  uint32_t sweepsDone = 0;
  uint32_t totalSweeps = 0;
  VarnFile log = {};        // process 0 only; open when its open_marker is set
  double checkpointMs = 0;  // 0: only at stops
  double lastCheckpoint = 0;
  int lastPercent = -1;
  double spinMs = SPIN_MS;       // 0 when the run has more processes than processors
  std::vector<int64_t> samples;  // energy and magnetisation of this strip, not yet reduced
  double sweepMs = 0;            // time spent sweeping in this run
  uint32_t sweepsHere = 0;       // sweeps done in this run
};

// What the processes agree on between blocks of sweeps (the greatest value of any process).
struct Controls {
  int stop;        // a stop signal arrived
  int toggles;     // signal 15s received: an odd number pauses
  int lifeline;    // the lifeline process is gone
  int checkpoint;  // the checkpoint interval has passed
};

static double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

static std::string UnitPath(const UnitRun& run, const char* stem, const char* extension) {
  return run.options.dir + stem + "_" + run.options.suffix + extension;
}

__attribute__((format(printf, 2, 3))) static void Log(UnitRun* run, const char* format, ...) {
  if (run->rank != 0) return;
  // Appended to, created when missing; the client reads it while it grows.
  if (run->log.open_marker != VARN_FILE_OPEN_MARKER &&
      VarnFileOpen(&run->log, UnitPath(*run, "logfile", ".txt").c_str(),
                   VARN_FILE_MODE_APPEND | VARN_FILE_MODE_CREATE, VARN_FILE_LOCK_NONE) != 0)
    return;
  va_list arguments;
  va_start(arguments, format);
  char line[1024];
  int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  size_t used =
      static_cast<size_t>(length) < sizeof line - 1 ? static_cast<size_t>(length) : sizeof line - 2;
  line[used++] = '\n';
  uint64_t written = 0;
  VarnFileWrite(&run->log, &written, line, used);
}

static bool ParseNumber(const char* text, long low, long high, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long read = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || read < low || read > high) return false;
  *value = read;
  return true;
}

// 0, or -1 for an argument this core does not know, a missing or malformed value, or a missing
// -dir or -suffix. The suffix must be the two digits of a queue position.
static int ParseOptions(CoreOptions* options, int argc, char** argv) {
  bool haveDir = false, haveSuffix = false;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long number = 0;
    if (std::strcmp(flag, "-dir") == 0 && value != nullptr && *value != '\0') {
      options->dir = value;
      haveDir = true;
      ++i;
    } else if (std::strcmp(flag, "-suffix") == 0 && value != nullptr) {
      if (std::strlen(value) != 2 || value[0] < '0' || value[0] > '9' || value[1] < '0' ||
          value[1] > '9')
        return -1;
      options->suffix = value;
      haveSuffix = true;
      ++i;
    } else if (std::strcmp(flag, "-priority") == 0 && ParseNumber(value, -1000, 1000, &number)) {
      options->priority = number;
      ++i;
    } else if (std::strcmp(flag, "-cpu") == 0 && ParseNumber(value, -100000, 100000, &number)) {
      // The setting is not range-checked by the client: a share below 5 % would starve the
      // unit, one above 100 % means no limit.
      options->cpu = number < 5 ? 5 : number > 100 ? 100 : number;
      ++i;
    } else if (std::strcmp(flag, "-checkpoint") == 0 && ParseNumber(value, 0, 100000, &number)) {
      options->checkpointMinutes = number;
      ++i;
    } else if (std::strcmp(flag, "-lifeline") == 0 && ParseNumber(value, 1, 0x7fffffffL, &number)) {
      options->lifeline = number;
      ++i;
    } else if (std::strcmp(flag, "-version") == 0 && ParseNumber(value, 0, 0x7fffffffL, &number)) {
      ++i;
    } else if (std::strcmp(flag, "-cleanup") == 0) {
      options->cleanup = 1;
    } else if (std::strcmp(flag, "-noassembly") == 0) {
      options->vector = 0;
    } else if (std::strcmp(flag, "-notermcheck") != 0 && std::strcmp(flag, "-service") != 0 &&
               std::strcmp(flag, "-forceasm") != 0 && std::strcmp(flag, "-art") != 0 &&
               std::strcmp(flag, "-verbose") != 0) {
      return -1;
    }
  }
  if (!options->dir.empty() && options->dir.back() != '/') options->dir += '/';
  return haveDir && haveSuffix ? 0 : -1;
}

// Priority 0 is the idle class, anything else low (nice 19); a run is never raised above the
// class and niceness it was started with, so "low" leaves an idle core idle.
static void ApplyPriority(long priority) {
  int policy = sched_getscheduler(0);
  if (priority == 0) {
    if (policy != SCHED_IDLE) {
      sched_param parameters = {};
      sched_setscheduler(0, SCHED_IDLE, &parameters);
    }
    return;
  }
  if (policy == SCHED_IDLE) return;
  setpriority(PRIO_PROCESS, 0, 19);
}

// Reads the unit on process 0: 0 or the exit code of what is wrong with it.
static int ReadUnit(UnitRun* run) {
  std::string path = UnitPath(*run, "wudata", ".dat");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? CORE_EXIT_MISSING : CORE_EXIT_FILE_ERROR;
  uint8_t bytes[ISING_UNIT_BYTES + 1];
  size_t length = 0;
  for (;;) {
    ssize_t got = read(fd, bytes + length, sizeof bytes - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return CORE_EXIT_FILE_ERROR;
    }
    if (got == 0 || (length += size_t(got)) == sizeof bytes) break;
  }
  close(fd);
  switch (IsingUnitDecode(&run->unit, bytes, length)) {
    case 0:
      std::memcpy(run->unitBytes, bytes, ISING_UNIT_BYTES);
      return 0;
    case ISING_E_VERSION:
      return CORE_EXIT_OUT_OF_DATE;
    case ISING_E_CHECKSUM:
      return CORE_EXIT_CORRUPT;
    case ISING_E_RANGE:
      return CORE_EXIT_INVALID;
    default:
      return CORE_EXIT_FORMAT;
  }
}

// The worst of the processes' codes (the greatest), on every process.
static int Agree(int code) {
  int agreed = code;
  MPI_Allreduce(&code, &agreed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return agreed;
}

// Waits for `count` requests: spins up to `spinMs`, then sleeps between looks.
static void Await(const UnitRun& run, MPI_Request* requests, int count) {
  double start = run.spinMs > 0 ? NowMs() : 0;
  for (int looks = 0;; ++looks) {
    int done = 0;
    MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
    if (done) return;
    if (run.spinMs > 0 && (looks % 64 != 63 || NowMs() - start < run.spinMs)) continue;
    usleep(WAIT_SLEEP_US);
  }
}

// Whether this process has fewer processors to run on than the run has processes.
static int Crowded(int processes) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed) < processes ? 1 : 0;
}

// Copies the edge rows of `colour` to the halo rows of the strips above and below.
static void ExchangeHalos(UnitRun* run, int colour) {
  IsingLattice* lattice = &run->lattice;
  uint32_t rows = lattice->rows;
  size_t bytes = IsingLatticeRowBytes(lattice);
  int count = int(bytes);
  if (run->processes == 1) {
    std::memcpy(IsingLatticeRow(lattice, colour, 0), IsingLatticeRow(lattice, colour, rows), bytes);
    std::memcpy(IsingLatticeRow(lattice, colour, rows + 1), IsingLatticeRow(lattice, colour, 1),
                bytes);
    return;
  }
  int above = (run->rank + run->processes - 1) % run->processes;
  int below = (run->rank + 1) % run->processes;
  MPI_Request requests[4];
  MPI_Irecv(IsingLatticeRow(lattice, colour, rows + 1), count, MPI_BYTE, below, 2 * colour,
            MPI_COMM_WORLD, &requests[0]);
  MPI_Irecv(IsingLatticeRow(lattice, colour, 0), count, MPI_BYTE, above, 2 * colour + 1,
            MPI_COMM_WORLD, &requests[1]);
  MPI_Isend(IsingLatticeRow(lattice, colour, 1), count, MPI_BYTE, above, 2 * colour, MPI_COMM_WORLD,
            &requests[2]);
  MPI_Isend(IsingLatticeRow(lattice, colour, rows), count, MPI_BYTE, below, 2 * colour + 1,
            MPI_COMM_WORLD, &requests[3]);
  Await(*run, requests, 4);
}

static uint32_t StripStart(uint32_t size, int rank, int processes) {
  return uint32_t(uint64_t(size) * uint32_t(rank) / uint32_t(processes));
}

// Per-process counts and offsets of the whole lattice's site bytes, for gathering and spreading.
static void StripLayout(const UnitRun& run, std::vector<int>* counts, std::vector<int>* offsets) {
  counts->resize(run.processes);
  offsets->resize(run.processes);
  for (int r = 0; r < run.processes; ++r) {
    uint32_t first = StripStart(run.unit.size, r, run.processes);
    uint32_t next = StripStart(run.unit.size, r + 1, run.processes);
    (*counts)[r] = int((next - first) * run.unit.size);
    (*offsets)[r] = int(first * run.unit.size);
  }
}

// The whole lattice on process 0 (`sites` holds L x L bytes there; ignored elsewhere).
static void GatherSites(UnitRun* run, uint8_t* sites) {
  std::vector<uint8_t> strip(size_t(run->lattice.rows) * run->unit.size);
  IsingLatticeGetSites(&run->lattice, strip.data());
  std::vector<int> counts, offsets;
  StripLayout(*run, &counts, &offsets);
  MPI_Gatherv(strip.data(), int(strip.size()), MPI_BYTE, sites, counts.data(), offsets.data(),
              MPI_BYTE, 0, MPI_COMM_WORLD);
}

static void WriteProgress(UnitRun* run) {
  if (run->rank != 0) return;
  uint8_t record[PROGRESS_RECORD_SIZE];
  ProgressRecordEncode(record, run->name, run->totalSweeps, run->sweepsDone);
  PlatformReplaceFile(UnitPath(*run, "wuinfo", ".dat").c_str(), record, sizeof record);
}

// Writes the checkpoint of the sweeps done so far; every process takes part.
static void WriteCheckpoint(UnitRun* run) {
  size_t sites = size_t(run->unit.size) * run->unit.size;
  std::vector<uint8_t> whole(run->rank == 0 ? sites : 0);
  GatherSites(run, whole.data());
  run->lastCheckpoint = NowMs();
  if (run->rank != 0) return;
  std::vector<uint8_t> bytes(IsingCheckpointBytes(run->unit.size));
  IsingCheckpointEncode(bytes.data(), run->unitBytes, run->unit.size, run->sweepsDone, &run->series,
                        whole.data());
  WriteProgress(run);
  if (PlatformReplaceFile(UnitPath(*run, "checkpoint", ".dat").c_str(), bytes.data(),
                          bytes.size()) != 0) {
    Log(run, "Could not write the checkpoint at sweep %u", run->sweepsDone);
    return;
  }
  Log(run, "Writing local files: checkpoint at sweep %u", run->sweepsDone);
}

// Samples a run has taken once it has done `sweeps` sweeps.
static uint32_t SamplesAfter(const IsingUnit& unit, uint32_t sweeps) {
  return sweeps <= unit.thermalisation ? 0 : (sweeps - unit.thermalisation) / unit.interval;
}

// Takes up the unit's checkpoint when there is a sound one; every process takes part.
static void ResumeCheckpoint(UnitRun* run) {
  size_t sites = size_t(run->unit.size) * run->unit.size;
  std::vector<uint8_t> whole;
  uint8_t state[4 + ISING_SERIES_BYTES] = {};
  int found = 0;
  if (run->rank == 0) {
    std::string path = UnitPath(*run, "checkpoint", ".dat");
    std::vector<uint8_t> bytes(IsingCheckpointBytes(run->unit.size) + 1);
    uint64_t length = 0;
    if (ReadWholeFile(bytes.data(), bytes.size(), &length, path.c_str()) == 0) {
      whole.resize(sites);
      uint32_t done = 0;
      IsingSeries series = run->series;
      if (IsingCheckpointDecode(bytes.data(), length, run->unitBytes, run->unit.size,
                                run->totalSweeps, &done, &series, whole.data()) == 0 &&
          series.samples == SamplesAfter(run->unit, done)) {
        found = 1;
        VarnSaveU32(state, done);
        IsingSeriesSave(&series, state + 4);
      } else {
        Log(run, "The checkpoint is damaged or of another unit; starting again");
      }
    }
  }
  MPI_Bcast(&found, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (!found) return;
  MPI_Bcast(state, int(sizeof state), MPI_BYTE, 0, MPI_COMM_WORLD);
  VarnLoadU32(&run->sweepsDone, state);
  IsingSeriesLoad(&run->series, state + 4, run->series.total);
  std::vector<uint8_t> strip(size_t(run->lattice.rows) * run->unit.size);
  std::vector<int> counts, offsets;
  StripLayout(*run, &counts, &offsets);
  MPI_Scatterv(whole.data(), counts.data(), offsets.data(), MPI_BYTE, strip.data(),
               int(strip.size()), MPI_BYTE, 0, MPI_COMM_WORLD);
  IsingLatticeSetSites(&run->lattice, strip.data());
  Log(run, "Resuming from the checkpoint at sweep %u", run->sweepsDone);
}

// Measures this strip; the strips' figures are summed once per block of sweeps.
static void MeasureSample(UnitRun* run) {
  int64_t energy, magnetisation;
  IsingLatticeMeasure(&run->lattice, &energy, &magnetisation);
  run->samples.push_back(energy);
  run->samples.push_back(magnetisation);
}

// Sums the strips' samples of the block on process 0 and adds them to the series in order.
static void AddSamples(UnitRun* run) {
  std::vector<int64_t> totals(run->samples.size());
  if (!run->samples.empty()) {
    MPI_Request request;
    MPI_Ireduce(run->samples.data(), totals.data(), int(run->samples.size()), MPI_INT64_T, MPI_SUM,
                0, MPI_COMM_WORLD, &request);
    Await(*run, &request, 1);
  }
  if (run->rank == 0)
    for (size_t i = 0; i + 1 < totals.size(); i += 2)
      IsingSeriesAdd(&run->series, totals[i], totals[i + 1]);
  run->samples.clear();
}

// Logs "Completed" each time another whole percent is done.
static void ReportProgress(UnitRun* run) {
  int percent = int(uint64_t(run->sweepsDone) * 100 / run->totalSweeps);
  if (percent == run->lastPercent) return;
  run->lastPercent = percent;
  WriteProgress(run);
  Log(run, "Completed %u out of %u steps  (%d%%)", run->sweepsDone, run->totalSweeps, percent);
}

static Controls AgreeControls(UnitRun* run) {
  Controls local = {stopSignals.load(), toggleSignals.load(), 0, 0};
  if (run->rank == 0) {
    local.lifeline =
        run->options.lifeline > 0 && VarnSignal(uint64_t(run->options.lifeline), 0) != 0;
    local.checkpoint = run->checkpointMs > 0 && NowMs() - run->lastCheckpoint >= run->checkpointMs;
  }
  Controls agreed;
  MPI_Request request;
  MPI_Iallreduce(&local, &agreed, 4, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
  Await(*run, &request, 1);
  return agreed;
}

// Waits while the run is paused. Returns the controls that ended the pause.
static Controls WaitWhilePaused(UnitRun* run, Controls controls) {
  if (controls.toggles % 2 == 0 || controls.stop || controls.lifeline) return controls;
  Log(run, "Paused");
  while (controls.toggles % 2 == 1 && !controls.stop && !controls.lifeline) {
    usleep(PAUSE_POLL_MS * 1000);
    controls = AgreeControls(run);
    controls.checkpoint = 0;
  }
  if (!controls.stop && !controls.lifeline) Log(run, "Resumed");
  return controls;
}

// Sweeps to the end of the unit. CORE_EXIT_FINISHED, or CORE_EXIT_STOPPED after a checkpoint.
static int Sweep(UnitRun* run) {
  const IsingUnit& unit = run->unit;
  double sites = double(unit.size) * unit.size;
  uint32_t block = uint32_t(UPDATES_PER_CONTROL / sites);
  if (block == 0) block = 1;
  ReportProgress(run);
  while (run->sweepsDone < run->totalSweeps) {
    double started = NowMs();
    uint32_t end = run->sweepsDone + block;
    if (end > run->totalSweeps || end < run->sweepsDone) end = run->totalSweeps;
    block = end - run->sweepsDone;
    for (; run->sweepsDone < end; ++run->sweepsDone) {
      uint32_t t = run->sweepsDone;
      for (int colour = 0; colour < 2; ++colour) {
        IsingLatticeUpdate(&run->lattice, t, colour);
        ExchangeHalos(run, colour);
      }
      if (t >= unit.thermalisation && (t - unit.thermalisation + 1) % unit.interval == 0)
        MeasureSample(run);
    }
    AddSamples(run);
    run->sweepMs += NowMs() - started;
    run->sweepsHere += block;
    if (run->options.cpu < 100) {
      // The share of the processor: rest in proportion to the time just worked.
      double worked = NowMs() - started;
      usleep(useconds_t(worked * (100 - run->options.cpu) / run->options.cpu * 1000));
    }
    Controls controls = WaitWhilePaused(run, AgreeControls(run));
    if (controls.stop || controls.lifeline) {
      Log(run,
          controls.stop ? "Stopping on request at sweep %u"
                        : "The client is gone; stopping at sweep %u",
          run->sweepsDone);
      WriteCheckpoint(run);
      return CORE_EXIT_STOPPED;
    }
    if (controls.checkpoint && run->sweepsDone < run->totalSweeps) WriteCheckpoint(run);
    ReportProgress(run);
  }
  return CORE_EXIT_FINISHED;
}

// Makes and writes the result on process 0. CORE_EXIT_FINISHED or CORE_EXIT_FILE_ERROR.
static int WriteResult(UnitRun* run) {
  size_t sites = size_t(run->unit.size) * run->unit.size;
  std::vector<uint8_t> whole(run->rank == 0 ? sites : 0);
  GatherSites(run, whole.data());
  int code = CORE_EXIT_FINISHED;
  if (run->rank == 0) {
    IsingResult result = {};
    result.unit = run->unit;
    result.sweepsDone = run->sweepsDone;
    result.version = ISING_RESULT_VERSION;
    result.coreVersion = ISING_CORE_VERSION;
    IsingSeriesEstimate(&run->series, double(sites), run->unit.temperature, run->unit.interval,
                        run->unit.thermalisation, &result);
    std::vector<uint8_t> packed((sites + 7) / 8);
    IsingPackSites(packed.data(), whole.data(), sites);
    IsingDigest(result.latticeDigest, packed.data(), packed.size());
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    if (PlatformReplaceFile(UnitPath(*run, "wuresults", ".dat").c_str(), bytes, sizeof bytes) !=
        0) {
      Log(run, "Could not write the result");
      code = CORE_EXIT_FILE_ERROR;
    } else {
      // The result stands for the unit now; its checkpoint is of no more use.
      std::remove(UnitPath(*run, "checkpoint", ".dat").c_str());
      WriteProgress(run);
      if (run->sweepMs > 0)
        Log(run, "Swept at %.3e site updates per second per process",
            double(run->lattice.rows) * run->unit.size * run->sweepsHere / (run->sweepMs / 1000));
      Log(run, "Autocorrelation times %.3g (energy) and %.3g (|magnetisation|) sweeps; %u bins",
          result.tauEnergy, result.tauMagnetisation, result.bins);
      if (result.flags & ISING_TOO_SHORT)
        Log(run, "The run was too short for bins of %.0f autocorrelation times", ISING_BIN_TAUS);
      if (result.flags & ISING_NOT_THERMALISED) Log(run, "The run was not thermalised");
      Log(run, "Finished the unit: energy %.6f +- %.6f, |magnetisation| %.6f +- %.6f",
          result.energy, result.energyError, result.magnetisation, result.magnetisationError);
    }
  }
  MPI_Bcast(&code, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return code;
}

// Removes the unit's files: 101.
static int CleanUp(UnitRun* run) {
  if (run->rank == 0)
    for (const char* name : {"wudata_", "wuresults_", "wuinfo_", "checkpoint_"})
      std::remove((run->options.dir + name + run->options.suffix + ".dat").c_str());
  MPI_Barrier(MPI_COMM_WORLD);
  return CORE_EXIT_CLEANED;
}

static int Run(UnitRun* run, int argc, char** argv) {
  if (Agree(ParseOptions(&run->options, argc, argv) == 0 ? 0 : CORE_EXIT_ARGUMENTS) != 0)
    return CORE_EXIT_ARGUMENTS;
  ApplyPriority(run->options.priority);
  if (VarnSignalRegister(VARN_SIGNAL_STOP, OnStop) != 0 ||
      VarnSignalRegister(VARN_SIGNAL_TOGGLE, OnToggle) != 0)
    Log(run, "Could not set up the stop and pause signals");
  if (run->options.cleanup) return CleanUp(run);

  int code = run->rank == 0 ? ReadUnit(run) : 0;
  MPI_Bcast(&code, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (code != 0) {
    Log(run, "The work unit cannot be run (code %d)", code);
    return code;
  }
  MPI_Bcast(run->unitBytes, int(ISING_UNIT_BYTES), MPI_BYTE, 0, MPI_COMM_WORLD);
  if (run->rank != 0) IsingUnitDecode(&run->unit, run->unitBytes, ISING_UNIT_BYTES);
  IsingUnitName(&run->unit, run->name, sizeof run->name);
  run->totalSweeps = IsingUnitTotalSweeps(&run->unit);
  if (uint32_t(run->processes) > run->unit.size) {
    Log(run, "%d processes are more than the %u rows of the unit", run->processes, run->unit.size);
    return CORE_EXIT_MISFIT;
  }
  uint32_t first = StripStart(run->unit.size, run->rank, run->processes);
  uint32_t rows = StripStart(run->unit.size, run->rank + 1, run->processes) - first;
  int ready = IsingLatticeInit(&run->lattice, run->unit.size, first, rows, run->unit.temperature,
                               run->unit.seed, run->options.vector);
  if (Agree(ready == 0 ? 0 : 1) != 0) {
    Log(run, "Not enough memory for the lattice");
    return CORE_EXIT_MISFIT;
  }
  IsingSeriesInit(&run->series, IsingUnitSamples(&run->unit));
  Log(run, "Calyxa Ising core %u.%02u: %s, %u sweeps after %u, %d process%s, %s sweep",
      ISING_CORE_VERSION / 100, ISING_CORE_VERSION % 100, run->name, run->unit.sweeps,
      run->unit.thermalisation, run->processes, run->processes == 1 ? "" : "es",
      IsingLatticeCodeName(&run->lattice));
  ResumeCheckpoint(run);
  ExchangeHalos(run, 0);
  ExchangeHalos(run, 1);
  if (Agree(Crowded(run->processes))) run->spinMs = 0;
  run->checkpointMs =
      run->options.checkpointMinutes * 60000.0 / static_cast<double>(PlatformWaitDivisor());
  run->lastCheckpoint = NowMs();
  code = Sweep(run);
  if (code == CORE_EXIT_FINISHED) code = WriteResult(run);
  return code;
}

int CoreRunUnit(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  UnitRun run;
  MPI_Comm_rank(MPI_COMM_WORLD, &run.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &run.processes);
  int code = Run(&run, argc, argv);
  IsingLatticeFree(&run.lattice);
  if (run.log.open_marker == VARN_FILE_OPEN_MARKER) VarnFileClose(&run.log);
  MPI_Finalize();
  return code;
}
