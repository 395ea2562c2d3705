// lib/socket.cpp: BSD sockets behind the library's socket records. Every descriptor is
// close-on-exec, every send uses MSG_NOSIGNAL, and the receive deadline is measured on the
// monotonic clock, so that a change of the wall clock neither cuts a receive short nor
// stretches it.
#include "lib/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// Set once the socket library is started; BSD sockets need no start, so the flag only records it.
static int netStarted = 0;

int VarnNetStart() {
  netStarted = 1;
  return 0;
}

// Fills a system socket address from an address record; returns its length, 0 for a bad type.
static socklen_t ToSockAddr(sockaddr_storage* out, const VarnNetAddr* addr) {
  memset(out, 0, sizeof *out);
  if (addr->type == VARN_NET_IPV4) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(addr->port);
    in->sin_addr.s_addr = htonl(addr->address.ipv4);
    return sizeof *in;
  }
  if (addr->type == VARN_NET_IPV6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr->port);
    for (int i = 0; i < 8; i++) {
      in6->sin6_addr.s6_addr[i] = static_cast<uint8_t>(addr->address.ipv6.hi >> (56 - 8 * i));
      in6->sin6_addr.s6_addr[8 + i] = static_cast<uint8_t>(addr->address.ipv6.lo >> (56 - 8 * i));
    }
    return sizeof *in6;
  }
  return 0;
}

// Fills an address record from a system socket address; returns 0, or -1 for another family.
static int FromSockAddr(VarnNetAddr* out, const sockaddr* sa) {
  memset(out, 0, sizeof *out);
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    out->type = VARN_NET_IPV4;
    out->address.ipv4 = ntohl(in->sin_addr.s_addr);
    out->port = ntohs(in->sin_port);
    return 0;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out->type = VARN_NET_IPV6;
    for (int i = 0; i < 8; i++) {
      out->address.ipv6.hi = (out->address.ipv6.hi << 8) | in6->sin6_addr.s6_addr[i];
      out->address.ipv6.lo = (out->address.ipv6.lo << 8) | in6->sin6_addr.s6_addr[8 + i];
    }
    out->port = ntohs(in6->sin6_port);
    return 0;
  }
  return -1;
}

// Closes the system socket and marks the record closed; returns the close's result.
static int CloseHandle(VarnSocket* socket) {
  int rc = close(static_cast<int>(socket->handle));
  socket->handle = -1;
  socket->state = VARN_SOCKET_CLOSED;
  return rc;
}

// Connects a stream socket; an interrupted connect goes on in the background, so wait for it.
static int ConnectHandle(int fd, const sockaddr_storage* sa, socklen_t length) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(sa), length) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd p = {fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
  return 0;
}

int VarnSocketOpen(VarnSocket* socket, const VarnNetAddr* remote, const VarnNetAddr* local,
                   int32_t kind) {
  if (!socket || !remote || (kind != VARN_SOCKET_STREAM && kind != VARN_SOCKET_DATAGRAM)) {
    return VARN_SOCKET_EARG;
  }
  if (socket->state != VARN_SOCKET_CLOSED) return VARN_SOCKET_EOPEN;
  if (VarnNetStart() != 0) {
    socket->state = VARN_SOCKET_CLOSED;
    return VARN_SOCKET_ESTART;
  }
  int family;
  if (remote->type == VARN_NET_IPV4) {
    family = AF_INET;
  } else if (remote->type == VARN_NET_IPV6) {
    family = AF_INET6;
  } else {
    return VARN_SOCKET_EFAMILY;
  }
  int type = (kind == VARN_SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  int fd = ::socket(family, type, 0);
  if (fd < 0) {
    socket->state = VARN_SOCKET_CLOSED;
    return VARN_SOCKET_ESYSTEM;
  }
  socket->handle = fd;
  socket->state = VARN_SOCKET_CREATED;

  sockaddr_storage sa;
  socklen_t length;
  if (local && local->type != VARN_NET_NONE) {
    length = ToSockAddr(&sa, local);
    if (length == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
      CloseHandle(socket);
      return VARN_SOCKET_EBIND;
    }
  }
  if (kind == VARN_SOCKET_STREAM) {
    length = ToSockAddr(&sa, remote);
    if (ConnectHandle(fd, &sa, length) != 0) {
      CloseHandle(socket);
      return VARN_SOCKET_ECONNECT;
    }
  }
  length = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
      FromSockAddr(&socket->local, reinterpret_cast<sockaddr*>(&sa)) != 0) {
    CloseHandle(socket);
    return VARN_SOCKET_ESYSTEM;
  }
  socket->remote = *remote;
  socket->kind = kind;
  socket->state = VARN_SOCKET_READY;
  return VARN_SOCKET_OK;
}

