// bench_http: throughput of the HTTP client against curl (the command-line program) on the same
// loopback server in the same run: a 256 MiB counted body downloaded with VarnHTTPRecv, and a
// 256 MiB POST body sent with VarnHTTPPost. Prints the best of several runs of each and the
// throughput ratio (above 1: faster than curl).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_info.h"
#include "lib/http.h"
#include "tests/net_loopback.h"

namespace {

// The body and the pairs of runs (--small: 16 MiB, two pairs, for the test suite).
uint32_t kBodySize = 256u << 20;
int kRuns = 7;
// Whether every transfer arrived whole (the exit status).
bool allRight = true;
constexpr uint32_t kTimeoutMs = 60000;

// A loopback server: GET /get answers with the counted body, POST /post reads the body and
// answers "ok"; one thread per connection.
class BenchServer {
 public:
  BenchServer() : block_(1 << 20, 'x') {
    listen_ = loopback::LoopbackSocket(&port_, 16);
    std::thread([this] {
      for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    }).detach();
  }

  uint16_t port() const { return port_; }
  uint64_t lastPostBytes() const { return lastPost_; }
  void ResetPost() { lastPost_ = 0; }

 private:
  void Serve(int fd) {
    std::string head;
    std::vector<char> buffer(1 << 20);
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      head.append(buffer.data(), static_cast<size_t>(n));
    }
    if (head.compare(0, 4, "GET ") == 0) {
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
      SendAll(fd, reply.data(), reply.size());
      for (uint32_t sent = 0; sent < kBodySize; sent += block_.size()) {
        if (!SendAll(fd, block_.data(), block_.size())) break;
      }
    } else {
      uint64_t want = 0;
      size_t at = head.find("Content-Length: ");
      if (at != std::string::npos) want = std::stoull(head.substr(at + 16));
      uint64_t got = head.size() - (end + 4);
      while (got < want) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
      }
      lastPost_ = got;
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      SendAll(fd, reply, sizeof reply - 1);
    }
    // Wait for the client to close its end.
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    close(fd);
  }

  static bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::string block_;
  std::atomic<uint64_t> lastPost_{0};
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Downloads the body with VarnHTTPRecv in blocks of the given size; seconds, or -1.
double VarnDownload(const std::string& url, uint32_t block) {
  std::vector<char> buffer(block);
  auto start = std::chrono::steady_clock::now();
  VarnHTTP http{};
  uint32_t status = 0;
  uint64_t total = 0;
  if (VarnHTTPOpen(&http, url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
      VarnHTTPGet(&http, &status, "/get", kTimeoutMs) == 0 && status == 200) {
    for (;;) {
      uint32_t got = 0;
      if (VarnHTTPRecv(buffer.data(), &got, &http, block, kTimeoutMs) != 0 || got == 0) break;
      total += got;
    }
  }
  VarnHTTPClose(&http);
  double s = Seconds(std::chrono::steady_clock::now() - start);
  return total == kBodySize ? s : -1;
}

// Sends the body with VarnHTTPPost; seconds, or -1.
double VarnUpload(const std::string& url, const std::vector<char>& body, BenchServer& server) {
  server.ResetPost();
  auto start = std::chrono::steady_clock::now();
  VarnHTTP http{};
  uint32_t status = 0;
  char reply[2];
  uint32_t got = 0;
  bool ok = VarnHTTPOpen(&http, url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
            VarnHTTPPost(&http, &status, "/post", body.data(), kBodySize, kTimeoutMs) == 0 &&
            status == 200 && VarnHTTPRecv(reply, &got, &http, 2, kTimeoutMs) == 0 && got == 2;
  VarnHTTPClose(&http);
  double s = Seconds(std::chrono::steady_clock::now() - start);
  return ok && server.lastPostBytes() == kBodySize ? s : -1;
}

// Runs curl with the arguments; seconds, or -1 when it failed.
double Curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = Seconds(std::chrono::steady_clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// kRuns pairs of runs, ours and curl's taking turns: their times, or none when a run failed.
template <typename F, typename G>
bool Paired(F ours, G theirs, std::vector<double>* a, std::vector<double>* b) {
  for (int i = 0; i < kRuns; i++) {
    double x = 0, y = 0;
    if (i % 2 == 0) {
      x = ours();
      y = theirs();
    } else {
      y = theirs();
      x = ours();
    }
    if (x < 0 || y < 0) return false;
    a->push_back(x);
    b->push_back(y);
  }
  return true;
}

// Throughputs (median, min-max) and the ratio of throughputs, ours / curl's, pair by pair.
template <typename F, typename G>
void Report(const char* what, F ours, G theirs) {
  std::vector<double> a, b;
  if (!Paired(ours, theirs, &a, &b)) {
    printf("%-44s FAILED\n", what);
    allRight = false;
    return;
  }
  const double mib = kBodySize / 1048576.0;
  std::vector<double> ra, rb;
  for (double t : a) ra.push_back(mib / t);
  for (double t : b) rb.push_back(mib / t);
  printf("%-44s varn %s MiB/s, curl %s MiB/s, ratio %s\n", what,
         bench::Format(bench::SpreadOf(ra), 1, 0).c_str(),
         bench::Format(bench::SpreadOf(rb), 1, 0).c_str(),
         bench::Format(bench::SpreadOf(bench::Ratios(b, a)), 1, 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--small") == 0) {
    kBodySize = 16u << 20;
    kRuns = 2;
  }
  bench::PrintRun(argc, argv, {"curl: " + bench::FirstLine("curl --version")});
  BenchServer server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  printf(
      "HTTP client against curl, %u MiB over loopback, %d pairs of runs taking turns; median "
      "(min-max); ratio = our throughput / curl's (higher is better here)\n",
      kBodySize >> 20, kRuns);
  auto curlGet = [&] { return Curl({"curl", "-s", "-f", "-o", "/dev/null", base + "/get"}); };
  Report(
      "GET counted body, 65536-byte reads", [&] { return VarnDownload(base + "/", 65536); },
      curlGet);
  Report(
      "GET counted body, 10240-byte reads", [&] { return VarnDownload(base + "/", 10240); },
      curlGet);

  std::vector<char> body(kBodySize, 'p');
  char path[] = "/tmp/bench_http_XXXXXX";
  int fd = mkstemp(path);
  bool written =
      fd >= 0 && write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  if (fd >= 0) close(fd);
  if (written) {
    // "Expect:" keeps curl from waiting for a 100 Continue that the server never sends.
    Report(
        "POST body (curl reads it from a cached file)",
        [&] { return VarnUpload(base + "/", body, server); },
        [&] {
          server.ResetPost();
          double s = Curl({"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "--data-binary",
                           std::string("@") + path, base + "/post"});
          return server.lastPostBytes() == kBodySize ? s : -1;
        });
  }
  unlink(path);
  return allRight ? 0 : 1;
}
