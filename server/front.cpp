// The listening daemons (libmicrohttpd), request collection and the log line.
#include "server/front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "protocol/packet.h"
#include "server/pages.h"

namespace {

// Tries at a free port when a listener names port 0.
constexpr int ANY_PORT_ATTEMPTS = 32;

// One request while it is collected and answered.
struct Request {
  std::string body;
  bool tooLarge;
  bool answered;  // its refusal is queued
  // Taken from NowMs at the first Handle call, so the logged duration includes the time the client
  // took to send the body.
  int64_t startMs;
};

// Uses the monotonic clock, so setting the system time cannot distort a duration. Only differences
// between two results mean anything.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A path or reason as the log shows it: printable ASCII (blanks too when `blanks`), at most
// 200 characters, so that no client can write lines of its own into the log.
std::string Printable(const char* text, bool blanks) {
  std::string out;
  for (const char* c = text; *c != '\0' && out.size() < 200; c++)
    out.push_back((*c > ' ' || (blanks && *c == ' ')) && *c < 0x7F ? *c : '?');
  return out;
}

// Keeps the conversation among the slowest when it is one of them.
void NoteSlow(ServerContext* context, const Conversation& c, int status, int64_t ms, time_t now) {
  std::lock_guard<std::mutex> hold(context->slowLock);
  SlowConversation* slowest = context->slowest;
  int at = SERVER_SLOWEST;
  while (at > 0 && slowest[at - 1].ms < ms) at--;
  if (at == SERVER_SLOWEST) return;
  memmove(&slowest[at + 1], &slowest[at], (SERVER_SLOWEST - 1 - at) * sizeof slowest[0]);
  SlowConversation& slow = slowest[at];
  slow.ms = ms;
  slow.when = now;
  snprintf(slow.peer, sizeof slow.peer, "%s", c.peer);
  snprintf(slow.asked, sizeof slow.asked, "%s", c.asked);
  slow.answer = c.answer;
  slow.status = status;
  slow.unit = c.unit;
}

void LogConversation(ServerFront* front, const Conversation& c, int status, int64_t ms) {
  time_t now = time(nullptr);
  if (ms > 0) NoteSlow(front->context, c, status, ms, now);
  tm parts;
  gmtime_r(&now, &parts);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  char unit[32] = "-";
  if (c.unit >= 0) snprintf(unit, sizeof unit, "%lld", static_cast<long long>(c.unit));
  std::string asked = c.asked;
  if (c.path != nullptr) asked += " " + Printable(c.path, false);
  std::string answer = std::to_string(c.answer);
  const char* word = AnswerWord(c.answer);
  if (strcmp(c.asked, "get") != 0 && *word != '\0') answer += std::string(" ") + word;
  std::string reason;
  if (c.reason[0] != '\0') reason = " because " + Printable(c.reason, true);
  std::lock_guard<std::mutex> hold(front->logLock);
  fprintf(front->log, "%s %s user=%llX machine=%u %s -> %s (HTTP %d) unit=%s %lldms%s\n", stamp,
          c.peer, static_cast<unsigned long long>(c.userId), c.machineId, asked.c_str(),
          answer.c_str(), status, unit, static_cast<long long>(ms), reason.c_str());
  fflush(front->log);
}

MHD_Result Send(MHD_Connection* connection, int status, const std::string& body,
                const char* contentType) {
  // The library must copy the body: callers pass local or temporary strings that are gone before
  // the reply has been sent.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (contentType != nullptr) MHD_add_response_header(response, "Content-Type", contentType);
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  // Drops only our reference. A queued response holds its own until it has been sent.
  MHD_destroy_response(response);
  return queued;
}

// A work answer on its way: the reply's header from memory, then the unit from the database.
struct PayloadStream {
  Store* store;
  std::string head;
  StoreBlob blob;
};

// Pieces a streamed unit is read and sent in.
constexpr size_t STREAM_PIECE = 256 * 1024;

ssize_t ReadPayload(void* cls, uint64_t position, char* buffer, size_t room) {
  PayloadStream* stream = static_cast<PayloadStream*>(cls);
  size_t filled = 0;
  if (position < stream->head.size()) {
    filled = stream->head.size() - position < room ? stream->head.size() - position : room;
    memcpy(buffer, stream->head.data() + position, filled);
    position += filled;
  }
  uint64_t offset = position - stream->head.size();
  if (filled < room && offset < stream->blob.size) {
    uint64_t take =
        stream->blob.size - offset < room - filled ? stream->blob.size - offset : room - filled;
    // A unit that cannot be read cuts the answer short: the client sees an incomplete unit.
    if (StoreBlobRead(&stream->blob, offset, buffer + filled, take) != 0)
      return MHD_CONTENT_READER_END_WITH_ERROR;
    filled += take;
  }
  return filled > 0 ? static_cast<ssize_t>(filled) : MHD_CONTENT_READER_END_OF_STREAM;
}

void EndPayload(void* cls) {
  PayloadStream* stream = static_cast<PayloadStream*>(cls);
  StoreBlobClose(stream->store, &stream->blob);
  delete stream;
}

// Sends `head` followed by the bytes of the unit `conversation` names, and writes the log line:
// the queue result. A unit that cannot be read gets a 503 instead (nothing of it was sent).
MHD_Result SendWithPayload(ServerFront* front, MHD_Connection* connection, const std::string& head,
                           const Conversation& conversation, int64_t startMs) {
  PayloadStream* stream = new PayloadStream{front->context->store, head, {}};
  if (StoreBlobOpen(stream->store, "unit_data", "data", "unit_id", conversation.payloadUnit,
                    &stream->blob) != 0 ||
      stream->blob.size != conversation.payloadLength) {
    EndPayload(stream);
    LogConversation(front, conversation, 503, NowMs() - startMs);
    return Send(connection, 503, "the unit cannot be read now\n", "text/plain");
  }
  LogConversation(front, conversation, 200, NowMs() - startMs);
  uint64_t total = head.size() + stream->blob.size;
  MHD_Response* response = MHD_create_response_from_callback(
      total, total < STREAM_PIECE ? static_cast<size_t>(total) : STREAM_PIECE, ReadPayload, stream,
      EndPayload);
  if (response == nullptr) {
    EndPayload(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", "application/octet-stream");
  MHD_Result queued = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return queued;
}

// The path of a request line in absolute form ("http://host/path") or origin form ("/path").
const char* RequestPath(const char* url) {
  if (strncasecmp(url, "http://", 7) == 0) {
    const char* slash = strchr(url + 7, '/');
    return slash != nullptr ? slash : "/";
  }
  return url;
}

void PeerAndLocal(MHD_Connection* connection, char* peer, size_t size, uint32_t* peerAddress,
                  uint32_t* localAddress, uint16_t* localPort) {
  snprintf(peer, size, "?");
  *peerAddress = 0;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    inet_ntop(AF_INET, &in->sin_addr, peer, static_cast<socklen_t>(size));
    *peerAddress = ntohl(in->sin_addr.s_addr);
  }
  info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  sockaddr_in local;
  socklen_t length = sizeof local;
  memset(&local, 0, sizeof local);
  if (info != nullptr &&
      getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_family == AF_INET) {
    *localAddress = ntohl(local.sin_addr.s_addr);
    *localPort = ntohs(local.sin_port);
  }
}

// The lookup callback handed to AnswerGet, with the connection passed as an opaque pointer. It
// returns null when the query has no such argument.
const char* Argument(void* request, const char* name) {
  return MHD_lookup_connection_value(static_cast<MHD_Connection*>(request), MHD_GET_ARGUMENT_KIND,
                                     name);
}

MHD_Result AnswerGetRequest(FrontListener* self, MHD_Connection* connection, const char* path,
                            Request* request, Conversation* conversation) {
  PageAnswer answer;
  AnswerGet(self->front->context, self->listener.roles, conversation->peer, path, Argument,
            connection, &answer);
  conversation->asked = "get";
  conversation->path = path;
  conversation->answer = static_cast<uint32_t>(answer.status);
  MHD_Result queued;
  if (answer.fd >= 0) {
    MHD_Response* response = MHD_create_response_from_fd64(answer.size, answer.fd);
    if (response == nullptr) {
      close(answer.fd);
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", answer.contentType);
    queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
  } else {
    queued = Send(connection, answer.status, answer.body, answer.contentType);
  }
  LogConversation(self->front, *conversation, answer.status, NowMs() - request->startMs);
  return queued;
}

// How a request frames its body: whether Content-Length and Transfer-Encoding both came, or
// Content-Length twice with two values (either lets a proxy and this server read different
// requests from the same bytes).
struct Framing {
  int lengths;
  std::string first;
  bool differ;
  bool transferEncoding;
};

MHD_Result CountFraming(void* cls, MHD_ValueKind, const char* key, const char* value) {
  Framing* framing = static_cast<Framing*>(cls);
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (framing->lengths++ == 0)
      framing->first = value != nullptr ? value : "";
    else if (framing->first != (value != nullptr ? value : ""))
      framing->differ = true;
  } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    framing->transferEncoding = true;
  }
  return MHD_YES;
}

bool Smuggling(MHD_Connection* connection) {
  Framing framing = {0, std::string(), false, false};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CountFraming, &framing);
  return framing.differ || (framing.lengths > 0 && framing.transferEncoding);
}

