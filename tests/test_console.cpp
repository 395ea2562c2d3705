// Tests of console input: lines and bytes read from standard input as a file, and key presses
// read without echo from a pseudo-terminal whose settings must come back afterwards, also when
// the process ends in the middle of a read.
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/console.h"

namespace {

// Standard input reads `input` (from a temporary file) while the object lives.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& input) {
    saved_ = dup(0);
    FILE* file = tmpfile();
    fwrite(input.data(), 1, input.size(), file);
    fflush(file);
    dup2(fileno(file), 0);
    fclose(file);
    lseek(0, 0, SEEK_SET);
  }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

struct Expected {
  uint32_t size;
  int result;
  std::string text;
};

TEST(ConsoleReadLine, LinesFromStandardInput) {
  struct Case {
    const char* name;
    std::string input;
    uint32_t mode;
    std::vector<Expected> reads;
  } cases[] = {
      {"a long line keeps size - 1 and is consumed whole",
       std::string(100, 'a') + "\nnext\n",
       VARN_CONSOLE_STDIN,
       {{64, 63, std::string(63, 'a')}, {64, 4, "next"}, {64, -1, ""}}},
      {"an empty line", "\n", VARN_CONSOLE_STDIN, {{64, 0, ""}, {64, -1, ""}}},
      {"input that has ended", "", VARN_CONSOLE_STDIN, {{64, -1, ""}}},
      {"size 1 waits for Enter",
       "typed anyway\nafter\n",
       VARN_CONSOLE_STDIN,
       {{1, 0, ""}, {64, 5, "after"}}},
      {"an unterminated last line", "abc", VARN_CONSOLE_STDIN, {{64, 3, "abc"}, {64, -1, ""}}},
      {"CR LF pairs end one line each",
       "yes\r\nno\r\n\r\n",
       VARN_CONSOLE_STDIN,
       {{64, 3, "yes"}, {64, 2, "no"}, {64, 0, ""}, {64, -1, ""}}},
      {"a lone CR ends a line", "a\rb\n", VARN_CONSOLE_STDIN, {{64, 1, "a"}, {64, 1, "b"}}},
      {"CR LF then an empty line",
       "x\r\n\n",
       VARN_CONSOLE_STDIN,
       {{64, 1, "x"}, {64, 0, ""}, {64, -1, ""}}},
      {"key mode without a terminal reads plainly",
       "key\n",
       VARN_CONSOLE_KEYS,
       {{64, 3, "key"}, {64, -1, ""}}},
  };
  for (const Case& c : cases) {
    StdinFrom input(c.input);
    for (size_t i = 0; i < c.reads.size(); i++) {
      std::vector<char> buffer(c.reads[i].size, 'Z');
      EXPECT_EQ(VarnConsoleReadLine(buffer.data(), c.reads[i].size, c.mode), c.reads[i].result)
          << c.name << ", read " << i;
      EXPECT_EQ(std::string(buffer.data()), c.reads[i].text) << c.name << ", read " << i;
    }
  }
}

