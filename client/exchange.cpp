// The client's server exchange: the POST-and-reply conversation with its kept connection, the
// assignment servers of the settings and the common work-server header.
#include "client/exchange.h"

#include <cstdio>
#include <cstring>

#include "client/command_line.h"
#include "client/log.h"
#include "client/machine.h"
#include "client/settings.h"
#include "client/wait.h"
#include "lib/alloc.h"
#include "lib/http.h"

// Takes the larger of the scaled time-out and the floor: a scaled value of 200 gives 1000, while
// 1200000 passes unchanged. The comparison is made in 64 bits, before the result is narrowed.
uint32_t NetworkTimeoutMs() {
  uint64_t timeout = ClientWaitMs(NETWORK_TIMEOUT_MS);
  return static_cast<uint32_t>(timeout > NETWORK_TIMEOUT_FLOOR_MS ? timeout
                                                                  : NETWORK_TIMEOUT_FLOOR_MS);
}

uint16_t defaultWorkServerPort = PRIMARY_ASSIGNMENT_PORT;
const VarnHTTPTransport* serverTransport = nullptr;

int ExchangeWithAssignmentServer(int secondary, const void* request, uint32_t requestLength,
                                 void* reply, uint32_t replyLength) {
  const char* host = secondary ? clientSettings.secondaryHost : clientSettings.primaryHost;
  uint16_t port = secondary ? clientSettings.secondaryPort : clientSettings.primaryPort;
  // The whole reply fits in `reply`, so the connection is not kept. The default work-server port
  // stays as it was until AssignmentServerAnswered is called.
  return ExchangePacket(host, port, request, requestLength, reply, replyLength, 0, nullptr);
}

void AssignmentServerAnswered(int secondary) {
  defaultWorkServerPort = secondary ? clientSettings.secondaryPort : clientSettings.primaryPort;
}

// Opens `http` on `url` through the configured proxy, with its credentials when they are set.
int OpenServerHandle(VarnHTTP* http, const char* url) {
  // An empty setting is passed on as null, so that the open sees no credential instead of an empty
  // one.
  const char* name = clientSettings.proxyName[0] != '\0' ? clientSettings.proxyName : nullptr;
  const char* password =
      clientSettings.proxyPassword[0] != '\0' ? clientSettings.proxyPassword : nullptr;
  // The transport has to be in place before the open, and after the caller has zeroed `http`,
  // which would wipe it.
  http->transport = serverTransport;
  return VarnHTTPOpen(http, url, ProxyAddress(), name, password, nullptr, nullptr);
}

// ExchangePacket of a request in memory or, when `body` is given, supplied by it.
static int Exchange(const char* host, uint16_t port, const void* request, uint32_t requestLength,
                    const VarnHTTPBody* body, void* reply, uint32_t replyLength, int keepOpen,
                    ServerConnection* connection) {
  char url[256];
  // The host is cut to 128 characters, so the longest URL takes 7 + 128 + 1 + 5 + 1 = 142
  // characters and fits.
  snprintf(url, sizeof url, "http://%.128s:%u/", host, port);
  LogMessage(5, "Connecting to %s\n", url);

  VarnHTTP http;
  memset(&http, 0, sizeof http);
  if (OpenServerHandle(&http, url) != 0) {
    LogMessage(5, "- Could not VarnHTTPOpen\n");
    return -1;
  }

  // Stays 0 when the post fails before it stores a status; the log below then leaves the status
  // line out.
  uint32_t status = 0;
  int result = body != nullptr
                   ? VarnHTTPPostBody(&http, &status, "/", body, NetworkTimeoutMs())
                   : CliHTTPPost(&http, &status, "/", request, requestLength, NetworkTimeoutMs());
  if (result != 0 || (status != 200 && status != 100)) {
    LogMessage(3, "- Couldn't send HTTP request to server\n");
    if (status != 0) LogMessage(3, "  (Got status %u)\n", status);
    VarnHTTPClose(&http);
    return -1;
  }
  LogMessage(9, "Posted data.\n");

  uint32_t received = 0;
  result = CliHTTPRecv(reply, &received, &http, replyLength, NetworkTimeoutMs());
  // A short reply is a failure even when the receive itself succeeded, so callers never have to
  // check how much of `reply` was filled.
  if (result != 0 || received != replyLength) {
    VarnHTTPClose(&http);
    return -1;
  }

  if (keepOpen != 1) {
    VarnHTTPClose(&http);
    return 0;
  }
  // `http` lives on this stack frame, so a connection that outlasts the call needs a heap copy.
  // Without a `connection` to hand it to, or without memory, the exchange fails although the reply
  // has already been read.
  VarnHTTP* kept = connection != nullptr ? static_cast<VarnHTTP*>(VarnAlloc(sizeof http)) : nullptr;
  if (kept == nullptr) {
    VarnHTTPClose(&http);
    return -1;
  }
  // Ownership moves with this copy: from here on only `kept` may be closed, and closing `http` as
  // well would end the connection that doReadBytes is to read.
  memcpy(kept, &http, sizeof http);
  connection->kind = SERVER_CONNECTION_HTTP;
  connection->handle = kept;
  return 0;
}

