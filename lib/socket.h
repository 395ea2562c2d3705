// lib/socket.h: the library's thin layer over the system's sockets. One record per socket:
// opening (create and connect), sending, receiving a given number of bytes under one overall
// time-out, closing, and resolving a host name into address records. No operation ever raises
// SIGPIPE, and an operation that finds its connection closed or broken closes the socket itself.
#pragma once

#include <cstdint>

#include "lib/int128.h"

// Address record types.
enum {
  VARN_NET_NONE = 0,  // no address
  VARN_NET_IPV4 = 4,  // IPv4
  VARN_NET_IPV6 = 6,  // IPv6
};

// Socket kinds.
enum {
  VARN_SOCKET_STREAM = 85,     // TCP
  VARN_SOCKET_DATAGRAM = 153,  // UDP
};

// Socket states.
enum {
  VARN_SOCKET_CLOSED = 0,   // no system socket
  VARN_SOCKET_CREATED = 1,  // system socket made, not yet ready
  VARN_SOCKET_READY = 2,    // connected (stream) or ready (datagram)
};

// Result codes of the socket functions.
enum {
  VARN_SOCKET_OK = 0,
  VARN_SOCKET_ECONNECT = -1,  // the connection could not be made
  VARN_SOCKET_EBIND = -2,     // binding to the local address failed
  VARN_SOCKET_EOPEN = -6,     // the socket is already open
  VARN_SOCKET_ENOTCONN = -7,  // not connected, the peer closed the connection, or a send failed
  VARN_SOCKET_ESTREAM = -9,   // the operation needs a stream socket
  VARN_SOCKET_EARG = -10,     // a null or zero argument, or a wrong kind
  VARN_SOCKET_ECLOCK = -11,   // the clock could not be read, or closing failed
  VARN_SOCKET_ESYSTEM = -12,  // a system call failed
  VARN_SOCKET_EFAMILY = -13,  // the address type is neither 4 nor 6
  VARN_SOCKET_ESTART = -14,   // the system's socket library could not be started
};

// A network address: IPv4 or IPv6 with a port.
struct VarnNetAddr {
  uint32_t type;  // VARN_NET_IPV4, VARN_NET_IPV6 or VARN_NET_NONE
  union {
    uint32_t ipv4;    // IPv4 in host order: a.b.c.d has a in the most significant byte
    VarnU128 ipv6;    // IPv6: the first address byte is the most significant
    uint8_t raw[16];  // the 16 bytes as they lie in the record
  } address;
  uint16_t port;  // host order; 0 when not set
};

// One socket. All zero (closed) before VarnSocketOpen.
struct VarnSocket {
  int64_t handle;      // the system's descriptor
  int32_t state;       // VARN_SOCKET_CLOSED, _CREATED or _READY
  int32_t kind;        // VARN_SOCKET_STREAM or VARN_SOCKET_DATAGRAM
  VarnNetAddr remote;  // the address the socket was opened to
  VarnNetAddr local;   // the socket's own address and port as the system reports them
};

// Starts the system's socket library once per process: 0, or -1 when it cannot be started.
int VarnNetStart();

// Creates a socket of the given kind for the remote address, binds it to the local address
// when one is given (may be null) and connects it when it is a stream socket.
// 0, -1, -2, -6, -10, -12, -13 or -14.
int VarnSocketOpen(VarnSocket* socket, const VarnNetAddr* remote, const VarnNetAddr* local,
                   int32_t kind);

// Sends the whole length; the sent count is what the system took. 0, -7, -9 or -10.
// A failed send closes the socket.
int VarnSocketSend(VarnSocket* socket, uint32_t* sent, const void* data, uint32_t length);

// Receives until the length has arrived or the time-out (ms, one deadline for the whole call)
// has passed; the received count says how many arrived. A time-out is not an error.
// 0, -7 (peer closed: the socket is closed), -9, -10, -11, -12 (the socket is closed).
int VarnSocketRecv(void* buffer, uint32_t* received, VarnSocket* socket, uint32_t length,
                   uint32_t timeoutMs);

// Milliseconds on the monotonic clock (for deadlines); -1 when it cannot be read.
int64_t VarnSocketClockMs();

// Closes the socket; a closed socket is fine. 0, -10, -11 or -14.
int VarnSocketClose(VarnSocket* socket);

// Resolves a host name (or a dotted or IPv6 address) into at most count records, in the
// resolver's order, each with port 0. Returns the number filled; 0 for any failure.
int VarnHostLookup(VarnNetAddr* addresses, int count, const char* host);