// A refusal after which the connection is closed: the rest of what it sent is not read.
MHD_Result SendAndClose(MHD_Connection* connection, int status, const char* text) {
  MHD_Response* response = MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text),
                                                           MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* data, size_t* size, void** state) {
  FrontListener* self = static_cast<FrontListener*>(cls);
  ServerFront* front = self->front;
  uint32_t maxRequest = front->context->settings->maxRequest;
  Request* request = static_cast<Request*>(*state);
  bool post = strcmp(method, MHD_HTTP_METHOD_POST) == 0;

  char peer[INET_ADDRSTRLEN + 1] = "?";
  Conversation conversation;
  memset(&conversation, 0, sizeof conversation);
  conversation.roles = self->listener.roles;
  conversation.localAddress = self->listener.address;
  // The port is the connection's own (PeerAndLocal): the listener's is written once its daemon
  // runs, while this may already be answering.
  conversation.localPort = 0;
  conversation.asked = post ? "post" : "?";
  conversation.unit = -1;
  conversation.payloadUnit = -1;
  conversation.peer = peer;

  if (request == nullptr) {
    request = new Request();
    request->tooLarge = false;
    request->answered = false;
    request->startMs = NowMs();
    *state = request;
    front->inFlight++;
    if (Smuggling(connection)) {
      PeerAndLocal(connection, peer, sizeof peer, &conversation.peerAddress,
                   &conversation.localAddress, &conversation.localPort);
      snprintf(conversation.reason, sizeof conversation.reason, "ambiguous framing");
      request->tooLarge = true;  // what follows is not read
      request->answered = true;
      LogConversation(front, conversation, 400, 0);
      return SendAndClose(connection, 400, "ambiguous request framing\n");
    }
    if (!post) return MHD_YES;
    // A declared length above the limit is refused before its body is read.
    const char* declared =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (declared == nullptr || strtoull(declared, nullptr, 10) <= maxRequest) return MHD_YES;
    request->tooLarge = true;
  }
  if (*size != 0 && !request->tooLarge) {
    if (request->body.size() + *size <= maxRequest) {
      request->body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    // A body that grows past the limit (chunked, so that no length was declared) is cut off
    // at once: the library takes no answer while a body is arriving, so the refusal is written
    // on the connection here and the connection closed.
    PeerAndLocal(connection, peer, sizeof peer, &conversation.peerAddress,
                 &conversation.localAddress, &conversation.localPort);
    snprintf(conversation.reason, sizeof conversation.reason, "request too large");
    LogConversation(front, conversation, 413, NowMs() - request->startMs);
    static const char refusal[] =
        "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Type: text/plain\r\n"
        "Content-Length: 18\r\n\r\nrequest too large\n";
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr && send(info->connect_fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL) < 0) {
    }
    return MHD_NO;
  }
  *size = 0;

  PeerAndLocal(connection, peer, sizeof peer, &conversation.peerAddress, &conversation.localAddress,
               &conversation.localPort);
  if (request->tooLarge) {
    if (request->answered) return MHD_YES;
    request->answered = true;
    snprintf(conversation.reason, sizeof conversation.reason, "request too large");
    LogConversation(front, conversation, 413, NowMs() - request->startMs);
    return SendAndClose(connection, 413, "request too large\n");
  }
  const char* path = RequestPath(url);
  if (strcmp(method, MHD_HTTP_METHOD_GET) == 0)
    return AnswerGetRequest(self, connection, path, request, &conversation);
  if (!post) {
    LogConversation(front, conversation, 405, NowMs() - request->startMs);
    return Send(connection, 405, "only GET and POST\n", "text/plain");
  }
  std::string reply;
  int status = strcmp(path, "/forward") == 0
                   ? AnswerForwarded(front->context, &conversation, request->body, &reply)
                   : AnswerPacket(front->context, &conversation, request->body, &reply);
  RecordRefusal(front->context, conversation);
  if (status == 200 && conversation.payloadUnit >= 0)
    return SendWithPayload(front, connection, reply, conversation, request->startMs);
  LogConversation(front, conversation, status, NowMs() - request->startMs);
  return Send(connection, status, reply, status == 200 ? "application/octet-stream" : "text/plain");
}

