// Tests of service mode: service and unit names, installing, asking after and removing the
// service through unit files in a private unit directory, the debugger messages, and running
// under a service manager that the test plays itself with its own notify socket: the
// dispatcher with a stand-in entry, and the clx program with a running core that a pause and a
// continue toggle and a stop ends.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_support.h"
#include "client/log.h"
#include "client/service.h"
#include "client/startup.h"
#include "core_support.h"
#include "lib/os_thread.h"
#include "platform/service_manager.h"

using childtest::ChildDirTest;
using childtest::FileExists;
using childtest::ReadFile;
using childtest::WriteFile;

namespace {

// Runs a shell command and returns its standard output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // The exit status from pclose is dropped, so a caller that needs it has the command print it, as
  // the systemd-analyze check does with "echo rc=$?".
  pclose(pipe);
  return out;
}

// The shell's own "command -v" looks the name up on PATH and exits with 0 when it finds it. Tests
// use this to leave out checks whose tool is not installed. The name goes into the command
// unquoted, so it must be a plain word.
bool HaveProgram(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Inside single quotes the shell takes each character literally except the quote itself. An
// embedded quote therefore closes the string, adds an escaped quote and opens it again: a'b
// becomes 'a'\''b'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The argument list ManageService reads argument 0 from.
std::string argumentZero;
// Static storage, because argumentList keeps pointing here after SetArgumentZero has returned.
char* argumentSlots[2];
void SetArgumentZero(const std::string& path) {
  // The copy comes before c_str() is taken, since assigning to the string can move its buffer and
  // leave an earlier pointer dangling.
  argumentZero = path;
  argumentSlots[0] = const_cast<char*>(argumentZero.c_str());
  // Ends the list with a null pointer, as the argv of main does.
  argumentSlots[1] = nullptr;
  argumentCount = 1;
  argumentList = argumentSlots;
}

// The test's side of the notify socket: a datagram socket bound to a path or, for a name
// beginning with "@", to an abstract address.
struct FakeManager {
  // -1 means no socket, and the destructor then closes nothing.
  int fd = -1;
  std::string address;

  // Returns false if either the socket or the bind fails; a failed bind still leaves the
  // descriptor in fd for the destructor to close.
  bool Bind(const std::string& name) {
    address = name;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un local;
    memset(&local, 0, sizeof local);
    local.sun_family = AF_UNIX;
    memcpy(local.sun_path, name.c_str(), name.size());
    // Linux marks an abstract address by a zero first byte, so the "@" is only the written form of
    // it.
    if (name[0] == '@') local.sun_path[0] = 0;
    // Each byte within the size belongs to an abstract name, so a counted terminator would make it
    // a different address. A path does count its terminator: "/ab" gives the offset plus 4, "@ab"
    // the offset plus 3.
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
    return fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&local), size) == 0;
  }
  // The next datagram, or "(none)" after the patience has run out.
  std::string Next() {
    struct pollfd wait = {fd, POLLIN, 0};
    // The time limit applies to each call afresh. An error from poll also ends up as "(none)".
    if (poll(&wait, 1, childtest::kPatienceMs) <= 0) return "(none)";
    char message[512];
    // One recv takes exactly one datagram, so two reports never run together in one result. Bytes
    // beyond the 512 of the buffer would be dropped.
    ssize_t n = recv(fd, message, sizeof message, 0);
    return n < 0 ? "(error)" : std::string(message, static_cast<size_t>(n));
  }
  ~FakeManager() {
    if (fd >= 0) close(fd);
  }
};

