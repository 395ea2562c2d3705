// The client program through the real `clx`: the command line, the order of start-up, the
// one-shot commands, the work loop driven by scripted cores and a loopback server through the
// exit codes of the core, and every way of stopping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/os_signal.h"
#include "tests/program_support.h"

using program::Count;
using program::FileExists;
using program::InOrder;
using program::ProtocolServer;
using program::ReadFile;
using program::RunOptions;
using program::Sandbox;
using program::UnitSpec;
using program::WriteFile;

namespace {

const std::string kUsage =
    "Calyxa Version 6.10vuve3\n"
    "Usage:   clx [-option1] [-option2] ...\n\n"
    "Options:\n"
    "  -config      Configure user information\n"
    "  -configonly  Configure user information, then exit\n"
    "  -help        Dispaly this usage screen\n"
    "  -queueinfo   Get information on queued work units\n"
    "  -delete x    Delete item #x from work queue\n"
    "  -send x      Send result #x to server then exit. Use x=all to send all results\n"
    "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
    "  -pause       Pause after finishing & trying to send current unit\n"
    "  -oneunit     Exit after completing one unit\n"
    "  -forceasm    Force core assembly optimizations to be used if available\n"
    "  -advmethods  Use new advanced scientific cores and/or work units if available\n"
    "  -gpu x       Run GPU code on the specified display number\n";

const std::string kUsageEnd =
    "  -local       Use configuration files from local directory\n\n"
    "Please note the above recognized flags and try again.\n"
    "Press any key to exit.\n";

// ---------------------------------------------------------------------------------------------
// The command line

struct BadLineCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // what the parser prints before "Bad Argument(s) received"
};

void PrintTo(const BadLineCase& c, std::ostream* out) { *out << c.name; }

class BadCommandLine : public testing::TestWithParam<BadLineCase> {};

