// Keeps a harness's connections on this machine whatever addresses its input names: every IPv4
// connection goes to the harness's own loopback server, every other one is refused, and names
// are resolved only when they are numbers (no name service is ever asked). Include it in one
// source of a harness; it replaces the C library's connect and getaddrinfo for that program.
#pragma once
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

// The port of the harness's server on 127.0.0.1; 0 refuses every connection.
inline std::atomic<int> loopbackGuardPort{0};

extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  if (address == nullptr || address->sa_family != AF_INET || loopbackGuardPort == 0) {
    errno = ECONNREFUSED;
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(uint16_t(loopbackGuardPort.load()));
  (void)length;
  return real(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** results) {
  using Resolve = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Resolve real = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return real(node, service, &numeric, results);
}
