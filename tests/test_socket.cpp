// Socket records against a scripted loopback server: opening, one deadline per receive, broken
// connections that close the socket, refusals of bad arguments, and name resolution.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "lib/socket.h"
#include "tests/net_loopback.h"

namespace {

using loopback::Conn;
using loopback::FreePort;
using loopback::Server;

// A socket record that is closed at the end of the test, before the server goes.
struct Sock {
  VarnSocket s{};
  // Locals are destroyed in reverse order, so a test must declare its Server before its Sock. The
  // client end then closes first, and a script sitting in WaitForClose gets the close it waits
  // for.
  ~Sock() { VarnSocketClose(&s); }
};

TEST(SocketOpen, ConnectsAndRecordsBothEnds) {
  Server server({[](Conn& c) { c.WaitForClose(); }});
  Sock sock;
  VarnNetAddr remote = server.Addr();
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0);
  EXPECT_EQ(sock.s.state, VARN_SOCKET_READY);
  EXPECT_EQ(sock.s.kind, VARN_SOCKET_STREAM);
  EXPECT_EQ(sock.s.remote.type, 4u);
  EXPECT_EQ(sock.s.remote.address.ipv4, 0x7F000001u);
  EXPECT_EQ(sock.s.remote.port, server.port());
  EXPECT_EQ(sock.s.local.type, 4u);
  EXPECT_EQ(sock.s.local.address.ipv4, 0x7F000001u);
  // No local address was passed, so the system chose the port and the record must have read it
  // back.
  EXPECT_NE(sock.s.local.port, 0);
  // A core started by the client must not inherit the connection.
  EXPECT_TRUE(fcntl(static_cast<int>(sock.s.handle), F_GETFD) & FD_CLOEXEC);

  // Opening a record that is still open is refused and leaves the connection as it was.
  VarnSocket before = sock.s;
  EXPECT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), VARN_SOCKET_EOPEN);
  EXPECT_EQ(memcmp(&before, &sock.s, sizeof before), 0);
  uint32_t sent = 0;
  // A send that succeeds shows the refused open neither closed nor replaced the handle.
  EXPECT_EQ(VarnSocketSend(&sock.s, &sent, "x", 1), 0);
  EXPECT_EQ(sent, 1u);
}

TEST(SocketOpen, Refusals) {
  VarnNetAddr good = loopback::Addr(FreePort());
  VarnNetAddr none{};
  // Copied from the good address so that the type is the one difference, and EFAMILY cannot come
  // from the address or port.
  VarnNetAddr odd = good;
  odd.type = 5;
  struct Case {
    const char* name;
    const VarnNetAddr* remote;
    int32_t kind;
    int expected;
  } cases[] = {
      {"nothing listens", &good, VARN_SOCKET_STREAM, VARN_SOCKET_ECONNECT},
      {"null remote", nullptr, VARN_SOCKET_STREAM, VARN_SOCKET_EARG},
      {"unknown kind", &good, 0, VARN_SOCKET_EARG},
      {"address type 0", &none, VARN_SOCKET_STREAM, VARN_SOCKET_EFAMILY},
      {"address type 5", &odd, VARN_SOCKET_STREAM, VARN_SOCKET_EFAMILY},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one failure from influencing the next. After a failed
    // open the record must read as closed, so it can be used for another open.
    Sock sock;
    EXPECT_EQ(VarnSocketOpen(&sock.s, c.remote, nullptr, c.kind), c.expected) << c.name;
    EXPECT_EQ(sock.s.state, VARN_SOCKET_CLOSED) << c.name;
  }
  // Kept out of the table because the loop reads the record's state after the call, which a null
  // record does not have.
  EXPECT_EQ(VarnSocketOpen(nullptr, &good, nullptr, VARN_SOCKET_STREAM), VARN_SOCKET_EARG);
}

TEST(SocketOpen, DatagramIsReadyButNotForStreamCalls) {
  Sock sock;
  // Nothing needs to listen here: giving a datagram socket a remote address exchanges no packets,
  // unlike the stream case above, which fails with ECONNECT.
  VarnNetAddr remote = loopback::Addr(FreePort());
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_DATAGRAM), 0);
  EXPECT_EQ(sock.s.state, VARN_SOCKET_READY);
  char b[4];
  // Starts at 7 so that the 0 expected below proves the refused send wrote the count.
  uint32_t n = 7;
  EXPECT_EQ(VarnSocketSend(&sock.s, &n, "abc", 3), VARN_SOCKET_ESTREAM);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(VarnSocketRecv(b, &n, &sock.s, 4, 0), VARN_SOCKET_ESTREAM);
  // A call of the wrong kind is a refusal and not a broken connection, so the socket stays ready.
  EXPECT_EQ(sock.s.state, VARN_SOCKET_READY);
}