// A bad argument: its message, the usage text and the hints, exactly one key read, the shutdown
// line and exit code 0, all before the log is opened.
TEST_P(BadCommandLine, ShowsUsageReadsOneKeyAndExitsZero) {
  const BadLineCase& c = GetParam();
  Sandbox box;
  RunOptions options;
  options.arguments = c.arguments;
  options.input = "xyz";
  auto run = box.Start(options);
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_EQ(out.find(c.message + "Bad Argument(s) received\n\n" + kUsage), 0u) << out;
  EXPECT_NE(out.find("  -service     Run in service mode ("), std::string::npos) << out;
  EXPECT_NE(out.find(kUsageEnd + program::kClosing), std::string::npos) << out;
  EXPECT_EQ(run->InputConsumed(), 1) << "one key, no more";
  EXPECT_FALSE(FileExists(box.Path("CLXlog.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    testing::Values(
        BadLineCase{"Help", {"-help"}, ""},
        BadLineCase{"GpuIsNotAccepted", {"-gpu", "1"}, "Bad argument: -gpu\n"},
        BadLineCase{"OptionsAreCaseSensitive", {"-Config"}, "Bad argument: -Config\n"},
        BadLineCase{"NoLongerPrefix", {"-configonlyx"}, "Bad argument: -configonlyx\n"},
        BadLineCase{
            "DeleteTen", {"-delete", "10"}, "Error: Argument to -delete out of range. Must be <10"},
        BadLineCase{"DeleteNotANumber",
                    {"-delete", "x"},
                    "Error: Argument to -delete out of range. Must be <10"},
        BadLineCase{"DeleteLast",
                    {"-local", "-delete"},
                    "Using local directory for work files\n"
                    "Error: -delete must be followed by an argument\n"},
        BadLineCase{"VerbosityZero",
                    {"-verbosity", "0"},
                    "Error: Verbosity must be between 1 (min) and 9 (max)"},
        BadLineCase{"VerbosityTen",
                    {"-verbosity", "10"},
                    "Error: Verbosity must be between 1 (min) and 9 (max)"},
        BadLineCase{"VerbosityTooBigForANumber",
                    {"-verbosity", "99999999999"},
                    "Error: Verbosity must be between 1 (min) and 9 (max)"},
        BadLineCase{
            "VerbosityLast", {"-verbosity"}, "Error: -verbosity must be followed by an argument\n"},
        BadLineCase{"SendLast", {"-send"}, "Error: -send must be followed by an argument\n"},
        BadLineCase{
            "ValueIsConsumed", {"-send", "all", "-svcstartx"}, "Bad argument: -svcstartx\n"},
        BadLineCase{"ConfigPrintsItsTitleFirst",
                    {"-config", "-bogus"},
                    "Calyxa User Configuration\n\nBad argument: -bogus\n"}),
    [](const testing::TestParamInfo<BadLineCase>& test) { return std::string(test.param.name); });

// The program name is what follows the last "/" or "\" of argument 0, whichever comes last.
TEST(CommandLine, ProgramNameFollowsTheLastSeparator) {
  struct Case {
    std::string argument0;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/calyxa\\bin/clxrun", "clxrun"},
           {"C:\\calyxa/sub\\clx.exe", "clx.exe"},
           {"plain", "plain"},
           {"/a/b/a-name-much-longer-than-thirty-characters", "a-name-much-longer-than-thirty"}}) {
    Sandbox box;
    RunOptions options;
    options.arguments = {"-help"};
    options.argument0 = c.argument0;
    auto run = box.Start(options);
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_NE(run->Output().find("\nUsage:   " + c.name + " [-option1]"), std::string::npos)
        << c.argument0 << "\n"
        << run->Output();
  }
}

// -license prints the agreement and ends at once, before any start-up.
TEST(CommandLine, LicensePrintsTheAgreementAndExits) {
  Sandbox box;
  auto run = box.Start({"-license", "-help"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_EQ(out.find("Calyxa Client License Agreement"), 0u) << out;
  EXPECT_NE(out.find("may only be obtained from"), std::string::npos);
  EXPECT_EQ(out.find("Usage:"), std::string::npos);
  EXPECT_EQ(out.find(program::kClosing), std::string::npos);
  EXPECT_FALSE(FileExists(box.Path("CLXlog.txt")));
}

// -svcstart outside a service manager: the debugger message, exit code 0, no client start.
TEST(CommandLine, ServiceStartWithoutServiceManagerExitsZero) {
  Sandbox box;
  auto run = box.Start({"-svcstart"});
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_NE(run->Output().find(" [Calyxa] StartServiceCtrlDispatcher (1063)\n"), std::string::npos)
      << run->Output();
  EXPECT_FALSE(FileExists(box.Path("CLXlog.txt")));
}

// ---------------------------------------------------------------------------------------------
// Start-up

// A first start in an empty directory: registry note, banner, launch facts, then the
// configuration, then the work directory and a new queue; -queueinfo then lists it and shuts
// down with exit code 0.
TEST(StartUp, FirstStartRunsInOrderAndCreatesWorkDirectoryAndQueue) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  std::string hashes(79, '#');
  EXPECT_TRUE(InOrder(
      out,
      {"No directory settings found in registry. Using current directory...\n",
       "\n# Console Edition " + std::string(79 - 18, '#') + "\n" + hashes + "\n" +
           "                       Calyxa Client Version 6.10vuve3\n\n" + std::string(26, ' ') +
           "http://www.calyxa.example\n\n" + hashes + "\n" + hashes + "\n\n",
       "Launch directory: " + box.dir() + "\n", "Executable: " + program::kClient + "\n",
       "Arguments: -queueinfo \n\n", "Work directory not found. Creating...\n",
       "Could not open work queue, generating new queue...\n", "CURRENT QUEUE", program::kClosing}))
      << out;
  EXPECT_EQ(out.find("Configuring Calyxa"), std::string::npos) << "the configuration was there";
  EXPECT_EQ(out.size() - out.rfind(program::kClosing), program::kClosing.size());
  EXPECT_EQ(ReadFile(box.Path("queue.dat")).size(), 7168u);
  WorkQueue queue = box.ReadQueue();
  EXPECT_EQ(queue.version, 600u);
  EXPECT_EQ(box.States(), "0000000000");
  EXPECT_TRUE(FileExists(box.Path("MyCalyxa.html")));
  EXPECT_EQ(server.Connections(), 0) << "-queueinfo uses no network";
  std::string log = ReadFile(box.Path("CLXlog.txt"));
  EXPECT_NE(log.find("Launch directory: " + box.dir() + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("\r\nCalyxa Client Shutdown.\r\n"), std::string::npos);
  EXPECT_FALSE(FileExists(box.Path("temp/clx/f1"))) << "the running-client marker is removed";
}

// Without client.cfg a console client writes the defaults and runs the dialogue before it looks
// for another running client; here one runs, so the client stops there with exit code 1.
TEST(StartUp, MissingConfigurationIsAskedForBeforeTheRunningClientCheck) {
  Sandbox box;
  mkdir(box.Path("temp/clx").c_str(), 0700);
  WriteFile(box.Path("temp/clx/f1"), std::to_string(getpid()) + "\n/elsewhere\n", 0600);
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 1);
  std::string out = run->Output();
  EXPECT_TRUE(InOrder(out, {"Arguments: -queueinfo \n\n", "Configuring Calyxa...\n\n",
                            "A potential conflict was detected:",
                            "Process " + std::to_string(getpid()) + " is currently running"}))
      << out;
  EXPECT_TRUE(FileExists(box.Path("client.cfg")));
  EXPECT_FALSE(FileExists(box.Path("queue.dat"))) << "the check comes before the queue";
}

// The registry's DirName becomes the working directory unless -local is given.
TEST(StartUp, RegistryDirectoryIsEnteredUnlessLocal) {
  for (bool local : {false, true}) {
    Sandbox box;
    ProtocolServer server;
    mkdir(box.Path("elsewhere").c_str(), 0755);
    std::string key = box.Path("registry/HKEY_CURRENT_USER");
    for (const char* part : {"", "/Software", "/Software/Zorquell", "/Software/Zorquell/Calyxa"})
      mkdir((key + part).c_str(), 0700);
    WriteFile(key + "/Software/Zorquell/Calyxa/DirName", "REG_SZ\n" + box.Path("elsewhere") + "\n",
              0600);
    box.WriteConfig(server.port());
    WriteFile(box.Path("elsewhere/client.cfg"), ReadFile(box.Path("client.cfg")), 0600);
    std::vector<std::string> arguments = {"-queueinfo"};
    if (local) arguments.insert(arguments.begin(), "-local");
    auto run = box.Start(arguments);
    EXPECT_EQ(run->Wait(), 0) << run->Output();
    std::string out = run->Output();
    std::string used = local ? box.dir() : box.Path("elsewhere");
    EXPECT_NE(out.find("Launch directory: " + used + "\n"), std::string::npos) << out;
    EXPECT_TRUE(FileExists(used + "/queue.dat")) << used;
    EXPECT_EQ(out.find("No directory settings found"), std::string::npos);
    EXPECT_EQ(local, out.find("Using local directory for work files\n") == 0) << out;
  }
}

// -forceasm warns after the launch facts.
TEST(StartUp, ForceAssemblyWarns) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  auto run = box.Start({"-forceasm", "-queueinfo"});
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_TRUE(
      InOrder(run->Output(), {"Arguments: -forceasm -queueinfo \n\n",
                              "Warning:\n By using the -forceasm flag, you are overriding\n",
                              " use of the flag.\n\n", "CURRENT QUEUE"}))
      << run->Output();
}

// ---------------------------------------------------------------------------------------------
// One-shot commands

// -delete 9 is accepted and deletes that unit through a clean-up run of its core.
TEST(Commands, DeleteRemovesTheUnitAndShutsDown) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{3, UNIT_READY, 0xa2}, {9, UNIT_READY, 0xa2}}, server.port());
  box.InstallScriptCore(0xa2, "a2", "100");
  auto run = box.Start({"-delete", "9"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_TRUE(InOrder(out, {"Deleting work unit #9 from work queue...\n", program::kClosing}))
      << out;
  EXPECT_EQ(out.find("Failed to delete"), std::string::npos);
  EXPECT_EQ(box.States(), "0001000000");
  EXPECT_FALSE(FileExists(box.Path("work/wudata_09.dat")));
  EXPECT_TRUE(FileExists(box.Path("work/wudata_03.dat")));
  ASSERT_EQ(box.CoreCalls().size(), 1u);
  EXPECT_EQ(box.CoreCalls()[0].find("a2 -dir work/ -suffix 09 -cleanup"), 0u);
  EXPECT_EQ(server.Connections(), 0);
}

// -send returns one result or all of them and shuts down; a position without a result fails
// with its message and still ends with exit code 0.
TEST(Commands, SendReturnsResultsAndShutsDown) {
  struct Case {
    std::vector<std::string> arguments;
    int uploads;
    std::string states;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{{"-send", "all"}, 2, "0001000000", ""},
                         {{"-send", "2"}, 1, "0201000000", ""},
                         {{"-send", "3"}, 0, "0221000000", "- Failed to send unit 03 to server\n"},
                         {{"-send", "x"}, 0, "0221000000", "- Failed to send unit 00 to server\n"},
                         {{"-send", "99999999999"},
                          0,
                          "0221000000",
                          "- Failed to send unit 2147483647 to server\n"}}) {
    Sandbox box;
    ProtocolServer server;
    box.WriteConfig(server.port());
    box.WriteQueue({{1, UNIT_DONE, 0xa2}, {2, UNIT_DONE, 0xa2}, {3, UNIT_READY, 0xa2}},
                   server.port());
    box.InstallScriptCore(0xa2, "a2", "100");
    auto run = box.Start(c.arguments);
    EXPECT_EQ(run->Wait(), 0) << c.arguments[1];
    std::string out = run->Output();
    EXPECT_TRUE(InOrder(
        out, {"Attempting to return result(s) to server...\n", c.message, program::kClosing}))
        << out;
    EXPECT_EQ(server.Requests(PKT_RESULT_WS), c.uploads) << c.arguments[1];
    EXPECT_EQ(box.States(), c.states) << c.arguments[1];
  }
}

