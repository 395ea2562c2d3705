// clx-server against volunteers who cheat and strangers who attack: credit only for results
// that were computed, by the one who computed them; work and results only for machines of the
// project's user IDs; passkeys that bind names; limits per machine and per address; and the
// framings and floods of HTTP. Each case also checks that the honest one is not refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/exact_result.h"
#include "tests/server_support.h"

using serverproc::ConnectFrom;
using serverproc::ExchangeFrom;
using serverproc::Machine;
using serverproc::Server;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

const char* const kPasskey = "0123456789abcdef0123456789abcdef";
const char* const kOtherPasskey = "ffffffffffffffffffffffffffffffff";

// A result made without running the core: plausible numbers and a digest that fits, but not
// the lattice a run ends in.
std::string Forged(const std::string& unit, double error = 0.01) {
  IsingResult forged = ising::ExactMeasurements(unit);
  forged.energyError = error;
  forged.latticeDigest[0] ^= 0x5A;
  return ising::Encode(forged);
}

int64_t Number(const Server& server, const std::string& sql) {
  std::string text = server.Sql(sql);
  return text.empty() ? -1 : std::stoll(text);
}

// The credited points of `name` over every team, 0 when none.
int64_t Points(const Server& server, const std::string& name) {
  int64_t points = Number(server, "SELECT SUM(points) FROM credit WHERE name = '" + name + "'");
  return points < 0 ? 0 : points;
}

// Work requests and results only from machines 1-16 of user IDs the project issued.
TEST(ServerTrust, OnlyMachinesOfIssuedUserIdsGetWorkOrCredit) {
  Server server;
  Machine honest = {1, 1, "honest", "", kLoopback};
  WorkPacketHeader assignment;
  std::string unit;
  ASSERT_TRUE(honest.Fetch(server.port(), &assignment, &unit));
  std::string result = ising::ExactResult(unit);

  struct Case {
    const char* name;
    uint64_t clientId;
    uint32_t machine;
  } cases[] = {
      {"a client ID never issued", 0x123456789ABCDE0ull + 1, 1},
      {"machine ID 0", serverproc::TestUserId(1), 0},
      {"machine ID 17", serverproc::TestUserId(1) + 17, 17},
      {"an issued user ID with its low bits spoiled", serverproc::TestUserId(1) + 2 + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPacketHeader request = honest.Header(PKT_WORK_REQUEST);
    request.clientId = c.clientId;
    request.machineId = c.machine;
    std::string response =
        serverproc::Exchange(server.port(), serverproc::Post(serverproc::HeaderImage(request)));
    EXPECT_EQ(serverproc::ResultAnswerOf(serverproc::BodyOf(response)), PKT_AUTH_FAILED);
    WorkPacketHeader upload = honest.Header(PKT_RESULT_WS);
    upload.clientId = c.clientId;
    upload.machineId = c.machine;
    upload.coreType = assignment.coreType;
    upload.payloadLength = static_cast<uint32_t>(result.size());
    response = serverproc::Exchange(server.port(),
                                    serverproc::Post(serverproc::HeaderImage(upload) + result));
    EXPECT_EQ(serverproc::ResultAnswerOf(serverproc::BodyOf(response)), PKT_RESULT_UNKNOWN_UNIT);
  }
  // A stranger's assignment request names no work server.
  AssignmentServerRequest ask;
  memset(&ask, 0, sizeof ask);
  ask.type = PKT_ASSIGN_REQUEST;
  ask.userId = 0x123456789ABCDE0ull;
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(ask, image);
  std::string response = serverproc::Exchange(
      server.port(), serverproc::Post(std::string(reinterpret_cast<char*>(image), sizeof image)));
  AssignmentReply reply;
  std::string body = serverproc::BodyOf(response);
  ASSERT_EQ(body.size(), ASSIGNMENT_REPLY_SIZE);
  ReadAssignmentReply(&reply, reinterpret_cast<const uint8_t*>(body.data()));
  EXPECT_EQ(reply.workServer, 0u);

  EXPECT_EQ(honest.Return(server.port(), assignment, result), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "honest"), 10);
  EXPECT_EQ(server.Status()["copies out"], 0);
  EXPECT_EQ(Number(server,
                   "SELECT count FROM refusals WHERE reason = "
                   "'user ID not issued by this project'"),
            5);  // the four machines and the assignment request
  EXPECT_GE(Number(server, "SELECT SUM(count) FROM refusals WHERE reason LIKE 'machine ID%'"), 4);
  EXPECT_NE(server.Log().find("because machine ID outside 1 to 16"), std::string::npos);
}

