// The assignment-server conversations: the answer check, the assignment request with its
// fallback to the secondary server, and the user ID request with its retries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "client/assignment.h"
#include "client/backoff.h"
#include "client/exchange.h"
#include "client/settings.h"
#include "client/user_id.h"
#include "platform/services.h"
#include "platform/uuid.h"
#include "tests/proto_support.h"

using proto::Answer;
using proto::HttpResponse;

namespace {

// The retry waits of the user ID request pass in microseconds here.
const bool kShortWaits = setenv("CALYXA_WAIT_DIVISOR", "1000000", 1) == 0;

// The constants are written out here while the test servers below use the header's names, so a
// changed constant fails in this test. In the wrapping case 0xFFFFFFF0 + 0x3C6EF372 overflows 32
// bits and leaves 0x3C6EF362. The challenge that is off by one shows that the masked sum is tied
// to its own request.
TEST(CheckAssignmentAnswer, AcceptsTheFixedAnswerOrTheMaskedSum) {
  struct Case {
    const char* name;
    uint32_t challenge;
    uint32_t answer;
    int accepted;
  } cases[] = {
      {"fixed answer, challenge 0", 0, 0x0DEFACED, 1},
      {"fixed answer, any challenge", 0x12345678, 0x0DEFACED, 1},
      {"masked sum", 0x12345678, (0x12345678u + 0x3C6EF372u) ^ 0x9E3779B9u, 1},
      {"wrapping sum", 0xFFFFFFF0, 0x3C6EF362u ^ 0x9E3779B9u, 1},
      {"sum without mask", 0x12345678, 0x12345678u + 0x3C6EF372u, 0},
      {"answer of another challenge", 0x12345679, (0x12345678u + 0x3C6EF372u) ^ 0x9E3779B9u, 0},
      {"zero", 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckAssignmentAnswer(c.challenge, c.answer), c.accepted) << c.name;
}

// What an assignment server answers.
enum ServerKind {
  UNREACHABLE,  // nothing listens
  CORRECT,      // the answer of the challenge it received
  FIXED,        // the fixed accepted answer
  WRONG,        // an answer that fails the check
  NO_WORK,      // a correct answer naming no work server
};

// The 272-byte reply of a server of `kind` to the request `body`.
std::string AssignmentReplyTo(ServerKind kind, const std::string& body) {
  AssignmentReply reply;
  // Fields that are not set below go out as zero.
  memset(&reply, 0, sizeof reply);
  // The answer depends on the challenge, so it has to be read from the received request, where it
  // stands in big-endian order at 0x0CC.
  uint32_t challenge = proto::ReadBe32(body, 0x0CC);
  reply.workServer = kind == NO_WORK ? 0 : 0x0A010203;
  strcpy(reply.coreLocation, "cores.example/dir");
  strcpy(reply.news, "Fresh units today");
  // NO_WORK falls through to the correct sum, so that such a reply passes the check and fails only
  // for its zero address.
  reply.answer = kind == FIXED   ? ASSIGNMENT_FIXED_ANSWER
                 : kind == WRONG ? challenge ^ 1
                                 : (challenge + ASSIGNMENT_ANSWER_ADDEND) ^ ASSIGNMENT_ANSWER_MASK;
  reply.assignmentData1 = 0x11111111;
  reply.assignmentData2 = 0x22222222;
  uint8_t image[ASSIGNMENT_REPLY_SIZE];
  WriteAssignmentReply(reply, image);
  // The explicit length keeps the zero bytes of the image, at which a plain C string would end.
  return std::string(reinterpret_cast<char*>(image), sizeof image);
}

loopback::Handler AssignmentServerOf(ServerKind kind) {
  // The kind is captured by value because the handler runs after this function has returned.
  return [kind](loopback::Conn& c) {
    std::string body = proto::BodyOf(c.ReadRequest());
    // A request of another size gets no reply, so a malformed request shows up as a failed
    // conversation.
    if (body.size() == ASSIGNMENT_REQUEST_SIZE)
      c.Send(HttpResponse(200, AssignmentReplyTo(kind, body)));
  };
}

// One pair of servers and how the assignment request must end.
struct AssignmentCase {
  const char* name;
  ServerKind primary;
  ServerKind secondary;  // not asked when the primary's answer is accepted
  int result;
  int portFrom;  // 0 primary, 1 secondary, -1 the earlier value stays
  // Pieces that must occur somewhere in the captured log; other lines may stand around them.
  std::vector<std::string> lines;
};

// A failed connection and a failed check both lead on to the secondary. A correct answer without a
// work server does not: the request ends with -1, yet the primary's port has already been taken
// over, hence portFrom 0 in that case.
TEST(GetAssignment, AsksTheSecondaryOnlyWhenThePrimaryFails) {
  const AssignmentCase cases[] = {
      {"primary answers",
       CORRECT,
       UNREACHABLE,
       0,
       0,
       {"- Connecting to assignment server\n", "- Successful: assigned to (10.1.2.3).\n",
        "+ News From Calyxa: Fresh units today\n"}},
      {"fixed answer accepted", FIXED, UNREACHABLE, 0, 0, {"assigned to (10.1.2.3)"}},
      {"primary unreachable, secondary answers",
       UNREACHABLE,
       CORRECT,
       0,
       1,
       {"+ Could not connect to Assignment Server\n", "- Successful: assigned to (10.1.2.3).\n"}},
      {"wrong answer, secondary unreachable",
       WRONG,
       UNREACHABLE,
       -1,
       -1,
       {"+ Could not authenticate Assignment Server response\n",
        "+ Could not connect to Assignment Server 2\n"}},
      {"wrong answer, secondary answers", WRONG, CORRECT, 0, 1, {"assigned to (10.1.2.3)"}},
      {"both wrong",
       WRONG,
       WRONG,
       -1,
       -1,
       {"+ Could not authenticate Assignment Server 2 response\n"}},
      {"no work server",
       NO_WORK,
       UNREACHABLE,
       -1,
       0,
       {"+ No appropriate work server was available; will try again in a bit.\n"}},
  };
  for (const AssignmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::UseStandardMachine();
    proto::ClosedPort closedPrimary, closedSecondary;
    std::vector<loopback::Handler> primaryScript, secondaryScript;
    if (c.primary != UNREACHABLE) primaryScript.push_back(AssignmentServerOf(c.primary));
    if (c.secondary != UNREACHABLE) secondaryScript.push_back(AssignmentServerOf(c.secondary));
    // Both servers exist in every case, with an empty script when they play the unreachable one,
    // so the received requests can be read the same way afterwards.
    loopback::Server primary(primaryScript), secondary(secondaryScript);
    uint16_t primaryPort = c.primary == UNREACHABLE ? closedPrimary.port() : primary.port();
    uint16_t secondaryPort = c.secondary == UNREACHABLE ? closedSecondary.port() : secondary.port();
    proto::UseSettings(primaryPort, secondaryPort);
    // A value neither server uses, which makes "port left alone" distinguishable from "port set".
    defaultWorkServerPort = 1234;

    AssignmentReply reply;
    memset(&reply, 0, sizeof reply);
    proto::LogCapture log;
    int result = GetAssignment(&reply, nullptr);
    std::string text = log.Take();
    EXPECT_EQ(result, c.result);
    uint16_t port = c.portFrom == 0 ? primaryPort : c.portFrom == 1 ? secondaryPort : 1234;
    EXPECT_EQ(defaultWorkServerPort, port);
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    if (result == 0) {
      EXPECT_EQ(reply.workServer, 0x0A010203u);
      EXPECT_EQ(reply.assignmentData1, 0x11111111u);
      EXPECT_STREQ(reply.coreLocation, "cores.example/dir");
    }

    std::vector<std::string> asked = primary.Received();
    std::vector<std::string> askedSecond = secondary.Received();
    // Holds only for cases in which both servers were really asked. Equal bodies mean that the
    // challenge, too, is not renewed for the secondary.
    if (!asked.empty() && !askedSecond.empty()) {
      EXPECT_EQ(proto::BodyOf(asked[0]), proto::BodyOf(askedSecond[0]))
          << "the secondary gets the same request";
    }
    // An unreachable secondary keeps no list of requests, so the connection lines in the log have
    // to prove that it was not tried.
    if (c.primary != UNREACHABLE && c.primary != WRONG) {
      EXPECT_EQ(proto::Occurrences(text, "Connecting to http://"), 1)
          << "the secondary is not asked";
    }
  }
}

TEST(GetAssignment, MemoryLineOnlyForAKnownMemorySize) {
  // Zero stands for an unknown size: the log line is left out and the request carries 0.
  for (uint64_t memory : {0ull, 1536ull}) {
    proto::UseStandardMachine();
    loopback::Server primary({AssignmentServerOf(CORRECT)});
    // The primary answers correctly, so the secondary's port is not used.
    proto::UseSettings(primary.port(), 1);
    clientSettings.memoryMB = memory;
    AssignmentReply reply;
    proto::LogCapture log;
    EXPECT_EQ(GetAssignment(&reply, nullptr), 0);
    std::string text = log.Take();
    EXPECT_EQ(text.find("- Will indicate memory of") != std::string::npos, memory != 0);
    if (memory != 0) {
      EXPECT_NE(text.find("- Will indicate memory of 1536 MB\n"), std::string::npos);
    }
    std::string body = proto::BodyOf(primary.Received().at(0));
    // The request carries bytes, not megabytes: 1536 shifted left by 20 is 0x60000000.
    EXPECT_EQ(proto::ReadBe32(body, 0x0B4), static_cast<uint32_t>(memory << 20));
  }
}

// The user ID server's 8-byte reply for 300.
std::string UserIdReplyBytes() { return std::string("\0\0\0\0\0\0\x01\x2C", 8); }

// Predictable bytes counting up from 0xA0 let the test below compare a whole request with a fixed
// image.
void FixedUuid(uint8_t* uuid) {
  for (int i = 0; i < PLATFORM_UUID_SIZE; i++) uuid[i] = static_cast<uint8_t>(0xA0 + i);
}

class GetUserIdTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortWaits);
    proto::UseStandardMachine();
    platformServices.newUuid = FixedUuid;
  }
  void TearDown() override { PlatformServicesReset(); }
};