// -configonly ends after the dialogue, before the running-client check and the queue (the work
// directory is checked, and made, before anything else).
TEST(StartUp, ConfigureOnlyExitsAfterTheDialogue) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  auto run = box.Start({"-configonly"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_TRUE(InOrder(out, {"Calyxa User Configuration\n\n", "Configuring Calyxa...\n\n",
                            "-configonly flag given, so exiting.\n", program::kClosing}))
      << out;
  EXPECT_EQ(Count(out, program::kClosing), 1);
  EXPECT_FALSE(FileExists(box.Path("queue.dat")));
  EXPECT_TRUE(FileExists(box.Path("work")));
}

// One client per directory: the first holds the directory's lock for its whole life, and a
// second stops at once, before it has touched the first one's log or files, whatever the
// running-client marker says. A client in another directory runs beside them.
TEST(StartUp, ASecondClientInTheSameDirectoryStopsAtOnce) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}}, server.port());
  box.InstallScriptCore(0xa2, "held", "hold");
  auto first = box.Start({"-oneunit"});
  for (int waited = 0; !FileExists(box.Path("core_calls.txt")) && waited < program::kPatienceMs;
       waited += 5)
    usleep(5000);
  ASSERT_TRUE(FileExists(box.Path("core_calls.txt"))) << first->Output();
  std::string log = ReadFile(box.Path("CLXlog.txt"));
  // The marker says nothing of the first client (a restart after a conflict removes it).
  unlink(box.Path("temp/clx/f1").c_str());

  auto second = box.Start({"-queueinfo"});
  EXPECT_EQ(second->Wait(), 1);
  std::string out = second->Output();
  EXPECT_NE(out.find("Another client is running in " + box.dir() + " (it holds " + box.dir() +
                     "/clx.lock)."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("CURRENT QUEUE"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(box.Path("CLXlog.txt")).substr(0, log.size()), log);
  EXPECT_FALSE(FileExists(box.Path("CLXlog-Prev.txt"))) << "the first client's log is its own";
  EXPECT_EQ(box.CoreCalls().size(), 1u) << "one core on the unit";

  Sandbox other;
  other.WriteConfig(server.port(), "");
  auto beside = other.Start({"-queueinfo"});
  EXPECT_EQ(beside->Wait(), 0) << beside->Output();
  EXPECT_TRUE(first->Alive());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  auto again = box.Start({"-queueinfo"});
  EXPECT_EQ(again->Wait(), 0) << "the lock ends with its client";
}

// Mistakes in a hand-edited client.cfg are named at start; the file stays as it is.
TEST(StartUp, UnknownKeysAndSectionsOfTheConfigurationAreNamed) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port(), "[settigns]\nusername=bob\n\n");
  std::string config = ReadFile(box.Path("client.cfg"));
  config.replace(config.find("username=tester\n"), 16, "usernme=alice\n");
  config.replace(config.find("machineid=1\n"), 12, "machineid=40\n");
  WriteFile(box.Path("client.cfg"), config, 0600);
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  for (const char* line : {"client.cfg: unknown key usernme in [settings]\n",
                           "client.cfg: unknown section [settigns]\n",
                           "- No user name in client.cfg: units will be credited to Anonymous\n",
                           "- Machine ID 40 in client.cfg is not 1 to 16: it is now 1\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  std::string after = ReadFile(box.Path("client.cfg"));
  EXPECT_NE(after.find("usernme=alice\n"), std::string::npos) << after;
  EXPECT_NE(after.find("[settigns]\nusername=bob\n"), std::string::npos) << after;
  EXPECT_NE(out.find("- Core signing key trusted: "), std::string::npos) << out;
}

// A directory the client cannot work in stops it before anything is asked of a server, with
// the path and the system's reason.
TEST(StartUp, AWorkDirectoryThatCannotBeMadeIsNamedWithTheReason) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  unlink(box.Path("registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa/UserID").c_str());
  WriteFile(box.Path("work"), "a file where the directory belongs");
  auto run = box.Start(std::vector<std::string>{});
  EXPECT_EQ(run->Wait(), 255);
  std::string out = run->Output();
  EXPECT_NE(out.find("+ Could not access or create work directory " + box.dir() +
                     "/work/: File exists, exiting.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(server.Connections(), 0) << "no user ID was asked for";

  // A directory where the client cannot make its lock file stops it the same way.
  Sandbox locked;
  locked.WriteConfig(server.port());
  ASSERT_EQ(mkdir(locked.Path("clx.lock").c_str(), 0755), 0);
  auto stopped = locked.Start(std::vector<std::string>{});
  EXPECT_EQ(stopped->Wait(), 255);
  EXPECT_NE(stopped->Output().find("+ Cannot work in " + locked.dir() + ": " + locked.dir() +
                                   "/clx.lock: Is a directory, exiting.\n"),
            std::string::npos)
      << stopped->Output();
}

// ---------------------------------------------------------------------------------------------
// The work loop

const std::string kBundlePath = "/cores/Core_a2.clx";

// The calls of the scripted cores that were normal runs (not clean-up runs).
std::vector<std::string> NormalRuns(const Sandbox& box) {
  std::vector<std::string> runs;
  for (const std::string& call : box.CoreCalls())
    if (call.find(" -cleanup") == std::string::npos) runs.push_back(call);
  return runs;
}

// Exit code 98 reruns the unit at once with " -notermcheck" on that start only; the finished
// unit is returned and -oneunit then ends the client without fetching work.
TEST(WorkLoop, RestartCodeRerunsWithoutTermCheckAndOneUnitExitsAfterTheUpload) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}}, server.port());
  box.InstallScriptCore(0xa2, "a2", "98 100");
  auto run = box.Start({"-oneunit"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_TRUE(InOrder(
      out, {"+ Processing work unit\n", "Core required: ClxCore_a2.exe\n", "Core found.\n",
            "CoreStatus = 62 (98)\n", "+ Restarting core (settings changed) \n",
            "+ Processing work unit\n", "CoreStatus = 64 (100)\n", "Sending work to server\n",
            "+ Results successfully sent\n",
            "+ -oneunit flag given and have now finished a unit. Exiting.", program::kClosing}))
      << out;
  std::vector<std::string> runs = NormalRuns(box);
  ASSERT_EQ(runs.size(), 2u) << out;
  EXPECT_EQ(runs[0].find("-notermcheck"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find(" -checkpoint 15 -notermcheck -lifeline"), std::string::npos) << runs[1];
  EXPECT_EQ(server.Requests(PKT_RESULT_WS), 1);
  EXPECT_EQ(server.Requests(PKT_WORK_REQUEST), 0);
  EXPECT_EQ(box.States(), "0000000000");
  EXPECT_FALSE(FileExists(box.Path("work/wudata_00.dat"))) << "the returned unit's files go";
}

// Waits short enough that a series of 21 downloads and the day-long sleep pass in moments.
const std::string kTinyWaits = "CALYXA_WAIT_DIVISOR=1000000";

// A core killed from outside (the out-of-memory killer, a user's kill -9) is started again on
// the same unit from its checkpoint, twice, each a core failure; a third kill is handled as any
// unknown code: the unit goes, and with three failures a fresh core is fetched first.
TEST(WorkLoop, CoreKilledFromOutsideRunsTheUnitAgain) {
  const std::string again =
      "+ The core was ended by signal 9; running the unit again from its "
      "checkpoint\n";
  {
    SCOPED_TRACE("killed twice, then finished");
    Sandbox box;
    ProtocolServer server;
    box.WriteConfig(server.port());
    box.WriteQueue({{0, UNIT_READY, 0xa2}}, server.port());
    box.InstallScriptCore(0xa2, "a2", "kill9 kill9 100");
    RunOptions options;
    options.arguments = {"-oneunit"};
    options.environment = {kTinyWaits};
    auto run = box.Start(options);
    EXPECT_EQ(run->Wait(), 0);
    std::string out = run->Output();
    EXPECT_TRUE(InOrder(out, {"CoreStatus = 89 (137)\n", again, "CoreStatus = 89 (137)\n", again,
                              "CoreStatus = 64 (100)\n", "+ Results successfully sent\n"}))
        << out;
    EXPECT_EQ(Count(out, "Deleting current work unit"), 0) << out;
    EXPECT_EQ(Count(out, "- Attempting to download new core...\n"), 0) << out;
    EXPECT_EQ(NormalRuns(box).size(), 3u);
  }
  {
    SCOPED_TRACE("killed every time");
    Sandbox box;
    ProtocolServer server;
    box.WriteConfig(server.port());
    box.WriteQueue({{0, UNIT_READY, 0xa2}, {1, UNIT_READY, 0xa3}}, server.port());
    box.InstallScriptCore(0xa2, "a2", "kill9");
    box.InstallScriptCore(0xa3, "other", "100");
    server.AddFile(kBundlePath, box.ScriptCoreBundle("fresh", "kill9"));
    RunOptions options;
    options.arguments = {"-oneunit"};
    options.environment = {kTinyWaits};
    auto run = box.Start(options);
    EXPECT_EQ(run->Wait(), 0);
    std::string out = run->Output();
    EXPECT_TRUE(InOrder(out, {again, again, "Client-core communications error: ERROR 0x89\n",
                              "- Attempting to download new core...\n",
                              "Deleting current work unit & continuing...\n",
                              "Core required: ClxCore_a3.exe\n", "CoreStatus = 64 (100)\n"}))
        << out;
    EXPECT_EQ(Count(out, again), 2) << out;
    EXPECT_FALSE(FileExists(box.Path("work/wudata_00.dat")));
  }
}

// A stored current position of 10 is reset to 0 with a warning, and unit 0 is worked on.
TEST(WorkLoop, BadStoredPositionStartsAtZero) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}}, server.port(), 10);
  box.InstallScriptCore(0xa2, "a2", "100");
  auto run = box.Start({"-oneunit", "-verbosity", "6"});
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_TRUE(InOrder(run->Output(), {"- Bad Index stored in Work Queue. Has been reset to zero.\n",
                                      "Working on Unit 00", "+ Results successfully sent\n"}))
      << run->Output();
}

