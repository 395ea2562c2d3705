// The packet exchange over HTTP against a loopback server: what is posted, which replies are
// taken, the kept connection and its reads.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "client/exchange.h"
#include "lib/http.h"
#include "tests/proto_support.h"

using proto::Answer;
using proto::HttpResponse;

namespace {

class ExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    proto::UseStandardMachine();
    proto::UseSettings(0, 0);
  }
};

// One server answer to an 8-byte exchange and what the exchange makes of it.
struct ReplyCase {
  const char* name;
  std::string response;
  int result;
  // Compared as 8 bytes, the size of the reply area, and only when the exchange succeeds.
  std::string reply;  // what the reply area holds on success
  const char* logLine;
};

TEST_F(ExchangeTest, RepliesAreTakenWholeAfterAtMostOneStrayLineEnd) {
  // Only CR LF in that order is dropped: 10 bytes are sent and the last 8 are the reply. LF CR
  // counts as data, and the log shows its bytes 0A 0D as one number, second byte first: 0D0A. The
  // short reply is posted successfully but brings 5 of 8 bytes, so the exchange still fails.
  const ReplyCase cases[] = {
      {"plain reply", HttpResponse(200, "ABCDEFGH"), 0, "ABCDEFGH", "Posted data.\n"},
      {"CR LF in front is dropped", HttpResponse(200, "\r\nABCDEFGH"), 0, "ABCDEFGH",
       "CliHTTPRecv: Got extra CRLF, ignoring\n"},
      {"other first bytes are kept", HttpResponse(200, "\n\rABCDEF"), 0, "\n\rABCDEF",
       "Initial: 0D0A; "},
      {"status 100 counts as 200", "HTTP/1.1 100 Continue\r\n\r\nABCDEFGH", 0, "ABCDEFGH",
       "Posted data.\n"},
      {"status 404", HttpResponse(404, "ABCDEFGH"), -1, "",
       "- Couldn't send HTTP request to server\n"},
      {"short reply", HttpResponse(200, "ABCDE"), -1, "", "Posted data.\n"},
      {"no response at all", "", -1, "", "- Couldn't send HTTP request to server\n"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Server server({Answer(c.response)});
    const std::string request = "REQUEST-BYTES";
    char reply[8] = {};
    proto::LogCapture log;
    int result =
        ExchangePacket("127.0.0.1", server.port(), request.data(),
                       static_cast<uint32_t>(request.size()), reply, sizeof reply, 0, nullptr);
    std::string text = log.Take();
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(reply, sizeof reply), c.reply);
    }
    EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
    // The port appears in the logged address but not in the request line checked below.
    EXPECT_NE(text.find("Connecting to http://127.0.0.1:" + std::to_string(server.port()) + "/\n"),
              std::string::npos);

    std::string received = server.Received().at(0);
    // rfind from position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(received.rfind("POST http://127.0.0.1/ HTTP/1.1\r\n", 0), 0u) << received;
    EXPECT_EQ(proto::BodyOf(received), request);
  }
}

TEST_F(ExchangeTest, RefusedStatusIsShownInTheLog) {
  loopback::Server server({Answer(HttpResponse(503, ""))});
  char reply[8];
  proto::LogCapture log;
  EXPECT_EQ(ExchangePacket("127.0.0.1", server.port(), "x", 1, reply, sizeof reply, 0, nullptr),
            -1);
  EXPECT_NE(log.Take().find("  (Got status 503)\n"), std::string::npos);
}

TEST_F(ExchangeTest, UnreachableServerFails) {
  proto::ClosedPort closed;
  char reply[8];
  EXPECT_EQ(ExchangePacket("127.0.0.1", closed.port(), "x", 1, reply, sizeof reply, 0, nullptr),
            -1);
}

// A handler that answers and then notes whether the client closed the connection.
loopback::Handler AnswerAndWatch(const std::string& response, bool* closedByClient) {
  // The response is copied into the handler, which runs after this function has returned. The flag
  // is held by pointer and must outlive the server.
  return [response, closedByClient](loopback::Conn& c) {
    c.ReadRequest();
    c.Send(response);
    pollfd p = {c.fd, POLLIN, 0};
    char byte;
    // An orderly close reads as 0; a close with unread data as a reset.
    *closedByClient = poll(&p, 1, loopback::kWaitMs) > 0 && recv(c.fd, &byte, 1, 0) <= 0;
  };
}

