// Results a collection server took for a work server of the project go on to that server,
// signed with the project's key, until it has answered each: a thread sends what is waiting
// whenever a result is collected and again every `forward_retry` seconds.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/settings.h"
#include "server/store.h"
#include "server/trust.h"

struct Forwarder {
  Store* store;
  const ServerSettings* settings;
  const TrustKey* key;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  bool nudged;
  bool stop;
};

// Starts the thread when `key` is set: 0 (also without a key, when nothing is started).
int ForwarderStart(Forwarder* forwarder, Store* store, const ServerSettings* settings,
                   const TrustKey* key);
// Something was collected: send it now.
void ForwarderNudge(Forwarder* forwarder);
// Stops the thread (what is left waits in the database for the next start).
void ForwarderStop(Forwarder* forwarder);