// Without a project key, a user ID is known by the database that issued it.
TEST(ServerTrust, WithoutAProjectKeyTheDatabaseKnowsItsUserIds) {
  Server server({"127.0.0.1:0"}, {"--project-key", ""});
  AssignmentServerRequest ask;
  memset(&ask, 0, sizeof ask);
  ask.type = PKT_USERID_REQUEST;
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(ask, image);
  std::string body = serverproc::BodyOf(serverproc::Exchange(
      server.port(), serverproc::Post(std::string(reinterpret_cast<char*>(image), sizeof image))));
  ASSERT_EQ(body.size(), USERID_REPLY_SIZE);
  UserIdReply id;
  ReadUserIdReply(&id, reinterpret_cast<const uint8_t*>(body.data()));

  WorkPacketHeader request = serverproc::MachineHeader(PKT_WORK_REQUEST, 1);
  request.coreType = WORK_REQUEST_CORE_TYPE;
  request.machineId = 16;
  request.clientId = id.userId + 16;
  std::string response =
      serverproc::Exchange(server.port(), serverproc::Post(serverproc::HeaderImage(request)));
  WorkPacketHeader assignment;
  std::string unit;
  EXPECT_TRUE(serverproc::ReadAssignment(serverproc::BodyOf(response), &assignment, &unit));
  // An ID made with a key this server does not hold is a stranger's.
  request.clientId = serverproc::TestUserId(1) + 16;
  response =
      serverproc::Exchange(server.port(), serverproc::Post(serverproc::HeaderImage(request)));
  EXPECT_EQ(serverproc::ResultAnswerOf(serverproc::BodyOf(response)), PKT_AUTH_FAILED);
}

// The first passkey that comes for a name binds it; from then on only that passkey earns the
// name credit. Other results are kept, credited to nobody, with the reason.
TEST(ServerTrust, APassKeyBindsItsNameAndOthersCreditNobody) {
  Server server;
  Machine owner = {1, 1, "owner", kPasskey, kLoopback};
  Machine thief = {2, 1, "owner", "", kLoopback};
  Machine guesser = {3, 1, "owner", kOtherPasskey, kLoopback};
  Machine owners2 = {4, 1, "owner", kPasskey, kLoopback};  // the owner on another installation
  Machine unbound = {5, 1, "nobody-bound", "", kLoopback};
  struct Step {
    const Machine* machine;
    int64_t points;  // the owner's after its result
    const char* reason;
  } steps[] = {
      {&owner, 10, nullptr},
      {&thief, 10, "name bound to a passkey, none given"},
      {&guesser, 10, "wrong passkey for the name"},
      {&owners2, 20, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.machine->user);
    WorkPacketHeader assignment;
    std::string unit;
    ASSERT_TRUE(step.machine->Fetch(server.port(), &assignment, &unit));
    EXPECT_EQ(step.machine->Return(server.port(), assignment, ising::ExactResult(unit)),
              PKT_RESULT_ACK);
    EXPECT_EQ(Points(server, "owner"), step.points);
    if (step.reason != nullptr) {
      EXPECT_EQ(Number(server, std::string("SELECT count FROM refusals WHERE reason = '") +
                                   step.reason + "'"),
                1);
    }
  }
  WorkPacketHeader assignment;
  std::string unit;
  ASSERT_TRUE(unbound.Fetch(server.port(), &assignment, &unit));
  EXPECT_EQ(unbound.Return(server.port(), assignment, ising::ExactResult(unit)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "nobody-bound"), 10);
  // Every result is kept for the science.
  EXPECT_EQ(server.Status()["results credited"], 5);
  EXPECT_EQ(Number(server, "SELECT COUNT(*) FROM results WHERE nocredit != ''"), 2);
  // The passkey is kept as a salted hash only, and never logged.
  EXPECT_EQ(server.Sql("SELECT hash FROM passkeys").rfind("$argon2id$", 0), 0u);
  std::string everything = server.Log() + testsupport::ReadFile(server.Path("server.db")) +
                           testsupport::ReadFile(server.Path("server.db-wal"));
  EXPECT_EQ(everything.find(kPasskey), std::string::npos);
  EXPECT_EQ(everything.find(kOtherPasskey), std::string::npos);
}

