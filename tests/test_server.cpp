// clx-server spoken to with the client's own protocol code: user IDs, assignments, work, every
// answer to a result, replication, deadlines, collection, bad and hostile requests, the pages,
// and what survives a stop or a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/assignment.h"
#include "client/exchange.h"
#include "client/queue_file.h"
#include "client/user_id.h"
#include "client/work_download.h"
#include "protocol/packet.h"
#include "tests/exact_result.h"
#include "tests/proto_support.h"
#include "tests/server_support.h"

using serverproc::Server;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

class ServerTest : public serverproc::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    proto::UseStandardMachine();
    proto::UseSettings(0, closed_.port());
    memset(&queue_, 0, sizeof queue_);
  }

  // Points the client at `server` as its primary assignment server, with a user ID the
  // project issued.
  void Use(const Server& server) {
    clientSettings.primaryPort = server.port();
    As(0);
  }
  // Speaks as simulated user `user` from now on (two copies of a unit go to two users).
  static void As(int user) { clientSettings.userId = serverproc::TestUserId(user); }

  // Fetches a unit as machine `machine`: the unit record and its payload.
  bool Fetch(uint32_t machine, WorkUnitRecord* unit, std::string* payload) {
    // GetWork takes no machine argument, so the machine is chosen through the global settings.
    // Setting it on every call lets one test act as several machines in turn.
    clientSettings.machineId = machine;
    memset(unit, 0, sizeof *unit);
    // Every fetch uses the same file name, so the payload is copied into the caller's string
    // before the next fetch can replace it. On failure `payload` keeps its old value.
    if (GetWork(unit, "wudata.dat", &queue_) != 0) return false;
    *payload = testsupport::ReadFile("wudata.dat");
    return true;
  }

  // Decodes the assignment kept in the unit record. It is in the stored form, not the one sent
  // over the network, hence PACKET_STORED; the wrong form would give wrong fields.
  static WorkPacketHeader Stored(const WorkUnitRecord& unit) {
    WorkPacketHeader header;
    ReadWorkHeader(&header, unit.assignment, PACKET_STORED);
    return header;
  }

  // Sends `payload` as the results of `unit` (type 300 or 600) from machine `machine`, with
  // `declared` as the payload length (default: its size): the answer's type, 0 when none.
  uint32_t Return(const WorkUnitRecord& unit, const std::string& payload, uint32_t machine,
                  uint32_t type = PKT_RESULT_WS, int64_t declared = -1, uint32_t coreType = 0) {
    clientSettings.machineId = machine;
    WorkPacketHeader stored = Stored(unit);
    WorkPacketHeader header;
    memset(&header, 0, sizeof header);
    // 0 stands for "the core type of the assignment"; another value, such as 0xa3, replaces it so
    // that a test can send a mismatch.
    header.coreType = coreType != 0 ? coreType : stored.coreType;
    // Both addresses are copied from the assignment, so a result names the servers that its unit
    // came with.
    header.workServer = stored.workServer;
    header.collectionServer = stored.collectionServer;
    // `declared` changes only the length field in the header; the packet still carries the whole
    // payload. A declared length of 0 is a case of its own, which is why the default is -1. With
    // 100 bytes of payload and ISING_RESULT_BYTES declared, the server sees a result cut short and
    // answers 454.
    BuildWorkPacketHeader(
        type,
        declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(payload.size()),
        &header);
    uint8_t image[WORK_HEADER_SIZE];
    WriteWorkHeader(header, image, PACKET_SENT);
    std::string packet(reinterpret_cast<char*>(image), sizeof image);
    packet += payload;
    char host[32];
    // Only a type 600 result whose assignment names a collection server goes there; anything else
    // goes to the work server. The port is the work server's in both cases, so a separate
    // collection server has to listen on the same port number at its own address.
    FormatIPv4(host, sizeof host,
               type == PKT_RESULT_CS && stored.collectionServer != 0 ? stored.collectionServer
                                                                     : stored.workServer);
    uint8_t reply[WORK_HEADER_SIZE];
    // A failed exchange gives 0, which no test here expects as an answer, so a lost connection
    // shows up as a plain mismatch.
    if (ExchangePacket(host, static_cast<uint16_t>(stored.workServerPort), packet.data(),
                       static_cast<uint32_t>(packet.size()), reply, sizeof reply, 0, nullptr) != 0)
      return 0;
    WorkPacketHeader answer;
    ReadWorkHeader(&answer, reply, PACKET_RECEIVED);
    return answer.type;
  }

  proto::ScratchDirectory scratch_;
  proto::ClosedPort closed_;
  WorkQueue queue_;
};

