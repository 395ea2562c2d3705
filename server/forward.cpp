// Sending collected results on to their work servers.
#include "server/forward.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/http.h"
#include "protocol/packet.h"

namespace {

constexpr uint32_t FORWARD_TIMEOUT_MS = 30000;
constexpr int FORWARD_BATCH = 16;

struct Pending {
  int64_t id;
  uint32_t workServer;
  uint32_t port;
  std::string packet;  // the header and the result as the client sent them
};

struct PendingWork {
  std::vector<Pending> rows;
};

int ReadPending(Store* store, void* arg) {
  PendingWork* work = static_cast<PendingWork*>(arg);
  work->rows.clear();
  Query query;
  QueryPrepare(&query, store,
               "SELECT id, work_server, port, header, data FROM collected WHERE state = 0 AND "
               "header IS NOT NULL ORDER BY id LIMIT ?");
  QueryInt(&query, 1, FORWARD_BATCH);
  int step;
  while ((step = QueryStep(&query)) == 1)
    work->rows.push_back({QueryColumnInt(&query, 0),
                          static_cast<uint32_t>(QueryColumnInt(&query, 1)),
                          static_cast<uint32_t>(QueryColumnInt(&query, 2)),
                          QueryColumnText(&query, 3) + QueryColumnText(&query, 4)});
  QueryEnd(&query);
  return step < 0 ? -1 : 0;
}

struct Answered {
  int64_t id;
  uint32_t answer;
};

int MarkAnswered(Store* store, void* arg) {
  const Answered* answered = static_cast<const Answered*>(arg);
  Query query;
  QueryPrepare(&query, store, "UPDATE collected SET state = ? WHERE id = ?");
  QueryInt(&query, 1, answered->answer);
  QueryInt(&query, 2, answered->id);
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

// The work server's answer to one forwarded result: its type, or 0 when it gave none (it is
// sent again later).
uint32_t Send(const TrustKey* key, const Pending& row) {
  char address[32];
  FormatIPv4(address, sizeof address, row.workServer);
  char url[64];
  snprintf(url, sizeof url, "http://%s:%u/", address, row.port);
  std::string body = row.packet + TrustSign(key, row.packet);
  VarnHTTP http;
  memset(&http, 0, sizeof http);
  uint32_t answer = 0;
  uint32_t status = 0;
  if (VarnHTTPOpen(&http, url, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
      VarnHTTPPost(&http, &status, "/forward", body.data(), static_cast<uint32_t>(body.size()),
                   FORWARD_TIMEOUT_MS) == 0 &&
      status == 200) {
    uint8_t reply[WORK_HEADER_SIZE];
    uint32_t received = 0;
    if (VarnHTTPRecv(reply, &received, &http, sizeof reply, FORWARD_TIMEOUT_MS) == 0 &&
        received == sizeof reply) {
      WorkPacketHeader header;
      ReadWorkHeader(&header, reply, PACKET_RECEIVED);
      answer = header.type;
    }
  }
  VarnHTTPClose(&http);
  return answer;
}

void Run(Forwarder* forwarder) {
  pthread_setname_np(pthread_self(), "clx-forward");
  auto retry = std::chrono::seconds(forwarder->settings->forwardRetry);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(forwarder->lock);
      forwarder->wake.wait_for(hold, retry,
                               [forwarder] { return forwarder->nudged || forwarder->stop; });
      if (forwarder->stop) return;
      forwarder->nudged = false;
    }
    // Each pass sends what waits; once a work server does not answer, the rest waits for the
    // next pass.
    PendingWork work;
    bool more = true;
    while (more && StoreRun(forwarder->store, ReadPending, &work) == 0 && !work.rows.empty()) {
      more = static_cast<int>(work.rows.size()) == FORWARD_BATCH;
      for (const Pending& row : work.rows) {
        {
          std::lock_guard<std::mutex> hold(forwarder->lock);
          if (forwarder->stop) return;
        }
        Answered answered = {row.id, Send(forwarder->key, row)};
        if (answered.answer == 0) {
          more = false;
          break;
        }
        if (StoreRun(forwarder->store, MarkAnswered, &answered) != 0) more = false;
      }
    }
  }
}

}  // namespace

int ForwarderStart(Forwarder* forwarder, Store* store, const ServerSettings* settings,
                   const TrustKey* key) {
  forwarder->store = store;
  forwarder->settings = settings;
  forwarder->key = key;
  forwarder->nudged = true;  // what waits from before goes at once
  forwarder->stop = false;
  if (!key->set) return 0;
  forwarder->thread = std::thread(Run, forwarder);
  return 0;
}

void ForwarderNudge(Forwarder* forwarder) {
  std::lock_guard<std::mutex> hold(forwarder->lock);
  forwarder->nudged = true;
  forwarder->wake.notify_one();
}

void ForwarderStop(Forwarder* forwarder) {
  if (!forwarder->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(forwarder->lock);
    forwarder->stop = true;
    forwarder->wake.notify_one();
  }
  forwarder->thread.join();
}
