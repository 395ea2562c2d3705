// What the harnesses share: a private scratch directory for the inputs that must be files, and
// a server on the loopback interface that answers with the input's bytes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

// A directory of this process for harness `name`, made on first use: in memory (/dev/shm) when
// the machine has it, since the savers flush every file to disk; removed when the process ends.
inline const std::string& FuzzDirectory(const char* name) {
  static const std::string dir = [name] {
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          "/clx-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return pattern;
  }();
  static const int removal = atexit([] { system(("rm -rf '" + dir + "'").c_str()); });
  (void)removal;
  return dir;
}

// Starts a server on 127.0.0.1 that takes connections one at a time and answers each with what
// `respond` gives (false: nothing), then ends its side and reads until the client closes, so
// that nothing the client sent is left unread (which would reset the connection before the
// client has read the answer). Returns its port.
inline int StartAnswerServer(bool (*respond)(std::string* bytes)) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    abort();
  std::thread([listener, respond] {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::string bytes;
      if (respond(&bytes)) {
        size_t sent = 0;
        while (sent < bytes.size()) {
          ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += size_t(n);
        }
      }
      shutdown(fd, SHUT_WR);
      char sink[65536];
      while (recv(fd, sink, sizeof sink, 0) > 0) {
      }
      close(fd);
    }
  }).detach();
  return ntohs(address.sin_port);
}