TEST_P(ServerTest, UserIdsAreNewPerInstallationAndTheSameForOneAskingAgain) {
  Server server;
  Use(server);
  uint64_t first = 0, second = 0;
  ASSERT_EQ(RequestUserId(&first), 0);
  ASSERT_EQ(RequestUserId(&second), 0);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  // Machine IDs 1 to 16 added to any two IDs never meet.
  EXPECT_EQ(first & 0x1F, 0u);
  EXPECT_EQ(second & 0x1F, 0u);

  // A request repeated with the same UUID (its answer was lost) gets the same ID.
  AssignmentServerRequest request;
  memset(&request, 0, sizeof request);
  request.type = PKT_USERID_REQUEST;
  memcpy(request.machineUuid, "UUID-123", 8);
  strcpy(request.userName, "again");
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(request, image);
  uint64_t ids[2];
  for (uint64_t& id : ids) {
    uint8_t reply[USERID_REPLY_SIZE];
    ASSERT_EQ(ExchangePacket("127.0.0.1", server.port(), image, sizeof image, reply, sizeof reply,
                             0, nullptr),
              0);
    UserIdReply answer;
    ReadUserIdReply(&answer, reply);
    id = answer.userId;
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(server.Status()["users"], 3);
}

TEST_P(ServerTest, AssignmentsPassTheClientsCheckAndSpreadOverTheWorkServers) {
  // A challenge near 2^32 wraps when the addend is added; the client's check must still pass.
  Server server({"127.0.0.1:0"}, {"--work-servers", "127.0.0.2,127.0.0.3", "--news", "Hello"});
  Use(server);
  std::vector<uint32_t> named;
  for (int i = 0; i < 4; i++) {
    AssignmentReply reply;
    memset(&reply, 0, sizeof reply);
    proto::LogCapture log;
    ASSERT_EQ(GetAssignment(&reply, &queue_), 0);
    EXPECT_NE(log.Take().find("+ News From Calyxa: Hello\n"), std::string::npos);
    named.push_back(reply.workServer);
    EXPECT_EQ(std::string(reply.coreLocation),
              "127.0.0.1:" + std::to_string(server.port()) + "/cores");
  }
  EXPECT_EQ(named, (std::vector<uint32_t>{0x7F000002, 0x7F000003, 0x7F000002, 0x7F000003}));

  AssignmentServerRequest request;
  memset(&request, 0, sizeof request);
  request.type = PKT_ASSIGN_REQUEST;
  request.challenge = 0xFFFFFFF0u;
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(request, image);
  uint8_t reply[ASSIGNMENT_REPLY_SIZE];
  ASSERT_EQ(ExchangePacket("127.0.0.1", server.port(), image, sizeof image, reply, sizeof reply, 0,
                           nullptr),
            0);
  AssignmentReply answer;
  ReadAssignmentReply(&answer, reply);
  EXPECT_EQ(CheckAssignmentAnswer(request.challenge, answer.answer), 1);
}

// Work servers on the assignment server's database mark themselves alive every few seconds;
// assignments name those alive, in turn, stop naming one that was killed once its marks are
// older than the alive time-out, and one stopped by SIGTERM at once.
TEST_P(ServerTest, AssignmentsNameTheWorkServersAliveInTheDatabase) {
  Server assign({"127.0.0.1:0=assign"}, {"--alive-timeout", "2"});
  std::string port = std::to_string(assign.port());
  std::vector<std::string> shared = {"--database", assign.database(), "--alive-timeout", "2"};
  Server two({"127.0.0.2:" + port + "=work"}, shared);
  Server three({"127.0.0.3:" + port + "=work"}, shared);
  Use(assign);
  // Whether the assignments come to name `expected` within the patience: the seconds it took,
  // or -1.
  auto named = [this](const std::set<uint32_t>& expected) {
    time_t start = time(nullptr);
    for (int waited = 0; waited < serverproc::kPatienceMs; waited += 100) {
      std::set<uint32_t> servers;
      for (int i = 0; i < 4; i++) {
        AssignmentReply reply;
        memset(&reply, 0, sizeof reply);
        if (GetAssignment(&reply, &queue_) == 0) servers.insert(reply.workServer);
      }
      if (servers == expected) return static_cast<int>(time(nullptr) - start);
      usleep(100000);
    }
    return -1;
  };
  EXPECT_GE(named({0x7F000002, 0x7F000003}), 0);
  three.Kill(SIGKILL);
  // The alive time-out and a heartbeat of the assignment server, with room for a slow machine.
  int took = named({0x7F000002});
  EXPECT_GE(took, 0);
  EXPECT_LE(took, 10);
  ASSERT_EQ(two.Stop(SIGTERM), 0);
  took = named({kLoopback});  // none alive: the assignment server names itself
  EXPECT_GE(took, 0);
  EXPECT_LE(took, 3);
}

// Work servers on hosts of their own share one database: each hands out only its own units
// (a copy of one server's unit that went out again is not the other's to give), a result is
// judged wherever it arrives among them (a collection server of that database too, without
// keeping it aside), and the credit is one table for all.
TEST_P(ServerTest, WorkServersOfOneDatabaseHandOutTheirOwnUnitsAndShareTheCredit) {
  Server two({"127.0.0.2:0=work"});
  std::string port = std::to_string(two.port());
  Server three({"127.0.0.3:" + port + "=work"}, {"--database", two.database()});
  Server collect({"127.0.0.4:" + port + "=collect"}, {"--database", two.database()});
  struct Copy {
    WorkPacketHeader assignment;
    std::string unit;
  };
  auto fetch = [&two](int client, uint32_t host, Copy* copy) {
    return serverproc::ReadAssignment(
        serverproc::BodyOf(serverproc::Exchange(
            two.port(), serverproc::Post(serverproc::WorkRequest(client)), host)),
        &copy->assignment, &copy->unit);
  };
  auto send = [&two](int client, const Copy& copy, uint32_t host, uint32_t type) {
    std::string body =
        serverproc::ResultUpload(client, copy.assignment, ising::ExactResult(copy.unit));
    WorkPacketHeader header;
    ReadWorkHeader(&header, reinterpret_cast<const uint8_t*>(body.data()), PACKET_SENT);
    header.type = type;
    body = serverproc::HeaderImage(header) + body.substr(WORK_HEADER_SIZE);
    return serverproc::ResultAnswerOf(
        serverproc::BodyOf(serverproc::Exchange(two.port(), serverproc::Post(body), host)));
  };
  Copy late, other, again;
  ASSERT_TRUE(fetch(0, 0x7F000002, &late));
  EXPECT_EQ(late.assignment.workServer, 0x7F000002u);
  two.Sql("UPDATE assignments SET deadline = 0");
  // The overdue copy of 127.0.0.2's unit goes out again, but only from 127.0.0.2.
  ASSERT_TRUE(fetch(1, 0x7F000003, &other));
  EXPECT_EQ(other.assignment.workServer, 0x7F000003u);
  EXPECT_NE(other.unit, late.unit);
  ASSERT_TRUE(fetch(2, 0x7F000002, &again));
  EXPECT_EQ(again.unit, late.unit);
  EXPECT_EQ(two.Sql("SELECT COUNT(*) FROM units WHERE work_server = 2130706434"), "1");
  EXPECT_EQ(two.Sql("SELECT COUNT(*) FROM units WHERE work_server = 2130706435"), "1");

  EXPECT_EQ(send(1, other, 0x7F000003, PKT_RESULT_WS), PKT_RESULT_ACK);
  // To the collection server of the same database: judged there, not kept aside.
  EXPECT_EQ(send(2, again, 0x7F000004, PKT_RESULT_CS), PKT_RESULT_ACK);
  EXPECT_EQ(send(0, late, 0x7F000002, PKT_RESULT_WS), PKT_RESULT_LATE);
  auto counts = three.Status();
  EXPECT_EQ(counts["results collected"], 0);
  EXPECT_EQ(two.Sql("SELECT COUNT(*) FROM results"), "2");
  EXPECT_EQ(counts["copies expired"], 1);
}

TEST_P(ServerTest, WorkComesWithDeadlineAndReturnAddressAndNeverTwiceToTwoMachines) {
  Server server({"127.0.0.1:0"}, {"--deadline", "86400", "--collection-server", "127.0.0.3"});
  Use(server);
  std::set<std::string> payloads;
  for (uint32_t machine = 1; machine <= 4; machine++) {
    WorkUnitRecord unit;
    std::string payload;
    ASSERT_TRUE(Fetch(machine, &unit, &payload));
    WorkPacketHeader header = Stored(unit);
    EXPECT_EQ(header.coreType, 0xa2u);
    EXPECT_EQ(header.workServer, kLoopback);
    EXPECT_EQ(header.workServerPort, server.port());
    EXPECT_EQ(header.collectionServer, 0x7F000003u);
    EXPECT_EQ(unit.hasDeadline, 1u);
    EXPECT_EQ(unit.deadline.seconds, unit.downloadTime.seconds + 86400);
    EXPECT_NE(std::string(header.tag), "");
    IsingUnit decoded;
    EXPECT_EQ(IsingUnitDecode(&decoded, payload.data(), payload.size()), 0);
    payloads.insert(payload);
  }
  EXPECT_EQ(payloads.size(), 4u);
  EXPECT_EQ(server.Status()["copies out"], 4);
  EXPECT_EQ(server.Status()["machines"], 4);
}

// Units of any size reach the client byte for byte: small ones from memory, larger ones read
// from the database in pieces as they are sent (one piece, several, and the same unit to a
// second user's machine).
TEST_P(ServerTest, UnitsOfAnySizeArriveWhole) {
  Server server({"127.0.0.1:0"}, {"--replica-prefix", "0"});
  Use(server);
  const struct {
    size_t bytes;
    int copies;
  } kUnits[] = {{65536, 1}, {65537, 1}, {700001, 2}};
  std::vector<std::string> units;
  for (const auto& u : kUnits) {
    std::string bytes(u.bytes, '\0'), hex;
    std::mt19937 random(static_cast<unsigned>(u.bytes));
    static const char kHex[] = "0123456789abcdef";
    for (char& c : bytes) {
      c = static_cast<char>(random());
      hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    std::string id = server.Sql(
        "INSERT INTO units(core_type, copies, needed, done, created) VALUES(162, " +
        std::to_string(u.copies) + ", " + std::to_string(u.copies) + ", 0, 0) RETURNING id");
    server.Sql("INSERT INTO unit_data(unit_id, data) VALUES(" + id + ", " +
               (serverproc::OnPostgres() ? "'\\x" + hex + "'::bytea" : "x'" + hex + "'") + ")");
    units.push_back(bytes);
  }
  const struct {
    int user;
    uint32_t machine;
    size_t unit;
  } kFetches[] = {{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {1, 2, 2}};
  for (const auto& f : kFetches) {
    As(f.user);
    WorkUnitRecord unit;
    std::string payload;
    ASSERT_TRUE(Fetch(f.machine, &unit, &payload)) << "unit " << f.unit;
    EXPECT_EQ(Stored(unit).payloadLength, payload.size());
    EXPECT_TRUE(payload == units[f.unit]) << "unit " << f.unit << " to machine " << f.machine;
  }
}

// Every answer a result can get, each from the case that earns it.
TEST_P(ServerTest, ResultsGetTheAnswerTheirCaseEarns) {
  Server server;
  Use(server);
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(1, &unit, &payload));
  std::string good = ising::ExactResult(payload);
  std::string corrupted = good;
  corrupted[100] ^= 0x55;  // a measurement changed on the way: the checksum no longer fits
  IsingResult unfinished = ising::ExactMeasurements(payload);
  unfinished.sweepsDone--;
  IsingResult impossible = ising::ExactMeasurements(payload);
  impossible.energy = 1.5;  // far above the exact energy of any temperature here
  IsingUnit other;
  ASSERT_EQ(IsingUnitMake(&other, 8, 2.0, 100, 10, 10, 12345, 0, 0), 0);
  uint8_t otherBytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&other, otherBytes);
  std::string foreign =
      ising::ExactResult(std::string(reinterpret_cast<char*>(otherBytes), sizeof otherBytes));

  struct Case {
    const char* name;
    std::string payload;
    uint32_t machine;
    int64_t declared;
    uint32_t coreType;
    uint32_t answer;
  } cases[] = {
      {"not a result", "garbage", 1, -1, 0, 404},
      {"a result that runs past its declared length", good + "x", 1, ISING_RESULT_BYTES, 0, 404},
      {"a run that stopped a sweep early", ising::Encode(unfinished), 1, -1, 0, 404},
      {"physics out of bounds", ising::Encode(impossible), 1, -1, 0, 404},
      {"wrong core type", good, 1, -1, 0xa3, 430},
      {"checksum does not match", corrupted, 1, -1, 0, 444},
      {"declared size 0", "", 1, 0, 0, 450},
      {"shorter than declared", good.substr(0, 100), 1, ISING_RESULT_BYTES, 0, 454},
      {"a unit this server never made", foreign, 1, -1, 0, 464},
      {"a machine that was never given the unit", good, 2, -1, 0, 464},
      {"good", good, 1, -1, 0, 400},
      {"the same again", good, 1, -1, 0, 434},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Return(unit, c.payload, c.machine, PKT_RESULT_WS, c.declared, c.coreType), c.answer);
  }
  auto counts = server.Status();
  EXPECT_EQ(counts["results credited"], 1);
  EXPECT_EQ(counts["units credited"], 1);
  EXPECT_EQ(counts["points"], 10);
  EXPECT_EQ(server.Sql("SELECT name || '/' || team FROM credit"), "volunteer/42");
}

