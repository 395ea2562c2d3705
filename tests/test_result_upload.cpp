// The result upload against a loopback work server: the packet sent, the upload limit, the
// answer table, the collection-server rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "client/queue_file.h"
#include "client/result_upload.h"
#include "client/settings.h"
#include "lib/config.h"
#include "lib/os_time.h"
#include "protocol/packet.h"
#include "tests/proto_support.h"
#include "tests/test_support.h"

using proto::HttpResponse;
using testsupport::WriteFile;

namespace {

const uint32_t kLoopback = 0x7F000001;
const char* const kResults = "wuresults_03.dat";

// A server that takes one upload and answers with a header of `type`.
loopback::Handler ResultServer(uint32_t type, std::string* request) {
  return [type, request](loopback::Conn& c) {
    *request = proto::BodyOf(c.ReadRequest());
    std::string answer(WORK_HEADER_SIZE, '\0');
    // The type goes out highest byte first: 400 becomes 00 00 01 90. The rest of the answer header
    // stays zero.
    for (int i = 0; i < 4; i++) answer[i] = static_cast<char>(type >> (24 - 8 * i));
    c.Send(HttpResponse(200, answer));
  };
}

std::string Results(size_t length) {
  std::string results(length, '\0');
  // 31 is odd, so 256 bytes in a row all differ, and a lost or doubled byte shows in what follows.
  for (size_t i = 0; i < length; i++) results[i] = static_cast<char>(i * 31 + 7);
  return results;
}

class SendResultsTest : public testing::Test {
 protected:
  void SetUp() override {
    proto::UseStandardMachine();
    proto::UseSettings(1, 1);
    // clientConfig outlives a single test, so it is freed and loaded anew before each one.
    VarnConfigFree(&clientConfig);
    VarnConfigLoad(&clientConfig, nullptr);
    queue_ = CreateQueue();
    ASSERT_NE(queue_, nullptr);
    memset(&unit_, 0, sizeof unit_);
    unit_.state = UNIT_DONE;
    unit_.packetLimit = PACKET_LIMIT_NORMAL;
    unit_.finishedNormally = 1;
  }
  void TearDown() override {
    FreeQueue(queue_);
    VarnConfigFree(&clientConfig);
  }

  // Stores a received header in the unit: its work server on `port`, and a collection server.
  void StoreAssignment(uint16_t port, uint32_t collectionServer) {
    WorkPacketHeader header;
    memset(&header, 0, sizeof header);
    header.type = PKT_STORED_ASSIGNMENT;
    header.coreType = 0xA5;
    header.workServer = kLoopback;
    header.workServerPort = port;
    header.collectionServer = collectionServer;
    WriteWorkHeader(header, unit_.assignment, PACKET_STORED);
  }

  std::string LocalCount() const {
    const char* value = VarnConfigGet(&clientConfig, "settings", "local");
    // An absent key reads as (none), which keeps it apart from an empty value when two counts are
    // compared.
    return value != nullptr ? value : "(none)";
  }