// The connection's watch entry, whose time restarts with each request it completes.
Watched* WatchOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Watched*>(info->socket_context) : nullptr;
}

void Completed(void* cls, MHD_Connection* connection, void** state,
               MHD_RequestTerminationCode code) {
  FrontListener* self = static_cast<FrontListener*>(cls);
  Request* request = static_cast<Request*>(*state);
  Watched* watched = WatchOf(connection);
  if (watched != nullptr) {
    std::lock_guard<std::mutex> hold(self->front->watchLock);
    watched->sinceMs = NowMs();
  }
  if (request == nullptr) return;
  delete request;
  *state = nullptr;
  self->front->inFlight--;
}

// Every connection is watched from its start to its close, so that one that takes longer
// than `request_time` for a request, however steadily it trickles, is cut off.
void NotifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  ServerFront* front = static_cast<FrontListener*>(cls)->front;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    Watched* watched = new Watched{info->connect_fd, NowMs(), false};
    std::lock_guard<std::mutex> hold(front->watchLock);
    front->watched.insert(watched);
    *socketContext = watched;
    return;
  }
  Watched* watched = static_cast<Watched*>(*socketContext);
  if (watched == nullptr) return;
  {
    // Removed before the library closes the descriptor, so the watcher never touches a reused
    // one.
    std::lock_guard<std::mutex> hold(front->watchLock);
    front->watched.erase(watched);
  }
  delete watched;
  *socketContext = nullptr;
}

