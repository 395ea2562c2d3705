// The status files. Both are written in text mode: every line feed becomes CR LF in the file.
// The user name and team on the page are escaped, so that any stored text gives a valid page.
#include "client/status.h"

#include <cstring>
#include <string>

#include "client/log.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "lib/html.h"
#include "lib/os_file.h"
#include "lib/os_time.h"
#include "lib/print.h"
#include "protocol/core_contract.h"
#include "protocol/packet.h"

// Puts together two small text documents as strings in memory and writes each out whole through
// WriteTextFile. The unit account draws on the core's raw progress bytes and the unit's queue
// record, while the HTML page draws on the configuration alone and merely links to the account by
// file name. Nothing is kept between calls, so either can be rewritten at any time. Start-up uses
// the check for a non-empty file to write the page only where none is there yet.
const char* const UNIT_INFO_NAME = "unitinfo.txt";
const char* const STATUS_PAGE_NAME = "MyCalyxa.html";

namespace {

// Writes `text` with every line feed as CR LF, replacing the file: 0, or -1.
int WriteTextFile(const char* path, const std::string& text) {
  std::string file;
  // The extra sixteenth is room for the added carriage returns: 1600 characters reserve 1700,
  // enough for 100 line feeds. Text with shorter lines still works, as the string grows.
  file.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') file += '\r';
    file += c;
  }
  return WriteWholeFile(file.data(), file.size(), path) == 0 ? 0 : -1;
}

std::string TimeText(VarnTime time) {
  char text[64];
  VarnTimePrint(text, sizeof text, time, VARN_TIME_FORM_STATUS);
  return text;
}

// Text made safe as a URL query value: every byte but letters, digits and "-_.~" becomes %XX.
std::string EscapeUrl(const char* text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would make the shift below index
  // before the start of `digits`. Byte 0xE9 gives digits 14 and 9, hence "%E9".
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; c++) {
    if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
        *c == '-' || *c == '_' || *c == '.' || *c == '~') {
      out += static_cast<char>(*c);
    } else {
      out += '%';
      out += digits[*c >> 4];
      out += digits[*c & 15];
    }
  }
  return out;
}

// A link whose address is also its text.
std::string SelfLink(const char* label, const std::string& address) {
  // `address` goes in as it is, both inside the quotes and as text, so stored values must be
  // escaped before they become part of it.
  return std::string(label) + ": <a href=\"" + address + "\">" + address + "</a><br>\n";
}

}  // namespace

int ProgressPercent(uint32_t done, uint32_t total) {
  if (total == 0) return 0;
  // The cast comes before the division, since whole-number division would give 0 for every
  // unfinished unit. The fraction is cut off, not rounded: 999 of 1000 steps show as 99, so 100
  // appears only when all steps are done.
  double percent = static_cast<double>(done) / total * 100;
  // A core that reports more steps done than there are shows a full bar, not an overflow.
  return percent >= 100 ? 100 : static_cast<int>(percent);
}

void WriteUnitInfo(const uint8_t* progress, const WorkUnitRecord* record) {
  if (record == nullptr) return;
  std::string text = "Current Work Unit\n-----------------\n";
  std::string name = "unknown";
  uint32_t done = 0, total = 0;
  if (progress != nullptr) {
    const char* field = reinterpret_cast<const char*>(progress + PROGRESS_OFFSET_NAME);
    // The name ends at its first zero byte or, without one, where the step count begins, so an
    // unterminated name cannot run on into the numbers.
    name.assign(field, strnlen(field, PROGRESS_OFFSET_STEPS - PROGRESS_OFFSET_NAME));
    total = LoadLittle32(progress + PROGRESS_OFFSET_STEPS);
    done = LoadLittle32(progress + PROGRESS_OFFSET_STEPS_DONE);
  }
  text += "Name: " + name + "\n";
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  // The form must be the one GetWork stored the header in, PACKET_STORED, not the one used for
  // sending or receiving.
  ReadWorkHeader(&header, record->assignment, PACKET_STORED);
  std::string tag(header.tag, strnlen(header.tag, sizeof header.tag));
  text += "Tag: " + (tag.empty() ? std::string("-") : tag) + "\n";
  text += "Download time: " + TimeText(record->downloadTime) + "\n";
  // GetWork leaves `deadline` unset when the server sent none, so the field means something only
  // when the flag is set.
  if (record->hasDeadline) text += "Due time: " + TimeText(record->deadline) + "\n";
  int percent = ProgressPercent(done, total);
  text += "Progress: " + std::to_string(percent) + "%  [";
  // Each of the ten cells stands for a full ten percent: 47 gives four bars and six underscores.
  for (int i = 0; i < 10; i++) text += i < percent / 10 ? '|' : '_';
  text += "]\n";
  WriteTextFile(UNIT_INFO_NAME, text);
}