TEST_P(ServerTest, ResultsOfACoreBelowTheDemandedVersionAreRefused) {
  // The core's own version, which a result of format 2 carries; one of format 1 names none and
  // counts as the reference core 1.x (100).
  struct Case {
    const char* minimum;
    uint32_t format;
    uint32_t answer;
  };
  const Case cases[] = {{"201", 2, 420}, {"200", 2, 400}, {"101", 1, 420}, {"100", 1, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.minimum) + " against format " + std::to_string(c.format));
    Server server({"127.0.0.1:0"}, {"--min-core-version", c.minimum});
    Use(server);
    WorkUnitRecord unit;
    std::string payload;
    ASSERT_TRUE(Fetch(1, &unit, &payload));
    IsingResult result = ising::ExactMeasurements(payload);
    result.version = c.format;
    std::string bytes(IsingResultBytes(&result), '\0');
    IsingResultEncode(&result, reinterpret_cast<uint8_t*>(&bytes[0]));
    EXPECT_EQ(Return(unit, bytes, 1), c.answer);
    EXPECT_EQ(server.Status()["results credited"], c.answer == 400 ? 1 : 0);
  }
}

TEST_P(ServerTest, ThePhysicsCheckJudgesByTheTorusAndTheErrorsTheUnitAllows) {
  // Units of 16 x 16: the exact values of that torus with the errors its length gives pass;
  // huge error bars (whatever the energy), an energy ten errors off the torus's, the infinite
  // lattice's energy, or a run that says it was not thermalised are refused as results that
  // fail validation.
  struct Case {
    const char* what;
    std::function<void(IsingResult*)> change;
    uint32_t answer;
  };
  const Case cases[] = {
      {"the torus's values", [](IsingResult*) {}, 400},
      {"huge error bars", [](IsingResult* r) { r->energyError = 0.2; }, 404},
      {"huge error bars and a wrong energy",
       [](IsingResult* r) {
         r->energyError = 0.2;
         r->energy += 0.3;
       },
       404},
      {"ten errors off", [](IsingResult* r) { r->energy += 10 * r->energyError; }, 404},
      {"the infinite lattice's energy",
       [](IsingResult* r) { r->energy = IsingExactEnergy(r->unit.temperature); }, 404},
      {"not thermalised", [](IsingResult* r) { r->flags = ISING_NOT_THERMALISED; }, 404},
  };
  Server server({"127.0.0.1:0"}, {"--unit-size", "16", "--unit-sweeps", "2000000"});
  Use(server);
  uint32_t machine = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkUnitRecord unit;
    std::string payload;
    ASSERT_TRUE(Fetch(machine, &unit, &payload));
    IsingResult result = ising::ExactMeasurements(payload);
    ASSERT_EQ(result.unit.size, 16u);
    c.change(&result);
    EXPECT_EQ(Return(unit, ising::Encode(result), machine), c.answer);
    machine++;
  }
  EXPECT_EQ(server.Status()["results credited"], 1);
}

