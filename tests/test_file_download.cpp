// File downloads by HTTP GET block by block, and the message box before networking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "client/file_download.h"
#include "client/settings.h"
#include "platform/message_box.h"
#include "platform/services.h"
#include "tests/proto_support.h"
#include "tests/test_support.h"

using proto::HttpResponse;

namespace {

// The letters run from a to w and start again every 23 bytes. A 10,240-byte block is not a
// multiple of 23 (the remainder is 5), so the second block starts with 'f', and a block lost,
// repeated or out of place changes the comparison. No byte is CR or LF, so line ends appear only
// where a case adds them.
std::string Body(size_t length) {
  std::string body(length, '\0');
  for (size_t i = 0; i < length; i++) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

using testsupport::ReadFile;

int boxesShown = 0;
// Holds only the latest box and is not cleared in SetUp, unlike the counter.
std::string lastBoxText;

// Joins caption and text with a bar so that one comparison checks both.
void CountingBox(const char* caption, const char* text) {
  boxesShown++;
  lastBoxText = std::string(caption) + "|" + text;
}

class DownloadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    proto::UseSettings(1, 1);
    platformServices.messageBox = CountingBox;
    boxesShown = 0;
  }
  void TearDown() override { PlatformServicesReset(); }

  proto::ScratchDirectory scratch_;
};

// One response of the web server and what the download makes of it.
struct DownloadCase {
  const char* name;
  // Sent exactly as given; an empty string means the client gets no status line, which the log
  // must report as code 0.
  std::string response;
  int result;
  std::string file;                 // what the local file must hold
  std::vector<std::string> totals;  // the "+ %u bytes downloaded" totals, in order
  const char* line;                 // a further line the log must hold, or null
};