class ServiceDirTest : public ChildDirTest {
 protected:
  // The base SetUp runs first because dir_ and Path() are needed below. The old working directory
  // is saved before the change so that TearDown can go back to it.
  void SetUp() override {
    ChildDirTest::SetUp();
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("CALYXA_UNIT_DIR", Path("units").c_str(), 1);
    // A copy of a real executable with its execute bits set stands in for the client, since
    // installing refuses a program that is missing or not executable.
    WriteFile(Path("clx"), ReadFile("/bin/true"), 0755);
    SetArgumentZero(Path("clx"));
    console_output = true;
  }
  // The flag, the environment variable and the working directory belong to the whole test process,
  // so they are put back for the tests that follow. The directory is left before the base class
  // cleans up.
  void TearDown() override {
    console_output = false;
    unsetenv("CALYXA_UNIT_DIR");
    // ADD_FAILURE records the error without returning, so the base TearDown still runs.
    if (chdir(previous_) != 0) ADD_FAILURE();
    ChildDirTest::TearDown();
  }
  // ManageService(task) with what it printed.
  int Manage(int task, std::string* printed) {
    testing::internal::CaptureStdout();
    int result = ManageService(task);
    *printed = testing::internal::GetCapturedStdout();
    return result;
  }
  std::string Unit() { return Path("units/") + UnitName(); }
  // Derives the name from the full path with the same two calls the naming test checks, so the
  // unit file is found whatever the test directory is called.
  std::string UnitName() {
    char name[512], unit[512];
    EXPECT_EQ(ServiceName(name, sizeof name, Path("clx").c_str()), 0);
    EXPECT_EQ(PlatformServiceUnitName(unit, sizeof unit, name), 0);
    return unit;
  }

  char previous_[4096];
};

}  // namespace

// The service name is "CLX@" plus the path with each "/" turned into "+". The unit name then
// writes as \x and two hex digits each byte systemd does not allow plainly, so "+" becomes \x2b, a
// space \x20 and "-" \x2d. A two-byte UTF-8 letter gives two escapes, while ":", "_" and an inner
// "." stay.
TEST(ServiceNames, ServiceNameFromTheFullPathAndUnitNameEscapedForSystemd) {
  struct Case {
    const char* path;
    const char* service;
    const char* unit;
  };
  const Case cases[] = {
      {"/opt/clx/clx", "CLX@+opt+clx+clx", "CLX@\\x2bopt\\x2bclx\\x2bclx.service"},
      {"/home/a user/calyxa/clx", "CLX@+home+a user+calyxa+clx",
       "CLX@\\x2bhome\\x2ba\\x20user\\x2bcalyxa\\x2bclx.service"},
      {"/srv/my-dir/./clx.bin", "CLX@+srv+my-dir+.+clx.bin",
       "CLX@\\x2bsrv\\x2bmy\\x2ddir\\x2b.\\x2bclx.bin.service"},
      {"/d\xc3\xa9j\xc3\xa0/a:b_c", "CLX@+d\xc3\xa9j\xc3\xa0+a:b_c",
       "CLX@\\x2bd\\xc3\\xa9j\\xc3\\xa0\\x2ba:b_c.service"},
  };
  // Where systemd-escape is installed, its answer is compared with the table's as a second source.
  const bool oracle = HaveProgram("systemd-escape");
  for (const Case& c : cases) {
    char service[512], unit[512];
    ASSERT_EQ(ServiceName(service, sizeof service, c.path), 0);
    EXPECT_STREQ(service, c.service);
    ASSERT_EQ(PlatformServiceUnitName(unit, sizeof unit, service), 0);
    EXPECT_STREQ(unit, c.unit);
    if (oracle) {
      // substr(4) cuts off "CLX@", because the tool takes only the instance and puts it into the
      // template itself. The tool ends its line with a newline, hence the one added to the unit
      // name below.
      std::string expected = Capture("systemd-escape --template=CLX@.service " +
                                     ShellQuote(std::string(service).substr(4)));
      EXPECT_EQ(std::string(unit) + "\n", expected) << c.path;
    }
  }
  // A leading "." of the instance is escaped; a name too long for the manager is refused.
  char unit[512];
  ASSERT_EQ(PlatformServiceUnitName(unit, sizeof unit, "CLX@.x"), 0);
  EXPECT_STREQ(unit, "CLX@\\x2ex.service");
  // 4 characters of "CLX@", 243 of "a" and 8 of ".service" make 255. One more "a" makes 256 and is
  // refused, although the buffer of 512 would hold it.
  std::string longName = "CLX@" + std::string(243, 'a');  // 255 with ".service"
  EXPECT_EQ(PlatformServiceUnitName(unit, sizeof unit, longName.c_str()), 0);
  longName += "a";
  EXPECT_EQ(PlatformServiceUnitName(unit, sizeof unit, longName.c_str()), -1);
  // "CLX@+a+b+c" has 10 characters and does not fit into 8 bytes; the call fails instead of
  // returning a shortened name.
  char small[8];
  EXPECT_EQ(ServiceName(small, sizeof small, "/a/b/c"), -1);
}