TEST_P(ServerTest, AUnitPastItsDeadlineGoesOutAgainAndItsLateResultIsRefused) {
  Server server;
  Use(server);
  WorkUnitRecord late, other;
  std::string latePayload, otherPayload;
  ASSERT_TRUE(Fetch(1, &late, &latePayload));
  server.Sql("UPDATE assignments SET deadline = 0");
  // Another user's machine gets the overdue unit; the first, asking again, gets a new one.
  As(1);
  ASSERT_TRUE(Fetch(2, &other, &otherPayload));
  EXPECT_EQ(otherPayload, latePayload);
  As(0);
  WorkUnitRecord fresh;
  std::string freshPayload;
  ASSERT_TRUE(Fetch(1, &fresh, &freshPayload));
  EXPECT_NE(freshPayload, latePayload);

  EXPECT_EQ(Return(late, ising::ExactResult(latePayload), 1), 440u);
  As(1);
  EXPECT_EQ(Return(other, ising::ExactResult(otherPayload), 2), 400u);
  auto counts = server.Status();
  EXPECT_EQ(counts["copies expired"], 1);
  EXPECT_EQ(counts["results credited"], 1);
}

TEST_P(ServerTest, AResultWhoseDeadlinePassedBeforeAnySweepIsLate) {
  Server server;
  Use(server);
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(1, &unit, &payload));
  server.Sql("UPDATE assignments SET deadline = 0");
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1), 440u);
  EXPECT_EQ(server.Status()["copies expired"], 1);
}

// Replicated units go to two users; the clients here all reach the server from 127.0.0.1, so
// without the rule of two networks.
TEST_P(ServerTest, ReplicatedUnitsAreCreditedWhenTwoMachinesAgree) {
  Server server({"127.0.0.1:0"}, {"--replicate", "yes", "--replica-prefix", "0"});
  Use(server);
  WorkUnitRecord a, b, c;
  std::string pa, pb, pc;
  ASSERT_TRUE(Fetch(1, &a, &pa));
  ASSERT_TRUE(Fetch(1, &c, &pc));  // never the same unit twice to one machine
  As(1);
  ASSERT_TRUE(Fetch(2, &b, &pb));
  EXPECT_EQ(pa, pb);
  EXPECT_NE(pa, pc);

  As(0);
  EXPECT_EQ(Return(a, ising::ExactResult(pa), 1), 400u);
  EXPECT_EQ(server.Status()["results waiting"], 1);
  EXPECT_EQ(server.Status()["points"], 0);
  As(1);
  EXPECT_EQ(Return(b, ising::ExactResult(pb), 2), 400u);
  auto counts = server.Status();
  EXPECT_EQ(counts["results credited"], 2);
  EXPECT_EQ(counts["units credited"], 1);
  EXPECT_EQ(counts["points"], 20);
}

TEST_P(ServerTest, ReplicatedResultsThatDisagreeAreSettledByAThirdRun) {
  Server server({"127.0.0.1:0"}, {"--replicate", "yes", "--replica-prefix", "0"});
  Use(server);
  WorkUnitRecord a, b, c;
  std::string pa, pb, pc;
  ASSERT_TRUE(Fetch(1, &a, &pa));
  As(1);
  ASSERT_TRUE(Fetch(2, &b, &pb));
  IsingResult odd = ising::ExactMeasurements(pb);
  odd.latticeDigest[0] = 1;  // a plausible run that did not end in the same lattice
  As(0);
  ASSERT_EQ(Return(a, ising::ExactResult(pa), 1), 400u);
  As(1);
  ASSERT_EQ(Return(b, ising::Encode(odd), 2), 400u);
  auto counts = server.Status();
  EXPECT_EQ(counts["results disputed"], 2);
  EXPECT_EQ(counts["points"], 0);

  // The unit goes out a third time, to a user that had it not yet, and settles it.
  As(2);
  ASSERT_TRUE(Fetch(3, &c, &pc));
  EXPECT_EQ(pc, pa);
  EXPECT_EQ(Return(c, ising::ExactResult(pc), 3), 400u);
  counts = server.Status();
  EXPECT_EQ(counts["units credited"], 1);
  EXPECT_EQ(counts["results credited"], 2);
  EXPECT_EQ(counts["results disputed"], 1);
  EXPECT_EQ(counts["points"], 20);
}

// A collection server keeps a result for a unit a server of the project made (the project key
// tags it) and sends it on, signed, to its work server, which credits it once; a result for a
// unit no server of the project made is refused.
TEST_P(ServerTest, ACollectionServerKeepsResultsForAWorkServerItDoesNotHoldAndSendsThemOn) {
  // The work server on 127.0.0.2 names the collection server on 127.0.0.3, the same port.
  Server work({"127.0.0.2:0=assign,work"}, {"--collection-server", "127.0.0.3"});
  Server collection({"127.0.0.3:" + std::to_string(work.port()) + "=collect"});
  As(0);
  clientSettings.primaryPort = work.port();
  strcpy(clientSettings.primaryHost, "127.0.0.2");
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(1, &unit, &payload));
  IsingUnit foreign;
  ASSERT_EQ(IsingUnitDecode(&foreign, payload.data(), payload.size()), 0);
  foreign.seed ^= 1;  // a unit that looks like the project's but carries no tag of its key
  uint8_t foreignBytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&foreign, foreignBytes);
  std::string forged =
      ising::ExactResult(std::string(reinterpret_cast<char*>(foreignBytes), sizeof foreignBytes));
  EXPECT_EQ(Return(unit, forged, 1, PKT_RESULT_CS), 464u);
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1, PKT_RESULT_CS), 400u);
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1, PKT_RESULT_CS), 434u);
  EXPECT_EQ(Return(unit, "", 1, PKT_RESULT_CS), 450u);
  EXPECT_EQ(Return(unit, "garbage", 1, PKT_RESULT_CS), 404u);
  EXPECT_EQ(collection.Status()["results collected"], 1);
  // Sent on to the work server, which credits it; the client's own upload is then a repeat.
  for (int waited = 0; waited < 10000 && work.Status()["results credited"] == 0; waited += 50)
    usleep(50000);
  EXPECT_EQ(work.Status()["results credited"], 1);
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1, PKT_RESULT_WS), 434u);
  EXPECT_EQ(work.Status()["results credited"], 1);
  // The collection server notes the answer once it has it.
  for (int waited = 0; waited < 10000 && collection.Sql("SELECT state FROM collected") == "0";
       waited += 50)
    usleep(50000);
  EXPECT_EQ(collection.Sql("SELECT state FROM collected"), "400");
  // Only a server holding the key sends results on.
  std::string unsignedForward = serverproc::Post(std::string(600, 'x'));
  unsignedForward.replace(unsignedForward.find("POST http://127.0.0.1/"), 22,
                          "POST http://127.0.0.2/forward");
  EXPECT_EQ(serverproc::StatusOf(serverproc::Exchange(work.port(), unsignedForward, 0x7F000002)),
            403);
}

TEST_P(ServerTest, AServerOfBothRolesJudgesCollectedResultsOfItsOwnUnits) {
  Server server({"127.0.0.1:0"}, {"--collection-server", "127.0.0.1"});
  Use(server);
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(1, &unit, &payload));
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1, PKT_RESULT_CS), 400u);
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1, PKT_RESULT_WS), 434u);
  EXPECT_EQ(server.Status()["results credited"], 1);
  EXPECT_EQ(server.Status()["results collected"], 0);
}

