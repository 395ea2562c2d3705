// The server's own check of the results it takes: `verify_fraction` per cent of them (of the
// reference core's units) are run again with the reference core (`verify_core`), in
// `verify_workers` processes of the idle scheduling class, and compared byte for byte, since the
// core is bit for bit reproducible. A result that agrees adds to its machine's record; one that
// does not is refuted, its machine caught, and its unit goes out once more.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/settings.h"
#include "server/store.h"

// The most results waiting for their run; more are left unverified (it is a sample).
constexpr size_t VERIFY_QUEUE_LIMIT = 1000;

struct VerifyJob {
  int64_t result;  // the stored result's id
  int64_t clientId;
  std::string unit;
  std::string bytes;  // the result as it came
};

struct Verifier {
  Store* store;
  const ServerSettings* settings;
  std::vector<std::thread> workers;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<VerifyJob> jobs;
  bool stop;
};

// Starts the workers when `verify_fraction` is above 0: 0.
int VerifierStart(Verifier* verifier, Store* store, const ServerSettings* settings);
// Whether the result just taken is one of the share to run again (false when verification is
// off).
bool VerifierChooses(const Verifier* verifier);
// Hands a result to the workers (dropped when the queue is full).
void VerifierQueue(Verifier* verifier, VerifyJob job);
// Stops the workers: idle ones end, busy ones end after their run without recording it (what
// waits is left unverified). The verifier must outlive them: it is never freed.
void VerifierStop(Verifier* verifier);
// Runs the reference core on `unit` in a private directory: 0 with its result in `result`, or
// -1 with the reason in `why`.
int VerifyRun(const ServerSettings* settings, const std::string& unit, std::string* result,
              std::string* why);
