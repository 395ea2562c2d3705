// The HTTP client on any response a server may send: the status line and head, and bodies that
// are counted, chunked or end with the connection. A server on the loopback interface answers
// every connection with the input's bytes and then closes its side, so nothing ever waits.
//
// Input: a flags byte (1: POST, else GET; 2 and 4: the read size, 1, 7, 512 or 65536 bytes;
// 8: a second request on the same handle), then the server's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http.h"

namespace {

std::mutex answerLock;
std::string answer;  // what the server sends on the next connection
int port = 0;

// Accepts connections one at a time: sends the answer, ends its side of the connection, and
// reads until the client closes, so that nothing the client sent is left unread (which would
// reset the connection before the client has read the answer).
void Serve(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string bytes;
    {
      std::lock_guard<std::mutex> hold(answerLock);
      bytes = answer;
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
  }
}

void StartServer() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    abort();
  port = ntohs(address.sin_port);
  std::thread(Serve, listener).detach();
}

// One request and its whole body, read in pieces of `piece` bytes.
void Exchange(VarnHTTP* http, bool post, uint32_t piece) {
  uint32_t status = 0;
  static const char body[] = "request body";
  const int result = post ? VarnHTTPPost(http, &status, "/work", body, sizeof body - 1, 5000)
                          : VarnHTTPGet(http, &status, "/Core_a2.clx", 5000);
  if (result != 0) {
    if (status != 0) abort();
    return;
  }
  std::vector<uint8_t> buffer(piece);
  uint64_t total = 0;
  for (;;) {
    uint32_t received = 0;
    const int read = VarnHTTPRecv(buffer.data(), &received, http, piece, 5000);
    if (read != 0 || received == 0) break;
    if (received > piece) abort();
    total += received;
    // A body may claim to go on for ever; the answer itself is short.
    if (total > (1u << 20)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (StartServer(), true);
  (void)started;
  if (size < 1) return 0;
  static const uint32_t kPieces[] = {1, 7, 512, 65536};
  const uint8_t flags = data[0];
  {
    std::lock_guard<std::mutex> hold(answerLock);
    answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  char url[64];
  snprintf(url, sizeof url, "http://127.0.0.1:%d/", port);
  VarnHTTP http{};
  if (VarnHTTPOpen(&http, url, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) abort();
  const uint32_t piece = kPieces[(flags >> 1) & 3];
  Exchange(&http, flags & 1, piece);
  if (flags & 8) Exchange(&http, flags & 1, piece);
  VarnHTTPClose(&http);
  return 0;
}