// Requests that are no packets, or packets this listener does not take: a clear refusal, and
// the server goes on answering.
TEST_P(ServerTest, BadRequestsAreRefusedAndTheServerGoesOn) {
  Server assign({"127.0.0.1:0=assign"});
  Server workServer({"127.0.0.1:0=work"});
  std::string header(WORK_HEADER_SIZE, '\0');
  header[2] = 0x01;  // type 0x100 = 256: no packet type
  std::string work(WORK_HEADER_SIZE, '\0');
  work[3] = 100;
  std::string assignment(ASSIGNMENT_REQUEST_SIZE, '\0');
  assignment[3] = PKT_ASSIGN_REQUEST;
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"empty body", serverproc::Post(""), 400},
      {"truncated assignment request", serverproc::Post(assignment.substr(0, 300)), 400},
      {"assignment request too long", serverproc::Post(assignment + "x"), 400},
      {"work request cut inside its header", serverproc::Post(work.substr(0, 300)), 400},
      {"unknown type", serverproc::Post(header), 400},
      {"work request on an assignment-only listener", serverproc::Post(work), 404},
      {"huge declared length",
       "POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000000000\r\n\r\nxx",
       413},
      {"another method",
       "PUT http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Length: 0\r\n\r\n",
       405},
      // Not HTTP at all: the connection is closed without an answer.
      {"no request line", "\x01\x02\x03\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serverproc::StatusOf(serverproc::Exchange(assign.port(), c.request)), c.status);
  }
  std::string result = work;
  result[3] = 0x2C;  // 300
  result[2] = 0x01;
  EXPECT_EQ(serverproc::StatusOf(
                serverproc::Exchange(workServer.port(), serverproc::Post(result.substr(0, 100)))),
            400);
  EXPECT_EQ(serverproc::StatusOf(
                serverproc::Exchange(workServer.port(), serverproc::Post(work + "extra"))),
            400);
  std::string good = serverproc::Exchange(assign.port(), serverproc::Post(assignment));
  EXPECT_EQ(serverproc::StatusOf(good), 200);
  EXPECT_EQ(serverproc::BodyOf(good).size(), ASSIGNMENT_REPLY_SIZE);

  // A body longer than the limit, sent without declaring it, is cut off too.
  Server small({"127.0.0.1:0"}, {"--max-request", "1024"});
  std::string chunked =
      "POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "800\r\n" +
      std::string(2048, 'x') + "\r\n0\r\n\r\n";
  EXPECT_EQ(serverproc::StatusOf(serverproc::Exchange(small.port(), chunked)), 413);
}

TEST_P(ServerTest, ASilentClientIsDroppedWhileOthersAreServed) {
  Server server({"127.0.0.1:0"}, {"--timeout", "1"});
  int slow = serverproc::Connect(server.port());
  ASSERT_GE(slow, 0);
  std::string part = "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 432\r\n\r\nabc";
  send(slow, part.data(), part.size(), MSG_NOSIGNAL);
  std::string assignment(ASSIGNMENT_REQUEST_SIZE, '\0');
  assignment[3] = PKT_ASSIGN_REQUEST;
  EXPECT_EQ(serverproc::StatusOf(serverproc::Exchange(server.port(), serverproc::Post(assignment))),
            200);
  // The server closes the silent connection: the read ends (0 bytes) instead of waiting on.
  char byte;
  pollfd p = {slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, serverproc::kPatienceMs), 1);
  EXPECT_LE(recv(slow, &byte, 1, 0), 0);
  close(slow);
}

// A connection the server has taken: one that it asked for the body of a request.
bool Taken(int fd) {
  // The server replies "100 Continue" only once it is handling the request. The body is never
  // sent, so the connection goes on occupying its place until it is closed.
  std::string head =
      "POST http://127.0.0.1/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 432\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  return serverproc::ReadHead(fd).rfind("HTTP/1.1 100", 0) == 0;
}

TEST_P(ServerTest, AConnectionBeyondTheLimitWaitsUntilOneCloses) {
  Server server({"127.0.0.1:0"}, {"--threads", "1", "--connections", "2"});
  int held[2];
  for (int& fd : held) {
    fd = serverproc::Connect(server.port());
    ASSERT_TRUE(Taken(fd));
  }
  std::string assignment(ASSIGNMENT_REQUEST_SIZE, '\0');
  assignment[3] = PKT_ASSIGN_REQUEST;
  std::string request = serverproc::Post(assignment);
  int third = serverproc::Connect(server.port());
  ASSERT_GE(third, 0);
  send(third, request.data(), request.size(), MSG_NOSIGNAL);
  // Over the limit nothing is answered (a server that took it would answer at once) ...
  pollfd p = {third, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  // ... until a place is free.
  close(held[0]);
  EXPECT_EQ(serverproc::StatusOf(serverproc::ReadResponse(third)), 200);
  close(third);
  close(held[1]);
}

TEST_P(ServerTest, BundlesAreServedFromTheirDirectoryAndNothingOutsideIt) {
  Server server;
  testsupport::WriteFile(server.Path("cores/Core_a2.clx"), std::string(3000, 'B'));
  testsupport::WriteFile(server.Path("cores/.hidden"), "h");
  mkdir(server.Path("cores/sub").c_str(), 0755);
  testsupport::WriteFile(server.Path("cores/sub/Core_a3.clx"), "s");
  testsupport::WriteFile(server.Path("secret"), "outside");
  if (symlink(server.Path("secret").c_str(), server.Path("cores/Core_ff.clx").c_str()) != 0)
    FAIL() << "symlink";

  std::string ok = serverproc::Exchange(server.port(), serverproc::Get("/cores/Core_a2.clx"));
  EXPECT_EQ(serverproc::StatusOf(ok), 200);
  EXPECT_NE(ok.find("Content-Length: 3000\r\n"), std::string::npos);
  EXPECT_EQ(serverproc::BodyOf(ok), std::string(3000, 'B'));
  for (const char* path :
       {"/cores/Core_a7.clx", "/cores/../secret", "/cores/%2e%2e/secret", "/cores/..%2fsecret",
        "/cores/sub/Core_a3.clx", "/cores/.hidden", "/cores/Core_ff.clx", "/cores/", "/cores/sub",
        "/secret", "/server.db"}) {
    SCOPED_TRACE(path);
    std::string response = serverproc::Exchange(server.port(), serverproc::Get(path));
    EXPECT_EQ(serverproc::StatusOf(response), 404);
    EXPECT_EQ(serverproc::BodyOf(response).find("outside"), std::string::npos);
  }
}

TEST_P(ServerTest, StatisticsPagesShowCreditWithNamesEscaped) {
  Server server;
  Use(server);
  strcpy(clientSettings.userName, "<b>Ann & Bo</b>");
  strcpy(clientSettings.team, "7\"x");
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(1, &unit, &payload));
  ASSERT_EQ(Return(unit, ising::ExactResult(payload), 1), 400u);

  std::string users = serverproc::BodyOf(
      serverproc::Exchange(server.port(), serverproc::Get("/cgi-bin/main.py?qtype=userstats")));
  EXPECT_NE(users.find("&lt;b&gt;Ann &amp; Bo&lt;/b&gt;"), std::string::npos) << users;
  EXPECT_EQ(users.find("<b>Ann"), std::string::npos);
  EXPECT_NE(users.find("<td class=\"n\">10</td>"), std::string::npos);

  // The addresses a client's status page links to, and the others of the layout.
  struct Page {
    std::string path;
    int status;
    std::string shows;
  } pages[] = {
      {"/cgi-bin/main.py?qtype=userpage&username=%3Cb%3EAnn%20%26%20Bo%3C%2Fb%3E&teamnum=7%22x",
       200, "<span class=\"value\" id=\"total\">10</span>"},
      {"/cgi-bin/main.py?qtype=userpage&username=%3Cb%3EAnn%20%26%20Bo%3C%2Fb%3E", 200,
       "teamnum=7%22x"},
      {"/cgi-bin/main.py?qtype=userpage&username=nobody&teamnum=7", 404, "No volunteer"},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=7%22x", 200, "&lt;b&gt;Ann"},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=none", 404, "No volunteer"},
      {"/cgi-bin/main.py?qtype=teamstats", 200, "7&quot;x"},
      {"/cgi-bin/main.py?qtype=userstats&search=%3Cb%3E&sort=week", 200, "value=\"&lt;b&gt;\""},
      {"/cgi-bin/main.py?qtype=userstats&search=%25", 200, "No name matches."},
      {"/cgi-bin/main.py?qtype=userstats&page=-3", 200, "&lt;b&gt;Ann"},
      {"/cgi-bin/main.py?qtype=other", 404, "unknown"},
      {"/", 200, "Calyxa"},
      {"/stats.html", 200, "<span class=\"value\" id=\"units\">1</span>"},
      {"/science.svg", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\""},
      {"/calyxa.css", 200, "prefers-color-scheme:dark"},
      {"/download.html", 200, "Core bundles"},
      {"/operator.html", 200, "results credited"},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.path);
    std::string response = serverproc::Exchange(server.port(), serverproc::Get(page.path));
    EXPECT_EQ(serverproc::StatusOf(response), page.status);
    EXPECT_NE(serverproc::BodyOf(response).find(page.shows), std::string::npos)
        << serverproc::BodyOf(response);
  }
}

