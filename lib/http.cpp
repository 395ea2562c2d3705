// lib/http.cpp: the HTTP/1.1 client over lib/socket. The response head is read one byte per
// socket receive so that no body byte is read ahead of the caller; body bytes go straight from
// the socket into the caller's buffer.
#include "lib/http.h"

#include <cstring>

#include "lib/alloc.h"
#include "lib/print.h"
#include "lib/text.h"
#include "lib/transform.h"

static const char kScheme[] = "http://";
static const uint64_t kSchemeLength = 7;

// A byte that may not appear in a host or a path: blanks and control bytes would let the text
// end the request line or start a header line of its own.
static bool IsUnsafeByte(uint8_t c) { return c <= 0x20 || c == 0x7F; }

static bool HasUnsafeByte(const char* text, uint64_t length) {
  for (uint64_t i = 0; i < length; i++) {
    if (IsUnsafeByte(static_cast<uint8_t>(text[i]))) return true;
  }
  return false;
}

// Checks the text after a colon: decimal digits worth at most 65535; -1 otherwise.
static int ParsePort(const char* text, uint16_t* port) {
  uint32_t value = 0;
  if (!*text) return -1;
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return -1;
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (value > 65535) return -1;
  }
  *port = static_cast<uint16_t>(value);
  return 0;
}

// Copies length bytes to out and returns the position after them.
static char* Append(char* out, const char* text, uint64_t length) {
  if (length) memcpy(out, text, length);
  return out + length;
}

static char* AppendText(char* out, const char* text) { return Append(out, text, VarnStrLen(text)); }

// Wipes and frees an owned text.
static void FreeSecret(char** text) {
  if (!*text) return;
  VarnMemSet(*text, VarnStrLen(*text), 0);
  VARN_FREE(*text);
  *text = nullptr;
}

// Builds "<prefix><base64 of user:password>\r\n" into *line: 0, or -3.
static int BuildAuthLine(char** line, const char* prefix, const char* user, const char* password) {
  VarnBuffer encoded;
  memset(&encoded, 0, sizeof encoded);
  if (VarnBufferInit(&encoded, 128, BUFFER_QUEUE, 128, nullptr, 0) != 0) return VARN_HTTP_ENOMEM;
  VarnTransform toBuffer, base64;
  memset(&toBuffer, 0, sizeof toBuffer);
  memset(&base64, 0, sizeof base64);
  int rc = VarnTransformInit(&toBuffer, VARN_TRANSFORM_TO_BUFFER, nullptr, &encoded);
  if (rc == 0) rc = VarnTransformInit(&base64, VARN_TRANSFORM_BASE64_ENCODE, &toBuffer);
  if (rc == 0) rc = VarnTransformData(&base64, user, VarnStrLen(user));
  if (rc == 0) rc = VarnTransformData(&base64, ":", 1);
  if (rc == 0) rc = VarnTransformData(&base64, password, VarnStrLen(password));
  if (base64.marker == VARN_TRANSFORM_MARKER) {
    int end = VarnTransformEndChain(&base64);
    if (rc == 0) rc = end;
  } else if (toBuffer.marker == VARN_TRANSFORM_MARKER) {
    VarnTransformEnd(&toBuffer);
  }
  uint64_t length = VarnBufferLength(&encoded);
  if (rc == 0) {
    *line = static_cast<char*>(VARN_ALLOC(length + 32));
    if (*line) {
      char* end = Append(*line, prefix, VarnStrLen(prefix));
      end = Append(end, reinterpret_cast<const char*>(encoded.storage), length);
      Append(end, "\r\n", 3);
    } else {
      rc = VARN_HTTP_ENOMEM;
    }
  }
  if (encoded.storage) VarnMemSet(encoded.storage, encoded.capacity, 0);
  VarnBufferFree(&encoded);
  return rc == 0 ? VARN_HTTP_OK : VARN_HTTP_ENOMEM;
}

