// The HTTP client through a real HTTP proxy: tinyproxy with Basic authorization, started on a
// free loopback port for this test program, in front of a scripted loopback origin server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/http.h"
#include "tests/net_loopback.h"

namespace {

using loopback::Conn;
using loopback::FreePort;
using loopback::Handler;
using loopback::Server;

constexpr uint32_t kTimeoutMs = 10000;
const char kUser[] = "calyx";
const char kPassword[] = "s3cret";

// Runs "command" and returns its standard output (and error).
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string FindTinyproxy() {
  for (const char* path :
       {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// One tinyproxy for the whole program: configured in a temporary directory, run in the
// foreground as a child, stopped at the end.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string binary = FindTinyproxy();
    if (binary.empty()) {
      problem_ = "tinyproxy is not installed (scripts/deps installs it)";
      return;
    }
    // Basic authorization came with tinyproxy 1.10.
    std::string version = Capture(binary + " -v 2>&1");
    unsigned major = 0, minor = 0;
    size_t at = version.find_first_of("0123456789");
    if (at == std::string::npos || sscanf(version.c_str() + at, "%u.%u", &major, &minor) != 2 ||
        major < 1 || (major == 1 && minor < 10)) {
      problem_ = "tinyproxy without BasicAuth: " + version;
      return;
    }
    char dirTemplate[] = "/tmp/clx-proxy-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
      problem_ = "no temporary directory";
      return;
    }
    dir_ = dirTemplate;
    // The port is free when asked; another program may take it before tinyproxy does, so try
    // a few.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; attempt++) Start(binary, FreePort());
    if (pid_ <= 0)
      problem_ = "tinyproxy did not start; its log:\n" + Capture("cat " + dir_ + "/log");
  }

  static void Start(const std::string& binary, uint16_t port) {
    std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogLevel Info\nBasicAuth " << kUser << " " << kPassword << "\n";
    std::string log = dir_ + "/log";
    const char* argv[] = {binary.c_str(), "-d", "-c", conf.c_str(), nullptr};
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      // The proxy goes with this program, also when a test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(nullFd, 0);
      dup2(logFd, 1);
      dup2(logFd, 2);
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    close(logFd);
    close(nullFd);
    if (pid < 0) return;
    // Ready once it accepts connections; gone if it exits first (its port was taken).
    for (int i = 0; i < 500; i++) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      if (Accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      int i = 0;
      for (; i < 250 && waitpid(pid_, &status, WNOHANG) != pid_; i++) usleep(20000);
      if (i == 250) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = 0;
    }
    if (!dir_.empty()) {
      unlink((dir_ + "/tinyproxy.conf").c_str());
      unlink((dir_ + "/log").c_str());
      rmdir(dir_.c_str());
    }
  }

  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  VarnNetAddr Proxy() const { return loopback::Addr(port_); }

  static std::string problem_;
  static std::string dir_;
  static pid_t pid_;
  static uint16_t port_;
};

std::string ProxyTest::problem_;
std::string ProxyTest::dir_;
pid_t ProxyTest::pid_ = 0;
uint16_t ProxyTest::port_ = 0;

// A handle closed at the end of the test, before the origin goes.
struct Http {
  VarnHTTP h{};
  ~Http() { VarnHTTPClose(&h); }
};

Handler Answer(std::string response) {
  return [response](Conn& c) {
    if (!c.ReadRequest().empty()) c.Send(response);
  };
}

std::string ReadBody(VarnHTTP* h) {
  std::string body;
  char buffer[4096];
  for (int i = 0; i < 1000; i++) {
    uint32_t got = 0;
    if (VarnHTTPRecv(buffer, &got, h, sizeof buffer, kTimeoutMs) != 0 || got == 0) break;
    body.append(buffer, got);
  }
  return body;
}

TEST_F(ProxyTest, RightCredentialsReachTheOrigin) {
  Server origin({Answer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello proxy"),
                 Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4\r\nsent\r\n7\r\n packet\r\n0\r\n\r\n")});
  VarnNetAddr proxy = Proxy();
  Http http;
  ASSERT_EQ(
      VarnHTTPOpen(&http.h, origin.Url("/").c_str(), &proxy, kUser, kPassword, nullptr, nullptr),
      0);
  uint32_t status = 0;
  ASSERT_EQ(VarnHTTPGet(&http.h, &status, "/Core_a3.clx", kTimeoutMs), 0);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(ReadBody(&http.h), "hello proxy");

  // A packet exchange: a fresh handle for each, as the client makes them.
  Http post;
  ASSERT_EQ(
      VarnHTTPOpen(&post.h, origin.Url("/").c_str(), &proxy, kUser, kPassword, nullptr, nullptr),
      0);
  std::string packet(512, '\x5A');
  ASSERT_EQ(VarnHTTPPost(&post.h, &status, "/", packet.data(), 512, kTimeoutMs), 0);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(ReadBody(&post.h), "sent packet");

  std::vector<std::string> seen = origin.Received(2);
  ASSERT_EQ(seen.size(), 2u);
  std::string hostLine = "\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n";
  EXPECT_EQ(seen[0].rfind("GET /Core_a3.clx HTTP/1.", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find(hostLine), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1].rfind("POST / HTTP/1.", 0), 0u) << seen[1];
  EXPECT_NE(seen[1].find("\r\nContent-Length: 512\r\n"), std::string::npos) << seen[1];
  ASSERT_GE(seen[1].size(), 512u);
  EXPECT_EQ(seen[1].substr(seen[1].size() - 512), packet);
}

TEST_F(ProxyTest, WrongOrMissingCredentialsAreRefused) {
  Server origin({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")});
  VarnNetAddr proxy = Proxy();
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    uint32_t status;  // tinyproxy asks for credentials, and refuses wrong ones
  } cases[] = {
      {"wrong password", kUser, "guess", 401},
      {"unknown user", "mallory", kPassword, 401},
      {"no credentials", nullptr, nullptr, 407},
  };
  for (const Case& c : cases) {
    Http http;
    ASSERT_EQ(VarnHTTPOpen(&http.h, origin.Url("/").c_str(), &proxy, c.user, c.password, nullptr,
                           nullptr),
              0)
        << c.name;
    uint32_t status = 0;
    ASSERT_EQ(VarnHTTPGet(&http.h, &status, "/", kTimeoutMs), 0) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    ReadBody(&http.h);
  }
  EXPECT_EQ(origin.accepted(), 0);
}

}  // namespace