// Three exit codes 99 in a row start a core download after the third; the fresh core from the
// signed bundle then finishes the unit.
TEST(WorkLoop, ThreeStartFailuresDownloadAFreshCore) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}}, server.port());
  box.InstallScriptCore(0xa2, "old", "99");
  server.AddFile(kBundlePath, box.ScriptCoreBundle("new", "100"));
  auto run = box.Start({"-oneunit"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_TRUE(
      InOrder(out, {"+ Error starting Test Core core.\n", "+ Error starting Test Core core.\n",
                    "+ Error starting Test Core core.\n", "- Attempting to download new core...\n",
                    "+ Core successfully engaged\n", "CoreStatus = 64 (100)\n",
                    "+ Results successfully sent\n", program::kClosing}))
      << out;
  EXPECT_EQ(Count(out, "- Attempting to download new core...\n"), 1) << out;
  EXPECT_EQ(Count(out.substr(0, out.find("- Attempting to download")), "CoreStatus = 63 (99)"), 3);
  EXPECT_EQ(server.Gets(), std::vector<std::string>{kBundlePath});
  std::vector<std::string> runs = NormalRuns(box);
  ASSERT_EQ(runs.size(), 4u) << out;
  EXPECT_EQ(runs[2].find("old "), 0u);
  EXPECT_EQ(runs[3].find("new "), 0u);
}

// A core download cut short by a stop leaves no partial bundle behind.
TEST(WorkLoop, AStopDuringACoreDownloadRemovesThePartialBundle) {
  Sandbox box;
  loopback::Server slow({[](loopback::Conn& conn) {
    conn.ReadRequest();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(30000, 'x'));
    conn.WaitForClose();
  }});
  box.WriteConfig(slow.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}}, slow.port());
  auto run = box.Start({"-oneunit"});
  const std::string bundle = box.Path("Core_a2.clx");
  for (int waited = 0; ReadFile(bundle).size() < 20480 && waited < program::kPatienceMs;
       waited += 5)
    usleep(5000);
  ASSERT_GE(ReadFile(bundle).size(), 20480u) << run->Output();
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_FALSE(FileExists(bundle)) << run->Output();
}