  proto::ScratchDirectory scratch_;
  WorkQueue* queue_ = nullptr;
  WorkUnitRecord unit_;
};

TEST_F(SendResultsTest, PacketIsTheHeaderFollowedByTheResults) {
  std::string request;
  loopback::Server server({ResultServer(PKT_RESULT_ACK, &request)});
  StoreAssignment(server.port(), 0x0B000002);
  // 40 characters, more than the 32 checked in the packet at 0x194, which are those before
  // xyzxyzxy.
  strcpy(clientSettings.passkey, "0123456789abcdef0123456789ABCDEFxyzxyzxy");
  // The lower half of the user id is zero so that the machine id shows there: the eight bytes at
  // 0x120 read 0x0000000100000002, highest byte first.
  clientSettings.userId = 1ull << 32;
  clientSettings.machineId = 2;
  const std::string results = Results(3000);
  WriteFile(kResults, results);

  proto::LogCapture log;
  EXPECT_EQ(SendResultsToWorkServer(&unit_, kResults, queue_), SEND_ACCEPTED);
  std::string text = log.Take();
  server.Received();
  EXPECT_NE(text.find("\n\n"), std::string::npos);
  EXPECT_NE(text.find("+ Attempting to send results\n"), std::string::npos);
  EXPECT_NE(text.find("  (Read 3000 bytes from disk)\n"), std::string::npos);

  ASSERT_EQ(request.size(), WORK_HEADER_SIZE + results.size());
  EXPECT_EQ(proto::ReadBe32(request, 0x000), PKT_RESULT_WS);
  EXPECT_EQ(proto::ReadBe32(request, 0x004), 0xA5u);
  EXPECT_EQ(proto::ReadBe32(request, 0x008), CLIENT_VERSION);
  EXPECT_EQ(proto::ReadBe32(request, 0x00C), 3000u);
  EXPECT_EQ(proto::ReadBe32(request, 0x058), kLoopback);
  EXPECT_EQ(proto::ReadBe32(request, 0x05C), 0u);
  EXPECT_EQ(proto::ReadBe32(request, 0x158), 0x0B000002u);
  EXPECT_EQ(request.substr(0x120, 8), std::string("\0\0\0\x01\0\0\0\x02", 8));
  EXPECT_EQ(proto::ReadBe32(request, 0x14C), 0u);
  EXPECT_EQ(request.substr(0x194, 32), "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(request.substr(WORK_HEADER_SIZE), results);

  // The 4,024 bytes are the 3,000 of results plus the 1,024 of the work header; HTTP headers do
  // not enter the speed.
  EXPECT_EQ(queue_->uploadSamples, 1u);
  // 4,024 bytes within a second count double; over k seconds they count 4024 / k.
  uint32_t speed = queue_->uploadSpeed;
  EXPECT_TRUE(speed == 8048 || (speed > 0 && speed <= 4024 && 4024 % speed == 0)) << speed;
}

// Results around and beyond the pieces in which the file is read go out byte for byte behind
// their header, and sending them leaves the file as it was.
TEST_F(SendResultsTest, ResultsOfManyPiecesGoOutWholeAndTheFileStaysAsItWas) {
  // 262144 is 256 KiB: one byte under it, exactly it and one byte over, then 700001 = 2 * 262144 +
  // 175713, which ends in a partial piece.
  for (size_t size : {262143u, 262144u, 262145u, 700001u}) {
    SCOPED_TRACE(size);
    std::string request;
    loopback::Server server({ResultServer(PKT_RESULT_ACK, &request)});
    StoreAssignment(server.port(), 0);
    const std::string results = Results(size);
    WriteFile(kResults, results);
    struct stat before;
    ASSERT_EQ(stat(kResults, &before), 0);
    proto::LogCapture log;
    EXPECT_EQ(SendResultsToWorkServer(&unit_, kResults, queue_), SEND_ACCEPTED);
    server.Received();
    ASSERT_EQ(request.size(), WORK_HEADER_SIZE + size);
    EXPECT_EQ(proto::ReadBe32(request, 0x00C), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(request.substr(WORK_HEADER_SIZE) == results);
    struct stat after;
    ASSERT_EQ(stat(kResults, &after), 0);
    EXPECT_TRUE(testsupport::ReadFile(kResults) == results);
    // Equal content would not reveal a file rewritten with the same bytes; the modification time,
    // compared down to the nanosecond, can.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

// One answer of the server and what it means.
struct AnswerCase {
  uint32_t type;
  // 0 for the acknowledgement, 22 where the server turns the unit itself down, such as a passed
  // deadline, and -1 where the transfer or the answer went wrong or, as for 464, a later try is
  // announced.
  int result;
  const char* first;
  const char* second;  // null when the answer has one line
};

TEST_F(SendResultsTest, EachServerAnswerHasItsMessagesAndResult) {
  const char* corruption =
      "  (May be due to corruption during network transmission or a corrupted file.)\n";
  const AnswerCase cases[] = {
      {400, 0, "+ Results successfully sent\n", "Thank you for your contribution to Calyxa.\n"},
      {404, 22, "- Server reports problem with unit.\n", nullptr},
      {420, 22, "- Core version used on unit below what server demands.\n", nullptr},
      {430, 22, "- Core type used on unit not what server demands.\n", nullptr},
      {434, 22, "- Server has already received unit.\n", nullptr},
      {440, 22, "- Server reports deadline for unit has passed.\n", nullptr},
      {444, -1, "- Server reports digital signature does not match.\n", corruption},
      {450, -1, "- Server reports packet it received specified a data size of 0.\n", corruption},
      {454, -1, "- Server reports packet it received an incomplete payload.\n",
       "  (May be due to packet loss during network transmission or a corrupted file.)\n"},
      {464, -1, "- Server does not have record of this unit. Will try again later.\n", nullptr},
      {200, -1, "- Unknown packet returned from server, expected ACK for results\n", nullptr},
      {0, -1, "- Unknown packet returned from server, expected ACK for results\n", nullptr},
  };
  WriteFile(kResults, Results(100));
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.type);
    std::string request;
    loopback::Server server({ResultServer(c.type, &request)});
    StoreAssignment(server.port(), 0);
    std::string countBefore = LocalCount();
    proto::LogCapture log;
    EXPECT_EQ(SendResultsToWorkServer(&unit_, kResults, queue_), c.result);
    std::string text = log.Take();
    EXPECT_NE(text.find(c.first), std::string::npos) << text;
    if (c.second != nullptr) {
      EXPECT_NE(text.find(c.second), std::string::npos) << text;
    }
    EXPECT_EQ(LocalCount(), countBefore) << "the queue counts once it has saved the upload";
  }
}

TEST_F(SendResultsTest, AcceptedUnitThatDidNotFinishNormallyIsNotCounted) {
  WriteFile(kResults, Results(100));
  // The flag does not change the outcome of the upload: an acknowledged unit is SEND_ACCEPTED
  // either way.
  unit_.finishedNormally = 0;
  std::string request;
  loopback::Server server({ResultServer(PKT_RESULT_ACK, &request)});
  StoreAssignment(server.port(), 0);
  std::string countBefore = LocalCount();
  EXPECT_EQ(SendResultsToWorkServer(&unit_, kResults, queue_), SEND_ACCEPTED);
  EXPECT_EQ(LocalCount(), countBefore);
}

TEST(UploadLimit, UnitLimitPlusFifteenMebibytesWithinTheBounds) {
  // 15 MiB is 15728640, so the normal 10484736 gives 26213376. 508558336 lands exactly on the cap
  // of 524286976 and is not reported as replaced; one more is. 0xFFFFFFFF plus 15 MiB would wrap
  // to 15728639 in 32 bits, and the case expects the cap instead.
  struct Case {
    uint32_t packetLimit;
    uint32_t limit;
    int replaced;
  } cases[] = {
      {PACKET_LIMIT_NORMAL, 26213376, 0}, {PACKET_LIMIT_SMALL, 20970496, 0},
      {PACKET_LIMIT_BIG, 524286976, 1},   {0, 15728640, 0},
      {508558336, 524286976, 0},          {508558337, 524286976, 1},
      {0xFFFFFFFF, 524286976, 1},
  };
  for (const auto& c : cases) {
    // -1 is neither answer, so a case expecting 0 also shows that UploadLimit wrote the flag.
    int replaced = -1;
    EXPECT_EQ(UploadLimit(c.packetLimit, &replaced), c.limit) << c.packetLimit;
    EXPECT_EQ(replaced, c.replaced) << c.packetLimit;
  }
}

TEST_F(SendResultsTest, ResultsOfExactlyTheLimitAreSentOneByteMoreAreNot) {
  unit_.packetLimit = 0;  // upload limit 15,728,640
  for (uint32_t size : {15728640u, 15728641u}) {
    SCOPED_TRACE(size);
    std::string request;
    std::vector<loopback::Handler> script;
    // The oversized pass gets an empty script: its upload must end before a connection, and
    // accepted() has to stay 0.
    if (size == 15728640u) script.push_back(ResultServer(PKT_RESULT_ACK, &request));
    loopback::Server server(script);
    StoreAssignment(server.port(), 0);
    WriteFile(kResults, "");
    // truncate extends the emptied file with zero bytes, so the 15 MiB need not be built in memory
    // here.
    ASSERT_EQ(truncate(kResults, size), 0);
    proto::LogCapture log;
    int result = SendResultsToWorkServer(&unit_, kResults, queue_);
    std::string text = log.Take();
    if (size == 15728640u) {
      EXPECT_EQ(result, SEND_ACCEPTED);
      server.Received();
      // The body is larger than the limit by the work header: the limit is held against the
      // results file alone.
      EXPECT_EQ(request.size(), WORK_HEADER_SIZE + size);
    } else {
      EXPECT_EQ(result, SEND_FAILED);
      EXPECT_NE(text.find("- Error: Length of wuresults_03.dat (15728641) exceeds packet "
                          "limit set (15728640)\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(server.accepted(), 0);
    }
  }
}

TEST_F(SendResultsTest, BigPacketUnitsUploadWithTheCap) {
  // 540015616 is above the cap even before the 15 MiB are added. The log names the unit's own
  // limit, not the sum, and the upload goes on with the cap.
  unit_.packetLimit = PACKET_LIMIT_BIG;
  std::string request;
  loopback::Server server({ResultServer(PKT_RESULT_ACK, &request)});
  StoreAssignment(server.port(), 0);
  WriteFile(kResults, Results(10));
  proto::LogCapture log;
  EXPECT_EQ(SendResultsToWorkServer(&unit_, kResults, queue_), SEND_ACCEPTED);
  EXPECT_NE(log.Take().find("- Read packet limit of 540015616... Set to 524286976.\n"),
            std::string::npos);
}

// A local problem that ends the upload before any connection.
struct LocalCase {
  const char* name;
  bool createFile;
  bool noServer;
  int result;
  const char* line;
};

TEST_F(SendResultsTest, LocalProblemsEndTheUploadBeforeConnecting) {
  // An empty file and a directory both have a length to report, so they get past the first check
  // and end at reading; the missing file ends at the length.
  const LocalCase cases[] = {
      {"missing file", false, false, SEND_BAD_RESULT,
       "- Error: Could not get length of results file wuresults_03.dat\n"},
      {"empty file", true, false, SEND_BAD_RESULT,
       "- Error: Could not read results file wuresults_03.dat from disk\n"},
      {"no server", true, true, SEND_BAD_RESULT, "- Error: Results file corrupt\n"},
      {"a directory in its place", false, false, SEND_BAD_RESULT,
       "- Error: Could not read results file wuresults_03.dat from disk\n"},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Server server({});
    StoreAssignment(server.port(), 0);
    // Clears what the previous pass left under the name, file or directory. The results are
    // ignored because there may be nothing to remove.
    remove(kResults);
    rmdir(kResults);
    if (strncmp(c.name, "a directory", 11) == 0) {
      ASSERT_EQ(mkdir(kResults, 0755), 0);
    }
    if (c.createFile) WriteFile(kResults, c.noServer ? "data" : "");
    proto::LogCapture log;
    // Calls SendResults directly because one case needs the address 0, while the stored header
    // names loopback.
    int result = SendResults(&unit_, kResults, queue_, c.noServer ? 0 : kLoopback, PKT_RESULT_WS);
    EXPECT_EQ(result, c.result);
    EXPECT_NE(log.Take().find(c.line), std::string::npos);
    EXPECT_EQ(server.accepted(), 0);
  }
}

TEST_F(SendResultsTest, UnreachableServerKeepsTheUnitForLater) {
  proto::ClosedPort closed;
  StoreAssignment(closed.port(), 0);
  WriteFile(kResults, Results(10));
  proto::LogCapture log;
  // SEND_FAILED and not SEND_BAD_RESULT: the results file is not at fault, so the unit can be sent
  // again.
  EXPECT_EQ(SendResultsToWorkServer(&unit_, kResults, queue_), SEND_FAILED);
  std::string text = log.Take();
  EXPECT_NE(text.find("+ Could not connect to Work Server (results)\n"), std::string::npos);
  EXPECT_NE(text.find("    (127.0.0.1:" + std::to_string(closed.port()) + ")\n"), std::string::npos)
      << text;
  EXPECT_EQ(queue_->uploadSamples, 0u);
}

TEST_F(SendResultsTest, CollectionServerUploadRecordsItsTimeOnlyWhenAccepted) {
  WriteFile(kResults, Results(10));
  struct Case {
    uint32_t answer;
    int result;
    bool recorded;
  } cases[] = {{PKT_RESULT_ACK, 0, true}, {464, -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Marker values: a changed seconds field shows that the upload time was recorded. The fraction
    // stays 777 in both cases, since recording sets the seconds alone.
    queue_->lastCollectionUpload.seconds = 12345;
    queue_->lastCollectionUpload.fraction = 777;
    std::string request;
    loopback::Server server({ResultServer(c.answer, &request)});
    // The header has one port, so this server serves as work and collection server at once; the
    // packet type at 0x000 tells which upload was made.
    StoreAssignment(server.port(), kLoopback);
    VarnTime before;
    VarnSystemClock(&before);
    EXPECT_EQ(SendResultsToCollectionServer(&unit_, kResults, queue_), c.result);
    server.Received();
    EXPECT_EQ(proto::ReadBe32(request, 0x000), PKT_RESULT_CS);
    EXPECT_EQ(proto::ReadBe32(request, 0x158), kLoopback);
    if (c.recorded) {
      EXPECT_GE(queue_->lastCollectionUpload.seconds, before.seconds);
    } else {
      EXPECT_EQ(queue_->lastCollectionUpload.seconds, 12345);
    }
    EXPECT_EQ(queue_->lastCollectionUpload.fraction, 777u);
  }
}

TEST_F(SendResultsTest, UnitWithoutCollectionServerSendsNothing) {
  WriteFile(kResults, Results(10));
  loopback::Server server({});
  StoreAssignment(server.port(), 0);
  proto::LogCapture log;
  // A unit without a collection server gives SEND_FAILED, not SEND_BAD_RESULT, as that says
  // nothing about its results. The listening server shows that no connection was made.
  EXPECT_EQ(SendResultsToCollectionServer(&unit_, kResults, queue_), SEND_FAILED);
  EXPECT_NE(log.Take().find("No collection server specified for work unit.\n"), std::string::npos);
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
