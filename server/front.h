// The HTTP front: one listening daemon per configured listener, a pool of worker threads each,
// limits on connections and request size, a time-out for silent clients, one log line per
// conversation, and a stop that lets the conversations in flight finish.
#pragma once
#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "server/conversations.h"

struct ServerFront;

// A connection while it is open: its descriptor and when its current request began.
struct Watched {
  int fd;
  int64_t sinceMs;
  bool cut;  // shut down for taking too long
};

// One listener's daemon.
struct FrontListener {
  ServerFront* front;
  ServerListener listener;  // with the port it was bound to
  MHD_Daemon* daemon;
};

struct ServerFront {
  ServerContext* context;
  FrontListener listeners[SERVER_MAX_LISTENERS];
  uint32_t count;
  std::atomic<int> inFlight;  // requests begun and not yet completed
  FILE* log;                  // the conversation log
  std::mutex logLock;
  // The connections open, and the thread that cuts off those past `request_time`.
  std::mutex watchLock;
  std::condition_variable watchWake;
  std::unordered_set<Watched*> watched;
  bool watchStop;
  std::atomic<uint64_t> cutOff;  // connections cut off so far
  std::thread watcher;
};

// Starts every listener of the context's settings (a port of 0 on the first listener takes a
// free port; on a later one, the first listener's port): 0, or -1 after a message on standard
// error, with nothing left running.
int FrontStart(ServerFront* front, ServerContext* context, FILE* log);
// Stops accepting, waits up to `patienceMs` for the requests in flight, then stops every daemon.
void FrontStop(ServerFront* front, int patienceMs);
