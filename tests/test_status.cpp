// The status files: unitinfo.txt with its progress bar, and MyCalyxa.html byte for byte, with
// the user name and team escaped so that any stored text gives a valid page.
#include <sys/stat.h>

#include <cstring>

#include "client/core_monitor.h"
#include "client/log.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "client/status.h"
#include "protocol/packet.h"
#include "tests/config_support.h"

using configtest::ReadFile;
using configtest::WorkingDirectory;
using configtest::WriteFile;

namespace {

// The text with every line feed as CR LF, as the status files are written.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The text passed in must have bare line feeds, because an existing CR would be doubled.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Month and day count from 0, as the expected texts show: (2001, 2, 6) prints as March 7.
VarnTime Time(int64_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
              uint32_t second) {
  VarnTimeDate date;
  memset(&date, 0, sizeof date);
  date.year = year;
  date.month = month;
  date.day = day;
  date.hour = hour;
  date.minute = minute;
  date.second = second;
  VarnTime time;
  memset(&time, 0, sizeof time);
  EXPECT_EQ(VarnTimeEncode(&time, &date), 0);
  return time;
}

WorkUnitRecord Unit(const char* tag, bool deadline) {
  WorkUnitRecord unit;
  memset(&unit, 0, sizeof unit);
  unit.state = UNIT_ACTIVE;
  unit.downloadTime = Time(2001, 2, 6, 14, 5, 9);  // March 7
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.type = PKT_STORED_ASSIGNMENT;
  snprintf(header.tag, sizeof header.tag, "%s", tag);
  // The tag is not a field of the record itself. It is stored inside the encoded assignment
  // header, where the status writer has to find it.
  WriteWorkHeader(header, unit.assignment, PACKET_STORED);
  // Without a deadline the flag keeps the 0 from the memset, and the status file leaves out its
  // "Due time" line.
  if (deadline) {
    unit.hasDeadline = 1;
    unit.deadline = Time(2001, 2, 9, 4, 0, 30);  // March 10
  }
  return unit;
}

// Builds the progress record byte by byte without the encoder, so that the encoder can be checked
// against it.
struct Progress {
  uint8_t bytes[PROGRESS_RECORD_SIZE];
  // Takes the steps done before the total, the reverse of ProgressRecordEncode, so arguments must
  // not be copied from one to the other.
  Progress(const std::string& name, uint32_t done, uint32_t total) {
    memset(bytes, 0, sizeof bytes);
    // A name of 80 bytes or more fills the field and leaves no terminating zero; a shorter one is
    // ended by the zeros from the memset.
    memcpy(bytes + PROGRESS_OFFSET_NAME, name.data(), std::min<size_t>(name.size(), 80));
    for (int i = 0; i < 4; i++) {
      // Least significant byte first: a total of 5000 is 0x1388 and is stored as 88 13 00 00.
      bytes[PROGRESS_OFFSET_STEPS + i] = static_cast<uint8_t>(total >> (8 * i));
      bytes[PROGRESS_OFFSET_STEPS_DONE + i] = static_cast<uint8_t>(done >> (8 * i));
    }
  }
};

class StatusFiles : public WorkingDirectory {
 protected:
  void UseConfig(const std::string& text) {
    WriteFile(CONFIG_FILE_NAME, text);
    // Frees the configuration loaded before, so a test may switch configurations in a loop.
    // WriteStatusPage takes no arguments and reads its values from this shared object.
    VarnConfigFree(&clientConfig);
    ASSERT_EQ(VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME), 0);
  }
};

TEST_F(StatusFiles, UnitInfoWithAndWithoutDeadlineAndProgressRecord) {
  WorkUnitRecord unit = Unit("TAG01", true);
  // 1234 of 5000 is 24.68 percent, cut to 24, and each full ten percent draws one bar, so two of
  // the ten places are filled.
  Progress progress("p1234_test", 1234, 5000);
  WriteUnitInfo(progress.bytes, &unit);
  EXPECT_EQ(ReadFile(UNIT_INFO_NAME),
            "Current Work Unit\r\n-----------------\r\nName: p1234_test\r\nTag: TAG01\r\n"
            "Download time: March 7 14:05:09\r\nDue time: March 10 04:00:30\r\n"
            "Progress: 24%  [||________]\r\n");

  WorkUnitRecord bare = Unit("", false);
  // With no progress record the name is "unknown" and the progress 0%, and the empty tag prints as
  // "-".
  WriteUnitInfo(nullptr, &bare);
  EXPECT_EQ(ReadFile(UNIT_INFO_NAME),
            "Current Work Unit\r\n-----------------\r\nName: unknown\r\nTag: -\r\n"
            "Download time: March 7 14:05:09\r\nProgress: 0%  [__________]\r\n");

  // A name that fills its 80 bytes without a terminating zero is cut there.
  Progress full(std::string(80, 'n') + "overflow", 0, 0);
  memset(full.bytes + PROGRESS_OFFSET_STEPS, 0, 8);
  WriteUnitInfo(full.bytes, &bare);
  // The line end must follow the 80th letter directly, which shows that the reader stopped at the
  // end of the field and did not run on into the bytes after it.
  EXPECT_NE(ReadFile(UNIT_INFO_NAME).find("Name: " + std::string(80, 'n') + "\r\n"),
            std::string::npos);
}

