// The reference core program as the client starts it: the physics it measures, the same result
// bit for bit for any number of processes, resuming after every kind of stop, its exit codes,
// clean-up, pause and priority, and its make-unit and inspect commands.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "lib/os_file.h"
#include "lib/os_signal.h"
#include "tests/ising_support.h"

namespace {

using namespace isingtest;

// Each test writes a unit as work/wudata_NN.dat, runs the core on it as a child process, and
// judges the run by its exit code and by the files with the same suffix that it leaves: result,
// checkpoint, log and progress. Runs that must not disturb each other take different suffixes. All
// paths are relative, so SetUp has to create work/ before a test writes its first unit. Exit code
// 100 stands for a finished unit, 102 for a stopped one and 101 for a clean-up.
class CoreProgramTest : public testsupport::TempDirTest {
 protected:
  CoreProgramTest() : TempDirTest("clx-ising", true) {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failure in the base SetUp has
    // to be looked for here before work/ is made.
    if (HasFatalFailure()) return;
    ASSERT_EQ(mkdir("work", 0755), 0);
  }
  // The client's arguments for position `suffix`, at low priority so that a busy machine does
  // not starve the core, followed by `more`.
  static std::vector<std::string> Arguments(const std::string& suffix,
                                            const std::vector<std::string>& more = {}) {
    std::vector<std::string> line = {"-dir", "work/", "-suffix", suffix, "-priority", "96"};
    // The extra arguments go last, so a case can add flags without repeating the common ones. The
    // priority is always passed, so a test of the default priority has to build its own line.
    line.insert(line.end(), more.begin(), more.end());
    return line;
  }
  static IsingResult Result(const std::string& suffix) {
    std::string bytes = ReadFile("work/wuresults_" + suffix + ".dat");
    IsingResult result = {};
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The zeroed result keeps a failed decode from handing back uninitialised fields.
    EXPECT_EQ(IsingResultDecode(&result, bytes.data(), bytes.size()), 0);
    return result;
  }
  std::string Output() { return ReadFile("core_output.txt"); }
};

TEST_F(CoreProgramTest, ResultIsTheSameForAnyNumberOfProcessesAndEitherSweepCode) {
  ASSERT_TRUE(HaveMpiexec()) << "mpiexec is missing (scripts/deps installs MPICH)";
  // 100 x 100: half rows of 50 take one vector group and a tail; 3 processes split 33/33/34.
  const std::string unit = UnitBytes(100, 2.2, 600, 100, 5, 42);
  WriteFile("work/wudata_01.dat", unit);
  ASSERT_EQ(RunCoreProgram(Arguments("01")), 100) << Output();
  // The raw bytes are the reference, not the decoded fields, so error bars and lattice digest have
  // to match to the last bit too. Anything that depends on the process count or the sweep code
  // would show if it reached the record.
  const std::string reference = ReadFile("work/wuresults_01.dat");
  IsingResult decoded;
  ASSERT_EQ(IsingResultDecode(&decoded, reference.data(), reference.size()), 0);
  EXPECT_EQ(decoded.coreVersion, ISING_CORE_VERSION);
  struct Case {
    const char* what;
    int processes;
    std::vector<std::string> more;
  };
  // 0 processes starts the program directly, while 1 goes through mpiexec with a single process;
  // the two are separate ways to start and both have to give the reference.
  const Case cases[] = {{"plain sweep", 0, {"-noassembly"}},
                        {"half the processor", 0, {"-cpu", "50"}},
                        // The client does not range-check the share: 0 still makes progress.
                        {"no share of the processor", 0, {"-cpu", "0"}},
                        {"1 process", 1, {}},
                        {"2 processes", 2, {}},
                        {"3 processes", 3, {}},
                        {"4 processes", 4, {}},
                        {"4 processes, plain sweep", 4, {"-noassembly"}}};
  for (const Case& c : cases) {
    // Without this a run that wrote nothing would pass on the previous case's result.
    std::remove("work/wuresults_01.dat");
    ASSERT_EQ(RunCoreProgram(Arguments("01", c.more), c.processes), 100) << c.what << Output();
    EXPECT_EQ(ReadFile("work/wuresults_01.dat"), reference) << c.what;
    EXPECT_EQ(ReadFile("work/wudata_01.dat"), unit) << c.what << ": the unit stays as it was";
  }
}

TEST_F(CoreProgramTest, MeasurementsAgreeWithTheExactSolution) {
  // 64 x 64, 20000 measured sweeps: the energy and the specific heat agree with the exact
  // values of the 64 x 64 torus, |m| below Tc with Yang's. Above Tc the infinite lattice has no
  // magnetisation, while a finite one keeps |m| of order sqrt(chi T / N). At Tc the time of
  // |m| (about 170 sweeps) asks for bins longer than 16 of them can be: the run says so.
  const uint32_t size = 64;
  const double temperatures[] = {1.8, 2.0, 2.269, 2.6, 3.0};
  std::vector<pid_t> runs;
  for (size_t i = 0; i < 5; ++i) {
    std::string suffix = "0" + std::to_string(i);
    WriteFile("work/wudata_" + suffix + ".dat",
              UnitBytes(size, temperatures[i], 20000, 2000, 2, 1000 + i));
    // All five cores are started before the first is waited for, so they run side by side. Each
    // has its own suffix, 00 to 04, and its own seed, 1000 to 1004.
    runs.push_back(StartCore(Arguments(suffix)));
  }
  for (pid_t run : runs) ASSERT_EQ(WaitCore(run), 100) << Output();
  std::map<double, IsingResult> results;
  // The map is keyed by double, which works because the look-ups below use the very same literals.
  // A temperature spelled differently would quietly insert a zeroed result instead of finding one.
  for (size_t i = 0; i < 5; ++i) results[temperatures[i]] = Result("0" + std::to_string(i));
  // 2.269 is left out: its bins are too short for its error bars to be held against the exact
  // values, and it has its own checks below.
  for (double t : {1.8, 2.0, 2.6, 3.0}) {
    const IsingResult& r = results[t];
    SCOPED_TRACE("T = " + std::to_string(t));
    // With an error of zero the tolerance of three errors below would be zero as well.
    EXPECT_GT(r.energyError, 0.0);
    double energy, specificHeat;
    ASSERT_EQ(IsingTorusExact(size, t, &energy, &specificHeat), 0);
    EXPECT_NEAR(r.energy, energy, 3 * r.energyError);
    EXPECT_NEAR(r.specificHeat, specificHeat, 3 * r.specificHeatError);
    EXPECT_EQ(r.flags, 0u);
    // binLength counts samples and tau counts sweeps. The factor 2 is the interval given to
    // UnitBytes above, and has to change with it.
    EXPECT_GE(double(r.binLength) * 2, ISING_BIN_TAUS * r.tauMagnetisation);
    EXPECT_GE(r.bins, ISING_BINS_MIN);
    if (t < ISING_CRITICAL_TEMPERATURE) {
      EXPECT_NEAR(r.magnetisation, IsingExactMagnetisation(t), 3 * r.magnetisationError);
    } else {
      // Turns the measured susceptibility back into the typical size of the fluctuations of m on N
      // = 64 * 64 = 4096 sites.
      double finite = std::sqrt(r.susceptibility * t / (size * size));
      EXPECT_LT(r.magnetisation, 3 * finite);
      // The bound above comes from the run's own susceptibility and would grow with a wrong one;
      // this one is fixed.
      EXPECT_LT(r.magnetisation, 0.1);
    }
  }
  // 20000 sweeps at interval 2 are 10000 samples, so 16 bins hold 625 samples or 1250 sweeps each.
  // Twenty times a tau of about 170 asks for 3400, hence the flag and the smallest number of bins.
  EXPECT_EQ(results[2.269].flags, ISING_TOO_SHORT);
  EXPECT_EQ(results[2.269].bins, ISING_BINS_MIN);
  EXPECT_GT(results[2.269].tauMagnetisation, 100);
  // The susceptibility and the specific heat peak near Tc.
  for (double t : {1.8, 2.0, 2.6, 3.0}) {
    // The susceptibility diverges at Tc as a power and so stands out by a clear factor, while the
    // specific heat grows only like a logarithm and is merely asked to be larger.
    EXPECT_GT(results[2.269].susceptibility, 3 * results[t].susceptibility) << t;
    EXPECT_GT(results[2.269].specificHeat, results[t].specificHeat) << t;
  }
}

// A long enough unit that every stop comes in the middle.
class ResumeTest : public CoreProgramTest {
 protected:
  void SetUp() override {
    CoreProgramTest::SetUp();
    unit_ = UnitBytes(64, 2.1, 50000, 1000, 10, 77);
  }
  // The result of the unit run without interruption.
  std::string Uninterrupted() {
    // Suffix 09 keeps the files of this run apart from those of the interrupted unit, 03. The
    // results can still be compared byte for byte, since they depend on the unit and not on its
    // suffix.
    WriteFile("work/wudata_09.dat", unit_);
    EXPECT_EQ(RunCoreProgram(Arguments("09")), 100) << Output();
    return ReadFile("work/wuresults_09.dat");
  }
  std::string unit_;
};

TEST_F(ResumeTest, EveryStopResumesToTheUninterruptedResult) {
  const std::string reference = Uninterrupted();
  // Guards the comparisons below: an empty reference could otherwise equal another result that is
  // missing.
  ASSERT_EQ(reference.size(), ISING_RESULT_BYTES);
  struct Case {
    const char* what;
    std::vector<std::string> more;
    // Stops the core `core` (whose lifeline is `lifeline`); returns the exit code expected.
    std::function<int(pid_t core, pid_t lifeline)> stop;
  };
  const Case cases[] = {
      {"signal 2",
       {},
       [](pid_t core, pid_t) {
         EXPECT_EQ(VarnSignal(uint64_t(core), VARN_SIGNAL_STOP), 0);
         return 102;
       }},
      {"lifeline gone",
       {},
       [](pid_t, pid_t lifeline) {
         kill(lifeline, SIGKILL);
         // A killed child stays a zombie and keeps its process id until its parent reaps it, so
         // without this wait the lifeline could still seem to exist.
         waitpid(lifeline, nullptr, 0);
         return 102;
       }},
      // Periodic checkpoints every 100 ms; the kill leaves no chance to write one at the end.
      {"SIGKILL",
       {"-checkpoint", "1"},
       [](pid_t core, pid_t) {
         // The kill must not come before a checkpoint has been written, or there would be nothing
         // to resume from.
         EXPECT_TRUE(WaitForText("work/logfile_03.txt", "Writing local files"));
         kill(core, SIGKILL);
         return 128 + SIGKILL;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("work/wudata_03.dat", unit_);
    // The log of the previous case already holds "(1%)"; left in place, it would end the wait
    // below before the new core has done any sweeps.
    std::remove("work/logfile_03.txt");
    // The lifeline is a child that does nothing but sleep. It leaves by _exit so that it never
    // runs the test program's own exit handlers or flushes its copied buffers.
    pid_t lifeline = fork();
    if (lifeline == 0) {
      pause();
      _exit(0);
    }
    std::vector<std::string> more = c.more;
    more.insert(more.end(), {"-lifeline", std::to_string(lifeline)});
    pid_t core = StartCore(Arguments("03", more));
    ASSERT_TRUE(WaitForText("work/logfile_03.txt", "(1%)")) << Output();
    int expected = c.stop(core, lifeline);
    ASSERT_EQ(WaitCore(core), expected) << Output();
    kill(lifeline, SIGKILL);
    waitpid(lifeline, nullptr, 0);
    // A stopped unit may leave a checkpoint but no result, which would pass for a finished one.
    EXPECT_FALSE(FileExists("work/wuresults_03.dat"));
    ASSERT_TRUE(FileExists("work/checkpoint_03.dat"));

    ASSERT_EQ(RunCoreProgram(Arguments("03")), 100) << Output();
    std::string log = ReadFile("work/logfile_03.txt");
    EXPECT_NE(log.find("Resuming from the checkpoint at sweep "), std::string::npos) << log;
    // Starting again from sweep 0 would give the right result as well, so the comparison with the
    // reference cannot tell that the progress was lost. Only the log can.
    EXPECT_EQ(log.find("Resuming from the checkpoint at sweep 0\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile("work/wuresults_03.dat"), reference);
    EXPECT_FALSE(FileExists("work/checkpoint_03.dat")) << "a finished unit keeps no checkpoint";
    // The next case uses the same suffix and expects to find no result after its stop.
    std::remove("work/wuresults_03.dat");
  }
}

TEST_F(ResumeTest, DamagedCheckpointIsIgnoredAndTheUnitRunsAgainFromTheStart) {
  const std::string reference = Uninterrupted();
  WriteFile("work/wudata_03.dat", unit_);
  pid_t core = StartCore(Arguments("03"));
  ASSERT_TRUE(WaitForText("work/logfile_03.txt", "(1%)"));
  VarnSignal(uint64_t(core), VARN_SIGNAL_STOP);
  ASSERT_EQ(WaitCore(core), 102);
  std::string checkpoint = ReadFile("work/checkpoint_03.dat");
  // One bit in the middle leaves the length and the beginning of the file as they were, so the
  // damage has to be found by checking the contents.
  checkpoint[checkpoint.size() / 2] ^= 1;
  WriteFile("work/checkpoint_03.dat", checkpoint);
  ASSERT_EQ(RunCoreProgram(Arguments("03")), 100);
  // The matching result alone would not show why the unit ran again; the log has to name the
  // damage.
  EXPECT_NE(ReadFile("work/logfile_03.txt").find("The checkpoint is damaged"), std::string::npos);
  EXPECT_EQ(ReadFile("work/wuresults_03.dat"), reference);
}

TEST_F(CoreProgramTest, EveryRefusalEndsWithItsExitCodeAndLeavesTheUnitAlone) {
  ASSERT_TRUE(HaveMpiexec());
  const std::string good = UnitBytes(16, 2.0, 20, 0, 1, 3);
  // Reseals a changed unit, so that only the change is wrong.
  auto sealed = [](std::string bytes) {
    // The record is 40 bytes of parameters followed by their digest. The lambda takes its argument
    // by value, so the unit passed in stays unsealed.
    IsingDigest(reinterpret_cast<uint8_t*>(&bytes[40]), bytes.data(), 40);
    return bytes;
  };
  struct Case {
    const char* what;
    bool write;  // write `unit` as work/wudata_05.dat
    std::string unit;
    std::vector<std::string> arguments;
    int processes;
    int expected;
  };
  std::string later = good, odd = good, flipped = good;
  // The numbers are stored high byte first: byte 7 is the low byte of the version, raised to 2,
  // and byte 11 that of the side, lowered from 16 to 15. Byte 33 lies in the seed, and that unit
  // is not resealed, so its checksum is what fails.
  later[7] = 2;
  odd[11] = 15;
  flipped[33] ^= 1;
  const std::vector<std::string> normal = {"-dir", "work/", "-suffix", "05"};
  // Each case is wrong in one way only, so that its code shows which check refused it. The suffix
  // "/." has the right length and fails for its characters; the 60 letters x have the length of a
  // unit and fail for their contents; the later version is sealed, so 110 cannot be mistaken for
  // the checksum's 113.
  const Case cases[] = {
      {"unknown argument", true, good, {"-dir", "work/", "-suffix", "05", "-bogus"}, 0, 115},
      {"suffix of one digit", true, good, {"-dir", "work/", "-suffix", "5"}, 0, 115},
      {"suffix climbing out", true, good, {"-dir", "work/", "-suffix", "/."}, 0, 115},
      {"no -dir", true, good, {"-suffix", "05"}, 0, 115},
      {"-cpu without its value", true, good, {"-dir", "work/", "-suffix", "05", "-cpu"}, 0, 115},
      {"-checkpoint not a number",
       true,
       good,
       {"-dir", "work/", "-suffix", "05", "-checkpoint", "x"},
       0,
       115},
      {"unknown argument under mpiexec",
       true,
       good,
       {"-dir", "work/", "-suffix", "05", "-bogus"},
       2,
       115},
      {"no work file", false, "", normal, 0, 116},
      {"no work file under mpiexec", false, "", normal, 2, 116},
      {"empty work file", true, "", normal, 0, 111},
      {"text instead of a unit", true, std::string(60, 'x'), normal, 0, 111},
      {"unit one byte long", true, good + "x", normal, 0, 111},
      {"unit of a later version", true, sealed(later), normal, 0, 110},
      {"changed unit", true, flipped, normal, 0, 113},
      {"odd side", true, sealed(odd), normal, 0, 112},
      {"more processes than rows", true, UnitBytes(4, 2.0, 20, 0, 1, 3), normal, 5, 97},
  };
  for (const Case& c : cases) {
    std::remove("work/wudata_05.dat");
    if (c.write) WriteFile("work/wudata_05.dat", c.unit);
    EXPECT_EQ(RunCoreProgram(c.arguments, c.processes), c.expected) << c.what << Output();
    // This cuts both ways: a refused unit is still there, and a missing one has not been created.
    EXPECT_EQ(FileExists("work/wudata_05.dat"), c.write) << c.what;
    if (c.write) {
      EXPECT_EQ(ReadFile("work/wudata_05.dat"), c.unit) << c.what;
    }
    EXPECT_FALSE(FileExists("work/wuresults_05.dat")) << c.what;
  }
  // A work file that cannot be read.
  ASSERT_EQ(mkdir("work/wudata_06.dat", 0755), 0);
  // A directory in place of the file makes reading fail even for root, whom permission bits would
  // not stop.
  EXPECT_EQ(RunCoreProgram({"-dir", "work/", "-suffix", "06"}), 117);
  // A result that cannot be written is no finished unit; the unit runs again once it can be.
  WriteFile("work/wudata_07.dat", good);
  ASSERT_EQ(mkdir("work/wuresults_07.dat", 0755), 0);
  EXPECT_EQ(RunCoreProgram({"-dir", "work/", "-suffix", "07"}), 117);
  EXPECT_NE(ReadFile("work/logfile_07.txt").find("Could not write the result"), std::string::npos);
  // rmdir succeeds only on an empty directory, so this also shows that the failed write left
  // nothing inside.
  ASSERT_EQ(rmdir("work/wuresults_07.dat"), 0);
  EXPECT_EQ(RunCoreProgram({"-dir", "work/", "-suffix", "07"}), 100);
}

TEST_F(CoreProgramTest, CleanUpRemovesThisUnitsFilesOnly) {
  for (const char* name : {"wudata_07.dat", "wuresults_07.dat", "wuinfo_07.dat",
                           "checkpoint_07.dat", "wudata_08.dat", "logfile_07.txt"})
    WriteFile(std::string("work/") + name, "x");
  // The files hold a single "x", so a clean-up must not depend on a readable unit. It also has to
  // accept the other arguments a client passes; process 1 always exists and serves as a living
  // lifeline.
  EXPECT_EQ(RunCoreProgram(Arguments("07", {"-cleanup", "-lifeline", "1", "-version", "610"})),
            101);
  for (const char* name :
       {"wudata_07.dat", "wuresults_07.dat", "wuinfo_07.dat", "checkpoint_07.dat"})
    EXPECT_FALSE(FileExists(std::string("work/") + name)) << name;
  // The client removes the log itself; another unit's files stay.
  EXPECT_TRUE(FileExists("work/logfile_07.txt"));
  EXPECT_TRUE(FileExists("work/wudata_08.dat"));
  // A clean-up of a unit without files is done as well.
  EXPECT_EQ(RunCoreProgram(Arguments("07", {"-cleanup"})), 101);
}

TEST_F(CoreProgramTest, PauseHoldsTheSweepsAndPriorityIsNeverRaised) {
  struct Case {
    const char* what;
    std::vector<std::string> priority;
    int policy;  // expected when the test itself runs in the normal class
    int nice;
  };
  // A nice value of -1 means that none is checked, as the idle class is what counts there.
  const Case cases[] = {{"no priority: idle", {}, SCHED_IDLE, -1},
                        {"low", {"-priority", "96"}, SCHED_OTHER, 19}};
  // Children inherit the scheduling class. If the test itself runs idle, the core has to stay idle
  // in both cases, even when asked for a merely low priority.
  bool startedIdle = sched_getscheduler(0) == SCHED_IDLE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 400000 sweeps, so that the unit is still far from done when the pauses and the stop arrive.
    WriteFile("work/wudata_02.dat", UnitBytes(64, 2.5, 400000, 0, 10, 5));
    std::remove("work/logfile_02.txt");
    // Arguments() would add -priority and spoil the case without one.
    std::vector<std::string> line = {"-dir", "work/", "-suffix", "02", "-verbose"};
    line.insert(line.end(), c.priority.begin(), c.priority.end());
    pid_t core = StartCore(line);
    // By the first progress line the core has begun its sweeps, so its priority is settled and can
    // be read.
    ASSERT_TRUE(WaitForText("work/logfile_02.txt", "(1%)")) << Output();
    EXPECT_EQ(sched_getscheduler(core), startedIdle ? SCHED_IDLE : c.policy);
    if (c.nice >= 0 && !startedIdle) {
      EXPECT_EQ(getpriority(PRIO_PROCESS, core), c.nice);
    }

    // The same signal pauses and resumes, so its meaning depends on the state the core is in. Each
    // one is therefore followed by a wait for its line in the log before the next is sent.
    ASSERT_EQ(VarnSignal(uint64_t(core), VARN_SIGNAL_TOGGLE), 0);
    ASSERT_TRUE(WaitForText("work/logfile_02.txt", "Paused\n"));
    // The progress file serves as the clock: it is read once the pause has been logged and must
    // not change over the next 300 ms.
    std::string before = ReadFile("work/wuinfo_02.dat");
    usleep(300 * 1000);
    EXPECT_EQ(ReadFile("work/wuinfo_02.dat"), before) << "no sweeps while paused";
    ASSERT_EQ(VarnSignal(uint64_t(core), VARN_SIGNAL_TOGGLE), 0);
    ASSERT_TRUE(WaitForText("work/logfile_02.txt", "Resumed\n"));
    // A stop while paused is taken at once.
    ASSERT_EQ(VarnSignal(uint64_t(core), VARN_SIGNAL_TOGGLE), 0);
    ASSERT_TRUE(WaitForText("work/logfile_02.txt", "Paused\n", 2));
    ASSERT_EQ(VarnSignal(uint64_t(core), VARN_SIGNAL_STOP), 0);
    EXPECT_EQ(WaitCore(core), 102);
    // The next case runs the same unit under the same suffix and would resume from this checkpoint
    // instead of starting afresh.
    std::remove("work/checkpoint_02.dat");
  }
}

TEST_F(CoreProgramTest, MakeUnitAndInspectShowWhatTheFilesHold) {
  ASSERT_EQ(RunCoreProgram({"make-unit", "--size", "32", "--temperature", "2.5", "--sweeps", "400",
                            "--thermalise", "400", "--interval", "4", "--seed", "11", "--out",
                            "work/wudata_04.dat"}),
            0);
  EXPECT_EQ(Output(), "") << "a seed given is not printed";
  std::string bytes = ReadFile("work/wudata_04.dat");
  IsingUnit unit;
  ASSERT_EQ(IsingUnitDecode(&unit, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(unit.size, 32u);
  EXPECT_EQ(unit.sweeps, 400u);
  EXPECT_EQ(unit.thermalisation, 400u);
  EXPECT_EQ(unit.interval, 4u);
  EXPECT_EQ(unit.seed, 11u);
  // 2.5 is exact in binary, and the record keeps the whole double, so plain equality is right.
  EXPECT_EQ(unit.temperature, 2.5);
  ASSERT_EQ(RunCoreProgram({"inspect", "work/wudata_04.dat"}), 0);
  EXPECT_NE(Output().find("unit Ising 32x32 T=2.5000 seed 11\n"), std::string::npos) << Output();

  ASSERT_EQ(RunCoreProgram(Arguments("04")), 100);
  // Clears what earlier commands printed, so that the lines looked for below can only come from
  // this one.
  std::remove("core_output.txt");
  ASSERT_EQ(RunCoreProgram({"inspect", "work/wuresults_04.dat", "--unit", "work/wudata_04.dat"}),
            0);
  // 800 sweeps are the 400 of thermalisation and the 400 measured; at interval 4 the latter give
  // 100 samples.
  for (const char* line :
       {"sweeps 800\n", "samples 100\n", "energy -", "(exact (32 x 32 torus) -1.1", "valid yes\n"})
    EXPECT_NE(Output().find(line), std::string::npos) << line << " in " << Output();

  // Against another unit the result is no answer.
  ASSERT_EQ(RunCoreProgram({"make-unit", "--size", "32", "--temperature", "2.5", "--seconds", "1",
                            "--rate", "1e6", "--seed", "12", "--out", "other.dat"}),
            0);
  std::remove("core_output.txt");
  // A result that does not fit the unit is reported as an answer, "valid no", and also through the
  // exit code, so a script need not read the text.
  EXPECT_EQ(RunCoreProgram({"inspect", "work/wuresults_04.dat", "--unit", "other.dat"}), 1);
  EXPECT_NE(Output().find("valid no\n"), std::string::npos);

  // Without --seed the seed comes from the system's random source and is printed; --auto makes
  // the unit the server would.
  uint64_t seeds[2];
  // Two rounds with the same command line, so that the two seeds can be compared afterwards.
  for (uint64_t& seed : seeds) {
    std::remove("core_output.txt");
    ASSERT_EQ(RunCoreProgram({"make-unit", "--size", "64", "--temperature", "2.269", "--sweeps",
                              "500", "--auto", "--out", "auto.dat"}),
              0);
    std::string printed = Output();
    // rfind from position 0 tests for a prefix. The output has to begin with the seed, which is
    // why the old output is removed first; the + 5 below skips "seed ".
    ASSERT_EQ(printed.rfind("seed ", 0), 0u) << printed;
    seed = std::strtoull(printed.c_str() + 5, nullptr, 10);
    std::string made = ReadFile("auto.dat");
    ASSERT_EQ(IsingUnitDecode(&unit, made.data(), made.size()), 0);
    EXPECT_EQ(unit.seed, seed);
    IsingUnit chosen;
    // 1000 and 10 are the thermalisation and interval the command uses when they are not given.
    // The 500 sweeps asked for are far too few here: 32 bins of 20 times an autocorrelation time
    // above 174 need more than 111360, so a command that ignored --auto would be noticed.
    ASSERT_EQ(IsingUnitChoose(&chosen, 64, 2.269, 500, 1000, 10, seed), 0);
    EXPECT_EQ(unit.sweeps, chosen.sweeps);
    EXPECT_EQ(unit.thermalisation, chosen.thermalisation);
    EXPECT_NE(printed.find("sweeps " + std::to_string(chosen.sweeps) + " after "),
              std::string::npos);
  }
  EXPECT_NE(seeds[0], seeds[1]);

  struct Case {
    std::vector<std::string> arguments;
    int expected;
  };
  // Exit code 2 is for a command line that makes no sense, including a side that is odd or
  // negative or a unit without a length; 1 is for a file that cannot be written, read or
  // recognised.
  const Case refusals[] = {
      {{"make-unit", "--size", "31", "--temperature", "2", "--sweeps", "100", "--out", "x"}, 2},
      {{"make-unit", "--size", "32", "--temperature", "2", "--out", "x"}, 2},
      {{"make-unit", "--size", "-32", "--temperature", "2", "--sweeps", "100", "--out", "x"}, 2},
      {{"make-unit", "--size", "32", "--temperature", "2", "--sweeps", "100", "--out", "missing/x"},
       1},
      {{"inspect"}, 2},
      {{"inspect", "missing.dat"}, 1},
      {{"inspect", "work/logfile_04.txt"}, 1},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(RunCoreProgram(c.arguments), c.expected) << c.arguments[0] << " " << c.arguments[1];
  }
  // "x" is the output named by the commands refused with 2; a refusal must not leave a file
  // behind.
  EXPECT_FALSE(FileExists("x"));
}

}  // namespace
