// Starting children through the options record: the program search and the failures it names,
// the working directory, environment and descriptors a child gets, its own process group, and
// the exit codes read by waiting.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/spawn.h"
#include "tests/test_support.h"

namespace {

class SpawnTest : public testsupport::TempDirTest {
 protected:
  SpawnTest() : TempDirTest("clx-spawn", false) {}

  // Runs `script` with /bin/sh under `options` (file and argv set here) and waits: its exit code.
  uint32_t RunShell(PlatformProcessOptions options, const char* script) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                    nullptr};
    // The options come by value, so filling in the program here leaves the caller's record
    // unchanged.
    options.file = "/bin/sh";
    options.argv = argv;
    uint64_t child = 0;
    EXPECT_EQ(0, PlatformProcessStart(&options, &child));
    // 1000 lies above any 8-bit exit status and above 128 plus a signal number, so a failed start
    // cannot pass for a child's exit code.
    return child != 0 ? PlatformProcessWait(child) : 1000;
  }
};

TEST_F(SpawnTest, FailuresNameTheirErrorAndStartNothing) {
  char* argv[] = {const_cast<char*>("x"), nullptr};
  char* noArguments[] = {nullptr};
  struct Case {
    const char* name;
    const char* file;
    char* const* argv;
    int result;
  } cases[] = {
      {"no such program on PATH", "clx-no-such-program", argv, -ENOENT},
      {"no such file", "/nonexistent/program", argv, -ENOENT},
      {"a directory", "/tmp", argv, -EACCES},
      {"an empty name", "", argv, -EINVAL},
      {"no argument 0", "/bin/true", noArguments, -EINVAL},
  };
  for (const Case& c : cases) {
    PlatformProcessOptions options = PlatformProcessDefaults(c.file, c.argv);
    // Starts at 99 so that the 0 expected afterwards shows a failed start clears the handle.
    uint64_t child = 99;
    EXPECT_EQ(c.result, PlatformProcessStart(&options, &child)) << c.name;
    EXPECT_EQ(0u, child) << c.name;
  }
  uint64_t child = 99;
  // A command line of nothing but blanks holds no program name, and is refused like the empty name
  // above.
  EXPECT_EQ(-EINVAL, PlatformSpawn("   ", &child));
  EXPECT_EQ(0u, child);
}

TEST_F(SpawnTest, ChildGetsItsDirectoryEnvironmentAndOnlyTheGivenDescriptors) {
  // A descriptor left open without close-on-exec must not reach the child.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // The copy made by dup2 has close-on-exec off, and its fixed number lets the script look for it.
  ASSERT_EQ(40, dup2(stray, 40));
  // Marked close-on-exec, so the child gets this file only as its standard output.
  int out = open(Path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);

  char probe[] = "CLX_PROBE=seen";
  char* env[] = {probe, nullptr};
  PlatformProcessOptions options = PlatformProcessDefaults(nullptr, nullptr);
  options.cwd = dir_.c_str();
  options.env = env;
  options.stdio[1] = out;
  // The read meets end of file because no standard input was given. The final exit 0 is needed
  // because the descriptor test before it ends with status 1 when nothing leaked.
  EXPECT_EQ(0u, RunShell(options,
                         "pwd; echo \"$CLX_PROBE\"; read line || echo eof; "
                         "[ -e /proc/$$/fd/40 ] && echo leaked; exit 0"));
  close(out);
  close(40);
  close(stray);
  EXPECT_EQ(dir_ + "\nseen\neof\n", testsupport::ReadFile(Path("out")));
}

TEST_F(SpawnTest, WaitingReadsExitStatusOrSignal) {
  PlatformProcessOptions options = PlatformProcessDefaults(nullptr, nullptr);
  EXPECT_EQ(7u, RunShell(options, "exit 7"));
  // A child ended by a signal reads as 128 plus its number, here 137.
  EXPECT_EQ(128u + 9u, RunShell(options, "kill -9 $$"));
  // This process is not its own child, so there is nothing to wait for and the result is 0.
  EXPECT_EQ(0u, PlatformProcessWait(static_cast<uint64_t>(getpid())));
}

TEST_F(SpawnTest, OwnGroupOnlyWhenAsked) {
  for (uint32_t flags : {0u, PLATFORM_PROCESS_OWN_GROUP}) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    PlatformProcessOptions options = PlatformProcessDefaults("sleep", argv);
    options.flags = flags;
    uint64_t child = 0;
    ASSERT_EQ(0, PlatformProcessStart(&options, &child));
    pid_t group = getpgid(static_cast<pid_t>(child));
    // The leader of a new group gives it its own process id; otherwise the child stays in the
    // group of this test. The group is read before the kill and the wait, while the process still
    // exists.
    EXPECT_EQ(flags != 0 ? static_cast<pid_t>(child) : getpgrp(), group) << flags;
    PlatformProcessKill(child);
    PlatformProcessWait(child);
  }
}

}  // namespace