TEST_F(ServiceDirTest, ProgramPathIsArgumentZeroOrTheLaunchDirectoryBeforeItResolved) {
  // The directory is resolved, so that every way of naming one program names one service; the
  // program itself is not (a link to an installed client names the directory it lies in).
  ASSERT_EQ(mkdir(Path("bin").c_str(), 0755), 0);
  // A link back to the test directory: "here/bin/clx" must come out as the real directory's
  // bin/clx.
  ASSERT_EQ(symlink(dir_.c_str(), Path("here").c_str()), 0);
  ASSERT_EQ(symlink("/bin/true", Path("linked").c_str()), 0);
  // The program itself need not exist: bin holds no clx. With "missing/clx" even the directory
  // cannot be resolved, and the path is then simply joined to the launch directory.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/clx", "/usr/local/bin/clx"},
      {"clx", dir_ + "/clx"},
      {"./clx", dir_ + "/clx"},
      {dir_ + "/./clx", dir_ + "/clx"},
      {"bin/../clx", dir_ + "/clx"},
      {"here/bin/clx", dir_ + "/bin/clx"},
      {"linked", dir_ + "/linked"},
      {"missing/clx", dir_ + "/missing/clx"},
  };
  for (const auto& c : cases) {
    SetArgumentZero(c.first);
    char path[4096];
    ASSERT_EQ(ServiceProgramPath(path, sizeof path), 0) << c.first;
    EXPECT_EQ(std::string(path), c.second);
  }
  SetArgumentZero("clx");
  char tiny[8];
  EXPECT_EQ(ServiceProgramPath(tiny, sizeof tiny), -1);
}

TEST_F(ServiceDirTest, InstallAskRemoveThroughTheUnitFile) {
  std::string printed;
  EXPECT_EQ(Manage(SERVICE_TASK_QUERY, &printed), 0);
  EXPECT_EQ(printed, "") << "a missing service is no error";

  ASSERT_EQ(Manage(SERVICE_TASK_INSTALL, &printed), 1) << printed;
  EXPECT_EQ(printed, "");
  std::string text = ReadFile(Unit());
  // Root installs for the system manager, whose usual boot target is multi-user.target; other
  // users install for their own manager, which starts default.target.
  const std::string wanted = geteuid() == 0 ? "multi-user.target" : "default.target";
  std::string service = dir_ + "/clx";
  for (char& c : service)
    if (c == '/') c = '+';
  // The whole file is compared, so any change to the unit text must be made here too. Type=notify
  // makes systemd wait for the READY=1 report, and KillMode=process makes it signal only the main
  // process, which leaves ending the core to the client.
  EXPECT_EQ(text, "[Unit]\nDescription=CLX@" + service +
                      "\n\n[Service]\nType=notify\nExecStart=\"" + dir_ +
                      "/clx\" -svcstart\nWorkingDirectory=" + dir_ +
                      "\nKillMode=process\n\n[Install]\nWantedBy=" + wanted + "\n");
  EXPECT_EQ(childtest::FileMode(Unit()), 0644u);
  if (HaveProgram("systemd-analyze")) {
    std::string command = "systemd-analyze verify " + ShellQuote(Unit()) + " 2>&1";
    std::string verdict = Capture(command + "; echo rc=$?");
    EXPECT_NE(verdict.find("rc=0"), std::string::npos) << verdict;
  }

  EXPECT_EQ(Manage(SERVICE_TASK_QUERY, &printed), 1);
  EXPECT_EQ(printed, "");
  // A second install fails with 1073 and must leave the file exactly as it was.
  EXPECT_EQ(Manage(SERVICE_TASK_INSTALL, &printed), 0);
  EXPECT_EQ(printed, "Creating Service failed (1073)\n");
  EXPECT_EQ(ReadFile(Unit()), text) << "an installed unit is kept";

  EXPECT_EQ(Manage(SERVICE_TASK_REMOVE, &printed), 1);
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(FileExists(Unit()));
  EXPECT_EQ(Manage(SERVICE_TASK_QUERY, &printed), 0);
  // Removing a service that is already gone is an error, unlike asking after it.
  EXPECT_EQ(Manage(SERVICE_TASK_REMOVE, &printed), 0);
  EXPECT_EQ(printed, "Opening Service failed (1060)\n");
  // 7 is none of the known tasks.
  EXPECT_EQ(Manage(7, &printed), 0);
  EXPECT_EQ(printed, "Unknown service management task!\n");
}