void Watch(ServerFront* front) {
  pthread_setname_np(pthread_self(), "clx-deadline");
  int64_t limitMs = static_cast<int64_t>(front->context->settings->requestTime) * 1000;
  std::unique_lock<std::mutex> hold(front->watchLock);
  while (!front->watchStop) {
    front->watchWake.wait_for(hold, std::chrono::milliseconds(250));
    int64_t now = NowMs();
    for (Watched* watched : front->watched) {
      if (watched->cut || now - watched->sinceMs <= limitMs) continue;
      // The library sees the connection end and closes it in its own thread.
      shutdown(watched->fd, SHUT_RDWR);
      watched->cut = true;
      front->cutOff++;
    }
  }
}

std::string RoleNames(uint32_t roles) {
  static const struct {
    uint32_t role;
    const char* name;
  } names[] = {{ROLE_ASSIGN, "assign"},
               {ROLE_WORK, "work"},
               {ROLE_COLLECT, "collect"},
               {ROLE_BUNDLES, "bundles"},
               {ROLE_STATS, "stats"}};
  std::string text;
  for (const auto& n : names)
    if ((roles & n.role) != 0) text += (text.empty() ? "" : ",") + std::string(n.name);
  return text;
}

// Asks the socket for its port, which is how a port chosen by the system for a setting of 0
// becomes known. Returns 0 on failure.
uint16_t BoundPort(MHD_Daemon* daemon) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_in address;
  socklen_t length = sizeof address;
  if (info == nullptr ||
      getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

}  // namespace

