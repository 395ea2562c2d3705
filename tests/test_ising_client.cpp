// The reference core under the client: RunCore starts it directly and through mpiexec, the
// monitor echoes its progress into the client's log and unitinfo.txt, pauses and resumes it,
// and a stop reaches every process; the stopped unit then ends with the uninterrupted result.
#include "client/status.h"
#include "lib/os_signal.h"
#include "tests/core_support.h"
#include "tests/ising_support.h"

namespace {

using namespace coretest;

// Each test begins with a private copy of the core and one active unit in queue slot 3. The slot
// number, the "03" passed to RunCore and the suffix of the work files must agree.
class IsingClientTest : public CoreDirTest {
 protected:
  void SetUp() override {
    CoreDirTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // set-up would carry on in a directory that may not be ready.
    if (HasFatalFailure()) return;
    WriteFile("ClxCore_a2.exe", ReadFile(CLX_CORE_PROGRAM));
    chmod("ClxCore_a2.exe", 0755);
    workQueue->current = 3;
    workQueue->slots[3] = MakeUnit(0xa2, UNIT_ACTIVE);
    ClearProgress();
  }
  uint32_t Run(int cleanup = 0) { return RunCore("ClxCore_a2.exe", 0xa2, "work/", "03", cleanup); }
  static std::string Result() { return ReadFile("work/wuresults_03.dat"); }
};

TEST_F(IsingClientTest, RunCoreFinishesTheUnitWithOneResultDirectlyAndThroughMpiexec) {
  // The run lengths 4000 and 1000 add up to the 5000 steps the log must report below.
  const std::string unit = isingtest::UnitBytes(64, 2.4, 4000, 1000, 4, 8);
  std::string first;
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    WriteFile("work/wudata_03.dat", unit);
    // Results and progress left by the previous launch would satisfy the checks below even if this
    // run wrote nothing.
    std::remove("work/wuresults_03.dat");
    std::remove(UNIT_INFO_NAME);
    ASSERT_EQ(Run(), 100u) << Log();
    std::string result = Result();
    IsingUnit decoded;
    ASSERT_EQ(IsingUnitDecode(&decoded, unit.data(), unit.size()), 0);
    EXPECT_EQ(
        IsingResultValidate(&decoded, result.data(), result.size(), ISING_JUDGE_SIGMAS, nullptr),
        0);
    // The first launch supplies the reference, so the comparison only starts to tell something
    // from the second launch on.
    if (first.empty()) first = result;
    EXPECT_EQ(result, first) << "four processes under mpiexec give the single process's result";
    std::string log = Log();
    EXPECT_NE(log.find("] Completed 5000 out of 5000 steps  (100%)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Finished the unit: energy "), std::string::npos) << log;
    EXPECT_NE(ReadFile(UNIT_INFO_NAME).find("Progress: 100%"), std::string::npos);
    if (launch.processors > 0) {
      EXPECT_NE(log.find(", 4 processes, "), std::string::npos) << log;
    }
  }
  // Clean-up through the client's launcher.
  ASSERT_EQ(Run(1), 101u);
  EXPECT_FALSE(FileExists("work/wudata_03.dat"));
  EXPECT_FALSE(FileExists("work/wuresults_03.dat"));
  EXPECT_FALSE(FileExists("work/wuinfo_03.dat"));
}

TEST_F(IsingClientTest, MonitorPausesAndResumesTheCoreAndAStopIsResumedToTheSameResult) {
  // The unit must run long enough to be still unfinished when the pause, the resume and the stop
  // arrive.
  const std::string unit = isingtest::UnitBytes(256, 2.1, 3000, 100, 10, 21);
  WriteFile("work/wudata_03.dat", unit);
  ASSERT_EQ(Run(), 100u) << Log();
  const std::string reference = Result();
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    WriteFile("work/wudata_03.dat", unit);
    std::remove("work/wuresults_03.dat");
    // A leftover file would end the wait for "Progress: " at once, before the new core is running.
    std::remove(UNIT_INFO_NAME);
    CoreRun run;
    run.Start("ClxCore_a2.exe", "03");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitFor(UNIT_INFO_NAME, "Progress: ")) << Log();
    // PauseToggle returns 1 for the pause and the resume alike, so the core's own log has to show
    // which took effect. Waiting for "Paused" also keeps the second toggle from overtaking the
    // first.
    ASSERT_EQ(PauseToggle(), 1);
    ASSERT_TRUE(isingtest::WaitForText("work/logfile_03.txt", "Paused\n")) << Log();
    ASSERT_EQ(PauseToggle(), 1);
    ASSERT_TRUE(isingtest::WaitForText("work/logfile_03.txt", "Resumed\n")) << Log();
    EXPECT_EQ(corePaused.load(), 0);
    ASSERT_EQ(SignalCore(VARN_SIGNAL_STOP), 0);
    EXPECT_EQ(run.Finish(), CORE_EXIT_STOPPED) << Log();
    EXPECT_FALSE(FileExists("work/wuresults_03.dat"));
    // The lines the core wrote while paused and at the stop reach the client's log.
    std::string log = Log();
    // The core's log ends its lines with \n, the client's copy with \r\n.
    EXPECT_NE(log.find("] Paused\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Stopping on request at sweep "), std::string::npos) << log;

    // The unit file is not rewritten here: this run continues from the stopped run's checkpoint,
    // and its result must equal the uninterrupted one byte for byte.
    ASSERT_EQ(Run(), 100u) << Log();
    EXPECT_NE(Log().find("] Resuming from the checkpoint at sweep "), std::string::npos);
    EXPECT_EQ(Result(), reference);
  }
}

}  // namespace