int ExchangePacket(const char* host, uint16_t port, const void* request, uint32_t requestLength,
                   void* reply, uint32_t replyLength, int keepOpen, ServerConnection* connection) {
  return Exchange(host, port, request, requestLength, nullptr, reply, replyLength, keepOpen,
                  connection);
}

int ExchangePacketBody(const char* host, uint16_t port, const VarnHTTPBody* body, void* reply,
                       uint32_t replyLength) {
  return Exchange(host, port, nullptr, 0, body, reply, replyLength, 0, nullptr);
}

int CliHTTPPost(VarnHTTP* handle, uint32_t* status, const char* path, const void* body,
                uint32_t length, uint32_t timeoutMs) {
  return VarnHTTPPost(handle, status, path, body, length, timeoutMs);
}

int CliHTTPRecv(void* buffer, uint32_t* received, VarnHTTP* handle, uint32_t length,
                uint32_t timeoutMs) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  *received = 0;
  // A buffer of under two bytes has no room for the CR LF test, so it is filled by a single plain
  // read.
  if (length < 2) return VarnHTTPRecv(buffer, received, handle, length, timeoutMs) == 0 ? 0 : -1;

  uint32_t first = 0;
  if (VarnHTTPRecv(bytes, &first, handle, 2, timeoutMs) != 0) return -1;
  // Fewer than two bytes: the body is over; only what arrived counts.
  if (first < 2) {
    *received = first;
    return 0;
  }
  // The first byte is the low one, so a leading CR LF is logged as 0A0D.
  LogMessage(9, "Initial: %04X; ", static_cast<unsigned>(bytes[0] | (bytes[1] << 8)));

  uint32_t rest = 0;
  if (bytes[0] == '\r' && bytes[1] == '\n') {
    LogMessage(9, "CliHTTPRecv: Got extra CRLF, ignoring\n");
    // Reads the full `length` again from the start of the buffer, overwriting the CR LF. For a
    // length of 512, 514 bytes are taken from the body and 512 are counted.
    int result = VarnHTTPRecv(bytes, &rest, handle, length, timeoutMs);
    *received = rest;
    return result;
  }
  // The two bytes already read belong to the reply, so the rest goes behind them: for a length of
  // 512, 510 more are asked for and 2 are added to the count.
  int result = VarnHTTPRecv(bytes + 2, &rest, handle, length - 2, timeoutMs);
  *received = rest + 2;
  return result;
}

// Whether a kept connection can be read, with the message of why not.
static bool ConnectionUsable(const ServerConnection* connection) {
  if (connection == nullptr) {
    LogMessage(3, "Empty connection\n");
    return false;
  }
  if (connection->kind != SERVER_CONNECTION_HTTP) {
    LogMessage(3, "Bad connection type received by doReadBytes\n");
    return false;
  }
  // CloseConnection leaves a null handle, so a read after the close ends here instead of reaching
  // freed memory.
  if (connection->handle == nullptr) {
    LogMessage(3, "Connection not vaild for doReadBytes\n");
    return false;
  }
  return true;
}

// Closes a kept connection and frees its handle.
static void CloseConnection(ServerConnection* connection) {
  VarnHTTPClose(connection->handle);
  VarnFree(connection->handle);
  connection->handle = nullptr;
}