TEST_P(ServerTest, WhatWasAnsweredSurvivesAKillAndIsCreditedOnce) {
  Server server;
  Use(server);
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(1, &unit, &payload));
  server.Kill(SIGKILL);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(Return(unit, ising::ExactResult(payload), 1), 400u);
  server.Kill(SIGKILL);
  ASSERT_TRUE(server.Start());
  // The answer was lost, say, and the client sends again.
  EXPECT_EQ(Return(unit, ising::ExactResult(payload), 1), 434u);
  auto counts = server.Status();
  EXPECT_EQ(counts["results credited"], 1);
  EXPECT_EQ(counts["points"], 10);
}

// The SQL list of units given as bytes: (x'..', x'..', ...), or ('\x..'::bytea, ...).
std::string UnitList(const std::vector<std::string>& units) {
  static const char digits[] = "0123456789abcdef";
  bool postgres = serverproc::OnPostgres();
  std::string list = "(";
  for (const std::string& unit : units) {
    if (list.size() > 1) list += ", ";
    list += postgres ? "'\\x" : "x'";
    for (unsigned char c : unit) {
      list.push_back(digits[c >> 4]);
      list.push_back(digits[c & 15]);
    }
    list += postgres ? "'::bytea" : "'";
  }
  return list + ")";
}

class ServerCrash : public serverproc::DatabaseTest {};

TEST_P(ServerCrash, WhatManyClientsWereAnsweredTogetherSurvivesAKill) {
  // Conversations arriving together share one commit: none of them may be answered before it.
  Server server;
  std::atomic<bool> killed{false};
  std::atomic<int> answered{0};
  std::mutex lock;
  std::vector<std::string> handedOut, accepted;
  std::vector<std::thread> clients;
  for (int client = 0; client < 16; client++) {
    clients.emplace_back([&, client] {
      while (!killed) {
        std::string response =
            serverproc::Exchange(server.port(), serverproc::Post(serverproc::WorkRequest(client)));
        WorkPacketHeader assignment;
        std::string unit;
        if (!serverproc::ReadAssignment(serverproc::BodyOf(response), &assignment, &unit)) continue;
        {
          std::lock_guard<std::mutex> hold(lock);
          handedOut.push_back(unit);
        }
        answered++;
        std::string upload = serverproc::ResultUpload(client, assignment, ising::ExactResult(unit));
        response = serverproc::Exchange(server.port(), serverproc::Post(upload));
        if (serverproc::ResultAnswerOf(serverproc::BodyOf(response)) != PKT_RESULT_ACK) continue;
        std::lock_guard<std::mutex> hold(lock);
        accepted.push_back(unit);
        answered++;
      }
    });
  }
  // Killed in the middle of the traffic, with conversations in flight.
  for (int waited = 0; answered < 400 && waited < serverproc::kPatienceMs; waited++) usleep(1000);
  server.Kill(SIGKILL);
  killed = true;
  for (std::thread& t : clients) t.join();
  ASSERT_GE(answered, 400);

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Sql("SELECT COUNT(DISTINCT a.unit_id) FROM assignments a JOIN unit_data u ON "
                       "u.unit_id = a.unit_id WHERE u.data IN " +
                       UnitList(handedOut)),
            std::to_string(handedOut.size()));
  EXPECT_EQ(
      server.Sql("SELECT COUNT(*) FROM results r JOIN unit_data u ON u.unit_id = r.unit_id WHERE "
                 "r.state = 1 AND u.data IN " +
                 UnitList(accepted)),
      std::to_string(accepted.size()));
}