TEST_F(GetUserIdTest, SecondaryAnswersWhenThePrimaryIsUnreachable) {
  proto::ClosedPort closed;
  loopback::Server secondary({Answer(HttpResponse(200, UserIdReplyBytes()))});
  proto::UseSettings(closed.port(), secondary.port());
  clientSettings.userId = 0;
  // Starts with other text to show that the call overwrites it.
  char text[USER_ID_TEXT_SIZE] = "junk";
  proto::LogCapture log;
  ASSERT_EQ(GetUserId(text), 0);
  std::string lines = log.Take();
  // The ID is returned as upper-case hexadecimal: 300 is 0x12C.
  EXPECT_STREQ(text, "12C");
  EXPECT_EQ(clientSettings.userId, 300u);
  EXPECT_EQ(defaultWorkServerPort, secondary.port());
  EXPECT_NE(lines.find("+ Could not connect to Primary Assignment Server for ID\n"),
            std::string::npos);
  // Turning to the secondary belongs to the same request and does not count as a retry.
  EXPECT_EQ(lines.find("Retrying"), std::string::npos);

  std::string body = proto::BodyOf(secondary.Received().at(0));
  ASSERT_EQ(body.size(), ASSIGNMENT_REQUEST_SIZE);
  // Starting from zeros makes the comparison strict: a byte not set below must be 0 in the
  // request, among them the challenge field at 0x0CC.
  std::vector<uint8_t> expected(ASSIGNMENT_REQUEST_SIZE, 0);
  proto::Be32(expected, 0x000, 11);
  proto::Text(expected, 0x018, "6.10");
  proto::Be32(expected, 0x020, 1);
  proto::Be32(expected, 0x024, 87);
  proto::Be32(expected, 0x028, 1);
  proto::Be32(expected, 0x02C, 8);
  proto::Text(expected, 0x030, "volunteer");
  proto::Text(expected, 0x070, "42");
  const uint8_t uuid[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  // Only the first eight bytes of the UUID are sent.
  memcpy(expected.data() + 0x0D8, uuid, 8);
  EXPECT_EQ(body, std::string(expected.begin(), expected.end()));
}

TEST_F(GetUserIdTest, RetriesTenTimesThenGivesUp) {
  proto::ClosedPort primary, secondary;
  proto::UseSettings(primary.port(), secondary.port());
  char text[USER_ID_TEXT_SIZE] = "";
  proto::LogCapture log;
  EXPECT_EQ(GetUserId(text), -1);
  std::string lines = log.Take();
  // Ten retries follow the first request, which makes eleven requests and therefore eleven
  // failures at the secondary.
  EXPECT_EQ(proto::Occurrences(lines, "\n+ Could not get ID from server. Retrying...\n"), 10);
  EXPECT_EQ(
      proto::Occurrences(lines, "+ Could not connect to Secondary Assignment Server for ID\n"), 11);
}

TEST_F(GetUserIdTest, EleventhRequestMayStillSucceed) {
  // One server plays both assignment servers: twenty failed attempts, then the primary of the
  // eleventh request answers.
  std::vector<loopback::Handler> script(20, proto::Refuse());
  // The twenty refusals use up ten requests of two attempts each, so this reply meets the first
  // attempt of the eleventh.
  script.push_back(Answer(HttpResponse(200, UserIdReplyBytes())));
  loopback::Server server(script);
  proto::UseSettings(server.port(), server.port());
  clientSettings.secondaryPort = server.port();
  char text[USER_ID_TEXT_SIZE] = "";
  proto::LogCapture log;
  EXPECT_EQ(GetUserId(text), 0);
  std::string lines = log.Take();
  EXPECT_STREQ(text, "12C");
  EXPECT_EQ(proto::Occurrences(lines, "Retrying..."), 10);
  // Ten requests with two connections each and one with a single connection make 21; after the
  // primary's answer the secondary is left alone.
  EXPECT_EQ(server.accepted(), 21);
}

TEST_F(GetUserIdTest, ReplyOfTheWrongSizeIsAFailedRequest) {
  // Seven bytes, one short of a full reply. The secondary's port is closed, so the fallback cannot
  // rescue the request.
  loopback::Server primary({Answer(HttpResponse(200, std::string(7, '\x01')))});
  proto::ClosedPort closed;
  proto::UseSettings(primary.port(), closed.port());
  uint64_t id = 99;
  EXPECT_EQ(RequestUserId(&id), -1);
  // A failed request must leave the caller's value as it was.
  EXPECT_EQ(id, 99u);
}

}  // namespace