int VarnSocketSend(VarnSocket* socket, uint32_t* sent, const void* data, uint32_t length) {
  if (sent) *sent = 0;
  if (!socket || !sent || !data || length == 0) return VARN_SOCKET_EARG;
  if (socket->state != VARN_SOCKET_READY) return VARN_SOCKET_ENOTCONN;
  if (socket->kind != VARN_SOCKET_STREAM) return VARN_SOCKET_ESTREAM;
  // A blocking send takes everything unless a signal interrupts it; carry on after that.
  const char* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = send(static_cast<int>(socket->handle), bytes + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *sent = done;
      CloseHandle(socket);
      return VARN_SOCKET_ENOTCONN;
    }
    done += static_cast<uint32_t>(n);
  }
  *sent = done;
  return VARN_SOCKET_OK;
}

int64_t VarnSocketClockMs() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int VarnSocketRecv(void* buffer, uint32_t* received, VarnSocket* socket, uint32_t length,
                   uint32_t timeoutMs) {
  if (received) *received = 0;
  if (!socket || !received || !buffer || length == 0) return VARN_SOCKET_EARG;
  if (socket->state != VARN_SOCKET_READY) return VARN_SOCKET_ENOTCONN;
  if (socket->kind != VARN_SOCKET_STREAM) return VARN_SOCKET_ESTREAM;
  int64_t start = VarnSocketClockMs();
  if (start < 0) return VARN_SOCKET_ECLOCK;

  int fd = static_cast<int>(socket->handle);
  char* bytes = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    // Take what is already waiting without a wait; wait only when nothing is.
    ssize_t n = recv(fd, bytes + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      *received = done;
      continue;
    }
    if (n == 0) {
      CloseHandle(socket);
      return VARN_SOCKET_ENOTCONN;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      CloseHandle(socket);
      return VARN_SOCKET_ESYSTEM;
    }
    int64_t now = VarnSocketClockMs();
    if (now < 0) return VARN_SOCKET_ECLOCK;
    int64_t left = static_cast<int64_t>(timeoutMs) - (now - start);
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      CloseHandle(socket);
      return VARN_SOCKET_ESYSTEM;
    }
    if (ready == 0) break;
  }
  return VARN_SOCKET_OK;
}

int VarnSocketClose(VarnSocket* socket) {
  if (!socket) return VARN_SOCKET_EARG;
  if (VarnNetStart() != 0) {
    socket->state = VARN_SOCKET_CLOSED;
    return VARN_SOCKET_ESTART;
  }
  if (socket->state == VARN_SOCKET_CLOSED) return VARN_SOCKET_OK;
  // The descriptor is released even when close reports an error; it must not be closed twice.
  if (CloseHandle(socket) != 0 && errno != EINTR) return VARN_SOCKET_ECLOCK;
  return VARN_SOCKET_OK;
}

int VarnHostLookup(VarnNetAddr* addresses, int count, const char* host) {
  if (!addresses || !host || count <= 0) return 0;
  if (VarnNetStart() != 0) return 0;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &results) != 0) return 0;
  int filled = 0;
  for (addrinfo* r = results; r && filled < count; r = r->ai_next) {
    if (!r->ai_addr || r->ai_family != r->ai_addr->sa_family) continue;
    if (FromSockAddr(&addresses[filled], r->ai_addr) != 0) continue;
    addresses[filled].port = 0;
    filled++;
  }
  freeaddrinfo(results);
  return filled;
}
