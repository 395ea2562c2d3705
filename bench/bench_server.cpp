// bench_server: the load test of clx-server. N simulated clients on loopback run the work cycle
// for T seconds, each a work request and then the result of the unit it got, one connection per
// conversation as the client makes them. It checks that every request was answered, that no
// unit went out twice, and that every accepted result is stored exactly once; it prints the
// requests per second of the work-request and result conversations beside the peer measured
// in the same run with the same clients and the same connection pattern: nginx serving a
// static 512-byte file (started here on a loopback port with a configuration of its own; left
// out with a message when nginx is not installed), and the same clx-server sending a small
// static bundle. With --keep-alive S it measures both once more for S seconds with one
// connection per simulated client kept open. With --databases it compares instead the
// databases behind the work servers: SQLite, PostgreSQL (a cluster it starts itself), and two
// work servers sharing that PostgreSQL (each client talking to one), each in R rounds of T
// seconds on a fresh database, interleaved with nginx, printing the median with the minimum
// and maximum of the conversations per second and the ratio of the medians to nginx's.
// Exit status 0 when every check held.
//   bench_server [--clients N] [--seconds T] [--keep-alive S] [--threads W] [--no-nginx] [--trust]
//   bench_server --databases [--rounds R] [--clients N] [--seconds T] [--threads W]
//   bench_server --units [--small] [--no-nginx]: the memory and the first and last byte of large
//   units sent from the database, beside nginx sending a file of the same size
//   (default 200 clients, 60 seconds (--databases: 20), keep-alive 10 seconds, the server's
//   worker threads 32, its default, 3 rounds)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_info.h"
#include "protocol/packet.h"
#include "tests/exact_result.h"
#include "tests/net_loopback.h"
#include "tests/server_support.h"

namespace {

struct Totals {
  std::atomic<long> work{0};      // work requests answered with a unit
  std::atomic<long> results{0};   // results answered with 400
  std::atomic<long> gets{0};      // static bundles received whole
  std::atomic<long> failures{0};  // requests not answered as they should be
  std::atomic<long> bytes{0};     // of the cycle's requests and responses, HTTP heads included
  // Each answered request's time from connecting to the whole answer, in seconds.
  std::mutex latencyLock;
  std::vector<double> latencies;
  void Add(const std::vector<double>& mine) {
    std::lock_guard<std::mutex> hold(latencyLock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  }
};

double SinceStart(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether a response arrived whole: a status line and the body its Content-Length declares.
bool Whole(const std::string& response) {
  size_t head = response.find("\r\n\r\n");
  size_t at = response.find("Content-Length: ");
  return serverproc::StatusOf(response) != 0 && head != std::string::npos && at < head &&
         response.size() == head + 4 + std::stoul(response.substr(at + 16));
}

// A simulated client's way to its server: a fresh connection per request, as the client makes
// them, or one kept open (opened again when the server has closed it).
struct Link {
  uint16_t port;
  bool keepAlive;
  int fd;
  uint32_t address = 0x7F000001;
};

std::string Send(Link* link, const std::string& request) {
  if (!link->keepAlive) return serverproc::Exchange(link->port, request, link->address);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (link->fd < 0) link->fd = serverproc::Connect(link->port, link->address);
    if (link->fd < 0) return std::string();
    std::string response;
    if (send(link->fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size()))
      response = serverproc::ReadResponse(link->fd);
    if (Whole(response)) return response;
    close(link->fd);
    link->fd = -1;
    // A connection the server closed before this request arrived: once more on a new one.
    if (!response.empty()) return response;
  }
  return std::string();
}

// With --trust every simulated client sends a passkey of its own, as a volunteer with one does.
bool passkeys = false;
std::string WithPasskey(const std::string& body, int client) {
  if (!passkeys) return body;
  WorkPacketHeader header;
  ReadWorkHeader(&header, reinterpret_cast<const uint8_t*>(body.data()), PACKET_SENT);
  char passkey[40];
  snprintf(passkey, sizeof passkey, "bench-passkey-%018d", client);
  memcpy(header.passkey, passkey, sizeof header.passkey);
  return serverproc::HeaderImage(header) + body.substr(WORK_HEADER_SIZE);
}

void Cycle(Link link, int client, std::chrono::steady_clock::time_point end, Totals* totals,
           std::mutex* lock, std::multiset<std::string>* units) {
  std::vector<std::string> mine;
  std::vector<double> times;
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    std::string request = serverproc::Post(WithPasskey(serverproc::WorkRequest(client), client));
    std::string response = Send(&link, request);
    times.push_back(SinceStart(start));
    totals->bytes += static_cast<long>(request.size() + response.size());
    WorkPacketHeader assignment;
    std::string unit;
    if (serverproc::StatusOf(response) != 200 ||
        !serverproc::ReadAssignment(serverproc::BodyOf(response), &assignment, &unit)) {
      totals->failures++;
      continue;
    }
    totals->work++;
    mine.push_back(unit);
    std::string upload = serverproc::Post(WithPasskey(
        serverproc::ResultUpload(client, assignment, ising::ExactResult(unit)), client));
    start = std::chrono::steady_clock::now();
    response = Send(&link, upload);
    times.push_back(SinceStart(start));
    totals->bytes += static_cast<long>(upload.size() + response.size());
    if (serverproc::StatusOf(response) == 200 &&
        serverproc::ResultAnswerOf(serverproc::BodyOf(response)) == PKT_RESULT_ACK)
      totals->results++;
    else
      totals->failures++;
  }
  if (link.fd >= 0) close(link.fd);
  totals->Add(times);
  std::lock_guard<std::mutex> hold(*lock);
  units->insert(mine.begin(), mine.end());
}

void Fetch(Link link, const std::string& path, std::chrono::steady_clock::time_point end,
           size_t size, Totals* totals) {
  std::vector<double> times;
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    std::string response = Send(&link, serverproc::Get(path));
    times.push_back(SinceStart(start));
    if (serverproc::StatusOf(response) == 200 && serverproc::BodyOf(response).size() == size)
      totals->gets++;
    else
      totals->failures++;
  }
  if (link.fd >= 0) close(link.fd);
  totals->Add(times);
}

