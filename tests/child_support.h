// tests/child_support.h: what the dialogue and service tests share: a private directory, a
// child process that runs a piece of the client (or the clx program) with its standard input
// and output on a pipe or a pseudo-terminal, reading what it writes with a time limit, and
// client.cfg read back as section.key -> value.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace childtest {

// Longest wait for a child; reaching it fails the test instead of hanging.
constexpr int kPatienceMs = 30000;

using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ReadFile;

// Files written here get mode 0644 unless another is asked for.
inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  testsupport::WriteFile(path, text, mode);
}

// How often `needle` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// client.cfg (or another file of its format) as "section.key" -> value.
inline std::map<std::string, std::string> ReadConfig(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::istringstream lines(ReadFile(path));
  std::string line, section;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else {
      size_t equals = line.find('=');
      if (equals != std::string::npos)
        entries[section + "." + line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return entries;
}

// Milliseconds since `start`.
inline long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// Appends what `fd` offers within `waitMs` to `out`: false once the other side is closed.
inline bool ReadSome(int fd, std::string* out, int waitMs) {
  struct pollfd wait = {fd, POLLIN, 0};
  if (poll(&wait, 1, waitMs) <= 0) return true;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  out->append(chunk, static_cast<size_t>(n));
  return true;
}

// Reads `fd` until the other side closes it (or kPatienceMs pass).
inline std::string ReadToEnd(int fd) {
  std::string out;
  auto start = std::chrono::steady_clock::now();
  while (ElapsedMs(start) < kPatienceMs && ReadSome(fd, &out, 100)) {
  }
  return out;
}

// Waits for a child's end: its exit status, or -1 when it ended otherwise; a child that
// outlives kPatienceMs is killed and fails the test.
inline int WaitForExit(pid_t child) {
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (ElapsedMs(start) > kPatienceMs) {
      ADD_FAILURE() << "child " << child << " did not end";
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a child wrote and how it ended.
struct ChildRun {
  std::string output;
  int exitCode = -1;
};

// Runs `body` in a child whose standard input is a pipe holding `input` (then closed) and
// whose standard output and error go to one pipe; the child's exit code is what `body`
// returns. An alarm ends a lost child.
inline ChildRun RunThroughPipe(const std::string& input, const std::function<int()>& body) {
  int in[2], out[2];
  ChildRun run;
  if (pipe(in) != 0 || pipe(out) != 0) return run;
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    alarm(kPatienceMs / 1000);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    _exit(body());
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
  close(in[1]);
  run.output = ReadToEnd(out[0]);
  close(out[0]);
  run.exitCode = WaitForExit(child);
  return run;
}

// Whether the terminal behind `fd` (either end) echoes input.
inline bool EchoOn(int fd) {
  struct termios settings;
  return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// A child whose standard input, output and error are a new pseudo-terminal.
struct TerminalChild {
  pid_t pid = -1;
  int master = -1;
  std::string screen;  // everything the child wrote, echoes included

  // Starts `body` (its result is the exit code) on the terminal.
  bool Start(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      alarm(kPatienceMs / 1000);
      _exit(body());
    }
    return pid > 0;
  }
  // Reads the screen until the terminal's echo is `on` (false after kPatienceMs).
  bool WaitForEcho(bool on) {
    auto start = std::chrono::steady_clock::now();
    while (ElapsedMs(start) < kPatienceMs) {
      if (EchoOn(master) == on) return true;
      ReadSome(master, &screen, 5);
    }
    return false;
  }
  // Reads the screen until it holds `needle` (false after kPatienceMs).
  bool WaitForText(const std::string& needle) {
    auto start = std::chrono::steady_clock::now();
    while (ElapsedMs(start) < kPatienceMs) {
      if (screen.find(needle) != std::string::npos) return true;
      if (!ReadSome(master, &screen, 20)) return screen.find(needle) != std::string::npos;
    }
    return false;
  }
  void Type(const std::string& text) {
    if (write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "typing failed";
  }
  // Reads the rest of the screen and waits for the child's end: its exit code.
  int Finish() {
    auto start = std::chrono::steady_clock::now();
    while (ElapsedMs(start) < kPatienceMs && ReadSome(master, &screen, 50)) {
    }
    int code = WaitForExit(pid);
    close(master);
    return code;
  }
};

// A fresh directory under /tmp, removed afterwards.
class ChildDirTest : public testsupport::TempDirTest {
 protected:
  ChildDirTest() : TempDirTest("clx-child", false) {}
};

}  // namespace childtest