// The totals follow from the block size: 25,000 bytes come as 10,240 + 10,240 + 4,520. With
// exactly 20,480 bytes the second block is still full, so a third, empty one ends the loop and the
// same total is logged twice.
TEST_F(DownloadFileTest, BodyIsReadInBlocksUntilOneComesShort) {
  // The CR LF falls on the first two bytes of the second block, so dropping it from every block
  // instead of only the first would give 10,340 bytes, not 10,342.
  const std::string crlfLater = Body(10240) + "\r\n" + Body(100);
  const DownloadCase cases[] = {
      // The running total after every block.
      {"25,000 bytes",
       HttpResponse(200, Body(25000)),
       0,
       Body(25000),
       {"10240", "20480", "25000"},
       nullptr},
      {"exactly 20,480 bytes",
       HttpResponse(200, Body(20480)),
       0,
       Body(20480),
       {"10240", "20480", "20480"},
       nullptr},
      {"empty body", HttpResponse(200, ""), 0, "", {"0"}, nullptr},
      {"CR LF in front is dropped",
       HttpResponse(200, "\r\n" + Body(300)),
       0,
       Body(300),
       {"300"},
       nullptr},
      {"CR LF in a later block is kept",
       HttpResponse(200, crlfLater),
       0,
       crlfLater,
       {"10240", "10342"},
       nullptr},
      {"not found",
       HttpResponse(404, "missing"),
       -1,
       "",
       {},
       "- Error: HTTP GET returned error code 404\n"},
      {"no response", "", -1, "", {}, "- Error: HTTP GET returned error code 0\n"},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler writes to it by reference, so that it is destroyed
    // after the server.
    std::string request;
    loopback::Server server({[&](loopback::Conn& conn) {
      request = conn.ReadRequest();
      conn.Send(c.response);
    }});
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Without this, a file left by the previous case could satisfy the checks below.
    remove("Core_a5.clx");
    proto::LogCapture log;
    int result = DownloadFile(host.c_str(), "/cores/Core_a5.clx", "Core_a5.clx");
    std::string text = log.Take();
    server.Received();
    EXPECT_EQ(result, c.result);
    struct stat st;
    // Tells an empty file from a missing one, which matters for the failing cases.
    EXPECT_EQ(stat("Core_a5.clx", &st), 0) << "the local file exists, empty after a failure";
    EXPECT_EQ(ReadFile("Core_a5.clx"), c.file);
    EXPECT_EQ(request.rfind("GET http://127.0.0.1/cores/Core_a5.clx HTTP/1.1\r\n", 0), 0u)
        << request;
    EXPECT_EQ(proto::Occurrences(text, " bytes downloaded\n"), static_cast<int>(c.totals.size()));
    // Each search starts at the previous match, which checks the order. A repeated total finds the
    // same line again, so it is the count above that demands both lines.
    size_t at = 0;
    for (const std::string& total : c.totals) {
      at = text.find("+ " + total + " bytes downloaded\n", at);
      EXPECT_NE(at, std::string::npos) << total << " in:\n" << text;
    }
    if (c.line != nullptr) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

TEST_F(DownloadFileTest, UnopenableLocalFileStopsBeforeNetworking) {
  loopback::Server server({});
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  proto::LogCapture log;
  EXPECT_EQ(DownloadFile(host.c_str(), "/x", "no-such-dir/file"), -1);
  EXPECT_NE(log.Take().find("- Could not open no-such-dir/file for writing"), std::string::npos);
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(DownloadFileTest, HostThatCannotBeOpenedFails) {
  proto::LogCapture log;
  // Port numbers end at 65535, so this host fails without any server.
  EXPECT_EQ(DownloadFile("127.0.0.1:70000", "/x", "file"), -1);
  EXPECT_NE(log.Take().find("Could not download '127.0.0.1:70000'\n"), std::string::npos);
}

// The first conversation shows the box and sets networkInUse; later ones, whatever their purpose,
// stay silent until ConnectionsClosed clears it. Hence "get ID" leaves the count at 2 and "upload
// results" raises it to 3.
TEST_F(DownloadFileTest, AskingShowsTheBoxOncePerSeriesOfConversations) {
  struct Step {
    const char* what;  // "download", "closed" or a purpose
    int boxes;         // boxes shown so far
  };
  clientSettings.askBeforeConnecting = true;
  clientSettings.networkInUse = false;
  const Step steps[] = {
      {"download", 1}, {"download", 1}, {"closed", 1},         {"download", 2},
      {"get ID", 2},   {"closed", 2},   {"upload results", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::string what = s.what;
    proto::LogCapture log;
    if (what == "download") {
      loopback::Server server({proto::Answer(HttpResponse(200, "core"))});
      std::string host = "127.0.0.1:" + std::to_string(server.port());
      EXPECT_EQ(DownloadFile(host.c_str(), "/c", "c.clx"), 0);
      server.Received();
    } else if (what == "closed") {
      ConnectionsClosed();
    } else {
      AskBeforeNetworking(s.what);
    }
    std::string text = log.Take();
    EXPECT_EQ(boxesShown, s.boxes);
    if (what == "closed") {
      EXPECT_NE(text.find("+ Connections closed: You may now disconnect\n"), std::string::npos);
      EXPECT_FALSE(clientSettings.networkInUse);
    } else {
      EXPECT_TRUE(clientSettings.networkInUse);
    }
  }
  EXPECT_EQ(lastBoxText, "Calyxa|Ready to connect to network to upload results");
}

// With asking off, ConnectionsClosed logs a different line and leaves networkInUse set, where with
// asking on it clears it.
TEST_F(DownloadFileTest, NotAskingNeverShowsTheBox) {
  clientSettings.askBeforeConnecting = false;
  clientSettings.networkInUse = true;
  AskBeforeNetworking("download unit");
  proto::LogCapture log;
  ConnectionsClosed();
  AskBeforeNetworking("download unit");
  std::string text = log.Take();
  EXPECT_EQ(boxesShown, 0);
  EXPECT_NE(text.find("+ Closed connections\n"), std::string::npos);
  EXPECT_EQ(text.find("Presenting message box"), std::string::npos);
  EXPECT_TRUE(clientSettings.networkInUse);
}

}  // namespace
