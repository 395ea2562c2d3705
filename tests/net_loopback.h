// tests/net_loopback.h: a scripted TCP server on 127.0.0.1 for the socket and HTTP tests. Each
// accepted connection is handed, in order, to the next handler of the script, which shapes
// every byte the client sees and records the bytes the client sent. Every wait is bounded so
// that a broken client can fail a test but never hang it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/socket.h"

namespace loopback {

// Longest any server-side wait lasts (ms).
constexpr int kWaitMs = 10000;

// One accepted connection as a handler sees it.
struct Conn {
  int fd = -1;
  std::string received;  // every byte read from the client so far

  // Reads whatever comes within waitMs (or until the client closes); false on end or time-out.
  bool ReadSome(int waitMs = kWaitMs) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads one request (head, then a body of its Content-Length) and returns it; the bytes
  // stay in `received` too. Empty when the client closed or went silent first.
  std::string ReadRequest() {
    size_t begin = consumed;
    for (;;) {
      size_t end = received.find("\r\n\r\n", begin);
      if (end != std::string::npos) {
        size_t bodyLength = 0;
        size_t at = received.find("Content-Length: ", begin);
        if (at != std::string::npos && at < end) bodyLength = std::stoul(received.substr(at + 16));
        size_t total = end + 4 + bodyLength;
        while (received.size() < total) {
          if (!ReadSome()) return std::string();
        }
        consumed = total;
        return received.substr(begin, total - begin);
      }
      if (!ReadSome()) return std::string();
    }
  }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Waits until the client closes its end (or kWaitMs passes): a server that "stays silent".
  void WaitForClose() {
    while (ReadSome()) {
    }
  }

  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    fd = -1;
  }

  size_t consumed = 0;
};

using Handler = std::function<void(Conn&)>;

// The address record of 127.0.0.1 with a port.
inline VarnNetAddr Addr(uint16_t port) {
  VarnNetAddr addr;
  memset(&addr, 0, sizeof addr);
  addr.type = VARN_NET_IPV4;
  addr.address.ipv4 = 0x7F000001;
  addr.port = port;
  return addr;
}

// A TCP socket bound to a free port of 127.0.0.1, its port in *port. With a positive `backlog`
// it listens (address reuse on) with room for that many waiting connections; with 0 it is only
// bound, so that nothing can listen on the port while it stays open. The system's pick comes
// from its ephemeral range, which other load on the machine can have filled with connections in
// TIME_WAIT; then ports below that range are tried at random.
inline int LoopbackSocket(uint16_t* port, int backlog) {
  static thread_local std::mt19937 random(std::random_device{}());
  int fd = -1;
  sockaddr_in a;
  for (int attempt = 0; attempt < 64; attempt++) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (backlog > 0) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (attempt > 0) a.sin_port = htons(static_cast<uint16_t>(1024 + random() % (32768 - 1024)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (backlog == 0 || listen(fd, backlog) == 0))
      break;
    close(fd);
    fd = -1;
  }
  *port = 0;
  if (fd < 0) return -1;
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port of 127.0.0.1 on which nothing listens at the moment of asking: bound, then released.
inline uint16_t FreePort() {
  uint16_t port = 0;
  close(LoopbackSocket(&port, 0));
  return port;
}

// The server: listens on a free port of 127.0.0.1 and runs the script on one thread.
class Server {
 public:
  explicit Server(std::vector<Handler> script) : script_(std::move(script)) {
    listen_ = LoopbackSocket(&port_, 16);
    thread_ = std::thread([this] { Run(); });
  }

  ~Server() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  uint16_t port() const { return port_; }

  // The address record of the server, as the client would resolve it.
  VarnNetAddr Addr() const { return loopback::Addr(port_); }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Connections accepted so far.
  int accepted() const { return accepted_; }

  // Waits (bounded) until `count` handlers have finished, every handler of the script when
  // count is -1, and returns the bytes each finished connection received from the client, in
  // the order of acceptance.
  std::vector<std::string> Received(int count = -1) {
    if (count < 0) count = static_cast<int>(script_.size());
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                   [this, count] { return finished_ >= count; });
    return received_;
  }

 private:
  void Run() {
    for (size_t i = 0; i < script_.size() && !stop_; i++) {
      Conn conn;
      while (!stop_) {
        pollfd p = {listen_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          conn.fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          break;
        }
      }
      if (conn.fd < 0) break;
      accepted_++;
      script_[i](conn);
      if (conn.fd >= 0) close(conn.fd);
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(conn.received);
      finished_++;
      done_.notify_all();
    }
  }

  std::vector<Handler> script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> received_;
  int finished_ = 0;
};

}  // namespace loopback
