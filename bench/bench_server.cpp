// bench_server: the load test of clx-server. N simulated clients on loopback run the work cycle
// for T seconds, each a work request and then the result of the unit it got, one connection per
// conversation as the client makes them. It checks that every request was answered, that no
// unit went out twice, and that every accepted result is stored exactly once; it prints the
// requests per second of the work-request and result conversations, each also as a ratio to
// the same server sending a small static bundle to the same clients (the peer, measured after
// the cycle in the same run). Exit status 0 when every check held.
//   bench_server [--clients N] [--seconds T]    (default 200 clients, 60 seconds)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/exact_result.h"
#include "tests/server_support.h"

namespace {

struct Totals {
  std::atomic<long> work{0};       // work requests answered with a unit
  std::atomic<long> results{0};    // results answered with 400
  std::atomic<long> gets{0};       // static bundles received whole
  std::atomic<long> failures{0};   // requests not answered as they should be
};

std::string Image(const WorkPacketHeader& header) {
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(header, image, PACKET_SENT);
  return std::string(reinterpret_cast<char*>(image), sizeof image);
}

// One machine's header fields as the client fills them.
WorkPacketHeader MachineHeader(uint32_t type, int client) {
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.type = type;
  header.clientVersion = CLIENT_VERSION;
  header.machineId = 1;
  header.clientId = 0x10000000ull * 32 + static_cast<uint64_t>(client) * 32 + 1;
  snprintf(header.userName, sizeof header.userName, "load-%d", client);
  snprintf(header.team, sizeof header.team, "%d", client % 10);
  header.marker1 = header.marker2 = 1;
  return header;
}

void Cycle(uint16_t port, int client, std::chrono::steady_clock::time_point end, Totals* totals,
           std::mutex* lock, std::multiset<std::string>* units) {
  std::vector<std::string> mine;
  while (std::chrono::steady_clock::now() < end) {
    WorkPacketHeader request = MachineHeader(PKT_WORK_REQUEST, client);
    request.coreType = WORK_REQUEST_CORE_TYPE;
    request.marker3 = 1;
    std::string response = serverproc::Exchange(port, serverproc::Post(Image(request)));
    std::string body = serverproc::BodyOf(response);
    WorkPacketHeader assignment;
    if (serverproc::StatusOf(response) != 200 || body.size() < WORK_HEADER_SIZE) {
      totals->failures++;
      continue;
    }
    ReadWorkHeader(&assignment, reinterpret_cast<const uint8_t*>(body.data()), PACKET_RECEIVED);
    if (assignment.type != PKT_WORK_ASSIGNMENT ||
        body.size() != WORK_HEADER_SIZE + assignment.payloadLength) {
      totals->failures++;
      continue;
    }
    totals->work++;
    std::string unit = body.substr(WORK_HEADER_SIZE);
    mine.push_back(unit);

    std::string result = ising::ExactResult(unit);
    WorkPacketHeader upload = MachineHeader(PKT_RESULT_WS, client);
    upload.coreType = assignment.coreType;
    upload.workServer = assignment.workServer;
    upload.collectionServer = assignment.collectionServer;
    upload.payloadLength = static_cast<uint32_t>(result.size());
    response = serverproc::Exchange(port, serverproc::Post(Image(upload) + result));
    body = serverproc::BodyOf(response);
    WorkPacketHeader answer;
    if (serverproc::StatusOf(response) != 200 || body.size() != WORK_HEADER_SIZE) {
      totals->failures++;
      continue;
    }
    ReadWorkHeader(&answer, reinterpret_cast<const uint8_t*>(body.data()), PACKET_RECEIVED);
    if (answer.type == PKT_RESULT_ACK)
      totals->results++;
    else
      totals->failures++;
  }
  std::lock_guard<std::mutex> hold(*lock);
  units->insert(mine.begin(), mine.end());
}

void Fetch(uint16_t port, std::chrono::steady_clock::time_point end, size_t size,
           Totals* totals) {
  while (std::chrono::steady_clock::now() < end) {
    std::string response = serverproc::Exchange(port, serverproc::Get("/cores/Core_a2.clx"));
    if (serverproc::StatusOf(response) == 200 && serverproc::BodyOf(response).size() == size)
      totals->gets++;
    else
      totals->failures++;
  }
}

template <typename Work>
double RunClients(int clients, int seconds, Work work) {
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) threads.emplace_back([&work, i, end] { work(i, end); });
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200, seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--clients") == 0) clients = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--seconds") == 0) seconds = atoi(argv[i + 1]);
  }
  if (clients < 1 || seconds < 1) {
    fprintf(stderr, "usage: bench_server [--clients N] [--seconds T]\n");
    return 2;
  }
  serverproc::Server server({"127.0.0.1:0"},
                            {"--threads", "8", "--connections", std::to_string(clients + 64)});
  const size_t bundleSize = 60;
  testsupport::WriteFile(server.Path("cores/Core_a2.clx"), std::string(bundleSize, 'b'));
  uint16_t port = server.port();

  Totals cycle;
  std::mutex lock;
  std::multiset<std::string> units;
  double cycleSeconds = RunClients(clients, seconds, [&](int i, auto end) {
    Cycle(port, i, end, &cycle, &lock, &units);
  });
  Totals peer;
  int peerSeconds = seconds < 10 ? seconds : 10;
  double peerSeconds_ = RunClients(clients, peerSeconds, [&](int, auto end) {
    Fetch(port, end, bundleSize, &peer);
  });
  int stopped = server.Stop(SIGTERM);

  long stored = std::atol(server.Sql("SELECT COUNT(*) FROM results").c_str());
  long storedOnce = std::atol(server.Sql("SELECT COUNT(DISTINCT assignment_id) FROM results").c_str());
  long credited = std::atol(server.Sql("SELECT COUNT(*) FROM results WHERE state = 1").c_str());
  size_t distinct = std::set<std::string>(units.begin(), units.end()).size();

  double workRate = cycle.work / cycleSeconds;
  double resultRate = cycle.results / cycleSeconds;
  double peerRate = peer.gets / peerSeconds_;
  printf("clx-server load: %d clients, %d s\n", clients, seconds);
  printf("  work requests  %8ld answered  %9.1f/s  %.3f x static GET\n", cycle.work.load(),
         workRate, peerRate > 0 ? workRate / peerRate : 0.0);
  printf("  results        %8ld accepted  %9.1f/s  %.3f x static GET\n", cycle.results.load(),
         resultRate, peerRate > 0 ? resultRate / peerRate : 0.0);
  printf("  static GET     %8ld served    %9.1f/s  (peer: the same server sending a %zu-byte "
         "bundle)\n", peer.gets.load(), peerRate, bundleSize);

  int failed = 0;
  auto check = [&failed](bool ok, const char* what) {
    printf("  %s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) failed = 1;
  };
  check(cycle.failures == 0 && peer.failures == 0, "every request answered as it should be");
  check(distinct == units.size() && static_cast<long>(units.size()) == cycle.work,
        "no unit handed out twice");
  check(stored == cycle.results && storedOnce == stored && credited == stored,
        "every accepted result stored and credited exactly once");
  check(stopped == 0, "SIGTERM stopped the server cleanly");
  return failed;
}