int doReadBytes(ServerConnection* connection, void* buffer, uint32_t length, int keepOpen) {
  if (!ConnectionUsable(connection)) return -1;
  int result = 0;
  // A length of 0 skips the read and counts as success, which lets a call serve only to close the
  // connection.
  if (length > 0) {
    uint32_t received = 0;
    int read = VarnHTTPRecv(buffer, &received, connection->handle, length, NetworkTimeoutMs());
    result = (read == 0 && received == length) ? 0 : -1;
  }
  // The close does not depend on the result: with `keepOpen` 0 a failed read releases the handle
  // too, and with any other value the caller still has to close it, even after -1.
  if (keepOpen == 0) CloseConnection(connection);
  return result;
}

// Largest piece doReadBytesTo holds at once.
static constexpr uint32_t READ_PIECE_SIZE = 1048576;

int doReadBytesTo(ServerConnection* connection, uint32_t length,
                  int (*take)(void* context, const void* bytes, uint32_t length), void* context) {
  if (!ConnectionUsable(connection)) return -1;
  uint32_t size = length < READ_PIECE_SIZE ? length : READ_PIECE_SIZE;
  // At least one byte is requested, so that a null result means a failed allocation and not an
  // empty payload.
  uint8_t* piece = static_cast<uint8_t*>(VarnAlloc(size > 0 ? size : 1));
  int result = piece != nullptr ? 0 : -1;
  for (uint32_t done = 0; done < length && result == 0;) {
    // A length of 2500000 is taken as two pieces of 1048576 and a last one of 402848.
    uint32_t want = length - done < size ? length - done : size;
    uint32_t received = 0;
    // `take` sees complete pieces only; a refused or short read ends the loop before it is called.
    // Pieces handed over earlier are not taken back, so on -1 or -2 the receiver may hold part of
    // the payload.
    if (VarnHTTPRecv(piece, &received, connection->handle, want, NetworkTimeoutMs()) != 0 ||
        received != want)
      result = -1;
    else if (take(context, piece, want) != 0)
      result = -2;
    done += want;
  }
  VarnFree(piece);
  CloseConnection(connection);
  return result;
}

// Fills the common fields first and looks at `type` afterwards, so a header refused with -1 has
// already been changed.
int BuildWorkPacketHeader(uint32_t type, uint32_t value, WorkPacketHeader* header) {
  const ClientSettings& settings = clientSettings;
  header->clientVersion = CLIENT_VERSION;
  header->machineId = settings.machineId;
  header->clientId = settings.userId + settings.machineId;

  PacketCopyText(header->userName, sizeof header->userName, settings.userName);
  // An empty team setting is sent as "0".
  PacketCopyText(header->team, sizeof header->team, "0");
  if (settings.team[0] != '\0') PacketCopyText(header->team, sizeof header->team, settings.team);
  PacketCopyPasskey(header->passkey, settings.passkey);

  header->marker1 = 1;
  header->marker2 = 1;
  header->osType = GetOSType();
  header->cpuType = GetCPUType();
  header->clientType = settings.clientType & 0xFFFF;
  header->clientSubtype = clientSubtype;
  header->processes = static_cast<uint32_t>(settings.processors);
  memset(header->reserved1BC, 0, sizeof header->reserved1BC);

  if (type == PKT_WORK_REQUEST) {
    header->type = type;
    header->payloadLength = 0;
    header->marker3 = 1;
    header->packetLimitMB = PacketLimitMB(settings.packetLimit);
    header->memoryMB = static_cast<uint32_t>(settings.memoryMB);
    memset(header->tag, 0, sizeof header->tag);
    // Clears the passkey copied in above, so a work request goes out without it; only the result
    // types carry it.
    memset(header->passkey, 0, sizeof header->passkey);
    return 0;
  }
  // Leaves `marker3`, the packet limit, the memory size and `tag` untouched, so they keep what the
  // caller put there.
  if (type == PKT_RESULT_WS || type == PKT_RESULT_CS) {
    header->type = type;
    header->payloadLength = value;
    return 0;
  }
  return -1;
}
