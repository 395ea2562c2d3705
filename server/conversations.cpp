// The packet conversations over the database.
#include "server/conversations.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "lib/os_file.h"
#include "protocol/packet.h"
#include "server/forward.h"
#include "server/units.h"
#include "server/verify.h"

namespace {

constexpr int HTTP_OK = 200;
constexpr int HTTP_BAD_REQUEST = 400;
constexpr int HTTP_FORBIDDEN = 403;
constexpr int HTTP_NOT_FOUND = 404;
constexpr int HTTP_UNAVAILABLE = 503;

// Assignment states.
constexpr int ASSIGNMENT_OUT = 0;
constexpr int ASSIGNMENT_RETURNED = 1;
constexpr int ASSIGNMENT_EXPIRED = 2;
constexpr int ASSIGNMENT_REPLACED = 3;  // out, but refused once, so a further copy went out

// Result states.
constexpr int RESULT_WAITING = 0;
// Stored in results.state. A waiting or disputed result can still be credited when a later copy
// agrees with it.
constexpr int RESULT_CREDITED = 1;
constexpr int RESULT_DISPUTED = 2;

// Unit states (`done`).
constexpr int UNIT_OPEN = 0;
constexpr int UNIT_SET_ASIDE = 2;  // its results never agreed within the dispute cap

// Machine IDs a client may have.
constexpr uint32_t MACHINE_ID_FIRST = 1;
constexpr uint32_t MACHINE_ID_LAST = 16;

// What a conversation was refused for, or why its result is credited to nobody.
const char* const WHY_NOT_ISSUED = "user ID not issued by this project";
const char* const WHY_MACHINE_ID = "machine ID outside 1 to 16";
const char* const WHY_QUOTA = "machine holds its quota of units";
const char* const WHY_RATE = "address over its rate";
const char* const WHY_NO_PASSKEY = "name bound to a passkey, none given";
const char* const WHY_WRONG_PASSKEY = "wrong passkey for the name";

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A fixed text field as text: up to its first NUL.
std::string FieldText(const char* field, size_t width) {
  // strnlen keeps the read inside the field when a client filled it without a NUL.
  return std::string(field, strnlen(field, width));
}

// Copies as much of `text` as fits into a NUL-terminated field of `width` bytes.
void CopyText(char* field, size_t width, const char* text) {
  // `width` must be at least 1. Longer text is cut, unlike in PacketCopyText, and bytes after the
  // NUL are not cleared, so callers zero the record first.
  size_t length = strnlen(text, width - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

// Leaves conversation->answer at the 0 set by AnswerPacket, which marks a conversation that got no
// packet in reply.
int Refuse(std::string* reply, int status, const char* why) {
  reply->assign(why);
  reply->push_back('\n');
  return status;
}

// Sets the conversation's reason (for the log and the operator).
void Because(Conversation* conversation, const char* reason) {
  snprintf(conversation->reason, sizeof conversation->reason, "%s", reason);
}

// A refusal for the address's rate: 503, which the client takes for a busy server.
int RefuseRate(ServerContext* context, Conversation* conversation, std::string* reply) {
  context->rateRefused++;
  Because(conversation, WHY_RATE);
  return Refuse(reply, HTTP_UNAVAILABLE, "too many requests from this address; try later");
}

// Whether the header's client ID names a machine of a user ID this project issued: 1, 0 with
// the reason, or -1 when the database failed. Runs on the database thread.
int Issued(ServerContext* context, Store* store, uint64_t clientId, uint32_t machineId,
           const char** reason) {
  if (machineId < MACHINE_ID_FIRST || machineId > MACHINE_ID_LAST) {
    *reason = WHY_MACHINE_ID;
    return 0;
  }
  uint64_t userId = clientId - machineId;
  *reason = WHY_NOT_ISSUED;
  if ((userId & 0x1F) != 0 || userId == 0 || (userId >> 63) != 0) return 0;
  if (TrustUserIdTagged(&context->key, userId)) return 1;
  Query query;
  QueryPrepare(&query, store, "SELECT 1 FROM users WHERE id = ?");
  QueryInt(&query, 1, static_cast<int64_t>(userId));
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step < 0 ? -1 : step;
}

// ---- passkeys ----

// What the passkey of a conversation says of its name.
enum PasskeyVerdict {
  PASSKEY_UNBOUND,  // the name has no passkey and none came: credit by name
  PASSKEY_GOOD,     // the name's passkey (or the one it was bound with just now)
  PASSKEY_NONE,     // the name is bound and no passkey came
  PASSKEY_WRONG,    // the name is bound to another passkey
};

struct PasskeyWork {
  const std::string* name;
  const std::string* hash;  // to bind with, or null to look up only
  std::string bound;        // the name's hash, empty when unbound
};

int BindPasskey(Store* store, void* arg) {
  PasskeyWork* work = static_cast<PasskeyWork*>(arg);
  Query query;
  if (work->hash != nullptr) {
    QueryPrepare(&query, store,
                 "INSERT INTO passkeys(name, hash, bound) VALUES(?, ?, ?) ON CONFLICT DO NOTHING");
    QueryText(&query, 1, work->name->c_str());
    QueryText(&query, 2, work->hash->c_str());
    QueryInt(&query, 3, time(nullptr));
    int step = QueryStep(&query);
    QueryEnd(&query);
    if (step != 0) return -1;
  }
  QueryPrepare(&query, store, "SELECT hash FROM passkeys WHERE name = ?");
  QueryText(&query, 1, work->name->c_str());
  int step = QueryStep(&query);
  work->bound = step == 1 ? QueryColumnText(&query, 0) : std::string();
  QueryEnd(&query);
  return step < 0 ? -1 : 0;
}

// The verdict on a conversation that carries a passkey for `name`, binding the name when it is
// free: the password hash runs here, outside the database thread. -1 when the database failed.
int JudgePasskey(ServerContext* context, const std::string& name, const char* passkey) {
  PasskeyWork work = {&name, nullptr, std::string()};
  if (StoreRun(context->store, BindPasskey, &work) != 0) return -1;
  if (work.bound.empty()) {
    std::string hash;
    if (PasskeyHash(passkey, &hash) != 0) return -1;
    work.hash = &hash;
    if (StoreRun(context->store, BindPasskey, &work) != 0) return -1;
    if (work.bound == hash) return PASSKEY_GOOD;
  }
  return PasskeyMatches(work.bound, passkey) ? PASSKEY_GOOD : PASSKEY_WRONG;
}

// For a conversation without a passkey: whether `name` is bound (PASSKEY_NONE) or not
// (PASSKEY_UNBOUND), or -1. Runs on the database thread.
int NameBound(Store* store, const std::string& name) {
  Query query;
  QueryPrepare(&query, store, "SELECT 1 FROM passkeys WHERE name = ?");
  QueryText(&query, 1, name.c_str());
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step < 0 ? -1 : step == 1 ? PASSKEY_NONE : PASSKEY_UNBOUND;
}

// The answer header of a result conversation: the type alone matters to the client.
int ResultAnswer(Conversation* conversation, std::string* reply, uint32_t type) {
  // Everything but the type is sent as zero. The type is big-endian in the received form.
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.type = type;
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(header, image, PACKET_RECEIVED);
  reply->assign(reinterpret_cast<char*>(image), sizeof image);
  conversation->answer = type;
  return HTTP_OK;
}

// ---- assignment server ----

// A user ID for an installation: found again by its UUID, or new.
struct UserIdWork {
  ServerContext* context;
  // Carries the input and the result through the single pointer that StoreRun passes to its
  // callback. The request is borrowed and must outlive the call.
  const AssignmentServerRequest* request;
  std::string uuid;  // empty when the request carries none
  int64_t id;
};

int IssueUserId(Store* store, void* arg) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  UserIdWork* work = static_cast<UserIdWork*>(arg);
  const AssignmentServerRequest& request = *work->request;
  work->id = 0;
  // The same installation asking again (its first answer was lost) gets the same ID.
  if (!work->uuid.empty()) {
    Query query;
    QueryPrepare(&query, store, "SELECT id FROM users WHERE uuid = ?");
    QueryBlob(&query, 1, work->uuid.data(), work->uuid.size());
    if (QueryStep(&query) == 1) work->id = QueryColumnInt(&query, 0);
    QueryEnd(&query);
  }
  // New IDs leave the low five bits clear, so that ID + machine ID (1 to 16) names one machine.
  for (int attempt = 0; work->id == 0 && attempt < 8; attempt++) {
    int64_t candidate = static_cast<int64_t>(TrustMakeUserId(&work->context->key, random()));
    if (candidate == 0) continue;
    Query query;
    QueryPrepare(&query, store,
                 "INSERT INTO users(id, uuid, name, team, issued) VALUES(?,?,?,?,?) "
                 "ON CONFLICT DO NOTHING");
    QueryInt(&query, 1, candidate);
    if (!work->uuid.empty())
      QueryBlob(&query, 2, work->uuid.data(), work->uuid.size());
    else
      QueryNull(&query, 2);
    QueryText(&query, 3, FieldText(request.userName, sizeof request.userName).c_str());
    QueryText(&query, 4, FieldText(request.team, sizeof request.team).c_str());
    QueryInt(&query, 5, time(nullptr));
    if (QueryStep(&query) == 0 && QueryChanges(&query) == 1) work->id = candidate;
    QueryEnd(&query);
  }
  return work->id != 0 ? 0 : -1;
}

int AnswerUserId(ServerContext* context, Conversation* conversation,
                 const AssignmentServerRequest& request, std::string* reply) {
  conversation->asked = "userid";
  if (!RateAllow(&context->userIdRate, conversation->peerAddress, context->settings->userIdRate,
                 NowMs()))
    return RefuseRate(context, conversation, reply);
  UserIdWork work;
  work.context = context;
  work.request = &request;
  work.uuid.assign(reinterpret_cast<const char*>(request.machineUuid), sizeof request.machineUuid);
  if (work.uuid == std::string(sizeof request.machineUuid, '\0')) work.uuid.clear();
  if (StoreRun(context->store, IssueUserId, &work) != 0)
    return Refuse(reply, HTTP_UNAVAILABLE, "cannot issue a user ID now");
  UserIdReply answer;
  answer.userId = static_cast<uint64_t>(work.id);
  uint8_t image[USERID_REPLY_SIZE];
  WriteUserIdReply(answer, image);
  reply->assign(reinterpret_cast<char*>(image), sizeof image);
  conversation->userId = answer.userId;
  conversation->answer = HTTP_OK;
  return HTTP_OK;
}

// The work servers an assignment on `port` may name (a client sends its work request to the
// port of the assignment server): of the configured ones, those alive in the database, or all
// of them when none is (each may keep a database of its own); without configured ones, those
// alive; none: this server.
std::vector<uint32_t> NamedWorkServers(ServerContext* context, uint16_t port) {
  const ServerSettings* settings = context->settings;
  std::vector<uint32_t> alive;
  {
    std::lock_guard<std::mutex> hold(context->liveLock);
    for (uint64_t mark : context->live)
      if ((mark & 0xFFFF) == port) alive.push_back(static_cast<uint32_t>(mark >> 16));
  }
  if (settings->workServerCount == 0) return alive;
  std::vector<uint32_t> named;
  for (uint32_t i = 0; i < settings->workServerCount; i++)
    for (uint32_t address : alive)
      if (address == settings->workServers[i]) named.push_back(address);
  if (named.empty())
    named.assign(settings->workServers, settings->workServers + settings->workServerCount);
  return named;
}

struct KnownWork {
  ServerContext* context;
  uint64_t userId;
  const char* reason;
  int issued;
};

int CheckUserId(Store* store, void* arg) {
  KnownWork* work = static_cast<KnownWork*>(arg);
  // Any machine ID of the user will do: the assignment request carries none.
  work->issued = Issued(work->context, store, work->userId + 1, 1, &work->reason);
  return work->issued < 0 ? -1 : 0;
}

int AnswerAssignment(ServerContext* context, Conversation* conversation,
                     const AssignmentServerRequest& request, std::string* reply) {
  const ServerSettings* settings = context->settings;
  conversation->asked = "assign";
  conversation->userId = request.userId;
  KnownWork known = {context, request.userId, nullptr, 0};
  if (StoreRun(context->store, CheckUserId, &known) != 0)
    return Refuse(reply, HTTP_UNAVAILABLE, "no assignment can be made now");
  // The first passkey that comes for a name binds it.
  if (known.issued == 1 && PasskeyCarried(request.passkey)) {
    std::string name = FieldText(request.userName, sizeof request.userName);
    int verdict = JudgePasskey(context, name, request.passkey);
    if (verdict < 0) return Refuse(reply, HTTP_UNAVAILABLE, "no assignment can be made now");
    if (verdict == PASSKEY_WRONG) Because(conversation, WHY_WRONG_PASSKEY);
  }
  AssignmentReply answer;
  memset(&answer, 0, sizeof answer);
  answer.workServer = conversation->localAddress;
  std::vector<uint32_t> named = NamedWorkServers(context, conversation->localPort);
  if (known.issued != 1) {
    // A stranger is told that no work server is free, as the protocol says it.
    Because(conversation, known.reason);
    answer.workServer = 0;
  } else if (!named.empty()) {
    uint32_t turn = context->nextWorkServer.fetch_add(1);
    answer.workServer = named[turn % named.size()];
  }
  // The core location is text of at most 127 characters: its last byte, the download flags,
  // stays 0.
  char location[SERVER_TEXT_SIZE];
  if (settings->coreLocation[0] != '\0') {
    snprintf(location, sizeof location, "%s", settings->coreLocation);
  } else {
    char address[32];
    FormatIPv4(address, sizeof address, conversation->localAddress);
    snprintf(location, sizeof location, "%s:%u/cores", address, conversation->localPort);
  }
  CopyText(answer.coreLocation, sizeof answer.coreLocation - 1, location);
  CopyText(answer.news, sizeof answer.news, settings->news);
  answer.answer = AssignmentAnswer(request.challenge);
  uint8_t image[ASSIGNMENT_REPLY_SIZE];
  WriteAssignmentReply(answer, image);
  reply->assign(reinterpret_cast<char*>(image), sizeof image);
  conversation->answer = HTTP_OK;
  return HTTP_OK;
}

// ---- work server ----

int64_t FindUnit(Store* store, const std::string& data);

// Copies whose deadline has passed go out again.
int ExpireOverdue(Store* store, int64_t now) {
  Query query;
  QueryPrepare(&query, store,
               "SELECT id, unit_id FROM assignments WHERE state = 0 AND deadline < ?");
  QueryInt(&query, 1, now);
  int step;
  int result = 0;
  while ((step = QueryStep(&query)) == 1) {
    // Another server on the same database may have swept this copy meanwhile: only the one
    // that changed its state sends the unit out again.
    Query update;
    QueryPrepare(&update, store, "UPDATE assignments SET state = 2 WHERE id = ? AND state = 0");
    QueryInt(&update, 1, QueryColumnInt(&query, 0));
    int swept = QueryStep(&update) == 0 ? static_cast<int>(QueryChanges(&update)) : -1;
    QueryEnd(&update);
    if (swept < 0) result = -1;
    if (swept != 1) continue;
    QueryPrepare(&update, store, "UPDATE units SET needed = needed + 1 WHERE id = ? AND done = 0");
    QueryInt(&update, 1, QueryColumnInt(&query, 1));
    if (QueryStep(&update) < 0) result = -1;
    QueryEnd(&update);
  }
  QueryEnd(&query);
  return step < 0 ? -1 : result;
}

// A copy of a unit for a machine: the unit chosen, or made, and the copy recorded.
struct WorkWork {
  ServerContext* context;
  Conversation* conversation;
  const WorkPacketHeader* request;
  int64_t unit;
  int64_t assignment;
  uint32_t coreType;  // of the unit handed out
  uint64_t length;    // of the unit's bytes
  std::string data;   // the bytes, when they are at most PAYLOAD_INLINE_MAX
  // A new unit of a command kind is made outside the database's thread: the first pass names
  // the kind and how many units of it there are, the second brings the unit made meanwhile.
  bool haveKind;
  UnitKind kind;
  bool needsUnit;
  int64_t madeBefore;
  std::string made;
  int refused;  // PKT_AUTH_FAILED or HTTP_UNAVAILABLE, 0 when a unit was handed out
};

// A unit of work server `server` (or of none, made before units had one; or of any, when it
// wants more than one copy, so that requesters of every work server of the database form its
// quorum) of a kind handed out now that still wants a copy and was never given to this machine,
// nor, when it wants more than one, to this user or (with `replica_prefix`) to an address of the
// same network; or a new one of this server: its id, or -1 (also when a command kind's unit is to
// be made first: `needsUnit`), with its length and (when they are at most PAYLOAD_INLINE_MAX;
// larger ones are read from the database as they are sent) its bytes. A new unit wants two
// copies unless replication is off or the machine has earned single copies.
int64_t ChooseUnit(WorkWork* work, uint32_t server, int64_t clientId, int64_t now) {
  ServerContext* context = work->context;
  Store* store = context->store;
  const ServerSettings* settings = context->settings;
  uint32_t peer = work->conversation->peerAddress;
  int64_t network = settings->replicaPrefix == 0 ? 0 : int64_t(1) << (32 - settings->replicaPrefix);
  Query query;
  // The list of core types is the server's own numbers.
  std::string sql =
      "SELECT u.id, length(d.data), CASE WHEN length(d.data) <= ? THEN d.data END, u.core_type "
      "FROM units u JOIN unit_data d ON d.unit_id = u.id WHERE u.done = 0 AND u.needed > 0 AND "
      "(u.work_server IN (0, ?) OR u.copies > 1) AND u.core_type IN (" +
      UnitKindTypes(context->settings) +
      ") AND NOT EXISTS "
      "(SELECT 1 FROM assignments a WHERE a.unit_id = u.id AND (a.client_id = ? OR "
      "(u.copies > 1 AND (a.client_id / 32 = ? OR (? > 0 AND a.peer / ? = ?))))) "
      "ORDER BY u.id LIMIT 1";
  QueryPrepare(&query, store, sql.c_str());
  QueryInt(&query, 1, static_cast<int64_t>(PAYLOAD_INLINE_MAX));
  QueryInt(&query, 2, server);
  QueryInt(&query, 3, clientId);
  QueryInt(&query, 4, clientId / 32);
  QueryInt(&query, 5, network);
  QueryInt(&query, 6, network > 0 ? network : 1);
  QueryInt(&query, 7, network > 0 ? peer / network : 0);
  int step = QueryStep(&query);
  int64_t unit = -1;
  work->data.clear();
  if (step == 1) {
    unit = QueryColumnInt(&query, 0);
    work->length = static_cast<uint64_t>(QueryColumnInt(&query, 1));
    if (work->length <= PAYLOAD_INLINE_MAX) work->data = QueryColumnText(&query, 2);
    work->coreType = static_cast<uint32_t>(QueryColumnInt(&query, 3));
  }
  QueryEnd(&query);
  if (step != 0) return unit;

  if (!work->haveKind) {
    work->kind = UnitKindForWork(context->settings);
    work->haveKind = true;
  }
  const UnitKind* kind = &work->kind;
  if (kind->commands != nullptr && work->made.empty()) {
    QueryPrepare(&query, store, "SELECT COUNT(*) FROM units WHERE core_type = ?");
    QueryInt(&query, 1, kind->coreType);
    step = QueryStep(&query);
    if (step == 1) work->madeBefore = QueryColumnInt(&query, 0);
    QueryEnd(&query);
    work->needsUnit = step == 1;
    return -1;
  }
  int64_t copies = 1;
  if (settings->replicate) {
    copies = 2;
    QueryPrepare(&query, store,
                 "SELECT agreed + verified, disagreed FROM machines WHERE client_id = ?");
    QueryInt(&query, 1, clientId);
    step = QueryStep(&query);
    if (step == 1 && settings->trustAfter > 0 &&
        QueryColumnInt(&query, 0) >= settings->trustAfter && QueryColumnInt(&query, 1) == 0)
      copies = 1;
    QueryEnd(&query);
    if (step < 0) return -1;
  }
  QueryPrepare(&query, store,
               "INSERT INTO units(core_type, copies, needed, done, created, work_server) "
               "VALUES(?, ?, ?, 0, ?, ?) RETURNING id");
  QueryInt(&query, 1, kind->coreType);
  QueryInt(&query, 2, copies);
  QueryInt(&query, 3, copies);
  QueryInt(&query, 4, now);
  QueryInt(&query, 5, server);
  step = QueryStep(&query);
  if (step == 1) unit = QueryColumnInt(&query, 0);
  QueryEnd(&query);
  if (step != 1) return -1;
  work->coreType = kind->coreType;
  if (kind->commands != nullptr) {
    work->data = work->made;
  } else {
    // A result names its unit by its bytes, so no two units may be alike: the random part of a
    // seed that also carries the project key's tag has 32 bits, and one like an earlier unit is
    // made again.
    std::string why;
    int64_t alike = 1;
    for (int attempt = 0; alike != 0 && attempt < 8; attempt++) {
      if (kind->make(kind, context->settings, static_cast<uint64_t>(unit), &work->data, &why) != 0)
        return -1;
      alike = FindUnit(store, work->data);
      if (alike < 0) return -1;
    }
    if (alike != 0) return -1;
  }
  QueryPrepare(&query, store, "INSERT INTO unit_data(unit_id, data) VALUES(?, ?)");
  QueryInt(&query, 1, unit);
  QueryBlob(&query, 2, work->data.data(), work->data.size());
  step = QueryStep(&query);
  QueryEnd(&query);
  work->length = work->data.size();
  if (work->length > PAYLOAD_INLINE_MAX) std::string().swap(work->data);
  return step == 0 ? unit : -1;
}

int NoteMachine(Store* store, const WorkPacketHeader& header, const char* peer, int64_t now) {
  Query query;
  // Parameter 5 serves as both times for a new machine. For a known one the update leaves out
  // first_seen, so the first contact is kept while name, team and address follow the latest
  // request.
  QueryPrepare(&query, store,
               "INSERT INTO machines(client_id, name, team, address, first_seen, last_seen) "
               "VALUES(?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(client_id) DO UPDATE SET "
               "name = ?2, team = ?3, address = ?4, last_seen = ?5");
  QueryInt(&query, 1, static_cast<int64_t>(header.clientId));
  QueryText(&query, 2, FieldText(header.userName, sizeof header.userName).c_str());
  QueryText(&query, 3, FieldText(header.team, sizeof header.team).c_str());
  QueryText(&query, 4, peer);
  QueryInt(&query, 5, now);
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

int HandOutUnit(Store* store, void* arg) {
  WorkWork* work = static_cast<WorkWork*>(arg);
  const WorkPacketHeader& request = *work->request;
  int64_t now = time(nullptr);
  int64_t clientId = static_cast<int64_t>(request.clientId);
  const ServerSettings* settings = work->context->settings;
  work->unit = -1;
  work->assignment = -1;
  work->needsUnit = false;
  work->refused = 0;
  const char* reason = nullptr;
  int issued = Issued(work->context, store, request.clientId, request.machineId, &reason);
  if (issued < 0) return -1;
  if (issued == 0) {
    Because(work->conversation, reason);
    work->refused = PKT_AUTH_FAILED;
    return 0;
  }
  if (ExpireOverdue(store, now) != 0 ||
      NoteMachine(store, request, work->conversation->peer, now) != 0)
    return -1;
  Query query;
  QueryPrepare(&query, store, "SELECT COUNT(*) FROM assignments WHERE client_id = ? AND state = 0");
  QueryInt(&query, 1, clientId);
  int step = QueryStep(&query);
  int64_t out = step == 1 ? QueryColumnInt(&query, 0) : -1;
  QueryEnd(&query);
  if (out < 0) return -1;
  if (out >= settings->quota) {
    Because(work->conversation, WHY_QUOTA);
    work->refused = HTTP_UNAVAILABLE;
    return 0;
  }
  work->unit = ChooseUnit(work, work->conversation->localAddress, clientId, now);
  if (work->needsUnit) return 0;
  if (work->unit < 0) return -1;
  QueryPrepare(&query, store,
               "INSERT INTO assignments(unit_id, client_id, address, issued, deadline, state, "
               "peer) VALUES(?, ?, ?, ?, ?, 0, ?) RETURNING id");
  QueryInt(&query, 1, work->unit);
  QueryInt(&query, 2, clientId);
  QueryText(&query, 3, work->conversation->peer);
  QueryInt(&query, 4, now);
  QueryInt(&query, 5, now + settings->deadline);
  QueryInt(&query, 6, work->conversation->peerAddress);
  if (QueryStep(&query) == 1) work->assignment = QueryColumnInt(&query, 0);
  QueryEnd(&query);
  QueryPrepare(&query, store, "UPDATE units SET needed = needed - 1 WHERE id = ?");
  QueryInt(&query, 1, work->unit);
  if (QueryStep(&query) != 0) work->assignment = -1;
  QueryEnd(&query);
  return work->assignment >= 0 ? 0 : -1;
}

int AnswerWork(ServerContext* context, Conversation* conversation, const WorkPacketHeader& request,
               std::string* reply) {
  const ServerSettings* settings = context->settings;
  if (!RateAllow(&context->workRate, conversation->peerAddress, settings->workRate, NowMs()))
    return RefuseRate(context, conversation, reply);
  WorkWork work;
  work.context = context;
  work.conversation = conversation;
  work.request = &request;
  work.haveKind = false;
  work.needsUnit = false;
  work.madeBefore = 0;
  work.refused = 0;
  if (StoreRun(context->store, HandOutUnit, &work) != 0)
    return Refuse(reply, HTTP_UNAVAILABLE, "no work can be handed out now");
  if (work.refused == PKT_AUTH_FAILED) return ResultAnswer(conversation, reply, PKT_AUTH_FAILED);
  if (work.refused != 0) return Refuse(reply, work.refused, "this machine holds enough units");
  if (work.needsUnit) {
    // The kind's command makes the unit here, on the conversation's own thread.
    std::string why;
    if (work.kind.make(&work.kind, settings, static_cast<uint64_t>(work.madeBefore), &work.made,
                       &why) != 0) {
      snprintf(conversation->reason, sizeof conversation->reason, "core %x: %s", work.kind.coreType,
               why.c_str());
      return Refuse(reply, HTTP_UNAVAILABLE, "no work can be handed out now");
    }
    if (StoreRun(context->store, HandOutUnit, &work) != 0 || work.needsUnit)
      return Refuse(reply, HTTP_UNAVAILABLE, "no work can be handed out now");
    if (work.refused == PKT_AUTH_FAILED) return ResultAnswer(conversation, reply, PKT_AUTH_FAILED);
    if (work.refused != 0) return Refuse(reply, work.refused, "this machine holds enough units");
  }
  int64_t unit = work.unit;
  int64_t assignment = work.assignment;
  conversation->unit = unit;

  UnitKind kind;
  if (!UnitKindOf(settings, work.coreType, &kind))
    return Refuse(reply, HTTP_UNAVAILABLE, "no work can be handed out now");
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.type = PKT_WORK_ASSIGNMENT;
  header.coreType = kind.coreType;
  header.clientVersion = request.clientVersion;
  header.payloadLength = static_cast<uint32_t>(work.length);
  header.machineId = request.machineId;
  header.workServer = conversation->localAddress;
  header.workServerPort = conversation->localPort;
  snprintf(header.coreName, sizeof header.coreName, "%s", kind.coreName);
  memcpy(header.userName, request.userName, sizeof header.userName);
  memcpy(header.team, request.team, sizeof header.team);
  header.clientId = request.clientId;
  header.deadlineSeconds = static_cast<int32_t>(settings->deadline);
  header.collectionServer = settings->collectionServer;
  char tag[64];
  snprintf(tag, sizeof tag, "U%lld.%lld", static_cast<long long>(unit),
           static_cast<long long>(assignment));
  CopyText(header.tag, sizeof header.tag, tag);
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(header, image, PACKET_RECEIVED);
  reply->assign(reinterpret_cast<char*>(image), sizeof image);
  // The copy is committed: a large unit now goes out from the database in pieces.
  if (work.length > PAYLOAD_INLINE_MAX) {
    conversation->payloadUnit = unit;
    conversation->payloadLength = work.length;
  } else {
    reply->append(work.data);
  }
  conversation->answer = PKT_WORK_ASSIGNMENT;
  return HTTP_OK;
}

// Credits a result: its user's total, the log of when credit was granted, the day's total;
// a result credited to nobody (its name's passkey was missing or wrong) is only marked.
int Credit(ServerContext* context, int64_t result, uint32_t points) {
  Store* store = context->store;
  int64_t now = time(nullptr);
  Query query;
  QueryPrepare(&query, store, "UPDATE results SET state = 1 WHERE id = ? RETURNING nocredit");
  QueryInt(&query, 1, result);
  int ok = QueryStep(&query) == 1;
  bool nobody = ok && !QueryColumnText(&query, 0).empty();
  QueryEnd(&query);
  if (!ok || nobody) return ok ? 0 : -1;
  QueryPrepare(&query, store,
               "INSERT INTO credit(name, team, units, points) "
               "SELECT name, team, 1, ? FROM results WHERE id = ? "
               "ON CONFLICT(name, team) DO UPDATE SET units = credit.units + 1, "
               "points = credit.points + excluded.points");
  QueryInt(&query, 1, points);
  QueryInt(&query, 2, result);
  ok = ok && QueryStep(&query) == 0;
  QueryEnd(&query);
  QueryPrepare(&query, store,
               "INSERT INTO credit_log(result_id, name, team, points, granted) "
               "SELECT id, name, team, ?, ? FROM results WHERE id = ?");
  QueryInt(&query, 1, points);
  QueryInt(&query, 2, now);
  QueryInt(&query, 3, result);
  ok = ok && QueryStep(&query) == 0;
  QueryEnd(&query);
  QueryPrepare(&query, store,
               "INSERT INTO credit_days(day, units, points) VALUES(?, 1, ?) "
               "ON CONFLICT(day) DO UPDATE SET units = credit_days.units + 1, "
               "points = credit_days.points + excluded.points");
  QueryInt(&query, 1, now / 86400);
  QueryInt(&query, 2, points);
  ok = ok && QueryStep(&query) == 0;
  QueryEnd(&query);
  return ok ? 0 : -1;
}

int SetResultState(Store* store, int64_t result, int state) {
  Query query;
  QueryPrepare(&query, store, "UPDATE results SET state = ? WHERE id = ?");
  QueryInt(&query, 1, state);
  QueryInt(&query, 2, result);
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

// A machine whose result agreed with another user's.
int MachineAgreed(Store* store, int64_t clientId) {
  return StoreExecId(store, "UPDATE machines SET agreed = agreed + 1 WHERE client_id = ?",
                     clientId);
}

// A machine whose result lost against two that agreed: it loses its single copies, and the
// units its results wait on go out once more, to others.
int MachineCaught(Store* store, int64_t clientId) {
  if (StoreExecId(store, "UPDATE machines SET disagreed = disagreed + 1 WHERE client_id = ?",
                  clientId) != 0)
    return -1;
  return StoreExecId(store,
                     "UPDATE units SET copies = copies + 1, needed = needed + 1 WHERE done = 0 AND "
                     "id IN (SELECT unit_id FROM results WHERE client_id = ? AND state = 0)",
                     clientId);
}

// A unit of one copy is credited at once. Replicated copies wait for each other: identical
// results are credited together, and the machines of results that differ from them are caught;
// results that disagree are disputed and the unit goes out once more, so that a further user
// can settle it, until `dispute_cap` results have come without two agreeing: then the unit is
// set aside for the operator.
int SettleUnit(ServerContext* context, int64_t unit, int64_t copies, int done, int64_t result,
               int64_t clientId, const std::string& data, uint32_t points) {
  Store* store = context->store;
  if (copies == 1) {
    if (Credit(context, result, points) != 0) return -1;
    return StoreExecId(store, "UPDATE units SET done = 1 WHERE id = ?", unit);
  }
  struct Other {
    int64_t id;
    int64_t clientId;
    int state;
    bool same;
  };
  std::vector<Other> others;
  Query query;
  QueryPrepare(&query, store,
               "SELECT id, client_id, state, data FROM results WHERE unit_id = ? AND id != ? AND "
               "state != 3");
  QueryInt(&query, 1, unit);
  QueryInt(&query, 2, result);
  int step;
  while ((step = QueryStep(&query)) == 1)
    others.push_back({QueryColumnInt(&query, 0), QueryColumnInt(&query, 1),
                      static_cast<int>(QueryColumnInt(&query, 2)),
                      QueryColumnText(&query, 3) == data});
  QueryEnd(&query);
  if (step < 0) return -1;
  bool agreed = false;
  for (const Other& other : others) agreed = agreed || other.same;
  if (agreed) {
    if (Credit(context, result, points) != 0 || MachineAgreed(store, clientId) != 0) return -1;
    for (const Other& other : others) {
      if (other.same && other.state != RESULT_CREDITED &&
          (Credit(context, other.id, points) != 0 || MachineAgreed(store, other.clientId) != 0))
        return -1;
      if (other.same || done != UNIT_OPEN) continue;
      if (other.state == RESULT_WAITING && SetResultState(store, other.id, RESULT_DISPUTED) != 0)
        return -1;
      if (MachineCaught(store, other.clientId) != 0) return -1;
    }
    return StoreExecId(store, "UPDATE units SET done = 1 WHERE id = ?", unit);
  }
  if (others.empty()) return 0;
  if (SetResultState(store, result, RESULT_DISPUTED) != 0) return -1;
  for (const Other& other : others)
    if (other.state == RESULT_WAITING && SetResultState(store, other.id, RESULT_DISPUTED) != 0)
      return -1;
  if (done != UNIT_OPEN) return 0;
  if (others.size() + 1 >= context->settings->disputeCap)
    return StoreExecId(store, "UPDATE units SET done = 2 WHERE id = ?", unit);
  return StoreExecId(
      store, "UPDATE units SET copies = copies + 1, needed = needed + 1 WHERE id = ?", unit);
}

// The unit of this database whose bytes are `data`: its id, 0 when there is none, -1 when the
// database failed.
int64_t FindUnit(Store* store, const std::string& data) {
  Query query;
  QueryPrepare(&query, store,
               "SELECT unit_id FROM unit_data WHERE substr(data, 1, 64) = substr(?1, 1, 64) "
               "AND data = ?1");
  QueryBlob(&query, 1, data.data(), data.size());
  int step = QueryStep(&query);
  int64_t unit = step == 1 ? QueryColumnInt(&query, 0) : step == 0 ? 0 : -1;
  QueryEnd(&query);
  return unit;
}

// A command kind's verdict on a result, reached outside the database's thread.
struct Judged {
  int64_t unit;  // the unit judged; 0: none
  int verdict;   // UNIT_RESULT_*
  std::string reason;
};

// The answer `type`, with its reason for the log and the operator.
uint32_t Refusal(Conversation* conversation, uint32_t type, const char* reason) {
  Because(conversation, reason);
  return type;
}

// Judges a result of unit `unit` of this database: the answer type, or 0 when the database
// failed or the result could not be judged. `passkey` is the verdict on the passkey it carried,
// or -1 when it carried none.
uint32_t JudgeResult(ServerContext* context, Conversation* conversation,
                     const WorkPacketHeader& header, const std::string& result,
                     const UnitResultFacts& facts, const UnitKind* kind, int64_t unit, uint32_t via,
                     const Judged& judged, int passkey, int64_t* storedId, std::string* unitData) {
  Store* store = context->store;
  int64_t now = time(nullptr);
  int64_t clientId = static_cast<int64_t>(header.clientId);
  Query query;
  // The unit's row is this conversation's until it commits, so that results of one unit taken
  // by several servers of one database at once are judged one after the other.
  if (StoreExecId(store, "UPDATE units SET done = done WHERE id = ?", unit) != 0) return 0;
  QueryPrepare(&query, store,
               "SELECT d.data, u.core_type, u.copies, u.done FROM units u "
               "JOIN unit_data d ON d.unit_id = u.id WHERE u.id = ?");
  QueryInt(&query, 1, unit);
  int step = QueryStep(&query);
  std::string data;
  int64_t coreType = 0, copies = 0, done = 0;
  if (step == 1) {
    data = QueryColumnText(&query, 0);
    coreType = QueryColumnInt(&query, 1);
    copies = QueryColumnInt(&query, 2);
    done = QueryColumnInt(&query, 3);
  }
  QueryEnd(&query);
  if (step < 0) return 0;
  if (step == 0) return Refusal(conversation, PKT_RESULT_UNKNOWN_UNIT, "no such unit");
  conversation->unit = unit;
  if (static_cast<uint32_t>(coreType) != header.coreType || kind->coreType != header.coreType)
    return Refusal(conversation, PKT_RESULT_CORE_TYPE, "wrong core type");
  if (facts.coreVersion < context->settings->minCoreVersion)
    return Refusal(conversation, PKT_RESULT_CORE_VERSION, "core version below min_core_version");

  // The copy this machine was given: the latest, when a unit came to it more than once.
  QueryPrepare(&query, store,
               "SELECT id, state, deadline FROM assignments WHERE unit_id = ? AND client_id = ? "
               "ORDER BY id DESC LIMIT 1");
  QueryInt(&query, 1, unit);
  QueryInt(&query, 2, clientId);
  step = QueryStep(&query);
  int64_t assignment = 0, state = 0, deadline = 0;
  if (step == 1) {
    assignment = QueryColumnInt(&query, 0);
    state = QueryColumnInt(&query, 1);
    deadline = QueryColumnInt(&query, 2);
  }
  QueryEnd(&query);
  if (step < 0) return 0;
  if (step == 0)
    return Refusal(conversation, PKT_RESULT_UNKNOWN_UNIT, "unit not given to this machine");
  if (state == ASSIGNMENT_RETURNED)
    return Refusal(conversation, PKT_RESULT_DUPLICATE, "result already received");
  if (state == ASSIGNMENT_EXPIRED)
    return Refusal(conversation, PKT_RESULT_LATE, "past its deadline");
  if (now > deadline) {
    // Overdue but not yet swept: it goes out again from now on.
    if (ExpireOverdue(store, now) != 0) return 0;
    return Refusal(conversation, PKT_RESULT_LATE, "past its deadline");
  }

  // A command kind's judge never runs here, in the database's thread: its verdict came before.
  std::string reason;
  int verdict = UNIT_RESULT_UNJUDGED;
  if (kind->commands == nullptr) {
    verdict = kind->judge(kind, context->settings, data, result, &reason);
  } else if (judged.unit == unit) {
    verdict = judged.verdict;
    reason = judged.reason;
  }
  if (verdict != UNIT_RESULT_GOOD) {
    if (reason.empty())
      reason = verdict == UNIT_RESULT_BAD_DIGEST ? "bad digest" : "failed validation";
    Because(conversation, reason.c_str());
  }
  if (verdict == UNIT_RESULT_UNJUDGED) return 0;
  if (verdict == UNIT_RESULT_BAD_DIGEST) return PKT_RESULT_BAD_SIGNATURE;
  if (verdict != UNIT_RESULT_GOOD) {
    // Refused for good (the client drops the unit): a replicated unit's further copy goes out
    // to someone else at once rather than at this one's deadline, so that an honest copy's
    // quorum does not wait for it. Once per copy; the copy itself may still come back.
    static_assert(ASSIGNMENT_REPLACED == 3, "the state below");
    if (state == ASSIGNMENT_OUT && copies > 1 &&
        (StoreExecId(store, "UPDATE assignments SET state = 3 WHERE id = ?", assignment) != 0 ||
         StoreExecId(store,
                     "UPDATE units SET copies = copies + 1, needed = needed + 1 WHERE id = ? AND "
                     "done = 0",
                     unit) != 0))
      return 0;
    return PKT_RESULT_UNIT_PROBLEM;
  }

  // Kept for the science whatever its passkey; credited by name only as the name allows.
  std::string name = FieldText(header.userName, sizeof header.userName);
  if (passkey < 0) passkey = NameBound(store, name);
  if (passkey < 0) return 0;
  const char* nocredit = passkey == PASSKEY_NONE    ? WHY_NO_PASSKEY
                         : passkey == PASSKEY_WRONG ? WHY_WRONG_PASSKEY
                                                    : "";
  if (*nocredit != '\0') Because(conversation, nocredit);
  QueryPrepare(&query, store,
               "INSERT INTO results(assignment_id, unit_id, client_id, name, team, data, "
               "received, via, state, nocredit) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?) RETURNING id");
  QueryInt(&query, 1, assignment);
  QueryInt(&query, 2, unit);
  QueryInt(&query, 3, clientId);
  QueryText(&query, 4, name.c_str());
  QueryText(&query, 5, FieldText(header.team, sizeof header.team).c_str());
  QueryBlob(&query, 6, result.data(), result.size());
  QueryInt(&query, 7, now);
  QueryInt(&query, 8, via);
  QueryText(&query, 9, nocredit);
  step = QueryStep(&query);
  int64_t stored = step == 1 ? QueryColumnInt(&query, 0) : 0;
  QueryEnd(&query);
  if (step != 1) return 0;
  QueryPrepare(&query, store, "UPDATE assignments SET state = 1 WHERE id = ?");
  QueryInt(&query, 1, assignment);
  step = QueryStep(&query);
  QueryEnd(&query);
  if (step != 0) return 0;
  if (SettleUnit(context, unit, copies, static_cast<int>(done), stored, clientId, result,
                 kind->credit) != 0)
    return 0;
  *storedId = stored;
  *unitData = data;
  return PKT_RESULT_ACK;
}

// A result for a work server whose units this database does not hold: kept for it, with the
// header it came with and the port it came to (the work server's), to be sent on.
uint32_t CollectResult(ServerContext* context, const Conversation* conversation,
                       const WorkPacketHeader& header, const std::string& packetHeader,
                       const std::string& result) {
  Query query;
  QueryPrepare(&query, context->store,
               "INSERT INTO collected(work_server, client_id, core_type, name, team, data, "
               "received, port, header) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
  QueryInt(&query, 1, header.workServer);
  QueryInt(&query, 2, static_cast<int64_t>(header.clientId));
  QueryInt(&query, 3, header.coreType);
  QueryText(&query, 4, FieldText(header.userName, sizeof header.userName).c_str());
  QueryText(&query, 5, FieldText(header.team, sizeof header.team).c_str());
  QueryBlob(&query, 6, result.data(), result.size());
  QueryInt(&query, 7, time(nullptr));
  QueryInt(&query, 8, conversation->localPort);
  QueryBlob(&query, 9, packetHeader.data(), packetHeader.size());
  int step = QueryStep(&query);
  int64_t changes = QueryChanges(&query);
  QueryEnd(&query);
  if (step != 0) return 0;
  return changes == 1 ? PKT_RESULT_ACK : PKT_RESULT_DUPLICATE;
}

// The unit of a command kind that a result answers: of the units of `coreType` this machine was
// given, the latest whose bytes begin the result. Its id and bytes, 0 when there is none, -1
// when the database failed.
int64_t FindCommandUnit(Store* store, int64_t clientId, uint32_t coreType,
                        const std::string& result, std::string* data) {
  Query query;
  QueryPrepare(&query, store,
               "SELECT u.id, d.data FROM units u JOIN assignments a ON a.unit_id = u.id "
               "JOIN unit_data d ON d.unit_id = u.id "
               "WHERE a.client_id = ? AND u.core_type = ? ORDER BY a.id DESC");
  QueryInt(&query, 1, clientId);
  QueryInt(&query, 2, coreType);
  int step = 0;
  int64_t unit = 0;
  while (unit == 0 && (step = QueryStep(&query)) == 1) {
    std::string bytes = QueryColumnText(&query, 1);
    if (!bytes.empty() && result.compare(0, bytes.size(), bytes) == 0) {
      unit = QueryColumnInt(&query, 0);
      *data = bytes;
    }
  }
  QueryEnd(&query);
  return unit != 0 ? unit : step == 0 ? 0 : -1;
}

// Asks whether this client was ever given the unit, whatever became of the copy.
bool UnitIsHere(Store* store, int64_t unit, int64_t clientId) {
  Query query;
  QueryPrepare(&query, store, "SELECT 1 FROM assignments WHERE unit_id = ? AND client_id = ?");
  QueryInt(&query, 1, unit);
  QueryInt(&query, 2, clientId);
  bool here = QueryStep(&query) == 1;
  QueryEnd(&query);
  return here;
}

// A result judged here, or kept for its work server.
struct ResultWork {
  ServerContext* context;
  Conversation* conversation;
  const WorkPacketHeader* header;
  const std::string* result;
  UnitResultFacts* facts;
  const UnitKind* kind;
  Judged judged;  // a command kind's verdict, reached before
  int64_t unit;   // found by the first pass: the unit and whether its copy is still out
  bool out;
  int passkey;                      // the verdict on its passkey, -1 when it carried none
  const std::string* packetHeader;  // the header's bytes as they came
  bool collected;                   // kept for its work server
  uint32_t answer;                  // the answer type
  int64_t stored;                   // the result's id when it was stored here, else 0
  std::string unitData;             // and its unit's bytes
};

int64_t LocateUnit(Store* store, ResultWork* work) {
  if (work->kind->commands == nullptr) return FindUnit(store, work->facts->unit);
  return FindCommandUnit(store, static_cast<int64_t>(work->header->clientId), work->kind->coreType,
                         *work->result, &work->facts->unit);
}

// A command kind's first pass: the unit the result answers, and whether this machine's copy of
// it is still out (only then is the judge worth running).
int LocateResult(Store* store, void* arg) {
  ResultWork* work = static_cast<ResultWork*>(arg);
  work->out = false;
  work->unit = LocateUnit(store, work);
  if (work->unit <= 0) return work->unit < 0 ? -1 : 0;
  Query query;
  QueryPrepare(&query, store,
               "SELECT state FROM assignments WHERE unit_id = ? AND client_id = ? "
               "ORDER BY id DESC LIMIT 1");
  QueryInt(&query, 1, work->unit);
  QueryInt(&query, 2, static_cast<int64_t>(work->header->clientId));
  int step = QueryStep(&query);
  work->out = step == 1 && (QueryColumnInt(&query, 0) == ASSIGNMENT_OUT ||
                            QueryColumnInt(&query, 0) == ASSIGNMENT_REPLACED);
  QueryEnd(&query);
  return step < 0 ? -1 : 0;
}

int TakeResult(Store* store, void* arg) {
  ResultWork* work = static_cast<ResultWork*>(arg);
  const WorkPacketHeader& header = *work->header;
  Conversation* conversation = work->conversation;
  work->answer = 0;
  const char* reason = nullptr;
  int issued = Issued(work->context, store, header.clientId, header.machineId, &reason);
  if (issued < 0) return -1;
  if (issued == 0) {
    work->answer = Refusal(conversation, PKT_RESULT_UNKNOWN_UNIT, reason);
    return 0;
  }
  int64_t unit = LocateUnit(store, work);
  if (unit < 0) return -1;
  // A collection server whose database holds the machine's copy judges the result as its work
  // server would. Another is kept for its work server only when a server of the project made
  // the unit; a result sent on by a collection server is never collected again.
  bool given = unit > 0 && UnitIsHere(store, unit, static_cast<int64_t>(header.clientId));
  if (header.type == PKT_RESULT_CS && !given && !conversation->forwarded) {
    if (unit > 0) {
      work->answer =
          Refusal(conversation, PKT_RESULT_UNKNOWN_UNIT, "unit not given to this machine");
    } else if (work->kind->issued != nullptr &&
               work->kind->issued(work->context->settings, work->facts->unit)) {
      work->answer =
          CollectResult(work->context, conversation, header, *work->packetHeader, *work->result);
      work->collected = work->answer == PKT_RESULT_ACK;
    } else {
      work->answer =
          Refusal(conversation, PKT_RESULT_UNKNOWN_UNIT, "unit not issued by this project");
    }
  } else if (unit == 0) {
    work->answer = Refusal(conversation, PKT_RESULT_UNKNOWN_UNIT, "no such unit");
  } else {
    work->answer =
        JudgeResult(work->context, conversation, header, *work->result, *work->facts, work->kind,
                    unit, header.type, work->judged, work->passkey, &work->stored, &work->unitData);
  }
  if (work->answer == PKT_RESULT_DUPLICATE && conversation->reason[0] == '\0')
    Because(conversation, "result already received");
  return work->answer != 0 ? 0 : -1;
}

int AnswerResult(ServerContext* context, Conversation* conversation, const WorkPacketHeader& header,
                 const std::string& body, std::string* reply) {
  conversation->asked = header.type == PKT_RESULT_CS ? "collect" : "result";
  if (header.type == PKT_RESULT_CS && !RateAllow(&context->collectRate, conversation->peerAddress,
                                                 context->settings->collectRate, NowMs()))
    return RefuseRate(context, conversation, reply);
  if (header.payloadLength == 0) {
    Because(conversation, "declared size 0");
    return ResultAnswer(conversation, reply, PKT_RESULT_EMPTY);
  }
  uint64_t carried = body.size() - WORK_HEADER_SIZE;
  if (carried < header.payloadLength) {
    Because(conversation, "shorter than declared");
    return ResultAnswer(conversation, reply, PKT_RESULT_INCOMPLETE);
  }
  if (carried > header.payloadLength) {
    Because(conversation, "longer than declared");
    return ResultAnswer(conversation, reply, PKT_RESULT_UNIT_PROBLEM);
  }
  std::string result = body.substr(WORK_HEADER_SIZE);

  // The kind the result claims picks how it is read; its unit must be of that kind too.
  UnitKind kind;
  if (!UnitKindOf(context->settings, header.coreType, &kind)) {
    snprintf(conversation->reason, sizeof conversation->reason, "no units of core %x here",
             header.coreType);
    return ResultAnswer(conversation, reply, PKT_RESULT_CORE_TYPE);
  }
  // What the result says of itself needs no unit: a corrupted or foreign result is refused
  // by a collection server too. A command kind's result carries no version of its core.
  UnitResultFacts facts;
  facts.coreVersion = UINT32_MAX;
  if (kind.inspect != nullptr) {
    facts.coreVersion = 0;
    int read = kind.inspect(result, &facts);
    if (read == UNIT_RESULT_BAD_DIGEST) {
      Because(conversation, "bad digest");
      return ResultAnswer(conversation, reply, PKT_RESULT_BAD_SIGNATURE);
    }
    if (read != UNIT_RESULT_GOOD) {
      Because(conversation, "not a result of this core");
      return ResultAnswer(conversation, reply, PKT_RESULT_UNIT_PROBLEM);
    }
  }

  int passkey = -1;
  if (PasskeyCarried(header.passkey)) {
    passkey =
        JudgePasskey(context, FieldText(header.userName, sizeof header.userName), header.passkey);
    if (passkey < 0) return Refuse(reply, HTTP_UNAVAILABLE, "the result cannot be stored now");
  }
  std::string packetHeader = body.substr(0, WORK_HEADER_SIZE);
  ResultWork work = {context, conversation, &header,       &result, &facts, &kind, {0, 0, ""},   0,
                     false,   passkey,      &packetHeader, false,   0,      0,     std::string()};
  if (kind.commands != nullptr && (conversation->roles & ROLE_WORK) != 0) {
    // The judge runs here, on the conversation's thread, between two visits to the database.
    if (StoreRun(context->store, LocateResult, &work) != 0)
      return Refuse(reply, HTTP_UNAVAILABLE, "the result cannot be stored now");
    if (work.unit > 0 && work.out) {
      std::string data = facts.unit;
      work.judged.unit = work.unit;
      work.judged.verdict = kind.judge(&kind, context->settings, data, result, &work.judged.reason);
    }
  }
  if (StoreRun(context->store, TakeResult, &work) != 0)
    return Refuse(reply, HTTP_UNAVAILABLE, "the result cannot be stored now");
  if (work.collected && context->forwarder != nullptr) ForwarderNudge(context->forwarder);
  // A share of what the reference core's units bring is run again by the server itself.
  if (work.stored > 0 && kind.commands == nullptr && VerifierChooses(context->verifier))
    VerifierQueue(context->verifier,
                  {work.stored, static_cast<int64_t>(header.clientId), work.unitData, result});
  uint32_t answer = work.answer;
  return ResultAnswer(conversation, reply, answer);
}

// ---- heartbeat ----

struct HeartbeatWork {
  ServerContext* context;
  const ServerListener* listeners;
  uint32_t count;
  int alive;
  std::vector<uint64_t> live;
};

int Beat(Store* store, void* arg) {
  HeartbeatWork* work = static_cast<HeartbeatWork*>(arg);
  int64_t now = time(nullptr);
  for (uint32_t i = 0; i < work->count; i++) {
    const ServerListener& listener = work->listeners[i];
    if ((listener.roles & ROLE_WORK) == 0 || listener.address == 0) continue;
    Query query;
    QueryPrepare(&query, store,
                 work->alive ? "INSERT INTO work_servers(address, port, seen) VALUES(?, ?, ?) "
                               "ON CONFLICT(address, port) DO UPDATE SET seen = excluded.seen"
                             : "DELETE FROM work_servers WHERE address = ? AND port = ?");
    QueryInt(&query, 1, listener.address);
    QueryInt(&query, 2, listener.port);
    if (work->alive) QueryInt(&query, 3, now);
    int step = QueryStep(&query);
    QueryEnd(&query);
    if (step != 0) return -1;
  }
  Query query;
  QueryPrepare(&query, store,
               "SELECT address, port FROM work_servers WHERE seen >= ? ORDER BY address, port");
  QueryInt(&query, 1, now - work->context->settings->aliveTimeout);
  int step;
  while ((step = QueryStep(&query)) == 1)
    work->live.push_back(static_cast<uint64_t>(QueryColumnInt(&query, 0)) << 16 |
                         static_cast<uint64_t>(QueryColumnInt(&query, 1) & 0xFFFF));
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

// Notes one refusal reason (bounded: one row per reason).
int NoteRefusal(Store* store, void* arg) {
  const Conversation* conversation = static_cast<const Conversation*>(arg);
  Query query;
  QueryPrepare(&query, store,
               "INSERT INTO refusals(reason, count, last_seen, last_address, last_client) "
               "VALUES(?1, 1, ?2, ?3, ?4) ON CONFLICT(reason) DO UPDATE SET "
               "count = refusals.count + 1, last_seen = ?2, last_address = ?3, last_client = ?4");
  QueryText(&query, 1, conversation->reason);
  QueryInt(&query, 2, time(nullptr));
  QueryText(&query, 3, conversation->peer != nullptr ? conversation->peer : "?");
  QueryInt(&query, 4, static_cast<int64_t>(conversation->userId + conversation->machineId));
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

}  // namespace

uint32_t HeartbeatSeconds(const ServerSettings* settings) {
  return settings->aliveTimeout / 5 > 0 ? settings->aliveTimeout / 5 : 1;
}

int Heartbeat(ServerContext* context, const ServerListener* listeners, uint32_t count, int alive) {
  HeartbeatWork work = {context, listeners, count, alive, {}};
  if (StoreRun(context->store, Beat, &work) != 0) return -1;
  std::lock_guard<std::mutex> hold(context->liveLock);
  context->live.swap(work.live);
  return 0;
}

int ServerContextStart(ServerContext* context, const ServerSettings* settings, Store* store) {
  context->settings = settings;
  context->store = store;
  context->nextWorkServer = 0;
  context->rateRefused = 0;
  context->forwarder = nullptr;
  context->verifier = nullptr;
  return TrustStart(settings->projectKey, &context->key);
}

const char* AnswerWord(uint32_t answer) {
  static const struct {
    uint32_t answer;
    const char* word;
  } words[] = {
      {200, "given"},        {PKT_RESULT_ACK, "accepted"}, {404, "unit problem"},
      {420, "core version"}, {430, "core type"},           {434, "already received"},
      {440, "late"},         {444, "bad digest"},          {450, "empty"},
      {454, "incomplete"},   {460, "not authenticated"},   {464, "unknown unit"},
  };
  for (const auto& w : words)
    if (w.answer == answer) return w.word;
  return "";
}

int RecordRefusal(ServerContext* context, const Conversation& conversation) {
  if (conversation.reason[0] == '\0' || strcmp(conversation.reason, WHY_RATE) == 0) return 0;
  return StoreRun(context->store, NoteRefusal, const_cast<Conversation*>(&conversation));
}

int AnswerPacket(ServerContext* context, Conversation* conversation, const std::string& body,
                 std::string* reply) {
  conversation->asked = "?";
  conversation->userId = 0;
  conversation->machineId = 0;
  conversation->answer = 0;
  conversation->unit = -1;
  conversation->reason[0] = '\0';
  conversation->payloadUnit = -1;
  conversation->payloadLength = 0;
  if (body.size() < 4) return Refuse(reply, HTTP_BAD_REQUEST, "not a packet");
  uint32_t type;
  VarnLoadU32(&type, body.data());
  uint32_t roles = conversation->roles;

  if (type == PKT_USERID_REQUEST || type == PKT_ASSIGN_REQUEST) {
    if ((roles & ROLE_ASSIGN) == 0)
      return Refuse(reply, HTTP_NOT_FOUND, "no assignment server here");
    if (body.size() != ASSIGNMENT_REQUEST_SIZE)
      return Refuse(reply, HTTP_BAD_REQUEST, "an assignment request has 432 bytes");
    AssignmentServerRequest request;
    ReadAssignmentRequest(&request, reinterpret_cast<const uint8_t*>(body.data()));
    return type == PKT_USERID_REQUEST ? AnswerUserId(context, conversation, request, reply)
                                      : AnswerAssignment(context, conversation, request, reply);
  }
  if (type != PKT_WORK_REQUEST && type != PKT_RESULT_WS && type != PKT_RESULT_CS)
    return Refuse(reply, HTTP_BAD_REQUEST, "unknown packet type");
  if (body.size() < WORK_HEADER_SIZE)
    return Refuse(reply, HTTP_BAD_REQUEST, "a work-server packet starts with a 512-byte header");
  WorkPacketHeader header;
  ReadWorkHeader(&header, reinterpret_cast<const uint8_t*>(body.data()), PACKET_SENT);
  conversation->userId = header.clientId - header.machineId;
  conversation->machineId = header.machineId;
  if (type == PKT_WORK_REQUEST) {
    conversation->asked = "work";
    if ((roles & ROLE_WORK) == 0) return Refuse(reply, HTTP_NOT_FOUND, "no work server here");
    if (body.size() != WORK_HEADER_SIZE)
      return Refuse(reply, HTTP_BAD_REQUEST, "a work request has 512 bytes");
    return AnswerWork(context, conversation, header, reply);
  }
  uint32_t needed = type == PKT_RESULT_WS ? ROLE_WORK : ROLE_COLLECT;
  if ((roles & needed) == 0)
    return Refuse(reply, HTTP_NOT_FOUND,
                  type == PKT_RESULT_WS ? "no work server here" : "no collection server here");
  return AnswerResult(context, conversation, header, body, reply);
}

int AnswerForwarded(ServerContext* context, Conversation* conversation, const std::string& body,
                    std::string* reply) {
  conversation->asked = "forwarded";
  conversation->reason[0] = '\0';
  conversation->unit = -1;
  if ((conversation->roles & ROLE_WORK) == 0)
    return Refuse(reply, HTTP_NOT_FOUND, "no work server here");
  size_t length = body.size() < TRUST_SIGNATURE_BYTES ? 0 : body.size() - TRUST_SIGNATURE_BYTES;
  std::string packet = body.substr(0, length);
  uint32_t type = 0;
  if (packet.size() >= 4) VarnLoadU32(&type, packet.data());
  if (length < WORK_HEADER_SIZE || type != PKT_RESULT_CS ||
      !TrustVerify(&context->key, packet, body.substr(length))) {
    Because(conversation, "forwarded result not signed with the project key");
    return Refuse(reply, HTTP_FORBIDDEN, "not signed by a server of this project");
  }
  WorkPacketHeader header;
  ReadWorkHeader(&header, reinterpret_cast<const uint8_t*>(packet.data()), PACKET_SENT);
  conversation->userId = header.clientId - header.machineId;
  conversation->machineId = header.machineId;
  conversation->forwarded = 1;
  return AnswerResult(context, conversation, header, packet, reply);
}