TEST(ServerTrust, AnAssignmentRequestBindsAName) {
  Server server;
  AssignmentServerRequest ask;
  memset(&ask, 0, sizeof ask);
  ask.type = PKT_ASSIGN_REQUEST;
  ask.userId = serverproc::TestUserId(1);
  snprintf(ask.userName, sizeof ask.userName, "early");
  memcpy(ask.passkey, kPasskey, 32);
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(ask, image);
  serverproc::Exchange(server.port(),
                       serverproc::Post(std::string(reinterpret_cast<char*>(image), sizeof image)));
  Machine other = {2, 1, "early", "", kLoopback};
  WorkPacketHeader assignment;
  std::string unit;
  ASSERT_TRUE(other.Fetch(server.port(), &assignment, &unit));
  EXPECT_EQ(other.Return(server.port(), assignment, ising::ExactResult(unit)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "early"), 0);
}

// With replication (the default), credit waits for a second user's identical result; never
// both copies to one user, nor to one network; a liar is outvoted by a third user and caught.
TEST(ServerTrust, CreditWaitsForTwoUsersToAgree) {
  Server server({"127.0.0.1:0"}, {"--replicate", "yes"});
  Machine alice1 = {1, 1, "alice", "", 0x7F000101};
  Machine alice2 = {1, 2, "alice", "", 0x7F000201};  // her second machine, elsewhere
  Machine liar = {2, 1, "liar", "", 0x7F000102};     // the same /24 as alice1
  Machine bob = {3, 1, "bob", "", 0x7F000301};
  Machine carol = {4, 1, "carol", "", 0x7F000401};

  WorkPacketHeader a1, a2, l, b;
  std::string u1, u2, ul, ub;
  ASSERT_TRUE(alice1.Fetch(server.port(), &a1, &u1));
  ASSERT_TRUE(alice2.Fetch(server.port(), &a2, &u2));
  EXPECT_NE(u2, u1);  // never both copies to one user
  ASSERT_TRUE(liar.Fetch(server.port(), &l, &ul));
  EXPECT_NE(ul, u1);  // nor to one network
  EXPECT_EQ(ul, u2);
  ASSERT_TRUE(bob.Fetch(server.port(), &b, &ub));
  EXPECT_EQ(ub, u1);  // the second copy goes to the next requester that may take it

  EXPECT_EQ(alice1.Return(server.port(), a1, ising::ExactResult(u1)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "alice"), 0);  // pending
  EXPECT_EQ(server.Status()["results waiting"], 1);
  EXPECT_EQ(bob.Return(server.port(), b, ising::ExactResult(ub)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "alice"), 10);
  EXPECT_EQ(Points(server, "bob"), 10);

  // A liar against an honest result: both disputed, settled by a third user's copy.
  EXPECT_EQ(alice2.Return(server.port(), a2, ising::ExactResult(u2)), PKT_RESULT_ACK);
  EXPECT_EQ(liar.Return(server.port(), l, Forged(ul)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "liar"), 0);
  EXPECT_EQ(Points(server, "alice"), 10);
  EXPECT_EQ(server.Status()["results disputed"], 2);
  // The tie-breaking copy goes neither to alice's other machine nor to the liar's network.
  WorkPacketHeader again, c;
  std::string uagain, uc;
  ASSERT_TRUE(alice1.Fetch(server.port(), &again, &uagain));
  EXPECT_NE(uagain, u2);
  ASSERT_TRUE(carol.Fetch(server.port(), &c, &uc));
  EXPECT_EQ(uc, u2);
  EXPECT_EQ(carol.Return(server.port(), c, ising::ExactResult(uc)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "alice"), 20);
  EXPECT_EQ(Points(server, "carol"), 10);
  EXPECT_EQ(Points(server, "liar"), 0);
  EXPECT_EQ(Number(server, "SELECT disagreed FROM machines WHERE name = 'liar'"), 1);
  EXPECT_EQ(Number(server, "SELECT SUM(agreed) FROM machines WHERE name = 'alice'"), 2);
  // A replay and a partner's bytes uploaded by a machine never given the unit earn nothing.
  EXPECT_EQ(carol.Return(server.port(), c, ising::ExactResult(uc)), PKT_RESULT_DUPLICATE);
  EXPECT_EQ(bob.Return(server.port(), c, ising::ExactResult(uc)), PKT_RESULT_UNKNOWN_UNIT);
  EXPECT_EQ(server.Status()["points"], 40);
}