int FrontStart(ServerFront* front, ServerContext* context, FILE* log) {
  const ServerSettings* settings = context->settings;
  front->context = context;
  front->count = 0;
  front->inFlight = 0;
  front->log = log;
  front->watchStop = false;
  front->cutOff = 0;
  front->watcher = std::thread(Watch, front);
  uint16_t firstPort = 0;
  for (uint32_t i = 0; i < settings->listenerCount; i++) {
    FrontListener* self = &front->listeners[i];
    self->front = front;
    self->listener = settings->listeners[i];
    if (self->listener.port == 0 && i > 0) self->listener.port = firstPort;
    // Port 0 takes any free port. The system picks it from its ephemeral range, which a busy
    // machine can have filled with connections in TIME_WAIT; then ports below the range are
    // tried at random.
    bool anyPort = self->listener.port == 0;
    std::mt19937 random(std::random_device{}());
    self->daemon = nullptr;
    for (int attempt = 0; self->daemon == nullptr && attempt < (anyPort ? ANY_PORT_ATTEMPTS : 1);
         attempt++) {
      uint16_t port = self->listener.port;
      if (anyPort && attempt > 0) port = static_cast<uint16_t>(1024 + random() % (32768 - 1024));
      sockaddr_in address;
      memset(&address, 0, sizeof address);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(self->listener.address);
      address.sin_port = htons(port);
      // Only the last attempt reports its failure.
      unsigned errors = attempt + 1 == (anyPort ? ANY_PORT_ATTEMPTS : 1) ? MHD_USE_ERROR_LOG : 0;
      self->daemon = MHD_start_daemon(
          MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | errors, port, nullptr,
          nullptr, Handle, self, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE,
          static_cast<unsigned>(settings->threads), MHD_OPTION_CONNECTION_LIMIT,
          static_cast<unsigned>(settings->connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
          static_cast<unsigned>(settings->addressConnections), MHD_OPTION_CONNECTION_TIMEOUT,
          static_cast<unsigned>(settings->timeout), MHD_OPTION_NOTIFY_COMPLETED, Completed, self,
          MHD_OPTION_NOTIFY_CONNECTION, NotifyConnection, self, MHD_OPTION_END);
    }
    char text[32];
    FormatIPv4(text, sizeof text, self->listener.address);
    if (self->daemon == nullptr) {
      fprintf(stderr, "clx-server: cannot listen on %s:%u\n", text, self->listener.port);
      FrontStop(front, 0);
      return -1;
    }
    front->count++;
    self->listener.port = BoundPort(self->daemon);
    if (i == 0) firstPort = self->listener.port;
    std::lock_guard<std::mutex> hold(front->logLock);
    fprintf(log, "listening on %s:%u (roles %s)\n", text, self->listener.port,
            RoleNames(self->listener.roles).c_str());
    fflush(log);
  }
  return 0;
}

void FrontStop(ServerFront* front, int patienceMs) {
  // A quiesced daemon accepts nothing more and leaves its listening socket to us.
  MHD_socket listening[SERVER_MAX_LISTENERS];
  for (uint32_t i = 0; i < front->count; i++)
    listening[i] = MHD_quiesce_daemon(front->listeners[i].daemon);
  for (int waited = 0; front->inFlight > 0 && waited < patienceMs; waited += 10) usleep(10000);
  for (uint32_t i = 0; i < front->count; i++) {
    MHD_stop_daemon(front->listeners[i].daemon);
    if (listening[i] != MHD_INVALID_SOCKET) close(listening[i]);
  }
  front->count = 0;
  if (front->watcher.joinable()) {
    {
      std::lock_guard<std::mutex> hold(front->watchLock);
      front->watchStop = true;
    }
    front->watchWake.notify_one();
    front->watcher.join();
  }
}