// The record a core writes with the contract's encoder is the record the status file reads;
// a long name keeps its terminating zero inside the field.
TEST(ProgressRecord, EncoderWritesTheLayoutTheClientReads) {
  uint8_t record[PROGRESS_RECORD_SIZE];
  // The filler makes the comparison fail if the encoder leaves any byte of the record unwritten,
  // including the rest of the name field.
  memset(record, 0xEE, sizeof record);
  ProgressRecordEncode(record, "p1234_test", 5000, 1234);
  Progress expected("p1234_test", 1234, 5000);
  EXPECT_EQ(0, memcmp(record, expected.bytes, sizeof record));

  // Of the 100 letters 79 are kept, and the 80th byte is the terminating zero.
  ProgressRecordEncode(record, std::string(100, 'n').c_str(), 7, 3);
  Progress cut(std::string(79, 'n'), 3, 7);
  EXPECT_EQ(0, memcmp(record, cut.bytes, sizeof record));
  // Reads the two counters separately, with different values, so that a swap of steps and steps
  // done would show.
  EXPECT_EQ(7u, LoadLittle32(record + PROGRESS_OFFSET_STEPS));
  EXPECT_EQ(3u, LoadLittle32(record + PROGRESS_OFFSET_STEPS_DONE));
}

TEST_F(StatusFiles, ProgressBar) {
  // Percentages are cut and not rounded, so 999 of 1000 is 99% with nine bars and 9% draws none. A
  // total of 0 gives 0% without a division, and more steps than the total stops at 100%. Four
  // billion times 100 does not fit in 32 bits, so that case also catches a product that wraps.
  struct Case {
    uint32_t done, total;
    const char* line;
  } cases[] = {
      {0, 0, "Progress: 0%  [__________]"},
      {5000, 5000, "Progress: 100%  [||||||||||]"},
      {999, 1000, "Progress: 99%  [|||||||||_]"},
      {1234, 5000, "Progress: 24%  [||________]"},
      {1, 3, "Progress: 33%  [|||_______]"},
      {9, 100, "Progress: 9%  [__________]"},
      {0, 7, "Progress: 0%  [__________]"},
      {10, 1, "Progress: 100%  [||||||||||]"},
      {4000000000u, 1, "Progress: 100%  [||||||||||]"},
  };
  WorkUnitRecord unit = Unit("", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Progress progress("unit", c.done, c.total);
    WriteUnitInfo(progress.bytes, &unit);
    std::string text = ReadFile(UNIT_INFO_NAME);
    size_t line = text.find("Progress: ");
    ASSERT_NE(line, std::string::npos);
    // Compares to the end of the file, so the progress line must also be the last one.
    EXPECT_EQ(text.substr(line), std::string(c.line) + "\r\n");
  }
}

TEST_F(StatusFiles, PageWithUserNameAndTeam) {
  // Both base addresses differ from the built-in ones and have no trailing slash, so the page
  // shows that they are taken from the configuration and that the writer adds the slash.
  UseConfig(
      "[settings]\nusername=Bob_X\nteam=42\n\n"
      "[servers]\nstatistics_base=http://stats.test\nproject_base=https://proj.test\n\n");
  WriteStatusPage();
  EXPECT_EQ(ReadFile(STATUS_PAGE_NAME),
            Crlf("<html>\n<head>\n<meta http-equiv=\"content-type\" content=\"text/html; "
                 "charset=ISO-8859-1\">\n<title>My Calyxa Page</title></head>\n"
                 "<body bgcolor=\"#FFFFFF\" text=\"#663333\" link=\"#CC3300\" vlink=\"#CC3300\">\n"
                 "<div align=\"center\">\n<font face=\"Book Antiqua\", \"Times\">\n"
                 "<h1><b>My  Calyxa  Home</b></h1>\n</font>\n</div>\n<hr>\n<font size=\"+1\">\n"
                 "<p><u>Your information</u><br>\n"
                 "User name: Bob_X<br>\n"
                 "Team number: 42<br>\n"
                 "<p><u>Current/latest unit</u><br>\n"
                 "Unit name, download time, progress: <a href=unitinfo.txt>unitinfo.txt</a><br>\n"
                 "<p><u>Statistics</u><br>\n"
                 "Personal statistics: <a href=\"http://stats.test/cgi-bin/main.py?qtype=userpage"
                 "&username=Bob_X&teamnum=42\">http://stats.test/cgi-bin/main.py?qtype=userpage"
                 "&username=Bob_X&teamnum=42</a><br>\n"
                 "Team statistics: <a href=\"http://stats.test/cgi-bin/main.py?qtype=teampage"
                 "&teamnum=42\">http://stats.test/cgi-bin/main.py?qtype=teampage&teamnum=42</a>"
                 "<br>\n"
                 "<p><u>Project links</u><br>\n"
                 "Home page: <a href=\"https://proj.test/\"> https://proj.test</a><br>\n"
                 "Statistics and project descriptions: <a href=\"https://proj.test/stats.html\">"
                 "https://proj.test/stats.html</a><br>\n"
                 "Downloads: <a href=\"https://proj.test/download.html\"> "
                 "https://proj.test/download.html</a><br>\n"
                 "<p>\n(If any of the above links appear broken, please visit our <a "
                 "href=\"https://proj.test/\">home page</a> for current links or an upgraded "
                 "client program.)<br>\n</font>\n</body>\n</html>\n"));
}