// Results that never agree set the unit aside after the dispute cap.
TEST(ServerTrust, AUnitWhoseResultsNeverAgreeIsSetAsideAtTheCap) {
  Server server({"127.0.0.1:0"},
                {"--replicate", "yes", "--dispute-cap", "3", "--replica-prefix", "0"});
  std::string first;
  for (int user = 1; user <= 3; user++) {
    SCOPED_TRACE(user);
    Machine m = {user, 1, "u" + std::to_string(user), "", kLoopback};
    WorkPacketHeader assignment;
    std::string unit;
    ASSERT_TRUE(m.Fetch(server.port(), &assignment, &unit));
    if (user == 1) first = unit;
    EXPECT_EQ(unit, first);
    IsingResult odd = ising::ExactMeasurements(unit);
    odd.latticeDigest[1] = static_cast<uint8_t>(user);
    EXPECT_EQ(m.Return(server.port(), assignment, ising::Encode(odd)), PKT_RESULT_ACK);
  }
  EXPECT_EQ(Number(server, "SELECT done FROM units WHERE id = 1"), 2);
  EXPECT_EQ(server.Status()["points"], 0);
  Machine fourth = {4, 1, "u4", "", kLoopback};
  WorkPacketHeader assignment;
  std::string unit;
  ASSERT_TRUE(fourth.Fetch(server.port(), &assignment, &unit));
  EXPECT_NE(unit, first);
}

// A machine with a clean record earns single copies; once caught it loses them.
TEST(ServerTrust, AMachineWithACleanRecordGetsSingleCopies) {
  Server server({"127.0.0.1:0"},
                {"--replicate", "yes", "--trust-after", "1", "--replica-prefix", "0"});
  Machine steady = {1, 1, "steady", "", kLoopback};
  Machine partner = {2, 1, "partner", "", kLoopback};
  WorkPacketHeader a, b;
  std::string ua, ub;
  ASSERT_TRUE(steady.Fetch(server.port(), &a, &ua));
  ASSERT_TRUE(partner.Fetch(server.port(), &b, &ub));
  ASSERT_EQ(ua, ub);
  EXPECT_EQ(steady.Return(server.port(), a, ising::ExactResult(ua)), PKT_RESULT_ACK);
  EXPECT_EQ(partner.Return(server.port(), b, ising::ExactResult(ub)), PKT_RESULT_ACK);
  // Trusted now: its next unit is one copy, credited at once.
  ASSERT_TRUE(steady.Fetch(server.port(), &a, &ua));
  EXPECT_EQ(Number(server, "SELECT copies FROM units ORDER BY id DESC LIMIT 1"), 1);
  EXPECT_EQ(steady.Return(server.port(), a, ising::ExactResult(ua)), PKT_RESULT_ACK);
  EXPECT_EQ(Points(server, "steady"), 20);
}

// A machine holds at most `quota` units at once; the one over it is told to come back later.
TEST(ServerTrust, AMachineGetsNoMoreThanItsQuota) {
  Server server({"127.0.0.1:0"}, {"--quota", "3"});
  Machine greedy = {1, 1, "greedy", "", kLoopback};
  Machine other = {1, 2, "greedy", "", kLoopback};
  WorkPacketHeader assignment;
  std::string unit;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(greedy.Fetch(server.port(), &assignment, &unit));
  EXPECT_EQ(serverproc::StatusOf(greedy.AskWork(server.port())), 503);
  EXPECT_TRUE(other.Fetch(server.port(), &assignment, &unit));
  // Returning a unit makes room again.
  EXPECT_EQ(other.Return(server.port(), assignment, ising::ExactResult(unit)), PKT_RESULT_ACK);
  EXPECT_EQ(server.Status()["copies out"], 3);
  EXPECT_EQ(Number(server,
                   "SELECT count FROM refusals WHERE reason = "
                   "'machine holds its quota of units'"),
            1);
}

// User IDs, work requests and collection uploads are limited per address: 503, which the client
// takes for a busy server. Other addresses are not held back.
TEST(ServerTrust, RequestsPastTheirAddressRateAreAnswered503) {
  Server server({"127.0.0.1:0"}, {"--userid-rate", "5", "--work-rate", "5", "--quota", "100"});
  AssignmentServerRequest ask;
  memset(&ask, 0, sizeof ask);
  ask.type = PKT_USERID_REQUEST;
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(ask, image);
  std::string request = serverproc::Post(std::string(reinterpret_cast<char*>(image), sizeof image));
  int issued = 0, busy = 0;
  for (int i = 0; i < 20; i++) {
    int status = serverproc::StatusOf(ExchangeFrom(server.port(), request, 0x7F000001));
    issued += status == 200;
    busy += status == 503;
  }
  EXPECT_EQ(issued, 5);
  EXPECT_EQ(busy, 15);
  EXPECT_EQ(serverproc::StatusOf(ExchangeFrom(server.port(), request, 0x7F000002)), 200);
  EXPECT_EQ(server.Status()["users"], 6);

  Machine flood = {1, 1, "flood", "", 0x7F000003};
  int given = 0;
  for (int i = 0; i < 10; i++) given += serverproc::StatusOf(flood.AskWork(server.port())) == 200;
  EXPECT_EQ(given, 5);
}