TEST(ConsoleReadLine, CarriageReturnMovesToTheNextLine) {
  StdinFrom input("a\rb\n");
  char buffer[8];
  testing::internal::CaptureStdout();
  VarnConsoleReadLine(buffer, sizeof buffer, VARN_CONSOLE_STDIN);
  VarnConsoleReadLine(buffer, sizeof buffer, VARN_CONSOLE_STDIN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n") << "a line feed for the CR only";
}

TEST(ConsoleInput, RefusedArgumentsReadNothing) {
  StdinFrom input("keep\nXY");
  char buffer[8] = "zz";
  EXPECT_EQ(VarnConsoleReadLine(nullptr, 8, VARN_CONSOLE_STDIN), 0);
  EXPECT_EQ(VarnConsoleReadLine(buffer, 0, VARN_CONSOLE_STDIN), 0);
  EXPECT_EQ(VarnConsoleReadLine(buffer, 8, 2), 0);
  EXPECT_EQ(VarnConsoleRead(nullptr, 1, VARN_CONSOLE_STDIN), 0);
  EXPECT_EQ(VarnConsoleRead(buffer, 0, VARN_CONSOLE_STDIN), 0);
  EXPECT_EQ(VarnConsoleRead(buffer, 1, 2), 0);
  EXPECT_STREQ(buffer, "zz");
  EXPECT_EQ(VarnConsoleReadLine(buffer, 8, VARN_CONSOLE_STDIN), 4);
  EXPECT_STREQ(buffer, "keep");
  // Nothing was read ahead: the bytes after the line are still there.
  EXPECT_EQ(VarnConsoleRead(buffer, 2, VARN_CONSOLE_STDIN), 2);
  EXPECT_EQ(std::string(buffer, 2), "XY");
}

TEST(ConsoleRead, ReadsTheCountUnlessTheInputEnds) {
  StdinFrom input("abcdef");
  char buffer[8] = {};
  EXPECT_EQ(VarnConsoleRead(buffer, 4, VARN_CONSOLE_STDIN), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(VarnConsoleRead(buffer, 4, VARN_CONSOLE_KEYS), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(VarnConsoleRead(buffer, 1, VARN_CONSOLE_STDIN), -1);
}

// Waits until the pseudo-terminal's echo is `on` (the child switched it): true, or false after
// a generous guard against a hang.
bool WaitForEcho(int master, bool on) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    struct termios settings;
    if (tcgetattr(master, &settings) == 0 && ((settings.c_lflag & ECHO) != 0) == on) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Everything the child writes to its terminal, until it closes it.
std::string DrainTerminal(int master) {
  std::string output;
  char chunk[256];
  for (;;) {
    struct pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) break;
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, n);
  }
  return output;
}

bool EchoAndLinesOn(int fd) {
  struct termios settings;
  return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
}

// Forks a child whose standard input and output are a new pseudo-terminal; `*master` is the
// other end. The child is ended by an alarm if the test loses it.
pid_t ForkOnTerminal(int* master) {
  fflush(stdout);
  pid_t child = forkpty(master, nullptr, nullptr, nullptr);
  if (child == 0) alarm(30);
  return child;
}

TEST(ConsoleTerminal, KeysAreReadWithoutEchoAndTheTerminalIsRestored) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  int master = -1;
  pid_t child = ForkOnTerminal(&master);
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    char line[64];
    int rc = VarnConsoleReadLine(line, sizeof line, VARN_CONSOLE_KEYS);
    std::string text = std::to_string(rc) + "|" + line + "|" + (EchoAndLinesOn(0) ? "1" : "0");
    rc = VarnConsoleReadLine(line, sizeof line, VARN_CONSOLE_STDIN);
    text += "|" + std::to_string(rc) + "|" + line;
    char key = 0;
    rc = VarnConsoleRead(&key, 1, VARN_CONSOLE_KEYS);
    text += "|" + std::to_string(rc) + "|" + std::string(1, key) + "|" +
            (EchoAndLinesOn(0) ? "1" : "0");
    ssize_t n = write(report[1], text.data(), text.size());
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(report[1]);
  ASSERT_TRUE(WaitForEcho(master, false)) << "raw reading began";
  // A typo taken back with Backspace (DEL, as terminals send it) is not part of the answer.
  ASSERT_EQ(write(master, "secrex\x7ft\r", 9), 9);
  ASSERT_TRUE(WaitForEcho(master, true)) << "settings restored after the line";
  ASSERT_EQ(write(master, "plain\n", 6), 6);
  ASSERT_TRUE(WaitForEcho(master, false)) << "raw reading of one key";
  ASSERT_EQ(write(master, "Q", 1), 1);
  std::string screen = DrainTerminal(master);
  std::string reported;
  char chunk[256];
  ssize_t n;
  while ((n = read(report[0], chunk, sizeof chunk)) > 0) reported.append(chunk, n);
  int status = 0;
  waitpid(child, &status, 0);
  close(report[0]);
  close(master);

  EXPECT_EQ(reported, "6|secret|1|5|plain|1|Q|1");
  EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('Q'), std::string::npos) << screen;
  EXPECT_NE(screen.find("plain"), std::string::npos) << "plain reading echoes: " << screen;
  EXPECT_EQ(screen.substr(0, 2), "\r\n") << "the CR of the raw line moves to the next line";
}

TEST(ConsoleTerminal, SettingsComeBackWhenTheProcessEndsDuringARead) {
  int master = -1;
  pid_t child = ForkOnTerminal(&master);
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread ender([] {
      // Wait for the raw read below, then end the process as the shutdown handler does.
      struct termios settings;
      while (tcgetattr(0, &settings) == 0 && (settings.c_lflag & ECHO) != 0) usleep(1000);
      exit(0);
    });
    ender.detach();
    char key;
    VarnConsoleRead(&key, 1, VARN_CONSOLE_KEYS);
    _exit(5);  // never: nobody types
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(EchoAndLinesOn(master));
  close(master);
}

}  // namespace
