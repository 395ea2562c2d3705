// The work download against loopback assignment and work servers: the work request, the checks
// of the work assignment, the unit record and the data file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/assignment.h"
#include "client/exchange.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "client/work_download.h"
#include "lib/os_time.h"
#include "tests/proto_support.h"
#include "tests/test_support.h"

using proto::HttpResponse;

namespace {

const uint32_t kLoopback = 0x7F000001;

// The assignment server's answer: work server 127.0.0.1, a full core location and its flags.
loopback::Handler AssignLoopback() {
  // The request is read to its end before the answer goes out; its content is not checked here.
  return [](loopback::Conn& c) {
    std::string body = proto::BodyOf(c.ReadRequest());
    AssignmentReply reply;
    memset(&reply, 0, sizeof reply);
    reply.workServer = kLoopback;
    // All 127 characters of the location are used, with no terminating zero among them, and the
    // byte after them holds the flags. A reader that relied on a terminator would run into the
    // flag byte; the first test expects 127 times 'L' and, apart from them, downloadFlags 0x10.
    memset(reply.coreLocation, 'L', 127);
    reply.coreLocation[127] = 0x10;
    reply.answer = ASSIGNMENT_FIXED_ANSWER;
    // Two patterns that differ from each other, so that the request test can tell at 0x150 and
    // 0x154 that both values came back from the assignment and were not swapped.
    reply.assignmentData1 = 0xD1D1D1D1;
    reply.assignmentData2 = 0xD2D2D2D2;
    uint8_t image[ASSIGNMENT_REPLY_SIZE];
    WriteAssignmentReply(reply, image);
    c.Send(HttpResponse(200, std::string(reinterpret_cast<char*>(image), sizeof image)));
  };
}

// What the work server answers.
struct WorkAnswer {
  // The defaults describe a download that succeeds, so a case has to change just the fields it is
  // about.
  uint32_t type = PKT_WORK_ASSIGNMENT;
  // The length announced both in the packet header and, as part of the total, in Content-Length.
  // Setting payloadSent lower than this gives a connection that closes too early.
  uint32_t payloadLength = 1000;
  uint32_t payloadSent = 1000;  // bytes of payload actually sent before closing
  int32_t deadline = 86400;
  uint32_t workServer = 0x0A010203;
  // With 0 the stored record is expected to carry the port of the server that answered, which
  // Fetch keeps in port_.
  uint32_t port = 0;
  bool crlf = false;  // a stray CR LF in front of the body
};

std::string Payload(uint32_t length) {
  std::string payload(length, '\0');
  // The bytes run 1, 14, 27 and so on, wrapping at 256: byte 19 is 248 and byte 20 is 5. As 13 is
  // odd, the pattern repeats only after 256 bytes, so data shifted by fewer bytes than that no
  // longer compares equal.
  for (uint32_t i = 0; i < length; i++) payload[i] = static_cast<char>(i * 13 + 1);
  return payload;
}

// The wire image of a work assignment header.
std::string AssignmentHeader(const WorkAnswer& a) {
  WorkPacketHeader header;
  // Zeroing first gives the unset fields a fixed value and pads the two strings copied in below.
  memset(&header, 0, sizeof header);
  header.type = a.type;
  header.coreType = 0xA5;
  header.payloadLength = a.payloadLength;
  header.workServer = a.workServer;
  header.workServerPort = a.port;
  header.deadlineSeconds = a.deadline;
  header.collectionServer = 0x0B000001;
  strcpy(header.coreName, "Test Core");
  strcpy(header.tag, "P1234R5");
  // A filler that no other field uses, so that the test can see the reserved bytes carried through
  // into the stored record.
  memset(header.reserved010, 0x5A, sizeof header.reserved010);
  uint8_t image[WORK_HEADER_SIZE];
  // Written in the received form, as it travels on the wire; Stored() reads the record back in the
  // stored form.
  WriteWorkHeader(header, image, PACKET_RECEIVED);
  return std::string(reinterpret_cast<char*>(image), sizeof image);
}

// The answer is copied into the handler, but the request goes out through the pointer, so the
// string must outlive the server. Fetch passes the fixture's request_, which does.
loopback::Handler WorkServer(const WorkAnswer& a, std::string* request) {
  return [a, request](loopback::Conn& c) {
    *request = proto::BodyOf(c.ReadRequest());
    std::string prefix = a.crlf ? "\r\n" : "";
    // The full payload is built and then cut, so a short answer is a true beginning of the
    // expected data. A payloadSent above the length would just send everything.
    std::string payload = Payload(a.payloadLength).substr(0, a.payloadSent);
    // Counts the announced payload, not the part sent, and the CR LF when there is one. For 100 of
    // 1000 bytes the client is still promised 1000 and has to notice the early close itself.
    size_t length = prefix.size() + WORK_HEADER_SIZE + a.payloadLength;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + prefix +
           AssignmentHeader(a) + payload);
  };
}