// The framings that let two readers of one stream disagree are refused and the connection
// closed; a body past the limit is cut off as soon as it passes it; a request that trickles is
// cut off at the whole-request deadline.
TEST(ServerTrust, AmbiguousFramingsAndEndlessBodiesAreCutOff) {
  Server server({"127.0.0.1:0"}, {"--max-request", "4096", "--request-time", "2"});
  const char* framings[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /stats.html HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd",
  };
  for (const char* framing : framings) {
    SCOPED_TRACE(framing);
    int fd = serverproc::Connect(server.port());
    send(fd, framing, strlen(framing), MSG_NOSIGNAL);
    std::string response = serverproc::ReadResponse(fd, 5000);
    EXPECT_EQ(serverproc::StatusOf(response), 400);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed, and nothing more answered
    close(fd);
  }

  // A chunked body that does not end: 413 once it passes max_request, without waiting for its
  // end.
  int fd = serverproc::Connect(server.port());
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
  for (int i = 0; i < 16; i++) send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  EXPECT_EQ(serverproc::StatusOf(serverproc::ReadResponse(fd, 1500)), 413);
  close(fd);

  // A request that trickles a byte at a time, never silent long enough for the time-out.
  fd = serverproc::Connect(server.port());
  std::string slow =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'a');
  auto start = std::chrono::steady_clock::now();
  size_t at = 0;
  while (at < slow.size() && send(fd, &slow[at], 1, MSG_NOSIGNAL) == 1) {
    at++;
    usleep(20000);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(at, slow.size());
  EXPECT_LT(seconds, 6.0);
  close(fd);

  // The honest request is answered.
  Machine honest = {1, 1, "honest", "", kLoopback};
  WorkPacketHeader assignment;
  std::string unit;
  EXPECT_TRUE(honest.Fetch(server.port(), &assignment, &unit));
}

// Idle connections from one address fill only that address's share: a client elsewhere is
// still answered.
TEST(ServerTrust, OneAddressCannotHoldEveryConnection) {
  Server server({"127.0.0.1:0"}, {"--connections", "40", "--address-connections", "8"});
  std::vector<int> idle;
  for (int i = 0; i < 40; i++) {
    int fd = ConnectFrom(server.port(), 0x7F000009);
    if (fd >= 0) idle.push_back(fd);
    send(fd, "POST / HTTP/1.1\r\n", 17, MSG_NOSIGNAL);
  }
  Machine honest = {1, 1, "honest", "", 0x7F000001};
  WorkPacketHeader assignment;
  std::string unit;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(honest.Fetch(server.port(), &assignment, &unit));
  EXPECT_EQ(honest.Return(server.port(), assignment, ising::ExactResult(unit)), PKT_RESULT_ACK);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  for (int fd : idle) close(fd);
}

}  // namespace

namespace {

// A database whose directory the user cannot write (as a backup copy may lie): the server says
// so, and `clx-server status` still reads it.
TEST(ServerStore, ADatabaseInAReadOnlyDirectorySaysSoAndStatusReadsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the server as another user, which needs root";
  Server server;
  Machine honest = {1, 1, "honest", "", kLoopback};
  WorkPacketHeader assignment;
  std::string unit;
  ASSERT_TRUE(honest.Fetch(server.port(), &assignment, &unit));
  ASSERT_EQ(server.Stop(SIGTERM), 0);
  ASSERT_EQ(chmod(server.dir().c_str(), 0555), 0);
  ASSERT_EQ(chmod(server.Path("server.db").c_str(), 0644), 0);
  std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", serverproc::kServer};
  std::vector<std::string> status = nobody, run = nobody;
  for (const char* a : {"status", "--database"}) status.push_back(a);
  status.push_back(server.Path("server.db"));
  for (const char* a : {"run", "--listen", "127.0.0.1:0", "--database"}) run.push_back(a);
  run.push_back(server.Path("server.db"));
  int code = -1;
  std::string out = serverproc::Capture(status, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("copies out         1\n"), std::string::npos) << out;
  out = serverproc::Capture(run, &code);
  EXPECT_NE(code, 0);
  EXPECT_NE(out.find("read-only"), std::string::npos) << out;
  EXPECT_EQ(out.find("schema version -1"), std::string::npos) << out;
  chmod(server.dir().c_str(), 0700);
}

}  // namespace
