// lib/http.h: the library's HTTP/1.1 client. A VarnHTTP handle stands for one server, reached
// directly or through an HTTP proxy (with Basic authorization for either); it holds at most one
// TCP connection and runs one request at a time. Request lines are always in absolute form; the
// response head is read one byte at a time, the body counted, chunked or until the server closes.
#pragma once

#include <cstdint>

#include "lib/buffer.h"
#include "lib/socket.h"

// Longest host part of a URL (name, or name, colon and port).
#define VARN_HTTP_HOST_MAX 1057
// Longest response head; a longer one fails the request with -2.
#define VARN_HTTP_HEAD_MAX 65536

// Handle states.
enum {
  VARN_HTTP_UNOPENED = 0,  // not opened
  VARN_HTTP_OPENED = 1,    // opened, not connected
  VARN_HTTP_IDLE = 2,      // connected and idle
  VARN_HTTP_BODY = 3,      // a response body is being read
};

// Response versions.
enum {
  VARN_HTTP_VERSION_NONE = 9,  // no status line
  VARN_HTTP_VERSION_10 = 10,   // HTTP/1.0
  VARN_HTTP_VERSION_11 = 11,   // HTTP/1.1
};

// How the response body is delimited.
enum {
  VARN_HTTP_BODY_UNTIL_CLOSE = 1,  // until the server closes the connection
  VARN_HTTP_BODY_COUNTED = 2,      // by Content-Length
  VARN_HTTP_BODY_CHUNKED = 3,      // by chunk-size lines
};

// Result codes of the HTTP functions.
enum {
  VARN_HTTP_OK = 0,
  VARN_HTTP_EURL = -1,      // bad URL, name lookup failure or connection failure
  VARN_HTTP_ELOST = -2,     // connection lost or cannot be made while a request runs
  VARN_HTTP_ENOMEM = -3,    // out of memory, or the credential encoding failed
  VARN_HTTP_ENULL = -4,     // a required argument is null
  VARN_HTTP_ESTATE = -6,    // wrong state
  VARN_HTTP_EVERSION = -7,  // an HTTP/1 status line whose minor version is neither 0 nor 1
};

// The byte stream under a handle, in place of its TCP socket: a test or a fuzzer hands the
// client the bytes of a server without a network. Each call mirrors the socket call of the same
// name (VarnSocketOpen of a stream to `remote`, VarnSocketSend, VarnSocketRecv, VarnSocketClose),
// with `context` first; close may come without an open before it, or twice.
struct VarnHTTPTransport {
  int (*open)(void* context, const VarnNetAddr* remote);
  int (*send)(void* context, uint32_t* sent, const void* data, uint32_t length);
  int (*recv)(void* context, void* buffer, uint32_t* received, uint32_t length, uint32_t timeoutMs);
  void (*close)(void* context);
  void* context;
};

// One server connection. All zero before VarnHTTPOpen (but for `transport`, which may be set
// first); VarnHTTPClose leaves it all zero.
struct VarnHTTP {
  const VarnHTTPTransport* transport;  // the byte stream; null: `socket`
  VarnSocket socket;                   // the TCP connection; closed when not connected
  char host[1060];                     // URL host part: bare name direct, name:port via a proxy
  int32_t state;                       // VARN_HTTP_UNOPENED ... VARN_HTTP_BODY
  int32_t version;                     // of the last response: VARN_HTTP_VERSION_*
  int32_t bodyMode;                    // VARN_HTTP_BODY_UNTIL_CLOSE, _COUNTED or _CHUNKED
  int32_t keepAlive;                   // 1 when the connection may carry the next request
  uint32_t status;                     // status code of the last response
  uint32_t remaining;                  // bytes still to come in a counted body or current chunk
  VarnNetAddr server;                  // resolved server address and port (unused via a proxy)
  VarnNetAddr proxy;                   // the proxy; address and port 0 when there is none
  char* proxyAuthLine;                 // "Proxy-Authorization: Basic ...\r\n" or null
  char* authLine;                      // "Authorization: Basic ...\r\n" or null
  VarnBuffer head;                     // the last response head, NUL-terminated
  int32_t headInUse;                   // 1 when head is set up and must be freed
  int64_t deadline;                    // monotonic ms at which the running conversation ends
};

// Prepares the handle for the server of an "http://" URL, optionally through a proxy (null or
// type 0 for none), with optional proxy and server credentials (each pair used only when both
// are given). Connects nothing. 0, -1, -3, -4 or -6.
int VarnHTTPOpen(VarnHTTP* http, const char* url, const VarnNetAddr* proxy, const char* proxyUser,
                 const char* proxyPassword, const char* user, const char* password);

// Sends a GET for the path (beginning with "/") and reads the response head; on 0 the status
// is set (it is 0 otherwise). The time-out bounds each wait for data and, from the moment the
// request goes out, the whole conversation: the head and every body read after it. 0, -1 (a
// path that does not begin with "/", or holds blanks or control bytes), -2 (also a head longer
// than VARN_HTTP_HEAD_MAX, or the deadline passed), -3, -4, -6, -7.
int VarnHTTPGet(VarnHTTP* http, uint32_t* status, const char* path, uint32_t timeoutMs);

// The same as VarnHTTPGet with a POST and a body of the given length.
int VarnHTTPPost(VarnHTTP* http, uint32_t* status, const char* path, const void* body,
                 uint32_t length, uint32_t timeoutMs);

// A POST body handed over piece by piece, so that a large one is never held whole: `fill`
// places the next `length` bytes of the body at `buffer` and returns 0, or -1 to abandon the
// request. The pieces together are `length` bytes.
struct VarnHTTPBody {
  uint32_t length;
  int (*fill)(void* context, void* buffer, uint32_t length);
  void* context;
};

// VarnHTTPPost of a body that `body` supplies; a refused piece fails the request with -2, no
// memory for a piece with -3, and either leaves the connection closed.
int VarnHTTPPostBody(VarnHTTP* http, uint32_t* status, const char* path, const VarnHTTPBody* body,
                     uint32_t timeoutMs);

// Reads up to length body bytes into the buffer; the received count says how many came. 0 even
// when fewer came (end of body, lost connection, time-out, the conversation's deadline passed:
// the connection is then dropped); -6 when no body is pending, -4 for a null handle, count, or
// buffer with a non-zero length.
int VarnHTTPRecv(void* buffer, uint32_t* received, VarnHTTP* http, uint32_t length,
                 uint32_t timeoutMs);

// Closes the connection, frees what the handle owns and zeroes it. 0, or -4 for null.
int VarnHTTPClose(VarnHTTP* http);