TEST(SocketOpen, BindsToTheLocalAddressGiven) {
  Server server({[](Conn& c) { c.WaitForClose(); }});
  Sock sock;
  VarnNetAddr remote = server.Addr();
  VarnNetAddr local = loopback::Addr(FreePort());
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, &local, VARN_SOCKET_STREAM), 0);
  EXPECT_EQ(sock.s.local.port, local.port);

  // A second socket cannot take the same local port while the first holds it.
  Sock other;
  // Server, remote and kind are the same as in the open that worked, so the port already held is
  // what makes this one fail, and it must be reported as a bind error and not as a failed connect.
  EXPECT_EQ(VarnSocketOpen(&other.s, &remote, &local, VARN_SOCKET_STREAM), VARN_SOCKET_EBIND);
  EXPECT_EQ(other.s.state, VARN_SOCKET_CLOSED);
}

TEST(SocketOpen, ReachesAnIPv6Server) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port in the address is still 0, so bind lets the system pick one. Failure of any of the
  // three calls is taken as a machine without IPv6 and skips the test.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t size = sizeof a;
  // Reads back the port that bind chose. Nothing ever accepts on this listener: the connection
  // completes in its backlog, which is enough for an open to succeed.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  VarnNetAddr remote{};
  ASSERT_EQ(VarnHostLookup(&remote, 1, "::1"), 1);
  // The lookup leaves the port at 0, so it is set afterwards, in host byte order as the record
  // keeps it.
  remote.port = ntohs(a.sin6_port);
  Sock sock;
  EXPECT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0);
  EXPECT_EQ(sock.s.local.type, 6u);
  EXPECT_EQ(sock.s.local.address.ipv6.hi, 0u);
  EXPECT_EQ(sock.s.local.address.ipv6.lo, 1u);
  // Closes the client before its listener. The destructor closes the record a second time, which
  // is allowed and returns 0.
  VarnSocketClose(&sock.s);
  close(fd);
}

// Receives: what arrives, what the deadline cuts off, and what a closing peer leaves.
TEST(SocketRecv, OneDeadlineForTheWholeCall) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> serve;
    uint32_t want;
    uint32_t timeoutMs;
    // Running out of time is not an error: the result is 0 and the count tells how much came. An
    // orderly close before the full length gives ENOTCONN and a reset gives ESYSTEM, and both of
    // these leave the record closed.
    int expected;
    // What the buffer must hold up to the returned count. It is checked on failures too, so the 40
    // bytes that came before the peer closed must still be reported.
    std::string bytes;
    int32_t stateAfter;
  } cases[] = {
      {"40 of 100 bytes then silence: a short count, still open",
       [](Conn& c) {
         c.Send(std::string(40, 'a'));
         // Keeps the peer open and silent, so that the 300 ms deadline ends the receive and not a
         // close.
         c.WaitForClose();
       },
       100, 300, 0, std::string(40, 'a'), VARN_SOCKET_READY},
      {"40 of 100 bytes then the peer closes", [](Conn& c) { c.Send(std::string(40, 'b')); }, 100,
       5000, VARN_SOCKET_ENOTCONN, std::string(40, 'b'), VARN_SOCKET_CLOSED},
      {"pieces with pauses make up the whole length",
       [](Conn& c) {
         // The pieces are 4 + 4 + 5 = 13 bytes, the length asked for. The pauses make a receive
         // that returns after its first piece fail with a short count.
         for (const char* piece : {"one-", "two-", "three"}) {
           c.Send(piece);
           std::this_thread::sleep_for(std::chrono::milliseconds(30));
         }
         c.WaitForClose();
       },
       13, 5000, 0, "one-two-three", VARN_SOCKET_READY},
      {"exactly the length and no more",
       [](Conn& c) {
         // Eight bytes are sent and five asked for, so the receive must stop at "abcde" although
         // more is coming.
         c.Send("abcdefgh");
         c.WaitForClose();
       },
       5, 5000, 0, "abcde", VARN_SOCKET_READY},
      {"nothing at all", [](Conn& c) { c.WaitForClose(); }, 10, 100, 0, "", VARN_SOCKET_READY},
      {"a reset connection", [](Conn& c) { c.Reset(); }, 10, 5000, VARN_SOCKET_ESYSTEM, "",
       VARN_SOCKET_CLOSED},
  };
  for (const Case& c : cases) {
    Server server({c.serve});
    Sock sock;
    VarnNetAddr remote = server.Addr();
    ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0) << c.name;
    std::string buffer(c.want, '\0');
    // Starts with a value no case expects. If a call left it alone, substr would stop at the
    // buffer's end and yield all c.want bytes, so even the case that expects nothing would fail.
    uint32_t got = 12345;
    EXPECT_EQ(VarnSocketRecv(&buffer[0], &got, &sock.s, c.want, c.timeoutMs), c.expected) << c.name;
    EXPECT_EQ(buffer.substr(0, got), c.bytes) << c.name;
    EXPECT_EQ(sock.s.state, c.stateAfter) << c.name;
  }
}