// The purge writes the units credited before the day it is given, with their results, to a
// new export file, then removes them; what is newer, open or still out stays, and so does the
// credit.
TEST_P(ServerTest, PurgeExportsValidatedResultsThenRemovesThem) {
  Server server;
  Use(server);
  strcpy(clientSettings.userName, "Ann, \"the\" first");
  WorkUnitRecord old, recent, open;
  std::string oldPayload, recentPayload, openPayload;
  ASSERT_TRUE(Fetch(1, &old, &oldPayload));
  ASSERT_TRUE(Fetch(2, &recent, &recentPayload));
  ASSERT_TRUE(Fetch(3, &open, &openPayload));
  ASSERT_EQ(Return(old, ising::ExactResult(oldPayload), 1), 400u);
  ASSERT_EQ(Return(recent, ising::ExactResult(recentPayload), 2), 400u);
  // The first result came in on 1999-12-31.
  server.Sql("UPDATE results SET received = 946684799 WHERE id = (SELECT MIN(id) FROM results)");

  auto purge = [&server](const std::string& day, const std::string& file, int* code) {
    return serverproc::Capture({serverproc::kServer, "purge", "--database", server.database(),
                                "--validated-before", day, "--export", server.Path(file)},
                               code);
  };
  int code = 0;
  std::string out = purge("2000-01-01", "first.csv", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("purged 1 units with 1 results"), std::string::npos) << out;
  std::string exported = testsupport::ReadFile(server.Path("first.csv"));
  EXPECT_EQ(exported.rfind("unit,core_type,unit_data,result,client_id,name,team,", 0), 0u);
  EXPECT_NE(exported.find(",\"Ann, \"\"the\"\" first\",\"42\",946684799,300,1,"), std::string::npos)
      << exported;
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 2);
  auto counts = server.Status();
  EXPECT_EQ(counts["units credited"], 1);
  EXPECT_EQ(counts["units open"], 1);
  EXPECT_EQ(counts["copies out"], 1);
  EXPECT_EQ(counts["results credited"], 1);
  EXPECT_EQ(counts["points"], 20);
  // The purged unit is gone: its result sent again names no unit here.
  EXPECT_EQ(Return(old, ising::ExactResult(oldPayload), 1), 464u);

  // An export is never written over; a bad day is refused; nothing more is old enough.
  out = purge("2000-01-01", "first.csv", &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(testsupport::ReadFile(server.Path("first.csv")), exported);
  for (const char* bad : {"2000-02-30", "2000-1-1", "yesterday"}) {
    purge(bad, "bad.csv", &code);
    EXPECT_EQ(code, 2) << bad;
  }
  out = purge("2000-01-01", "second.csv", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("purged 0 units"), std::string::npos) << out;
  EXPECT_EQ(server.Status()["results credited"], 1);
}