using testsupport::FileExists;
using testsupport::ReadFile;

// The names in the working directory, each followed by a blank, in sorted order.
std::string DirectoryEntries() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  // A directory that cannot be opened ends the loop at once and gives an empty string, which then
  // fails the comparison in the test.
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  if (dir != nullptr) closedir(dir);
  // readdir gives no fixed order, and the result is compared as one string.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += name + " ";
  return all;
}

// Each test gets its own queue, scratch directory and unit record. Fetch does the download and
// leaves the request, the port and the record in the members, where the tests inspect them.
class GetWorkTest : public testing::Test {
 protected:
  void SetUp() override {
    proto::UseStandardMachine();
    queue_ = CreateQueue();
    ASSERT_NE(queue_, nullptr);
    // The pattern marks bytes that GetWork did not write. The copy is made with memcpy, so padding
    // matches too and the two records can be compared with memcmp.
    memset(&unit_, 0xEE, sizeof unit_);
    memcpy(&untouched_, &unit_, sizeof unit_);
  }
  void TearDown() override { FreeQueue(queue_); }

  // Runs GetWork against a primary that assigns and serves `answer` (or, with `secondary`,
  // an unreachable primary and a secondary that does).
  int Fetch(const WorkAnswer& answer, bool secondary, uint32_t packetLimit, std::string* log) {
    // The port of the server that must not be reachable. It is given to the secondary in the usual
    // case and to the primary when the secondary has to serve.
    proto::ClosedPort closed;
    // The handlers stand in the order of the exchange: first the assignment, then the work request
    // sent to the address it named.
    loopback::Server server({AssignLoopback(), WorkServer(answer, &request_)});
    port_ = server.port();
    if (secondary)
      proto::UseSettings(closed.port(), server.port());
    else
      proto::UseSettings(server.port(), closed.port());
    clientSettings.packetLimit = packetLimit;
    proto::LogCapture capture;
    int result = GetWork(&unit_, "wudata_01.dat", queue_);
    *log = capture.Take();
    server.Received();
    return result;
  }

  // Decodes the packet header kept inside the unit record, so tests compare fields and not raw
  // bytes.
  WorkPacketHeader Stored() const {
    WorkPacketHeader header;
    ReadWorkHeader(&header, unit_.assignment, PACKET_STORED);
    return header;
  }

  // The code under test uses relative names such as wudata_01.dat. Being declared before the other
  // members, this one is destroyed after them.
  proto::ScratchDirectory scratch_;
  WorkQueue* queue_ = nullptr;
  WorkUnitRecord unit_;
  WorkUnitRecord untouched_;
  std::string request_;
  uint16_t port_ = 0;
};

TEST_F(GetWorkTest, StoresTheUnitAndItsPayload) {
  // A lower bound for the download time, taken before GetWork can read the clock.
  VarnTime before;
  VarnSystemClock(&before);
  WorkAnswer answer;
  std::string log;
  ASSERT_EQ(Fetch(answer, false, PACKET_LIMIT_NORMAL, &log), 0) << log;
  EXPECT_NE(log.find("+ Attempting to get work packet\n"), std::string::npos);
  EXPECT_NE(log.find("- Receiving payload (expected size: 1000)\n"), std::string::npos);
  EXPECT_NE(log.find("+ Received work.\n"), std::string::npos);
  EXPECT_EQ(log.find("Deadline time not received"), std::string::npos);
  EXPECT_EQ(ReadFile("wudata_01.dat"), Payload(1000));

  EXPECT_EQ(std::string(unit_.coreLocation, 127), std::string(127, 'L'));
  EXPECT_EQ(unit_.downloadFlags, 0x10);
  EXPECT_GE(unit_.downloadTime.seconds, before.seconds);
  EXPECT_EQ(unit_.hasDeadline, 1u);
  // The deadline counts from the recorded download time: the server sends a duration, here one
  // day, not a point in time.
  EXPECT_EQ(unit_.deadline.seconds, unit_.downloadTime.seconds + 86400);
  EXPECT_EQ(unit_.deadline.fraction, 0u);
  EXPECT_EQ(unit_.packetLimit, PACKET_LIMIT_NORMAL);
  EXPECT_EQ(unit_.failedUploads, 0u);
  EXPECT_EQ(unit_.processors, 4);
  EXPECT_EQ(unit_.state, untouched_.state) << "the slot state is the caller's";

  WorkPacketHeader stored = Stored();
  // The type differs from the PKT_WORK_ASSIGNMENT that was sent: a unit accepted in full is marked
  // as stored.
  EXPECT_EQ(stored.type, PKT_STORED_ASSIGNMENT);
  EXPECT_EQ(stored.coreType, 0xA5u);
  EXPECT_EQ(stored.payloadLength, 1000u);
  EXPECT_EQ(stored.deadlineSeconds, 86400);
  EXPECT_EQ(stored.workServer, 0x0A010203u);
  EXPECT_EQ(stored.workServerPort, port_) << "the primary's port stands in for a missing one";
  EXPECT_EQ(stored.collectionServer, 0x0B000001u);
  EXPECT_STREQ(stored.coreName, "Test Core");
  EXPECT_STREQ(stored.tag, "P1234R5");
  EXPECT_EQ(stored.reserved010[67], 0x5A);
}

