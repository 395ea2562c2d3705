// The running-client check: clients side by side, a second client with the same machine ID,
// markers that are no conflict, the three modes, and the marker's private directory.
//
// A "client" here is this test program started again in the role ClientRole.Run: it runs the
// start-up check, then waits for a line on its standard input and removes its marker.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <vector>

#include "client/running_check.h"
#include "core_support.h"
#include "platform/tempdir.h"

using namespace coretest;

namespace {

TEST(ClientRole, Run) {
  const char* role = getenv("CLX_CLIENT_ROLE_DIR");
  if (role == nullptr) GTEST_SKIP() << "only run as a client by the tests below";
  ASSERT_EQ(chdir(role), 0);
  clientSettings.machineId = static_cast<uint32_t>(atoi(getenv("CLX_CLIENT_ROLE_ID")));
  OpenLog();
  console_output = true;
  CheckRunningClient(RUNNING_CHECK_START);
  printf("client running\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof(line), stdin) == nullptr) exit(3);
  CheckRunningClient(RUNNING_CHECK_REMOVE);
  CloseLog();
  exit(0);
}

// A client started as this program in its role.
struct Client {
  pid_t pid = -1;
  int input = -1;
  std::string dir;

  std::string Output() { return ReadFile(dir + "/output.txt"); }
  bool Running() {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  // Sends a line and returns the exit code once the client has ended.
  int Finish() {
    if (write(input, "\n", 1) != 1) ADD_FAILURE() << "client input closed";
    close(input);
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 5) {
      if (waited > kPatienceMs) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the client did not end";
      }
      usleep(5000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Client StartClient(const std::string& dir, int machineId, const std::string& temp) {
  Client client;
  client.dir = dir;
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> env = {"CLX_CLIENT_ROLE_DIR=" + dir,
                                  "CLX_CLIENT_ROLE_ID=" + std::to_string(machineId), "TEMP=" + temp,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string output = dir + "/output.txt";
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return client;
  client.pid = fork();
  if (client.pid == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[1]);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=ClientRole.Run";
    char* argv[] = {self, filter, nullptr};
    execve(self, argv, envp.data());
    _exit(127);
  }
  close(pipeFds[0]);
  client.input = pipeFds[1];
  return client;
}

class RunningCheckTest : public testsupport::TempDirTest {
 protected:
  RunningCheckTest() : TempDirTest("clx-running", false) {}
  std::string Marker(int id) { return dir_ + "/temp/clx/f" + std::to_string(id); }
};

TEST_F(RunningCheckTest, ClientsWithDifferentMachineIdsRunSideBySide) {
  std::string temp = dir_ + "/temp";
  Client one = StartClient(dir_ + "/one", 1, temp);
  Client two = StartClient(dir_ + "/two", 2, temp);
  ASSERT_TRUE(WaitFor(one.dir + "/output.txt", "client running"));
  ASSERT_TRUE(WaitFor(two.dir + "/output.txt", "client running"));
  EXPECT_EQ(ReadFile(Marker(1)), std::to_string(one.pid) + "\n" + one.dir + "\n");
  EXPECT_EQ(ReadFile(Marker(2)), std::to_string(two.pid) + "\n" + two.dir + "\n");
  EXPECT_TRUE(one.Running());
  EXPECT_TRUE(two.Running());
  EXPECT_EQ(one.Finish(), 0);
  EXPECT_EQ(two.Finish(), 0);
  EXPECT_FALSE(FileExists(Marker(1)));
  EXPECT_FALSE(FileExists(Marker(2)));
}

TEST_F(RunningCheckTest, SecondClientWithTheSameIdReportsTheFirstAndExits) {
  std::string temp = dir_ + "/temp";
  Client first = StartClient(dir_ + "/first", 3, temp);
  ASSERT_TRUE(WaitFor(first.dir + "/output.txt", "client running"));
  Client second = StartClient(dir_ + "/second", 3, temp);
  ASSERT_TRUE(WaitFor(second.dir + "/output.txt", "Please press any key to exit.\n"));
  EXPECT_TRUE(second.Running()) << "waits for a key";
  std::string expected =
      "\nA potential conflict was detected:\n"
      "\nProcess " +
      std::to_string(first.pid) +
      " is currently running and may also be a client with Mach. ID 3.\n"
      "Program will now exit. Upon restart, this check will not be done -- \n"
      "you may wish to check that no client is currently running in\n" +
      first.dir + " before restarting.\n\nPlease press any key to exit.\n";
  EXPECT_NE(second.Output().find(expected), std::string::npos) << second.Output();
  EXPECT_EQ(second.Finish(), 1);
  EXPECT_EQ(second.Output().find("client running"), std::string::npos);
  EXPECT_FALSE(FileExists(Marker(3))) << "no marker is left behind";
  // The message went to the log too, without stamps, with CR LF.
  std::string log = ReadFile(second.dir + "/CLXlog.txt");
  EXPECT_NE(log.find("\r\nProcess " + std::to_string(first.pid) + " is currently running"),
            std::string::npos)
      << log;
  EXPECT_EQ(first.Finish(), 0);
}

TEST_F(RunningCheckTest, TooLongTempDirectoryDisablesTheCheck) {
  std::string temp = dir_ + "/" + std::string(250, 'a') + "/" + std::string(250, 'b');
  Client client = StartClient(dir_ + "/client", 1, temp);
  ASSERT_TRUE(WaitFor(client.dir + "/output.txt", "client running"));
  EXPECT_EQ(client.Finish(), 0);
  EXPECT_FALSE(FileExists(temp));
}

TEST_F(RunningCheckTest, MarkerDirectoryThatOthersControlIsNotUsed) {
  // A marker naming a live process (this test) waits in a directory that is a link, or that
  // anyone may write: someone else could have put it there, so the client neither reads it as
  // a conflict nor writes its own marker through it.
  struct Case {
    const char* name;
    void (*prepare)(const std::string& temp, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"link to another directory",
       [](const std::string& temp, const std::string& elsewhere) {
         mkdir(temp.c_str(), 0700);
         symlink(elsewhere.c_str(), (temp + "/clx").c_str());
       }},
      {"writable by others",
       [](const std::string& temp, const std::string& elsewhere) {
         mkdir(temp.c_str(), 0700);
         rename(elsewhere.c_str(), (temp + "/clx").c_str());
         chmod((temp + "/clx").c_str(), 0777);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string temp = dir_ + "/temp" + std::to_string(n);
    std::string elsewhere = dir_ + "/elsewhere" + std::to_string(n++);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    std::string planted = std::to_string(getpid()) + "\n/planted\n";
    WriteFile(elsewhere + "/f1", planted);
    c.prepare(temp, elsewhere);
    std::string marker = temp + "/clx/f1";
    ASSERT_EQ(ReadFile(marker), planted);
    Client client = StartClient(dir_ + "/client" + std::to_string(n), 1, temp);
    ASSERT_TRUE(WaitFor(client.dir + "/output.txt", "client running")) << client.Output();
    EXPECT_EQ(client.Output().find("conflict"), std::string::npos) << client.Output();
    EXPECT_EQ(ReadFile(marker), planted);
    EXPECT_EQ(client.Finish(), 0);
    EXPECT_EQ(ReadFile(marker), planted) << "nor removed";
  }
}

// The in-process cases share one marker directory: the path is built once per process. The
// removal is registered once the path is complete, so that it runs before the path is destroyed.
const std::string& ProcessTemp() {
  static const std::string temp = [] {
    std::string path = "/tmp/clx-running-own-" + std::to_string(getpid());
    setenv("TEMP", path.c_str(), 1);
    return path;
  }();
  static const int removal = atexit([] { system(("rm -rf '" + temp + "'").c_str()); });
  (void)removal;
  return temp;
}

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = ProcessTemp() + "/clx/f1";
    clientSettings.machineId = 1;
    // The first call builds the path and creates the directory.
    CheckRunningClient(RUNNING_CHECK_REMOVE);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    own_ = std::to_string(getpid()) + "\n" + cwd + "\n";
  }
  void TearDown() override {
    CheckRunningClient(RUNNING_CHECK_REMOVE);
    // The directory stays: it is created once per process.
    system(("rm -rf '" + ProcessTemp() + "/victim' '" + ProcessTemp() + "/clx/'*").c_str());
  }
  std::string marker_, own_;
};

TEST_F(MarkerTest, OwnDeadOrUnreadableOwnerIsNoConflict) {
  uint64_t dead = 0;
  ASSERT_EQ(PlatformSpawn("true", &dead), 0);
  while (PlatformProcessExitCode(dead) == PLATFORM_STILL_ACTIVE) usleep(1000);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"own id", std::to_string(getpid()) + "\n/some/where\n"},
      {"dead id", std::to_string(dead) + "\n/some/where\n"},
      {"id 0", "0\n/some/where\n"},
      {"no number", "client\n/some/where\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(marker_, c.content);
    CheckRunningClient(RUNNING_CHECK_START);  // returns: no conflict
    EXPECT_EQ(ReadFile(marker_), own_);
  }
}

TEST_F(MarkerTest, ModesWriteWithoutCheckAndRemove) {
  // A live other process in the marker: mode 1 overwrites it without looking.
  WriteFile(marker_, std::to_string(getppid()) + "\n/elsewhere\n");
  CheckRunningClient(RUNNING_CHECK_WRITE);
  EXPECT_EQ(ReadFile(marker_), own_);
  CheckRunningClient(RUNNING_CHECK_REMOVE);
  EXPECT_FALSE(FileExists(marker_));
  CheckRunningClient(RUNNING_CHECK_REMOVE);  // a missing marker is fine
  for (uint32_t invalid : {0u, 17u}) {
    clientSettings.machineId = invalid;
    CheckRunningClient(RUNNING_CHECK_WRITE);
    EXPECT_FALSE(FileExists(marker_));
  }
}

TEST_F(MarkerTest, MarkerDirectoryIsPrivateAndLinksAreNotFollowed) {
  struct stat info {};
  ASSERT_EQ(stat((ProcessTemp() + "/clx").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link planted at the marker's place: neither written through nor read through.
  std::string victim = ProcessTemp() + "/victim";
  WriteFile(victim, std::to_string(getppid()) + "\n/elsewhere\n");
  ASSERT_EQ(symlink(victim.c_str(), marker_.c_str()), 0);
  CheckRunningClient(RUNNING_CHECK_START);  // a live id behind the link is not seen
  EXPECT_EQ(ReadFile(victim), std::to_string(getppid()) + "\n/elsewhere\n");
  CheckRunningClient(RUNNING_CHECK_REMOVE);
  EXPECT_TRUE(FileExists(victim)) << "removing the marker removes the link only";
  struct stat link {};
  EXPECT_NE(lstat(marker_.c_str(), &link), 0);
}

TEST(TempDirTest, FirstOfTempRuntimeDirAndTmpdirElseTmp) {
  const char* names[] = {"TEMP", "XDG_RUNTIME_DIR", "TMPDIR"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; i++) {
    const char* value = getenv(names[i]);
    had[i] = value != nullptr;
    if (had[i]) saved[i] = value;
  }
  struct Case {
    const char* temp;
    const char* runtime;
    const char* tmpdir;
    const char* expected;
  };
  const Case cases[] = {
      {"/t/temp", "/t/run", "/t/tmpdir", "/t/temp"},
      {nullptr, "/t/run", "/t/tmpdir", "/t/run"},
      {"", "/t/run", "/t/tmpdir", "/t/run"},
      {nullptr, nullptr, "/t/tmpdir", "/t/tmpdir"},
      {nullptr, "", nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.temp, c.runtime, c.tmpdir};
    for (int i = 0; i < 3; i++) {
      if (values[i] != nullptr)
        setenv(names[i], values[i], 1);
      else
        unsetenv(names[i]);
    }
    EXPECT_STREQ(PlatformTempDir(), c.expected);
  }
  for (int i = 0; i < 3; i++) {
    if (had[i])
      setenv(names[i], saved[i].c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

}  // namespace
