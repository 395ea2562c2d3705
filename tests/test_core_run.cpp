// Core launch: the command line, the start directly and through mpiexec, the child's
// surroundings, exit codes, signals through the core's semaphores, and the clean-up run.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>

#include "core_support.h"
#include "lib/os_signal.h"

using namespace coretest;

namespace {

// The id goes into the name as 16 upper-case hex digits padded with zeros, so the decimal text is
// parsed first: "4660" with "SIGTERM" gives "/0000000000001234-SIGTERM". std::stoull throws on an
// empty string, so a core report without a pid fails the test here.
std::string SemaphoreName(const std::string& pid, const char* kind) {
  char name[64];
  snprintf(name, sizeof(name), "/%016llX-%s", std::stoull(pid), kind);
  return name;
}

bool SemaphoreExists(const std::string& name) {
  // With flags 0 sem_open opens an existing name and does not create one, so the check itself
  // leaves nothing behind. sem_close drops this process's handle only; the name lives on until it
  // is unlinked.
  sem_t* handle = sem_open(name.c_str(), 0);
  if (handle == SEM_FAILED) return false;
  sem_close(handle);
  return true;
}

struct LineCase {
  const char* name;
  // A function pointer takes only lambdas without captures, so a setup works by changing global
  // settings, and these have to be put back after the row.
  void (*setup)();
  int cleanup;
  const char* expected;  // "P" stands for the client's process id
};

class CommandLineTest : public CoreDirTest {};

TEST_F(CommandLineTest, EachPieceInItsPlace) {
  // The order of the options is checked along with their presence. Processors 2 and, in the last
  // row, 1 both give "-np 4": the setting picks mpiexec but is not the number of ranks. "-verbose"
  // starts at verbosity 5.
  const LineCase cases[] = {
      {"defaults", [] {}, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -lifeline P -version 610"},
      {"smp", [] { clientSettings.processors = 2; }, 0,
       "mpiexec -np 4 -host 127.0.0.1 ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 "
       "-lifeline P -version 610"},
      {"cleanup", [] {}, 1,
       "ClxCore_a2.exe -dir work/ -suffix 03 -cleanup -checkpoint 15 -lifeline P -version 610"},
      {"no checkpoint", [] { clientSettings.checkpointMinutes = 0; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -lifeline P -version 610"},
      {"priority", [] { clientSettings.corePriority = 96; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -priority 96 -checkpoint 15 -lifeline P -version 610"},
      {"cpu", [] { clientSettings.cpuUsage = 50; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -cpu 50 -checkpoint 15 -lifeline P -version 610"},
      {"noassembly", [] { clientSettings.disableAssembly = true; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -noassembly -checkpoint 15 -lifeline P -version 610"},
      {"notermcheck", [] { restartWithoutTermCheck = 1; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -notermcheck -lifeline P -version 610"},
      {"service", [] { serviceMode = true; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -service -lifeline P -version 610"},
      {"forceasm", [] { forceAssembly = true; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -forceasm -lifeline P -version 610"},
      {"art", [] { artFlag = true; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -art -lifeline P -version 610"},
      {"verbose at 5", [] { verbosity = 5; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -verbose -lifeline P -version 610"},
      {"not verbose at 4", [] { verbosity = 4; }, 0,
       "ClxCore_a2.exe -dir work/ -suffix 03 -checkpoint 15 -lifeline P -version 610"},
      {"all, in order",
       [] {
         clientSettings.processors = 1;
         clientSettings.corePriority = 96;
         // Zero CPU usage is a value and is written as "-cpu 0", whereas zero checkpoint minutes
         // drops its option. The unset state behind the first row must therefore be something
         // other than zero.
         clientSettings.cpuUsage = 0;
         clientSettings.disableAssembly = true;
         clientSettings.checkpointMinutes = 30;
         restartWithoutTermCheck = 1;
         serviceMode = forceAssembly = artFlag = true;
         verbosity = 9;
       },
       1,
       "mpiexec -np 4 -host 127.0.0.1 ClxCore_a2.exe -dir work/ -suffix 03 -cleanup -priority 96 "
       "-cpu 0 -noassembly -checkpoint 30 -notermcheck -service -forceasm -art -verbose "
       "-lifeline P -version 610"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    char line[CORE_COMMAND_SIZE];
    CoreCommandLine(line, "ClxCore_a2.exe", "work/", "03", c.cleanup);
    std::string expected = c.expected;
    // The client's id is known only at run time. The search text is 10 characters long, matching
    // the count replaced. In a row without it find would give npos and replace would throw.
    expected.replace(expected.find("lifeline P"), 10, "lifeline " + Pid());
    EXPECT_EQ(line, expected);
    // Each row expects its own setting and nothing else, so the globals must be fresh: without
    // this pair "cleanup" would still show the mpiexec of "smp". The order matters too, because
    // gtest calls TearDown once more after the body and needs a set-up fixture then.
    TearDown();
    SetUp();
  }
}

TEST_F(CommandLineTest, NoTermCheckOnExactlyOneStart) {
  restartWithoutTermCheck = 1;
  char first[CORE_COMMAND_SIZE], second[CORE_COMMAND_SIZE];
  // Building a line uses up the flag: the first call writes the option and resets the flag to 0,
  // so the second call no longer sees it. A caller that builds a line without starting a core
  // would lose the option for the real start.
  CoreCommandLine(first, "ClxCore_a2.exe", "work/", "03", 0);
  CoreCommandLine(second, "ClxCore_a2.exe", "work/", "03", 0);
  EXPECT_NE(std::string(first).find(" -notermcheck"), std::string::npos);
  EXPECT_EQ(std::string(second).find(" -notermcheck"), std::string::npos);
  EXPECT_EQ(restartWithoutTermCheck.load(), 0);

  // The same through real starts: the core sees the flag once.
  Plan("report;exit:100");
  restartWithoutTermCheck = 1;
  ASSERT_EQ(RunCore("ClxCore_a2.exe", 0xa2, "work/", "03", 0), 100u);
  EXPECT_NE(ReadReport("work/core_report_03.txt")["args"].find("-notermcheck"), std::string::npos);
  // The second start must write a new report. If the first one were still lying there, its
  // arguments would contain the flag and the last check would fail.
  ASSERT_EQ(RunCore("ClxCore_a2.exe", 0xa2, "work/", "03", 0), 100u);
  EXPECT_EQ(ReadReport("work/core_report_03.txt")["args"].find("-notermcheck"), std::string::npos);
}

TEST_F(CommandLineTest, ForceAssemblyIsRemembered) {
  // Cleared first so that the 1 checked below can come only from building the line.
  assemblyForced = 0;
  forceAssembly = true;
  char line[CORE_COMMAND_SIZE];
  CoreCommandLine(line, "ClxCore_a2.exe", "work/", "03", 0);
  EXPECT_EQ(assemblyForced.load(), 1);
}

TEST_F(CommandLineTest, LongLineIsCutTo786Characters) {
  // The program name alone overfills the line: its last 14 characters are cut, and with them every
  // option that would follow. The cut line still ends in a terminator, or strlen would not stop at
  // 786.
  std::string program(800, 'x');
  char line[CORE_COMMAND_SIZE];
  CoreCommandLine(line, program.c_str(), "work/", "03", 0);
  EXPECT_EQ(strlen(line), 786u);
  EXPECT_EQ(std::string(line), program.substr(0, 786));
}

class RunCoreTest : public CoreDirTest {};

TEST_F(RunCoreTest, NormalRunLogsAndRunsTheCoreAsTheLineSays) {
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    // Any verbosity from 5 up puts "-verbose" on the line, which is why the option appears in the
    // arguments expected below.
    verbosity = 8;
    Plan("report;log:Hello from the core;exit:100");
    EXPECT_EQ(RunCore("ClxCore_a2.exe", 0xa2, "work/", "03", 0), 100u);
    EXPECT_EQ(coreRunning.load(), 0);

    // These are the arguments without the program name. The core must see the same ones on both
    // launches; the mpiexec part shows up only in the logged line.
    std::string tail =
        "-dir work/ -suffix 03 -checkpoint 15 -verbose -lifeline " + Pid() + " -version 610";
    std::map<std::string, std::string> facts = ReadReport("work/core_report_03.txt");
    EXPECT_EQ(facts["args"], tail);
    EXPECT_EQ(facts["policy"], "idle");
    std::string log = Log();
    std::string logged = launch.processors ? "mpiexec -np 4 -host 127.0.0.1 ClxCore_a2.exe " + tail
                                           : "ClxCore_a2.exe " + tail;
    EXPECT_NE(log.find("- Calling '" + logged + "'\n\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Working on Unit 03 ["), std::string::npos);
    EXPECT_NE(log.find("] + Working ...\r\n"), std::string::npos);
    EXPECT_NE(log.find("] Hello from the core\r\n"), std::string::npos) << log;
    // Through mpiexec the core is a process below the one the client starts, so its own pid is
    // compared only after a direct start. The id is still readable here although coreRunning is
    // back to 0.
    if (!launch.processors) {
      EXPECT_EQ(std::to_string(coreProcessId.load()), facts["pid"]);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(RunCoreTest, ChildStartsCleanWhateverTheClientHolds) {
  // The client blocks and ignores signals and holds descriptors that a core must not inherit.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  // A blocked mask and ignored signals survive both fork and exec. Unless the start resets them, a
  // core would inherit them and never react to a plain SIGTERM or SIGINT.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {
  }, oldInt{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGPIPE, &ignore, &oldPipe);
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  // The descriptor must lie above the three standard ones. Otherwise the "0,1,2" expected from the
  // core could not show that it was closed.
  ASSERT_GE(leaked, 3);

  Plan("report;exit:100");
  EXPECT_EQ(RunCore("ClxCore_a2.exe", 0xa2, "work/", "03", 0), 100u);
  std::map<std::string, std::string> facts = ReadReport("work/core_report_03.txt");
  EXPECT_EQ(facts["pgid"], facts["pid"]) << "leads a process group of its own";
  EXPECT_NE(facts["pgid"], std::to_string(getpgrp()));
  EXPECT_EQ(facts["blocked"], "");
  EXPECT_EQ(facts["sigint"], "default");
  EXPECT_EQ(facts["sigpipe"], "default");
  EXPECT_EQ(facts["fds"], "0,1,2");
  EXPECT_EQ(facts["stdin"], "null");
  EXPECT_EQ(facts["policy"], "idle");

  // Mask and signal actions belong to the whole test process, so they are put back for the tests
  // that run after this one.
  close(leaked);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(RunCoreTest, TerminalCtrlCDoesNotReachTheCore) {
  // The test leads its own process group, as a client in a terminal does, and ignores SIGINT
  // itself; Ctrl-C goes to that whole group.
  setpgid(0, 0);
  struct sigaction ignore {
  }, old{};
  // Without this the test would be killed by its own signal. The core does not share the
  // protection, since it starts with SIGINT at its default: a signal that reached it after a
  // direct start would give 128 + 2 = 130 instead of 100.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old);
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    Plan("report;wait:go;exit:100");
    CoreRun run;
    run.Start("ClxCore_a2.exe", "03");
    // The report proves that the core is running before the signal goes out. The core then waits
    // for the file "go", so it cannot finish before the signal has been sent.
    ASSERT_TRUE(WaitFor("work/core_report_03.txt"));
    kill(0, SIGINT);
    WriteFile("go", "");
    EXPECT_EQ(run.Finish(), 100u);
    TearDown();
    SetUp();
  }
  sigaction(SIGINT, &old, nullptr);
}

struct ExitCase {
  const char* name;
  const char* plan;
  const char* program;
  uint32_t expected;
  bool directOnly;  // mpiexec reports a missing program or a killed rank in its own way
};

TEST_F(RunCoreTest, ExitCodesComeBack) {
  // Exit code 0 comes back as 99, the same number as a program that could not be started, so it
  // never looks like a result. An exit status keeps only its low 8 bits, which turns -1 into 255.
  // A core killed by a signal gives 128 plus the signal number, here 137.
  const ExitCase cases[] = {
      {"finished", "exit:100", "ClxCore_a2.exe", 100, false},
      {"zero reads as start failure", "exit:0", "ClxCore_a2.exe", 99, false},
      {"stopped", "exit:102", "ClxCore_a2.exe", 102, false},
      {"finished without mark", "exit:114", "ClxCore_a2.exe", 114, false},
      {"minus one", "exit:-1", "ClxCore_a2.exe", 255, false},
      {"killed by signal 9", "kill:9", "ClxCore_a2.exe", 128 + 9, true},
      {"no program", "exit:100", "ClxCore_ff.exe", 99, true},
  };
  for (const Launch& launch : kLaunches) {
    ASSERT_TRUE(Use(launch));
    for (const ExitCase& c : cases) {
      if (launch.processors && c.directOnly) continue;
      SCOPED_TRACE(std::string(launch.name) + ": " + c.name);
      Plan(c.plan);
      EXPECT_EQ(RunCore(c.program, 0xa2, "work/", "03", 0), c.expected);
    }
  }
}

TEST_F(RunCoreTest, MpiexecThatCannotFindTheCoreIsAFailure) {
  ASSERT_TRUE(Use(kLaunches[1]));
  uint32_t code = RunCore("ClxCore_ff.exe", 0xff, "work/", "03", 0);
  // The number is mpiexec's own choice, so the test only rules out the two values that could pass
  // for success.
  EXPECT_NE(code, 100u);
  EXPECT_NE(code, 0u);
}

TEST_F(RunCoreTest, StopThroughTheCoresSemaphoreAndItsPairIsGoneAfterwards) {
  // The stop sent to the core's own id, and through SignalCore, which finds the core below
  // mpiexec.
  struct Sender {
    const char* name;
    int (*send)(uint64_t corePid);
  };
  const Sender senders[] = {
      {"to the core's id", [](uint64_t pid) { return VarnSignal(pid, VARN_SIGNAL_STOP); }},
      {"SignalCore", [](uint64_t) { return SignalCore(VARN_SIGNAL_STOP); }},
  };
  for (const Launch& launch : kLaunches) {
    for (const Sender& sender : senders) {
      SCOPED_TRACE(std::string(launch.name) + ", " + sender.name);
      ASSERT_TRUE(Use(launch));
      Plan("report;hold");
      CoreRun run;
      run.Start("ClxCore_a2.exe", "03");
      ASSERT_TRUE(WaitFor("work/core_report_03.txt"));
      ASSERT_TRUE(run.Started());
      std::string pid = ReadReport("work/core_report_03.txt")["pid"];
      // The pair is checked before the stop as well, so that its absence afterwards means it was
      // removed and not that it never existed.
      EXPECT_TRUE(SemaphoreExists(SemaphoreName(pid, "SIGTERM")));
      EXPECT_TRUE(SemaphoreExists(SemaphoreName(pid, "SIGINT")));
      EXPECT_EQ(sender.send(std::stoull(pid)), 0);
      EXPECT_EQ(run.Finish(), CORE_EXIT_STOPPED);
      EXPECT_FALSE(SemaphoreExists(SemaphoreName(pid, "SIGTERM")));
      EXPECT_FALSE(SemaphoreExists(SemaphoreName(pid, "SIGINT")));
      // With the core and its semaphores gone, a signal to the old id must report failure instead
      // of seeming to arrive.
      EXPECT_EQ(VarnSignal(std::stoull(pid), VARN_SIGNAL_STOP), -1);
      TearDown();
      SetUp();
    }
  }
}

TEST_F(RunCoreTest, Signal15PausesAndResumes) {
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    ASSERT_TRUE(Use(launch));
    Plan("report;wait:go;log:after go;exit:100");
    CoreRun run;
    run.Start("ClxCore_a2.exe", "03");
    ASSERT_TRUE(WaitFor("work/core_report_03.txt"));
    uint64_t pid = std::stoull(ReadReport("work/core_report_03.txt")["pid"]);
    ASSERT_EQ(VarnSignal(pid, VARN_SIGNAL_TOGGLE), 0);
    ASSERT_TRUE(WaitFor("work/core_state_03.txt", "paused"));
    WriteFile("go", "");
    // The core has seen "go" and its pause holds it.
    ASSERT_TRUE(WaitFor("work/core_held_03.txt", "go"));
    EXPECT_EQ(run.done.load(), 0);
    ASSERT_EQ(VarnSignal(pid, VARN_SIGNAL_TOGGLE), 0);
    EXPECT_TRUE(WaitFor("work/core_state_03.txt", "running"));
    EXPECT_EQ(run.Finish(), 100u);
    EXPECT_NE(ReadFile("work/logfile_03.txt").find("after go"), std::string::npos);
    TearDown();
    SetUp();
  }
}

TEST_F(RunCoreTest, CoreLogIsDeletedBeforeEachStart) {
  WriteFile("work/logfile_03.txt", "Left over from the last run\n");
  // The plan has no log step, so the core writes no log of its own. The missing file at the end
  // therefore shows that the old one was deleted, and the client's log shows that its text was not
  // copied first.
  Plan("exit:100");
  EXPECT_EQ(RunCore("ClxCore_a2.exe", 0xa2, "work/", "03", 0), 100u);
  EXPECT_EQ(Log().find("Left over"), std::string::npos);
  EXPECT_FALSE(FileExists("work/logfile_03.txt"));
}

class DeleteUnitTest : public CoreDirTest {
 protected:
  // Fills the slot directly and creates the files that belong to it. The name is built with a
  // fixed "_0", so only positions 0 to 9 give the two-digit suffix: 3 becomes
  // "work/wudata_03.dat".
  void PutUnit(uint32_t position, uint32_t coreType) {
    workQueue->slots[position] = MakeUnit(coreType);
    for (const char* stem : {"wudata", "wuresults", "wuinfo"})
      WriteFile("work/" + std::string(stem) + "_0" + std::to_string(position) + ".dat", "x");
    WriteFile("work/logfile_0" + std::to_string(position) + ".txt", "core log\n");
  }
};

TEST_F(DeleteUnitTest, CleanUpRunRemovesTheFilesAndEmptiesTheSlot) {
  // Clean-up runs follow a plan variable of their own, separate from Plan. Code 101 is the answer
  // that makes DeleteUnit return 0.
  setenv("STEERED_CORE_CLEANUP_PLAN", "report;clean;exit:101", 1);
  PutUnit(3, 0xa2);
  EXPECT_EQ(DeleteUnit(3), 0);
  EXPECT_EQ(workQueue->slots[3].state, UNIT_EMPTY);
  for (const char* file :
       {"work/wudata_03.dat", "work/wuresults_03.dat", "work/wuinfo_03.dat", "work/logfile_03.txt"})
    EXPECT_FALSE(FileExists(file)) << file;
  EXPECT_EQ(ReadReport("work/core_report_03.txt")["args"],
            "-dir work/ -suffix 03 -cleanup -checkpoint 15 -lifeline " + Pid() + " -version 610");
  // A clean-up run has no monitor and no announcement.
  EXPECT_EQ(Log().find("Working on Unit"), std::string::npos);
  EXPECT_TRUE(FileExists(QUEUE_FILE_NAME)) << "the emptied slot is saved";
}

struct DeleteCase {
  const char* name;
  uint32_t coreType;
  const char* coreFile;  // contents of ClxCore_b3.exe; null: no file
  const char* reason;
};

// DeleteUnit reports -1 and logs the reason, yet empties the slot all the same, so a unit whose
// files cannot be removed does not block its place in the queue.
TEST_F(DeleteUnitTest, FailedCleanUpStillEmptiesTheSlot) {
  const DeleteCase cases[] = {
      {"core answers another code", 0xa2, nullptr, "Core returned invalid code"},
      {"no core file", 0xb3, nullptr, "Core file absent"},
      {"empty core file", 0xb3, "", "Core file absent"},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    verbosity = 6;
    setenv("STEERED_CORE_CLEANUP_PLAN", "exit:7", 1);
    // Null leaves the file out, while "" creates an empty one; both have to read as absent. The
    // first row has a core that runs but answers 7 instead of 101.
    if (c.coreFile != nullptr) WriteFile("ClxCore_b3.exe", c.coreFile);
    PutUnit(4, c.coreType);
    EXPECT_EQ(DeleteUnit(4), -1);
    EXPECT_EQ(workQueue->slots[4].state, UNIT_EMPTY);
    EXPECT_NE(Log().find("- Warning: Could not delete all work unit files (4): " +
                         std::string(c.reason) + "\r\n"),
              std::string::npos)
        << Log();
    TearDown();
    SetUp();
  }
}

TEST_F(DeleteUnitTest, CleanUpBesideARunningCoreLeavesThatCoreReachable) {
  Plan("report;hold");
  CoreRun run;
  run.Start("ClxCore_a2.exe", "03");
  ASSERT_TRUE(WaitFor("work/core_report_03.txt"));
  ASSERT_TRUE(run.Started());
  uint64_t mainCore = std::stoull(ReadReport("work/core_report_03.txt")["pid"]);
  // Position 5 keeps the clean-up's files apart from those of the running core, which uses suffix
  // 03.
  PutUnit(5, 0xa2);
  EXPECT_EQ(DeleteUnit(5), 0);
  // The clean-up starts and ends a second core. It must leave the running core's id and flag
  // alone, or the stop sent below would miss that core.
  EXPECT_EQ(coreRunning.load(), 1);
  EXPECT_EQ(coreProcessId.load(), mainCore);
  EXPECT_EQ(SignalCore(VARN_SIGNAL_STOP), 0);
  EXPECT_EQ(run.Finish(), CORE_EXIT_STOPPED);
  EXPECT_EQ(coreRunning.load(), 0);
}

}  // namespace
