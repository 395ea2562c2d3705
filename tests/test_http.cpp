// The HTTP client against scripted loopback servers: URL parsing, the exact bytes of every
// request, the three body modes, responses without or with odd status lines, servers that stop
// or fall silent, and when a connection is kept or made anew.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/http.h"
#include "tests/net_loopback.h"

namespace {

using loopback::Conn;
using loopback::Handler;
using loopback::Server;

// Short time-out for servers that stay silent.
constexpr uint32_t kShortMs = 200;
// Time-out for servers that answer.
constexpr uint32_t kLongMs = 5000;

// A handle closed at the end of the test, before the server goes.
struct Http {
  VarnHTTP h{};
  // This also runs when an ASSERT leaves the test early, and on handles that were never opened or
  // are already closed, so closing a zeroed handle has to work. Declared after the server, the
  // handle goes first, which ends a handler that sits waiting for the client to close.
  ~Http() { VarnHTTPClose(&h); }
};

// Reads one request, answers with the bytes, then closes or waits until the client closes.
Handler Respond(std::string bytes, bool closeAfter) {
  // The bytes are captured by value because the handler runs after this function has returned. It
  // answers one request only, so a test needs one handler for each connection it expects.
  return [bytes, closeAfter](Conn& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(bytes);
    if (!closeAfter) c.WaitForClose();
  };
}

// Reads body blocks until a call delivers nothing or is refused; the last result into *rc.
std::string ReadBody(VarnHTTP* h, uint32_t block, uint32_t timeoutMs, int* rc) {
  std::string body;
  std::string buffer(block, '\0');
  for (int i = 0; i < 1000; i++) {
    uint32_t got = 0;
    *rc = VarnHTTPRecv(&buffer[0], &got, h, block, timeoutMs);
    // Bytes that come with a non-zero result are dropped here, so a body cut short must first be
    // delivered with result 0. For a length of 10 of which "abcd" arrives, one call gives 4 bytes
    // and a later one ends the loop. The call past the last byte matters too: it is the one that
    // moves a finished handle back to idle.
    if (*rc != 0 || got == 0) break;
    body.append(buffer, 0, got);
  }
  return body;
}

std::string Base64(const std::string& text) {
  // Three bytes become four characters, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For "puser:ppass", 11 bytes, that is 4 * 4 + 1 = 17; the call returns 16, and the
  // resize below cuts the NUL off.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(HTTPOpen, UrlForms) {
  // No server is started behind this address: the test opens handles and sends no request, so with
  // a proxy only the parsing of the URL decides the result.
  VarnNetAddr proxy = loopback::Addr(3128);
  // 1057 characters is the longest host taken; the table adds one more "h" to get the first length
  // that is refused.
  std::string host1057(1057, 'h');
  struct Case {
    std::string url;
    bool viaProxy;
    int expected;
    std::string host;
  } cases[] = {
      {"http://a/", true, 0, "a"},
      {"http://a", true, VARN_HTTP_EURL, ""},
      {"HtTP://a/", true, 0, "a"},
      {"http://a:65535/x", true, 0, "a:65535"},
      {"http://a:8080", true, 0, "a:8080"},
      {"https://a/", true, VARN_HTTP_EURL, ""},
      {"ftp://abc/", true, VARN_HTTP_EURL, ""},
      {"http:/abcd/", true, VARN_HTTP_EURL, ""},
      {"http://a:65536/", true, VARN_HTTP_EURL, ""},
      {"http://a:80x/", true, VARN_HTTP_EURL, ""},
      {"http://a:/xyz", true, VARN_HTTP_EURL, ""},
      {"http://:8080/", true, VARN_HTTP_EURL, ""},
      {"http:///abc", true, VARN_HTTP_EURL, ""},
      {"http://" + host1057 + "/", true, 0, host1057},
      {"http://" + host1057 + "h/", true, VARN_HTTP_EURL, ""},
      {"http://a b/", true, VARN_HTTP_EURL, ""},
      {"http://a\r\nX-Injected: 1/", true, VARN_HTTP_EURL, ""},
      {"http://127.0.0.1:8080/", false, 0, "127.0.0.1"},
      {"http://127.0.0.1/", false, 0, "127.0.0.1"},
      {"http://no-such-host.invalid/", false, VARN_HTTP_EURL, ""},
  };
  for (const Case& c : cases) {
    Http http;
    int rc = VarnHTTPOpen(&http.h, c.url.c_str(), c.viaProxy ? &proxy : nullptr, nullptr, nullptr,
                          nullptr, nullptr);
    EXPECT_EQ(rc, c.expected) << c.url;
    if (rc == 0) {
      EXPECT_EQ(http.h.state, VARN_HTTP_OPENED) << c.url;
      EXPECT_EQ(std::string(http.h.host), c.host) << c.url;
    } else {
      // A failed open must leave the handle unopened, so that the same handle can be opened again
      // without a close.
      EXPECT_EQ(http.h.state, VARN_HTTP_UNOPENED) << c.url;
    }
  }

  // Directly, the host is resolved and the port taken apart.
  Http direct;
  ASSERT_EQ(VarnHTTPOpen(&direct.h, "http://127.0.0.1:8080/", nullptr, nullptr, nullptr, nullptr,
                         nullptr),
            0);
  EXPECT_EQ(direct.h.server.type, 4u);
  EXPECT_EQ(direct.h.server.address.ipv4, 0x7F000001u);
  EXPECT_EQ(direct.h.server.port, 8080);
  EXPECT_EQ(direct.h.proxy.type, 0u);
  Http port80;
  ASSERT_EQ(VarnHTTPOpen(&port80.h, "http://10.1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  // No port in the URL means port 80, and here the URL has no slash after the host either.
  EXPECT_EQ(port80.h.server.port, 80);
  EXPECT_EQ(port80.h.server.address.ipv4, 0x0A010203u);

  // Through a proxy the server is left unresolved.
  Http viaProxy;
  ASSERT_EQ(VarnHTTPOpen(&viaProxy.h, "http://origin.invalid:81/", &proxy, nullptr, nullptr,
                         nullptr, nullptr),
            0);
  // The .invalid domain is reserved and does not resolve, so the successful open above shows that
  // no lookup was made. Type 0 marks an address that is not set.
  EXPECT_EQ(viaProxy.h.server.type, 0u);
  EXPECT_EQ(viaProxy.h.proxy.port, 3128);

  EXPECT_EQ(VarnHTTPOpen(nullptr, "http://a/", &proxy, nullptr, nullptr, nullptr, nullptr),
            VARN_HTTP_ENULL);
  // This handle is already open, yet the null URL is what gets reported: the null checks come
  // before the check of the state.
  EXPECT_EQ(VarnHTTPOpen(&viaProxy.h, nullptr, &proxy, nullptr, nullptr, nullptr, nullptr),
            VARN_HTTP_ENULL);
  // An open handle refuses a second open; it has to be closed first.
  EXPECT_EQ(VarnHTTPOpen(&viaProxy.h, "http://a/", &proxy, nullptr, nullptr, nullptr, nullptr),
            VARN_HTTP_ESTATE);
}

// A line is made only when both the name and the password are given. Null means absent, while an
// empty text is a value: two empty texts encode ":" and still give a line.
TEST(HTTPOpen, AuthorizationLines) {
  VarnNetAddr proxy = loopback::Addr(3128);
  // 70 characters and ":pw" make 73 bytes, which encode to 100 characters. Encoders that wrap
  // their output would put a line break in there, and that would end the header line early.
  std::string longUser(70, 'u');
  // The password holds a colon and bytes above 0x7F. Only the first colon parts the name from the
  // password, so later ones need no escaping, and the bytes are encoded as they are.
  std::string binaryPassword = "p\x80\xff:\x01";
  struct Case {
    const char* name;
    const char* proxyUser;
    const char* proxyPassword;
    const char* user;
    const char* password;
    std::string proxyLine;
    std::string authLine;
  } cases[] = {
      {"both pairs", "puser", "ppass", "alice", "secret",
       "Proxy-Authorization: Basic " + Base64("puser:ppass") + "\r\n",
       "Authorization: Basic " + Base64("alice:secret") + "\r\n"},
      {"a name longer than one base64 line stays on one line", longUser.c_str(), "pw", nullptr,
       nullptr, "Proxy-Authorization: Basic " + Base64(longUser + ":pw") + "\r\n", ""},
      {"any bytes in the password", nullptr, nullptr, "bob", binaryPassword.c_str(), "",
       "Authorization: Basic " + Base64("bob:" + binaryPassword) + "\r\n"},
      {"empty texts still count", "", "", nullptr, nullptr,
       "Proxy-Authorization: Basic " + Base64(":") + "\r\n", ""},
      {"a user without a password", "puser", nullptr, "alice", nullptr, "", ""},
      {"a password without a user", nullptr, "ppass", nullptr, "secret", "", ""},
  };
  for (const Case& c : cases) {
    Http http;
    ASSERT_EQ(VarnHTTPOpen(&http.h, "http://a/", &proxy, c.proxyUser, c.proxyPassword, c.user,
                           c.password),
              0)
        << c.name;
    // An absent line is a null pointer in the handle; it is turned into an empty string to compare
    // with the table.
    EXPECT_EQ(http.h.proxyAuthLine ? std::string(http.h.proxyAuthLine) : "", c.proxyLine) << c.name;
    EXPECT_EQ(http.h.authLine ? std::string(http.h.authLine) : "", c.authLine) << c.name;
  }

  // Without a proxy the proxy's credentials are not kept: they would go to the server.
  Http direct;
  // A zeroed address has type 0 and counts as no proxy, just as a null pointer does.
  VarnNetAddr none{};
  ASSERT_EQ(
      VarnHTTPOpen(&direct.h, "http://127.0.0.1/", &none, "puser", "ppass", "alice", "secret"), 0);
  EXPECT_EQ(direct.h.proxyAuthLine, nullptr);
  EXPECT_EQ(std::string(direct.h.authLine),
            "Authorization: Basic " + Base64("alice:secret") + "\r\n");
}

// The bytes of each request, directly and through a proxy.
TEST(HTTPRequest, ExactBytes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // One handler serves one connection, and each case opens its own: three go directly and two
  // through the proxy. A new case needs another handler in the matching list.
  Server origin({Respond(ok, false), Respond(ok, false), Respond(ok, false)});
  Server proxyServer({Respond(ok, false), Respond(ok, false)});
  VarnNetAddr proxy = proxyServer.Addr();
  std::string port = std::to_string(origin.port());
  std::string host1057(1057, 'h');

  // The request line carries the full URL even without a proxy. Directly, the port is left out of
  // both that line and the Host line, although the server listens on another port than 80; through
  // a proxy it stays, since the proxy needs it to reach the server.
  struct Case {
    const char* name;
    std::string url;
    bool viaProxy;
    // This passes both pairs of credentials in the direct cases too, which is how the direct POST
    // shows that the proxy's pair is held back.
    bool withAuth;
    bool post;
    std::string path;
    std::string expected;
  } cases[] = {
      {"direct GET names no port", origin.Url(), false, false, false, "/Core_a3.clx",
       "GET http://127.0.0.1/Core_a3.clx HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"direct POST: server credentials only, never the proxy's", origin.Url(), false, true, true,
       "/",
       "POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Authorization: Basic " +
           Base64("alice:secret") +
           "\r\n"
           "Connection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello"},
      {"direct GET with server credentials", origin.Url(), false, true, false, "/a?b=c",
       "GET http://127.0.0.1/a?b=c HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Authorization: Basic " +
           Base64("alice:secret") +
           "\r\n"
           "Connection: Keep-Alive\r\n\r\n"},
      {"proxy POST keeps the port and sends both lines", "http://assign.example:8080/", true, true,
       true, "/",
       "POST http://assign.example:8080/ HTTP/1.1\r\nHost: assign.example:8080\r\n"
       "Proxy-Authorization: Basic " +
           Base64("puser:ppass") +
           "\r\n"
           "Authorization: Basic " +
           Base64("alice:secret") +
           "\r\n"
           "Connection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello"},
      {"proxy GET with the longest host", "http://" + host1057 + "/", true, false, false, "/file",
       "GET http://" + host1057 + "/file HTTP/1.1\r\nHost: " + host1057 +
           "\r\nConnection: Keep-Alive\r\n\r\n"},
  };
  // The expected requests are gathered for each server in table order. The handles are opened,
  // used and closed one after the other, so the servers see them in that same order.
  std::vector<std::string> expectOrigin, expectProxy;
  for (const Case& c : cases) {
    Http http;
    ASSERT_EQ(VarnHTTPOpen(&http.h, c.url.c_str(), c.viaProxy ? &proxy : nullptr,
                           c.withAuth ? "puser" : nullptr, c.withAuth ? "ppass" : nullptr,
                           c.withAuth ? "alice" : nullptr, c.withAuth ? "secret" : nullptr),
              0)
        << c.name;
    uint32_t status = 0;
    int rc = c.post ? VarnHTTPPost(&http.h, &status, c.path.c_str(), "hello", 5, kLongMs)
                    : VarnHTTPGet(&http.h, &status, c.path.c_str(), kLongMs);
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_EQ(status, 200u) << c.name;
    (c.viaProxy ? expectProxy : expectOrigin).push_back(c.expected);
  }
  // Whole lists are compared, so a request that is missing, doubled or sent to the wrong server
  // fails here as well as one with wrong bytes.
  EXPECT_EQ(origin.Received(), expectOrigin);
  EXPECT_EQ(proxyServer.Received(), expectProxy);
}

// One response each: status, version, the body as the caller reads it, and the state after.
TEST(HTTPResponse, BodyModesAndOddHeads) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string response;
    // With false the server stays connected and silent after its bytes, so an answer that is not
    // complete can end only by the time-out; with true it ends by the close.
    bool closeAfter;
    int getResult;
    // An answer without a usable status line counts as 200, while a request that fails leaves 0.
    uint32_t status;
    // 11 and 10 stand for HTTP/1.1 and 1.0. 9 is an answer without a usable status line: all its
    // bytes, including those already read in search of one, are handed over as the body. This
    // column and the next are compared only when the request succeeds.
    int32_t version;
    // A length is used only if it follows "Content-Length: " in exactly that spelling, blank
    // included, and fits 32 bits, so 4294967296 does not count. It goes before chunked, which is
    // also matched by case. With neither found, the body runs until the server closes.
    int32_t bodyMode;
    // The largest read the caller asks for. Small values put the ends of reads in awkward places:
    // 5 stops exactly at the end of the chunk "hello", while 7 stops inside a chunk of 10 bytes.
    uint32_t block;
    std::string body;
    // Idle means that the body was read to an end its framing marks. Opened means that the
    // connection was dropped: by the server's close, by the time-out, or because the answer could
    // not be followed, as with a bad chunk-size line.
    int32_t stateAfter;
  } cases[] = {
      {"HTTP/1.1 counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0, 200, 11,
       VARN_HTTP_BODY_COUNTED, 100, "hello", VARN_HTTP_IDLE},
      {"HTTP/1.0 counted", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0, 200, 10,
       VARN_HTTP_BODY_COUNTED, 2, "hello", VARN_HTTP_IDLE},
      {"counted, empty", "hTtP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, 0, 204, 11,
       VARN_HTTP_BODY_COUNTED, 100, "", VARN_HTTP_IDLE},
      {"counted, the number may follow blanks",
       "HTTP/1.1 404 Not Found\r\nContent-Length:  3\r\n\r\nabc", false, 0, 404, 11,
       VARN_HTTP_BODY_COUNTED, 100, "abc", VARN_HTTP_IDLE},
      {"counted before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\nabc",
       false, 0, 200, 11, VARN_HTTP_BODY_COUNTED, 100, "abc", VARN_HTTP_IDLE},
      {"the search covers the status line", "HTTP/1.1 200 Content-Length: 3\r\n\r\nabcdef", false,
       0, 200, 11, VARN_HTTP_BODY_COUNTED, 100, "abc", VARN_HTTP_IDLE},
      {"lower-case content-length: until close",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", true, 0, 200, 11,
       VARN_HTTP_BODY_UNTIL_CLOSE, 3, "hello", VARN_HTTP_OPENED},
      {"no blank after the colon: until close", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello",
       true, 0, 200, 11, VARN_HTTP_BODY_UNTIL_CLOSE, 100, "hello", VARN_HTTP_OPENED},
      {"a length beyond 32 bits: until close",
       "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nhello", true, 0, 200, 11,
       VARN_HTTP_BODY_UNTIL_CLOSE, 100, "hello", VARN_HTTP_OPENED},
      {"capital Chunked: until close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 0, 200,
       11, VARN_HTTP_BODY_UNTIL_CLOSE, 100, "5\r\nhello\r\n0\r\n\r\n", VARN_HTTP_OPENED},
      {"no length at all: until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 0, 200, 11,
       VARN_HTTP_BODY_UNTIL_CLOSE, 4, "all of it", VARN_HTTP_OPENED},
      {"no status line", "hello", true, 0, 200, 9, VARN_HTTP_BODY_UNTIL_CLOSE, 100, "hello",
       VARN_HTTP_OPENED},
      {"no status line, read in small blocks", "HTTP-like text", true, 0, 200, 9,
       VARN_HTTP_BODY_UNTIL_CLOSE, 3, "HTTP-like text", VARN_HTTP_OPENED},
      {"two bytes then the end", "HT", true, 0, 200, 9, VARN_HTTP_BODY_UNTIL_CLOSE, 100, "HT",
       VARN_HTTP_OPENED},
      {"a status code without a number", "HTTP/1.1 abc\r\n\r\nrest", true, 0, 200, 9,
       VARN_HTTP_BODY_UNTIL_CLOSE, 100, "HTTP/1.1 abc\r\n\r\nrest", VARN_HTTP_OPENED},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", false, VARN_HTTP_EVERSION, 0, 0,
       0, 100, "", VARN_HTTP_OPENED},
      {"chunked 5 + 3 in one read", chunked + "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", false, 0, 200,
       11, VARN_HTTP_BODY_CHUNKED, 100, "helloabc", VARN_HTTP_IDLE},
      // Every line of two bytes before a chunk-size line is passed over, however many come.
      {"chunked, bare CR LF lines before a size line",
       chunked + "\r\n5\r\nhello\r\n\r\n\r\n\r\n3\r\nabc\r\n\r\n0\r\n\r\n", false, 0, 200, 11,
       VARN_HTTP_BODY_CHUNKED, 100, "helloabc", VARN_HTTP_IDLE},
      {"chunked, reads ending at chunk ends", chunked + "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
       false, 0, 200, 11, VARN_HTTP_BODY_CHUNKED, 5, "helloabc", VARN_HTTP_IDLE},
      {"chunked, hexadecimal sizes and an extension",
       chunked + "a;name=v\r\n0123456789\r\n1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", false,
       0, 200, 11, VARN_HTTP_BODY_CHUNKED, 7, "0123456789" + std::string(31, 'x'), VARN_HTTP_IDLE},
      {"a chunk-size line too long",
       chunked + "5\r\nhello\r\n3;extension=toolong\r\nabc\r\n0\r\n\r\n", false, 0, 200, 11,
       VARN_HTTP_BODY_CHUNKED, 100, "hello", VARN_HTTP_OPENED},
      {"a chunk-size line without CR", chunked + "5\nhello\r\n0\r\n\r\n", false, 0, 200, 11,
       VARN_HTTP_BODY_CHUNKED, 100, "", VARN_HTTP_OPENED},
      {"a chunk size beyond 32 bits", chunked + "100000000\r\nhello", false, 0, 200, 11,
       VARN_HTTP_BODY_CHUNKED, 100, "", VARN_HTTP_OPENED},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-Le", true, VARN_HTTP_ELOST, 0, 11, 0, 100, "",
       VARN_HTTP_OPENED},
      {"closed in the status code", "HTTP/1.1 20", true, VARN_HTTP_ELOST, 0, 11, 0, 100, "",
       VARN_HTTP_OPENED},
      {"a broken end of head is never found", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\r\n\r\nhi",
       true, VARN_HTTP_ELOST, 0, 11, 0, 100, "", VARN_HTTP_OPENED},
      {"closed without an answer", "", true, VARN_HTTP_ELOST, 0, 0, 0, 100, "", VARN_HTTP_OPENED},
      {"silent mid-head", "HTTP/1.1 200 OK\r\nContent-Le", false, VARN_HTTP_ELOST, 0, 11, 0, 100,
       "", VARN_HTTP_OPENED},
      {"silent without an answer", "", false, VARN_HTTP_ELOST, 0, 0, 0, 100, "", VARN_HTTP_OPENED},
      {"counted, closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true, 0,
       200, 11, VARN_HTTP_BODY_COUNTED, 100, "abcd", VARN_HTTP_OPENED},
      // A silent server holds the body only until the conversation's deadline, which drops it.
      {"counted, silent mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false, 0,
       200, 11, VARN_HTTP_BODY_COUNTED, 100, "abcd", VARN_HTTP_OPENED},
      {"chunked, closed mid-chunk", chunked + "8\r\nabcd", true, 0, 200, 11, VARN_HTTP_BODY_CHUNKED,
       100, "abcd", VARN_HTTP_OPENED},
      {"chunked, silent mid-chunk", chunked + "8\r\nabcd", false, 0, 200, 11,
       VARN_HTTP_BODY_CHUNKED, 100, "abcd", VARN_HTTP_OPENED},
      {"chunked, silent before a size line", chunked + "4\r\nabcd", false, 0, 200, 11,
       VARN_HTTP_BODY_CHUNKED, 100, "abcd", VARN_HTTP_OPENED},
  };
  for (const Case& c : cases) {
    Server server({Respond(c.response, c.closeAfter)});
    Http http;
    ASSERT_EQ(
        VarnHTTPOpen(&http.h, server.Url().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
        0);
    // 77 is no result of any case, so a failing request has to write the 0 itself.
    uint32_t status = 77;
    EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/x", kShortMs), c.getResult) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    if (c.getResult == 0) {
      EXPECT_EQ(http.h.version, c.version) << c.name;
      EXPECT_EQ(http.h.bodyMode, c.bodyMode) << c.name;
      // Reaching idle is not enough for reuse: an HTTP/1.0 answer with a length ends idle with its
      // socket still ready, but keepAlive is false and the next request connects anew.
      EXPECT_EQ(http.h.keepAlive, c.version == 11 && c.bodyMode != VARN_HTTP_BODY_UNTIL_CLOSE)
          << c.name;
      int rc = 0;
      EXPECT_EQ(ReadBody(&http.h, c.block, kShortMs, &rc), c.body) << c.name;
    }
    EXPECT_EQ(http.h.state, c.stateAfter) << c.name;
    // The state and the socket must agree: once the handle is back to opened, its socket has been
    // released, and otherwise it is still ready.
    EXPECT_EQ(http.h.socket.state == VARN_SOCKET_READY, c.stateAfter != VARN_HTTP_OPENED) << c.name;
  }
}