// nginx as it ships, started here in a directory of its own with its own configuration on a
// free loopback port, serving one static file; never the system's service.
class Nginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static bool Installed() { return access(kProgram, X_OK) == 0; }

  Nginx(const std::string& file, size_t size) {
    char pattern[] = "/tmp/clx-nginx-XXXXXX";
    dir_ = mkdtemp(pattern);
    // nginx's workers may run as another user: they must reach the file.
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/www").c_str(), 0755);
    mkdir((dir_ + "/temp").c_str(), 0755);
    testsupport::WriteFile(dir_ + "/www/" + file, std::string(size, 'n'), 0644);
    port_ = FreePort();
    std::string temp = dir_ + "/temp/";
    std::string conf = "daemon off;\nmaster_process on;\nworker_processes auto;\npid " + dir_ +
                       "/nginx.pid;\nerror_log " + dir_ +
                       "/error.log;\nevents { worker_connections 4096; }\n"
                       "http {\n  access_log " +
                       dir_ + "/access.log;\n  client_body_temp_path " + temp +
                       "body;\n  proxy_temp_path " + temp + "proxy;\n  fastcgi_temp_path " + temp +
                       "fastcgi;\n  uwsgi_temp_path " + temp + "uwsgi;\n  scgi_temp_path " + temp +
                       "scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n    root " + dir_ + "/www;\n  }\n}\n";
    testsupport::WriteFile(dir_ + "/nginx.conf", conf);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(kProgram, kProgram, "-p", (dir_ + "/").c_str(), "-e", (dir_ + "/error.log").c_str(),
            "-c", (dir_ + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int waited = 0; waited < serverproc::kPatienceMs; waited += 10) {
      int fd = serverproc::Connect(port_);
      if (fd >= 0) {
        close(fd);
        ready_ = true;
        break;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (!ready_)
      fprintf(stderr, "nginx did not start: %s\n",
              testsupport::ReadFile(dir_ + "/error.log").c_str());
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  static uint16_t FreePort() {
    uint16_t port = 0;
    int fd = loopback::LoopbackSocket(&port, 0);
    if (fd >= 0) close(fd);
    return port;
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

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

// The rate of the cycle's conversations (work requests and results) and its checks.
struct CycleRun {
  Totals totals;
  std::multiset<std::string> units;
  double seconds = 0;
};

void RunCycle(uint16_t port, bool keepAlive, int clients, int seconds, CycleRun* run) {
  std::mutex lock;
  run->seconds = RunClients(clients, seconds, [&](int i, auto end) {
    Cycle(Link{port, keepAlive, -1}, i, end, &run->totals, &lock, &run->units);
  });
}

// Requests per second of a static GET of `path`, `size` bytes.
double RunFetch(uint16_t port, bool keepAlive, const std::string& path, size_t size, int clients,
                int seconds, Totals* totals) {
  long before = totals->gets;
  double took = RunClients(clients, seconds, [&](int, auto end) {
    Fetch(Link{port, keepAlive, -1}, path, end, size, totals);
  });
  return (totals->gets - before) / took;
}

// One large answer over a fresh connection: the time to its first byte and to its last, in
// seconds, and the body bytes that came (-1 for a failure).
struct LargeFetch {
  double firstByte = -1, whole = -1;
  long long body = -1;
};

LargeFetch FetchLarge(uint16_t port, const std::string& request) {
  LargeFetch fetch;
  int fd = serverproc::Connect(port);
  if (fd < 0) return fetch;
  auto start = std::chrono::steady_clock::now();
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> chunk(1 << 20);
  std::string head;
  long long got = 0, want = -1;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    if (fetch.firstByte < 0)
      fetch.firstByte =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (want < 0) {
      head.append(chunk.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      size_t at = head.find("Content-Length: ");
      if (end == std::string::npos || at == std::string::npos) continue;
      want = std::stoll(head.substr(at + 16));
      got = static_cast<long long>(head.size() - end - 4);
    } else {
      got += n;
    }
    if (got >= want) break;
  }
  fetch.whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got == want) fetch.body = got;
  close(fd);
  return fetch;
}

// A "Name:  value kB" field of the process's status, or -1.
long ProcKiB(pid_t pid, const char* field) {
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(std::string("\n") + field + ":");
  if (at == std::string::npos) return -1;
  return strtol(status.c_str() + at + strlen(field) + 2, nullptr, 10);
}

// The server sending units of 16, 64 and 256 MiB (a sixteenth with --small) that lie in its
// database: the peak memory each send adds to the idle server (the peak is reset before each),
// and the time to the first and the last byte, beside nginx sending a file of the same size.
int BenchUnits(bool small, bool withNginx) {
  int failed = 0;
  const int kRounds = small ? 1 : 3;
  for (long mib : {16L, 64L, 256L}) {
    long long bytes = (mib << 20) / (small ? 16 : 1);
    serverproc::Server server({"127.0.0.1:0"});
    for (int r = 0; r < kRounds; r++) {
      std::string id = server.Sql(
          "INSERT INTO units(core_type, copies, needed, done, created) "
          "VALUES(162, 1, 1, 0, 0) RETURNING id");
      server.Sql("INSERT INTO unit_data(unit_id, data) VALUES(" + id + ", zeroblob(" +
                 std::to_string(bytes) + "))");
    }
    std::unique_ptr<Nginx> peer;
    if (withNginx) peer.reset(new Nginx("unit.bin", static_cast<size_t>(bytes)));
    std::vector<double> added, first, whole, nFirst, nWhole;
    for (int r = 0; r < kRounds; r++) {
      // Settled: the peak is reset to what the server holds now.
      usleep(200000);
      testsupport::WriteFile("/proc/" + std::to_string(server.pid()) + "/clear_refs", "5");
      long idle = ProcKiB(server.pid(), "VmRSS");
      LargeFetch ours =
          FetchLarge(server.port(), serverproc::Post(serverproc::WorkRequest(1000 + r)));
      long peak = ProcKiB(server.pid(), "VmHWM");
      if (ours.body != bytes + WORK_HEADER_SIZE) failed = 1;
      added.push_back((peak - idle) / 1024.0);
      first.push_back(ours.firstByte);
      whole.push_back(ours.whole);
      if (peer && peer->ready()) {
        LargeFetch theirs = FetchLarge(peer->port(), serverproc::Get("/unit.bin"));
        if (theirs.body != bytes) failed = 1;
        nFirst.push_back(theirs.firstByte);
        nWhole.push_back(theirs.whole);
      }
    }
    printf(
        "unit of %lld MiB from the database (%d sends): peak memory added %s MiB; first byte "
        "%s ms, last %s ms",
        bytes >> 20, kRounds, bench::Format(bench::SpreadOf(added), 1, 1).c_str(),
        bench::Format(bench::SpreadOf(first), 1e3).c_str(),
        bench::Format(bench::SpreadOf(whole), 1e3, 1).c_str());
    if (!nFirst.empty())
      printf("; nginx, a file of that size: first byte %s ms, last %s ms",
             bench::Format(bench::SpreadOf(nFirst), 1e3).c_str(),
             bench::Format(bench::SpreadOf(nWhole), 1e3, 1).c_str());
    printf("%s\n", failed ? "  (A SEND FAILED)" : "");
  }
  return failed;
}

// One configuration of the database comparison.
struct Setup {
  const char* name;
  const char* backend;  // "sqlite" or "postgresql"
  int servers;          // work servers sharing the database
  std::vector<double> rates;
  double bytesPerUnit = 0;          // the database's growth per credited unit, last round
  double bytesPerConversation = 0;  // HTTP requests and responses
};

// The bytes the database of `server` takes (an SQLite file with its log, after the server
// stopped and checkpointed; or PostgreSQL's files of the database).
double DatabaseBytes(const serverproc::Server& server) {
  if (serverproc::OnPostgres())
    return std::atof(server.Sql("SELECT pg_database_size(current_database())").c_str());
  struct stat info;
  double bytes = 0;
  for (const char* suffix : {"", "-wal"})
    if (stat((server.database() + suffix).c_str(), &info) == 0) bytes += info.st_size;
  return bytes;
}

// One round of `setup` on a fresh database: the conversations per second, with `failed` set
// when a check did not hold.
double DatabaseRound(Setup* setup, int clients, int seconds, int threads, int* failed) {
  serverproc::Backend() = setup->backend;
  std::vector<std::string> flags = {"--threads", std::to_string(threads), "--connections",
                                    std::to_string(clients + 64)};
  std::vector<std::unique_ptr<serverproc::Server>> servers;
  servers.emplace_back(new serverproc::Server({"127.0.0.2:0=work"}, flags));
  std::string port = std::to_string(servers[0]->port());
  flags.push_back("--database");
  flags.push_back(servers[0]->database());
  for (int n = 1; n < setup->servers; n++)
    servers.emplace_back(
        new serverproc::Server({"127.0.0." + std::to_string(2 + n) + ":" + port + "=work"}, flags));
  CycleRun run;
  std::mutex lock;
  // PostgreSQL's empty database is several megabytes; an SQLite file a few pages.
  double before = serverproc::OnPostgres() ? DatabaseBytes(*servers[0]) : 0;
  run.seconds = RunClients(clients, seconds, [&](int i, auto end) {
    Link link{servers[0]->port(), false, -1};
    link.address = 0x7F000002 + static_cast<uint32_t>(i % setup->servers);
    Cycle(link, i, end, &run.totals, &lock, &run.units);
  });
  long stored = std::atol(servers[0]->Sql("SELECT COUNT(*) FROM results").c_str());
  long credited =
      std::atol(servers[0]->Sql("SELECT COUNT(*) FROM results WHERE state = 1").c_str());
  size_t distinct = std::set<std::string>(run.units.begin(), run.units.end()).size();
  if (run.totals.failures != 0 || distinct != run.units.size() || stored != run.totals.results ||
      credited != stored) {
    printf(
        "  FAIL: %s: %ld requests not answered as they should be, %zu of %zu units distinct, "
        "%ld of %ld accepted results stored\n",
        setup->name, run.totals.failures.load(), distinct, run.units.size(), stored,
        run.totals.results.load());
    *failed = 1;
  }
  for (auto& server : servers)
    if (server->Stop(SIGTERM) != 0) *failed = 1;
  if (credited > 0) setup->bytesPerUnit = (DatabaseBytes(*servers[0]) - before) / credited;
  long conversations = run.totals.work + run.totals.results;
  if (conversations > 0) setup->bytesPerConversation = double(run.totals.bytes) / conversations;
  serverproc::Backend() = "sqlite";
  return (run.totals.work + run.totals.results) / run.seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int CompareDatabases(int clients, int seconds, int threads, int rounds) {
  std::vector<Setup> setups = {{"SQLite, one work server", "sqlite", 1, {}},
                               {"PostgreSQL, one work server", "postgresql", 1, {}},
                               {"PostgreSQL, two work servers", "postgresql", 2, {}}};
  // A cluster of its own that syncs every commit, as SQLite does here.
  unsetenv("CLX_TEST_POSTGRES");
  setenv("CLX_POSTGRES_FSYNC", "on", 1);
  if (serverproc::PostgresSocket().empty()) {
    printf("PostgreSQL's programs are not installed: measured on SQLite alone\n");
    setups.resize(1);
  }
  const size_t fileSize = 512;
  const std::string filePath = "/static.bin";
  std::unique_ptr<Nginx> peer;
  if (Nginx::Installed()) peer.reset(new Nginx(filePath.substr(1), fileSize));
  std::vector<double> nginxRates;
  Totals gets;
  int failed = 0;
  // Interleaved, so that what else the machine does falls on every configuration alike.
  for (int round = 0; round < rounds; round++) {
    for (Setup& setup : setups)
      setup.rates.push_back(DatabaseRound(&setup, clients, seconds, threads, &failed));
    if (peer && peer->ready())
      nginxRates.push_back(
          RunFetch(peer->port(), false, filePath, fileSize, clients, seconds, &gets));
  }
  double nginxMedian = Median(nginxRates);
  printf(
      "clx-server work servers by database: %d clients, %d rounds of %d s, one connection per "
      "conversation; conversations/s median [min, max]\n",
      clients, rounds, seconds);
  for (const Setup& setup : setups) {
    double median = Median(setup.rates);
    printf("  %-30s %9.1f [%9.1f, %9.1f]", setup.name, median,
           *std::min_element(setup.rates.begin(), setup.rates.end()),
           *std::max_element(setup.rates.begin(), setup.rates.end()));
    if (nginxMedian > 0) printf("  %.3f x nginx", median / nginxMedian);
    printf("  %.3f x %s\n", median / Median(setups[0].rates),
           &setup == &setups[0] ? "itself" : "SQLite");
  }
  for (const Setup& setup : setups)
    printf("  %-30s %.0f bytes of HTTP a conversation, %.0f database bytes a credited unit\n",
           setup.name, setup.bytesPerConversation, setup.bytesPerUnit);
  if (nginxMedian > 0)
    printf("  %-30s %9.1f [%9.1f, %9.1f]\n", "nginx, static 512-byte file", nginxMedian,
           *std::min_element(nginxRates.begin(), nginxRates.end()),
           *std::max_element(nginxRates.begin(), nginxRates.end()));
  else
    printf("  nginx is not installed (%s): no peer measured\n", Nginx::kProgram);
  if (gets.failures != 0) failed = 1;
  printf("  %s: every request answered, no unit twice, every accepted result stored once\n",
         failed ? "FAIL" : "ok  ");
  return failed;
}

int main(int argc, char** argv) {
  int clients = 200, seconds = 60, keepSeconds = 10, threads = 32, rounds = 3;
  bool nginx = true, trust = false, databases = false, secondsGiven = false, unitsOnly = false,
       small = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--no-nginx") == 0)
      nginx = false;
    else if (strcmp(argv[i], "--trust") == 0)
      trust = true;
    else if (strcmp(argv[i], "--databases") == 0)
      databases = true;
    else if (strcmp(argv[i], "--units") == 0)
      unitsOnly = true;
    else if (strcmp(argv[i], "--small") == 0)
      small = true;
    else if (i + 1 >= argc)
      clients = 0;
    else if (strcmp(argv[i], "--clients") == 0)
      clients = atoi(argv[++i]);
    else if (strcmp(argv[i], "--seconds") == 0)
      seconds = atoi(argv[++i]), secondsGiven = true;
    else if (strcmp(argv[i], "--rounds") == 0)
      rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--keep-alive") == 0)
      keepSeconds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--threads") == 0)
      threads = atoi(argv[++i]);
    else
      clients = 0;
  }
  if (clients < 1 || seconds < 1 || keepSeconds < 0 || threads < 1 || rounds < 1) {
    fprintf(stderr,
            "usage: bench_server [--clients N] [--seconds T] [--keep-alive S] "
            "[--threads W] [--no-nginx] [--trust]\n"
            "       bench_server --databases [--rounds R] [--clients N] [--seconds T] "
            "[--threads W]\n");
    return 2;
  }
  bench::PrintRun(argc, argv,
                  {"nginx: " + bench::FirstLine(std::string(Nginx::kProgram) + " -v"),
                   std::string("SQLite: ") + sqlite3_libversion()});
  if (unitsOnly) return BenchUnits(small, nginx && Nginx::Installed());
  if (databases) return CompareDatabases(clients, secondsGiven ? seconds : 20, threads, rounds);
  // The server's own default of worker threads: more make it slower, not faster (each new
  // connection wakes the workers that share the listening socket, and more threads queue for
  // the processors before the database thread).
  // With --trust, the server's checks as a project runs them: two copies of each unit to two
  // users (the simulated clients all reach it from 127.0.0.1, so no rule of networks), every
  // client's passkey bound and checked, the quota; only the rates per address are off, as
  // these clients ask a thousand times faster than real ones.
  std::vector<std::string> flags = {"--threads",
                                    std::to_string(threads),
                                    "--connections",
                                    std::to_string(clients + 64),
                                    "--address-connections",
                                    std::to_string(clients + 64)};
  if (trust) {
    for (const char* flag : {"--replicate", "yes", "--replica-prefix", "0"}) flags.push_back(flag);
    passkeys = true;
  }
  serverproc::Server server({"127.0.0.1:0"}, flags);
  const size_t bundleSize = 60, fileSize = 512;
  const std::string bundlePath = "/cores/Core_a2.clx", filePath = "/static.bin";
  testsupport::WriteFile(server.Path("cores/Core_a2.clx"), std::string(bundleSize, 'b'));
  uint16_t port = server.port();
  if (nginx && !Nginx::Installed()) {
    printf(
        "nginx is not installed (%s): measured without it; `scripts/deps --bench` "
        "installs it\n",
        Nginx::kProgram);
    nginx = false;
  }
  std::unique_ptr<Nginx> peer;
  if (nginx) peer.reset(new Nginx(filePath.substr(1), fileSize));

  // One connection per conversation, as the client makes them: rounds of the work cycle, of
  // nginx and of the server's own static bundle, each round in another order, so that the
  // shared machine's load falls on all alike.
  const int turns = seconds >= 10 ? 5 : 1;
  const int roundSeconds = seconds / turns > 0 ? seconds / turns : 1;
  CycleRun cycle;
  Totals gets, nginxGets, bundleGets;
  std::vector<double> cycleRates, nginxRates, bundleRates, ratios, bundleRatios;
  std::vector<double> cycleLatencies;
  for (int round = 0; round < turns; round++) {
    double rate[3] = {0, 0, 0};
    for (int turn = 0; turn < 3; turn++) {
      int side = (turn + round) % 3;
      if (side == 0) {
        CycleRun one;
        RunCycle(port, false, clients, roundSeconds, &one);
        rate[0] = (one.totals.work + one.totals.results) / one.seconds;
        cycle.totals.work += one.totals.work;
        cycle.totals.results += one.totals.results;
        cycle.totals.failures += one.totals.failures;
        cycle.seconds += one.seconds;
        cycle.units.insert(one.units.begin(), one.units.end());
        cycleLatencies.insert(cycleLatencies.end(), one.totals.latencies.begin(),
                              one.totals.latencies.end());
      } else if (side == 1 && peer && peer->ready()) {
        rate[1] =
            RunFetch(peer->port(), false, filePath, fileSize, clients, roundSeconds, &nginxGets);
      } else if (side == 2) {
        rate[2] = RunFetch(port, false, bundlePath, bundleSize, clients, roundSeconds, &bundleGets);
      }
    }
    cycleRates.push_back(rate[0]);
    bundleRates.push_back(rate[2]);
    bundleRatios.push_back(rate[2] > 0 ? rate[0] / rate[2] : 0);
    if (rate[1] > 0) {
      nginxRates.push_back(rate[1]);
      ratios.push_back(rate[0] / rate[1]);
    }
  }
  gets.failures += nginxGets.failures + bundleGets.failures;

  double nginxKeptRate = 0, keptRate = 0;
  // The same over connections kept open.
  CycleRun kept;
  if (keepSeconds > 0) {
    RunCycle(port, true, clients, keepSeconds, &kept);
    if (peer && peer->ready())
      nginxKeptRate = RunFetch(peer->port(), true, filePath, fileSize, clients, keepSeconds, &gets);
  }
  int stopped = server.Stop(SIGTERM);

  long stored = std::atol(server.Sql("SELECT COUNT(*) FROM results").c_str());
  long storedOnce =
      std::atol(server.Sql("SELECT COUNT(DISTINCT assignment_id) FROM results").c_str());
  long credited = std::atol(server.Sql("SELECT COUNT(*) FROM results WHERE state = 1").c_str());
  long waiting = std::atol(server.Sql("SELECT COUNT(*) FROM results WHERE state = 0").c_str());
  long nobody = std::atol(server.Sql("SELECT COUNT(*) FROM results WHERE nocredit != ''").c_str());
  long twiceToOneUser =
      std::atol(server
                    .Sql("SELECT COUNT(*) FROM (SELECT unit_id FROM assignments GROUP BY unit_id, "
                         "client_id / 32 HAVING COUNT(*) > 1) t")
                    .c_str());
  std::multiset<std::string> units = cycle.units;
  units.insert(kept.units.begin(), kept.units.end());
  size_t distinct = std::set<std::string>(units.begin(), units.end()).size();
  long work = cycle.totals.work + kept.totals.work;
  long results = cycle.totals.results + kept.totals.results;

  auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
  auto p50 = [](std::vector<double> times) {
    if (times.empty()) return 0.0;
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                     times.end());
    return times[times.size() / 2];
  };
  printf(
      "clx-server load (%d worker threads%s): %d clients, %d round(s) of %d s each side, one "
      "connection per conversation (as the client makes them); median (min-max) of the rounds\n",
      threads, trust ? ", trust: two copies, passkeys" : "", clients, turns, roundSeconds);
  printf("  work requests  %8ld answered, results %8ld accepted\n", cycle.totals.work.load(),
         cycle.totals.results.load());
  printf("  conversations %s/s, p50 %.2f ms\n",
         bench::Format(bench::SpreadOf(cycleRates), 1, 0).c_str(), p50(cycleLatencies) * 1e3);
  if (!ratios.empty()) {
    printf("  nginx, static %zu-byte file, the same clients and pattern: %s/s, p50 %.2f ms\n",
           fileSize, bench::Format(bench::SpreadOf(nginxRates), 1, 0).c_str(),
           p50(nginxGets.latencies) * 1e3);
    printf("  ratio conversations / nginx requests: %s; p50 ratio %.2f\n",
           bench::Format(bench::SpreadOf(ratios), 1, 3).c_str(),
           ratio(p50(cycleLatencies), p50(nginxGets.latencies)));
  }
  printf(
      "  clx-server, static %zu-byte bundle, the same clients and pattern: %s/s, p50 %.2f ms; "
      "conversations %s x that\n",
      bundleSize, bench::Format(bench::SpreadOf(bundleRates), 1, 0).c_str(),
      p50(bundleGets.latencies) * 1e3, bench::Format(bench::SpreadOf(bundleRatios), 1, 3).c_str());
  if (keepSeconds > 0) {
    keptRate = (kept.totals.work + kept.totals.results) / kept.seconds;
    printf("keep-alive, one connection per simulated client, %d s each:\n", keepSeconds);
    printf("  conversations                     %9.1f/s", keptRate);
    if (nginxKeptRate > 0)
      printf("  %.3f x nginx; nginx %9.1f/s\n", ratio(keptRate, nginxKeptRate), nginxKeptRate);
    else
      printf("\n");
  }

  int failed = 0;
  auto check = [&failed](bool ok, const char* what) {
    printf("  %s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) failed = 1;
  };
  check(cycle.totals.failures == 0 && kept.totals.failures == 0 && gets.failures == 0,
        "every request answered as it should be");
  check(!nginx || (peer && peer->ready()), "nginx started");
  std::map<std::string, int> copies;
  for (const std::string& unit : units) copies[unit]++;
  int most = 0;
  for (const auto& unit : copies) most = unit.second > most ? unit.second : most;
  if (!trust) {
    check(distinct == units.size() && static_cast<long>(units.size()) == work,
          "no unit handed out twice");
    check(stored == results && storedOnce == stored && credited == stored,
          "every accepted result stored and credited exactly once");
  } else {
    printf("  units %zu, each handed out at most %d times; results credited %ld, pending %ld\n",
           distinct, most, credited, waiting);
    check(most <= 2 && twiceToOneUser == 0 && static_cast<long>(units.size()) == work,
          "no unit handed out more than twice, nor twice to one user");
    check(stored == results && storedOnce == stored && credited + waiting == stored && nobody == 0,
          "every accepted result stored once, credited once its replica agreed or pending");
  }
  check(stopped == 0, "SIGTERM stopped the server cleanly");
  return failed;
}