TEST_F(GetWorkTest, WorkRequestNamesTheServerAndTheQueueFigures) {
  // Two results for this work server and one for another wait in queue.dat.
  WorkQueue* saved = CreateQueue();
  for (uint32_t p = 0; p < 3; p++) {
    WorkPacketHeader header;
    memset(&header, 0, sizeof header);
    header.workServer = p < 2 ? kLoopback : 0x0A000009;
    saved->slots[p].state = UNIT_DONE;
    WriteWorkHeader(header, saved->slots[p].assignment, PACKET_STORED);
  }
  // The results are only in the saved file; queue_, which GetWork receives, was created before and
  // does not hold them.
  ASSERT_EQ(SaveQueue(saved), 0);
  FreeQueue(saved);
  VarnTime now;
  VarnSystemClock(&now);
  // The request carries the age of the last upload, not its time: 5000 seconds here, plus whatever
  // the test takes to run. The checks at 0x15C therefore accept 5000 up to 5599.
  queue_->lastCollectionUpload.seconds = now.seconds - 5000;
  queue_->performanceFraction = 0.25f;

  std::string log;
  ASSERT_EQ(Fetch(WorkAnswer(), false, PACKET_LIMIT_NORMAL, &log), 0) << log;
  // The request is a bare header with no payload behind it.
  ASSERT_EQ(request_.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(proto::ReadBe32(request_, 0x000), PKT_WORK_REQUEST);
  EXPECT_EQ(proto::ReadBe32(request_, 0x004), 101u);
  EXPECT_EQ(proto::ReadBe32(request_, 0x058), kLoopback);
  EXPECT_EQ(proto::ReadBe32(request_, 0x144), 2u);
  EXPECT_EQ(proto::ReadBe32(request_, 0x150), 0xD1D1D1D1u);
  EXPECT_EQ(proto::ReadBe32(request_, 0x154), 0xD2D2D2D2u);
  EXPECT_GE(proto::ReadBe32(request_, 0x15C), 5000u);
  EXPECT_LT(proto::ReadBe32(request_, 0x15C), 5000u + 600u);
  EXPECT_EQ(proto::ReadBe32(request_, 0x1B4), proto::FloatBits(0.25f));
  EXPECT_EQ(proto::ReadBe32(request_, 0x194), 0u) << "a work request carries no passkey";
}

// One work-server answer and how the download must end.
struct WorkCase {
  // The name goes into the failure trace, as all cases run inside one test.
  const char* name;
  WorkAnswer answer;
  bool secondary;
  uint32_t packetLimit;
  int result;
  const char* line;  // a line the log must hold
  // Kept apart from fileWritten because the two can differ: a unit without a server address fills
  // the record and yet leaves the data file alone.
  bool recordFilled;
  bool fileWritten;
};

// Lets a table row state its change in place. The parameter is a plain function pointer, so the
// lambdas passed in cannot capture anything.
WorkAnswer With(void (*change)(WorkAnswer&)) {
  WorkAnswer a;
  change(a);
  return a;
}

TEST_F(GetWorkTest, EachAnswerEndsAsItShould) {
  const WorkCase cases[] = {
      {"no deadline", With([](WorkAnswer& a) { a.deadline = 0; }), false, PACKET_LIMIT_NORMAL, 0,
       "- Deadline time not received.\n", true, true},
      {"negative deadline", With([](WorkAnswer& a) { a.deadline = -5; }), false,
       PACKET_LIMIT_NORMAL, 0, "- Deadline time not received.\n", true, true},
      {"authentication failed", With([](WorkAnswer& a) { a.type = PKT_AUTH_FAILED; }), false,
       PACKET_LIMIT_NORMAL, -1, "- Error: Server could not authenticate request.\n", false, false},
      {"another type", With([](WorkAnswer& a) { a.type = PKT_RESULT_ACK; }), false,
       PACKET_LIMIT_NORMAL, -1, "- Error: Bad packet type from server, expected work assignment\n",
       false, false},
      {"payload equal to the limit", WorkAnswer(), false, 1000, 0, "+ Received work.\n", true,
       true},
      {"payload one byte over the limit", With([](WorkAnswer& a) {
         // One byte above the limit of 1000, with no payload sent at all: the refusal has to come
         // from the header alone, before any data is waited for.
         a.payloadLength = 1001;
         a.payloadSent = 0;
       }),
       false, 1000, -1, "- Error: Work packet too large\n", false, false},
      {"payload cut after 100 of 1000 bytes", With([](WorkAnswer& a) { a.payloadSent = 100; }),
       false, PACKET_LIMIT_NORMAL, -1, "+ Could not get Work unit data from Work Server\n", false,
       false},
      {"payload of several read pieces",
       With([](WorkAnswer& a) { a.payloadLength = a.payloadSent = 3 * 1048576 + 5; }), false,
       PACKET_LIMIT_NORMAL, 0, "+ Received work.\n", true, true},
      {"payload cut after two of its pieces", With([](WorkAnswer& a) {
         // 3145733 bytes are announced and exactly two pieces of 1048576 arrive, so the break
         // falls on a piece boundary, where a loop that looks only at whole pieces could take it
         // for the end.
         a.payloadLength = 3 * 1048576 + 5;
         a.payloadSent = 2097152;
       }),
       false, PACKET_LIMIT_NORMAL, -1, "+ Could not get Work unit data from Work Server\n", false,
       false},
      {"empty payload", With([](WorkAnswer& a) {
         // The result is -2, yet the record is filled and the earlier file is replaced by an empty
         // one, so a nonzero result alone does not mean that nothing was stored.
         a.payloadLength = 0;
         a.payloadSent = 0;
       }),
       false, PACKET_LIMIT_NORMAL, -2,
       "Cannot update bandwidth measure based on a 0 bytes conversation.\n", true, true},
      {"no work server address", With([](WorkAnswer& a) { a.workServer = 0; }), false,
       PACKET_LIMIT_NORMAL, -1, "+ Work Unit has an invalid address\n", true, false},
      {"reply preceded by CR LF", With([](WorkAnswer& a) { a.crlf = true; }), false,
       PACKET_LIMIT_NORMAL, 0, "CliHTTPRecv: Got extra CRLF, ignoring\n", true, true},
      {"from the secondary", WorkAnswer(), true, PACKET_LIMIT_NORMAL, 0, "+ Received work.\n", true,
       true},
      {"port given", With([](WorkAnswer& a) { a.port = 4321; }), false, PACKET_LIMIT_NORMAL, 0,
       "+ Received work.\n", true, true},
  };
  // Each download starts over a file left by an earlier unit in the slot: a download that
  // fails never touches it, and none leaves anything else behind.
  const std::string earlier = "an earlier unit's data";
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the pattern back, since the record filled by the case before would hide what this one
    // writes.
    memcpy(&unit_, &untouched_, sizeof unit_);
    testsupport::WriteFile("wudata_01.dat", earlier);
    std::string log;
    EXPECT_EQ(Fetch(c.answer, c.secondary, c.packetLimit, &log), c.result);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Compares the whole record, so a failed download that changed even one byte of it is caught.
    EXPECT_EQ(memcmp(&unit_, &untouched_, sizeof unit_) != 0, c.recordFilled);
    EXPECT_TRUE(ReadFile("wudata_01.dat") ==
                (c.fileWritten ? Payload(c.answer.payloadLength) : earlier));
    // Exactly one name may remain, which also rules out a leftover temporary file. The blank at
    // the end comes from DirectoryEntries.
    EXPECT_EQ(DirectoryEntries(), "wudata_01.dat ");
    // The checks below read the stored header, which holds only the fill pattern when the record
    // was not filled.
    if (!c.recordFilled) continue;
    WorkPacketHeader stored = Stored();
    EXPECT_EQ(unit_.hasDeadline, c.answer.deadline > 0 ? 1u : 0u);
    if (c.answer.deadline <= 0) {
      EXPECT_EQ(unit_.deadline.seconds, untouched_.deadline.seconds) << "left as it was";
    }
    if (c.answer.workServer == 0) {
      EXPECT_EQ(stored.type, PKT_WORK_ASSIGNMENT) << "stored before the address check";
      continue;
    }
    EXPECT_EQ(stored.type, PKT_STORED_ASSIGNMENT);
    // port_ is the port of the server that really answered, so in the secondary's case this
    // expects the secondary's port.
    EXPECT_EQ(stored.workServerPort, c.answer.port != 0 ? c.answer.port : port_);
  }
}

}  // namespace
