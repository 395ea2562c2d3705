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
//   bench_server [--clients N] [--seconds T] [--keep-alive S] [--threads W] [--no-nginx]
//   bench_server --databases [--rounds R] [--clients N] [--seconds T] [--threads W]
//   (default 200 clients, 60 seconds (--databases: 20), keep-alive 10 seconds, the server's
//   worker threads 128, 3 rounds)
#include <fcntl.h>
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

#include "protocol/packet.h"
#include "tests/exact_result.h"
#include "tests/server_support.h"

namespace {

struct Totals {
  std::atomic<long> work{0};      // work requests answered with a unit
  std::atomic<long> results{0};   // results answered with 400
  std::atomic<long> gets{0};      // static bundles received whole
  std::atomic<long> failures{0};  // requests not answered as they should be
  std::atomic<long> bytes{0};     // of the cycle's requests and responses, HTTP heads included
};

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
  while (std::chrono::steady_clock::now() < end) {
    std::string request = serverproc::Post(WithPasskey(serverproc::WorkRequest(client), client));
    std::string response = Send(&link, request);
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
    response = Send(&link, upload);
    totals->bytes += static_cast<long>(upload.size() + response.size());
    if (serverproc::StatusOf(response) == 200 &&
        serverproc::ResultAnswerOf(serverproc::BodyOf(response)) == PKT_RESULT_ACK)
      totals->results++;
    else
      totals->failures++;
  }
  if (link.fd >= 0) close(link.fd);
  std::lock_guard<std::mutex> hold(*lock);
  units->insert(mine.begin(), mine.end());
}

void Fetch(Link link, const std::string& path, std::chrono::steady_clock::time_point end,
           size_t size, Totals* totals) {
  while (std::chrono::steady_clock::now() < end) {
    std::string response = Send(&link, serverproc::Get(path));
    if (serverproc::StatusOf(response) == 200 && serverproc::BodyOf(response).size() == size)
      totals->gets++;
    else
      totals->failures++;
  }
  if (link.fd >= 0) close(link.fd);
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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
    close(fd);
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
  double seconds;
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
  int clients = 200, seconds = 60, keepSeconds = 10, threads = 128, rounds = 3;
  bool nginx = true, trust = false, databases = false, secondsGiven = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--no-nginx") == 0)
      nginx = false;
    else if (strcmp(argv[i], "--trust") == 0)
      trust = true;
    else if (strcmp(argv[i], "--databases") == 0)
      databases = true;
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
  if (databases) return CompareDatabases(clients, secondsGiven ? seconds : 20, threads, rounds);
  // As many worker threads as a server for this many clients would be given: a conversation
  // waiting for its sync holds its thread.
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

  // One connection per conversation, as the client makes them.
  CycleRun cycle;
  RunCycle(port, false, clients, seconds, &cycle);
  Totals gets;
  double nginxRate = 0, nginxKeptRate = 0, keptRate = 0;
  if (peer && peer->ready())
    nginxRate = RunFetch(peer->port(), false, filePath, fileSize, clients, seconds, &gets);
  int bundleSeconds = seconds < 10 ? seconds : 10;
  double bundleRate = RunFetch(port, false, bundlePath, bundleSize, clients, bundleSeconds, &gets);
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

  double workRate = cycle.totals.work / cycle.seconds;
  double resultRate = cycle.totals.results / cycle.seconds;
  double conversationRate = workRate + resultRate;
  auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
  printf(
      "clx-server load (%d worker threads%s): %d clients, %d s, one connection per "
      "conversation (as the client makes them)\n",
      threads, trust ? ", trust: two copies, passkeys" : "", clients, seconds);
  printf("  work requests  %8ld answered  %9.1f/s\n", cycle.totals.work.load(), workRate);
  printf("  results        %8ld accepted  %9.1f/s\n", cycle.totals.results.load(), resultRate);
  printf("  conversations                     %9.1f/s", conversationRate);
  if (nginxRate > 0)
    printf("  %.3f x nginx  (work requests %.3f x, results %.3f x)\n",
           ratio(conversationRate, nginxRate), ratio(workRate, nginxRate),
           ratio(resultRate, nginxRate));
  else
    printf("\n");
  if (nginxRate > 0)
    printf("  nginx, static %zu-byte file, the same clients and pattern: %9.1f/s (%d s)\n",
           fileSize, nginxRate, seconds);
  printf(
      "  clx-server, static %zu-byte bundle, the same clients and pattern: %9.1f/s (%d s); "
      "conversations %.3f x that\n",
      bundleSize, bundleRate, bundleSeconds, ratio(conversationRate, bundleRate));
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