void WriteStatusPage() {
  const char* user = ConfigGet(CFG_USERNAME);
  const char* team = ConfigGet(CFG_TEAM);
  std::string statistics = ConfigValue(CFG_STATISTICS_BASE);
  std::string project = ConfigValue(CFG_PROJECT_BASE);

  std::string page =
      "<html>\n<head>\n<meta http-equiv=\"content-type\" content=\"text/html; "
      "charset=ISO-8859-1\">\n<title>My Calyxa Page</title></head>\n<body bgcolor=\"#FFFFFF\" "
      "text=\"#663333\" link=\"#CC3300\" vlink=\"#CC3300\">\n<div align=\"center\">\n<font "
      "face=\"Book Antiqua\", \"Times\">\n"
      "<h1><b>My  Calyxa  Home</b></h1>\n</font>\n</div>\n<hr>\n<font size=\"+1\">\n"
      "<p><u>Your information</u><br>\n";
  page +=
      "User name: " + (user != nullptr ? VarnHtmlEscape(user) : std::string("unknown")) + "<br>\n";
  page += "Team number: " + (team != nullptr ? VarnHtmlEscape(team) : std::string("unknown")) +
          "<br>\n";
  page +=
      "<p><u>Current/latest unit</u><br>\nUnit name, download time, progress: <a "
      "href=" +
      std::string(UNIT_INFO_NAME) + ">unitinfo.txt</a><br>\n";
  page += "<p><u>Statistics</u><br>\n";
  std::string personal =
      user != nullptr ? statistics + "/cgi-bin/main.py?qtype=userpage&username=" + EscapeUrl(user) +
                            "&teamnum=" + (team != nullptr ? EscapeUrl(team) : std::string())
                      : statistics + "/cgi-bin/main.py?qtype=userstats";
  page += SelfLink("Personal statistics", personal);
  std::string team_address =
      team != nullptr ? statistics + "/cgi-bin/main.py?qtype=teampage&teamnum=" + EscapeUrl(team)
                      : statistics + "/cgi-bin/main.py?qtype=teamstats";
  page += SelfLink("Team statistics", team_address);
  page += "<p><u>Project links</u><br>\n";
  page += "Home page: <a href=\"" + project + "/\"> " + project + "</a><br>\n";
  page += SelfLink("Statistics and project descriptions", project + "/stats.html");
  page += "Downloads: <a href=\"" + project + "/download.html\"> " + project +
          "/download.html</a><br>\n";
  page += "<p>\n(If any of the above links appear broken, please visit our <a href=\"" + project +
          "/\">home page</a> for current links or an upgraded client program.)<br>\n</font>\n"
          "</body>\n</html>\n";
  if (WriteTextFile(STATUS_PAGE_NAME, page) != 0)
    LogMessage(3, "Could not write %s.\n", STATUS_PAGE_NAME);
}

int FileHasData(const char* path) {
  VarnFileInfo info;
  // `info` is read only after the call has filled it. A missing file and an empty one give the
  // same answer.
  if (path == nullptr || VarnFileGetInfo(&info, path) != 0) return -1;
  return info.length != 0 ? 0 : -1;
}