// Exit code 110 downloads a core at once; 110 again from the fresh core deletes the unit, and
// the next unit is worked on.
TEST(WorkLoop, OutOfDateRightAfterADownloadDeletesTheUnit) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}, {1, UNIT_READY, 0xa3}}, server.port());
  box.InstallScriptCore(0xa2, "old", "110");
  box.InstallScriptCore(0xa3, "other", "100");
  server.AddFile(kBundlePath, box.ScriptCoreBundle("new", "110"));
  auto run = box.Start({"-oneunit"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  const std::string outdated = "+ Core out of date. Auto updating...\n";
  const std::string still = "New core downloaded for this work unit, but still out of date.\n";
  EXPECT_TRUE(InOrder(
      out, {outdated, "- Attempting to download new core...\n", "+ Core successfully engaged\n",
            outdated, still, "Deleting current work unit & continuing...\n",
            "Core required: ClxCore_a3.exe\n", "CoreStatus = 64 (100)\n", program::kClosing}))
      << out;
  EXPECT_EQ(Count(out, still), 1);
  EXPECT_EQ(Count(out.substr(0, out.find("Deleting current")), outdated), 2);
  EXPECT_FALSE(FileExists(box.Path("work/wudata_00.dat")));
  std::vector<std::string> calls = box.CoreCalls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].find("old "), 0u);
  EXPECT_EQ(calls[1].find("new -dir work/ -suffix 00 -checkpoint"), 0u);
  EXPECT_EQ(calls[2].find("new -dir work/ -suffix 00 -cleanup"), 0u) << "deleted by its core";
  EXPECT_EQ(box.States(), "0000000000");
}

