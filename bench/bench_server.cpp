// bench_server: the load test of clx-server. N simulated clients on loopback run the work cycle
// for T seconds, each a work request and then the result of the unit it got, one connection per
// conversation as the client makes them. It checks that every request was answered, that no
// unit went out twice, and that every accepted result is stored exactly once; it prints the
// requests per second of the work-request and result conversations beside the peer measured
// in the same run with the same clients and the same connection pattern: nginx serving a
// static 512-byte file (started here on a loopback port with a configuration of its own; left
// out with a message when nginx is not installed), and the same clx-server sending a small
// static bundle. With --keep-alive S it measures both once more for S seconds with one
// connection per simulated client kept open. Exit status 0 when every check held.
//   bench_server [--clients N] [--seconds T] [--keep-alive S] [--threads W] [--no-nginx]
//   (default 200 clients, 60 seconds, keep-alive 10 seconds, the server's worker threads 128)
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
};

std::string Send(Link* link, const std::string& request) {
  if (!link->keepAlive) return serverproc::Exchange(link->port, request);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (link->fd < 0) link->fd = serverproc::Connect(link->port);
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

void Cycle(Link link, int client, std::chrono::steady_clock::time_point end, Totals* totals,
           std::mutex* lock, std::multiset<std::string>* units) {
  std::vector<std::string> mine;
  while (std::chrono::steady_clock::now() < end) {
    std::string response = Send(&link, serverproc::Post(serverproc::WorkRequest(client)));
    WorkPacketHeader assignment;
    std::string unit;
    if (serverproc::StatusOf(response) != 200 ||
        !serverproc::ReadAssignment(serverproc::BodyOf(response), &assignment, &unit)) {
      totals->failures++;
      continue;
    }
    totals->work++;
    mine.push_back(unit);
    std::string upload = serverproc::ResultUpload(client, assignment, ising::ExactResult(unit));
    response = Send(&link, serverproc::Post(upload));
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

int main(int argc, char** argv) {
  int clients = 200, seconds = 60, keepSeconds = 10, threads = 128;
  bool nginx = true;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--no-nginx") == 0)
      nginx = false;
    else if (i + 1 >= argc)
      clients = 0;
    else if (strcmp(argv[i], "--clients") == 0)
      clients = atoi(argv[++i]);
    else if (strcmp(argv[i], "--seconds") == 0)
      seconds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--keep-alive") == 0)
      keepSeconds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--threads") == 0)
      threads = atoi(argv[++i]);
    else
      clients = 0;
  }
  if (clients < 1 || seconds < 1 || keepSeconds < 0 || threads < 1) {
    fprintf(stderr,
            "usage: bench_server [--clients N] [--seconds T] [--keep-alive S] "
            "[--threads W] [--no-nginx]\n");
    return 2;
  }
  bench::PrintRun(argc, argv,
                  {"nginx: " + bench::FirstLine(std::string(Nginx::kProgram) + " -v"),
                   std::string("SQLite: ") + sqlite3_libversion()});
  // As many worker threads as a server for this many clients would be given: a conversation
  // waiting for its sync holds its thread.
  serverproc::Server server({"127.0.0.1:0"}, {"--threads", std::to_string(threads), "--connections",
                                              std::to_string(clients + 64)});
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
      "clx-server load (%d worker threads): %d clients, %d s, one connection per "
      "conversation (as the client makes them)\n",
      threads, clients, seconds);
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
  check(distinct == units.size() && static_cast<long>(units.size()) == work,
        "no unit handed out twice");
  check(stored == results && storedOnce == stored && credited == stored,
        "every accepted result stored and credited exactly once");
  check(stopped == 0, "SIGTERM stopped the server cleanly");
  return failed;
}