TEST_F(ExchangeTest, KeptConnectionWithoutARecordFailsAndIsClosed) {
  bool closedByClient = false;
  loopback::Server server(
      {AnswerAndWatch(HttpResponse(200, "ABCDEFGH" + std::string(50, 'p')), &closedByClient)});
  char reply[8];
  // The caller asks to keep the connection but passes no record to hold it. Even a complete reply
  // with status 200 is then a failure, and the connection must be closed because nobody could
  // close it later.
  EXPECT_EQ(ExchangePacket("127.0.0.1", server.port(), "x", 1, reply, sizeof reply, 1, nullptr),
            -1);
  // The result is not used. The call makes sure the handler is through before the flag it writes
  // is read.
  server.Received();
  EXPECT_TRUE(closedByClient);
}

// A payload that follows the reply on the kept connection, and what reading it gives.
struct PayloadCase {
  const char* name;
  std::string body;  // reply and payload as sent
  uint32_t contentLength;
  uint32_t want;  // bytes doReadBytes asks for
  int result;
  bool cut;  // the server closes after sending the body
};

TEST_F(ExchangeTest, KeptConnectionDeliversThePayloadAndIsClosedAfterwards) {
  const std::string payload(1000, 'p');
  // The length 1008 is the 8-byte reply plus 1000 bytes of payload. In the cut row the header
  // still promises 1008 while only 108 arrive, so the exchange succeeds and the read after it
  // fails.
  const PayloadCase cases[] = {
      {"whole payload", "ABCDEFGH" + payload, 1008, 1000, 0, false},
      {"cut after 100 of 1000 bytes", "ABCDEFGH" + payload.substr(0, 100), 1008, 1000, -1, true},
      {"only dropped", "ABCDEFGH" + payload, 1008, 0, 0, false},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool closedByClient = false;
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.contentLength) +
                           "\r\n\r\n" + c.body;
    // In the cut row the server closes first, so there is no close by the client to watch for. The
    // last check of the loop allows for that.
    loopback::Server server({c.cut ? Answer(response) : AnswerAndWatch(response, &closedByClient)});
    char reply[8];
    // The exchange has to fill in both fields, so the record goes in with an unrelated kind and no
    // handle.
    ServerConnection connection = {7, nullptr};
    ASSERT_EQ(
        ExchangePacket("127.0.0.1", server.port(), "x", 1, reply, sizeof reply, 1, &connection), 0);
    EXPECT_EQ(connection.kind, SERVER_CONNECTION_HTTP);
    ASSERT_NE(connection.handle, nullptr);

    std::string buffer(c.want, '\0');
    // Asking for 0 bytes with no buffer is the way to give up a payload: nothing is read and the
    // connection is closed. The last argument 0 closes it after this read, whether the read
    // succeeds or fails.
    EXPECT_EQ(doReadBytes(&connection, c.want ? &buffer[0] : nullptr, c.want, 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(buffer, payload.substr(0, c.want));
    }
    EXPECT_EQ(connection.handle, nullptr);
    server.Received();
    EXPECT_TRUE(closedByClient || c.cut);
  }
}

TEST_F(ExchangeTest, KeptConnectionStaysOpenBetweenReads) {
  loopback::Server server({Answer(HttpResponse(200, "ABCDEFGH0123456789"))});
  char reply[8];
  ServerConnection connection = {0, nullptr};
  ASSERT_EQ(ExchangePacket("127.0.0.1", server.port(), "x", 1, reply, 8, 1, &connection), 0);
  char part[8];
  // The last argument 1 keeps the connection for another read. Of the 10 bytes behind the reply
  // this takes 4.
  ASSERT_EQ(doReadBytes(&connection, part, 4, 1), 0);
  EXPECT_EQ(std::string(part, 4), "0123");
  EXPECT_NE(connection.handle, nullptr);
  // A read that cannot be filled fails as a whole and closes the connection.
  EXPECT_EQ(doReadBytes(&connection, part, 7, 0), -1);  // only 6 are left
  EXPECT_EQ(connection.handle, nullptr);
}

TEST_F(ExchangeTest, ReadsOnBadConnectionRecordsFailWithTheirMessage) {
  VarnHTTP http = {};
  struct Case {
    ServerConnection* connection;
    const char* message;
  };
  ServerConnection otherKind = {1, &http};
  ServerConnection noHandle = {SERVER_CONNECTION_HTTP, nullptr};
  const Case cases[] = {
      {nullptr, "Empty connection\n"},
      {&otherKind, "Bad connection type received by doReadBytes\n"},
      {&noHandle, "Connection not vaild for doReadBytes\n"},
  };
  for (const Case& c : cases) {
    char buffer[4];
    proto::LogCapture log;
    EXPECT_EQ(doReadBytes(c.connection, buffer, sizeof buffer, 0), -1);
    EXPECT_NE(log.Take().find(c.message), std::string::npos) << c.message;
  }
  // A record of another kind is refused without being touched: its handle may not be an HTTP
  // connection, so it is neither closed nor cleared.
  EXPECT_EQ(otherKind.handle, &http);
  EXPECT_EQ(otherKind.kind, 1u);
}

}  // namespace