// A core that cannot be had: 20 retries, the last numbered #21, then the 21st failure gives the
// unit up and the next unit is worked on.
TEST(WorkLoop, TwentyOneFailedDownloadsGiveTheUnitUp) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}, {1, UNIT_READY, 0xa3}}, server.port());
  box.InstallScriptCore(0xa3, "other", "100");
  RunOptions options;
  options.arguments = {"-oneunit"};
  options.environment = {kTinyWaits};
  auto run = box.Start(options);
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_TRUE(InOrder(out, {"Core not found.\n", "- Core is not present or corrupted.\n",
                            "- Attempting to download new core...\n",
                            "+ Core download error (#2), waiting before retry...\n\n",
                            "+ Core download error (#21), waiting before retry...\n\n",
                            "- Giving up on downloading core, trying new work unit instead\n",
                            "Deleting current work unit & continuing...\n",
                            "Core required: ClxCore_a3.exe\n", "CoreStatus = 64 (100)\n"}))
      << out;
  EXPECT_EQ(Count(out, "+ Core download error (#"), 20);
  EXPECT_EQ(Count(out, "+ Error: Could not download core\n"), 21);
  EXPECT_EQ(server.Gets().size(), 21u);
  EXPECT_EQ(box.States(), "0000000000");
}

// Cores that keep failing: after five download series without a finished unit, each further
// series first sleeps a day.
TEST(WorkLoop, SixthFailureSeriesSleepsADay) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  std::vector<UnitSpec> units;
  for (uint32_t p = 0; p < 6; p++) units.push_back({p, UNIT_READY, 0xa2});
  box.WriteQueue(units, server.port());
  server.AddFile(kBundlePath, box.ScriptCoreBundle("stale", "110"));
  RunOptions options;
  options.environment = {kTinyWaits};
  auto run = box.Start(options);
  ASSERT_TRUE(run->WaitForOutput("Waking.\n", 2)) << run->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  const std::string sleep =
      "\nCalyxa will go to sleep for 1 day as there have been 5 consecutive Cores executed "
      "which failed to complete a work unit.\n";
  const std::string series = "- Attempting to download new core...\n";
  std::string before = out.substr(0, out.find(sleep));
  EXPECT_EQ(Count(before, series), 5) << out;
  EXPECT_TRUE(InOrder(out, {sleep, "(To wake it up early, quit the application and restart it.)\n",
                            "http://www.calyxa.example", "+ Sleeping...\n\n", "Waking.\n", series,
                            sleep, "Waking.\n", series}))
      << out;
}

