// The HTTP client on any response a server may send: the status line and head, and bodies that
// are counted, chunked or end with the connection. A server on the loopback interface answers
// every connection with the input's bytes and then closes its side, so nothing ever waits.
//
// Input: a flags byte (1: POST, else GET; 2 and 4: the read size, 1, 7, 512 or 65536 bytes;
// 8: a second request on the same handle), then the server's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/http.h"

namespace {

std::mutex answerLock;
std::string answer;  // what the server sends on the next connection

bool Respond(std::string* bytes) {
  std::lock_guard<std::mutex> hold(answerLock);
  *bytes = answer;
  return true;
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
  static const int port = StartAnswerServer(Respond);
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
