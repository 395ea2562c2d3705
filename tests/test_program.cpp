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
  const char *name;
  std::vector<std::string> arguments;
  std::string message;  // what the parser prints before "Bad Argument(s) received"
};

class BadCommandLine : public testing::TestWithParam<BadLineCase> {};

// A bad argument: its message, the usage text and the hints, exactly one key read, the shutdown
// line and exit code 0, all before the log is opened.
TEST_P(BadCommandLine, ShowsUsageReadsOneKeyAndExitsZero) {
  const BadLineCase &c = GetParam();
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
        BadLineCase{"DeleteTen", {"-delete", "10"},
                    "Error: Argument to -delete out of range. Must be <10"},
        BadLineCase{"DeleteNotANumber", {"-delete", "x"},
                    "Error: Argument to -delete out of range. Must be <10"},
        BadLineCase{"DeleteLast", {"-local", "-delete"},
                    "Using local directory for work files\n"
                    "Error: -delete must be followed by an argument\n"},
        BadLineCase{"VerbosityZero", {"-verbosity", "0"},
                    "Error: Verbosity must be between 1 (min) and 9 (max)"},
        BadLineCase{"VerbosityTen", {"-verbosity", "10"},
                    "Error: Verbosity must be between 1 (min) and 9 (max)"},
        BadLineCase{"VerbosityLast", {"-verbosity"},
                    "Error: -verbosity must be followed by an argument\n"},
        BadLineCase{"SendLast", {"-send"}, "Error: -send must be followed by an argument\n"},
        BadLineCase{"ValueIsConsumed", {"-send", "all", "-svcstartx"},
                    "Bad argument: -svcstartx\n"},
        BadLineCase{"ConfigPrintsItsTitleFirst", {"-config", "-bogus"},
                    "Calyxa User Configuration\n\nBad argument: -bogus\n"}),
    [](const testing::TestParamInfo<BadLineCase> &info) { return std::string(info.param.name); });

// The program name is what follows the last "/" or "\" of argument 0, whichever comes last.
TEST(CommandLine, ProgramNameFollowsTheLastSeparator) {
  struct Case {
    std::string argument0;
    std::string name;
  };
  for (const Case &c : std::vector<Case>{{"/opt/calyxa\\bin/clxrun", "clxrun"},
                                         {"C:\\calyxa/sub\\clx.exe", "clx.exe"},
                                         {"plain", "plain"},
                                         {"/a/b/a-name-much-longer-than-thirty-characters",
                                          "a-name-much-longer-than-thirty"}}) {
    Sandbox box;
    RunOptions options;
    options.arguments = {"-help"};
    options.argument0 = c.argument0;
    auto run = box.Start(options);
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_NE(run->Output().find("\nUsage:   " + c.name + " [-option1]"), std::string::npos)
        << c.argument0 << "\n" << run->Output();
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
  EXPECT_NE(run->Output().find(" [Calyxa] StartServiceCtrlDispatcher (1063)\n"),
            std::string::npos)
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
      out, {"No directory settings found in registry. Using current directory...\n",
            "\n# Console Edition " + std::string(79 - 18, '#') + "\n" + hashes + "\n" +
                "                       Calyxa Client Version 6.10vuve3\n\n" +
                std::string(26, ' ') + "http://www.calyxa.example\n\n" + hashes + "\n" + hashes +
                "\n\n",
            "Launch directory: " + box.dir() + "\n", "Executable: " + program::kClient + "\n",
            "Arguments: -queueinfo \n\n", "Work directory not found. Creating...\n",
            "Could not open work queue, generating new queue...\n", "CURRENT QUEUE",
            program::kClosing}))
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
    for (const char *part : {"", "/Software", "/Software/Zorquell", "/Software/Zorquell/Calyxa"})
      mkdir((key + part).c_str(), 0700);
    WriteFile(key + "/Software/Zorquell/Calyxa/DirName",
              "REG_SZ\n" + box.Path("elsewhere") + "\n", 0600);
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
  EXPECT_TRUE(InOrder(run->Output(),
                      {"Arguments: -forceasm -queueinfo \n\n",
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
  for (const Case &c : std::vector<Case>{
           {{"-send", "all"}, 2, "0001000000", ""},
           {{"-send", "2"}, 1, "0201000000", ""},
           {{"-send", "3"}, 0, "0221000000", "- Failed to send unit 03 to server\n"},
           {{"-send", "x"}, 0, "0221000000", "- Failed to send unit 00 to server\n"}}) {
    Sandbox box;
    ProtocolServer server;
    box.WriteConfig(server.port());
    box.WriteQueue({{1, UNIT_DONE, 0xa2}, {2, UNIT_DONE, 0xa2}, {3, UNIT_READY, 0xa2}},
                   server.port());
    box.InstallScriptCore(0xa2, "a2", "100");
    auto run = box.Start(c.arguments);
    EXPECT_EQ(run->Wait(), 0) << c.arguments[1];
    std::string out = run->Output();
    EXPECT_TRUE(InOrder(out, {"Attempting to return result(s) to server...\n", c.message,
                              program::kClosing}))
        << out;
    EXPECT_EQ(server.Requests(PKT_RESULT_WS), c.uploads) << c.arguments[1];
    EXPECT_EQ(box.States(), c.states) << c.arguments[1];
  }
}

}  // namespace