// Two or three requests in a row: which of them find the connection kept.
// Reads one request, sends `head`, then `piece` every `intervalMs` until the client closes or
// `forMs` has passed: a server that never ends its answer.
Handler Endless(std::string head, std::string piece, int intervalMs, int forMs = 8000) {
  return [head, piece, intervalMs, forMs](Conn& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(head);
    // This limit frees the server's thread even if the client never gives up, so a broken deadline
    // shows as a failed time check and not as a test that hangs.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    while (std::chrono::steady_clock::now() < end) {
      // MSG_NOSIGNAL makes a send to a client that has gone return an error; without it the
      // SIGPIPE would end the whole test program.
      if (send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      // With an interval of 0 the pieces go out as fast as the connection takes them, which tests
      // the bound on the head; 20 ms tests the deadline.
      if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
  };
}

// Servers that never finish a head, a chunk-size line or a body: the head stays within its
// bound and the conversation ends at its one deadline (the time-out), however the bytes trickle.
TEST(HTTPResponse, EndlessAnswersEndWithinTheHeadBoundAndTheDeadline) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // In the slow cases each byte comes long before a wait of 400 ms would run out, so a time-out
  // counted afresh for each read would not end them. FFFFF promises 1048575 bytes and the counted
  // body 100000, far more than 20 ms steps can bring in the server's eight seconds.
  struct Case {
    const char* name;
    Handler server;
    int getResult;
    bool readBody;
  } cases[] = {
      {"endless header line", Endless(ok + "X-Filler: ", std::string(4096, 'a'), 0),
       VARN_HTTP_ELOST, false},
      {"endless header lines", Endless(ok, "X-Filler: a\r\n", 0), VARN_HTTP_ELOST, false},
      {"a head byte every 20 ms", Endless(ok, "X", 20), VARN_HTTP_ELOST, false},
      {"endless bare chunk lines", Endless(ok + "Transfer-Encoding: chunked\r\n\r\n", "\r\n", 0), 0,
       true},
      {"a body byte every 20 ms", Endless(ok + "Content-Length: 100000\r\n\r\n", "x", 20), 0, true},
      {"a chunked body byte every 20 ms",
       Endless(ok + "Transfer-Encoding: chunked\r\n\r\nFFFFF\r\n", "x", 20), 0, true},
      {"a body without status line every 20 ms", Endless("", "x", 20), 0, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server({c.server});
    Http http;
    ASSERT_EQ(
        VarnHTTPOpen(&http.h, server.Url().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
        0);
    const auto start = std::chrono::steady_clock::now();
    uint32_t status = 0;
    EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/", 400), c.getResult);
    if (c.readBody) {
      std::string buffer(1024, '\0');
      for (int i = 0; i < 100000; i++) {
        uint32_t got = 0;
        // Each call is given 400 ms again, but that must not start a new deadline. If it did, the
        // trickling bodies would go on until the server stops and miss the limit below.
        if (VarnHTTPRecv(&buffer[0], &got, &http.h, 1024, 400) != 0 || got == 0) break;
      }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Far below the server's eight seconds: the deadline, not the server, ended it.
    EXPECT_LT(elapsed.count(), 4000);
    // Checked before the close, which zeroes the handle. The 1024 bytes are room for the buffer's
    // growth beyond the bound on the head itself.
    EXPECT_LE(http.h.head.capacity, VARN_HTTP_HEAD_MAX + 1024u);
    // A handle left in the body state would refuse the next request, so the deadline has to take
    // it out of that state.
    EXPECT_NE(http.h.state, VARN_HTTP_BODY);
    VarnHTTPClose(&http.h);
  }
}

TEST(HTTPConnection, KeptOnlyAfterHTTP11CountedOrChunked) {
  // Responses and results may differ in number. In the last case the server closes after its first
  // answer: the second request finds the kept connection dead and fails without being repeated,
  // and the third connects anew. That makes three results from two responses and two connections.
  struct Case {
    const char* name;
    std::vector<std::string> responses;  // one per request the server reads
    std::vector<bool> closeAfter;        // the server closes after this response
    std::vector<int> results;            // of each request the client makes
    int connections;
  } cases[] = {
      {"HTTP/1.1 counted",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {false, false},
       {0, 0},
       1},
      {"HTTP/1.1 chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {false, false},
       {0, 0},
       1},
      {"HTTP/1.0 counted",
       {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {false, false},
       {0, 0},
       2},
      {"HTTP/1.1 until close",
       {"HTTP/1.1 200 OK\r\n\r\nab", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {true, false},
       {0, 0},
       2},
      {"no status line",
       {"ab", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {true, false},
       {0, 0},
       2},
      {"after a refused version",
       {"HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {false, false},
       {VARN_HTTP_EVERSION, 0},
       2},
      {"a kept connection the server dropped",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {true, false},
       {0, VARN_HTTP_ELOST, 0},
       2},
  };
  for (const Case& c : cases) {
    // Each connection answers requests from the shared list until a response closes it.
    std::atomic<size_t> next{0};
    // The handlers run on the server's side and share the counter and the case by reference. Both
    // are declared before the server, so they outlive it.
    Handler serve = [&](Conn& conn) {
      while (next < c.responses.size()) {
        if (conn.ReadRequest().empty()) return;
        // The index moves on only after a request was read, so a request lost on a dead connection
        // uses up no response.
        size_t i = next++;
        conn.Send(c.responses[i]);
        if (c.closeAfter[i]) return;
      }
      conn.WaitForClose();
    };
    // No case expects more than two connections; the third handler lets one too many be accepted
    // and so show in the count.
    Server server({serve, serve, serve});
    Http http;
    ASSERT_EQ(
        VarnHTTPOpen(&http.h, server.Url().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
        0);
    for (size_t i = 0; i < c.results.size(); i++) {
      uint32_t status = 0;
      EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/", kLongMs), c.results[i]) << c.name << " #" << i;
      int rc = 0;
      // The body has to be read to its end, or the next request would be refused for the handle's
      // state and say nothing about the connection.
      if (c.results[i] == 0) ReadBody(&http.h, 100, kLongMs, &rc);
    }
    EXPECT_EQ(server.accepted(), c.connections) << c.name;
  }
}

TEST(HTTPConnection, BodyNotFinishedRefusesTheNextRequest) {
  Server server({Respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", false)});
  Http http;
  ASSERT_EQ(
      VarnHTTPOpen(&http.h, server.Url().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  uint32_t status = 0;
  ASSERT_EQ(VarnHTTPGet(&http.h, &status, "/", kLongMs), 0);
  char b[2];
  uint32_t got = 0;
  ASSERT_EQ(VarnHTTPRecv(b, &got, &http.h, 2, kLongMs), 0);
  EXPECT_EQ(got, 2u);
  // The last byte came, but the state returns to idle only on the call after it.
  EXPECT_EQ(http.h.state, VARN_HTTP_BODY);
  // The refusal leaves the running conversation alone: the read that follows still finishes the
  // body.
  EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/", kLongMs), VARN_HTTP_ESTATE);
  // The status held 200 from the first request; a refused one clears it too.
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(VarnHTTPRecv(b, &got, &http.h, 2, kLongMs), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(http.h.state, VARN_HTTP_IDLE);
  // Once idle there is no body to read, so one more call is an error and not another empty read.
  EXPECT_EQ(VarnHTTPRecv(b, &got, &http.h, 2, kLongMs), VARN_HTTP_ESTATE);
}

TEST(HTTPConnection, ProxyWithoutPortFallsBackToTheUnresolvedServer) {
  Server proxyServer({Respond("HTTP/1.1 200 OK\r\n\r\n", true)});
  VarnNetAddr proxy = proxyServer.Addr();
  // The handle counts as going through a proxy, so the open leaves the server unresolved. Without
  // a port the proxy cannot be used at the request, and the server's unset address gives nothing
  // to connect to either.
  proxy.port = 0;
  Http http;
  ASSERT_EQ(
      VarnHTTPOpen(&http.h, "http://origin.example/", &proxy, nullptr, nullptr, nullptr, nullptr),
      0);
  uint32_t status = 0;
  EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/", kShortMs), VARN_HTTP_ELOST);
  EXPECT_EQ(VarnHTTPPost(&http.h, &status, "/", "x", 1, kShortMs), VARN_HTTP_ELOST);
  // A failure to connect keeps the handle opened, so the caller may simply try again.
  EXPECT_EQ(http.h.state, VARN_HTTP_OPENED);
  EXPECT_EQ(proxyServer.accepted(), 0);
}

TEST(HTTPRequest, Refusals) {
  Server server({Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false)});
  Http http;
  uint32_t status = 5;
  char b[4];
  uint32_t got = 9;
  // Not opened yet.
  EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/", kShortMs), VARN_HTTP_ESTATE);
  // The variables start at 5 and 9, so these checks show that a refused call still clears its
  // outputs.
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(VarnHTTPRecv(b, &got, &http.h, 4, kShortMs), VARN_HTTP_ESTATE);
  EXPECT_EQ(got, 0u);

  ASSERT_EQ(
      VarnHTTPOpen(&http.h, server.Url().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Opened, but no answer has been received yet, so there is no body to read.
  EXPECT_EQ(VarnHTTPRecv(b, &got, &http.h, 4, kShortMs), VARN_HTTP_ESTATE);
  EXPECT_EQ(VarnHTTPGet(nullptr, &status, "/", kShortMs), VARN_HTTP_ENULL);
  EXPECT_EQ(VarnHTTPGet(&http.h, nullptr, "/", kShortMs), VARN_HTTP_ENULL);
  EXPECT_EQ(VarnHTTPGet(&http.h, &status, nullptr, kShortMs), VARN_HTTP_ENULL);
  EXPECT_EQ(VarnHTTPPost(&http.h, &status, "/", nullptr, 3, kShortMs), VARN_HTTP_ENULL);
  // A path that would end the request line or add a header line of its own.
  EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/a\r\nX-Injected: 1", kShortMs), VARN_HTTP_EURL);
  EXPECT_EQ(VarnHTTPGet(&http.h, &status, "/a b", kShortMs), VARN_HTTP_EURL);
  // A path that would run on into the host part and name another server.
  for (const char* path : {"", "Core_a3.clx", "@elsewhere.example/x", ":81/x"}) {
    EXPECT_EQ(VarnHTTPGet(&http.h, &status, path, kShortMs), VARN_HTTP_EURL) << path;
    EXPECT_EQ(VarnHTTPPost(&http.h, &status, path, "abc", 3, kShortMs), VARN_HTTP_EURL) << path;
  }
  // The socket layer cannot send an empty body; the request does not go out half.
  EXPECT_EQ(VarnHTTPPost(&http.h, &status, "/", "", 0, kShortMs), VARN_HTTP_ELOST);
  // The next request still works on a clean connection.
  EXPECT_EQ(VarnHTTPPost(&http.h, &status, "/", "abc", 3, kLongMs), 0);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(VarnHTTPRecv(b, &got, nullptr, 4, kShortMs), VARN_HTTP_ENULL);
  EXPECT_EQ(VarnHTTPRecv(b, nullptr, &http.h, 4, kShortMs), VARN_HTTP_ENULL);
  EXPECT_EQ(VarnHTTPRecv(nullptr, &got, &http.h, 4, kShortMs), VARN_HTTP_ENULL);
  // The handler that answered waits for the client to close, so this lets it finish before the
  // requests are looked at.
  ASSERT_EQ(VarnHTTPClose(&http.h), 0);

  std::vector<std::string> received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0],
            "POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
            "Content-Length: 3\r\n\r\nabc")
      << "nothing of the refused requests was sent";
  EXPECT_EQ(VarnHTTPClose(nullptr), VARN_HTTP_ENULL);
}

TEST(HTTPClose, ZeroesTheHandleForReuse) {
  Server server({Respond("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false),
                 Respond("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz", false)});
  Http http;
  VarnNetAddr none{};
  // The second round opens the same handle again, which works only if the close took it back to
  // the unopened state. The credentials make the open allocate a line, so there is something to
  // release.
  for (const char* expected : {"abc", "xyz"}) {
    ASSERT_EQ(VarnHTTPOpen(&http.h, server.Url().c_str(), &none, "u", "p", "v", "q"), 0);
    uint32_t status = 0;
    ASSERT_EQ(VarnHTTPGet(&http.h, &status, "/", kLongMs), 0);
    int rc = 0;
    EXPECT_EQ(ReadBody(&http.h, 100, kLongMs, &rc), expected);
    EXPECT_EQ(VarnHTTPClose(&http.h), 0);
    VarnHTTP zero{};
    // All bytes are compared, so a pointer, a socket or a length left behind would show.
    EXPECT_EQ(memcmp(&http.h, &zero, sizeof zero), 0);
  }
  // The first answer allowed the connection to be kept, but closing the handle ends it, so the
  // second round needs its own.
  EXPECT_EQ(server.accepted(), 2);
}

// A transport in place of the socket: the request goes to it and the response comes from it,
// each read filled as far as the response reaches (as a socket read waits for its length), with
// no connection made.
struct ByteFeed {
  std::string response;
  size_t at = 0;
  std::string request;
  VarnNetAddr remote{};
  int opens = 0, closes = 0;
  bool refuseOpen = false;

  static int Open(void* context, const VarnNetAddr* remote) {
    auto* feed = static_cast<ByteFeed*>(context);
    feed->opens++;
    // The address is copied, so the test can look at it after the request has ended.
    feed->remote = *remote;
    return feed->refuseOpen ? -1 : 0;
  }
  static int Send(void* context, uint32_t* sent, const void* data, uint32_t length) {
    // A request may arrive in several sends; joining them lets the tests check the byte stream
    // whatever the division.
    static_cast<ByteFeed*>(context)->request.append(static_cast<const char*>(data), length);
    *sent = length;
    return 0;
  }
  static int Recv(void* context, void* buffer, uint32_t* received, uint32_t length, uint32_t) {
    auto* feed = static_cast<ByteFeed*>(context);
    *received = 0;
    size_t left = feed->response.size() - feed->at;
    size_t count = length < left ? length : left;
    memcpy(buffer, feed->response.data() + feed->at, count);
    feed->at += count;
    *received = static_cast<uint32_t>(count);
    // A short read reports both its bytes and a failure: with 4 bytes left and 10 asked for, 4 are
    // copied, *received is 4 and the result is -1. The client has to use the count even then, as
    // it does with a server that closes.
    return count == length ? 0 : -1;
  }
  static void Close(void* context) { static_cast<ByteFeed*>(context)->closes++; }

  // The table holds the address of this object, so a feed must not be copied or moved once made,
  // and it must outlive the handle that uses it.
  VarnHTTPTransport transport = {Open, Send, Recv, Close, this};

  // Opens `http` on the loopback URL over this feed: VarnHTTPOpen's result.
  int OpenOn(VarnHTTP* http) {
    *http = VarnHTTP{};
    // This has to come after the zeroing above, which would wipe it, and before the first request,
    // which would otherwise connect a real socket.
    http->transport = &transport;
    return VarnHTTPOpen(http, "http://127.0.0.1:9/", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

TEST(HTTPTransport, TheHandleSpeaksThroughItsTransportInsteadOfASocket) {
  ByteFeed feed;
  feed.response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n";
  VarnHTTP http;
  ASSERT_EQ(feed.OpenOn(&http), 0);
  uint32_t status = 0;
  ASSERT_EQ(VarnHTTPPost(&http, &status, "/", "abc", 3, kLongMs), 0);
  EXPECT_EQ(200u, status);
  int rc = 0;
  EXPECT_EQ("hello!", ReadBody(&http, 100, kLongMs, &rc));
  EXPECT_EQ(1, feed.opens);
  // The port of the URL reaches the transport, so the address is worked out as it is for a socket.
  EXPECT_EQ(9, feed.remote.port);
  EXPECT_EQ(0u, feed.request.find("POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // The last seven bytes are the four that end the head and the three of the body, so nothing
  // follows the body.
  EXPECT_EQ("\r\n\r\nabc", feed.request.substr(feed.request.size() - 7));
  EXPECT_EQ(0, VarnHTTPClose(&http));
  EXPECT_GE(feed.closes, 1);

  // A transport that cannot connect fails the request as a connection failure.
  ByteFeed refusing;
  refusing.refuseOpen = true;
  VarnHTTP other;
  ASSERT_EQ(refusing.OpenOn(&other), 0);
  EXPECT_NE(0, VarnHTTPGet(&other, &status, "/", kLongMs));
  // After a refused open nothing may be handed to the send call.
  EXPECT_EQ("", refusing.request);
  VarnHTTPClose(&other);
}

}  // namespace

namespace {

// A supplied POST body: the pieces asked for, taken from `body`, refused from `refuseAt` on.
struct Supplier {
  std::string body;
  size_t at = 0;
  // The default is the largest size_t, which no position exceeds, so such a supplier refuses only
  // what lies past the end of its body.
  size_t refuseAt = std::string::npos;
  std::vector<uint32_t> asked;

  static int Fill(void* context, void* buffer, uint32_t length) {
    auto* s = static_cast<Supplier*>(context);
    // Noted before the check, so a refused piece is in the list as well.
    s->asked.push_back(length);
    // Asking for more than is left is refused too, so a sender that rounds its last piece up fails
    // instead of reading past the body. A refusal copies nothing and does not move the position.
    if (s->at + length > s->refuseAt || s->at + length > s->body.size()) return -1;
    memcpy(buffer, s->body.data() + s->at, length);
    s->at += length;
    return 0;
  }
};

// A body handed over in pieces goes out as the same bytes a body in memory would, never in a
// piece larger than the sending holds; a piece refused part-way fails the request before any
// answer is read, and the connection it spoiled is not used again.
TEST(HTTPRequest, SuppliedBodyGoesOutPieceByPieceOrNotAtAll) {
  // Two pieces of 262144 bytes cover 524288, so 600000 needs at least a third, and that one cannot
  // be full.
  std::string body(600000, '\0');
  // i * 7 alone repeats every 256 bytes, and 262144 is a multiple of 256, so full pieces would all
  // look alike. The i / 251 shifts the pattern, which makes a swapped or repeated piece visible.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7 + i / 251);

  ByteFeed feed;
  feed.response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  VarnHTTP http;
  ASSERT_EQ(feed.OpenOn(&http), 0);
  Supplier whole;
  whole.body = body;
  // The length is given up front because Content-Length goes out before the body is asked for; the
  // supplier must deliver exactly that many bytes.
  VarnHTTPBody source = {static_cast<uint32_t>(body.size()), Supplier::Fill, &whole};
  uint32_t status = 0;
  ASSERT_EQ(VarnHTTPPostBody(&http, &status, "/", &source, kLongMs), 0);
  EXPECT_EQ(200u, status);
  const std::string head = "Content-Length: 600000\r\n\r\n";
  size_t start = feed.request.find(head);
  ASSERT_NE(std::string::npos, start);
  // Compared with == inside EXPECT_TRUE, so a difference does not print two strings of 600000
  // bytes.
  EXPECT_TRUE(feed.request.substr(start + head.size()) == body) << "the body differs";
  ASSERT_GE(whole.asked.size(), 3u);
  for (uint32_t piece : whole.asked) EXPECT_LE(piece, 262144u);
  VarnHTTPClose(&http);

  ByteFeed broken;
  broken.response = feed.response + feed.response;
  ASSERT_EQ(broken.OpenOn(&http), 0);
  Supplier failing;
  failing.body = body;
  // Pieces are at most 262144 bytes, so the first one is supplied and the refusal comes at a later
  // one, when Content-Length has already promised the whole body.
  failing.refuseAt = 300000;
  source.context = &failing;
  EXPECT_EQ(VARN_HTTP_ELOST, VarnHTTPPostBody(&http, &status, "/", &source, kLongMs));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(0u, broken.at) << "no answer is read for a request that did not go out whole";
  EXPECT_GE(broken.closes, 1);
  // The handle itself stays usable after the failure, and this request reads the feed from its
  // first byte.
  ASSERT_EQ(VarnHTTPPost(&http, &status, "/", "abc", 3, kLongMs), 0);
  EXPECT_EQ(2, broken.opens) << "the next request needs a connection of its own";
  VarnHTTPClose(&http);

  // A body of no bytes cannot go out, as in memory; a supplier without its call is refused.
  ASSERT_EQ(feed.OpenOn(&http), 0);
  // Neither of these requests gets as far as an answer, so it does not matter that the feed has
  // already been read.
  source = {0, Supplier::Fill, &whole};
  EXPECT_EQ(VARN_HTTP_ELOST, VarnHTTPPostBody(&http, &status, "/", &source, kLongMs));
  source = {5, nullptr, &whole};
  EXPECT_EQ(VARN_HTTP_ENULL, VarnHTTPPostBody(&http, &status, "/", &source, kLongMs));
  EXPECT_EQ(VARN_HTTP_ENULL, VarnHTTPPostBody(&http, &status, "/", nullptr, kLongMs));
  VarnHTTPClose(&http);
}

}  // namespace
