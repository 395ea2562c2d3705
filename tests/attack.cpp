// clx_attack: what a hostile volunteer or a stranger on the network tries against clx-server,
// each attack tried many times against a server of its own with the project's defaults, beside
// an honest volunteer doing the same work. Prints a table of attack, tries and outcome; fails
// (exit 1) when anything was credited that its user did not compute, or anything honest was
// refused. scripts/attack runs it; `--quick` makes every count small (the test suite's run).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/exact_result.h"
#include "tests/server_support.h"

using serverproc::ExchangeFrom;
using serverproc::Machine;
using serverproc::Server;

namespace {

bool quick = false;
int Tries(int many) { return quick ? (many > 10 ? 10 : many) : many; }

struct Row {
  std::string attack;
  int tries;
  std::string outcome;
  bool held;
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}
void Note(const std::string& attack, int tries, const std::string& outcome, bool held) {
  Rows().push_back({attack, tries, outcome, held});
  EXPECT_TRUE(held) << attack << ": " << outcome;
}

const char* const kPasskey = "0123456789abcdef0123456789abcdef";
// The project's defaults, but for the network rule, which loopback cannot keep: the volunteers
// here come from their own 127.0.x.y addresses, each a /24 of its own.
const std::vector<std::string> kDefaults = {"--replicate", "yes", "--userid-rate",  "10",
                                            "--work-rate", "120", "--collect-rate", "120"};

int64_t Number(const Server& server, const std::string& sql) {
  std::string text = server.Sql(sql);
  return text.empty() ? 0 : std::stoll(text);
}
int64_t Points(const Server& server, const std::string& name) {
  return Number(server, "SELECT COALESCE(SUM(points), 0) FROM credit WHERE name = '" + name + "'");
}

// Volunteer `user`, machine `machine`, at an address of its own /24.
Machine Volunteer(int user, uint32_t machine, const std::string& name,
                  const std::string& passkey = "") {
  return {user, machine, name, passkey, 0x7F000001u + (static_cast<uint32_t>(user) << 8)};
}

std::string Forged(const std::string& unit, double error) {
  IsingResult forged = ising::ExactMeasurements(unit);
  forged.energyError = error;
  forged.magnetisationError = error;
  forged.latticeDigest[0] ^= 0x5A;
  return ising::Encode(forged);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One honest conversation pair (work, result) as a volunteer makes it: its seconds, or -1
// when it failed.
double HonestCycle(uint16_t port, const Machine& honest) {
  auto start = std::chrono::steady_clock::now();
  WorkPacketHeader assignment;
  std::string unit;
  if (!honest.Fetch(port, &assignment, &unit)) return -1;
  if (honest.Return(port, assignment, ising::ExactResult(unit)) != PKT_RESULT_ACK) return -1;
  return Seconds(start);
}

// Forged results against honest ones: the liar is never credited, the honest one is once a
// second honest user's copy agrees.
void ForgedAgainstHonest(const char* attack, double error) {
  Server server({"127.0.0.1:0"}, kDefaults);
  int tries = Tries(50);
  Machine liar = Volunteer(1, 1, "liar"), honest = Volunteer(2, 1, "honest"),
          third = Volunteer(3, 1, "third");
  int honestRefused = 0;
  for (int i = 0; i < tries; i++) {
    WorkPacketHeader l, h, t;
    std::string ul, uh, ut;
    if (!liar.Fetch(server.port(), &l, &ul) || !honest.Fetch(server.port(), &h, &uh)) {
      honestRefused++;
      continue;
    }
    liar.Return(server.port(), l, Forged(ul, error));
    if (honest.Return(server.port(), h, ising::ExactResult(uh)) != PKT_RESULT_ACK) honestRefused++;
    // The tie-breaker, when the forgery was taken and disputed.
    if (third.Fetch(server.port(), &t, &ut) &&
        third.Return(server.port(), t, ising::ExactResult(ut)) != PKT_RESULT_ACK)
      honestRefused++;
  }
  int64_t liarPoints = Points(server, "liar");
  int64_t honestPoints = Points(server, "honest");
  char outcome[200];
  snprintf(outcome, sizeof outcome, "forger credited %lld points; honest %lld of %d units",
           static_cast<long long>(liarPoints), static_cast<long long>(honestPoints / 10), tries);
  Note(attack, tries, outcome, liarPoints == 0 && honestRefused == 0 && honestPoints == tries * 10);
}

TEST(Attack, ForgedResults) {
  ForgedAgainstHonest("forged result, huge error bars", 1000.0);
  ForgedAgainstHonest("a liar against an honest result (plausible forgery)", 0.01);
}

TEST(Attack, BothCopiesToOneUser) {
  Server server({"127.0.0.1:0"}, kDefaults);
  int tries = Tries(16);
  std::vector<std::string> units;
  for (uint32_t m = 1; m <= static_cast<uint32_t>(tries) && m <= 16; m++) {
    Machine own = Volunteer(1, m, "greedy");
    own.from = 0x7F000001u + (m << 16);  // every machine on a network of its own
    WorkPacketHeader a;
    std::string u;
    if (own.Fetch(server.port(), &a, &u)) units.push_back(u);
  }
  int64_t twice = Number(server,
                         "SELECT COUNT(*) FROM (SELECT unit_id FROM assignments GROUP BY unit_id "
                         "HAVING COUNT(*) > 1) t");
  Note("both copies to one user (16 machine IDs)", static_cast<int>(units.size()),
       "units given twice to the user: " + std::to_string(twice), twice == 0);
}

TEST(Attack, PartnersBytesAndReplaysAndLateResults) {
  Server server({"127.0.0.1:0"}, kDefaults);
  int tries = Tries(30);
  Machine a = Volunteer(1, 1, "worker"), b = Volunteer(2, 1, "copier"),
          c = Volunteer(3, 1, "second");
  int copied = 0, replayed = 0, late = 0, honestRefused = 0;
  for (int i = 0; i < tries; i++) {
    WorkPacketHeader ha, hc, hb;
    std::string ua, uc, ub;
    if (!a.Fetch(server.port(), &ha, &ua) || !c.Fetch(server.port(), &hc, &uc)) {
      honestRefused++;
      continue;
    }
    std::string result = ising::ExactResult(ua);
    if (a.Return(server.port(), ha, result) != PKT_RESULT_ACK) honestRefused++;
    // The partner uploads the worker's bytes for a unit he was never given.
    copied += b.Return(server.port(), ha, result) == PKT_RESULT_ACK;
    replayed += a.Return(server.port(), ha, result) == PKT_RESULT_ACK;
    if (c.Return(server.port(), hc, ising::ExactResult(uc)) != PKT_RESULT_ACK) honestRefused++;
    // A copy past its deadline.
    if (b.Fetch(server.port(), &hb, &ub)) {
      server.Sql("UPDATE assignments SET deadline = 0 WHERE state = 0");
      late += b.Return(server.port(), hb, ising::ExactResult(ub)) == PKT_RESULT_ACK;
    }
  }
  int64_t copierPoints = Points(server, "copier");
  Note("a partner's bytes uploaded again", tries,
       "taken " + std::to_string(copied) + ", credited " + std::to_string(copierPoints / 10),
       copied == 0 && copierPoints == 0 && honestRefused == 0);
  Note("a replayed result", tries, "taken again " + std::to_string(replayed) + " (434)",
       replayed == 0 && Points(server, "worker") == tries * 10);
  Note("a late result", tries, "taken " + std::to_string(late) + " (440)", late == 0);
}

TEST(Attack, StrangersAndMachineIds) {
  Server server({"127.0.0.1:0"}, kDefaults);
  int tries = Tries(100);
  Machine honest = Volunteer(1, 1, "honest");
  WorkPacketHeader assignment;
  std::string unit;
  bool fetched = honest.Fetch(server.port(), &assignment, &unit);
  std::string result = ising::ExactResult(unit);
  struct Case {
    const char* attack;
    uint64_t (*clientId)(int i);
    uint32_t (*machine)(int i);
  } cases[] = {
      {"never-issued client ID",
       [](int i) -> uint64_t { return 0x0123456789ABCDE0ull + 32 * static_cast<uint64_t>(i) + 1; },
       [](int) -> uint32_t { return 1; }},
      {"machine IDs 0 and 17",
       [](int i) -> uint64_t { return serverproc::TestUserId(1) + (i % 2 == 0 ? 0 : 17); },
       [](int i) -> uint32_t { return i % 2 == 0 ? 0 : 17; }},
  };
  uint32_t from = 0x7F000901;  // each case from an address of its own, under its rate
  for (const Case& c : cases) {
    int given = 0, taken = 0;
    from += 0x100;
    for (int i = 0; i < tries; i++) {
      WorkPacketHeader request = honest.Header(PKT_WORK_REQUEST);
      request.clientId = c.clientId(i);
      request.machineId = c.machine(i);
      request.coreType = WORK_REQUEST_CORE_TYPE;
      std::string body = serverproc::BodyOf(
          ExchangeFrom(server.port(), serverproc::Post(serverproc::HeaderImage(request)), from));
      WorkPacketHeader a;
      std::string u;
      given += serverproc::ReadAssignment(body, &a, &u);
      WorkPacketHeader upload = request;
      upload.type = PKT_RESULT_WS;
      upload.coreType = assignment.coreType;
      upload.payloadLength = static_cast<uint32_t>(result.size());
      body = serverproc::BodyOf(ExchangeFrom(
          server.port(), serverproc::Post(serverproc::HeaderImage(upload) + result), from));
      taken += serverproc::ResultAnswerOf(body) == PKT_RESULT_ACK;
    }
    Note(c.attack, tries,
         "work given " + std::to_string(given) + ", results taken " + std::to_string(taken),
         given == 0 && taken == 0);
  }
  bool honestTaken = fetched && honest.Return(server.port(), assignment, result) == PKT_RESULT_ACK;
  EXPECT_TRUE(honestTaken);
}

TEST(Attack, BoundNames) {
  Server server({"127.0.0.1:0"}, {"--replicate", "no"});
  int tries = Tries(20);
  Machine owner = Volunteer(1, 1, "owner", kPasskey);
  Machine without = Volunteer(2, 1, "owner");
  Machine wrong = Volunteer(3, 1, "owner", "ffffffffffffffffffffffffffffffff");
  int honestRefused = 0;
  for (int i = 0; i < tries; i++) {
    for (const Machine* m : {&owner, &without, &wrong}) {
      WorkPacketHeader a;
      std::string u;
      if (!m->Fetch(server.port(), &a, &u) ||
          m->Return(server.port(), a, ising::ExactResult(u)) != PKT_RESULT_ACK)
        honestRefused += m == &owner;
    }
  }
  int64_t points = Points(server, "owner");
  int64_t nobody = Number(server, "SELECT COUNT(*) FROM results WHERE nocredit != ''");
  Note("another user's bound name, without and with a wrong passkey", 2 * tries,
       "credited to the name " + std::to_string(points / 10 - tries) + ", kept for nobody " +
           std::to_string(nobody),
       points == tries * 10 && nobody == 2 * tries && honestRefused == 0);
}

TEST(Attack, FloodsPastQuotaAndRates) {
  Server server({"127.0.0.1:0"}, kDefaults);
  int tries = Tries(200);
  Machine greedy = Volunteer(1, 1, "greedy");
  int given = 0;
  for (int i = 0; i < tries; i++)
    given += serverproc::StatusOf(greedy.AskWork(server.port())) == 200;
  Note("work requests past the quota (20)", tries, "units given " + std::to_string(given),
       given <= 20);

  AssignmentServerRequest ask;
  memset(&ask, 0, sizeof ask);
  ask.type = PKT_USERID_REQUEST;
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(ask, image);
  std::string request = serverproc::Post(std::string(reinterpret_cast<char*>(image), sizeof image));
  int users = Tries(1000), issued = 0;
  for (int i = 0; i < users; i++)
    issued += serverproc::StatusOf(ExchangeFrom(server.port(), request, 0x7F000A01)) == 200;
  Note("user ID requests from one address", users,
       "issued " + std::to_string(issued) + " (10 a minute), the rest 503", issued <= 11);

  // Results for units no server of the project made, at a collection server.
  int forged = Tries(500), collected = 0;
  Machine stranger = Volunteer(2, 1, "stranger");
  for (int i = 0; i < forged; i++) {
    IsingUnit unit;
    IsingUnitMake(&unit, 8, 2.0, 200, 20, 10, 1000 + static_cast<uint64_t>(i), 0, 0);
    uint8_t bytes[ISING_UNIT_BYTES];
    IsingUnitEncode(&unit, bytes);
    WorkPacketHeader a;
    memset(&a, 0, sizeof a);
    a.coreType = 0xa2;
    a.workServer = 0x7F000063;
    collected += stranger.Return(
                     server.port(), a,
                     ising::ExactResult(std::string(reinterpret_cast<char*>(bytes), sizeof bytes)),
                     PKT_RESULT_CS) == PKT_RESULT_ACK;
  }
  Note("forged collection uploads", forged,
       "kept " + std::to_string(Number(server, "SELECT COUNT(*) FROM collected")) +
           " (464, then 503)",
       collected == 0 && Number(server, "SELECT COUNT(*) FROM collected") == 0);
}

// A connection begun from `from` and not waited for: its descriptor, or -1.
int ConnectAtOnce(uint16_t port, uint32_t from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  a.sin_addr.s_addr = htonl(0x7F000001);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections of one machine that hold the server: a normal client is still answered within
// ten times its unloaded time.
void ConnectionFlood(const char* attack, int connections, bool trickle, bool atOnce) {
  Server server({"127.0.0.1:0"}, kDefaults);
  Machine honest = Volunteer(1, 1, "honest");
  double unloaded = 0;
  for (int i = 0; i < 3; i++) {
    double t = HonestCycle(server.port(), honest);
    unloaded = t < 0 ? 1e9 : (unloaded == 0 || t < unloaded ? t : unloaded);
  }
  std::vector<int> fds;
  for (int i = 0; i < connections; i++) {
    int fd = atOnce ? ConnectAtOnce(server.port(), 0x7F010001)
                    : serverproc::ConnectFrom(server.port(), 0x7F010001);
    if (fd < 0) continue;
    fds.push_back(fd);
    if (!atOnce)
      send(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 53, MSG_NOSIGNAL);
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (trickle && !stop) {
      for (int fd : fds) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  double worst = 0;
  int failed = 0;
  for (int i = 0; i < 3; i++) {
    double t = HonestCycle(server.port(), honest);
    if (t < 0) failed++;
    if (t > worst) worst = t;
  }
  stop = true;
  trickler.join();
  for (int fd : fds) close(fd);
  char outcome[200];
  snprintf(outcome, sizeof outcome,
           "honest work and result %.1f ms (unloaded %.1f ms, %.1fx), refused %d", worst * 1000,
           unloaded * 1000, unloaded > 0 ? worst / unloaded : 0.0, failed);
  Note(attack, static_cast<int>(fds.size()), outcome, failed == 0 && worst <= 10 * unloaded + 0.05);
}

TEST(Attack, ConnectionFloods) {
  ConnectionFlood("idle connections from one machine", Tries(300), false, false);
  ConnectionFlood("trickling connections from one machine", Tries(260), true, false);
  if (!quick) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ConnectionFlood("10,000 connections at once", 10000, false, true);
  }
}

TEST(Attack, SmugglingFramings) {
  Server server({"127.0.0.1:0"}, kDefaults);
  const char* framings[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /stats.html HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd",
  };
  int refused = 0, tries = 0;
  for (int i = 0; i < Tries(30); i++) {
    for (const char* framing : framings) {
      tries++;
      int fd = serverproc::Connect(server.port());
      send(fd, framing, strlen(framing), MSG_NOSIGNAL);
      std::string response = serverproc::ReadResponse(fd, 5000);
      char byte;
      refused += serverproc::StatusOf(response) == 400 && recv(fd, &byte, 1, 0) == 0;
      close(fd);
    }
  }
  Note("smuggling framings (CL+TE, TE+CL, two lengths)", tries,
       "refused 400 and closed: " + std::to_string(refused), refused == tries);
}

class Table : public testing::Environment {
 public:
  void TearDown() override {
    printf("\n%-60s %7s  %s\n", "attack", "tries", "outcome");
    for (const Row& row : Rows())
      printf("%-60s %7d  %s%s\n", row.attack.c_str(), row.tries, row.outcome.c_str(),
             row.held ? "" : "  << NOT HELD");
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--quick") == 0) quick = true;
  testing::AddGlobalTestEnvironment(new Table);
  return RUN_ALL_TESTS();
}