TEST_P(ServerTest, TheSchemaIsVersionedAndANewerOneIsLeftAlone) {
  Server server;
  bool postgres = serverproc::OnPostgres();
  std::string version =
      server.Sql(postgres ? "SELECT MAX(version) FROM schema_version" : "PRAGMA user_version");
  EXPECT_NE(version, "0");
  EXPECT_NE(version, "");
  if (!postgres) {
    EXPECT_EQ(server.Sql("PRAGMA journal_mode"), "wal");
  }
  ASSERT_EQ(server.Stop(SIGTERM), 0);

  // A database written by a later program: this one neither serves nor migrates it.
  server.Sql(postgres ? "UPDATE schema_version SET version = 99 RETURNING version"
                      : "PRAGMA user_version = 99");
  std::string before = postgres ? server.Sql("SELECT COUNT(*) FROM pg_tables")
                                : testsupport::ReadFile(server.Path("server.db"));
  int code = 0;
  std::string out = serverproc::Capture(
      {serverproc::kServer, "--database", server.database(), "--listen", "127.0.0.1:0"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("has schema version 99; this program knows " + version), std::string::npos)
      << out;
  EXPECT_EQ(postgres ? server.Sql("SELECT COUNT(*) FROM pg_tables")
                     : testsupport::ReadFile(server.Path("server.db")),
            before);
  if (postgres) {
    EXPECT_EQ(server.Sql("SELECT MAX(version) FROM schema_version"), "99");
  }
}

TEST_P(ServerTest, SigtermFinishesTheConversationInFlightThenStops) {
  Server server;
  Use(server);
  // A request whose body is still coming when the signal arrives.
  std::string assignment(ASSIGNMENT_REQUEST_SIZE, '\0');
  assignment[3] = PKT_ASSIGN_REQUEST;
  std::string head =
      "POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(assignment.size()) + "\r\n\r\n";
  int fd = serverproc::Connect(server.port());
  ASSERT_GE(fd, 0);
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The server has begun the request once it asks for the body.
  ASSERT_EQ(serverproc::ReadHead(fd).rfind("HTTP/1.1 100", 0), 0u);
  kill(server.pid(), SIGTERM);
  send(fd, assignment.data(), assignment.size(), MSG_NOSIGNAL);
  std::string response = serverproc::ReadResponse(fd);
  close(fd);
  EXPECT_EQ(serverproc::StatusOf(response), 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_NE(server.Log().find("stopped\n"), std::string::npos);
  EXPECT_EQ(serverproc::Connect(server.port()), -1);
}

TEST_P(ServerTest, EveryConversationLeavesOneLogLine) {
  Server server;
  Use(server);
  WorkUnitRecord unit;
  std::string payload;
  ASSERT_TRUE(Fetch(3, &unit, &payload));
  ASSERT_EQ(Return(unit, ising::ExactResult(payload), 3), 400u);
  std::string log = server.Log();
  char user[32];
  snprintf(user, sizeof user, "user=%llX machine=3",
           static_cast<unsigned long long>(clientSettings.userId));
  char assign[64];
  snprintf(assign, sizeof assign, "127.0.0.1 user=%llX machine=0 assign -> 200 given (HTTP 200) ",
           static_cast<unsigned long long>(clientSettings.userId));
  EXPECT_NE(log.find(assign), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(user) + " work -> 200 given (HTTP 200) unit=1 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string(user) + " result -> 400 accepted (HTTP 200) unit=1 "),
            std::string::npos)
      << log;
}

INSTANTIATE_DATABASE_SUITE(ServerTest);
INSTANTIATE_DATABASE_SUITE(ServerCrash);

}  // namespace

namespace {

// The configuration shipped beside the server, and listeners of a file's [listen] sections.
TEST(ServerSettingsFile, ShippedConfigurationLoadsAndListenSectionsAddListeners) {
  char pattern[] = "/tmp/clx-server-cfg-XXXXXX";
  std::string dir = mkdtemp(pattern);
  int code = 0;
  std::string out = serverproc::Capture(
      {serverproc::kServer, "status", "--config",
       std::string(CLX_SOURCE_DIR) + "/server/clx-server.cfg", "--database", dir + "/missing.db"},
      &code);
  // The file is read; only the database it would open is missing here.
  EXPECT_NE(out.find("cannot open database " + dir + "/missing.db"), std::string::npos) << out;

  testsupport::WriteFile(dir + "/two.cfg",
                         "[server]\nnews=From the file\n\n"
                         "[listen]\naddress=127.0.0.1\nport=0\nroles=assign\n\n"
                         "[listen]\naddress=127.0.0.2\nport=0\nroles=work,collect\n\n");
  Server server({}, {"--config", dir + "/two.cfg"});
  std::string log = server.Log();
  EXPECT_NE(log.find("listening on 127.0.0.1:" + std::to_string(server.port()) + " (roles assign)"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("listening on 127.0.0.2:" + std::to_string(server.port()) + " (roles work,collect)"),
      std::string::npos)
      << log;

  // Settings that cannot work stop the server at once, naming what is wrong.
  const std::pair<const char*, const char*> bad[] = {
      {"[server]\nthreads=0\n\n", "threads"},
      {"[server]\nreplicate=maybe\n\n", "replicate"},
      {"[server]\nwork_servers=127.0.0.1,300.1.1.1\n\n", "work_servers"},
      {"[listen]\nroles=everything\n\n", "roles=everything"},
      {"[server]\nunit_size=127\n\n", "unit_size must be even: 127"},
      {"[server]\ncredits=5\n\n", "unknown key credits in [server]"},
      {"[sever]\ncredit=5\n\n", "unknown section [sever]"},
      {"[server]\nising_units=no\n\n", "no kind of unit"},
      {"[core zz]\nmake=/bin/true\njudge=/bin/true\n\n", "[core zz]"},
      {"[core a3]\nmake=/bin/true\n\n", "needs make= and judge="},
      {"[core a3]\nmake=/bin/true\njudge=/bin/true\nscore=1\n\n", "unknown key score"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.first);
    testsupport::WriteFile(dir + "/bad.cfg", c.first);
    out = serverproc::Capture({serverproc::kServer, "status", "--config", dir + "/bad.cfg"}, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.find(c.second), std::string::npos) << out;
  }
  out = serverproc::Capture({serverproc::kServer, "run", "--unit-size", "9"}, &code);
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("unit_size must be even: 9"), std::string::npos) << out;
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

// A kind of unit added by configuration alone: its command makes each unit, its result (the
// unit's bytes, then what the core found) is judged by its other command, and it earns its own
// credit; a judge that fails keeps the result with its client.
TEST_P(ServerTest, AConfiguredKindOfUnitIsMadeAndJudgedByItsCommands) {
  char pattern[] = "/tmp/clx-server-kind-XXXXXX";
  std::string dir = mkdtemp(pattern);
  testsupport::WriteFile(dir + "/make.sh", "printf 'square %s\\n' \"$CLX_UNIT\"\n");
  testsupport::WriteFile(dir + "/judge.sh",
                         "n=$(sed 's/square //' wudata.dat)\n"
                         "[ -e \"$0.fail\" ] && exit 3\n"
                         "tail -n 1 wuresults.dat | grep -qx \"$((n * n))\" && exit 0\n"
                         "echo \"wrong square of $n: $(tail -n 1 wuresults.dat)\"; exit 1\n");
  testsupport::WriteFile(dir + "/kinds.cfg",
                         "[server]\nising_units=no\n\n[core a3]\nname=Squares\nmake=/bin/sh " +
                             dir + "/make.sh\njudge=/bin/sh " + dir + "/judge.sh\ncredit=7\n\n");
  Server server({"127.0.0.1:0"}, {"--config", dir + "/kinds.cfg"});
  Use(server);
  WorkUnitRecord first, second;
  std::string unit1, unit2;
  ASSERT_TRUE(Fetch(1, &first, &unit1));
  ASSERT_TRUE(Fetch(2, &second, &unit2));
  EXPECT_EQ(Stored(first).coreType, 0xa3u);
  EXPECT_STREQ(Stored(first).coreName, "Squares");
  EXPECT_EQ(unit1, "square 0\n");
  EXPECT_EQ(unit2, "square 1\n");

  EXPECT_EQ(Return(first, unit1 + "1\n", 1), 404u);
  EXPECT_NE(server.Log().find("because wrong square of 0: 1"), std::string::npos) << server.Log();
  EXPECT_EQ(Return(first, "square 7\n49\n", 1), 464u) << "a unit this machine was not given";
  EXPECT_EQ(Return(second, unit2 + "1\n", 1), 464u) << "another machine's unit";
  EXPECT_EQ(Return(first, unit1 + "0\n", 1, PKT_RESULT_WS, -1, 0xa2), 430u);
  testsupport::WriteFile(dir + "/judge.sh.fail", "");
  EXPECT_EQ(Return(first, unit1 + "0\n", 1), 0u) << "a failed judge answers no result";
  EXPECT_NE(server.Log().find("because the judge command exited with status 3"), std::string::npos)
      << server.Log();
  unlink((dir + "/judge.sh.fail").c_str());
  EXPECT_EQ(Return(first, unit1 + "0\n", 1), 400u);
  EXPECT_EQ(Return(second, unit2 + "1\n", 2), 400u);
  EXPECT_EQ(Return(second, unit2 + "1\n", 2), 434u);
  auto counts = server.Status();
  EXPECT_EQ(counts["results credited"], 2);
  EXPECT_EQ(counts["points"], 14);
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

// Units and results of any size are stored and found again, on either database (PostgreSQL
// indexes no value above a third of a page).
TEST_P(ServerTest, AUnitOfManyKilobytesIsStoredAndItsResultFindsIt) {
  char pattern[] = "/tmp/clx-server-kind-XXXXXX";
  std::string dir = mkdtemp(pattern);
  testsupport::WriteFile(dir + "/kinds.cfg",
                         "[server]\nising_units=no\n\n[core a3]\nmake=/usr/bin/head -c 20000 "
                         "/dev/urandom\njudge=/bin/true\n\n");
  Server server({"127.0.0.1:0"}, {"--config", dir + "/kinds.cfg"});
  Use(server);
  WorkUnitRecord first, second;
  std::string unit1, unit2;
  ASSERT_TRUE(Fetch(1, &first, &unit1));
  ASSERT_TRUE(Fetch(2, &second, &unit2));
  EXPECT_EQ(unit1.size(), 20000u);
  EXPECT_NE(unit1, unit2);
  EXPECT_EQ(Return(second, unit2 + "found", 2), 400u);
  EXPECT_EQ(Return(first, unit1 + "found", 1), 400u);
  EXPECT_EQ(Return(first, unit1 + "found", 1), 434u);
  EXPECT_EQ(server.Status()["results credited"], 2);
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

// A database password given in a URL never reaches a message: a server that cannot connect, or
// is given a value it refuses, names the database with "***" in its place.
TEST(ServerSettingsFile, ADatabasePasswordIsNeverShown) {
  std::string tooLong = "postgresql://calyxa:secret@127.0.0.1:1/" + std::string(300, 'x');
  for (const std::string& url :
       {std::string("postgresql://calyxa:secret@127.0.0.1:1/calyxa?connect_timeout=2"),
        std::string("postgres://127.0.0.1:1/calyxa?user=calyxa&password=secret"), tooLong}) {
    SCOPED_TRACE(url);
    int code = 0;
    std::string out =
        serverproc::Capture({serverproc::kServer, "status", "--database", url}, &code);
    EXPECT_NE(code, 0);
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
  }
}

TEST(ServerSettingsFile, TheUnitFilesAreOnesSystemdAccepts) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no systemd-analyze";
  char pattern[] = "/tmp/clx-server-unit-XXXXXX";
  std::string dir = mkdtemp(pattern);
  // The one-machine unit, and an instance of the one per role.
  for (const char* name : {"clx-server.service", "clx-server@.service"}) {
    SCOPED_TRACE(name);
    std::string unit = testsupport::ReadFile(std::string(CLX_SOURCE_DIR) + "/server/" + name);
    size_t at = unit.find("/usr/local/bin/clx-server");
    ASSERT_NE(at, std::string::npos);
    unit.replace(at, strlen("/usr/local/bin/clx-server"), serverproc::kServer);
    testsupport::WriteFile(dir + "/" + name, unit);
    std::string instance = strchr(name, '@') != nullptr ? "clx-server@work.service" : name;
    if (instance != name && symlink((dir + "/" + name).c_str(), (dir + "/" + instance).c_str()))
      FAIL() << "symlink";
    int code = 0;
    std::string out =
        serverproc::Capture({"systemd-analyze", "verify", dir + "/" + instance}, &code);
    EXPECT_EQ(code, 0) << out;
  }
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
