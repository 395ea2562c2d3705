// Results a collection server took for a work server of the project go on to that server,
// signed with the project's key, until it has answered each: a thread sends what is waiting
// whenever a result is collected and again every `forward_retry` seconds.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

struct ServerContext;

struct Forwarder {
  ServerContext* context;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  bool nudged;
  bool stop;
};

// Starts the thread when the context's settings hold a project key: 0 (also without a key).
int ForwarderStart(Forwarder* forwarder, ServerContext* context);
// Something was collected: send it now.
void ForwarderNudge(Forwarder* forwarder);
// Stops the thread (what is left waits in the database for the next start).
void ForwarderStop(Forwarder* forwarder);