TEST_F(ServiceDirTest, ProgramsAndTextsTheManagerCannotRunAreRefused) {
  WriteFile(Path("plain"), "not a program", 0644);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  // A raw newline would break the ExecStart line of the unit file in two.
  WriteFile(Path("new\nline"), ReadFile("/bin/true"), 0755);
  WriteFile(Path("back\\slash"), ReadFile("/bin/true"), 0755);
  struct Case {
    std::string argument0;
    std::string message;
  };
  // The numbers in the messages are Linux errno values: 2 for no such file, 13 for a file without
  // execute permission, 21 for a directory and 22 for a path with a character that is refused.
  const Case cases[] = {
      {Path("missing"), "Creating Service failed (2)\n"},
      {Path("plain"), "Creating Service failed (13)\n"},
      {Path("folder"), "Creating Service failed (21)\n"},
      {Path("new\nline"), "Creating Service failed (22)\n"},
      {Path("back\\slash"), "Creating Service failed (22)\n"},
  };
  for (const Case& c : cases) {
    SetArgumentZero(c.argument0);
    std::string printed;
    EXPECT_EQ(Manage(SERVICE_TASK_INSTALL, &printed), 0) << c.argument0;
    EXPECT_EQ(printed, c.message) << c.argument0;
  }
  // -A lists hidden files too, so a leftover temporary file would show. If the directory was never
  // made, ls complains on standard error, which Capture does not collect, and the result is empty
  // as well.
  EXPECT_EQ(Capture("ls -A " + ShellQuote(Path("units"))), "") << "no unit file is left";
}

