// The client's side of a server conversation: one POST-and-reply exchange over HTTP with its
// kept connection for a payload that follows, the assignment servers of the settings, and the
// builder of the common work-server header from the settings and the machine.
#pragma once
#include <cstdint>

#include "protocol/packet.h"

struct VarnHTTP;
struct VarnHTTPBody;
struct VarnHTTPTransport;

// Time-out of every receive of a server conversation, and of the whole conversation: 20 minutes.
constexpr uint32_t NETWORK_TIMEOUT_MS = 1200000;
// NETWORK_TIMEOUT_MS as the conversations use it: through ClientWaitMs, so that tests shorten
// it, but never below NETWORK_TIMEOUT_FLOOR_MS, so that a server still has time to answer.
uint32_t NetworkTimeoutMs();
constexpr uint32_t NETWORK_TIMEOUT_FLOOR_MS = 1000;

// The port of a work server whose assignment names none: 8080 at start, then the port of the
// assignment server that answered last (the primary's or the secondary's).
extern uint16_t defaultWorkServerPort;

// ExchangePacket with the primary (`secondary` 0) or secondary (1) assignment server of the
// `servers` settings: its result.
int ExchangeWithAssignmentServer(int secondary, const void* request, uint32_t requestLength,
                                 void* reply, uint32_t replyLength);
// Records that the primary (0) or secondary (1) assignment server has answered: the default
// work-server port becomes its port.
void AssignmentServerAnswered(int secondary);

// A kept connection, handed from ExchangePacket to doReadBytes.
constexpr uint32_t SERVER_CONNECTION_HTTP = 0;
struct ServerConnection {
  uint32_t kind;     // SERVER_CONNECTION_HTTP; no other kind exists
  VarnHTTP* handle;  // the open connection, owned until doReadBytes closes it; null when none
};

// The byte stream of every server connection: null for TCP sockets, else what a test or a
// fuzzer supplies.
extern const VarnHTTPTransport* serverTransport;

// VarnHTTPOpen of `url` on a zeroed `http` over serverTransport, through the configured proxy
// and with its user name and password when they are set: the open's result.
int OpenServerHandle(VarnHTTP* http, const char* url);
// POSTs `request` (`requestLength` bytes) to "http://host:port/" and reads exactly `replyLength`
// bytes of the reply into `reply`. With `keepOpen` 1 the open connection passes to `connection`
// (which must then not be null) for doReadBytes; with 0 it is closed. 0, or -1 on any failure.
int ExchangePacket(const char* host, uint16_t port, const void* request, uint32_t requestLength,
                   void* reply, uint32_t replyLength, int keepOpen, ServerConnection* connection);
// ExchangePacket of a request that `body` supplies piece by piece; the connection is closed.
int ExchangePacketBody(const char* host, uint16_t port, const VarnHTTPBody* body, void* reply,
                       uint32_t replyLength);
// VarnHTTPPost with the same arguments; its result, and the HTTP status in `status`.
int CliHTTPPost(VarnHTTP* handle, uint32_t* status, const char* path, const void* body,
                uint32_t length, uint32_t timeoutMs);
// Receives up to `length` body bytes into `buffer`, dropping one CR LF in front of them:
// 0, or -1 when the first read was refused; `*received` is the count placed in the buffer.
int CliHTTPRecv(void* buffer, uint32_t* received, VarnHTTP* handle, uint32_t length,
                uint32_t timeoutMs);
// Reads exactly `length` bytes over a kept connection: 0, or -1. With `keepOpen` 0 the
// connection is closed and freed afterwards; a null buffer with length 0 only closes it.
int doReadBytes(ServerConnection* connection, void* buffer, uint32_t length, int keepOpen);
// Reads exactly `length` bytes over a kept connection and hands them over piece by piece to
// `take` (0 to go on, -1 to stop), so that they are never held whole; the connection is closed
// and freed afterwards. 0; -1 when they did not all come; -2 when `take` stopped.
int doReadBytesTo(ServerConnection* connection, uint32_t length,
                  int (*take)(void* context, const void* bytes, uint32_t length), void* context);

// Fills the fields of a work-server header that come from the settings and the machine, and for
// a work request (type 100) those of the request; the caller has zeroed it and set the fields
// only it knows. `value` is the payload length for types 300 and 600. 0, or -1 for another type.
int BuildWorkPacketHeader(uint32_t type, uint32_t value, WorkPacketHeader* header);
