// clx-server --help: every setting with its meaning, each default said once.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

TEST(ServerHelp, EachSettingSaysItsDefaultOnce) {
  // Standard error is folded into the pipe, so the help is read whichever stream it is printed on.
  FILE* pipe = popen((std::string(CLX_SERVER) + " --help 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, pipe)) > 0) text.append(block, got);
  pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  int settings = 0;
  while (std::getline(lines, line)) {
    // The settings' lines: two blanks, then the key.
    if (line.size() < 3 || line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
    settings++;
    size_t first = line.find("(default");
    EXPECT_NE(first, std::string::npos) << line;
    // Starting at first + 1 passes over the match just found. With no match, npos + 1 wraps to 0
    // and this finds nothing either, so only the check above fails.
    EXPECT_EQ(line.find("(default", first + 1), std::string::npos) << line;
  }
  // If the indent changed, the loop would skip the lines and check nothing; this floor makes that
  // fail.
  EXPECT_GT(settings, 10) << text;
  EXPECT_NE(text.find("conversation log file (default: standard error)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("worker threads (default \"32\")\n"), std::string::npos) << text;
}

}  // namespace