TEST_F(ServiceDirTest, UnitDirectoryWithoutWriteAccessIsDeniedToAnUnprivilegedUser) {
  // As root the test runs the service calls as the user "nobody" in a child.
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0555), 0);
  ASSERT_EQ(mkdir(Path("open").c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, so chmod sets it again in full; the user "nobody" must
  // be able to create files here.
  chmod(Path("open").c_str(), 01777);
  // Lets the unprivileged user pass through the test directory to reach the two below it.
  chmod(dir_.c_str(), 0755);
  const std::string locked = Path("locked"), open = Path("open");
  childtest::ChildRun run = childtest::RunThroughPipe("", [&] {
    // The group is changed first, because a process that has given up root can no longer change
    // it. The distinct exit codes 90 to 92 tell which step failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    console_output = true;
    setenv("CALYXA_UNIT_DIR", locked.c_str(), 1);
    if (ManageService(SERVICE_TASK_INSTALL) != 0) return 91;
    setenv("CALYXA_UNIT_DIR", open.c_str(), 1);
    if (ManageService(SERVICE_TASK_INSTALL) != 1) return 92;
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Only the refused install prints; the one into the open directory adds nothing to the output.
  EXPECT_EQ(run.output,
            "Opening Service Manager failed (5)\nWindows denied access for this operation.\n"
            "You must be logged on with Administrator privileges.\n");
  std::string unit = ReadFile(open + "/" + UnitName());
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos)
      << "a user's unit is wanted by the user manager's default target: " << unit;
}

TEST(ServiceDebugMessages, FormattedByTheLibraryPrinterWithinTheirLimit) {
  struct Case {
    std::string format;
    int32_t value;
    std::string written;
  };
  // The longest format that is accepted. With one character more nothing at all is written, not a
  // shortened text. The limit applies to the format and not to the result: in the last case 997
  // characters and "%i" are 999, and the 11 characters of the number make 1008, still written in
  // full.
  const std::string longest(SERVICE_DEBUG_FORMAT_LIMIT - 1, 'x');
  const Case cases[] = {
      {" [Calyxa] SetServiceStatus error %i\n", 1063, " [Calyxa] SetServiceStatus error 1063\n"},
      {" [Calyxa] Unrecognized opcode %i\n", -7, " [Calyxa] Unrecognized opcode -7\n"},
      {" [Calyxa] Leaving service \n", 0, " [Calyxa] Leaving service \n"},
      {longest, 0, longest},
      {longest + "y", 0, ""},
      {longest.substr(0, 997) + "%i", -1234567890, longest.substr(0, 997) + "-1234567890"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    ServiceDebugMessage(c.format.c_str(), c.value);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, c.written) << c.format.substr(0, 40);
  }
}

namespace {

// The stand-in service entry: registers, says whether NOTIFY_SOCKET reached it, reports
// running and idles like the client's starting thread.
void IdleEntry(int count, char** arguments) {
  // The order matters to the test: entry.txt is written before ServiceRunning, so once READY=1 has
  // arrived the file is there to be read.
  if (ServiceRegister() != 1) return;
  std::string seen = std::string(count == 1 ? arguments[0] : "?") + " " +
                     (getenv("NOTIFY_SOCKET") == nullptr ? "hidden" : "inherited");
  WriteFile("entry.txt", seen);
  ServiceRunning();
  // The entry never returns, so the process ends only through the dispatcher's handling of the
  // stop.
  for (;;) VarnSleep(1000);
}

// Returns without registering or reporting, which the dispatcher must take as a normal end.
void QuitterEntry(int, char**) { WriteFile("entry.txt", "quit"); }

// Runs the dispatcher in a child in `dir` with NOTIFY_SOCKET `address`; output to output.txt.
pid_t StartDispatcher(const std::string& dir, const std::string& address,
                      void (*entry)(int, char**)) {
  // Output still in the buffers would be copied by fork and could be written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    // Kills a child that hangs, so that the parent's wait for it comes to an end.
    alarm(childtest::kPatienceMs / 1000);
    if (chdir(dir.c_str()) != 0) _exit(90);
    int out = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    setenv("TEMP", dir.c_str(), 1);
    startedAsService = true;
    OpenLog();
    // The dispatcher's result becomes the exit status the tests check. _exit skips the exit
    // handlers inherited from the test program.
    _exit(ServiceStartDispatcher(entry));
  }
  return child;
}

}  // namespace

class DispatcherTest : public ChildDirTest {};

TEST_F(DispatcherTest, ControlsBecomeStatusReportsUntilTheStop) {
  // Both forms of address are tried. Abstract names are not tied to a directory, so the process ID
  // keeps two test runs at once from claiming the same one.
  const std::string addresses[] = {Path("notify"), "@clx-test-notify-" + std::to_string(getpid())};
  for (const std::string& address : addresses) {
    FakeManager manager;
    ASSERT_TRUE(manager.Bind(address)) << address;
    pid_t child = StartDispatcher(dir_, address, IdleEntry);
    ASSERT_GT(child, 0);
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running") << address;
    // No core runs: pause and continue only change the reported state.
    kill(child, SIGUSR1);
    EXPECT_EQ(manager.Next(), "STATUS=Paused");
    // A repeated pause is still answered with a report, though the state does not change.
    kill(child, SIGUSR1);
    EXPECT_EQ(manager.Next(), "STATUS=Paused");
    kill(child, SIGUSR2);
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");
    kill(child, SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.Next(), "STATUS=Stopped");
    EXPECT_EQ(childtest::WaitForExit(child), 0);
    EXPECT_EQ(ReadFile(Path("entry.txt")), "Calyxa hidden")
        << "the entry gets the service name and no notify socket";
    EXPECT_NE(ReadFile(Path("CLXlog.txt")).find("] Service stop request received.\r\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(Path("output.txt")).find(" [Calyxa] Leaving service \n"), std::string::npos);
  }
}

TEST_F(DispatcherTest, NoManagerOrAnEntryThatGivesUpEndsTheDispatcher) {
  // Nobody listens at the address: the dispatcher fails before the entry runs.
  pid_t child = StartDispatcher(dir_, Path("nobody"), IdleEntry);
  EXPECT_EQ(childtest::WaitForExit(child), ENOENT);
  EXPECT_FALSE(FileExists(Path("entry.txt")));
  child = StartDispatcher(dir_, "", IdleEntry);
  // An exit status keeps only the low eight bits, so the constant is cut down in the same way.
  EXPECT_EQ(childtest::WaitForExit(child), PLATFORM_SERVICE_NOT_CONNECTED & 0xff);

  FakeManager manager;
  ASSERT_TRUE(manager.Bind(Path("notify")));
  // A manager is listening this time, so the dispatcher gets as far as the entry, which gives up
  // at once.
  child = StartDispatcher(dir_, Path("notify"), QuitterEntry);
  EXPECT_EQ(childtest::WaitForExit(child), 0);
  EXPECT_EQ(ReadFile(Path("entry.txt")), "quit");
}

// The clx program under the test's service manager, with the steered core on a READY unit.
class ServiceProgramTest : public ChildDirTest {
 protected:
  void SetUp() override {
    ChildDirTest::SetUp();
    program_ = std::string(CLX_BINARY_DIR) + "/clx";
    if (!FileExists(program_)) GTEST_SKIP() << "clx is not built";
  }
  // A client directory: the program (linked), client.cfg, the user ID, a queue with one READY
  // unit of core a2 and the steered core running `plan`.
  void Prepare(const std::string& plan) {
    ASSERT_EQ(symlink(program_.c_str(), Path("clx").c_str()), 0);
    WriteFile(Path("client.cfg"),
              "[settings]\nusername=service_test\nteam=5\npasskey=\nasknet=no\nmachineid=1\n\n"
              "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\nusepasswd=no\n\n"
              "[servers]\nprimary_host=127.0.0.1\nprimary_port=9\nsecondary_host=127.0.0.1\n"
              "secondary_port=9\n\n",
              0600);
    std::string key = Path("registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa");
    ASSERT_EQ(system(("mkdir -p " + ShellQuote(key)).c_str()), 0);
    WriteFile(key + "/UserID", "REG_BINARY\n0123456789abcdef\n", 0600);
    ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
    // The client starts its core in the idle scheduling class, where a busy machine can starve
    // it for longer than the test waits; the core program put in place here leaves that class
    // again before it becomes the steered core (same process, exec only).
    WriteFile(Path("steered_core"), ReadFile(CLX_STEERED_CORE), 0755);
    if (HaveProgram("chrt"))
      WriteFile(Path("ClxCore_a2.exe"),
                "#!/bin/sh\nexec chrt -o 0 " + ShellQuote(Path("steered_core")) + " \"$@\"\n",
                0755);
    else
      WriteFile(Path("ClxCore_a2.exe"), ReadFile(CLX_STEERED_CORE), 0755);
    // The queue is created and saved with no path given, so the test directory has to be the
    // working directory meanwhile.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    WorkQueue* queue = CreateQueue();
    queue->slots[0] = coretest::MakeUnit(0xa2);
    EXPECT_EQ(SaveQueue(queue), 0);
    FreeQueue(queue);
    ASSERT_EQ(chdir(previous), 0);
    // Start passes the plan on in the child's environment, so Prepare has to be called first.
    plan_ = plan;
  }
  // Starts the program as the service manager would: full path and -svcstart, from "/".
  pid_t Start(const std::string& notify) {
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
      // The client cannot count on its working directory and has to find its files from the full
      // path in argument 0.
      if (chdir("/") != 0) _exit(90);
      int out = open((dir_ + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      // The test may itself run under a service manager, so an inherited socket address has to be
      // removed.
      if (notify.empty())
        unsetenv("NOTIFY_SOCKET");
      else
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
      setenv("CALYXA_REGISTRY", (dir_ + "/registry").c_str(), 1);
      setenv("CALYXA_UNIT_DIR", (dir_ + "/units").c_str(), 1);
      setenv("TEMP", dir_.c_str(), 1);
      setenv("CALYXA_WAIT_DIVISOR", "50", 1);
      setenv("STEERED_CORE_PLAN", plan_.c_str(), 1);
      std::string path = dir_ + "/clx";
      execl(path.c_str(), path.c_str(), "-svcstart", static_cast<char*>(nullptr));
      // Reached only if execl fails.
      _exit(91);
    }
    return child;
  }
  std::string program_, plan_;
};

TEST_F(ServiceProgramTest, SvcstartWithoutAServiceManagerWritesTheDebuggerMessage) {
  Prepare("exit:100");
  pid_t child = Start("");
  // The program exits with 0 even though no dispatcher could start; the message is the only sign.
  EXPECT_EQ(childtest::WaitForExit(child), 0);
  EXPECT_EQ(ReadFile(Path("output.txt")), " [Calyxa] StartServiceCtrlDispatcher (1063)\n");
  EXPECT_FALSE(FileExists(Path("CLXlog.txt"))) << "the client did not start";
}

TEST_F(ServiceProgramTest, PauseContinueAndStopReachTheRunningCore) {
  Prepare("report;progress:100:5;log:Completed 5 out of 100 steps;hold");
  FakeManager manager;
  ASSERT_TRUE(manager.Bind(Path("notify")));
  pid_t child = Start(Path("notify"));
  ASSERT_GT(child, 0);
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");
  // Both files are awaited before the first signal, so that the pause meets a core that is already
  // at work.
  ASSERT_TRUE(coretest::WaitFor(Path("work/core_report_00.txt"))) << ReadFile(Path("output.txt"));
  ASSERT_TRUE(coretest::WaitFor(Path("unitinfo.txt"))) << "the core's progress was read";
  auto report = coretest::ReadReport(Path("work/core_report_00.txt"));
  const std::string corePid = report["pid"];
  // With an empty ID the loop at the end would look at "/proc//stat", find nothing and take the
  // core for ended.
  ASSERT_FALSE(corePid.empty());
  EXPECT_EQ(report["ppid"], std::to_string(child)) << "the core is the client's own child";
  // The added spaces let a whole argument match in first or last place too, and keep a longer
  // option with the same beginning from matching.
  EXPECT_NE((" " + report["args"] + " ").find(" -service "), std::string::npos) << report["args"];
  if (HaveProgram("chrt")) {
    // 0 is SCHED_OTHER on Linux, which shows that the wrapper script took the core out of the idle
    // class.
    EXPECT_EQ(report["policy"], "0");
  }

  kill(child, SIGUSR1);
  EXPECT_EQ(manager.Next(), "STATUS=Paused");
  EXPECT_TRUE(coretest::WaitFor(Path("work/core_state_00.txt"), "paused"))
      << ReadFile(Path("CLXlog.txt"));
  // The core only knows a toggle. If this second pause reached it, it would run again, and the
  // continue below would then stop it; the state check after the continue would catch that.
  kill(child, SIGUSR1);
  EXPECT_EQ(manager.Next(), "STATUS=Paused");
  kill(child, SIGUSR2);
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(coretest::WaitFor(Path("work/core_state_00.txt"), "running"));
  EXPECT_EQ(ReadFile(Path("work/core_state_00.txt")), "running\n") << "one toggle each";

  kill(child, SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(manager.Next(), "STATUS=Stopped");
  EXPECT_EQ(childtest::WaitForExit(child), 0);
  std::string log = ReadFile(Path("CLXlog.txt"));
  size_t stop = log.find("] Service stop request received.\r\n");
  size_t closing = log.find("\r\nCalyxa Client Shutdown.\r\n");
  EXPECT_NE(stop, std::string::npos) << log;
  EXPECT_NE(closing, std::string::npos) << log;
  // The stop request has to be logged before the client's closing line.
  EXPECT_LT(stop, closing);
  EXPECT_NE(log.find("Launched as a service."), std::string::npos);
  // The core holds until its stop signal arrives; it ends long before its own minute is up.
  bool ended = false;
  for (int waited = 0; !ended && waited < childtest::kPatienceMs; waited += 10) {
    std::string stat = ReadFile("/proc/" + corePid + "/stat");
    // The process is gone when its stat file is. A zombie, shown by state Z after the bracketed
    // name, counts as ended too, since after the client's exit it may wait a while to be reaped.
    ended = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended) << "the core got the stop signal";
}

TEST_F(ServiceDirTest, RootInstallsTheServiceOfAnotherUsersDirectoryToRunAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root installs for another user";
  WriteFile(Path("client.cfg"), "[settings]\nusername=v\n\n");
  ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  // A link under the name of a client file, pointing at a file of root's, to see whose owner the
  // install changes.
  ASSERT_EQ(symlink("/etc/hostname", Path("queue.dat").c_str()), 0);
  // Only the directory itself changes hands; client.cfg and work still belong to root, so the
  // owners checked below can only come from the install.
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  std::string printed;
  ASSERT_EQ(Manage(SERVICE_TASK_INSTALL, &printed), 1) << printed;
  struct passwd* nobody = getpwuid(65534);
  // Where the system has no entry for the ID, the unit names the user by its number.
  const std::string user = nobody != nullptr ? nobody->pw_name : "65534";
  EXPECT_NE(ReadFile(Unit()).find("\nUser=" + user + "\n"), std::string::npos) << ReadFile(Unit());
  EXPECT_NE(printed.find("The service runs as " + user), std::string::npos) << printed;
  struct stat info;
  ASSERT_EQ(stat(Path("client.cfg").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u) << "the service can keep its configuration";
  ASSERT_EQ(stat(Path("work").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  ASSERT_EQ(stat("/etc/hostname", &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "a link is never followed";
  EXPECT_EQ(Manage(SERVICE_TASK_REMOVE, &printed), 1) << printed;
}