TEST(SocketRecv, TimeOutZeroTakesOnlyWhatIsWaiting) {
  // Shared with the server's script, hence atomic, and declared before the server so that it
  // outlives it.
  std::atomic<bool> sent{false};
  Server server({[&](Conn& c) {
    c.Send("ready");
    sent = true;
    c.WaitForClose();
  }});
  Sock sock;
  VarnNetAddr remote = server.Addr();
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0);
  char buffer[100];
  uint32_t got = 0;
  while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag says the bytes were handed to the server's socket, not that they have reached this
  // one. Polling for input closes that gap, since a receive with a time-out of 0 would not wait
  // for them.
  pollfd p = {static_cast<int>(sock.s.handle), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, loopback::kWaitMs), 1) << "the bytes are waiting";
  ASSERT_EQ(VarnSocketRecv(buffer, &got, &sock.s, sizeof buffer, 0), 0);
  EXPECT_EQ(std::string(buffer, got), "ready");
  // Nothing is waiting now, and the peer is still open. That gives success with a count of 0,
  // which a caller must not take for the end of the connection.
  ASSERT_EQ(VarnSocketRecv(buffer, &got, &sock.s, sizeof buffer, 0), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(sock.s.state, VARN_SOCKET_READY);
}

TEST(SocketSendRecv, RefuseBadArgumentsAndClosedSockets) {
  Server server({[](Conn& c) { c.WaitForClose(); }});
  Sock sock;
  VarnNetAddr remote = server.Addr();
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0);
  char b[8];
  uint32_t n = 99;
  // A length of 0 is refused and not treated as an empty send. The count goes from 99 to 0 even
  // so.
  EXPECT_EQ(VarnSocketSend(&sock.s, &n, "abc", 0), VARN_SOCKET_EARG);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(VarnSocketSend(&sock.s, &n, nullptr, 3), VARN_SOCKET_EARG);
  EXPECT_EQ(VarnSocketSend(&sock.s, nullptr, "abc", 3), VARN_SOCKET_EARG);
  EXPECT_EQ(VarnSocketSend(nullptr, &n, "abc", 3), VARN_SOCKET_EARG);
  EXPECT_EQ(VarnSocketRecv(b, &n, &sock.s, 0, 10), VARN_SOCKET_EARG);
  EXPECT_EQ(VarnSocketRecv(nullptr, &n, &sock.s, 8, 10), VARN_SOCKET_EARG);
  EXPECT_EQ(VarnSocketRecv(b, nullptr, &sock.s, 8, 10), VARN_SOCKET_EARG);
  EXPECT_EQ(VarnSocketRecv(b, &n, nullptr, 8, 10), VARN_SOCKET_EARG);
  // None of these touched the connection.
  EXPECT_EQ(sock.s.state, VARN_SOCKET_READY);

  EXPECT_EQ(VarnSocketClose(&sock.s), 0);
  EXPECT_EQ(sock.s.state, VARN_SOCKET_CLOSED);
  // Closing a closed record succeeds, which lets the Sock destructor run after an explicit close.
  EXPECT_EQ(VarnSocketClose(&sock.s), 0);
  EXPECT_EQ(VarnSocketClose(nullptr), VARN_SOCKET_EARG);
  // The arguments are valid in these two calls, so the error can come only from the closed state.
  EXPECT_EQ(VarnSocketSend(&sock.s, &n, "abc", 3), VARN_SOCKET_ENOTCONN);
  EXPECT_EQ(VarnSocketRecv(b, &n, &sock.s, 8, 10), VARN_SOCKET_ENOTCONN);
}

