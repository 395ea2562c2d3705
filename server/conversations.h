// The server side of the packet conversations: user ID and assignment requests (assignment
// server), work requests and results (work server), and results handed to a collection server.
// Each conversation's database work is one savepoint of a transaction that the conversations
// arriving together share, and each is answered only once that transaction is committed.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "server/settings.h"
#include "server/store.h"

// One of the slowest conversations since the server started, for the operator page.
struct SlowConversation {
  int64_t ms;    // from the request's first byte to its answer
  int64_t when;  // seconds since 1970 when it was answered
  char peer[16];
  char asked[12];
  uint32_t answer;
  int status;
  int64_t unit;
};
constexpr int SERVER_SLOWEST = 10;

// The state all conversations share.
struct ServerContext {
  const ServerSettings* settings;
  Store* store;
  std::atomic<uint32_t> nextWorkServer;           // round robin over the configured work servers
  std::mutex slowLock;                            // guards `slowest`
  SlowConversation slowest[SERVER_SLOWEST] = {};  // slowest first; ms 0 marks an empty place
};

// Where a conversation arrived and what it was about, for its log line.
struct Conversation {
  uint32_t roles;         // of the listener it arrived on
  uint32_t localAddress;  // IPv4 the client reached, host order
  uint16_t localPort;
  const char* peer;  // the client's address as text
  // Filled by AnswerPacket:
  const char* asked;  // "userid", "assign", "work", "result", "collect", or "?"
  uint64_t userId;    // as the client gave it, 0 when unknown
  uint32_t machineId;
  uint32_t answer;   // packet answer type (400, 404, ...; 200 for work), 0 when none
  int64_t unit;      // the unit concerned, or -1
  char reason[256];  // why a result was refused or could not be judged, when that is known
  // A work answer of a unit larger than PAYLOAD_INLINE_MAX: the unit whose bytes follow the
  // reply (read from the database as they are sent), and their length; -1 when the reply is
  // the whole answer.
  int64_t payloadUnit;
  uint64_t payloadLength;
};

// Units up to this size go out from memory; larger ones from the database in pieces.
constexpr uint64_t PAYLOAD_INLINE_MAX = 65536;

// Answers one POST body. Returns the HTTP status: 200 with the reply packet in `reply` (followed
// by the unit `conversation->payloadUnit` names, when it names one), or
// another status with a short explanation in `reply` (a body that is no packet, or a packet
// this listener does not take, or a database failure).
int AnswerPacket(ServerContext* context, Conversation* conversation, const std::string& body,
                 std::string* reply);