// Ten units with bad data are deleted one by one; the eleventh deletion without a finished unit
// purges the whole queue instead.
TEST(WorkLoop, EleventhDeletionPurgesTheQueue) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  std::vector<UnitSpec> units;
  for (uint32_t p = 0; p < 10; p++) units.push_back({p, UNIT_READY, 0xa2});
  box.WriteQueue(units, server.port());
  box.InstallScriptCore(0xa2, "bad", "111");
  auto run = box.Start(std::vector<std::string>{});
  const std::string purge = "Too many errors during run. Purging queue.\n";
  ASSERT_TRUE(run->WaitForOutput(purge)) << run->Output();
  // The purge is followed by a pass over the same, now empty, position.
  ASSERT_TRUE(run->WaitForOutput("+ Processing work unit\n", 12)) << run->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  std::string before = out.substr(0, out.find(purge));
  EXPECT_EQ(Count(before, "Deleting current work unit & continuing...\n"), 10) << out;
  EXPECT_EQ(Count(before, "+ The core could not recognize the format of the provided work file.\n"),
            11);
  EXPECT_GE(server.Requests(PKT_WORK_REQUEST), 1) << "the eleventh unit came from the server";
  EXPECT_TRUE(InOrder(out, {purge, "+ Processing work unit\n", program::kClosing})) << out;
}