TEST(SocketSend, BrokenConnectionClosesTheSocketWithoutSigpipe) {
  // With the default disposition a SIGPIPE would end this test program.
  struct sigaction old, dfl{};
  dfl.sa_handler = SIG_DFL;
  // The disposition belongs to the whole process, so the old one is kept and put back at the end
  // for the tests that follow.
  sigaction(SIGPIPE, &dfl, &old);
  // The peer closes; the first send draws its reset, the next meets a broken pipe.
  Server server({[](Conn&) {}});
  Sock sock;
  VarnNetAddr remote = server.Addr();
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0);
  server.Received();
  std::string block(65536, 'z');
  uint32_t sent = 0;
  int rc = 0;
  // The first sends may succeed, because the data enters the local buffer before the peer's reset
  // arrives. The loop goes on until a send fails, with a limit of 100 blocks, or 6,553,600 bytes.
  for (int i = 0; i < 100 && rc == 0; i++) rc = VarnSocketSend(&sock.s, &sent, block.data(), 65536);
  // A send reports the broken connection as ENOTCONN, whereas a receive that meets a reset reports
  // ESYSTEM.
  EXPECT_EQ(rc, VARN_SOCKET_ENOTCONN);
  EXPECT_EQ(sock.s.state, VARN_SOCKET_CLOSED);
  // A closed record may be opened again.
  Server again({[](Conn& c) { c.Send("hi"); }});
  VarnNetAddr remote2 = again.Addr();
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote2, nullptr, VARN_SOCKET_STREAM), 0);
  char b[2];
  // Asks for exactly the two bytes sent. One more would run into the peer's close and give
  // ENOTCONN.
  EXPECT_EQ(VarnSocketRecv(b, &sent, &sock.s, 2, 5000), 0);
  EXPECT_EQ(sent, 2u);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketSend, LargeBlockGoesOutWhole) {
  // 8,388,608 bytes, meant to be more than the socket buffers take at once, so the send has to
  // continue after partial writes while the server reads.
  const size_t size = 8 << 20;
  std::atomic<size_t> count{0};
  Server server({[&](Conn& c) {
    while (c.received.size() < size && c.ReadSome()) {
    }
    count = c.received.size();
  }});
  Sock sock;
  VarnNetAddr remote = server.Addr();
  ASSERT_EQ(VarnSocketOpen(&sock.s, &remote, nullptr, VARN_SOCKET_STREAM), 0);
  std::string block(size, 'q');
  uint32_t sent = 0;
  EXPECT_EQ(VarnSocketSend(&sock.s, &sent, block.data(), size), 0);
  EXPECT_EQ(sent, size);
  // The script stores its count after its last read, so the server is waited on before the
  // comparison.
  server.Received();
  EXPECT_EQ(count, size);
}

TEST(HostLookup, FillsRecordsInResolverOrder) {
  VarnNetAddr a[4];
  // The pattern makes untouched records recognisable, and shows that the port of 0 below was
  // written by the lookup.
  memset(a, 0xAA, sizeof a);
  ASSERT_EQ(VarnHostLookup(a, 1, "127.0.0.1"), 1);
  EXPECT_EQ(a[0].type, 4u);
  EXPECT_EQ(a[0].address.ipv4, 0x7F000001u);
  EXPECT_EQ(a[0].port, 0);
  EXPECT_EQ(memcmp(&a[1], std::string(sizeof a[1], '\xAA').data(), sizeof a[1]), 0)
      << "only the requested count is written";

  // The octets 10, 20, 30 and 40 are 0A, 14, 1E and 28 in hexadecimal.
  ASSERT_EQ(VarnHostLookup(a, 1, "10.20.30.40"), 1);
  EXPECT_EQ(a[0].address.ipv4, 0x0A141E28u);

  // There is room for four records, but one address must give one record and no duplicates.
  // Written out, it is 2001:0db8:0:0 for hi and 0:0:0102:0304 for lo.
  ASSERT_EQ(VarnHostLookup(a, 4, "2001:db8::102:304"), 1);
  EXPECT_EQ(a[0].type, 6u);
  EXPECT_EQ(a[0].address.ipv6.hi, 0x20010DB800000000ull);
  EXPECT_EQ(a[0].address.ipv6.lo, 0x0000000001020304ull);
  EXPECT_EQ(a[0].port, 0);

  // A machine may map this name to IPv4, IPv6 or both, so the exact count is left open.
  EXPECT_GE(VarnHostLookup(a, 4, "localhost"), 1);
  // The .invalid domain is reserved and never resolves. An unknown name, no room and null
  // arguments all give 0, the number of records filled, and not a negative error.
  EXPECT_EQ(VarnHostLookup(a, 4, "no-such-host.invalid"), 0);
  EXPECT_EQ(VarnHostLookup(a, 0, "127.0.0.1"), 0);
  EXPECT_EQ(VarnHostLookup(a, 1, nullptr), 0);
  EXPECT_EQ(VarnHostLookup(nullptr, 1, "127.0.0.1"), 0);
  // Here 0 means success, unlike the lookups above, where it means no address.
  EXPECT_EQ(VarnNetStart(), 0);
}

}  // namespace