int VarnHTTPOpen(VarnHTTP* http, const char* url, const VarnNetAddr* proxy, const char* proxyUser,
                 const char* proxyPassword, const char* user, const char* password) {
  if (!http || !url) return VARN_HTTP_ENULL;
  if (http->state != VARN_HTTP_UNOPENED) return VARN_HTTP_ESTATE;
  uint64_t urlLength = VarnStrLen(url);
  if (urlLength < 9) return VARN_HTTP_EURL;
  for (uint64_t i = 0; i < kSchemeLength; i++) {
    char c = url[i];
    if (i < 4 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return VARN_HTTP_EURL;
  }
  const char* start = url + kSchemeLength;
  uint64_t hostLength = 0;
  while (start[hostLength] && start[hostLength] != '/') hostLength++;
  if (hostLength == 0 || hostLength > VARN_HTTP_HOST_MAX) return VARN_HTTP_EURL;
  if (HasUnsafeByte(start, hostLength)) return VARN_HTTP_EURL;
  memcpy(http->host, start, hostLength);
  http->host[hostLength] = 0;

  uint16_t port = 80;
  char* colon = VarnStrChar(http->host, ':', sizeof http->host);
  if (colon && (colon == http->host || ParsePort(colon + 1, &port) != 0)) {
    memset(http, 0, sizeof *http);
    return VARN_HTTP_EURL;
  }
  if (proxy && proxy->type != VARN_NET_NONE) {
    http->proxy = *proxy;
    memset(&http->server, 0, sizeof http->server);
  } else {
    memset(&http->proxy, 0, sizeof http->proxy);
    if (colon) *colon = 0;
    if (VarnHostLookup(&http->server, 1, http->host) != 1) {
      memset(http, 0, sizeof *http);
      return VARN_HTTP_EURL;
    }
    http->server.port = port;
  }

  // The proxy's credentials are for the proxy alone: without one they would reach the server.
  if (http->proxy.type != VARN_NET_NONE && proxyUser && proxyPassword &&
      BuildAuthLine(&http->proxyAuthLine, "Proxy-Authorization: Basic ", proxyUser,
                    proxyPassword) != 0) {
    memset(http, 0, sizeof *http);
    return VARN_HTTP_ENOMEM;
  }
  if (user && password &&
      BuildAuthLine(&http->authLine, "Authorization: Basic ", user, password) != 0) {
    FreeSecret(&http->proxyAuthLine);
    memset(http, 0, sizeof *http);
    return VARN_HTTP_ENOMEM;
  }
  http->remaining = 0;
  http->state = VARN_HTTP_OPENED;
  return VARN_HTTP_OK;
}

// The connection's calls, on the handle's transport when it has one, else on its socket.
static int StreamOpen(VarnHTTP* http, const VarnNetAddr* remote) {
  if (http->transport != nullptr) return http->transport->open(http->transport->context, remote);
  return VarnSocketOpen(&http->socket, remote, nullptr, VARN_SOCKET_STREAM);
}

static int StreamSend(VarnHTTP* http, uint32_t* sent, const void* data, uint32_t length) {
  if (http->transport != nullptr)
    return http->transport->send(http->transport->context, sent, data, length);
  return VarnSocketSend(&http->socket, sent, data, length);
}

static int StreamRecv(VarnHTTP* http, void* buffer, uint32_t* received, uint32_t length,
                      uint32_t timeoutMs) {
  if (http->transport != nullptr)
    return http->transport->recv(http->transport->context, buffer, received, length, timeoutMs);
  return VarnSocketRecv(buffer, received, &http->socket, length, timeoutMs);
}

static void StreamClose(VarnHTTP* http) {
  if (http->transport != nullptr)
    http->transport->close(http->transport->context);
  else
    VarnSocketClose(&http->socket);
}

// Closes the connection and marks the handle opened but not connected.
static void Disconnect(VarnHTTP* http) {
  StreamClose(http);
  http->state = VARN_HTTP_OPENED;
}

static bool AddressSet(const VarnNetAddr* addr) {
  if (addr->type == VARN_NET_IPV4) return addr->address.ipv4 != 0;
  for (uint8_t b : addr->address.raw) {
    if (b) return true;
  }
  return false;
}

// Connects to the proxy when one is set, else to the server: 0, or -1.
static int VarnHTTPConnect(VarnHTTP* http) {
  const VarnNetAddr* target =
      AddressSet(&http->proxy) && http->proxy.port != 0 ? &http->proxy : &http->server;
  if (StreamOpen(http, target) != 0) {
    return VARN_HTTP_EURL;
  }
  http->state = VARN_HTTP_IDLE;
  return VARN_HTTP_OK;
}

// The wait allowed for the next receive: the time-out, cut to what is left of the
// conversation. False once the conversation's deadline has passed.
static bool TimeLeft(const VarnHTTP* http, uint32_t timeoutMs, uint32_t* waitMs) {
  int64_t now = VarnSocketClockMs();
  if (now < 0 || now >= http->deadline) return false;
  int64_t left = http->deadline - now;
  *waitMs = left < timeoutMs ? static_cast<uint32_t>(left) : timeoutMs;
  return true;
}

// Receives up to length bytes within the time left: the socket layer's result, and the count.
static int Receive(VarnHTTP* http, void* buffer, uint32_t* got, uint32_t length,
                   uint32_t timeoutMs) {
  *got = 0;
  uint32_t waitMs = 0;
  if (!TimeLeft(http, timeoutMs, &waitMs)) return VARN_HTTP_ELOST;
  return StreamRecv(http, buffer, got, length, waitMs);
}

// One byte from the connection: true when it came.
static bool RecvByte(VarnHTTP* http, uint8_t* byte, uint32_t timeoutMs) {
  uint32_t got = 0;
  Receive(http, byte, &got, 1, timeoutMs);
  return got == 1;
}

// A failure while the head is read: the connection is in an unknown place, so it is dropped.
static int HeadFailure(VarnHTTP* http, int code) {
  Disconnect(http);
  http->keepAlive = 0;
  return code;
}

static int VarnHTTPReadHead(VarnHTTP* http, uint32_t timeoutMs) {
  if (http->headInUse) {
    VarnBufferFree(&http->head);
    http->headInUse = 0;
  }
  if (VarnBufferInit(&http->head, 1024, BUFFER_QUEUE, 1024, nullptr, 0) != 0) {
    return HeadFailure(http, VARN_HTTP_ENOMEM);
  }
  http->headInUse = 1;
  http->remaining = 0;

  // The status line: "HTTP/1." in any letter case, then the minor version.
  static const char kPrefix[] = "http/1.";
  uint8_t first[8];
  uint32_t got = 0;
  http->version = 0;
  while (got < 8) {
    if (!RecvByte(http, &first[got], timeoutMs)) {
      if (got == 0) return HeadFailure(http, VARN_HTTP_ELOST);
      http->version = VARN_HTTP_VERSION_NONE;
      break;
    }
    uint8_t c = first[got++];
    if (got < 8) {
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
      if (c != static_cast<uint8_t>(kPrefix[got - 1])) {
        http->version = VARN_HTTP_VERSION_NONE;
        break;
      }
    } else if (c == '1') {
      http->version = VARN_HTTP_VERSION_11;
    } else if (c == '0') {
      http->version = VARN_HTTP_VERSION_10;
    } else {
      return HeadFailure(http, VARN_HTTP_EVERSION);
    }
  }
  http->keepAlive = http->version == VARN_HTTP_VERSION_11 ? 1 : 0;
  if (VarnBufferPut(&http->head, first, got) != 0) return HeadFailure(http, VARN_HTTP_ENOMEM);

  if (http->version == VARN_HTTP_VERSION_NONE) {
    // No status line: what was read is the start of a body that lasts until the server closes.
    http->status = 200;
    http->bodyMode = VARN_HTTP_BODY_UNTIL_CLOSE;
    http->state = VARN_HTTP_BODY;
    return VARN_HTTP_OK;
  }

  // The blank and the three digits of the status code.
  char code[5] = {0};
  got = 0;
  if (Receive(http, code, &got, 4, timeoutMs) != 0 || got != 4) {
    return HeadFailure(http, VARN_HTTP_ELOST);
  }
  if (VarnBufferPut(&http->head, code, 4) != 0) return HeadFailure(http, VARN_HTTP_ENOMEM);
  if (VarnStringToNumber(&http->status, nullptr, code, 4, 0, 10) != 0) {
    // A status code without a number: everything read so far is taken as the body.
    http->version = VARN_HTTP_VERSION_NONE;
    http->status = 200;
    http->bodyMode = VARN_HTTP_BODY_UNTIL_CLOSE;
    http->keepAlive = 0;
    http->state = VARN_HTTP_BODY;
    return VARN_HTTP_OK;
  }

  // The rest of the head up to CR LF CR LF. A byte that breaks the pattern restarts the count
  // without being taken as a new start.
  uint32_t matched = 0;
  while (matched < 4) {
    uint8_t c;
    if (VarnBufferLength(&http->head) >= VARN_HTTP_HEAD_MAX || !RecvByte(http, &c, timeoutMs))
      return HeadFailure(http, VARN_HTTP_ELOST);
    if (VarnBufferPut(&http->head, &c, 1) != 0) return HeadFailure(http, VARN_HTTP_ENOMEM);
    matched = c == (matched % 2 == 0 ? '\r' : '\n') ? matched + 1 : 0;
  }
  if (VarnBufferPut(&http->head, "", 1) != 0) return HeadFailure(http, VARN_HTTP_ENOMEM);

  const char* text = reinterpret_cast<const char*>(http->head.storage);
  uint64_t size = VarnBufferLength(&http->head);
  const char* length = VarnStrFind(text, "Content-Length: ", size);
  uint32_t value = 0;
  if (length && VarnStringToNumber(&value, nullptr, length + 16, 4, 0, 10) == 0) {
    http->remaining = value;
    http->bodyMode = VARN_HTTP_BODY_COUNTED;
  } else if (VarnStrFind(text, "Transfer-Encoding: chunked", size)) {
    http->remaining = 0;
    http->bodyMode = VARN_HTTP_BODY_CHUNKED;
  } else {
    http->bodyMode = VARN_HTTP_BODY_UNTIL_CLOSE;
    http->keepAlive = 0;
  }
  http->state = VARN_HTTP_BODY;
  return VARN_HTTP_OK;
}

// Reads a chunk-size line into remaining; after the last chunk also the CR LF that ends the
// body (trailers are not read). 0, or -1.
static int VarnHTTPReadChunkSize(VarnHTTP* http, uint32_t timeoutMs) {
  char line[16];
  uint32_t n;
  // A line of two bytes (the bare CR LF that ends the previous chunk's data) is passed over, as
  // often as it comes; the caller's deadline bounds an endless run of them.
  do {
    n = 0;
    while (n < 15) {
      uint8_t c;
      if (!RecvByte(http, &c, timeoutMs)) break;
      line[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
  } while (n == 2);
  if (n <= 2 || line[n - 1] != '\n' || line[n - 2] != '\r') return -1;
  line[n] = 0;
  uint32_t size = 0;
  int rc = VarnStringToNumber(&size, nullptr, line, 4, 0, 16);
  if (rc != 0) return rc;
  http->remaining = size;
  if (size == 0) {
    char end[2];
    uint32_t got = 0;
    if (Receive(http, end, &got, 2, timeoutMs) != 0 || got != 2) return -1;
  }
  return 0;
}

// Largest piece of a supplied body that is held at once.
static const uint32_t kBodyPiece = 262144;

// Sends the body that `source` supplies, piece by piece: 0, -2 (a piece refused or not sent)
// or -3.
static int SendSuppliedBody(VarnHTTP* http, const VarnHTTPBody* source) {
  uint32_t size = source->length < kBodyPiece ? source->length : kBodyPiece;
  uint8_t* piece = static_cast<uint8_t*>(VARN_ALLOC(size));
  if (!piece) return VARN_HTTP_ENOMEM;
  int rc = VARN_HTTP_OK;
  uint32_t sent = 0;
  for (uint32_t done = 0; done < source->length && rc == VARN_HTTP_OK;) {
    uint32_t want = source->length - done < size ? source->length - done : size;
    if (source->fill(source->context, piece, want) != 0 ||
        StreamSend(http, &sent, piece, want) != 0)
      rc = VARN_HTTP_ELOST;
    done += want;
  }
  VARN_FREE(piece);
  return rc;
}

// Sends one request: the head, then the body for a POST (body may be null for a GET), taken
// from `source` when it is given.
static int SendRequest(VarnHTTP* http, uint32_t* status, const char* method, const char* path,
                       const void* body, uint32_t bodyLength, const VarnHTTPBody* source, bool post,
                       uint32_t timeoutMs) {
  if (status) *status = 0;
  if (source && !source->fill) return VARN_HTTP_ENULL;
  if (!http || !status || !path || (post && !source && !body && bodyLength != 0))
    return VARN_HTTP_ENULL;
  if (http->state == VARN_HTTP_UNOPENED) return VARN_HTTP_ESTATE;
  uint64_t pathLength = VarnStrLen(path);
  // The path follows the host in the request line: one that does not begin with "/" would
  // run on into the host part ("http://hostCore..." or "http://host@elsewhere/...") and send
  // the request, through a proxy, to another server.
  if (path[0] != '/' || HasUnsafeByte(path, pathLength)) return VARN_HTTP_EURL;
  // The socket layer refuses to send nothing, so an empty POST body cannot go out; refuse it
  // before anything is sent, so that no request is left without its body.
  if (post && bodyLength == 0) return VARN_HTTP_ELOST;

  if (http->keepAlive != 1) Disconnect(http);
  if (http->state == VARN_HTTP_OPENED) {
    if (VarnHTTPConnect(http) != 0) return VARN_HTTP_ELOST;
  } else if (http->state != VARN_HTTP_IDLE) {
    return VARN_HTTP_ESTATE;
  }

  uint64_t hostLength = VarnStrLen(http->host);
  if (hostLength > VARN_HTTP_HOST_MAX) hostLength = VARN_HTTP_HOST_MAX;
  uint64_t proxyLength = VarnStrLen(http->proxyAuthLine);
  uint64_t authLength = VarnStrLen(http->authLine);
  uint64_t size = 2 * hostLength + pathLength + proxyLength + authLength + 160;
  char* head = static_cast<char*>(VARN_ALLOC(size));
  if (!head) return VARN_HTTP_ENOMEM;
  char* end = AppendText(head, method);
  end = AppendText(end, " http://");
  end = Append(end, http->host, hostLength);
  end = Append(end, path, pathLength);
  end = AppendText(end, " HTTP/1.1\r\nHost: ");
  end = Append(end, http->host, hostLength);
  end = AppendText(end, "\r\n");
  end = Append(end, http->proxyAuthLine, proxyLength);
  end = Append(end, http->authLine, authLength);
  end = AppendText(end, "Connection: Keep-Alive\r\n");
  if (post) {
    char number[16];
    VarnPrintString(number, sizeof number, "%u", bodyLength);
    end = AppendText(end, "Content-Length: ");
    end = AppendText(end, number);
    end = AppendText(end, "\r\n");
  }
  end = AppendText(end, "\r\n");
  uint32_t length = static_cast<uint32_t>(end - head);
  int rc = VARN_HTTP_OK;
  uint32_t sent = 0;
  if (StreamSend(http, &sent, head, length) != 0 ||
      (post && !source && StreamSend(http, &sent, body, bodyLength) != 0)) {
    rc = VARN_HTTP_ELOST;
  } else if (post && source) {
    rc = SendSuppliedBody(http, source);
  }
  VarnMemSet(head, size, 0);
  VARN_FREE(head);
  if (rc != VARN_HTTP_OK) {
    // Part of a request may have gone out: this connection can carry no further request.
    Disconnect(http);
    http->keepAlive = 0;
    return rc;
  }
  // The conversation's one deadline: a server that trickles bytes cannot hold it open longer.
  http->deadline = VarnSocketClockMs() + timeoutMs;
  rc = VarnHTTPReadHead(http, timeoutMs);
  if (rc != VARN_HTTP_OK) return rc;
  *status = http->status;
  return VARN_HTTP_OK;
}

int VarnHTTPGet(VarnHTTP* http, uint32_t* status, const char* path, uint32_t timeoutMs) {
  return SendRequest(http, status, "GET", path, nullptr, 0, nullptr, false, timeoutMs);
}

int VarnHTTPPost(VarnHTTP* http, uint32_t* status, const char* path, const void* body,
                 uint32_t length, uint32_t timeoutMs) {
  return SendRequest(http, status, "POST", path, body, length, nullptr, true, timeoutMs);
}

int VarnHTTPPostBody(VarnHTTP* http, uint32_t* status, const char* path, const VarnHTTPBody* body,
                     uint32_t timeoutMs) {
  if (status) *status = 0;
  if (!body) return VARN_HTTP_ENULL;
  return SendRequest(http, status, "POST", path, nullptr, body->length, body, true, timeoutMs);
}

int VarnHTTPRecv(void* buffer, uint32_t* received, VarnHTTP* http, uint32_t length,
                 uint32_t timeoutMs) {
  if (received) *received = 0;
  if (!http || !received || (!buffer && length != 0)) return VARN_HTTP_ENULL;
  if (http->state != VARN_HTTP_BODY) return VARN_HTTP_ESTATE;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t placed = 0;

  // A response without a status line: the bytes already read come first.
  if (http->version == VARN_HTTP_VERSION_NONE && VarnBufferLength(&http->head) > 0) {
    placed = static_cast<uint32_t>(VarnBufferTake(out, length, &http->head));
    *received = placed;
    if (placed == length) return VARN_HTTP_OK;
  }

  uint32_t got = 0;
  int rc;
  switch (http->bodyMode) {
    case VARN_HTTP_BODY_COUNTED: {
      if (http->remaining == 0) {
        http->state = VARN_HTTP_IDLE;
        return VARN_HTTP_OK;
      }
      if (length == 0) return VARN_HTTP_OK;
      uint32_t want = length < http->remaining ? length : http->remaining;
      rc = Receive(http, out, &got, want, timeoutMs);
      if (rc != 0 && got == 0) Disconnect(http);
      http->remaining -= got;
      *received = got;
      return VARN_HTTP_OK;
    }
    case VARN_HTTP_BODY_CHUNKED:
      for (;;) {
        if (placed == length) break;
        if (http->remaining > 0) {
          uint32_t want = length - placed;
          if (want > http->remaining) want = http->remaining;
          rc = Receive(http, out + placed, &got, want, timeoutMs);
          if (rc != 0 && got == 0) {
            Disconnect(http);
            break;
          }
          placed += got;
          http->remaining -= got;
          // A time-out or a lost connection ends the call with what came.
          if (got < want) break;
        }
        if (http->remaining == 0) {
          if (VarnHTTPReadChunkSize(http, timeoutMs) != 0) {
            Disconnect(http);
            break;
          }
          if (http->remaining == 0) {
            http->state = VARN_HTTP_IDLE;
            break;
          }
        }
      }
      *received = placed;
      return VARN_HTTP_OK;
    default:
      if (placed == length) return VARN_HTTP_OK;
      rc = Receive(http, out + placed, &got, length - placed, timeoutMs);
      if (rc != 0 && got == 0) Disconnect(http);
      *received = placed + got;
      return VARN_HTTP_OK;
  }
}

int VarnHTTPClose(VarnHTTP* http) {
  if (!http) return VARN_HTTP_ENULL;
  StreamClose(http);
  if (http->headInUse) VarnBufferFree(&http->head);
  FreeSecret(&http->proxyAuthLine);
  FreeSecret(&http->authLine);
  memset(http, 0, sizeof *http);
  return VARN_HTTP_OK;
}
