// The log: time stamps and CR LF where each kind of message puts them, the cut at 4095 bytes,
// rotation at start-up and its fallbacks, verbosity, the console, and messages from several
// threads that never interleave.
#include <fcntl.h>

#include <regex>
#include <thread>
#include <vector>

#include "client/log.h"
#include "lib/os_file.h"
#include "tests/config_support.h"

using configtest::FileExists;
using configtest::ReadFile;
using configtest::WorkingDirectory;
using configtest::WriteFile;

namespace {

const char* const kBanner = "\r\n\r\n--- Opening Log file [LONG] \r\n\r\n";

// The text with every short stamp as "[T]" and every long stamp as "[LONG]".
std::string Normalise(const std::string& text) {
  static const std::regex short_stamp(R"(\[\d\d:\d\d:\d\d\])");
  static const std::regex long_stamp(
      R"(\[(January|February|March|April|May|June|July|August|September|October|November|December) \d{1,2} \d\d:\d\d:\d\d\])");
  return std::regex_replace(std::regex_replace(text, long_stamp, "[LONG]"), short_stamp, "[T]");
}

class Log : public WorkingDirectory {
 protected:
  void SetUp() override {
    WorkingDirectory::SetUp();
    verbosity = 3;
    console_output = false;
    CloseLog();
    LogMessage(LOG_ALWAYS, "\n");  // no log open: only puts the next message at a line start
  }
  void TearDown() override {
    CloseLog();
    WorkingDirectory::TearDown();
  }
  // What the current run wrote to `name` after its banner.
  std::string RunText(const char* name = LOG_FILE_NAME) {
    // Closing comes first so that the file is complete when read; a test that wants to write more
    // must call OpenLog again.
    CloseLog();
    std::string text = Normalise(ReadFile(name));
    // The first banner in the file is taken, so tests with several runs delete the file in
    // between. The marker for a missing banner keeps that failure apart from a run that wrote
    // nothing, which gives an empty string.
    size_t banner = text.find(kBanner);
    return banner == std::string::npos ? "<no banner>" : text.substr(banner + strlen(kBanner));
  }
};

struct Call {
  bool stamped;  // LogMessage, else PrintMessage
  const char* text;
};

TEST_F(Log, StampsAndLineEndsGoWhereEachKindOfMessagePutsThem) {
  // A stamp goes out when the last logged text ended its line. LogMessage turns just a closing
  // line feed into CR LF, PrintMessage turns each one. Printing does not change whether a logged
  // line counts as open: after "a" and some printed lines, "b" gets no stamp.
  struct Case {
    const char* name;
    std::vector<Call> calls;
    const char* expected;
  } cases[] = {
      {"a text without line feed is continued without a stamp",
       {{true, "abc"}, {true, "def\n"}},
       "[T] abcdef\r\n"},
      {"the second line of a message gets no stamp and a bare line feed",
       {{true, "one\ntwo\n"}},
       "[T] one\ntwo\r\n"},
      {"printed lines get CR LF each and no stamp",
       {{false, "\n\nline\n"}, {true, "z\n"}},
       "\r\n\r\nline\r\n[T] z\r\n"},
      {"printing leaves an open line open",
       {{true, "a"}, {false, "\n\nx\n"}, {true, "b\n"}},
       "[T] a\r\n\r\nx\r\nb\r\n"},
      {"an empty message is only a stamp", {{true, ""}, {true, "x\n"}}, "[T] x\r\n"},
      {"a lone line feed ends the line",
       {{true, "open"}, {true, "\n"}, {true, "next\n"}},
       "[T] open\r\n[T] next\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(LOG_FILE_NAME);
    // With the log closed, this ends a line the case before may have left open, so that the first
    // logged message of the case gets its stamp.
    LogMessage(LOG_ALWAYS, "\n");
    ASSERT_EQ(OpenLog(), 0);
    for (const Call& call : c.calls) {
      if (call.stamped)
        LogMessage(3, "%s", call.text);
      else
        PrintMessage(3, "%s", call.text);
    }
    EXPECT_EQ(RunText(), c.expected);
  }
}

TEST_F(Log, LogMessageTellsWhetherTheTextEndedItsLine) {
  // No log is open here, so the result tells about the text alone. The third call is above
  // verbosity 3 and returns 0 although its text ends in a line feed.
  EXPECT_EQ(LogMessage(3, "part"), 0);
  EXPECT_EQ(LogMessage(3, " rest\n"), 1);
  EXPECT_EQ(LogMessage(4, "filtered\n"), 0);
}

TEST_F(Log, LongMessagesAreCutAt4096Bytes) {
  ASSERT_EQ(OpenLog(), 0);
  // 5001 bytes with the line feed. The file keeps the stamp and 4095 of them, so the closing line
  // feed is lost and no CR LF follows.
  std::string long_line(5000, 'a');
  LogMessage(3, "%s\n", long_line.c_str());
  EXPECT_EQ(RunText(), "[T] " + std::string(4095, 'a'));

  unlink(LOG_FILE_NAME);
  ASSERT_EQ(OpenLog(), 0);
  std::string lines;
  for (int i = 0; i < 1300; i++) lines += "ab\n";  // 3900 bytes, 5200 once CRs are added
  PrintMessage(3, "%s", lines.c_str());
  std::string converted;
  for (int i = 0; i < 1300; i++) converted += "ab\r\n";
  // The cut applies after conversion: 3900 bytes would fit, the 5200 with CRs do not. 4096 / 4 =
  // 1024 whole lines remain of the 1300.
  EXPECT_EQ(RunText(), converted.substr(0, 4096));
}

TEST_F(Log, RotationAtStartUp) {
  // From 50000 bytes up the log moves to the previous name; below that the new run is appended.
  // With no log to move, an existing previous file is still removed.
  struct Case {
    const char* name;
    long log_size;  // -1: no CLXlog.txt
    bool previous_exists;
    bool rotated;
  } cases[] = {
      {"49999 bytes are appended to", 49999, true, false},
      {"50000 bytes are rotated", 50000, true, true},
      {"a missing log deletes the previous one", -1, true, true},
      {"a small log without a previous one", 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(LOG_FILE_NAME);
    unlink(LOG_PREVIOUS_NAME);
    // The size -1 marks a missing log and must not reach the string constructor, where it would
    // turn into a huge unsigned length.
    std::string old_log(c.log_size > 0 ? c.log_size : 0, 'o');
    if (c.log_size >= 0) WriteFile(LOG_FILE_NAME, old_log);
    if (c.previous_exists) WriteFile(LOG_PREVIOUS_NAME, "previous");
    ASSERT_EQ(OpenLog(), 0);
    LogMessage(3, "new\n");
    CloseLog();
    std::string log = Normalise(ReadFile(LOG_FILE_NAME));
    if (c.rotated) {
      EXPECT_EQ(log, std::string(kBanner) + "[T] new\r\n");
      if (c.log_size >= 0)
        EXPECT_EQ(ReadFile(LOG_PREVIOUS_NAME), old_log);
      else
        EXPECT_FALSE(FileExists(LOG_PREVIOUS_NAME));
    } else {
      EXPECT_EQ(log, old_log + kBanner + "[T] new\r\n");
      EXPECT_EQ(ReadFile(LOG_PREVIOUS_NAME), c.previous_exists ? "previous" : "");
    }
  }
}

TEST_F(Log, LogHeldByAnotherWriterGivesWayToTheReplacement) {
  WriteFile(LOG_FILE_NAME, "held\n");
  VarnFile holder;
  memset(&holder, 0, sizeof holder);
  // This handle denies writing to others for as long as it is open, which makes OpenLog fall back
  // to the second name.
  ASSERT_EQ(VarnFileOpen(&holder, LOG_FILE_NAME, VARN_FILE_MODE_WRITE, VARN_FILE_DENY_WRITE), 0);
  ASSERT_EQ(OpenLog(), 0);
  EXPECT_TRUE(LogIsOpen());
  LogMessage(3, "goes to the replacement\n");
  EXPECT_EQ(RunText(LOG_REPLACEMENT_NAME), "[T] goes to the replacement\r\n");
  // Position 0: the notice stands before the banner, where RunText cuts it off, so it is looked
  // for in the whole file.
  EXPECT_EQ(
      Normalise(ReadFile(LOG_REPLACEMENT_NAME))
          .find("\r\nThe file CLXlog.txt has been locked by the operating system and cannot be\r\n"
                " opened for writing (possibly because it is open in another application).\r\n"
                "Before you next run Calyxa, please ensure CLXlog.txt is not open anywhere,\r\n"
                " or simply delete it. For now, CLXlog2.txt will be used.\r\n"),
      0u);
  EXPECT_EQ(ReadFile(LOG_FILE_NAME), "held\n");

  // With the replacement held too, the run has no log and messages reach the console only.
  VarnFile second;
  memset(&second, 0, sizeof second);
  ASSERT_EQ(VarnFileOpen(&second, LOG_REPLACEMENT_NAME, VARN_FILE_MODE_WRITE, VARN_FILE_DENY_WRITE),
            0);
  // OpenLog returns 0 even when neither file can be opened, so LogIsOpen is what tells that the
  // run has no log.
  ASSERT_EQ(OpenLog(), 0);
  EXPECT_FALSE(LogIsOpen());
  LogMessage(3, "nowhere\n");
  VarnFileClose(&second);
  VarnFileClose(&holder);
  EXPECT_EQ(ReadFile(LOG_FILE_NAME), "held\n");
}

TEST_F(Log, VerbosityFiltersByLevel) {
  struct Case {
    uint32_t verbosity;
    unsigned level;
    bool written;
  } cases[] = {
      {2, 3, false}, {2, 2, true}, {2, LOG_ALWAYS, true}, {3, 3, true},
      {3, 4, false}, {9, 9, true}, {1, 2, false},         {1, LOG_ALWAYS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("verbosity " + std::to_string(c.verbosity) + " level " + std::to_string(c.level));
    unlink(LOG_FILE_NAME);
    // The case before may have left another verbosity, so each log is opened at 3 and the case's
    // own value takes effect after the banner.
    verbosity = 3;
    ASSERT_EQ(OpenLog(), 0);
    verbosity = c.verbosity;
    LogMessage(c.level, "stamped\n");
    PrintMessage(c.level, "plain\n");
    EXPECT_EQ(RunText(), c.written ? "[T] stamped\r\nplain\r\n" : "");
  }
}

TEST_F(Log, ConsoleGetsTheTextWithPlainLineFeeds) {
  // Flushing before the swap keeps earlier buffered output out of console.txt; the saved
  // descriptor brings the real stdout back.
  fflush(stdout);
  int saved = dup(1);
  int console = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(console, 0);
  dup2(console, 1);
  console_output = true;
  LogMessage(3, "before the log\n");
  ASSERT_EQ(OpenLog(), 0);
  LogMessage(3, "one\ntwo\n");
  PrintMessage(3, "plain\n");
  console_output = false;
  // Flushed while descriptor 1 still points at the file; after dup2 the buffered text would go to
  // the real stdout.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(console);
  EXPECT_EQ(Normalise(ReadFile("console.txt")),
            "[T] before the log\n\n\n--- Opening Log file [LONG] \n\n[T] one\ntwo\nplain\n");
  EXPECT_EQ(RunText(), "[T] one\ntwo\r\nplain\r\n");
}

// Every other thread writes its lines in pieces, held together as one line.
TEST_F(Log, MessagesFromSeveralThreadsNeverInterleave) {
  ASSERT_EQ(OpenLog(), 0);
  const int kThreads = 8, kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; i++) {
        if (t % 2 == 0) {
          LogMessage(3, "T%d: %s\n", t, body.c_str());
          continue;
        }
        LogLineBegin();
        LogMessage(3, "T%d: ", t);
        LogMessage(3, "%s", body.substr(0, 100).c_str());
        LogMessage(3, "%s\n", body.substr(100).c_str());
        LogLineEnd();
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::string text = RunText();
  static const std::regex line(R"(\[T\] T(\d): ([a-z])\2{299}\r)");
  std::vector<int> counts(kThreads, 0);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string one = text.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(one, match, line)) << one.substr(0, 80);
    int t = std::stoi(match[1]);
    EXPECT_EQ(match[2].str()[0], 'a' + t);
    counts[t]++;
  }
  EXPECT_EQ(start, text.size());
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(counts[t], kMessages);
}

TEST_F(Log, StampForms) {
  EXPECT_EQ(Normalise(FormatStamp(false)), "[T]");
  EXPECT_EQ(Normalise(FormatStamp(true)), "[LONG]");
  // The longest stamp, such as [September 30 12:34:56], has 23 characters and needs 24 bytes with
  // the terminator.
  char stamp[32];
  FormatStampInto(true, stamp, sizeof stamp);
  EXPECT_EQ(Normalise(stamp), "[LONG]");
}

}  // namespace