TEST_F(StatusFiles, PageWithoutUserNameOrTeam) {
  struct Case {
    const char* name;
    const char* config;
    // Text and addresses are escaped differently: the & of the name is &amp; in the text line, but
    // %26 inside a link and in the visible copy of that link. The team is kept as text, so 7<i> is
    // escaped too and not cut to a number.
    std::vector<std::string> lines;
  } cases[] = {
      {"no user name: unknown and the general statistics",
       "[core]\npriority=0\n\n",
       {"User name: unknown<br>", "Team number: unknown<br>",
        "Personal statistics: <a href=\"http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "userstats\">http://stats.calyxa.example/cgi-bin/main.py?qtype=userstats</a><br>",
        "Team statistics: <a href=\"http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "teamstats\">http://stats.calyxa.example/cgi-bin/main.py?qtype=teamstats</a><br>",
        "Home page: <a href=\"http://www.calyxa.example/\"> http://www.calyxa.example</a><br>"}},
      {"a user name without a team ends the address after teamnum=",
       "[settings]\nusername=Ann\n\n",
       {"User name: Ann<br>", "Team number: unknown<br>",
        "Personal statistics: <a href=\"http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "userpage&username=Ann&teamnum=\">http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "userpage&username=Ann&teamnum=</a><br>",
        "Team statistics: <a href=\"http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "teamstats\">http://stats.calyxa.example/cgi-bin/main.py?qtype=teamstats</a><br>"}},
      {"markup in the name is escaped in text and in links",
       "[settings]\nusername=<b>\"A&B' x/</b>\nteam=7<i>\n\n",
       {"User name: &lt;b&gt;&quot;A&amp;B&#39; x/&lt;/b&gt;<br>", "Team number: 7&lt;i&gt;<br>",
        "Personal statistics: <a href=\"http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "userpage&username=%3Cb%3E%22A%26B%27%20x%2F%3C%2Fb%3E&teamnum=7%3Ci%3E\">"
        "http://stats.calyxa.example/cgi-bin/main.py?qtype=userpage&username="
        "%3Cb%3E%22A%26B%27%20x%2F%3C%2Fb%3E&teamnum=7%3Ci%3E</a><br>",
        "Team statistics: <a href=\"http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "teampage&teamnum=7%3Ci%3E\">http://stats.calyxa.example/cgi-bin/main.py?qtype="
        "teampage&teamnum=7%3Ci%3E</a><br>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfig(c.config);
    WriteStatusPage();
    std::string page = ReadFile(STATUS_PAGE_NAME);
    // The surrounding line ends make each entry match a complete line, so extra text before or
    // after it fails.
    for (const std::string& line : c.lines)
      EXPECT_NE(page.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    // The page has a <b> of its own in the heading, so the search includes the quote that follows
    // it in the user name. A match would mean the name went in unescaped.
    EXPECT_EQ(page.find("<b>\""), std::string::npos);
  }
}

TEST_F(StatusFiles, PageThatCannotBeWrittenIsLogged) {
  UseConfig("[settings]\nusername=Bob\n\n");
  // A directory under the page's name makes opening it for writing fail, whatever rights the test
  // runs with.
  ASSERT_EQ(mkdir(STATUS_PAGE_NAME, 0700), 0);
  ASSERT_EQ(OpenLog(), 0);
  WriteStatusPage();
  // The log is closed before it is read, so that the message has reached the file.
  CloseLog();
  // The search starts at the bracket that ends the line's prefix, so the text before it does not
  // matter.
  EXPECT_NE(ReadFile(LOG_FILE_NAME).find("] Could not write MyCalyxa.html.\r\n"),
            std::string::npos);
}

TEST_F(StatusFiles, FileHasData) {
  WriteFile("empty", "");
  WriteFile("full", "x");
  // The result is a status and not a size: 0 when there is data, and the same -1 for a missing
  // file, an empty one and a null name, so a caller cannot tell these apart.
  EXPECT_EQ(FileHasData("missing"), -1);
  EXPECT_EQ(FileHasData("empty"), -1);
  EXPECT_EQ(FileHasData("full"), 0);
  EXPECT_EQ(FileHasData(nullptr), -1);
}

}  // namespace