// In batch mode a finish that leaves four READY units and two DONE sends nothing and fetches
// nothing: the next READY unit is worked on at once.
TEST(WorkLoop, BatchModeWithFourReadyAndTwoDoneSendsNothing) {
  Sandbox box;
  program::ClosedPort closed;
  box.WriteConfig(closed.port(), "[clienttype]\ntype=2\nnonet=yes\n");
  box.WriteQueue({{0, UNIT_READY, 0xa2},
                  {1, UNIT_READY, 0xa2},
                  {2, UNIT_READY, 0xa2},
                  {3, UNIT_READY, 0xa2},
                  {4, UNIT_READY, 0xa2},
                  {5, UNIT_DONE, 0xa2}},
                 closed.port());
  box.InstallScriptCore(0xa2, "a2", "100 hold");
  auto run = box.Start({"-verbosity", "5"});
  ASSERT_TRUE(run->WaitForOutput("+ Processing work unit\n", 2)) << run->Output();
  for (int waited = 0; waited < program::kPatienceMs &&
                       !InOrder(ReadFile(box.Path("core_calls.txt")), {"-suffix 00", "-suffix 01"});
       waited += 5)
    usleep(5000);
  ASSERT_TRUE(InOrder(ReadFile(box.Path("core_calls.txt")), {"-suffix 00", "-suffix 01"}))
      << run->Output();
  std::string states = box.States();
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  std::string after = out.substr(out.find("CoreStatus = 64 (100)\n"));
  EXPECT_EQ(after.find("+ Attempting to send results"), std::string::npos) << out;
  EXPECT_EQ(after.find("Preparing to get new work"), std::string::npos) << out;
  EXPECT_EQ(after.find("Will submit and get work"), std::string::npos) << out;
  EXPECT_EQ(after.find("Sending work to server"), std::string::npos) << out;
  EXPECT_EQ(states, "2111120000");
}

// ---------------------------------------------------------------------------------------------
// Stopping

struct StopCase {
  const char* name;
  std::vector<std::string> arguments;
  int signal;                         // sent to the client while the core runs
  bool keepsRunning;                  // the client ignores it
  std::vector<std::string> messages;  // logged before the closing line
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class Stopping : public testing::TestWithParam<StopCase> {};

// A console event while a core runs: the messages, signal 2 to the core (the steered core only
// ends on it), the closing line once, exit code 0 and the marker removed. An ignored event leaves
// client and core running until another process releases the client's "-SIGINT" semaphore.
TEST_P(Stopping, StopsTheCoreAndTheClient) {
  const StopCase& c = GetParam();
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_READY, 0xa2}}, server.port());
  box.InstallSteeredCore(0xa2);
  RunOptions options;
  options.arguments = c.arguments;
  options.environment = {"STEERED_CORE_PLAN=report;hold"};
  auto run = box.Start(options);
  std::string report = box.Path("work/core_report_00.txt");
  for (int waited = 0; !FileExists(report) && waited < program::kPatienceMs; waited += 5)
    usleep(5000);
  ASSERT_TRUE(FileExists(report)) << run->Output();
  std::string facts = ReadFile(report);
  pid_t core = atoi(facts.substr(facts.find("pid=") + 4).c_str());
  ASSERT_GT(core, 0);
  EXPECT_TRUE(FileExists(box.Path("temp/clx/f1")));

  run->Signal(c.signal);
  if (c.keepsRunning) {
    usleep(300000);
    EXPECT_TRUE(run->Alive());
    EXPECT_EQ(kill(core, 0), 0) << "the core still runs";
    EXPECT_EQ(run->Output().find(program::kClosing), std::string::npos);
    ASSERT_EQ(VarnSignal(static_cast<uint64_t>(run->pid()), VARN_SIGNAL_TOGGLE), 0);
  }
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  std::vector<std::string> expected = c.messages;
  expected.push_back("Killing all core threads\n");
  expected.push_back(program::kClosing);
  EXPECT_TRUE(InOrder(out, expected)) << out;
  EXPECT_EQ(Count(out, program::kClosing), 1) << out;
  EXPECT_FALSE(FileExists(box.Path("temp/clx/f1")));
  bool ended = false;
  for (int waited = 0; !ended && waited < program::kPatienceMs; waited += 5) {
    ended = kill(core, 0) != 0;
    if (!ended) usleep(5000);
  }
  EXPECT_TRUE(ended) << "the core got signal 2";
}

INSTANTIATE_TEST_SUITE_P(
    Events, Stopping,
    testing::Values(
        StopCase{"CtrlC", {"-verbosity", "9"}, SIGINT, false, {"***** Got a SIGTERM signal (2)\n"}},
        StopCase{
            "CtrlBreak", {"-verbosity", "9"}, SIGQUIT, false, {"***** Got a SIGTERM signal (2)\n"}},
        StopCase{"Logoff",
                 {"-verbosity", "9"},
                 SIGHUP,
                 false,
                 {"***** Windows logoff\n", "***** Got a SIGTERM signal (2)\n"}},
        StopCase{"SystemShutdown",
                 {"-verbosity", "9"},
                 SIGTERM,
                 false,
                 {"***** Windows shutdown\n", "***** Got a SIGTERM signal (2)\n"}},
        StopCase{"LogoffInServiceModeThenActivate",
                 {"-service", "-verbosity", "9"},
                 SIGHUP,
                 true,
                 {"***** Got an Activate signal (15)\n"}}),
    [](const testing::TestParamInfo<StopCase>& test) { return std::string(test.param.name); });

}  // namespace
