// The server side of the packet conversations: user ID and assignment requests (assignment
// server), work requests and results (work server), and results handed to a collection server.
// Each conversation's database work is one savepoint of a transaction that the conversations
// arriving together share, and each is answered only once that transaction is committed.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/settings.h"
#include "server/store.h"
#include "server/trust.h"

struct Forwarder;
struct Verifier;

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
  std::atomic<uint32_t> nextWorkServer;           // round robin over the work servers named
  std::mutex slowLock;                            // guards `slowest`
  SlowConversation slowest[SERVER_SLOWEST] = {};  // slowest first; ms 0 marks an empty place
  TrustKey key;                                   // the project's key, when one is set
  RateLimiter userIdRate, workRate, collectRate;
  std::atomic<uint64_t> rateRefused;  // requests refused for their address's rate
  Forwarder* forwarder;               // sends collected results on; null: none
  Verifier* verifier;                 // runs a share of the results again; null: none
  // The work servers of this database alive at the last heartbeat, as address << 16 | port.
  std::mutex liveLock;
  std::vector<uint64_t> live;
};

// Readies the context for `settings` and `store`: 0, or -1 after a message on standard error.
int ServerContextStart(ServerContext* context, const ServerSettings* settings, Store* store);

// Where a conversation arrived and what it was about, for its log line.
struct Conversation {
  uint32_t roles;         // of the listener it arrived on
  uint32_t localAddress;  // IPv4 the client reached, host order
  uint16_t localPort;
  const char* peer;      // the client's address as text
  uint32_t peerAddress;  // the same, IPv4 in host order (0 when not IPv4)
  // Filled by AnswerPacket:
  const char* asked;  // "userid", "assign", "work", "result", "collect", or "?"
  uint64_t userId;    // as the client gave it, 0 when unknown
  uint32_t machineId;
  uint32_t answer;   // packet answer type (400, 404, ...; 200 for work), 0 when none
  int64_t unit;      // the unit concerned, or -1
  char reason[256];  // why it was refused, or credited to nobody, when that is known
  const char* path;  // of a GET, for the log
  int forwarded;     // a collection server of the project sent it on (signed)
  // A work answer of a unit larger than PAYLOAD_INLINE_MAX: the unit whose bytes follow the
  // reply (read from the database as they are sent), and their length; -1 when the reply is
  // the whole answer.
  int64_t payloadUnit;
  uint64_t payloadLength;
};

// Units up to this size go out from memory; larger ones from the database in pieces.
constexpr uint64_t PAYLOAD_INLINE_MAX = 65536;

// Every this many seconds a server marks its work listeners alive in the database and reads
// which work servers are alive: a fifth of the time after which a silent one is not named.
uint32_t HeartbeatSeconds(const ServerSettings* settings);
// One heartbeat: marks the work listeners among `listeners` (those on an address of their own)
// alive, or with `alive` 0 removes their marks (a server that stops is not named from then on),
// and reads the work servers alive for the assignments. 0, or -1 when the database failed.
int Heartbeat(ServerContext* context, const ServerListener* listeners, uint32_t count, int alive);

// Answers a result a collection server forwarded (POST /forward: the client's packet, then the
// project key's signature of it), as the work server answers the client's own upload. Returns
// the HTTP status as AnswerPacket does; 403 when the signature does not hold.
int AnswerForwarded(ServerContext* context, Conversation* conversation, const std::string& body,
                    std::string* reply);

// The protocol's word for an answer type ("accepted" for 400, ...), or "" for none.
const char* AnswerWord(uint32_t answer);
// Notes a refusal's reason in the database for the operator (not for rate refusals, which are
// counted in memory so that a flood costs no writes): 0, or -1.
int RecordRefusal(ServerContext* context, const Conversation& conversation);

// Answers one POST body. Returns the HTTP status: 200 with the reply packet in `reply` (followed
// by the unit `conversation->payloadUnit` names, when it names one), or
// another status with a short explanation in `reply` (a body that is no packet, or a packet
// this listener does not take, or a database failure).
int AnswerPacket(ServerContext* context, Conversation* conversation, const std::string& body,
                 std::string* reply);
